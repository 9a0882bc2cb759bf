// The update and cloud files windows on a real X display (Xvfb, GTK host):
// the progress bar growing on the screen during a slow download, and a row
// ticked by an xdotool click showing its tick. Skipped without a display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/backend/http_manager.h"
#include "app/core/user_manager.h"
#include "app/files/tests/files_gui_fixture.h"
#include "app/files/tests/files_test_env.h"
#include "app/files/upgrade_form.h"
#include "app/files/upload_file_form.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/ui.h"
#include "testing/fake_service/fake_service.h"

namespace {

using ui::gtk_test::PumpUntil;
using ui::gtk_test::ScreenPixel;
using vxtest::FakeService;

constexpr long kBarFill = 0x2F6BFF;   // the skin's progress "forecolor"
constexpr long kTickOn = 0x2F6BFF;    // "space/checkbox_on.png" around its tick
constexpr long kTickOff = 0xFFFFFF;   // "space/checkbox_off.png" inside its frame

bool Xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  return ui::gtk_test::Run(args);
}

// Moves the pointer off first: a synchronised move to where the pointer
// already is would wait for a motion that never comes.
bool ClickAt(int x, int y) {
  return Xdo({"mousemove", "0", "0"}) &&
         Xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

// Opens a form the way the program does: caption, system menu, sizing
// frame and minimise box, centred, shown with the focus.
template <typename T, typename... Args>
T* OpenForm(Args&&... args) {
  T* form = new T(std::forward<Args>(args)...);
  std::wstring cls = form->GetWindowClassName();
  if (!form->Create(nullptr, cls.c_str(), WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0, false)) {
    delete form;
    return nullptr;
  }
  form->CenterWindow();
  form->ShowWindow(true, true);
  return form;
}

// The screen point of a control's client point.
ui::UiPoint OnScreen(ui::Window* window, ui::Control* control, int dx, int dy) {
  ui::UiRect w = window->GetWindowRect();
  ui::UiRect c = control->GetPos();
  return {w.left + c.left + dx, w.top + c.top + dy};
}

class FilesGuiTest : public filestest::GuiFixture {};

// The filled part of the bar, in pixels of its middle row (every second
// pixel counted twice).
int FilledWidth(ui::Window* window, ui::Progress* bar) {
  window->ActiveWindow();
  ui::UiRect c = bar->GetPos();
  ui::UiPoint left = OnScreen(window, bar, 0, c.GetHeight() / 2);
  int filled = 0;
  for (int x = 0; x < c.GetWidth(); x += 2)
    if (ScreenPixel(left.x + x, left.y) == kBarFill) filled += 2;
  return filled;
}

TEST_F(FilesGuiTest, TheBarGrowsOnTheScreenDuringASlowDownload) {
  // The service holds the package at its half until released, and the
  // installer (which ends with a failure, so the window stays open) until
  // released: the bar is read once part filled and once full, whatever the
  // machine's pace.
  filestest::LauncherStub launcher(1, true);
  ui::gtk_test::RunOnUiThread([&] {
    VersionInfo v;
    v.versionCode = 100300019;
    v.versionName = "1.3.19";
    v.updateContent = "修复了若干问题";
    v.downloadUrl = service.Url(std::string(FakeService::kUpdatePath) + "stalled.deb?size=2621440");
    v.md5 = FakeService::UpdatePackageMd5(2621440);
    auto* form = OpenForm<UpgradeForm>(v);
    ASSERT_NE(form, nullptr);
    auto* button = form->FindControl(L"btn_download");
    auto* bar = dynamic_cast<ui::Progress*>(form->FindControl(L"progress"));
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return form->IsWindowVisible() && button->GetPos().GetWidth() > 0; }));
    ui::UiPoint b = OnScreen(form, button, button->GetPos().GetWidth() / 2, button->GetPos().GetHeight() / 2);
    form->ActiveWindow();
    ASSERT_TRUE(ClickAt(b.x, b.y));
    ASSERT_TRUE(PumpUntil([&] { return bar->IsVisibleInTree() && bar->GetPos().GetWidth() > 0; }));
    const int width = bar->GetPos().GetWidth();
    // Part filled while the package is held: never more than its half.
    int first = 0;
    ASSERT_TRUE(PumpUntil([&] { return (first = FilledWidth(form, bar)) > 0; }, 15000));
    EXPECT_LE(first, width / 2 + 2);
    service.ReleaseStalled();
    // Full once the package is in and its installer runs.
    ASSERT_TRUE(PumpUntil([&] { return !launcher.Runs().empty(); }, 15000));
    int later = 0;
    ASSERT_TRUE(PumpUntil([&] { return (later = FilledWidth(form, bar)) >= width - 2; }, 15000))
        << "first " << first << " later " << later << " of " << width;
    launcher.Release();
    form->DestroyWindow();
  });
}

TEST_F(FilesGuiTest, AClickedRowShowsItsTick) {
  for (const char* name : {"a.apk", "b.png", "c.txt"}) {
    FakeService::CloudFile f;
    f.userId = FakeService::kDemoUserId;
    f.fileName = name;
    f.fileType = 4;
    f.fileSize = 2048;
    f.downloadUrl = std::string("https://files.vantorix.test/userFile/") + name;
    service.AddCloudFile(f);
  }
  ui::gtk_test::RunOnUiThread([&] {
    auto* form = OpenForm<UploadFileForm>();
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return form->fileList().size() == 3 && form->IsWindowVisible(); }));
    auto* list = dynamic_cast<ui::Box*>(form->FindControl(L"tilebox_file_list"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetCount(), 3);
    auto* row = dynamic_cast<UploadFileItem*>(list->GetItemAt(1));
    ASSERT_NE(row, nullptr);
    ui::Control* tick = row->FindSubControl(L"option_select");
    ASSERT_NE(tick, nullptr);
    // Laid out at the first paint.
    ASSERT_TRUE(PumpUntil([&] { return tick->GetPos().GetWidth() > 0; })) << ui::DumpTree(form->GetRoot());
    // Inside the tick box, off its border and its tick.
    ui::UiPoint probe = OnScreen(form, tick, 4, 4);
    form->ActiveWindow();
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(probe.x, probe.y) == kTickOff; }))
        << std::hex << ScreenPixel(probe.x, probe.y) << std::dec << " at " << probe.x << "," << probe.y << " window "
        << form->GetWindowRect().left << "," << form->GetWindowRect().top << " tick " << tick->GetPos().left << ","
        << tick->GetPos().top << " row " << row->GetPos().left << "," << row->GetPos().top;
    ui::UiPoint centre = OnScreen(form, row, row->GetPos().GetWidth() / 2, row->GetPos().GetHeight() / 2);
    ASSERT_TRUE(ClickAt(centre.x, centre.y));
    ASSERT_TRUE(PumpUntil([&] {
      form->ActiveWindow();
      return ScreenPixel(probe.x, probe.y) == kTickOn;
    })) << std::hex << ScreenPixel(probe.x, probe.y);
    EXPECT_TRUE(row->IsSelected());
    EXPECT_TRUE(form->fileList()[1]->selected);
    EXPECT_FALSE(form->fileList()[0]->selected);
    form->DestroyWindow();
  });
}

}  // namespace
