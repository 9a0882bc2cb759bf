// The group tree of the real program on a virtual screen of its own,
// against the loopback service: a group row dragged with the mouse onto
// another row sends the new group order and the tree shows it.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_service/fake_service.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/skin_points.h"

namespace {

using namespace std::chrono_literals;
using vxtest::FakeService;
using vxtest::ProgramRunner;
using vxtest::WaitUntil;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
constexpr char kListPath[] = "/vantorix/api/userEquipment/list";
constexpr char kSortPath[] = "/vantorix/api/userPadGroup/saveGroupSort";
// A group row's height and ground colour in the tree, and its show box's
// picture inside it.
constexpr int kRowHeight = 36;
constexpr uint32_t kRowGround = 0xF7F8FA;
constexpr int kIconLeft = 8, kIconTop = 10, kIconSize = 16;

// The demo account's two groups and two empty ones after them, in the
// given order of group ids.
Json::Value GroupList(const std::vector<int>& order) {
  Json::Value demo = FakeService::DemoPadList(FakeService::kDemoUserId);
  std::map<int, Json::Value> byId;
  for (const Json::Value& g : demo) byId[g["groupId"].asInt()] = g;
  for (int id : {3, 4}) {
    Json::Value g(Json::objectValue);
    g["groupId"] = id;
    g["groupName"] = id == 3 ? "三组" : "四组";
    g["groupPadCount"] = 0;
    g["defaultFlag"] = false;
    g["notEnoughFlag"] = false;
    g["userPads"] = Json::Value(Json::arrayValue);
    byId[id] = g;
  }
  Json::Value list(Json::arrayValue);
  for (int id : order) list.append(byId[id]);
  return list;
}

TEST(GroupTreeRun, DraggingAGroupRowSendsAndShowsTheNewOrder) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  FakeService service;
  ASSERT_TRUE(service.Start());
  service.SetReply(kListPath, FakeService::Ok(GroupList({1, 2, 3, 4})));
  // The tree fills the group page of the list's tab box below its buttons;
  // the page is not laid out until shown, so its first row is looked for.
  vxtest::SkinRect tree;
  ASSERT_TRUE(vxtest::ControlRect(kRoot, "vexa/main_form.xml", "tabbox_list", &tree));
  int tabX = 0, tabY = 0;
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "option_list_group", &tabX, &tabY));

  vxtest::OwnDisplay display;
  ASSERT_TRUE(display.Start(1920, 1080));
  vxtest::UseDisplay use(display.name());
  ProgramRunner run(VX_PROGRAM_PATH);
  run.SetEnv("VANTORIX_API_URL", service.BaseUrl());
  run.SetEnv("VANTORIX_H5_URL", service.BaseUrl());
  run.SetEnv("VANTORIX_CA_FILE", service.ca_file());
  ASSERT_TRUE(run.Start());
  const unsigned long main =
      vxtest::SignInToMainWindow(run, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false);
  ASSERT_NE(main, 0u) << run.ReadLog();

  const int rowX = (tree.left + tree.right) / 2;
  int firstRow = -1;  // the first row's top and left, once the page shows
  int rowLeft = -1;
  auto findFirstRow = [&] {
    const std::vector<uint32_t> column = run.Pixels(main, rowX, tree.top, 1, tree.bottom - tree.top);
    for (size_t y = 0; y < column.size(); ++y) {
      if (column[y] != kRowGround) continue;
      firstRow = tree.top + static_cast<int>(y);
      const std::vector<uint32_t> line = run.Pixels(main, tree.left, firstRow + 1, rowX - tree.left, 1);
      for (size_t x = 0; x < line.size(); ++x) {
        if (line[x] != kRowGround) continue;
        rowLeft = tree.left + static_cast<int>(x);
        return true;
      }
    }
    return false;
  };
  auto rowY = [&](int row) { return firstRow + row * kRowHeight + kRowHeight / 2; };
  // The show box's picture of a row: the default group's (row 0) shows its
  // phones' cards, the others not.
  auto icon = [&](int row) {
    return run.Pixels(main, rowLeft + kIconLeft, firstRow + row * kRowHeight + kIconTop, kIconSize, kIconSize);
  };
  auto away = [&] { return run.MoveTo(main, rowX, tree.bottom - 4); };

  // The group page; the busy cover takes the clicks until the list is in.
  ASSERT_TRUE(WaitUntil(
      [&] {
        run.Click(main, tabX, tabY);
        away();
        std::this_thread::sleep_for(300ms);
        if (!findFirstRow()) return false;
        const auto first = icon(0), last = icon(3);
        return !first.empty() && !last.empty() && first != last;
      },
      30s))
      << run.ReadLog();
  const std::vector<uint32_t> shownIcon = icon(0);
  const std::vector<uint32_t> hiddenIcon = icon(1);
  ASSERT_EQ(icon(3), hiddenIcon);

  // A click on the fourth group (id 4) shows its cards: its picture turns.
  ASSERT_TRUE(run.Click(main, rowX, rowY(3)));
  away();
  ASSERT_TRUE(WaitUntil([&] { return icon(3) == shownIcon; }, 10s)) << run.ReadLog();

  // Dragged onto the second row: the order 1, 4, 2, 3 goes to the service
  // and the tree is drawn again in it.
  service.ClearRequests();
  ASSERT_TRUE(run.Press(main, rowX, rowY(3)));
  ASSERT_TRUE(run.MoveTo(main, rowX, rowY(2)));
  ASSERT_TRUE(run.MoveTo(main, rowX, rowY(1)));
  ASSERT_TRUE(run.Release());
  away();
  ASSERT_TRUE(service.WaitForRequests(1, 10s, kSortPath)) << run.ReadLog();
  // Later refreshes of the list answer in the new order.
  service.SetReply(kListPath, FakeService::Ok(GroupList({1, 4, 2, 3})));
  Json::Value body;
  for (const auto& request : service.Requests()) {
    if (request.path != kSortPath) continue;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(reader->parse(request.body.data(), request.body.data() + request.body.size(), &body, &errors));
  }
  std::vector<int> sent;
  std::vector<int> sorts;
  for (const Json::Value& item : body["sortItems"]) {
    sent.push_back(item["groupId"].asInt());
    sorts.push_back(item["sort"].asInt());
  }
  EXPECT_EQ(sent, (std::vector<int>{1, 4, 2, 3}));
  EXPECT_EQ(sorts, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(WaitUntil([&] { return icon(1) == shownIcon && icon(3) == hiddenIcon; }, 10s)) << run.ReadLog();
  EXPECT_EQ(icon(0), shownIcon);
  EXPECT_EQ(icon(2), hiddenIcon);

  ASSERT_TRUE(vxtest::ExitThroughCloseBox(run, main, kRoot)) << run.ReadLog();
  ASSERT_TRUE(run.WaitForExit(30s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0) << "signal " << run.TermSignal() << "\n" << run.Output() << run.ReadLog();
}

}  // namespace
