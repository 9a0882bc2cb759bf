// Memory of open phone windows with a picture view, on a display (Xvfb):
// eight recording windows, each with a 540 x 960 view that has drawn one
// 1080 x 1920 frame and been painted; the resident set is read after each
// window, and again once all are closed and the loop has run.
//
// Targets: at most 20 MB added per window; back within 2 MB of the start
// once all are closed. Prints the figures; exits 1 without a display.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "app/core/debug_log.h"
#include "bench/phone_window/display_bench.h"
#include "app/phone_window/pad_view.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/ui.h"
#include "testing/session_doubles/session_doubles.h"
#include "testing/streams/streams.h"

namespace {

double RssMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace

int main() {
  if (!vxbench::StartOnDisplay()) return 1;
  const std::vector<uint8_t> frame = streams::PictureBgra(1080, 1920, 3);
  int status = 0;
  ui::gtk_test::RunOnUiThread([&] {
    // A window with a view that has drawn the frame, mapped and painted.
    auto open = [&](int i) {
      auto w = std::make_unique<vxtest::RecordingPadForm>();
      w->Open();
      w->SetPos(ui::UiRect(40 * i, 20 * i, 40 * i + 582, 20 * i + 1040), false, SWP_NOZORDER);
      auto* view = new PadView(w.get());
      view->Create(w->GetHWND(), L"PadView", WS_CHILD | WS_VISIBLE, 0, false);
      view->SetPos(ui::UiRect(0, 40, 540, 1000), false, SWP_NOZORDER | SWP_NOACTIVATE);
      view->drawFrame(1080, 1920, frame.data(), 0, 0, 540, 960, 1080 * 4);
      ui::gtk_test::PumpUntil([] { return false; }, 300);  // mapped and painted
      return w;
    };
    // The same eight windows opened and closed first, so that what the
    // process keeps once (GTK's and Cairo's caches, the cached skins, the
    // painter's pool of images of one picture size, which grows with the
    // pictures painted close together) is not counted as a window's.
    {
      std::vector<std::unique_ptr<vxtest::RecordingPadForm>> warm;
      for (int i = 0; i < 8; ++i) warm.push_back(open(i));
      for (auto& w : warm) w->DestroyWindow();
      warm.clear();
      ui::gtk_test::PumpUntil([] { return false; }, 500);
    }
    const double start = RssMb();
    std::printf("start: %.1f MB\n", start);
    std::vector<std::unique_ptr<vxtest::RecordingPadForm>> windows;
    double previous = start, worst = 0;
    for (int i = 0; i < 8; ++i) {
      windows.push_back(open(i));
      const double now = RssMb();
      std::printf("window %d: %.1f MB (+%.1f)\n", i + 1, now, now - previous);
      worst = std::max(worst, now - previous);
      previous = now;
    }
    const double per = (previous - start) / 8.0;
    for (auto& w : windows) w->DestroyWindow();
    windows.clear();
    ui::gtk_test::PumpUntil([] { return false; }, 500);
    const double end = RssMb();
    std::printf("per window: %.1f MB (largest step %.1f, target <= 20)\n", per, worst);
    std::printf("after closing: %.1f MB (%+.1f from the start, target within 2)\n", end, end - start);
    if (per > 20.0 || end - start > 2.0) status = 2;
  });
  return status;
}
