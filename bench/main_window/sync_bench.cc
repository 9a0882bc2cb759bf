// Synchronised operation with 500 ticked supplier-"1" phones whose
// controllers are real (PadControlBD, no session behind them), on the kit's
// headless host with the program's skins:
//   fan-out: one typed character and one touch of the leading window
//            (PadFormBD::sendImeString, PadFormBD::syncTouchEvent) on the UI
//            thread, against the baseline of the same calls made straight on
//            the 499 other controllers (no lead test, no list walk);
//   start:   MainForm::startSync returning to the UI loop, its 500 start
//            tasks going to the worker threads, against the baseline of
//            posting 500 empty tasks to the same threads.
// Each measure is the CPU time of the UI thread (this thread); the paths
// and their baselines alternate, 200 times for the fan-out and 15 for the
// start. Counters: median, p95 and range of each.
// Targets: fanout text and touch p95 at most 10 ms; start p95 at most 50 ms.
//
//   build/bin/sync_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/core/debug_log.h"
#include "app/core/misc_thread.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/main_window/main_form.h"
#include "app/phone_window/pad_form_bd.h"
#include "app/program/control_factory.h"
#include "app/session/pad_control_bd.h"
#include "bench/common/run_stats.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/web/cef_manager.h"

namespace {

constexpr int kPhones = 500;
constexpr int kFanOuts = 200;
constexpr int kStarts = 15;
constexpr int kFirstId = 100000;

// The main window with only the synchronised operation's controls.
class SyncWindow : public MainForm {
 public:
  void InitWindow() override {
    chk_sync = dynamic_cast<ui::CheckBox*>(FindControl(std::wstring(L"chk_sync")));
    padcode_tree = dynamic_cast<ui::TreeView*>(FindControl(std::wstring(L"padcode_tree")));
  }
};

// 500 ticked, running supplier-"1" phones, all visible, each with a real
// controller.
std::vector<std::shared_ptr<PadBase>> FillUserState() {
  std::vector<std::shared_ptr<PadBase>> controllers;
  auto lock = UserManager::getInstance().lock();
  UserManager& users = UserManager::getInstance();
  users.getPadInfoMap().clear();
  users.getPadControlMap().clear();
  users.getVisiblePadList().clear();
  users.getSelectedPadList().clear();
  for (int i = 0; i < kPhones; ++i) {
    auto pad = makePadInfo();
    pad->equipmentId = kFirstId + i;
    pad->padCode = "BD" + std::to_string(700000 + i);
    pad->padName = "云手机" + std::to_string(i);
    pad->supplierType = "1";
    pad->status = 1;
    pad->cvmStatus = 100;
    pad->selected = true;
    auto controller = std::make_shared<PadControlBD>(pad);
    users.getPadInfoMap()[pad->equipmentId] = pad;
    users.getPadControlMap()[pad->equipmentId] = controller;
    users.getVisiblePadList().push_back(pad->equipmentId);
    users.getSelectedPadList().push_back(pad->equipmentId);
    controllers.push_back(controller);
  }
  users.getViewState().syncState = 0;
  users.getViewState().syncSupplierType = "1";
  return controllers;
}

void Report(benchmark::State& state, const std::string& name, std::vector<double> values) {
  const vxbench::Stats s = vxbench::Summarise(values);
  std::sort(values.begin(), values.end());
  state.counters[name + "_median"] = s.median;
  state.counters[name + "_p95"] = values[std::min(values.size() - 1, values.size() * 95 / 100)];
  state.counters[name + "_min"] = s.min;
  state.counters[name + "_max"] = s.max;
}

void BM_Sync(benchmark::State& state) {
  SetDebugLogEcho(false);
  nim_comp::CefManager::GetInstance()->SetQuitAction([](int) {});
  ui::TestDriver driver;
  if (!driver.Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/"), CreateCustomControl)) {
    state.SkipWithError("the window kit could not start");
    return;
  }
  WorkerThreadSlots workers;
  CreateWorkerThreads(workers);
  std::vector<double> text, textBase, touch, touchBase, start, startBase;
  for (auto _ : state) {
    driver.Run([&] {
      std::vector<std::shared_ptr<PadBase>> controllers = FillUserState();
      const std::shared_ptr<PadInfo> own = [] {
        auto lock = UserManager::getInstance().lock();
        return UserManager::getInstance().getPadInfoMap()[kFirstId];
      }();
      {
        auto lock = UserManager::getInstance().lock();
        UserManager::getInstance().getViewState().syncState = 1;
        UserManager::getInstance().getViewState().syncLeaderPadCode = own->padCode;
      }
      // The leading window: the first phone's.
      auto* leader = nim_comp::WindowsManager::SingletonShow<PadFormBD>(std::to_wstring(kFirstId), own, 1);
      driver.RunPending();
      auto timed = [](auto&& work) {
        const double begin = vxbench::ThreadCpuMs();
        work();
        return vxbench::ThreadCpuMs() - begin;
      };
      for (int i = 0; i < kFanOuts && leader; ++i) {
        text.push_back(timed([&] { leader->sendImeString("a"); }));
        textBase.push_back(timed([&] {
          for (size_t k = 1; k < controllers.size(); ++k) controllers[k]->sendImeString("a", false);
        }));
        touch.push_back(timed([&] { leader->syncTouchEvent(0, 1, 0.5f, 0.5f, 320, 568, 0.0f); }));
        touchBase.push_back(timed([&] {
          for (size_t k = 1; k < controllers.size(); ++k) controllers[k]->OnTouchEvent(0, 1, 0.5f, 0.5f);
        }));
      }
      if (leader) leader->Close();
      driver.RunPending();
      {
        auto lock = UserManager::getInstance().lock();
        UserManager::getInstance().getViewState().syncState = 0;
        UserManager::getInstance().getViewState().syncLeaderPadCode.clear();
      }

      auto* form = new SyncWindow();
      form->Create(nullptr, MainForm::kClassName, WS_CAPTION | WS_SYSMENU | WS_THICKFRAME, 0, false);
      driver.RunPending();
      for (int i = 0; i < kStarts; ++i) {
        start.push_back(timed([&] { form->startSync(); }));
        {
          auto lock = UserManager::getInstance().lock();
          UserManager::getInstance().getViewState().syncState = 0;
        }
        startBase.push_back(timed([&] {
          for (int k = 0; k < kPhones; ++k) nbase::ThreadManager::PostTask(MainForm::nextSyncTaskThread(), [] {});
        }));
      }
      form->DestroyWindow();
      driver.RunPending();
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getPadControlMap().clear();
      UserManager::getInstance().getViewState() = ViewState{};
    });
  }
  StopWorkerThreads(workers);
  Report(state, "fanout_text_ms", text);
  Report(state, "fanout_text_base_ms", textBase);
  Report(state, "fanout_touch_ms", touch);
  Report(state, "fanout_touch_base_ms", touchBase);
  Report(state, "start_ms", start);
  Report(state, "start_base_ms", startBase);
}
BENCHMARK(BM_Sync)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
