// The all-devices list of the real program on a virtual screen of its own,
// against the loopback service: when a refreshed phone list renames a phone
// so that the cards change order, the list beside them takes the same
// order. The renamed phone is the one about to expire, the only row with a
// red renew button, so where it stands is seen in the list's pixels.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/fake_service/fake_service.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/signed_in_run.h"
#include "testing/program_runner/skin_points.h"

namespace {

using namespace std::chrono_literals;
using vxtest::FakeService;
using vxtest::ProgramRunner;
using vxtest::WaitUntil;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
constexpr char kListPath[] = "/vantorix/api/userEquipment/list";
constexpr int kRowHeight = 44;  // a list row
constexpr int64_t kDayMs = 24LL * 3600 * 1000;

// One group of phones of supplier "5" with these names, in this order (ids
// 4001 on); the first expires within a day, the others in thirty.
Json::Value PhonesNamed(const std::vector<std::string>& names) {
  Json::Value groups = FakeService::DemoPadList(FakeService::kDemoUserId);
  const Json::Value model = groups[0]["userPads"][0];
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  Json::Value pads(Json::arrayValue);
  for (size_t i = 0; i < names.size(); ++i) {
    Json::Value pad = model;
    pad["equipmentId"] = static_cast<int>(4001 + i);
    pad["padCode"] = "AC4" + std::to_string(4001 + i);
    pad["padName"] = names[i];
    pad["signExpirationTimeTamp"] = static_cast<Json::Int64>(now + (i == 0 ? kDayMs / 2 : 30 * kDayMs));
    pads.append(pad);
  }
  Json::Value group = groups[0];
  group["userPads"] = pads;
  group["groupPadCount"] = static_cast<int>(names.size());
  Json::Value out(Json::arrayValue);
  out.append(group);
  return out;
}

TEST(DeviceListRun, ARefreshThatReordersTheCardsReordersTheListRows) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  FakeService service;
  ASSERT_TRUE(service.Start());
  // Natural name order: Q1 (about to expire), Q2, Q3, Q4.
  service.SetDemoPadList(PhonesNamed({"Q1", "Q2", "Q3", "Q4"}));
  vxtest::SkinRect list;
  ASSERT_TRUE(vxtest::ControlRect(kRoot, "vexa/main_form.xml", "listbox_all", &list));
  int refreshX = 0, refreshY = 0;
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "btn_refresh", &refreshX, &refreshY));

  vxtest::SignedInRun program;
  ProgramRunner& run = program.run();
  vxtest::PointAtService(run, service);
  ASSERT_TRUE(program.Start(30s)) << run.ReadLog();
  const unsigned long main = program.main();
  // Whether a row (0 the first) shows the red of a renew button.
  auto red = [&](int row) {
    int n = 0;
    for (uint32_t p : run.Pixels(main, list.left, list.top + row * kRowHeight, list.right - list.left, kRowHeight)) {
      const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      if (r > 200 && g < 110 && b < 110) ++n;
    }
    return n >= 100;
  };
  auto redRows = [&] {
    std::vector<int> rows;
    for (int row = 0; row < 4; ++row)
      if (red(row)) rows.push_back(row);
    return rows;
  };
  ASSERT_TRUE(WaitUntil([&] { return redRows() == std::vector<int>{0}; }, 40s)) << run.ReadLog();

  // Q1 becomes Q9: the cards read Q2, Q3, Q4, Q9 after the refresh, and so
  // does the list. The busy cover may take the first click.
  service.SetDemoPadList(PhonesNamed({"Q9", "Q2", "Q3", "Q4"}));
  ASSERT_TRUE(WaitUntil(
      [&] {
        service.ClearRequests();
        run.Click(main, refreshX, refreshY);
        return service.WaitForRequests(1, 5s, kListPath);
      },
      30s))
      << run.ReadLog();
  EXPECT_TRUE(WaitUntil([&] { return redRows() == std::vector<int>{3}; }, 20s))
      << "rows with a renew button: " << ::testing::PrintToString(redRows()) << "\n"
      << run.ReadLog();

  ASSERT_TRUE(vxtest::ExitThroughCloseBox(run, main, kRoot)) << run.ReadLog();
  ASSERT_TRUE(run.WaitForExit(30s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0) << run.ReadLog();
}

}  // namespace
