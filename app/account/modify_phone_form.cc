/*
 * Moves the account to another phone number, with one code for the number now bound and one for
 * the new one. Each send button has its own check and its own countdown, and both meet in
 * SendCode, which is told the number to use and the countdown to stop on failure. The confirm
 * button then sends both numbers and both codes in a single request. The send checks compare with
 * the stored number, while the confirm check compares the two edits with each other, so passing
 * one says nothing about the other.
 */
#include "app/account/modify_phone_form.h"

#include "app/account/form_helpers.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/widgets.h"

namespace {

constexpr wchar_t kNoCurrentPhone[] = L"请输入当前绑定的手机号";
constexpr wchar_t kNotTheBoundPhone[] = L"输入的手机号与当前绑定的手机号不一致";
constexpr wchar_t kNoNewPhone[] = L"请输入新手机号";
constexpr wchar_t kSamePhone[] = L"新手机号不能与原手机号一致";
constexpr wchar_t kChanged[] = L"修改成功，请返回登录界面";

}  // namespace

ModifyPhoneForm::ModifyPhoneForm() = default;

ModifyPhoneForm::~ModifyPhoneForm() = default;

void ModifyPhoneForm::InitWindow() {
  btn_send1_ = dynamic_cast<ui::Button*>(FindControl(L"btn_send1"));
  btn_send2_ = dynamic_cast<ui::Button*>(FindControl(L"btn_send2"));
  rich_current_phone_ = dynamic_cast<ui::RichEdit*>(FindControl(L"rich_current_phone"));
  rich_new_phone_ = dynamic_cast<ui::RichEdit*>(FindControl(L"rich_new_phone"));
  rich_code1_ = dynamic_cast<ui::RichEdit*>(FindControl(L"rich_code1"));
  rich_code2_ = dynamic_cast<ui::RichEdit*>(FindControl(L"rich_code2"));
  ui::Control* cancel = FindControl(L"btn_cancel");
  ui::Control* ok = FindControl(L"btn_ok");
  // The check comes before any handler is attached: with one control missing, the buttons do
  // nothing instead of running methods on null pointers.
  if (!btn_send1_ || !btn_send2_ || !rich_current_phone_ || !rich_new_phone_ || !rich_code1_ || !rich_code2_ ||
      !cancel || !ok) {
    LogError("ModifyPhoneForm::InitWindow the skin lacks a control");
    return;
  }
  // 1.
  if (ui::Control* phone = FindControl(L"label_phone")) phone->SetText(maskText(utf8ToWide(account::BoundPhone())));
  // 2.
  rich_current_phone_->SetLimitText(11);
  rich_new_phone_->SetLimitText(11);
  rich_code1_->SetLimitText(6);
  rich_code2_->SetLimitText(6);
  // 3.
  oldCountdown_.attach(btn_send1_, this);
  newCountdown_.attach(btn_send2_, this);
  btn_send1_->AttachClick([this](ui::EventArgs*) {
    OnSendOldClick();
    return true;
  });
  btn_send2_->AttachClick([this](ui::EventArgs*) {
    OnSendNewClick();
    return true;
  });
  cancel->AttachClick([this](ui::EventArgs*) {
    Close(1);
    return true;
  });
  ok->AttachClick([this](ui::EventArgs*) {
    reqChangeBindingMobile();
    return true;
  });
}

// Both countdowns are cancelled, since either, both or neither may be running when the window
// goes.
void ModifyPhoneForm::OnFinalMessage(HWND hWnd) {
  oldCountdown_.cancel();
  newCountdown_.cancel();
  ui::WindowImplBase::OnFinalMessage(hWnd);
}

void ModifyPhoneForm::OnSendOldClick() {
  const std::wstring typed = rich_current_phone_->GetText();
  if (typed.empty()) {
    account::ShowNotice(this, kNoCurrentPhone);
    return;
  }
  // The match is exact, on the full stored number and not the masked one shown in the label, so a
  // number one digit short is refused. The empty case is taken first to give it its own message.
  if (typed != utf8ToWide(account::BoundPhone())) {
    account::ShowNotice(this, kNotTheBoundPhone);
    return;
  }
  oldCountdown_.start();
  reqSendOldSms();
}

void ModifyPhoneForm::OnSendNewClick() {
  const std::wstring typed = rich_new_phone_->GetText();
  if (typed.empty()) {
    account::ShowNotice(this, kNoNewPhone);
    return;
  }
  // Refused before the countdown starts, so the button stays free for another number at once.
  if (typed == utf8ToWide(account::BoundPhone())) {
    account::ShowNotice(this, kSamePhone);
    return;
  }
  newCountdown_.start();
  reqSendNewSms(wideToUtf8(typed));
}

// The old code goes to the stored number, never to the typed text.
void ModifyPhoneForm::reqSendOldSms() { SendCode(account::BoundPhone(), &oldCountdown_); }

void ModifyPhoneForm::reqSendNewSms(const std::string& newPhone) { SendCode(newPhone, &newCountdown_); }

// A refusal frees only its own button.
void ModifyPhoneForm::SendCode(const std::string& phone, account::SmsCountdown* countdown) {
  // The callback keeps a pointer to a member of this form, so it must not run once the form is
  // destroyed. The same pointer decides which button is freed: a failure for the new number leaves
  // oldCountdown_ running.
  account::RequestSmsCode(this, phone, 4, [this, countdown](const std::wstring& message) {
    countdown->stop();
    account::ShowNotice(this, message);
  });
}

void ModifyPhoneForm::reqChangeBindingMobile() {
  // 1. Only equal numbers are refused here; the service checks the rest.
  const std::wstring current = rich_current_phone_->GetText();
  const std::wstring fresh = rich_new_phone_->GetText();
  // Two empty edits are equal as well, so they stop here with the same notice.
  if (current == fresh) {
    account::ShowNotice(this, kSamePhone);
    return;
  }
  // 2.
  Json::Value body(Json::objectValue);
  // Each number must travel with the code sent to it: rich_code2_ belongs to the new number and
  // rich_code1_ to the old one. Swapping them would pair both codes with the wrong phone.
  body["newMobilePhone"] = wideToUtf8(fresh);
  body["newVerifyCode"] = wideToUtf8(rich_code2_->GetText());
  body["oldMobilePhone"] = wideToUtf8(current);
  body["oldVerifyCode"] = wideToUtf8(rich_code1_->GetText());
  // 3. Either answer signs out: the account is no longer on this number.
  // 4. A refusal shows its message.
  auto weak = GetWeakFlag();
  account::RequestChange(this, L"/vantorix/api/user/changeBindingMobile", body, [this, weak] {
    account::ShowNotice(this, kChanged, [this, weak](nim_comp::MsgBoxRet, bool) {
      // The event is posted outside the weak test because the sign-out must happen even if the
      // form has gone by the time the box is answered; only Close needs the form.
      EventBus<>::getInstance().postEvent(EVENT_EXIT_LOGIN);
      if (!weak.expired()) Close(1);
    });
  });
}
