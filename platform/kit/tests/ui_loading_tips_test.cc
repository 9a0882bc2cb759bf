// The busy overlay every window can show over its content.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/kit/ui/test_driver.h"

namespace {

namespace fs = std::filesystem;

std::wstring SkinRoot() { return ui::Utf8ToWide((fs::path(VX_SOURCE_DIR) / "platform/kit/tests/skins").string()); }

class EventsForm : public ui::WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"events_form.xml"; }
  std::wstring GetWindowClassName() const override { return L"EventsForm"; }
};

// Overlays anywhere below the root.
int CountOverlays(ui::Control* c) {
  int n = c->GetName() == ui::kLoadingTipsName ? 1 : 0;
  if (auto* box = dynamic_cast<ui::Box*>(c))
    for (ui::Control* child : box->GetItems()) n += CountOverlays(child);
  return n;
}

TEST(LoadingTips, ShowReplacesHideRemovesEvenWhenHiddenAndCoversTheWindow) {
  ui::TestDriver driver;
  ASSERT_TRUE(driver.Startup(SkinRoot()));
  driver.Run([&] {
    auto* form = driver.Open<EventsForm>();
    ASSERT_NE(form, nullptr);
    ui::Box* root = form->GetRoot();
    std::string before = driver.Dump(form);

    form->ShowLoadingTips(false);  // none there: nothing changes
    EXPECT_EQ(driver.Dump(form), before);

    form->ShowLoadingTips(true);
    form->ShowLoadingTips(true);
    driver.RunPending();
    EXPECT_EQ(CountOverlays(root), 1);
    ui::Control* tips = root->GetItemAt(root->GetCount() - 1);
    ASSERT_NE(tips, nullptr);
    EXPECT_EQ(tips->GetName(), ui::kLoadingTipsName);
    form->ProcessLayout();
    // It lies over the whole root, so the window's centre hits it, not the
    // controls below.
    EXPECT_EQ(tips->GetPos(), root->GetPos());
    ui::UiPoint centre = ui::TestDriver::CenterOf(root);
    ui::Control* hit = form->FindControl(centre);
    ASSERT_NE(hit, nullptr);
    EXPECT_TRUE(hit == tips || hit->GetParent() == tips) << hit->GetUTF8Name();

    tips->SetVisible(false);  // found by name, even hidden
    form->ShowLoadingTips(false);
    driver.RunPending();
    EXPECT_EQ(CountOverlays(root), 0);
    EXPECT_EQ(driver.Dump(form), before);
  });
}

}  // namespace
