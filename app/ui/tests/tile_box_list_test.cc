// The card list and its tile layout, headless: columns, preview control on
// the video threads, rubber-band selection and its outline.
#include "app/ui/tile_box_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/core/event_bus.h"
#include "app/core/user_manager.h"
#include "app/ui/tests/ui_test_env.h"
#include "platform/kit/nbase/nbase.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "testing/session_doubles/session_doubles.h"

namespace {

// Every controller also notes (id, thread, pause) in one shared record, so
// the order across phones can be checked.
struct Shared {
  std::mutex mutex;
  std::vector<std::tuple<int, int, bool>> calls;
};

class OrderedPad : public vxtest::RecordingPad {
 public:
  OrderedPad(int id, Shared* shared) : id_(id), shared_(shared) {}
  void SendPlayControlReq(bool pause, bool preview) override {
    RecordingPad::SendPlayControlReq(pause, preview);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->calls.emplace_back(id_, nbase::ThreadManager::QueryThreadId(), pause);
  }

 private:
  int id_;
  Shared* shared_;
};

struct TileColumns : ui::MyTileLayout {
  using ui::MyTileLayout::CalcColumns;
};

class TileList : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::ResetUserState();
    ASSERT_TRUE(driver_.Startup(uitest::ResourceRoot()));
  }
  void TearDown() override { uitest::ResetUserState(); }

  // A list of width x height in a window of that size, cards of 300 x 200
  // with 10 between them, ids 1..count, each with a record and a
  // controller.
  ui::TileBoxList* makeList(int width, int height, int count) {
    auto* list = new ui::TileBoxList();
    list->SetAttribute(std::string("itemsize"), std::string("300,200"));
    list->SetAttribute(std::string("childmargin"), std::string("10"));
    auto& user = UserManager::getInstance();
    for (int id = 1; id <= count; ++id) {
      auto* card = new ui::Box();
      card->SetUTF8DataID(std::to_string(id));
      card->SetBkColor(L"#FF808080");
      list->Add(card);
      auto pad = std::make_shared<OrderedPad>(id, &shared_);
      pads_.push_back(pad);
      auto lock = user.lock();
      auto info = makePadInfo();
      info->equipmentId = id;
      user.getPadInfoMap()[id] = info;
      user.getPadControlMap()[id] = pad;
    }
    window_ = new uitest::HostWindow(list, width, height);
    driver_.RunPending();
    return list;
  }

  bool selected(int id) {
    auto lock = UserManager::getInstance().lock();
    return UserManager::getInstance().getPadInfoMap()[id]->selected;
  }
  OrderedPad& pad(int id) { return *pads_[static_cast<size_t>(id - 1)]; }
  void clearCalls() {
    for (auto& p : pads_) p->clear();
    std::lock_guard<std::mutex> lock(shared_.mutex);
    shared_.calls.clear();
  }

  ui::TestDriver driver_;
  Shared shared_;
  std::vector<std::shared_ptr<OrderedPad>> pads_;
  uitest::HostWindow* window_ = nullptr;
};

TEST_F(TileList, ColumnsCountTheRoomBetweenCards) {
  TileColumns layout;
  layout.SetItemSize(ui::UiSize{300, 200}, false);
  layout.SetChildMargin(10, false);
  struct Case {
    int width, columns;
  } cases[] = {{900, 2}, {920, 3}, {299, 1}, {0, 1}, {1229, 3}, {1230, 4}};
  for (const Case& c : cases) EXPECT_EQ(layout.CalcColumns(c.width), c.columns) << c.width;
  // Without an item width the set column count holds.
  TileColumns plain;
  plain.SetColumns(4);
  EXPECT_EQ(plain.CalcColumns(900), 4);

  // MyTileBox hands both attributes to its plain tile layout.
  ui::MyTileBox box;
  box.SetAttribute(std::string("childmargin"), std::string("8"));
  box.SetAttribute(std::string("itemsize"), std::string("120,80"));
  auto* tile = dynamic_cast<ui::TileLayout*>(box.GetLayout());
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(tile->GetChildMargin(), 8);
  EXPECT_EQ(tile->GetItemSize().cx, 120);
  EXPECT_EQ(tile->GetItemSize().cy, 80);
}

TEST_F(TileList, PreviewsFollowTheViewBand) {
  uitest::RunWithWorkers(driver_, [&] {
    // One column (300 wide): card i lies at y 210 * (i - 1) .. + 200; the
    // band is 0..500, so cards 1 to 3 are in view (3 starts at 420).
    ui::TileBoxList* list = makeList(300, 500, 20);
    ASSERT_EQ(list->GetPos(), ui::UiRect(0, 0, 300, 500));
    ASSERT_EQ(list->GetItemAt(2)->GetPos(), ui::UiRect(0, 420, 300, 620));
    uitest::DrainVideoThreads();
    // The first arrangement told the cards in view to resume; the others,
    // never shown, have no preview to pause and hear nothing.
    for (int id = 1; id <= 20; ++id) {
      auto calls = pad(id).calls("SendPlayControlReq");
      if (id > 3) {
        EXPECT_TRUE(calls.empty()) << id;
        continue;
      }
      ASSERT_FALSE(calls.empty()) << id;
      EXPECT_EQ(calls.front().args, "0,1") << id;
    }

    // Scrolled by 410: the band is 410..910. Card 2 ends at 410 and stays
    // in view; card 1 leaves; cards 4 (630) and 5 (840) come in.
    clearCalls();
    list->SetScrollPosY(410);
    uitest::DrainVideoThreads();
    for (int id = 1; id <= 20; ++id) {
      auto calls = pad(id).calls("SendPlayControlReq");
      if (id == 1) {
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args, "1,1");
      } else if (id == 4 || id == 5) {
        ASSERT_EQ(calls.size(), 1u) << id;
        EXPECT_EQ(calls[0].args, "0,1") << id;
      } else {
        EXPECT_TRUE(calls.empty()) << id;
      }
    }

    // A pass without change tells the cards in view (2 to 5) to resume
    // again, on thread 14 + id % 5; the cards out of view, paused when they
    // left, hear nothing.
    clearCalls();
    list->updateVideoVisibility();
    uitest::DrainVideoThreads();
    for (int id = 1; id <= 20; ++id) {
      auto calls = pad(id).calls("SendPlayControlReq");
      if (id < 2 || id > 5) {
        EXPECT_TRUE(calls.empty()) << id;
        continue;
      }
      ASSERT_EQ(calls.size(), 1u) << id;
      EXPECT_EQ(calls[0].args, "0,1") << id;
      EXPECT_EQ(calls[0].thread, 14 + id % 5) << id;
    }

    // A scroll that brings no card in or out tells nothing: a scroll makes
    // a pass every frame (band 405..905: still cards 2 to 5).
    clearCalls();
    list->SetScrollPosY(405);
    uitest::DrainVideoThreads();
    for (int id = 1; id <= 20; ++id) EXPECT_EQ(pad(id).count("SendPlayControlReq"), 0u) << id;

    // A card whose data text is no number is left out; a hidden card too.
    clearCalls();
    list->GetItemAt(0)->SetUTF8DataID("pad-1");
    list->GetItemAt(1)->SetVisible(false);
    list->updateVideoVisibility();
    uitest::DrainVideoThreads();
    EXPECT_EQ(pad(1).count("SendPlayControlReq"), 0u);
    EXPECT_EQ(pad(2).count("SendPlayControlReq"), 0u);
  });
}

TEST_F(TileList, CardsHiddenUnseenByAPassArePausedOnceAndResumeWhenShownInView) {
  uitest::RunWithWorkers(driver_, [&] {
    // Cards 1 to 3 in view, as above.
    ui::TileBoxList* list = makeList(300, 500, 20);
    uitest::DrainVideoThreads();
    clearCalls();
    // Card 2 (in view) and card 7 (never in view) hidden and said to have
    // left, twice: card 2 is told to pause once, card 7 hears nothing.
    list->GetItemAt(1)->SetVisible(false);
    list->GetItemAt(6)->SetVisible(false);
    list->GetTileLayout()->leaveView({2, 7});
    list->GetTileLayout()->leaveView({2, 7});
    uitest::DrainVideoThreads();
    auto calls = pad(2).calls("SendPlayControlReq");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, "1,1");
    EXPECT_EQ(pad(7).count("SendPlayControlReq"), 0u);
    EXPECT_FALSE(list->GetTileLayout()->videoStates().at(2));

    // Shown again, it lies in view at the next arrangement and resumes.
    clearCalls();
    list->GetItemAt(1)->SetVisible(true);
    driver_.RunPending();
    uitest::DrainVideoThreads();
    calls = pad(2).calls("SendPlayControlReq");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, "0,1");
    EXPECT_EQ(pad(7).count("SendPlayControlReq"), 0u);
  });
}

TEST_F(TileList, RubberBandFlipsTheCardsItTouches) {
  uitest::RunWithWorkers(driver_, [&] {
    // Three columns of 300 with 10 between: cards 1-3 on y 0..200, 4-6 on
    // 210..410; x 0..300, 310..610, 620..920.
    ui::TileBoxList* list = makeList(920, 500, 6);
    int selectEvents = 0;
    int sub = EventBus<>::getInstance().addEvent(EVENT_SELECT_ITEM, [&] { ++selectEvents; });
    auto paintOps = [&] {
      ui::RecordingRenderContext ctx;
      list->AlphaPaint(&ctx, list->GetPos());
      return ctx.ops;
    };
    const std::string band = "rect 305,100,615,300 #FF0000FF 2";

    // Moving without a press repaints but draws no outline.
    int before = list->GetInvalidateCount();
    driver_.MouseMove(window_, {305, 100});
    EXPECT_GT(list->GetInvalidateCount(), before);
    for (auto& op : paintOps()) EXPECT_EQ(op.find("rect "), std::string::npos) << op;

    // From the gap left of card 2 down to card 5: cards 2 and 5 flip.
    driver_.MouseDown(window_, {305, 100});
    driver_.MouseMove(window_, {615, 300});
    auto ops = paintOps();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back(), band);  // over the cards
    // The cards were painted before it, and no background of the list.
    EXPECT_NE(std::find(ops.begin(), ops.end(), "fill 310,0,610,200 #FF808080"), ops.end());
    EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](const std::string& op) { return op.rfind("fill ", 0) == 0; }),
              6);
    driver_.MouseUp(window_, {615, 300});
    for (auto& op : paintOps()) EXPECT_EQ(op.find("rect "), std::string::npos) << op;
    for (int id = 1; id <= 6; ++id) {
      EXPECT_EQ(selected(id), id == 2 || id == 5) << id;
      EXPECT_EQ(pad(id).count("updateCardControls"), (id == 2 || id == 5) ? 1u : 0u) << id;
    }
    EXPECT_EQ(selectEvents, 1);

    // The reverse drag is the same rectangle and flips them back.
    driver_.MouseDown(window_, {615, 300});
    driver_.MouseMove(window_, {305, 100});
    EXPECT_EQ(paintOps().back(), band);
    driver_.MouseUp(window_, {305, 100});
    for (int id = 1; id <= 6; ++id) EXPECT_FALSE(selected(id)) << id;
    EXPECT_EQ(selectEvents, 2);

    // A click is a zero rectangle: it touches no card, one event.
    driver_.MouseDown(window_, {305, 100});
    driver_.MouseUp(window_, {305, 100});
    EXPECT_EQ(list->GetDragRect(), ui::UiRect(305, 100, 305, 100));
    for (int id = 1; id <= 6; ++id) EXPECT_FALSE(selected(id)) << id;
    EXPECT_EQ(selectEvents, 3);

    // During synchronised control nothing flips and one toast shows.
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getViewState().syncState = 1;
    }
    driver_.MouseDown(window_, {305, 100});
    driver_.MouseUp(window_, {615, 300});
    for (int id = 1; id <= 6; ++id) EXPECT_FALSE(selected(id)) << id;
    auto toasts = nim_comp::Toast::GetOpenToasts();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0]->GetContent(), L"正在同步操作中，请先关闭同步操作");
    EXPECT_EQ(selectEvents, 4);
    // ... and none when the band meets no card.
    driver_.AdvanceTime(2000);
    driver_.MouseDown(window_, {305, 450});
    driver_.MouseUp(window_, {306, 460});
    EXPECT_TRUE(nim_comp::Toast::GetOpenToasts().empty());

    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getViewState().syncState = 0;
    }
    EventBus<>::getInstance().removeEvent(EVENT_SELECT_ITEM, sub);
  });
}

// A controller whose preview takes a while to start, as one that waits on
// the platform and its node does; it notes each start (when it began, on
// which thread) and whether its session runs.
struct Starts {
  std::mutex mutex;
  struct Start {
    int id;
    int thread;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Start> starts;
  std::map<int, bool> running;
  int runningNow = 0, mostRunning = 0;
};

class SlowStartPad : public vxtest::RecordingPad {
 public:
  SlowStartPad(int id, Starts* starts) : id_(id), starts_(starts) {}
  void SendPlayControlReq(bool pause, bool) override {
    {
      std::lock_guard<std::mutex> lock(starts_->mutex);
      if (pause) {
        if (starts_->running[id_]) --starts_->runningNow;
        starts_->running[id_] = false;
        return;
      }
      if (starts_->running[id_]) return;
      starts_->starts.push_back({id_, nbase::ThreadManager::QueryThreadId(), std::chrono::steady_clock::now()});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(starts_->mutex);
    starts_->running[id_] = true;
    starts_->mostRunning = std::max(starts_->mostRunning, ++starts_->runningNow);
  }

 private:
  int id_;
  Starts* starts_;
};

TEST_F(TileList, AFastScrollPastHundredsOfCardsStartsNothingOutOfViewOnceTheViewSettles) {
  uitest::RunWithWorkers(driver_, [&] {
    // Three columns of 300 with 10 between, 600 cards in 200 rows of 210;
    // a band of 610 shows rows whose cards lie within it.
    constexpr int kCards = 600;
    Starts starts;
    auto* list = new ui::TileBoxList();
    list->SetAttribute(std::string("itemsize"), std::string("300,200"));
    list->SetAttribute(std::string("childmargin"), std::string("10"));
    {
      auto& user = UserManager::getInstance();
      auto lock = user.lock();
      for (int id = 1; id <= kCards; ++id) {
        auto* card = new ui::Box();
        card->SetUTF8DataID(std::to_string(id));
        list->Add(card);
        auto info = makePadInfo();
        info->equipmentId = id;
        user.getPadInfoMap()[id] = info;
        user.getPadControlMap()[id] = std::make_shared<SlowStartPad>(id, &starts);
      }
    }
    window_ = new uitest::HostWindow(list, 930, 610);
    driver_.RunPending();
    uitest::DrainVideoThreads();

    // To the end and back to row 100, 30 pixels a step: every card passes
    // the view, each start takes 20 ms, and five threads start at most 250
    // cards a second, far fewer than pass.
    const int end = 200 * 210 - 610;
    for (int y = 0; y <= end; y += 30) list->SetScrollPosY(y);
    for (int y = end; y >= 100 * 210; y -= 30) list->SetScrollPosY(y);
    list->SetScrollPosY(100 * 210);
    const auto settled = std::chrono::steady_clock::now();
    // The cards in view now: rows 100 to 102 (ids 301 to 309).
    std::set<int> inView;
    const int top = 100 * 210, bottom = top + 610;
    for (int id = 1; id <= kCards; ++id) {
      const int row = (id - 1) / 3;
      if (row * 210 + 200 >= top && row * 210 <= bottom) inView.insert(id);
    }
    ASSERT_EQ(inView, (std::set<int>{301, 302, 303, 304, 305, 306, 307, 308, 309}));
    // The pass that settles the view tells the cards in it again.
    list->updateVideoVisibility();
    uitest::DrainVideoThreads();

    std::lock_guard<std::mutex> lock(starts.mutex);
    // After the view settled, no card out of view started, but for at most
    // one start per video thread already taken up (its card's newest state
    // then) as the view settled.
    std::set<int> lateThreads;
    size_t started = 0;
    for (const auto& s : starts.starts) {
      ++started;
      if (s.at < settled || inView.count(s.id)) continue;
      EXPECT_TRUE(lateThreads.insert(s.thread).second) << "card " << s.id << " started out of view, thread " << s.thread;
    }
    // Far fewer starts than cards passed: a card passed before its thread
    // got to it never started.
    EXPECT_LT(started, size_t(kCards / 2));
    // At no time during the scroll did more sessions run than twice a view
    // (at most four rows of three cards).
    EXPECT_LE(starts.mostRunning, 2 * 12);
    // Every card in view runs; none out of view does.
    for (int id = 1; id <= kCards; ++id)
      EXPECT_EQ(starts.running[id], inView.count(id) == 1) << id;
  });
}

}  // namespace

namespace {

// A card that counts the paints it is asked for.
struct CountingCard : ui::Box {
  explicit CountingCard(int* asked) : asked_(asked) {}
  void AlphaPaint(ui::IRenderContext* ctx, const ui::UiRect& rcPaint) override {
    ++*asked_;
    ui::Box::AlphaPaint(ctx, rcPaint);
  }
  int* asked_;
};

// A card that counts the places it is given.
struct PlacedCard : ui::Box {
  explicit PlacedCard(int* placed) : placed_(placed) {}
  void SetPos(ui::UiRect rc) override {
    ++*placed_;
    ui::Box::SetPos(rc);
  }
  int* placed_;
};

// Cards 1..4 in a row: given the phones' order, cards already in it (ids
// without a card passed over, a card of no listed phone last) are neither
// moved nor placed again, and the order is published all the same; a new
// order moves them into the places of the old one.
TEST_F(TileList, SortingByTheListedOrderMovesCardsOnlyWhenTheOrderChanged) {
  uitest::RunWithWorkers(driver_, [&] {
    int placed = 0;
    auto* list = new ui::TileBoxList();
    list->SetAttribute(std::string("itemsize"), std::string("100,100"));
    list->SetAttribute(std::string("childmargin"), std::string("10"));
    std::vector<PlacedCard*> cards;
    for (int id = 1; id <= 4; ++id) {
      auto* card = new PlacedCard(&placed);
      card->SetUTF8DataID(std::to_string(id));
      list->Add(card);
      cards.push_back(card);
    }
    window_ = new uitest::HostWindow(list, 430, 300);
    driver_.RunPending();
    window_->ProcessLayout();
    std::vector<ui::UiRect> places;
    for (PlacedCard* card : cards) places.push_back(card->GetPos());
    ASSERT_EQ(places[1], ui::UiRect(110, 0, 210, 100));
    auto order = [&] {
      std::vector<int> ids;
      for (ui::Control* c : list->GetItems()) ids.push_back(std::stoi(c->GetUTF8DataID()));
      return ids;
    };
    auto published = [] {
      auto lock = UserManager::getInstance().lock();
      return UserManager::getInstance().getTargetPadList();
    };

    struct Case {
      const char* what;
      std::vector<int32_t> listed;
    };
    for (const Case& c : {Case{"the same order", {1, 2, 3, 4, 0}},
                          Case{"phones without a card between them", {7, 1, 2, 8, 3, 4, 0}},
                          Case{"a card of no listed phone, last already", {1, 2, 3}}}) {
      SCOPED_TRACE(c.what);
      placed = 0;
      {
        auto lock = UserManager::getInstance().lock();
        UserManager::getInstance().getTargetPadList().clear();
      }
      EXPECT_FALSE(list->sortItems(0, c.listed));
      window_->ProcessLayout();
      EXPECT_EQ(placed, 0);
      EXPECT_EQ(order(), (std::vector<int>{1, 2, 3, 4}));
      EXPECT_EQ(published(), (std::vector<int32_t>{1, 2, 3, 4}));
    }

    EXPECT_TRUE(list->sortItems(0, {3, 1, 2, 4, 0}));
    window_->ProcessLayout();
    EXPECT_GT(placed, 0);
    EXPECT_EQ(order(), (std::vector<int>{3, 1, 2, 4}));
    EXPECT_EQ(published(), (std::vector<int32_t>{3, 1, 2, 4}));
    EXPECT_EQ(cards[2]->GetPos(), places[0]);
    EXPECT_EQ(cards[0]->GetPos(), places[1]);
    EXPECT_EQ(cards[3]->GetPos(), places[3]);
  });
}

// One column of 2,000 cards of 300 x 200, 10 apart (card i at y
// 210 * (i - 1)), in a view 500 high scrolled to 210,000 (cards 1001 to
// 1003 meet it): a paint asks only the cards near its rows, and a point
// finds the card under it, also once a card has gone and before the next
// arrangement.
TEST_F(TileList, PaintAndHitTestLookOnlyAtTheRowsTheyMeet) {
  uitest::RunWithWorkers(driver_, [&] {
    constexpr int kCards = 2000;
    int asked = 0;
    auto* list = new ui::TileBoxList();
    list->SetAttribute(std::string("itemsize"), std::string("300,200"));
    list->SetAttribute(std::string("childmargin"), std::string("10"));
    std::vector<CountingCard*> cards;
    for (int i = 1; i <= kCards; ++i) {
      auto* card = new CountingCard(&asked);
      card->SetUTF8DataID(std::to_string(i));
      card->SetBkColor(L"#FF808080");
      list->Add(card);
      cards.push_back(card);
    }
    window_ = new uitest::HostWindow(list, 300, 500);
    driver_.RunPending();
    window_->ProcessLayout();
    ASSERT_EQ(cards[1000]->GetPos(true), ui::UiRect(0, 210000, 300, 210200));
    list->SetScrollPosY(210000);

    auto paint = [&] {
      asked = 0;
      ui::RecordingRenderContext ctx;
      list->AlphaPaint(&ctx, list->GetPos());
      std::vector<std::string> fills;
      for (const std::string& op : ctx.ops)
        if (op.rfind("fill ", 0) == 0) fills.push_back(op);
      return fills;
    };
    // On the screen, scrolled: cards 1001 to 1003 at the top of the view.
    const std::vector<std::string> inView = {"fill 0,0,300,200 #FF808080", "fill 0,210,300,410 #FF808080",
                                             "fill 0,420,300,620 #FF808080"};
    EXPECT_EQ(paint(), inView);
    EXPECT_LE(asked, 6);  // the rows met and their neighbours, not 2,000

    // The view's point (150, 250) lies at 210,250: card 1002.
    EXPECT_EQ(list->FindControlAt(ui::UiPoint{150, 250}), cards[1001]);
    EXPECT_EQ(list->FindControlAt(ui::UiPoint{150, 205}), list);  // between two cards

    // Card 1 goes: until the list is arranged again every card is looked at,
    // and what shows is still right.
    list->Remove(cards[0]);
    cards.erase(cards.begin());
    EXPECT_EQ(paint(), inView);
    EXPECT_EQ(asked, kCards - 1);
    EXPECT_EQ(list->FindControlAt(ui::UiPoint{150, 250}), cards[1000]);
    // Arranged again, the cards move up a row and only the rows met are
    // asked again.
    window_->ProcessLayout();
    EXPECT_EQ(paint(), inView);
    EXPECT_LE(asked, 6);
    EXPECT_EQ(list->FindControlAt(ui::UiPoint{150, 250}), cards[1001]);
  });
}

}  // namespace
