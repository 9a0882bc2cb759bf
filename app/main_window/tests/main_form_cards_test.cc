// The card area: controllers and cards following the phone list, the card
// order, the visible list, the page and card size, the view menu and the
// selection controls. The controllers are recording ones (the fixture's).
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/backend/analytics_reporter.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/core/user_manager.h"
#include "app/main_window/tests/main_window_fixture.h"
#include "app/phone_list/pad_card_item.h"
#include "app/session/video_box_new.h"
#include "app/ui/tile_box_list.h"
#include "testing/session_doubles/session_doubles.h"

namespace main_window_test {
namespace {

using vxtest::FakeService;
using vxtest::RecordingPad;

constexpr char kListPath[] = "/vantorix/api/userEquipment/list";

Json::Value PadJson(int id, const std::string& code, const std::string& name, const std::string& supplier) {
  Json::Value p(Json::objectValue);
  p["equipmentId"] = id;
  p["padCode"] = code;
  p["padName"] = name;
  p["supplierType"] = supplier;
  // Billing stopped: the refresh asks for no keys or sessions.
  p["status"] = 2;
  p["cvmStatus"] = 100;
  return p;
}

Json::Value OneGroup(std::vector<Json::Value> pads) {
  Json::Value group(Json::objectValue);
  group["groupId"] = 1;
  group["groupName"] = "默认分组";
  group["defaultFlag"] = true;
  group["userPads"] = Json::Value(Json::arrayValue);
  for (auto& pad : pads) group["userPads"].append(std::move(pad));
  Json::Value list(Json::arrayValue);
  list.append(std::move(group));
  return list;
}

struct Phone {
  int32_t id;
  std::string name;
  std::string supplier = "5";
  int64_t created = 0;
  int64_t expiry = 0;
};

class CardAreaTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    AnalyticsReporter::setRecordingHook(
        [this](const std::string& id, const AnalyticsReporter::Params&) { events.push_back(id); });
  }
  void TearDown() override {
    AnalyticsReporter::setRecordingHook(nullptr);
    {
      auto lock = UserManager::getInstance().lock();
      auto& users = UserManager::getInstance();
      users.getSelectedPadList().clear();
      users.getVisiblePadList().clear();
      users.getTargetPadList().clear();
      users.getGroupList().clear();
      users.getGroupMap().clear();
    }
    MainWindowTest::TearDown();
  }

  // The main window on a 1920x1080 screen, its wall of 300 phones ("phone
  // 1" on) laid out: many view heights tall.
  MainForm* OpenTallWall() {
    driver.Host().monitor_rect = {0, 0, 1920, 1080};
    MainForm* form = OpenMainForm();
    if (form == nullptr) return nullptr;
    std::vector<Phone> phones;
    for (int32_t id = 1; id <= 300; ++id) phones.push_back({id, "phone " + std::to_string(id)});
    SetPhones(phones);
    form->buildPadCards();
    form->ProcessLayout();
    return form;
  }
  // The card of phone `id`, null when it has none.
  PadCardItem* Card(int32_t id) {
    auto controller = Controller(id);
    return controller ? dynamic_cast<PadCardItem*>(controller->getPadCardItem()) : nullptr;
  }

  // The phone list as a reply leaves it: the records, the list in the given
  // order and the placeholder last; extra ids are listed without a record.
  void SetPhones(const std::vector<Phone>& phones, const std::vector<int32_t>& withoutRecord = {}) {
    auto lock = UserManager::getInstance().lock();
    auto& users = UserManager::getInstance();
    std::vector<int32_t>& ids = users.getSelectedPadList();
    ids.clear();
    for (const Phone& phone : phones) {
      auto pad = AddPad(phone.id, false, phone.supplier);
      pad->padName = phone.name;
      pad->createTimeValue = phone.created;
      pad->signExpirationTimeTamp = phone.expiry;
      ids.push_back(phone.id);
    }
    for (int32_t id : withoutRecord) ids.push_back(id);
    auto placeholder = AddPad(0, false, "5");
    placeholder->padCode.clear();
    placeholder->status = 2;
    ids.push_back(0);
  }

  static std::shared_ptr<PadInfo> Record(int32_t id) {
    auto lock = UserManager::getInstance().lock();
    auto& pads = UserManager::getInstance().getPadInfoMap();
    auto it = pads.find(id);
    return it == pads.end() ? nullptr : it->second;
  }
  static std::shared_ptr<RecordingPad> Controller(int32_t id) {
    auto lock = UserManager::getInstance().lock();
    auto& controllers = UserManager::getInstance().getPadControlMap();
    auto it = controllers.find(id);
    return it == controllers.end() ? nullptr : std::dynamic_pointer_cast<RecordingPad>(it->second);
  }
  static std::vector<int32_t> ControllerIds() {
    auto lock = UserManager::getInstance().lock();
    std::vector<int32_t> ids;
    for (const auto& [id, controller] : UserManager::getInstance().getPadControlMap()) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static std::vector<int32_t> List(std::vector<int32_t>& (UserManager::*which)()) {
    auto lock = UserManager::getInstance().lock();
    return (UserManager::getInstance().*which)();
  }
  // The cards' ids in list order; with visibleOnly the shown ones.
  static std::vector<int32_t> Cards(MainForm* form, bool visibleOnly = false) {
    std::vector<int32_t> ids;
    for (ui::Control* c : form->tilebox_main->GetItems())
      if (!visibleOnly || c->IsVisible()) ids.push_back(std::stoi(wideToUtf8(c->GetDataID())));
    return ids;
  }
  // The device list's rows, their ids in list order.
  static std::vector<int32_t> Rows(MainForm* form) {
    std::vector<int32_t> ids;
    for (ui::Control* row : form->listbox_all->GetItems()) ids.push_back(std::stoi(wideToUtf8(row->GetDataID())));
    return ids;
  }
  std::wstring SelectedTotal(MainForm* form) {
    return driver.FindAs<ui::Control>(form, "label_selected_total")->GetText();
  }
  // Runs one step of a card rebuild and what it posted; true while more
  // steps follow.
  bool BuildStep(MainForm* form) {
    const bool more = form->buildPadCardsStep();
    Settle();
    return more;
  }
  std::vector<std::string> events;  // analytics reported, UI thread
  // Runs what the refresh posted (EVENT_SELECT_ITEM among it).
  void Settle() { driver.RunPending(); }
};

TEST_F(CardAreaTest, ControllersAndCardsFollowThePhoneList) {
  service.Script(kListPath, {FakeService::Ok(OneGroup({PadJson(11, "P11", "a", "5"), PadJson(21, "B21", "b", "1"),
                                                       PadJson(31, "V31", "c", "2"), PadJson(13, "P13", "d", "5"),
                                                       PadJson(14, "P14", "e", "5")})),
                             FakeService::Ok(OneGroup({PadJson(11, "P11", "a", "5"), PadJson(21, "B21", "b", "1"),
                                                       PadJson(31, "V31", "c", "2"),
                                                       PadJson(14, "P14-new", "e", "5")}))});
  DailyLogFile log;
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    // One controller and card per supplier "1" and "5" phone; the type "2"
    // phone and the placeholder get neither.
    EXPECT_EQ(ControllerIds(), (std::vector<int32_t>{11, 13, 14, 21}));
    EXPECT_EQ(Cards(form), (std::vector<int32_t>{11, 21, 13, 14}));
    EXPECT_NE(log.Text().find("skip unsupported supplier equipmentId=31 supplierType=2"), std::string::npos);
    auto kept = Controller(11), gone = Controller(13), replaced = Controller(14);
    ASSERT_TRUE(kept && gone && replaced);
    PadCardBase* keptCard = kept->getPadCardItem();
    ASSERT_NE(keptCard, nullptr);
    auto replacedRecord = Record(14);

    form->reqPadInfoAllList(false);
    SettleRefresh(form);
    // Gone: stopped, card taken back and removed, record erased.
    EXPECT_EQ(gone->count("stop2"), 1u);
    EXPECT_EQ(gone->getPadCardItem(), nullptr);
    EXPECT_EQ(Record(13), nullptr);
    // Replaced: the old controller stopped, a new one and a new card for
    // the same record.
    EXPECT_EQ(replaced->count("stop2"), 1u);
    EXPECT_EQ(replaced->getPadCardItem(), nullptr);
    auto renewed = Controller(14);
    ASSERT_NE(renewed, nullptr);
    EXPECT_NE(renewed, replaced);
    EXPECT_NE(renewed->getPadCardItem(), nullptr);
    EXPECT_EQ(Record(14), replacedRecord);
    EXPECT_TRUE(Record(14)->previousPadCode.empty());
    // Untouched: controller and card kept.
    EXPECT_EQ(Controller(11), kept);
    EXPECT_EQ(kept->getPadCardItem(), keptCard);
    EXPECT_EQ(kept->count("stop2"), 0u);
    EXPECT_EQ(ControllerIds(), (std::vector<int32_t>{11, 14, 21}));
    EXPECT_EQ(Cards(form), (std::vector<int32_t>{11, 21, 14}));
    EXPECT_EQ(List(&UserManager::getTargetPadList), (std::vector<int32_t>{11, 21, 14}));
    form->Close();
  });
}

TEST_F(CardAreaTest, ARefreshInStepsShowsNoHalfMadeListToWhatHappensBetweenThem) {
  // The start-up list, then the one a refresh brings while the next is
  // being built in steps.
  service.Script(kListPath, {FakeService::Ok(OneGroup({PadJson(1, "P1", "phone 1", "5"),
                                                       PadJson(2, "P2", "phone 2", "5"),
                                                       PadJson(3, "P3", "phone 3", "5")})),
                             FakeService::Ok(OneGroup({PadJson(1, "P1", "phone 1", "5"),
                                                       PadJson(3, "P3", "phone 3", "5"),
                                                       PadJson(7, "P7", "phone 7", "5")}))});
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    // A clock that stands still: each step ends by its counts alone, so the
    // steps below are those the phones make, however fast the machine is.
    form->buildStepClock = [] { return int64_t{0}; };
    ASSERT_EQ(Cards(form), (std::vector<int32_t>{1, 2, 3}));
    auto two = Controller(2);
    ASSERT_NE(two, nullptr);
    // The next list as a reply leaves it: 2 gone, enough new phones for
    // two steps of cards ("new ..." goes before "phone ..." by name).
    std::vector<Phone> phones = {{1, "phone 1"}, {3, "phone 3"}};
    const int32_t added = static_cast<int32_t>(MainForm::kCardsPerBuildStep) + 10;
    for (int32_t id = 101; id < 101 + added; ++id) phones.push_back({id, "new " + std::to_string(id)});
    SetPhones(phones);
    // Rows of the device list and cards shown are the same phones in the
    // same order, whatever is typed or clicked between two steps.
    auto agree = [&](const char* when) {
      SCOPED_TRACE(when);
      form->filterPadList(true);  // as a keystroke in the search box does
      Settle();
      EXPECT_EQ(Rows(form), Cards(form, true));
    };

    // First step: the phone that left is gone, nothing new shows yet.
    ASSERT_TRUE(BuildStep(form));
    EXPECT_EQ(two->count("stop2"), 1u);
    EXPECT_EQ(two->getPadCardItem(), nullptr);
    EXPECT_EQ(Cards(form), (std::vector<int32_t>{1, 3}));
    agree("after the first step");
    // The list looked at, then a share of the new cards made: none in the
    // card area, no controller of theirs in the user state; select-all
    // ticks what shows.
    ASSERT_TRUE(BuildStep(form));
    EXPECT_EQ(Cards(form), (std::vector<int32_t>{1, 3}));
    agree("after the list was looked at");
    ASSERT_TRUE(BuildStep(form));
    EXPECT_EQ(Cards(form), (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(ControllerIds(), (std::vector<int32_t>{1, 3}));
    agree("after the first share");
    form->onSelectAll(true);
    Settle();
    EXPECT_EQ(SelectedTotal(form), L"2");

    // A refresh lands meanwhile: 7 new, the new phones gone again.
    form->reqPadInfoAllList(false);
    ASSERT_TRUE(PumpUntil([&] { return form->cardsBuildAgain; }));
    EXPECT_EQ(Cards(form), (std::vector<int32_t>{1, 3}));
    agree("after the second list landed");
    int steps = 0;
    while (BuildStep(form)) {
      ASSERT_LT(++steps, 10);
      agree("between the steps that follow");
    }
    EXPECT_EQ(Cards(form), (std::vector<int32_t>{1, 3, 7}));
    EXPECT_EQ(ControllerIds(), (std::vector<int32_t>{1, 3, 7}));
    agree("at the end");
    EXPECT_TRUE(Record(1)->selected);
    EXPECT_FALSE(Record(7)->selected);
    EXPECT_FALSE(form->refreshing.load());
    form->Close();
  });
}

TEST_F(CardAreaTest, ARebuildOfTheSameListShowsItInALastStepOfItsOwn) {
  // The start-up list, then the same phones with one renamed in place.
  service.Script(kListPath, {FakeService::Ok(OneGroup({PadJson(1, "P1", "phone 1", "5"),
                                                       PadJson(2, "P2", "phone 2", "5"),
                                                       PadJson(3, "P3", "phone 3", "5")})),
                             FakeService::Ok(OneGroup({PadJson(1, "P1", "phone 1", "5"),
                                                       PadJson(2, "P2", "phone 2x", "5"),
                                                       PadJson(3, "P3", "phone 3", "5")}))});
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    auto name = [](PadCardItem* c) {
      auto* box = c ? dynamic_cast<ui::CheckBox*>(c->FindSubControl(std::wstring(L"chk_select"))) : nullptr;
      return box ? box->GetUTF8Text() : std::string("-");
    };
    ASSERT_EQ(name(Card(2)), "phone 2");
    // Renamed in place: the same phones in the same order.
    {
      auto lock = UserManager::getInstance().lock();
      Record(2)->padName = "phone 2x";
    }
    int steps = 0;
    while (!form->cardsShowPending) {
      ASSERT_TRUE(BuildStep(form));
      ASSERT_LT(++steps, 10);
    }
    // Put in order, not shown yet: the rows and the cards as they were.
    EXPECT_EQ(name(Card(2)), "phone 2");
    EXPECT_EQ(Cards(form, true), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(Rows(form), (std::vector<int32_t>{1, 2, 3}));
    // Another list lands before the last step: the list is shown, then
    // rebuilt again.
    form->reqPadInfoAllList(false);
    ASSERT_TRUE(PumpUntil([&] { return form->cardsBuildAgain; }));
    EXPECT_TRUE(form->cardsShowPending);
    EXPECT_EQ(name(Card(2)), "phone 2");
    EXPECT_TRUE(BuildStep(form));
    EXPECT_EQ(name(Card(2)), "phone 2x");
    EXPECT_NE(form->cardsBuild, nullptr);
    while (BuildStep(form)) {
      ASSERT_LT(++steps, 20);
      EXPECT_EQ(Rows(form), Cards(form, true));
    }
    EXPECT_FALSE(form->cardsShowPending);
    EXPECT_FALSE(form->cardsBuildAgain);
    EXPECT_EQ(Cards(form, true), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(Rows(form), (std::vector<int32_t>{1, 2, 3}));

    // A rebuild run at once (a new sort order) meets a last step still to
    // come: that one is shown, then the list in the new order.
    {
      auto lock = UserManager::getInstance().lock();
      Record(3)->createTimeValue = 30;
      Record(2)->createTimeValue = 20;
      Record(1)->createTimeValue = 10;
    }
    while (!form->cardsShowPending) {
      ASSERT_TRUE(BuildStep(form));
      ASSERT_LT(++steps, 30);
    }
    form->sortType = 1;  // latest first
    form->buildPadCards();
    Settle();
    EXPECT_FALSE(form->cardsShowPending);
    EXPECT_EQ(Cards(form, true), (std::vector<int32_t>{3, 2, 1}));
    EXPECT_EQ(Rows(form), (std::vector<int32_t>{3, 2, 1}));
    form->Close();
  });
}

TEST_F(CardAreaTest, TheCardsTakeTheSortedOrderInAStepOfTheirOwnAndAListLandingBeforeItStillShows) {
  // The start-up list, then the one a refresh brings between the step that
  // sorts the phones and the one that puts the cards in their order.
  service.Script(kListPath, {FakeService::Ok(OneGroup({PadJson(1, "P1", "phone 1", "5"),
                                                       PadJson(2, "P2", "phone 2", "5"),
                                                       PadJson(3, "P3", "phone 3", "5")})),
                             FakeService::Ok(OneGroup({PadJson(1, "P1", "phone 1", "5"),
                                                       PadJson(3, "P3", "phone 3", "5"),
                                                       PadJson(7, "P7", "phone 7", "5")}))});
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    form->buildStepClock = [] { return int64_t{0}; };
    ASSERT_EQ(Cards(form), (std::vector<int32_t>{1, 2, 3}));
    // Renamed in place: by name the order becomes 2, 3, 1.
    {
      auto lock = UserManager::getInstance().lock();
      Record(1)->padName = "phone 9";
    }
    auto listed = [] {
      std::vector<int32_t> ids = List(&UserManager::getSelectedPadList);
      ids.erase(std::remove(ids.begin(), ids.end(), 0), ids.end());
      return ids;
    };
    int steps = 0;
    while (listed() != std::vector<int32_t>{2, 3, 1}) {
      ASSERT_TRUE(BuildStep(form));
      ASSERT_LT(++steps, 10);
    }
    // The phones are in their new order; the cards and the rows keep the
    // old one until the next step: reading every phone's keys and moving
    // every card are not one step's work.
    EXPECT_EQ(Cards(form), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(Rows(form), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_TRUE(form->cardsBuild != nullptr || form->cardsShowPending);

    // A refresh lands before that step: its list (2 gone, 7 new, 1 named
    // as before) is still shown once the steps run out.
    form->reqPadInfoAllList(false);
    ASSERT_TRUE(PumpUntil([&] { return form->cardsBuildAgain; }));
    while (BuildStep(form)) ASSERT_LT(++steps, 30);
    EXPECT_FALSE(form->cardsBuildAgain);
    EXPECT_EQ(ControllerIds(), (std::vector<int32_t>{1, 3, 7}));
    EXPECT_EQ(Cards(form, true), (std::vector<int32_t>{1, 3, 7}));
    EXPECT_EQ(Rows(form), (std::vector<int32_t>{1, 3, 7}));
    EXPECT_FALSE(form->refreshing.load());
    form->Close();
  });
}

TEST_F(CardAreaTest, AListLandingAfterTheCardsBeforeTheRowsOfTheSameListStillShows) {
  service.Script(kListPath, {FakeService::Ok(OneGroup({PadJson(1, "P1", "phone 1", "5"),
                                                       PadJson(2, "P2", "phone 2", "5")})),
                             FakeService::Ok(OneGroup({PadJson(1, "P1", "phone 1", "5"),
                                                       PadJson(8, "P8", "phone 8", "5")}))});
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    form->buildStepClock = [] { return int64_t{0}; };
    ASSERT_EQ(Cards(form), (std::vector<int32_t>{1, 2}));
    // The same phones again: the cards are shown a step before the rows.
    int steps = 0;
    while (!form->cardsRowsPending) {
      ASSERT_TRUE(BuildStep(form));
      ASSERT_LT(++steps, 10);
    }
    form->reqPadInfoAllList(false);
    ASSERT_TRUE(PumpUntil([&] { return form->cardsBuildAgain; }));
    while (BuildStep(form)) ASSERT_LT(++steps, 30);
    EXPECT_FALSE(form->cardsBuildAgain);
    EXPECT_EQ(Cards(form, true), (std::vector<int32_t>{1, 8}));
    EXPECT_EQ(Rows(form), (std::vector<int32_t>{1, 8}));
    form->Close();
  });
}

TEST_F(CardAreaTest, EachSortOrderOrdersCardsAndCardOrderList) {
  // Worked out by hand: names pad2 (1 and 4), pad10, none, alpha.
  const std::vector<Phone> phones = {{1, "pad2", "5", 300, 5000},
                                     {2, "pad10", "1", 100, 0},
                                     {3, "", "5", 0, 3000},
                                     {4, "pad2", "5", 200, 9000},
                                     {5, "alpha", "1", 400, 1000}};
  const std::vector<std::vector<int32_t>> expected = {
      {5, 4, 1, 2, 3},  // 0 natural names, equal ones higher id first, no name last
      {5, 1, 4, 2, 3},  // 1 created, newest first, none last
      {2, 4, 1, 5, 3},  // 2 created, oldest first, none last
      {4, 1, 3, 5, 2},  // 3 expiry, latest first, none last
      {5, 3, 1, 4, 2},  // 4 expiry, soonest first, none last
  };
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    SetPhones(phones, {9});
    for (int order : {3, 0, 4, 1, 2}) {
      SCOPED_TRACE("sort type " + std::to_string(order));
      form->sortType = order;
      form->buildPadCards();
      EXPECT_EQ(Cards(form), expected[order]);
      EXPECT_EQ(List(&UserManager::getTargetPadList), expected[order]);
      // The phone list in the same order; the id without a record last.
      std::vector<int32_t> ids = List(&UserManager::getSelectedPadList);
      ids.erase(std::remove(ids.begin(), ids.end(), 0), ids.end());
      std::vector<int32_t> want = expected[order];
      want.push_back(9);
      EXPECT_EQ(ids, want);
    }
    form->Close();
  });
}

TEST(CardSize, FromMonitorWidthScaleOrientationAndSizeClass) {
  struct Case {
    int width, scale, direction, sizeClass;
    MainForm::CardSize want;
  };
  const Case cases[] = {
      {1920, 100, 0, 0, {180, 368, 10}},  // 1520 / 8 - 10; trunc(180 * 16/9 + 48)
      {1920, 100, 1, 0, {294, 213, 10}},  // 1520 / 5 - 10; trunc(294 * 9/16 + 48)
      {1920, 150, 0, 0, {100, 225, 10}},  // 1280 - 400 = 880; 880 / 8 - 10
      {1920, 100, 0, 2, {78, 186, 6}},    // 1520 / 18 - 6; trunc(78 * 16/9 + 48)
      {1920, 100, 1, 3, {95, 101, 6}},    // 1520 / 15 - 6; trunc(95 * 9/16 + 48)
      {2560, 125, 1, 1, {264, 196, 10}},  // 2048 - 400 = 1648; 1648 / 6 - 10; trunc(264 * 9/16 + 48)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " at " + std::to_string(c.scale) + "%, direction " +
                 std::to_string(c.direction) + ", size " + std::to_string(c.sizeClass));
    MainForm::CardSize size = MainForm::computeCardSize(c.width, c.scale, c.direction, c.sizeClass);
    EXPECT_EQ(size.width, c.want.width);
    EXPECT_EQ(size.height, c.want.height);
    EXPECT_EQ(size.margin, c.want.margin);
  }
}

TEST_F(CardAreaTest, CardsLoadTheirSkinOnlyNearTheViewAndShowTheRecordAsItIsThen) {
  Run([&] {
    MainForm* form = OpenTallWall();
    ASSERT_NE(form, nullptr);
    auto name = [](PadCardItem* c) {
      auto* box = dynamic_cast<ui::CheckBox*>(c->FindSubControl(std::wstring(L"chk_select")));
      return box ? std::make_pair(box->GetUTF8Text(), box->IsSelected()) : std::make_pair(std::string("-"), false);
    };
    PadCardItem* first = Card(1);
    PadCardItem* last = Card(300);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(last, nullptr);
    ASSERT_GT(form->tilebox_main->GetScrollRange().cy, 3 * form->tilebox_main->GetPos().GetHeight());
    // The first card is in view: its skin, its name, its video box.
    EXPECT_TRUE(first->hasSkin());
    EXPECT_EQ(name(first), std::make_pair(std::string("phone 1"), false));
    EXPECT_NE(first->getDisplayBox(), nullptr);
    // The last is far below: no controls, no video box, but its size and
    // place in the grid.
    EXPECT_FALSE(last->hasSkin());
    EXPECT_EQ(last->GetCount(), 0u);
    EXPECT_EQ(last->getDisplayBox(), nullptr);
    EXPECT_EQ(last->GetFixedWidth(), 180);
    EXPECT_EQ(last->GetFixedHeight(), 368);
    EXPECT_GT(last->GetPos().top, first->GetPos().bottom);
    const ui::UiRect lastPlace = last->GetPos();

    // Renamed and ticked while far: a refresh of the card shows nothing yet.
    {
      auto lock = UserManager::getInstance().lock();
      Record(300)->padName = "renamed";
      Record(300)->selected = true;
    }
    last->updateControls();
    EXPECT_FALSE(last->hasSkin());

    // Scrolled to the end, the previews in view are worked out before any
    // paint or layout: the cards in view get their skin first, showing the
    // record as it is now, in the place they had.
    form->tilebox_main->EndDown();
    form->tilebox_main->updateVideoVisibility();
    EXPECT_TRUE(last->hasSkin());
    EXPECT_NE(last->getDisplayBox(), nullptr);
    // Portrait cards: the preview in screen mode 1, as the card area set
    // the controllers while this card had no box.
    auto* box = dynamic_cast<ui::VideoBoxNew*>(last->getDisplayBox());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->getOrientation(), 1);
    EXPECT_EQ(name(last), std::make_pair(std::string("renamed"), true));
    EXPECT_EQ(last->GetFixedWidth(), 180);
    EXPECT_EQ(last->GetFixedHeight(), 368);
    EXPECT_EQ(last->GetPos(), lastPlace);
    // A card half-way down was never near the view.
    EXPECT_FALSE(Card(150)->hasSkin());
    form->Close();
  });
}

TEST_F(CardAreaTest, CardsFarFromTheViewGiveBackTheirSkinAndShowTheSameWhenTheyComeBack) {
  Run([&] {
    MainForm* form = OpenTallWall();
    ASSERT_NE(form, nullptr);
    // What a card shows: its name, its tick, its page and status text.
    auto shown = [](PadCardItem* c) {
      auto* tick = dynamic_cast<ui::CheckBox*>(c->FindSubControl(std::wstring(L"chk_select")));
      auto* tabs = dynamic_cast<ui::TabBox*>(c->FindSubControl(std::wstring(L"tabbox")));
      ui::Control* status = c->FindSubControl(std::wstring(L"label_status"));
      if (!tick || !tabs || !status) return std::string("-");
      return tick->GetUTF8Text() + (tick->IsSelected() ? " ticked" : " unticked") + " page " +
             std::to_string(tabs->GetCurSel()) + " " + wideToUtf8(status->GetText());
    };
    auto layOut = [&] { form->tilebox_main->SetPos(form->tilebox_main->GetPos()); };
    PadCardItem* first = Card(1);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->hasSkin());
    auto* tick = dynamic_cast<ui::CheckBox*>(first->FindSubControl(std::wstring(L"chk_select")));
    ASSERT_NE(tick, nullptr);
    tick->Selected(true, true);  // the user's tick goes to the record
    const std::string before = shown(first);
    EXPECT_EQ(before.rfind("phone 1 ticked page ", 0), 0u) << before;
    const ui::UiRect place = first->GetPos();

    // At the end of the wall and laid out again: the first card is far
    // above the view and holds no controls and no video box, but keeps its
    // place and stays its controller's card; the cards in view have theirs.
    form->tilebox_main->EndDown();
    form->tilebox_main->updateVideoVisibility();
    layOut();
    EXPECT_FALSE(first->hasSkin());
    EXPECT_EQ(first->GetCount(), 0u);
    EXPECT_EQ(first->getDisplayBox(), nullptr);
    EXPECT_EQ(Controller(1)->getPadCardItem(), first);
    EXPECT_EQ(first->GetPos(), place);
    EXPECT_TRUE(Card(300)->hasSkin());
    // A refresh while it is away changes nothing yet.
    first->updateControls();
    EXPECT_FALSE(first->hasSkin());

    // Back at the top: the same card shows what it showed, in its place,
    // at its size, its preview box turned as before; the last card, far
    // below now, gives its skin back at the next layout.
    form->tilebox_main->HomeUp();
    form->tilebox_main->updateVideoVisibility();
    EXPECT_TRUE(first->hasSkin());
    EXPECT_EQ(shown(first), before);
    EXPECT_EQ(first->GetPos(), place);
    EXPECT_EQ(first->GetFixedWidth(), 180);
    EXPECT_EQ(first->GetFixedHeight(), 368);
    auto* box = dynamic_cast<ui::VideoBoxNew*>(first->getDisplayBox());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->getOrientation(), 1);
    layOut();
    EXPECT_FALSE(Card(300)->hasSkin());
    EXPECT_TRUE(first->hasSkin());
    form->Close();
  });
}

TEST_F(CardAreaTest, ARefreshThatMovesNoCardLeavesTheWallWhereItIsAndStillShowsTheRecords) {
  Run([&] {
    MainForm* form = OpenTallWall();
    ASSERT_NE(form, nullptr);
    auto ticked = [](PadCardItem* c) {
      auto* tick = dynamic_cast<ui::CheckBox*>(c->FindSubControl(std::wstring(L"chk_select")));
      return tick && tick->IsSelected();
    };
    // "phone 1", "phone 10", "phone 100" ... in natural order: 1..300.
    std::vector<int32_t> order(300);
    for (int32_t i = 0; i < 300; ++i) order[static_cast<size_t>(i)] = i + 1;
    ASSERT_EQ(Cards(form), order);
    ASSERT_EQ(Rows(form), order);
    PadCardItem* first = Card(1);
    PadCardItem* last = Card(300);
    ASSERT_TRUE(first && last);
    const ui::UiRect firstPlace = first->GetPos();
    // A mark no arrangement leaves: the grid puts the last card far below.
    const ui::UiRect mark(0, 0, 7, 7);
    const ui::UiRect lastPlace = last->GetPos();
    last->SetPos(mark);

    // The same phones in the same order, one of them ticked meanwhile: the
    // cards keep their places (the wall is not laid out again), and the card
    // in view shows the record as it is now.
    {
      auto lock = UserManager::getInstance().lock();
      Record(1)->selected = true;
    }
    form->buildPadCards();
    Settle();
    form->ProcessLayout();
    EXPECT_EQ(last->GetPos(), mark);
    EXPECT_EQ(first->GetPos(), firstPlace);
    EXPECT_TRUE(ticked(first));
    EXPECT_EQ(Cards(form), order);
    EXPECT_EQ(Rows(form), order);
    EXPECT_EQ(List(&UserManager::getTargetPadList), order);

    last->SetPos(lastPlace);

    // Scrolled to the end while its session is up, the first card keeps
    // its skin; once the session has ended, the next refresh gives it back,
    // as laying the wall out again did.
    Controller(1)->connected = true;
    form->tilebox_main->EndDown();
    form->tilebox_main->updateVideoVisibility();
    ASSERT_TRUE(first->hasSkin());
    Controller(1)->connected = false;
    form->buildPadCards();
    Settle();
    EXPECT_FALSE(first->hasSkin());
    EXPECT_EQ(first->GetPos(), firstPlace);
    form->tilebox_main->HomeUp();
    form->tilebox_main->updateVideoVisibility();
    EXPECT_TRUE(first->hasSkin());

    // Renamed to go first: the wall is laid out anew, the cards and the
    // rows in the new order, the last card in the first one's place.
    {
      auto lock = UserManager::getInstance().lock();
      Record(300)->padName = "a phone";
    }
    form->buildPadCards();
    Settle();
    form->ProcessLayout();
    order.pop_back();
    order.insert(order.begin(), 300);
    EXPECT_EQ(Cards(form), order);
    EXPECT_EQ(Rows(form), order);
    EXPECT_EQ(List(&UserManager::getTargetPadList), order);
    EXPECT_EQ(last->GetPos(), firstPlace);
    EXPECT_NE(first->GetPos(), firstPlace);
    form->Close();
  });
}

TEST_F(CardAreaTest, PageAndCardSizeFollowTheVisibleList) {
  Run([&] {
    driver.Host().monitor_rect = {0, 0, 1920, 1080};
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    // Only the placeholder: the no-phones page.
    EXPECT_EQ(form->tabbox_result->GetCurSel(), 2);
    SetPhones({{11, "one"}, {12, "two"}});
    form->buildPadCards();
    EXPECT_EQ(form->tabbox_result->GetCurSel(), 0);
    EXPECT_EQ(form->tilebox_main->GetTileLayout()->GetItemSize(), (ui::UiSize{180, 368}));
    for (ui::Control* card : form->tilebox_main->GetItems()) {
      EXPECT_EQ(card->GetFixedWidth(), 180);
      EXPECT_EQ(card->GetFixedHeight(), 368);
    }
    // The search page: nothing searched, no result; one result, the cards.
    form->tabbox_list->SelectItem(3);
    form->filterPadList(true);
    EXPECT_EQ(form->tabbox_result->GetCurSel(), 1);
    EXPECT_EQ(Cards(form, true), std::vector<int32_t>{});
    form->searchText = "two";
    form->filterPadList(true);
    EXPECT_EQ(form->tabbox_result->GetCurSel(), 0);
    EXPECT_EQ(Cards(form, true), std::vector<int32_t>{12});
    form->Close();
  });
}

TEST_F(CardAreaTest, VisibleListByPageSearchAndQuickFilter) {
  struct Case {
    const char* what;
    int page;
    std::string search, batch;
    int quickFilter;
    std::vector<int32_t> visible;
  };
  const Case cases[] = {
      {"all", 0, "", "", 0, {11, 12, 13, 14, 0}},
      {"search by name or code", 0, "AC1", "", 0, {11, 12, 14}},
      {"search is case-sensitive", 0, "ab", "", 0, {}},
      {"search page, nothing searched", 3, "", "", 0, {}},
      {"batch lines, empty one dropped", 0, "", "gam\r\rAlp", 0, {11, 13}},
      {"batch lines ended by line feeds", 3, "", "AC12\r\nBX", 0, {12, 13}},
      {"quick filter 1: type 1, any Android", 0, "", "", 1, {12, 13, 0}},
      {"quick filter 4: type 5, any Android", 0, "", "", 4, {11, 14, 0}},
      {"authorised page", 1, "", "", 0, {14, 0}},
      {"group page: ticked or shown", 2, "", "", 0, {12, 13, 0}},
  };
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    SetPhones({{11, "Alpha", "5"}, {12, "beta", "1"}, {13, "gamma", "1"}, {14, "AB", "5"}});
    {
      auto lock = UserManager::getInstance().lock();
      Record(11)->androidVersion = "10";
      Record(12)->androidVersion = "8";
      Record(12)->selected = true;
      Record(13)->supplierType = "1";
      Record(13)->padCode = "BX13";
      Record(13)->shown = true;
      Record(13)->androidVersion = "9";
      Record(14)->androidVersion = "12";
      Record(11)->supplierType = "5";
      Record(14)->authorizedUserId = std::to_string(FakeService::kDemoUserId);
      Record(14)->authorizedExpirationTimeTamp = 1;
      Record(11)->authorizedUserId = "10001x";  // not the user's id as a whole
      Record(11)->authorizedExpirationTimeTamp = 1;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      form->tabbox_list->SelectItem(c.page);
      form->searchText = c.search;
      form->batchSearchText = c.batch;
      form->quickFilter = c.quickFilter;
      form->filterPadList(false);
      EXPECT_EQ(List(&UserManager::getVisiblePadList), c.visible);
    }
    form->Close();
  });
}

TEST_F(CardAreaTest, CardsAFilterHidesLeaveTheViewAndComeBackWhenShownAgain) {
  // Each filter as its handler applies it (the page, the texts, the quick
  // filter, a group row's show box), and the cards it leaves shown. Every
  // card lies in the first row of the wall, in view while shown.
  struct Case {
    const char* what;
    std::function<void(MainForm*)> apply;
    std::vector<int32_t> shown;
  };
  auto page = [](MainForm* form, int p) { form->tabbox_list->SelectItem(p); };
  const std::vector<Case> cases = {
      {"search",
       [&](MainForm* f) {
         page(f, 3);
         f->searchText = "AB";
         f->filterPadList(true);
       },
       {14}},
      {"search without a result: the card area shows its other page",
       [&](MainForm* f) {
         page(f, 3);
         f->searchText = "zz";
         f->filterPadList(true);
       },
       {}},
      {"batch search",
       [&](MainForm* f) {
         page(f, 3);
         f->batchSearchText = "gam\rAlp";
         f->filterPadList(true);
       },
       {11, 13}},
      {"device-type quick filter",
       [&](MainForm* f) {
         f->quickFilter = 1;
         f->filterPadList(true);
       },
       {12, 13}},
      {"list tab",
       [&](MainForm* f) {
         page(f, 1);
         f->filterPadList(true);
       },
       {14}},
      {"list tab during synchronised control",
       [&](MainForm* f) {
         {
           auto lock = UserManager::getInstance().lock();
           UserManager::getInstance().getViewState().syncState = 1;
         }
         page(f, 1);
         f->filterPadList(true);
       },
       {14}},
      {"a group's show box unticked",
       [&](MainForm* f) {
         page(f, 2);
         f->filterPadList(true);
         {
           auto lock = UserManager::getInstance().lock();
           Record(12)->shown = false;
         }
         f->filterPadList(false);
       },
       {11, 13, 14}},
  };
  Run([&] {
    driver.Host().monitor_rect = {0, 0, 1920, 1080};
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    SetPhones({{11, "Alpha", "5"}, {12, "beta", "1"}, {13, "gamma", "1"}, {14, "AB", "5"}});
    form->buildPadCards();
    // The layout pass run and what it told the controllers handled.
    auto settle = [&] {
      Settle();
      form->ProcessLayout();
      for (int t = kThreadVideo1; t <= kThreadVideo5; ++t) ASSERT_TRUE(DrainThread(t));
    };
    auto unfiltered = [&] {
      {
        auto lock = UserManager::getInstance().lock();
        UserManager::getInstance().getViewState().syncState = 0;
        for (int32_t id : {11, 12, 13, 14}) Record(id)->shown = true;
        Record(14)->authorizedUserId = std::to_string(FakeService::kDemoUserId);
        Record(14)->authorizedExpirationTimeTamp = 1;
      }
      page(form, 0);
      form->searchText.clear();
      form->batchSearchText.clear();
      form->quickFilter = 0;
      form->filterPadList(true);
      settle();
    };
    // The ids whose controller was last told its card is out of view.
    auto paused = [] {
      std::vector<int32_t> ids;
      for (int32_t id : {11, 12, 13, 14}) {
        auto controller = Controller(id);
        if (!controller) {
          ADD_FAILURE() << "no controller for phone " << id;
          continue;
        }
        if (controller->cardPaused()) ids.push_back(id);
      }
      return ids;
    };
    auto shownCards = [&] {
      std::vector<int32_t> ids = Cards(form, true);
      std::sort(ids.begin(), ids.end());
      return ids;
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      unfiltered();
      ASSERT_EQ(shownCards(), (std::vector<int32_t>{11, 12, 13, 14}));
      EXPECT_EQ(paused(), std::vector<int32_t>{});
      c.apply(form);
      settle();
      ASSERT_EQ(shownCards(), c.shown);
      std::vector<int32_t> hidden;
      for (int32_t id : {11, 12, 13, 14})
        if (std::find(c.shown.begin(), c.shown.end(), id) == c.shown.end()) hidden.push_back(id);
      EXPECT_EQ(paused(), hidden);
      // Shown again: every card back in view is told to resume.
      unfiltered();
      EXPECT_EQ(paused(), std::vector<int32_t>{});
    }
    form->Close();
  });
}

TEST_F(CardAreaTest, SelectAllInvertAndCancel) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    SetPhones({{11, "a"}, {12, "b"}, {13, "c"}});
    form->buildPadCards();
    Settle();
    auto ticked = [] {
      std::vector<int32_t> ids;
      auto lock = UserManager::getInstance().lock();
      for (int32_t id : UserManager::getInstance().getSelectedPadList())
        if (UserManager::getInstance().getPadInfoMap()[id]->selected) ids.push_back(id);
      return ids;
    };
    // All, with the placeholder visible: every phone but it.
    form->chk_all->Selected(true, true);
    Settle();
    EXPECT_EQ(ticked(), (std::vector<int32_t>{11, 12, 13}));
    EXPECT_EQ(events.back(), "PC_CLICK_CLOUD_MACHINE_TOP_SELECT_ALL");
    EXPECT_EQ(SelectedTotal(form), L"3");
    EXPECT_TRUE(form->chk_all->IsSelected());
    // Invert with everything ticked: refused, nothing changes.
    form->chk_counter_election->Selected(true, true);
    Settle();
    EXPECT_FALSE(form->chk_counter_election->IsSelected());
    EXPECT_EQ(ToastTexts().back(), L"没有其他可以反选的云手机");
    EXPECT_EQ(ticked(), (std::vector<int32_t>{11, 12, 13}));
    // Cancel, then invert with nothing ticked: refused too.
    driver.Click(driver.Find(form, "btn_cancel"));
    Settle();
    EXPECT_EQ(ticked(), std::vector<int32_t>{});
    EXPECT_EQ(events.back(), "PC_CLICK_CLOUD_MACHINE_TOP_CANCEL_SELECTION");
    EXPECT_FALSE(form->chk_all->IsSelected());
    EXPECT_EQ(SelectedTotal(form), L"0");
    form->chk_counter_election->Selected(true, true);
    Settle();
    EXPECT_FALSE(form->chk_counter_election->IsSelected());
    EXPECT_EQ(ToastTexts().back(), L"您还未勾选云手机");
    EXPECT_EQ(ticked(), std::vector<int32_t>{});
    // One ticked: invert ticks the others, and unticking inverts back.
    {
      auto lock = UserManager::getInstance().lock();
      Record(12)->selected = true;
    }
    form->chk_counter_election->Selected(true, true);
    Settle();
    EXPECT_EQ(ticked(), (std::vector<int32_t>{11, 13}));
    EXPECT_EQ(events.back(), "PC_CLICK_CLOUD_MACHINE_TOP_INVERT_SELECTION");
    EXPECT_EQ(SelectedTotal(form), L"2");
    EXPECT_TRUE(form->chk_counter_election->IsSelected());
    form->chk_counter_election->Selected(false, true);
    Settle();
    EXPECT_EQ(ticked(), std::vector<int32_t>{12});
    // Unticking "chk_all" clears the visible phones.
    form->chk_all->Selected(true, true);
    Settle();
    form->chk_all->Selected(false, true);
    Settle();
    EXPECT_EQ(ticked(), std::vector<int32_t>{});
    form->Close();
  });
}

TEST_F(CardAreaTest, DuringSyncEachSelectionControlOnlyRevertsItsBox) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    SetPhones({{11, "a"}, {12, "b"}});
    form->buildPadCards();
    {
      auto lock = UserManager::getInstance().lock();
      Record(12)->selected = true;
      UserManager::getInstance().getViewState().syncState = 1;
    }
    const size_t toasts = ToastTexts().size();
    form->chk_all->Selected(true, true);
    EXPECT_FALSE(form->chk_all->IsSelected());
    form->chk_all->Selected(true, false);
    form->chk_all->Selected(false, true);
    EXPECT_TRUE(form->chk_all->IsSelected());
    form->chk_all->Selected(false, false);
    form->chk_counter_election->Selected(true, true);
    EXPECT_FALSE(form->chk_counter_election->IsSelected());
    driver.Click(driver.Find(form, "btn_cancel"));
    Settle();
    EXPECT_EQ(ToastTexts().size(), toasts + 4);
    EXPECT_EQ(ToastTexts().back(), L"正在同步操作中，请先关闭同步操作");
    auto lock = UserManager::getInstance().lock();
    EXPECT_FALSE(Record(11)->selected);
    EXPECT_TRUE(Record(12)->selected);
    UserManager::getInstance().getViewState().syncState = 0;
  });
}

TEST_F(CardAreaTest, ViewMenuSetsOrientationAndSize) {
  Run([&] {
    driver.Host().monitor_rect = {0, 0, 1920, 1080};
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    SetPhones({{11, "a"}});
    form->buildPadCards();
    driver.Click(form->btn_view);
    HWND hwnd = ui::FindWindow(L"MenuWnd", L"ViewMenuWnd");
    ASSERT_NE(hwnd, nullptr);
    ui::Window* menu = ui::Window::FromHWND(hwnd);
    EXPECT_EQ(form->currentMenu, menu);
    EXPECT_FALSE(driver.Find(menu, "menu_portrait")->IsVisible());  // portrait already
    ASSERT_TRUE(driver.Find(menu, "menu_landscape")->IsVisible());
    // A second click only shows the open menu.
    form->onViewClick();
    EXPECT_EQ(ui::TestDriver::FindWindows(L"MenuWnd").size(), 1u);
    driver.Click(driver.Find(menu, "menu_landscape"));
    driver.RunPending();
    EXPECT_EQ(Settings().getIntegerForKey("card_dirction", -1), 1);
    EXPECT_EQ(events, (std::vector<std::string>{
                          "PC_CLICK_CLOUD_MACHINE_VIEW_MODE", "PC_CLICK_CLOUD_MACHINE_VIEW_MODE_DISPLAY",
                          "PC_CLICK_CLOUD_MACHINE_VIEW_MODE",  // the second click, which only shows it
                          "PC_CLICK_CLOUD_MACHINE_VIEW_MODE_LANDSCAPE"}));
    EXPECT_EQ(form->tilebox_main->GetTileLayout()->GetItemSize(), (ui::UiSize{294, 213}));
    EXPECT_EQ(Controller(11)->calls("setScreenMode").back().args, "0");
    EXPECT_EQ(form->currentMenu, nullptr);

    form->onViewClick();
    hwnd = ui::FindWindow(L"MenuWnd", L"ViewMenuWnd");
    ASSERT_NE(hwnd, nullptr);
    menu = ui::Window::FromHWND(hwnd);
    EXPECT_TRUE(driver.Find(menu, "menu_portrait")->IsVisible());
    EXPECT_FALSE(driver.Find(menu, "menu_landscape")->IsVisible());
    form->showViewSizeMenu(driver.Find(menu, "menu_view"));
    HWND subHwnd = ui::FindWindow(L"MenuWnd", L"MenuSubWnd");
    ASSERT_NE(subHwnd, nullptr);
    ui::Window* sub = ui::Window::FromHWND(subHwnd);
    EXPECT_TRUE(driver.FindAs<ui::ListContainerElement>(sub, "menu_view_big")->IsSelected());
    EXPECT_FALSE(driver.FindAs<ui::ListContainerElement>(sub, "menu_view_small")->IsSelected());
    // The current size changes nothing.
    const size_t modes = Controller(11)->count("setScreenMode");
    driver.Click(driver.Find(sub, "menu_view_big"));
    driver.RunPending();
    EXPECT_EQ(Settings().getIntegerForKey("card_scale", -1), -1);
    EXPECT_EQ(Controller(11)->count("setScreenMode"), modes);
    // Another size: stored and applied (landscape, small: 1520 / 11 - 6).
    form->onViewClick();
    menu = ui::Window::FromHWND(ui::FindWindow(L"MenuWnd", L"ViewMenuWnd"));
    ASSERT_NE(menu, nullptr);
    form->showViewSizeMenu(driver.Find(menu, "menu_view"));
    sub = ui::Window::FromHWND(ui::FindWindow(L"MenuWnd", L"MenuSubWnd"));
    ASSERT_NE(sub, nullptr);
    driver.Click(driver.Find(sub, "menu_view_small"));
    driver.RunPending();
    EXPECT_EQ(Settings().getIntegerForKey("card_scale", -1), 2);
    EXPECT_EQ(form->tilebox_main->GetTileLayout()->GetItemSize(), (ui::UiSize{132, 122}));
    // Closing the view menu takes the submenu with it.
    if (HWND open = ui::FindWindow(L"MenuWnd", L"ViewMenuWnd")) ui::Window::FromHWND(open)->Close();
    driver.RunPending();
    EXPECT_EQ(ui::FindWindow(L"MenuWnd", L"MenuSubWnd"), nullptr);
    form->Close();
  });
}

TEST_F(CardAreaTest, DefaultGroupShowsUntilAGroupRowIsUsed) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    SetPhones({{11, "a"}, {12, "b"}, {13, "c"}});
    {
      auto lock = UserManager::getInstance().lock();
      auto& users = UserManager::getInstance();
      for (auto [id, isDefault] : {std::pair{5, false}, std::pair{6, true}, std::pair{7, true}}) {
        auto group = std::make_shared<GroupInfo>();
        group->groupId = id;
        group->defaultFlag = isDefault;
        users.getGroupMap()[id] = group;
        users.getGroupList().push_back(id);
      }
      users.getGroupList().insert(users.getGroupList().begin(), 4);  // listed without a record
      Record(11)->groupId = 6;
      Record(12)->groupId = 7;
      Record(13)->groupId = 6;
    }
    form->buildPadCards();
    {
      auto lock = UserManager::getInstance().lock();
      auto& groups = UserManager::getInstance().getGroupMap();
      EXPECT_TRUE(groups[6]->shown);
      EXPECT_FALSE(groups[5]->shown);
      EXPECT_FALSE(groups[7]->shown);  // only the first default group
      EXPECT_TRUE(Record(11)->shown);
      EXPECT_FALSE(Record(12)->shown);
      EXPECT_TRUE(Record(13)->shown);
      // A group row has been used: no longer.
      Record(11)->shown = false;
      UserManager::getInstance().getViewState().selectedGroupId = 6;
    }
    form->buildPadCards();
    auto lock = UserManager::getInstance().lock();
    EXPECT_FALSE(Record(11)->shown);
    form->Close();
  });
}

}  // namespace
}  // namespace main_window_test
