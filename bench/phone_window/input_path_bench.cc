// The supplier-5 window's input path, on a display (Xvfb): a card's
// controller plays a 720 x 1280 stream from a fake node on loopback and the
// phone's window is open. Measured in wall time, from the call until the
// node has the message, 200 times each, interleaved with the baseline:
//   touch: a press delivered to the picture view (WM_LBUTTONDOWN) against
//          the session facade's own SendTouchMulti;
//   key:   Backspace delivered to the window (WM_KEYDOWN) against the
//          facade's own SendKey.
// Prints the median and range of each path and the difference of the
// medians, with the process's CPU time per round of each.
//
// Target: median of each window path at most 1 ms above its baseline's.
// Exits 1 without a display or when the stream does not come.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "app/core/debug_log.h"
#include "bench/phone_window/display_bench.h"
#include "app/core/misc_thread.h"
#include "app/core/storage_manager.h"
#include "app/core/user_manager.h"
#include "app/phone_window/pad_form.h"
#include "app/phone_window/pad_view.h"
#include "app/phone_window/tests/live_phone.h"
#include "app/phone_window/tests/live_stream.h"
#include "app/session/pad_control.h"
#include "bench/common/run_stats.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/ui.h"
#include "sdk/channel_interface/frame.h"
#include "sdk/kd_phone_interface/kd_phone_interface.h"

namespace {

constexpr int kRounds = 200;

struct Series {
  std::vector<double> ms;
  double cpuMs = 0;
};

// Runs send() and waits (spinning, at most 2 s) until the node holds one
// more message of the type; the wall time in ms, or -1 at the deadline.
double Deliver(vxtest::FakeNode& node, uint32_t type, const std::function<void()>& send) {
  node.ClearReceived();
  const auto start = vxbench::Clock::now();
  send();
  while (node.Count(type) == 0) {
    if (vxbench::Clock::now() - start > std::chrono::seconds(2)) return -1;
  }
  return vxbench::Ms(vxbench::Clock::now() - start);
}

void Print(const char* what, const Series& path, const Series& base) {
  const vxbench::Stats p = vxbench::Summarise(path.ms);
  const vxbench::Stats b = vxbench::Summarise(base.ms);
  const double diff = p.median - b.median;
  std::printf("%-5s window p50 %.3f ms (%.3f..%.3f)  facade p50 %.3f ms (%.3f..%.3f)  difference %.3f ms  "
              "cpu/round %.3f vs %.3f ms  target <= 1 ms: %s\n",
              what, p.median, p.min, p.max, b.median, b.min, b.max, diff, path.cpuMs / kRounds, base.cpuMs / kRounds,
              diff <= 1.0 ? "met" : "MISSED");
}

}  // namespace

int main() {
  if (!vxbench::StartOnDisplay()) return 1;
  pwtest::LiveFacadeStream live(72);
  if (!live.Start()) return 1;
  auto& settings = StorageManager::getInstance();
  settings.setIntegerForKey("window_position", 0);
  settings.setIntegerForKey("quality_level", 0);
  settings.setBoolForKey("open_keymap", false);
  auto pad = live.pad();
  pad->padName = "bench";
  pad->supplierType = "5";
  // The controller's session object, kept for the baseline calls.
  std::shared_ptr<kd_phone_interface::IKDPhoneInterface> facade;
  PadControl::setConnectionFactory([&facade] {
    facade = kd_phone_interface::IKDPhoneInterface::CreateKDPhone();
    return facade;
  });

  int status = 0;
  ui::gtk_test::RunOnUiThread([&] {
    WorkerThreadSlots workers;
    CreateWorkerThreads(workers);
    {
      pwtest::CardPreview preview(pad);
      preview.startPreview();
      if (!ui::gtk_test::PumpUntil([&] { return preview.box.currentFrame() != nullptr; }, 60000) || !facade) {
        std::fprintf(stderr, "no preview\n");
        status = 1;
      }
      PadForm* w = status == 0 ? nim_comp::WindowsManager::SingletonShow<PadForm>(L"72", pad) : nullptr;
      PadView* view = w ? w->getPadView() : nullptr;
      if (status == 0 && !view) status = 1;
      Series touchPath, touchBase, keyPath, keyBase;
      vxtest::FakeNode& node = live.node();
      int xs[1] = {360}, ys[1] = {640};
      const LPARAM point = MAKELPARAM(160, 284);
      const LPARAM backspace = MAKELPARAM(1, 14);
      auto timed = [&](Series& s, uint32_t type, const std::function<void()>& send) {
        const double cpu = vxbench::CpuMs();
        const double ms = Deliver(node, type, send);
        s.cpuMs += vxbench::CpuMs() - cpu;
        if (ms < 0) status = 1;
        s.ms.push_back(ms);
      };
      for (int i = 0; i < kRounds && status == 0; ++i) {
        timed(touchPath, channel_interface::kTouchReq, [&] { view->SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, point); });
        Deliver(node, channel_interface::kTouchReq, [&] { view->SendMessage(WM_LBUTTONUP, 0, point); });
        timed(touchBase, channel_interface::kTouchReq, [&] { facade->SendTouchMulti(0, xs, ys, 1); });
        Deliver(node, channel_interface::kTouchReq, [&] { facade->SendTouchMulti(1, xs, ys, 1); });
        timed(keyPath, channel_interface::kKeyboardReq, [&] { w->SendMessage(WM_KEYDOWN, VK_BACK, backspace); });
        Deliver(node, channel_interface::kKeyboardReq, [&] { w->SendMessage(WM_KEYUP, VK_BACK, backspace); });
        timed(keyBase, channel_interface::kKeyboardReq, [&] { facade->SendKey(true, VK_BACK); });
        Deliver(node, channel_interface::kKeyboardReq, [&] { facade->SendKey(false, VK_BACK); });
      }
      if (status == 0) {
        Print("touch", touchPath, touchBase);
        Print("key", keyPath, keyBase);
      } else {
        std::fprintf(stderr, "a message did not reach the node\n");
      }
      if (w) w->DestroyWindow();
    }
    StopWorkerThreads(workers);
  });
  PadControl::setConnectionFactory(nullptr);
  facade.reset();
  return status;
}
