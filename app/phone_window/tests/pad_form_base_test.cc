// The window base both phone windows rest on: registry entry, centring,
// rotation follow, the anti-fraud request at the loopback service.
#include "app/session/pad_form_base.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/core/user_manager.h"
#include "app/phone_window/pad_layout.h"
#include "app/phone_window/tests/phone_window_test_env.h"
#include "app/phone_window/tests/service_env.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "testing/fake_service/fake_service.h"

namespace {

using vxtest::RecordingPadForm;

class PadFormBaseTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_TRUE(driver.Startup(pwtest::ResourceRoot(), nullptr, GetParam())); }
  ui::TestDriver driver;
};

TEST_P(PadFormBaseTest, RegistryEntryAndChildViewStayApart) {
  driver.Run([&] {
    RecordingPadForm window;
    window.className = L"PadForm";
    window.padInfo = makePadInfo();
    window.padInfo->equipmentId = 7;
    PadView* view = pwtest::OpenWithView(window, ui::UiRect(0, 40, 360, 680));
    ASSERT_TRUE(view);
    auto* mgr = nim_comp::WindowsManager::GetInstance();
    EXPECT_EQ(mgr->GetWindow(L"PadForm", L"7"), &window);
    EXPECT_EQ(mgr->GetWindowCount(), 1);
    // The view is a child: listed nowhere, never active, placed in the
    // window's client area and on the screen below the window's corner.
    EXPECT_EQ(ui::Window::GetAllWindows(), (std::vector<ui::Window*>{&window}));
    EXPECT_EQ(ui::Window::GetWindowsInZOrder(), (std::vector<ui::Window*>{&window}));
    EXPECT_TRUE(window.IsActive());
    EXPECT_FALSE(view->IsActive());
    ui::UiRect w = window.GetWindowRect();
    EXPECT_EQ(view->GetWindowRect(), ui::UiRect(w.left, w.top + 40, w.left + 360, w.top + 680));
    window.MoveWindow(100, 50);
    EXPECT_EQ(view->GetWindowRect(), ui::UiRect(100, 90, 460, 730));
    window.ShowWindow(false, false);
    EXPECT_FALSE(view->IsWindowVisible());
    window.ShowWindow(true, false);
    EXPECT_TRUE(view->IsWindowVisible());

    // Destroyed with the window, the view first; the test still owns the
    // window object.
    window.DestroyWindow();
    EXPECT_FALSE(ui::IsWindow(window.GetHWND()));
    EXPECT_EQ(mgr->GetWindowCount(), 0);
    EXPECT_TRUE(window.GetChildWindows().empty());
  });
}

TEST_P(PadFormBaseTest, CentreOnKeepsTheWindowInsideTheWorkArea) {
  driver.Run([&] {
    RecordingPadForm window;
    ASSERT_TRUE(window.Open());
    window.Resize(362, 648);  // pixels; work area 0,0,1920,1040
    struct Case {
      int x, y, left, top;
    } cases[] = {
        {960, 520, 779, 196},    // 960 - 181, 520 - 324
        {1900, 1000, 1558, 392},  // pulled back: 1920 - 362, 1040 - 648
        {0, 0, 0, 0},             // raised to the work area's corner
    };
    for (const auto& c : cases) {
      window.centreOn(c.x, c.y);
      ui::UiRect rc = window.GetWindowRect();
      EXPECT_EQ(rc, ui::UiRect(c.left, c.top, c.left + 362, c.top + 648)) << c.x << "," << c.y;
    }

    // Following a rotation keeps the centre: 362 x 648 at (500, 100) has
    // its centre at (681, 424); turned to 610 x 400 it goes to
    // (681 - 305, 424 - 200).
    window.MoveWindow(500, 100);
    window.followRotation([&] { window.Resize(610, 400); });
    EXPECT_EQ(window.GetWindowRect(), ui::UiRect(376, 224, 986, 624));

    // A maximised window stays where it is.
    window.Maximize();
    ui::UiRect maximised = window.GetWindowRect();
    window.centreOn(100, 100);
    EXPECT_EQ(window.GetWindowRect(), maximised);
  });
}

TEST_P(PadFormBaseTest, PlacementSeesTheKitsWindowsAndScreen) {
  driver.Run([&] {
    // Two phone windows: one at (200, 100), and above it one at the origin.
    RecordingPadForm a, b, self;
    a.className = L"PadFormBD";
    b.className = L"PadForm";
    ASSERT_TRUE(a.Open());
    a.MoveWindow(200, 100);
    ASSERT_TRUE(b.Open());
    b.MoveWindow(0, 0);
    self.className = L"PadFormBD";
    ASSERT_TRUE(self.Open());
    pad_layout::OpeningSettings settings;
    settings.windowPosition = 1;
    PadInfo pad;
    pad.padCode = "AC3";
    auto o = pad_layout::openingPlacement(pad_layout::kPadFormBD, settings, pad, 1,
                                          [](const std::string&, const char*) { return std::wstring(); },
                                          pad_layout::Screens::fromHost(), pad_layout::stackedWindows(&self));
    EXPECT_TRUE(o.settled);
    EXPECT_EQ(o.position.x, 230);
    EXPECT_EQ(o.position.y, 130);

    // The monitor as the layout reads it: divided by the scale (1560 and
    // 2880 at 100 %; 1040 and 1920 at 150 %).
    driver.Host().work_area = ui::UiRect(0, 0, 2880, 1560);
    driver.Host().monitor_rect = ui::UiRect(0, 0, 2880, 1620);
    EXPECT_EQ(pad_layout::workAreaHeightOf(self), GetParam() == 100 ? 1560 : 1040);
    EXPECT_EQ(pad_layout::monitorWidthOf(self), GetParam() == 100 ? 2880 : 1920);
  });
}

TEST_P(PadFormBaseTest, LastActivityTime) {
  RecordingPadForm window;
  EXPECT_EQ(window.getLastActivityTime(), 0);
  const int64_t before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  window.markActivity();
  const int64_t after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(window.getLastActivityTime(), before);
  EXPECT_LE(window.getLastActivityTime(), after);
}

INSTANTIATE_TEST_SUITE_P(Scales, PadFormBaseTest, ::testing::Values(100, 150),
                         [](const ::testing::TestParamInfo<int>& info) { return "At" + std::to_string(info.param); });

TEST(PadFormBaseService, AntiFraudScreenshotPostsTheOnePadCode) {
  vxtest::FakeService service;
  ASSERT_TRUE(service.Start());
  pwtest::UseService(service);
  ui::TestDriver driver;
  ASSERT_TRUE(driver.Startup(pwtest::ResourceRoot()));
  const std::string path = "/vantorix/api/userEquipment/antiFraudScreenshot";
  pwtest::RunWithWorkers(driver, [&] {
    RecordingPadForm window;
    window.antiFraudScreenshot("AC32010");
    ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10), path));
  });
  auto records = service.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].request.path, path);
  EXPECT_EQ(records[0].rejected, "");  // the session headers were right
  EXPECT_EQ(records[0].request.method, "POST");
  EXPECT_EQ(records[0].request.body, "{\"padCodes\":[\"AC32010\"]}\n");
  pwtest::LeaveService();
}

}  // namespace
