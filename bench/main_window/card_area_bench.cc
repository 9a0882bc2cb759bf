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
//   build/bin/card_area_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app/core/debug_log.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/main_window/main_form.h"
#include "app/program/control_factory.h"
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

void BM_CardArea(benchmark::State& state) {
  SetDebugLogEcho(false);
  setPadControllerMakerForTesting(
      [](const std::shared_ptr<PadInfo>&) { return std::make_shared<vxtest::RecordingPad>(); });
  // A closed main window ends the program's loop; here it ends nothing.
  nim_comp::CefManager::GetInstance()->SetQuitAction([](int) {});
  ui::TestDriver driver;
  if (!driver.Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/"), CreateCustomControl)) {
    state.SkipWithError("the window kit could not start");
    return;
  }
  driver.Host().monitor_rect = {0, 0, 1920, 1080};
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

}  // namespace

BENCHMARK_MAIN();
