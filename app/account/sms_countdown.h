// The 60-second lock of an SMS send button, shared by the forms that send
// codes. Started, the button is disabled and shows "重新发送(60s)"; a task
// on the misc thread (thread 1) fires every 1000 ms, bound to a flag of the
// countdown's own, and posts each tick to the UI thread bound weakly to the
// window. The button shows 59 .. 1 and is usable again ("发送验证码") at
// the sixtieth tick, or at once when stopped.
//
// UI thread only (but for the repeated task, which only posts).
#pragma once

#include <memory>

#include "platform/kit/nbase/callback.h"

namespace ui {
class Button;
class Window;
}  // namespace ui

namespace account {

class SmsCountdown {
 public:
  static constexpr int kSeconds = 60;
  static constexpr const wchar_t* kIdleText = L"发送验证码";

  SmsCountdown() = default;
  SmsCountdown(const SmsCountdown&) = delete;
  SmsCountdown& operator=(const SmsCountdown&) = delete;
  ~SmsCountdown() { cancel(); }

  // The button and the window whose lifetime bounds the ticks.
  void attach(ui::Button* button, ui::Window* window);
  void start();
  // Ends the count now and makes the button usable.
  void stop();
  // Ends the repeated task; the button is left as it is.
  void cancel() { flag_.Cancel(); }
  void tick();
  int secondsLeft() const { return seconds_; }

 private:
  void makeUsable();

  ui::Button* button_ = nullptr;
  std::weak_ptr<nbase::WeakFlag> window_;
  int seconds_ = 0;
  nbase::WeakCallbackFlag flag_;
};

}  // namespace account
