// The batch rename form with 1,000 ticked phones, headless (no display; the
// row skin read once and then built from the kit's cache). Each iteration
// is one keystroke in edit_prefix (a character typed, or taken away again
// with Backspace), with the preview refresh it causes:
//   Keystroke             the rows already show these phones: their texts
//                         are rewritten in place;
//   KeystrokeRowsRebuilt  the baseline: the ticked phones change before
//                         each keystroke (one phone ticked or unticked,
//                         outside the timing), so every row is built anew
//                         from the skin, as a refresh that rebuilds always
//                         would do.
// The target: Keystroke at most 50 ms median. Run:
//   build/bin/device_ops_rename_bench --benchmark_repetitions=15
//   --benchmark_enable_random_interleaving=true
//   --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "app/core/debug_log.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/device_ops/batch_rename_form.h"
#include "platform/kit/ui/ui.h"
#include "platform/kit/ui/widgets.h"

namespace {

constexpr int kPhones = 1000;

struct Fixture {
  ui::HeadlessHost host;
  BatchRenameForm* form = nullptr;
  ui::Control* prefix = nullptr;

  bool Start() {
    SetDebugLogEcho(false);
    {
      UserManager& users = UserManager::getInstance();
      auto lock = users.lock();
      users.getServiceConfig().baiduShortNumber = 4;
      users.getServiceConfig().halvexShortNumber = 6;
      for (int i = 0; i < kPhones; ++i) {
        auto pad = makePadInfo();
        pad->equipmentId = 100000 + i;
        char code[32];
        std::snprintf(code, sizeof code, "AC32010X%08d", i);
        pad->padCode = code;
        pad->padName = "云手机 " + std::to_string(i);
        pad->supplierType = i % 2 ? "1" : "5";
        pad->selected = true;
        users.getPadInfoMap()[pad->equipmentId] = pad;
        users.getVisiblePadList().push_back(pad->equipmentId);
      }
    }
    ui::SetWindowHost(&host);
    if (!ui::GlobalManager::Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/"), nullptr, false))
      return false;
    form = new BatchRenameForm([](const std::wstring&) {}, L"批量重命名");
    if (!form->Create(nullptr, L"BatchRenameForm", WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0,
                      false)) {
      return false;
    }
    form->ShowWindow(true, true);
    prefix = form->FindControl(std::wstring(L"edit_prefix"));
    if (!prefix) return false;
    form->SetFocus(prefix);
    return true;
  }

  // One keystroke: a character while the prefix is empty, else Backspace.
  void Keystroke() {
    if (prefix->GetText().empty()) {
      form->SendMessage(WM_CHAR, L'A', 0);
    } else {
      form->SendMessage(WM_CHAR, 8, 0);
    }
  }
};

Fixture& Get() {
  static Fixture* f = [] {
    auto* fx = new Fixture();
    if (!fx->Start()) {
      std::fprintf(stderr, "batch rename bench: set-up failed\n");
      std::abort();
    }
    return fx;
  }();
  return *f;
}

void BM_Keystroke(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    f.Keystroke();
    f.form->ProcessLayout();
  }
}
BENCHMARK(BM_Keystroke)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_KeystrokeRowsRebuilt(benchmark::State& state) {
  Fixture& f = Get();
  bool ticked = true;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto lock = UserManager::getInstance().lock();
      ticked = !ticked;
      UserManager::getInstance().getPadInfoMap().at(100000)->selected = ticked;
    }
    state.ResumeTiming();
    f.Keystroke();
    f.form->ProcessLayout();
  }
}
BENCHMARK(BM_KeystrokeRowsRebuilt)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
