// The main window's menus in the real program on a virtual screen of its
// own, against the loopback service, on a desktop with a window manager and
// on a bare one: the phone menu appears on a right click on a card, its
// group submenu and the batch menu's move phones to another group (the
// request reaches the service, which keeps the move, and the next list
// shows the phones in their new group), the view menu's card-size submenu
// changes the cards and saves the size, and the batch menu's reboot
// submenu opens the forms of its entries. A submenu opens beside its entry
// and a choice in it closes the whole menu chain.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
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
using vxtest::OwnDisplay;
using vxtest::ProgramRunner;
using vxtest::WaitUntil;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
constexpr char kMovePath[] = "/vantorix/api/userPadGroup/operateUserPadGroup";
constexpr char kListPath[] = "/vantorix/api/userEquipment/list";
constexpr char kMainSkin[] = "vexa/main_form.xml";
// Menu rows are 32 pixels high below a 4-pixel padding.
constexpr int RowY(int row) { return 4 + row * 32 + 16; }
// Cards on a 1920-pixel screen: big portrait cards 180 pixels wide and 368
// high with 10 pixels between them; small ones (size 2) 1520 / 18 - 6 = 78
// wide with 6 between them. A card is white inside a 1-pixel border.
constexpr int kBigCard = 180, kBigCardHeight = 368, kBigMargin = 10;
constexpr int kSmallCard = 78, kSmallMargin = 6;
constexpr uint32_t kCardBorder = 0xE1E5EE;

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

// The signed-in program on a display of its own, with what the tests click.
class MenusRun : public ::testing::TestWithParam<OwnDisplay::Desktop> {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(service_.Start());
    ASSERT_TRUE(vxtest::ControlRect(kRoot, kMainSkin, "tabbox_result", &tiles_));
    ASSERT_TRUE(display_.Start(1920, 1080, 20s, GetParam()));
    use_ = std::make_unique<vxtest::UseDisplay>(display_.name());
    run_ = std::make_unique<ProgramRunner>(VX_PROGRAM_PATH);
    run_->SetEnv("VANTORIX_API_URL", service_.BaseUrl());
    run_->SetEnv("VANTORIX_CA_FILE", service_.ca_file());
    ASSERT_TRUE(run_->Start());
    main_ = vxtest::SignInToMainWindow(*run_, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword, false);
    ASSERT_NE(main_, 0u) << run_->ReadLog();
    // The busy cover of the start-up takes clicks until the card area has
    // been laid out with the list (its marker line in the log).
    ASSERT_TRUE(WaitUntil([&] { return run_->ReadLog().find("=========") != std::string::npos; }, 40s))
        << run_->ReadLog();
  }
  void TearDown() override {
    if (!run_ || !main_) return;
    ASSERT_TRUE(vxtest::ExitThroughCloseBox(*run_, main_, kRoot)) << run_->ReadLog();
    ASSERT_TRUE(run_->WaitForExit(30s)) << run_->ReadLog();
    EXPECT_EQ(run_->ExitCode(), 0);
  }

  int Centre(const char* control, int* y) {
    int x = 0;
    EXPECT_TRUE(vxtest::ControlCentre(kRoot, kMainSkin, control, &x, y)) << control;
    return x;
  }
  bool ClickControl(const char* control) {
    int y = 0;
    const int x = Centre(control, &y);
    return run_->Click(main_, x, y);
  }
  // The left edge of the card in a column of the first row: the columns
  // share the list's width and each card sits in the middle of its cell.
  int CardLeft(int column, int card, int margin) const {
    const int width = tiles_.right - tiles_.left;
    const int columns = std::max(1, (width - card) / (card + margin) + 1);
    const int total = width - margin * (columns - 1);
    int x = tiles_.left;
    for (int j = 0; j < column; ++j) x += total / columns + (j < total % columns ? 1 : 0) + margin;
    const int cell = total / columns + (column < total % columns ? 1 : 0);
    return x + (cell - card) / 2;
  }
  // Is a card drawn in a column of the first row (its left border)?
  bool CardShown(int column, int card = kBigCard, int margin = kBigMargin) {
    return run_->Pixel(main_, CardLeft(column, card, margin), tiles_.top + 60) == kCardBorder;
  }
  // A menu window other than those given, once shown.
  unsigned long NewMenu(const std::vector<unsigned long>& known) {
    return run_->WaitForWindowExcept("MenuWnd", known, 10s);
  }
  // The bodies the service got on a path, from the given index of its
  // requests on.
  std::vector<Json::Value> Bodies(const char* path, size_t from = 0) {
    std::vector<Json::Value> bodies;
    const auto requests = service_.Requests();
    for (size_t i = from; i < requests.size(); ++i)
      if (requests[i].path == path) bodies.push_back(Parse(requests[i].body));
    return bodies;
  }
  size_t Count(const char* path, size_t from = 0) { return Bodies(path, from).size(); }
  std::set<int> Ids(const Json::Value& body) {
    std::set<int> ids;
    for (const Json::Value& id : body["equipmentList"]) ids.insert(id.asInt());
    return ids;
  }
  // The group page: only the default group's phones show as cards there
  // (2101, 3102 and 3101 in name order), so its fourth column stays empty.
  bool ShowGroupPage() {
    int y = 0;
    const int x = Centre("option_list_group", &y);
    return WaitUntil(
        [&] {
          run_->Click(main_, x, y);
          std::this_thread::sleep_for(300ms);
          return CardShown(2) && !CardShown(3);
        },
        30s);
  }
  // The window a submenu of `menu` opened beside the menu's entry at
  // (x, y): hovered, it opens to the entry's right, 2 pixels away.
  unsigned long HoverForSubmenu(unsigned long menu, int x, int y, const std::vector<unsigned long>& known) {
    if (!run_->MoveTo(menu, x, y)) return 0;
    const unsigned long sub = NewMenu(known);
    int menuX = 0, menuY = 0, menuW = 0, menuH = 0, subX = 0, subY = 0;
    if (sub && run_->Position(menu, &menuX, &menuY) && run_->Size(menu, &menuW, &menuH) &&
        run_->Position(sub, &subX, &subY)) {
      EXPECT_EQ(subX, menuX + menuW + 2);
      EXPECT_EQ(subY, menuY + y - 16);
    }
    return sub;
  }

  FakeService service_;
  vxtest::SkinRect tiles_;
  OwnDisplay display_;
  std::unique_ptr<vxtest::UseDisplay> use_;
  std::unique_ptr<ProgramRunner> run_;
  unsigned long main_ = 0;
};

TEST_P(MenusRun, PhoneAndBatchMenusMovePhonesToAnotherGroup) {
  ASSERT_TRUE(ShowGroupPage()) << run_->ReadLog();

  // A right click on 3102's card shows its menu; "移动分组" opens the group
  // submenu beside it, whose second row is "工作" (group 2).
  const int cardX = CardLeft(1, kBigCard, kBigMargin) + kBigCard / 2;
  const int cardY = tiles_.top + kBigCardHeight / 3;
  ASSERT_TRUE(run_->RightClick(main_, cardX, cardY));
  const unsigned long cardMenu = NewMenu({});
  ASSERT_NE(cardMenu, 0u) << run_->ReadLog();
  const unsigned long groups = HoverForSubmenu(cardMenu, 100, RowY(1), {cardMenu});
  ASSERT_NE(groups, 0u) << run_->ReadLog();
  EXPECT_EQ(run_->Title(groups), "MenuWnd");
  size_t mark = service_.Requests().size();
  ASSERT_TRUE(run_->Click(groups, 80, RowY(1)));
  ASSERT_TRUE(service_.WaitForRequests(1, 10s, kMovePath)) << run_->ReadLog();
  std::vector<Json::Value> moves = Bodies(kMovePath);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0]["operateType"].asInt(), 3);
  EXPECT_EQ(moves[0]["newGroupId"].asInt(), 2);
  EXPECT_EQ(Ids(moves[0]), (std::set<int>{3102}));
  // The choice closed both menus.
  EXPECT_TRUE(run_->WaitForWindowGone("MenuWnd", 10s));
  // The list that follows has 3102 in "工作": the group page shows the two
  // others only.
  ASSERT_TRUE(WaitUntil([&] { return Count(kListPath, mark) > 0; }, 20s)) << run_->ReadLog();
  EXPECT_TRUE(WaitUntil([&] { return CardShown(1) && !CardShown(2); }, 20s)) << run_->ReadLog();

  // The batch menu moves the ticked phones (2101 and 3101) the same way.
  ASSERT_TRUE(ClickControl("chk_all"));
  ASSERT_TRUE(ClickControl("btn_batch"));
  const unsigned long batch = NewMenu({});
  ASSERT_NE(batch, 0u) << run_->ReadLog();
  EXPECT_EQ(run_->Title(batch), "BatchMenuWnd");
  const unsigned long batchGroups = HoverForSubmenu(batch, 90, RowY(4), {batch});
  ASSERT_NE(batchGroups, 0u) << run_->ReadLog();
  EXPECT_EQ(run_->Title(batchGroups), "MenuSubWnd");
  mark = service_.Requests().size();
  ASSERT_TRUE(run_->Click(batchGroups, 80, RowY(1)));
  ASSERT_TRUE(WaitUntil([&] { return Count(kMovePath, mark) > 0; }, 10s)) << run_->ReadLog();
  moves = Bodies(kMovePath, mark);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0]["operateType"].asInt(), 3);
  EXPECT_EQ(moves[0]["newGroupId"].asInt(), 2);
  EXPECT_EQ(Ids(moves[0]), (std::set<int>{2101, 3101}));
  EXPECT_TRUE(run_->WaitForWindowGone("MenuWnd", 10s));
  ASSERT_TRUE(WaitUntil([&] { return Count(kListPath, mark) > 0; }, 20s)) << run_->ReadLog();
  // The default group is empty now: no card on the group page.
  EXPECT_TRUE(WaitUntil([&] { return !CardShown(0) && !CardShown(1); }, 20s)) << run_->ReadLog();
}

TEST_P(MenusRun, CardSizeAndTheBatchRebootEntriesAct) {
  // "视图" → "卡片大小" (the second row: portrait cards hide "竖屏显示") →
  // "小" (the third row).
  ASSERT_TRUE(WaitUntil([&] { return CardShown(0) && CardShown(1); }, 20s)) << run_->ReadLog();
  ASSERT_TRUE(ClickControl("btn_view"));
  const unsigned long view = NewMenu({});
  ASSERT_NE(view, 0u) << run_->ReadLog();
  EXPECT_EQ(run_->Title(view), "ViewMenuWnd");
  const unsigned long sizes = HoverForSubmenu(view, 80, RowY(1), {view});
  ASSERT_NE(sizes, 0u) << run_->ReadLog();
  EXPECT_EQ(run_->Title(sizes), "MenuSubWnd");
  ASSERT_TRUE(run_->Click(sizes, 60, RowY(2)));
  EXPECT_TRUE(run_->WaitForWindowGone("MenuWnd", 10s));
  // Small cards: more of them in the first row, at other places.
  EXPECT_TRUE(WaitUntil([&] { return CardShown(5, kSmallCard, kSmallMargin); }, 10s)) << run_->ReadLog();
  EXPECT_TRUE(CardShown(0, kSmallCard, kSmallMargin));
  // The size is saved.
  std::ifstream settings(run_->dataDir() + "UserDefault.xml");
  std::stringstream text;
  text << settings.rdbuf();
  EXPECT_NE(text.str().find("card_scale"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find(">2<"), std::string::npos) << text.str();

  // "重启" of the batch menu (its eleventh row) and each entry of its
  // submenu: "立即重启" asks first (nothing is ticked, so the answer ends
  // in the empty-selection notice), "定时重启" and "定时任务详情" open their
  // forms.
  struct Entry {
    int row;
    const char* window;
  };
  for (const Entry& e : {Entry{0, "MsgBox"}, Entry{1, "ScheduledRebootForm"}, Entry{2, "ScheduledRebootDetailForm"}}) {
    SCOPED_TRACE(e.window);
    ASSERT_TRUE(ClickControl("btn_batch"));
    const unsigned long batch = NewMenu({});
    ASSERT_NE(batch, 0u) << run_->ReadLog();
    const unsigned long reboot = HoverForSubmenu(batch, 90, RowY(10), {batch});
    ASSERT_NE(reboot, 0u) << run_->ReadLog();
    EXPECT_EQ(run_->Title(reboot), "MenuBatchRebootSubWnd");
    ASSERT_TRUE(run_->Click(reboot, 80, RowY(e.row)));
    const unsigned long form = run_->WaitForWindow(e.window, 10s);
    ASSERT_NE(form, 0u) << run_->ReadLog();
    EXPECT_TRUE(run_->WaitForWindowGone("MenuWnd", 10s));
    ASSERT_TRUE(run_->CloseWindow(form));
    ASSERT_TRUE(run_->WaitForWindowGone(e.window, 10s)) << run_->ReadLog();
  }
}

INSTANTIATE_TEST_SUITE_P(Desktops, MenusRun,
                         ::testing::Values(OwnDisplay::Desktop::kWindowManager, OwnDisplay::Desktop::kBare),
                         [](const ::testing::TestParamInfo<OwnDisplay::Desktop>& info) {
                           return std::string(vxtest::DesktopName(info.param));
                         });

}  // namespace
