// The rich edit's Ctrl shortcuts over the host's clipboard, with the
// headless host. No display needed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/widgets.h"
#include "platform/kit/ui/window.h"

namespace ui {
namespace {

class EditForm : public WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"edit_form.xml"; }
  std::wstring GetWindowClassName() const override { return L"EditForm"; }
};

TEST(EditKeys, CopyCutAndPasteGoThroughTheHostClipboard) {
  std::string root = gtk_test::MakeTempDir();
  std::filesystem::create_directories(root + "/themes/default/vexa");
  std::ofstream(root + "/themes/default/vexa/edit_form.xml") << R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="300,200"><VBox>
  <RichEdit name="phone" height="30" limittext="11"/>
  <RichEdit name="secret" height="30" password="true"/>
</VBox></Window>
)";
  TestDriver driver;
  ASSERT_TRUE(driver.Startup(Utf8ToWide(root + "/")));
  driver.Run([&] {
    EditForm* form = driver.Open<EditForm>();
    auto* phone = dynamic_cast<RichEdit*>(driver.Find(form, "phone"));
    auto* secret = dynamic_cast<RichEdit*>(driver.Find(form, "secret"));
    // Paste: line breaks of a single-line edit go, the limit holds.
    driver.Host().clipboard = L"138 0013\r\n80001234";
    driver.Type(phone, L"+");
    driver.KeyDown(form, VK_CONTROL);
    driver.PressKey(form, 'V', 0x16);
    EXPECT_EQ(phone->GetText(), L"+138 001380");
    // Select all and copy, then cut.
    driver.PressKey(form, 'A', 0x01);
    driver.PressKey(form, 'C', 0x03);
    EXPECT_EQ(driver.Host().clipboard, L"+138 001380");
    driver.PressKey(form, 'X', 0x18);
    EXPECT_EQ(phone->GetText(), L"");
    EXPECT_EQ(driver.Host().clipboard, L"+138 001380");
    driver.KeyUp(form, VK_CONTROL);
    // A password is neither copied nor cut.
    driver.Type(secret, L"pw");
    driver.KeyDown(form, VK_CONTROL);
    driver.PressKey(form, 'A', 0x01);
    driver.PressKey(form, 'C', 0x03);
    driver.PressKey(form, 'X', 0x18);
    driver.KeyUp(form, VK_CONTROL);
    EXPECT_EQ(driver.Host().clipboard, L"+138 001380");
    EXPECT_EQ(secret->GetText(), L"pw");
    // Without Ctrl the letters are just typed.
    driver.PressKey(form, 'V', L'v');
    EXPECT_EQ(secret->GetText(), L"v");
  });
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace ui
