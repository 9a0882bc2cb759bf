// Open-to-picture of the supplier-5 phone window, on a display (Xvfb):
// a card's controller previews a 720 x 1280, 30 fps stream from a fake node
// on loopback into the card's box; 20 times the window is opened and
// closed. Measured in wall time, in frame intervals (33.3 ms):
//   open:  from SingletonShow returning to the first picture the window's
//          renderer presents;
//   close: from the close to the next picture on the card's box.
// Prints the median, the 95th percentile and the range of each.
//
// Target: p95 of both at most 3 frame intervals. Exits 1 without a display
// or when the stream does not come.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/core/debug_log.h"
#include "bench/phone_window/display_bench.h"
#include "app/core/misc_thread.h"
#include "app/core/storage_manager.h"
#include "app/core/user_manager.h"
#include "app/phone_window/pad_form.h"
#include "app/phone_window/tests/live_phone.h"
#include "app/phone_window/tests/live_stream.h"
#include "platform/gfx/gfx.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/ui.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFrameMs = 1000.0 / 30.0;
constexpr int kCycles = 20;

void Print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const double p50 = ms[ms.size() / 2];
  const double p95 = ms[std::min(ms.size() - 1, (ms.size() * 95 + 99) / 100 - 1)];
  std::printf("%-6s p50 %.2f frames (%.1f ms)  p95 %.2f frames (%.1f ms)  range %.1f..%.1f ms  target p95 <= 3: %s\n",
              what, p50 / kFrameMs, p50, p95 / kFrameMs, p95, ms.front(), ms.back(),
              p95 <= 3 * kFrameMs ? "met" : "MISSED");
}

}  // namespace

int main() {
  if (!vxbench::StartOnDisplay()) return 1;
  pwtest::LiveFacadeStream live(71);
  if (!live.Start()) return 1;
  StorageManager::getInstance().setIntegerForKey("window_position", 0);
  auto pad = live.pad();
  pad->padName = "bench";
  pad->supplierType = "5";

  int status = 0;
  ui::gtk_test::RunOnUiThread([&] {
    WorkerThreadSlots workers;
    CreateWorkerThreads(workers);
    {
      pwtest::CardPreview preview(pad);
      auto& box = preview.box;
      preview.startPreview();
      if (!ui::gtk_test::PumpUntil([&] { return box.currentFrame() != nullptr; }, 60000)) {
        std::fprintf(stderr, "no preview\n");
        status = 1;
      }
      std::vector<double> opens, closes;
      for (int i = 0; i < kCycles && status == 0; ++i) {
        const int presents = gfx::GetCallCounts().present;
        PadForm* w = nim_comp::WindowsManager::SingletonShow<PadForm>(L"71", pad);
        const auto opened = Clock::now();
        if (!w || !ui::gtk_test::PumpUntil([&] { return gfx::GetCallCounts().present > presents; }, 10000)) {
          status = 1;
          break;
        }
        opens.push_back(std::chrono::duration<double, std::milli>(Clock::now() - opened).count());
        ui::gtk_test::PumpUntil([] { return false; }, 200);  // the window shows a while
        auto onCard = box.currentFrame();
        const auto closing = Clock::now();
        w->Close();
        if (!ui::gtk_test::PumpUntil([&] { return box.currentFrame() != onCard; }, 10000)) {
          status = 1;
          break;
        }
        closes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - closing).count());
        ui::gtk_test::PumpUntil(
            [] { return nim_comp::WindowsManager::GetInstance()->GetWindowCount(L"PadForm") == 0; }, 5000);
      }
      if (status == 0) {
        Print("open", opens);
        Print("close", closes);
      } else {
        std::fprintf(stderr, "a cycle got no picture\n");
      }
    }
    StopWorkerThreads(workers);
  });
  return status;
}
