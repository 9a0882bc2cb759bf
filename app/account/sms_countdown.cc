/*
 * Locks a send button for a fixed count of seconds and then frees it. start() needs attach()
 * before it, for without a button the count runs unseen and without a window its ticks have no
 * live flag to run under. The count's two ends, the last tick() and stop(), meet in makeUsable(),
 * which also ends the repeated task.
 */
#include "app/account/sms_countdown.h"

#include <cwchar>
#include <functional>
#include <string>

#include "app/core/thread_ids.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/widgets.h"
#include "platform/kit/ui/window.h"

namespace account {

namespace {

std::wstring CountingText(int seconds) {
  wchar_t text[32];
  std::swprintf(text, 32, L"重新发送(%ds)", seconds);
  return text;
}

}  // namespace

void SmsCountdown::attach(ui::Button* button, ui::Window* window) {
  button_ = button;
  window_ = window ? window->GetWeakFlag() : std::weak_ptr<nbase::WeakFlag>();
}

void SmsCountdown::start() {
  // Ends a count still running; otherwise two tasks would each post ticks and take two off per
  // second.
  flag_.Cancel();
  seconds_ = kSeconds;
  if (button_) {
    button_->SetEnabled(false);
    button_->SetText(CountingText(seconds_));
  }
  std::weak_ptr<nbase::WeakFlag> window = window_;
  nbase::ThreadManager::PostRepeatedTask(
      kThreadMisc, flag_.ToWeakCallback(std::function<void()>([this, window] {
        nbase::ThreadManager::PostTask(kThreadUI,
                                       nbase::WeakCallback<std::function<void()>>(window, [this] { tick(); }));
      })),
      1000);
}

void SmsCountdown::tick() {
  --seconds_;
  if (seconds_ <= 0) {
    makeUsable();
    return;
  }
  if (button_) button_->SetText(CountingText(seconds_));
}

void SmsCountdown::stop() { makeUsable(); }

void SmsCountdown::makeUsable() {
  seconds_ = 0;
  flag_.Cancel();
  if (button_) {
    button_->SetEnabled(true);
    button_->SetText(kIdleText);
  }
}

}  // namespace account
