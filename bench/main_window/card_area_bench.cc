// The card area of the main window with 500 and 2,000 phones in 50 groups:
// the first card rebuild (a controller and a card per phone, the card
// order, the group tree, the visible list, the all-devices list, sizes and
// layout), a steady rebuild of the same list, a keystroke in the search box
// that leaves 20 phones (the search result page rebuilt), emptying the box
// again (back to all phones, the all-devices rows updated in place), a
// full rebuild of the group tree over the tree of the same list (what every
// list refresh does), and the same rebuild into an empty tree (every row
// made anew).
// The controllers are recording ones, so only the UI path counts; the
// window is the real MainForm on the kit's headless host with the
// program's skins and custom controls, its start-up requests left out
// (no network).
//
// Rounds alternate (500, 2,000) so both see the same machine load; each
// round opens a new window on a fresh user state. Times are the CPU time of
// the UI thread (this thread), the window's layout pass included. Counters
// (median and range over the rounds):
//   first_ms_500_* / first_ms_2000_*     the first buildPadCards
//   steady_ms_500_* / steady_ms_2000_*   buildPadCards on the same list
//   steady_ratio_*                        2,000 / 500 of the same round
//   search_ms_2000_*                      the keystroke, 20 of 2,000 match
//   all_ms_2000_*                         the box emptied, all 2,000 again
//   tree_ms_2000_*                        buildGroupTree, 50 groups
//   tree_new_ms_2000_*                    the same into an empty tree
// Targets: first_ms_2000 at most 2,000; steady_ms_2000 at most 100 and
// steady_ratio at most 4.5; search_ms_2000 at most 30; all_ms_2000 at most
// 150; tree_ms_2000 at most 100.
//
// BM_WheelBurst: a burst of wheel notches over the card area and over the
// device list of a large account (VX_BENCH_WHEEL_PHONES phones, default
// 20,000) in the maximised window: 420 notches down and 420 back, a frame
// (the tree laid out and painted, 16 ms of the loop's clock) after every
// 4 notches (a fast wheel at 60 frames a second) or every 35 (notches
// queued behind a slow frame). Two paths, interleaved round by round:
//   notch  every notch routed at once, as before (a host without frames);
//   frame  the notches of a frame wait and are routed summed at its start
//          (the GTK host's path).
// Counters (median and range over the rounds), per area (cards, rows) and
// notches a frame (4, 35): <area>_<n>_<path>_ms_* the UI thread's CPU time
// of the burst, <area>_<n>_ratio_* notch / frame of the same round, and
// <area>_<n>_<path>_moves the list's scroll-change notices in a burst.
// Target: the frame path's cost follows the frames, so the ratio grows
// with the notches a frame.
//
// BM_RefreshSteps: the card rebuild at the end of a refresh of a large
// account (VX_BENCH_REFRESH_PHONES phones, default 100,000) whose list comes
// back the same, in the reply's order: three rounds, two ways interleaved:
//   once   buildPadCards in one task, the sort on the UI thread included;
//   steps  the list sorted first as the reply's worker does (sort_ms, not
//          on the UI thread), then the rebuild's posted steps one by one,
//          each with the layout pass it asks for.
// Counters (median and range): once_ms_*, step_max_ms_* (the longest step:
// how long the window cannot answer), steps_ms_* (all steps), sort_ms_*;
// first_step_max_ms / first_steps the first rebuild (every card new) in
// steps. Target: step_max_ms well under the 500 ms a window may go
// unanswered.
//
// BM_SortChange: a new sort order chosen for a large account
// (VX_BENCH_SORT_PHONES phones, default 100,000) whose cards are built: the
// UI thread's CPU from the choice until the cards, the tree and the rows
// stand in the new order, two ways interleaved round by round, each round
// a change to another of the five orders:
//   once    the order set and buildPadCards in one task, the phones sorted
//           on the UI thread (how a choice was handled before);
//   choice  setSortType as the menu calls it: the phones sorted on the misc
//           thread, then the rebuild's posted steps.
// The controllers here record no calls (QuietPad): the recording ones' log,
// grown by every card's calls at every rebuild, added about 100 ms of the
// UI thread's CPU to a round at 100,000 phones, and more with each round.
// Counters (median and range): once_ms_*, choice_ms_*. Target: choice_ms
// at most 200.
//
//   build/bin/card_area_bench [--benchmark_filter=WheelBurst|RefreshSteps|SortChange]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <thread>
#include <atomic>

#include "app/core/debug_log.h"
#include "app/core/misc_thread.h"
#include "app/ui/card_order.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/main_window/main_form.h"
#include "app/program/control_factory.h"
#include "app/session/pad_card_base.h"
#include "app/session/pad_controller_factory.h"
#include "app/ui/tile_box_list.h"
#include "bench/common/run_stats.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/web/cef_manager.h"
#include "testing/session_doubles/session_doubles.h"

namespace {

constexpr int kRounds = 7;
constexpr int kSearchMatches = 20;
constexpr int kGroups = 50;

// The main window with only what the card area uses looked up.
class CardAreaWindow : public MainForm {
 public:
  void InitWindow() override {
    tabbox_list = dynamic_cast<ui::TabBox*>(FindControl(std::wstring(L"tabbox_list")));
    tabbox_result = dynamic_cast<ui::TabBox*>(FindControl(std::wstring(L"tabbox_result")));
    tilebox_main = dynamic_cast<ui::TileBoxList*>(FindControl(std::wstring(L"tilebox_main")));
    chk_all = dynamic_cast<ui::CheckBox*>(FindControl(std::wstring(L"chk_all")));
    chk_counter_election = dynamic_cast<ui::CheckBox*>(FindControl(std::wstring(L"chk_counter_election")));
    listbox_all = dynamic_cast<ui::ListBox*>(FindControl(std::wstring(L"listbox_all")));
    listbox_authorize = dynamic_cast<ui::ListBox*>(FindControl(std::wstring(L"listbox_authorize")));
    padcode_tree = dynamic_cast<ui::TreeView*>(FindControl(std::wstring(L"padcode_tree")));
    rich_search_name = dynamic_cast<ui::RichEdit*>(FindControl(std::wstring(L"rich_search_name")));
    btn_clear_search = dynamic_cast<ui::Button*>(FindControl(std::wstring(L"btn_clear_search")));
    btn_goto_batch_search = dynamic_cast<ui::Button*>(FindControl(std::wstring(L"btn_goto_batch_search")));
  }
};

// A phone list of n phones in kGroups groups as a reply leaves it, a third
// of them supplier "1"; kSearchMatches of them carry a name part no other
// has.
void FillUserState(int n) {
  auto lock = UserManager::getInstance().lock();
  UserManager& users = UserManager::getInstance();
  users.getGroupList().clear();
  users.getGroupMap().clear();
  for (int g = 1; g <= kGroups; ++g) {
    auto group = std::make_shared<GroupInfo>();
    group->groupId = g;
    group->groupName = "分组" + std::to_string(g);
    group->defaultFlag = g == 1;
    group->expanded = g % 2 == 0;
    users.getGroupList().push_back(g);
    users.getGroupMap()[g] = group;
  }
  users.getPadInfoMap().clear();
  users.getPadControlMap().clear();
  users.getVisiblePadList().clear();
  users.getTargetPadList().clear();
  std::vector<int32_t>& ids = users.getSelectedPadList();
  ids.clear();
  const int every = n / kSearchMatches;
  for (int i = 0; i < n; ++i) {
    auto pad = makePadInfo();
    pad->equipmentId = 100000 + i;
    pad->padCode = "AC" + std::to_string(500000 + i);
    pad->padName = (i % every == 0 ? "特选云手机" : "云手机") + std::to_string(i);
    pad->supplierType = i % 3 == 0 ? "1" : "5";
    pad->status = 1;
    pad->cvmStatus = 100;
    pad->createTimeValue = 1765000000000 + i;
    pad->signExpirationTimeTamp = 1798732800000 - i;
    pad->groupId = 1 + i % kGroups;
    users.getPadInfoMap()[pad->equipmentId] = pad;
    ids.push_back(pad->equipmentId);
  }
  auto placeholder = makePadInfo();
  placeholder->supplierType = "5";
  placeholder->status = 2;
  users.getPadInfoMap()[0] = placeholder;
  ids.push_back(0);
}

struct Round {
  double first = 0, steady = 0, search = 0, all = 0, tree = 0, treeNew = 0;
};

Round Measure(ui::TestDriver& driver, int n) {
  FillUserState(n);
  auto* form = new CardAreaWindow();
  form->Create(nullptr, MainForm::kClassName, WS_CAPTION | WS_SYSMENU | WS_THICKFRAME, 0, false);
  form->ShowWindow(true, false);
  driver.RunPending();
  Round r;
  auto timed = [&](auto&& work) {
    const double start = vxbench::ThreadCpuMs();
    work();
    driver.RunPending();  // the layout pass the change asked for
    return vxbench::ThreadCpuMs() - start;
  };
  r.first = timed([&] { form->buildPadCards(); });
  r.steady = timed([&] { form->buildPadCards(); });
  // The box's change handler as a keystroke runs it (this window attaches
  // no handlers, so the text is set first and the handler called).
  form->rich_search_name->SetText(L"特选");
  r.search = timed([&] { form->onSearchTextChange(); });
  form->rich_search_name->SetText(L"");
  r.all = timed([&] { form->onSearchTextChange(); });
  r.tree = timed([&] { form->buildGroupTree(); });
  form->padcode_tree->GetRootNode()->RemoveAllChildNode();
  driver.RunPending();
  r.treeNew = timed([&] { form->buildGroupTree(); });
  form->DestroyWindow();
  driver.RunPending();
  {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getPadControlMap().clear();
  }
  return r;
}

// Recording controllers, a quit that ends nothing and the kit on a
// 1920x1080 monitor; false (the benchmark skipped) when the kit won't start.
bool StartDriver(ui::TestDriver& driver, benchmark::State& state) {
  SetDebugLogEcho(false);
  setPadControllerMakerForTesting(
      [](const std::shared_ptr<PadInfo>&) { return std::make_shared<vxtest::RecordingPad>(); });
  // A closed main window ends the program's loop; here it ends nothing.
  nim_comp::CefManager::GetInstance()->SetQuitAction([](int) {});
  if (!driver.Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/"), CreateCustomControl)) {
    state.SkipWithError("the window kit could not start");
    return false;
  }
  driver.Host().monitor_rect = {0, 0, 1920, 1080};
  return true;
}

void BM_CardArea(benchmark::State& state) {
  ui::TestDriver driver;
  if (!StartDriver(driver, state)) return;
  std::vector<double> first500, first2000, steady500, steady2000, ratio, search, all, tree, treeNew;
  for (auto _ : state) {
    driver.Run([&] {
      for (int round = 0; round < kRounds; ++round) {
        const Round small = Measure(driver, 500);
        const Round large = Measure(driver, 2000);
        first500.push_back(small.first);
        first2000.push_back(large.first);
        steady500.push_back(small.steady);
        steady2000.push_back(large.steady);
        ratio.push_back(large.steady / small.steady);
        search.push_back(large.search);
        all.push_back(large.all);
        tree.push_back(large.tree);
        treeNew.push_back(large.treeNew);
      }
    });
  }
  auto report = [&](const std::string& name, const std::vector<double>& values) {
    const vxbench::Stats s = vxbench::Summarise(values);
    state.counters[name + "_median"] = s.median;
    state.counters[name + "_min"] = s.min;
    state.counters[name + "_max"] = s.max;
  };
  report("first_ms_500", first500);
  report("first_ms_2000", first2000);
  report("steady_ms_500", steady500);
  report("steady_ms_2000", steady2000);
  report("steady_ratio", ratio);
  report("search_ms_2000", search);
  report("all_ms_2000", all);
  report("tree_ms_2000", tree);
  report("tree_new_ms_2000", treeNew);
  setPadControllerMakerForTesting({});
}
BENCHMARK(BM_CardArea)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kWheelRounds = 5;
constexpr int kBurstNotches = 420;

// Draws nothing: only the paint pass's own work counts.
class NullRenderContext : public ui::IRenderContext {
 public:
  void FillRect(const ui::UiRect&, uint32_t) override {}
  void DrawRect(const ui::UiRect&, uint32_t, int) override {}
  void DrawImage(const std::wstring&, const ui::UiRect&) override {}
  void DrawText(const std::wstring&, const ui::UiRect&, uint32_t, int, unsigned) override {}
  void DrawBitmap(const uint8_t*, int, int, int, const ui::UiRect&, bool) override {}
  void PushClip(const ui::UiRect&) override {}
  void PopClip() override {}
  void Translate(int, int) override {}
};

struct BurstCost {
  double ms = 0;
  int moves = 0;
};

// The scroll-change notices of the lists under test.
int g_moves = 0;

// The burst over `list`, down and back, on the UI thread's CPU clock.
BurstCost WheelBurst(ui::TestDriver& driver, MainForm* form, ui::ScrollableBox* list, bool frames, int perFrame) {
  driver.Host().frames = frames;
  BurstCost cost;
  g_moves = 0;
  ui::UiPoint pt = ui::TestDriver::CenterOf(list);
  form->ClientToScreen(pt);
  const LPARAM where = MAKELPARAM(static_cast<uint16_t>(pt.x), static_cast<uint16_t>(pt.y));
  auto frame = [&] {
    form->RouteWaitingWheel();
    form->ProcessLayout();
    NullRenderContext ctx;
    form->Paint(&ctx);
    driver.AdvanceTime(16);
  };
  const double start = vxbench::ThreadCpuMs();
  for (int delta : {-120, 120}) {
    for (int i = 1; i <= kBurstNotches; ++i) {
      form->SendMessage(WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<uint16_t>(static_cast<int16_t>(delta))), where);
      if (i % perFrame == 0 || i == kBurstNotches) frame();
    }
  }
  cost.ms = vxbench::ThreadCpuMs() - start;
  cost.moves = g_moves;
  // Settles what the burst left (the card area's delayed preview pass).
  driver.AdvanceTime(1000);
  driver.Host().frames = false;
  return cost;
}

void BM_WheelBurst(benchmark::State& state) {
  ui::TestDriver driver;
  if (!StartDriver(driver, state)) return;
  const char* chosen = std::getenv("VX_BENCH_WHEEL_PHONES");
  const int phones = chosen ? std::max(100, std::atoi(chosen)) : 20000;
  std::map<std::string, std::vector<double>> values;
  std::map<std::string, int> moves;
  bool listed = true;
  for (auto _ : state) {
    driver.Run([&] {
      FillUserState(phones);
      auto* form = new CardAreaWindow();
      form->Create(nullptr, MainForm::kClassName, WS_CAPTION | WS_SYSMENU | WS_THICKFRAME, 0, false);
      form->ShowWindow(true, false);
      form->Maximize();
      driver.RunPending();
      form->buildPadCards();
      driver.RunPending();
      const std::pair<const char*, ui::ScrollableBox*> areas[] = {{"cards", form->tilebox_main},
                                                                  {"rows", form->listbox_all}};
      for (const auto& [name, list] : areas) {
        if (!list || list->GetScrollRange().cy < kBurstNotches * list->GetLineSize()) listed = false;
        if (list)
          list->AttachScrollChange([](ui::EventArgs*) {
            ++g_moves;
            return true;
          });
      }
      if (!listed) return;
      for (int round = 0; round < kWheelRounds; ++round) {
        for (const auto& [name, list] : areas) {
          for (int perFrame : {4, 35}) {
            const std::string key = std::string(name) + "_" + std::to_string(perFrame);
            // Which path goes first alternates with the round.
            BurstCost notch, frame;
            if (round % 2 == 0) {
              notch = WheelBurst(driver, form, list, false, perFrame);
              frame = WheelBurst(driver, form, list, true, perFrame);
            } else {
              frame = WheelBurst(driver, form, list, true, perFrame);
              notch = WheelBurst(driver, form, list, false, perFrame);
            }
            values[key + "_notch_ms"].push_back(notch.ms);
            values[key + "_frame_ms"].push_back(frame.ms);
            values[key + "_ratio"].push_back(notch.ms / frame.ms);
            moves[key + "_notch_moves"] = notch.moves;
            moves[key + "_frame_moves"] = frame.moves;
          }
        }
      }
      form->DestroyWindow();
      driver.RunPending();
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getPadControlMap().clear();
    });
  }
  if (!listed) {
    state.SkipWithError("the card area or the device list does not scroll far enough");
    return;
  }
  for (const auto& [name, v] : values) {
    const vxbench::Stats s = vxbench::Summarise(v);
    state.counters[name + "_median"] = s.median;
    state.counters[name + "_min"] = s.min;
    state.counters[name + "_max"] = s.max;
  }
  for (const auto& [name, n] : moves) state.counters[name] = n;
  setPadControllerMakerForTesting({});
}
BENCHMARK(BM_WheelBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

void BM_RefreshSteps(benchmark::State& state) {
  ui::TestDriver driver;
  if (!StartDriver(driver, state)) return;
  const char* chosen = std::getenv("VX_BENCH_REFRESH_PHONES");
  const int phones = chosen ? std::max(100, std::atoi(chosen)) : 100000;
  std::vector<double> once, stepMax, steps, sort;
  double firstMax = 0;
  int firstSteps = 0;
  for (auto _ : state) {
    driver.Run([&] {
      FillUserState(phones);
      std::vector<int32_t> replyOrder;
      {
        auto lock = UserManager::getInstance().lock();
        replyOrder = UserManager::getInstance().getSelectedPadList();
      }
      auto* form = new CardAreaWindow();
      form->Create(nullptr, MainForm::kClassName, WS_CAPTION | WS_SYSMENU | WS_THICKFRAME, 0, false);
      form->ShowWindow(true, false);
      form->Maximize();
      driver.RunPending();
      // The list as the reply's apply leaves it.
      auto applied = [&] {
        auto lock = UserManager::getInstance().lock();
        UserManager::getInstance().getSelectedPadList() = replyOrder;
      };
      // The rebuild in steps: the longest and the sum.
      auto inSteps = [&](double* longest, int* count) {
        double all = 0;
        bool more = true;
        while (more) {
          const double start = vxbench::ThreadCpuMs();
          more = form->buildPadCardsStep();
          driver.RunPending();
          const double ms = vxbench::ThreadCpuMs() - start;
          *longest = std::max(*longest, ms);
          all += ms;
          ++*count;
        }
        return all;
      };
      form->sortListedPhones();
      inSteps(&firstMax, &firstSteps);
      for (int round = 0; round < 3; ++round) {
        applied();
        double start = vxbench::ThreadCpuMs();
        form->buildPadCards();
        driver.RunPending();
        once.push_back(vxbench::ThreadCpuMs() - start);
        applied();
        start = vxbench::ThreadCpuMs();
        form->sortListedPhones();
        sort.push_back(vxbench::ThreadCpuMs() - start);
        double longest = 0;
        int count = 0;
        steps.push_back(inSteps(&longest, &count));
        stepMax.push_back(longest);
      }
      form->DestroyWindow();
      driver.RunPending();
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getPadControlMap().clear();
    });
  }
  auto report = [&](const std::string& name, const std::vector<double>& values) {
    const vxbench::Stats s = vxbench::Summarise(values);
    state.counters[name + "_median"] = s.median;
    state.counters[name + "_min"] = s.min;
    state.counters[name + "_max"] = s.max;
  };
  report("once_ms", once);
  report("step_max_ms", stepMax);
  report("steps_ms", steps);
  report("sort_ms", sort);
  state.counters["first_step_max_ms"] = firstMax;
  state.counters["first_steps"] = firstSteps;
  setPadControllerMakerForTesting({});
}
BENCHMARK(BM_RefreshSteps)->Iterations(1)->Unit(benchmark::kMillisecond);

// A controller that keeps no record of the calls made to it: the recording
// one's log grows by every card's calls at every rebuild, and its strings and
// reallocations would count against the UI thread here. The calls a
// rebuild makes cost what the program's controllers' do: its card read and
// set under the view lock, the new orientation handed to its card's box.
class QuietPad : public vxtest::RecordingPad {
 public:
  void setScreenMode(int mode) override {
    screenMode = mode;
    withPadCard([](PadCardBase* card) {
      if (card) benchmark::DoNotOptimize(card->getDisplayBox());
    });
  }
  void setPadCardItem(PadCardBase* card) override { PadBase::setPadCardItem(card); }
  PadCardBase* getPadCardItem() override { return PadBase::getPadCardItem(); }
  std::atomic<int> screenMode{0};
};

void BM_SortChange(benchmark::State& state) {
  ui::TestDriver driver;
  if (!StartDriver(driver, state)) return;
  setPadControllerMakerForTesting([](const std::shared_ptr<PadInfo>&) { return std::make_shared<QuietPad>(); });
  const char* chosen = std::getenv("VX_BENCH_SORT_PHONES");
  const int phones = chosen ? std::max(100, std::atoi(chosen)) : 100000;
  constexpr int kSortRounds = 5;
  const int orders[] = {1, 2, 3, 4, 0};
  std::vector<double> once, choice;
  bool inOrder = true;
  for (auto _ : state) {
    driver.Run([&] {
      WorkerThreadSlots workers;
      CreateWorkerThreads(workers);
      FillUserState(phones);
      auto* form = new CardAreaWindow();
      form->Create(nullptr, MainForm::kClassName, WS_CAPTION | WS_SYSMENU | WS_THICKFRAME, 0, false);
      form->ShowWindow(true, false);
      form->Maximize();
      driver.RunPending();
      form->sortListedPhones();
      while (form->buildPadCardsStep()) driver.RunPending();
      driver.RunPending();
      // The cards' order against the phones' order, outside the timing.
      auto cardsInOrder = [&] {
        std::vector<int32_t> cards;
        for (ui::Control* c : form->tilebox_main->GetItems()) cards.push_back(std::stoi(wideToUtf8(c->GetDataID())));
        std::vector<int32_t> ids;
        {
          auto lock = UserManager::getInstance().lock();
          ids = UserManager::getInstance().getSelectedPadList();
        }
        ui::sortCardIds(ids, form->sortType.load());
        ids.erase(std::remove(ids.begin(), ids.end(), 0), ids.end());
        return cards == ids;
      };
      for (int round = 0; round < kSortRounds; ++round) {
        form->sortType = orders[(2 * round) % 5];
        double start = vxbench::ThreadCpuMs();
        form->buildPadCards();
        driver.RunPending();
        once.push_back(vxbench::ThreadCpuMs() - start);
        inOrder = inOrder && cardsInOrder();

        // The choice: its tasks on the UI thread one by one, until the misc
        // thread has sorted and the rebuild it posted is through.
        std::atomic<bool> sorted{false};
        double all = 0;
        start = vxbench::ThreadCpuMs();
        form->setSortType(orders[(2 * round + 1) % 5]);
        all += vxbench::ThreadCpuMs() - start;
        nbase::ThreadManager::PostTask(kThreadMisc, [&sorted] { sorted = true; });
        while (!sorted.load() || form->padCardsBuildPosted.load() || form->cardsBuild || form->cardsShowPending) {
          start = vxbench::ThreadCpuMs();
          driver.RunPending();
          all += vxbench::ThreadCpuMs() - start;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        choice.push_back(all);
        inOrder = inOrder && cardsInOrder();
      }
      form->DestroyWindow();
      driver.RunPending();
      {
        auto lock = UserManager::getInstance().lock();
        UserManager::getInstance().getPadControlMap().clear();
      }
      StopWorkerThreads(workers);
    });
  }
  if (!inOrder) state.SkipWithError("the cards did not stand in the order chosen");
  auto report = [&](const std::string& name, const std::vector<double>& values) {
    const vxbench::Stats s = vxbench::Summarise(values);
    state.counters[name + "_median"] = s.median;
    state.counters[name + "_min"] = s.min;
    state.counters[name + "_max"] = s.max;
  };
  report("once_ms", once);
  report("choice_ms", choice);
  setPadControllerMakerForTesting({});
}
BENCHMARK(BM_SortChange)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
