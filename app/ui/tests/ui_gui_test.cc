// The message box, the busy overlay and a web image on a real X display
// (Xvfb), with the program's own skins: painted colours, xdotool clicks on
// the box and on its disabled owner, a picture of the loopback service.
// Skipped without a display.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/backend/http_image.h"
#include "app/backend/tests/image_test_util.h"
#include "app/ui/msgbox.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/ui.h"

namespace {

namespace fs = std::filesystem;
using ui::gtk_test::PumpUntil;
using ui::gtk_test::ScreenPixel;

const auto* const kWorkers = ::testing::AddGlobalTestEnvironment(new backend_test::Workers);

using ui::gtk_test::OwnerWindow;

constexpr long kOwnerColour = OwnerWindow::kOwnerColour;
constexpr long kBoxTitleBar = 0x2F6BFF;  // the skin's "msgbox_brand"
constexpr long kBoxBackground = 0xFFFFFF;

bool Click(int x, int y) { return ui::gtk_test::ClickAt(x, y); }

class UiGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display";
    ASSERT_TRUE(ui::GlobalManager::Startup(ui::Utf8ToWide((fs::path(VX_SOURCE_DIR) / "resources").string() + "/"),
                                           nullptr, false));
  }
  void TearDown() override {
    if (ui::GlobalManager::IsStarted()) ui::GlobalManager::Shutdown();
  }
};

TEST_F(UiGuiTest, MessageBoxOverARealWindowAnswersTheClickedButton) {
  ui::gtk_test::RunOnUiThread([&] {
    OwnerWindow owner;
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(500, 600) == kOwnerColour; })) << std::hex << ScreenPixel(500, 600);
    std::optional<nim_comp::MsgBoxRet> answer;
    nim_comp::ShowMsgBox(
        owner.GetHWND(), [&](nim_comp::MsgBoxRet ret, bool) { answer = ret; }, L"确定要删除这台云手机吗？", false,
        L"删除确认", false, L"确定", false, L"取消", false);
    auto boxes = ui::Window::GetAllWindows();
    nim_comp::MsgBox* box = nullptr;
    for (ui::Window* w : boxes)
      if (auto* b = dynamic_cast<nim_comp::MsgBox*>(w)) box = b;
    ASSERT_NE(box, nullptr);
    ui::UiRect rc = box->GetWindowRect();
    // Centred over the owner, painted with the skin's colours.
    EXPECT_EQ(rc.left + rc.GetWidth() / 2, 500);
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(rc.left + 5, rc.top + 5) == kBoxTitleBar; }))
        << std::hex << ScreenPixel(rc.left + 5, rc.top + 5);
    EXPECT_EQ(ScreenPixel(rc.left + 5, rc.top + 60), kBoxBackground);
    // The title: the native window's and white text on the title bar.
    EXPECT_EQ(box->GetText(), L"删除确认");
    ui::Control* title = box->FindControl(L"title");
    ASSERT_NE(title, nullptr);
    ui::UiRect tr = title->GetPos();
    int white = 0;
    for (int y = tr.top; y < tr.bottom; ++y)
      for (int x = tr.left; x < tr.left + 80; ++x)
        if (ScreenPixel(rc.left + x, rc.top + y) == 0xFFFFFF) ++white;
    EXPECT_GT(white, 10);
    std::string found;
    EXPECT_TRUE(ui::gtk_test::RunPumping({"/usr/bin/xdotool", "search", "--name", "删除确认"}, &found));
    EXPECT_FALSE(found.empty());

    // The owner is disabled: its button does not hear a click.
    EXPECT_FALSE(owner.IsWindowEnabled());
    ui::UiPoint ob = ui::TestDriver::CenterOf(owner.button);
    ASSERT_TRUE(Click(100 + ob.x, 100 + ob.y));
    PumpUntil([] { return false; }, 300);  // give a wrong click time to arrive
    EXPECT_EQ(owner.clicks, 0);
    EXPECT_FALSE(answer.has_value());

    ui::Control* no = box->FindControl(L"btn_no");
    ASSERT_NE(no, nullptr);
    ui::UiPoint p = ui::TestDriver::CenterOf(no);
    ASSERT_TRUE(Click(rc.left + p.x, rc.top + p.y));
    ASSERT_TRUE(PumpUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, nim_comp::MB_NO);
    EXPECT_TRUE(owner.IsWindowEnabled());
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(rc.left + 5, rc.top + 5) == kOwnerColour; }));
    // Enabled again, the owner takes clicks.
    ASSERT_TRUE(Click(100 + ob.x, 100 + ob.y));
    EXPECT_TRUE(PumpUntil([&] { return owner.clicks == 1; }));
    owner.DestroyWindow();
  });
}

TEST_F(UiGuiTest, LoadingOverlayCoversTheWindowUntilHidden) {
  ui::gtk_test::RunOnUiThread([&] {
    OwnerWindow owner;
    // Off the note in the middle, below it.
    const int x = 500;
    const int y = 500;
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(x, y) == kOwnerColour; }));
    owner.ShowLoadingTips(true);
    // Darkened by the translucent cover.
    ASSERT_TRUE(PumpUntil([&] {
      long p = ScreenPixel(x, y);
      return p >= 0 && p != kOwnerColour && ((p >> 8) & 0xFF) < 0xA0 && ((p >> 8) & 0xFF) > 0;
    })) << std::hex << ScreenPixel(x, y);
    // The note in the centre is drawn over the cover.
    long centre = ScreenPixel(500, 400);
    EXPECT_NE(centre, kOwnerColour);
    EXPECT_NE(centre, ScreenPixel(x, y));
    // A click on the covered button does not reach it.
    ui::UiPoint ob = ui::TestDriver::CenterOf(owner.button);
    ASSERT_TRUE(Click(100 + ob.x, 100 + ob.y));
    PumpUntil([] { return false; }, 300);
    EXPECT_EQ(owner.clicks, 0);

    owner.ShowLoadingTips(false);
    EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(x, y) == kOwnerColour && ScreenPixel(500, 400) == kOwnerColour; }));
    owner.DestroyWindow();
  });
}

TEST_F(UiGuiTest, WebImageShowsThePictureOfTheService) {
  vxtest::FakeService service;
  ASSERT_TRUE(service.Start());
  setenv("VANTORIX_CA_FILE", service.ca_file().c_str(), 1);
  image_test::FreshFolder(AppConfig::getInstance().getCacheDir());
  std::wstring url = utf8ToWide(service.Url("/files/green.png"));
  ui::gtk_test::RunOnUiThread([&] {
    OwnerWindow owner;
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(500, 600) == kOwnerColour; }));
    auto* image = new ui::HttpImage();
    image->SetFixedWidth(200);
    image->SetFixedHeight(100);
    image->SetFloat(true);
    image->SetMargin(ui::UiRect(300, 250, 0, 0));
    owner.GetRoot()->Add(image);
    image->SetUrl(url);
    // The picture's colour at the control's centre (the window is at 100, 100).
    EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(100 + 400, 100 + 300) == static_cast<long>(vxtest::FakeService::kFileGreen); }))
        << std::hex << ScreenPixel(500, 400);
    EXPECT_EQ(ScreenPixel(100 + 290, 100 + 300), kOwnerColour);  // just left of it
    owner.DestroyWindow();
  });
  unsetenv("VANTORIX_CA_FILE");
}

}  // namespace
