#include "app/device_ops/replacement_form.h"

#include <utility>

#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/ui/widgets.h"

namespace {

// A length of the size rule at the kit's scale, rounded as the kit rounds.
int Scaled(int value) {
  ui::DpiManager::GetInstance()->ScaleInt(value);
  return value;
}

// The title bar's own close: the same as the frame's, no answer.
void AttachFrameClose(ui::Window* window) {
  if (ui::Control* close = window->FindControl(L"closebtn")) {
    close->AttachClick([window](ui::EventArgs*) {
      window->Close(1);
      return false;
    });
  }
}

}  // namespace

ReplacementForm::ReplacementForm(bool showChoice, bool showSplit) : show_choice_(showChoice), show_split_(showSplit) {}

ReplacementForm::ReplacementForm(bool showChoice) : ReplacementForm(showChoice, false) {}

ReplacementForm::~ReplacementForm() = default;

std::wstring ReplacementForm::GetWindowClassName() const { return window_class::kReplacementForm; }

LRESULT ReplacementForm::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  return ui::WindowImplBase::HandleMessage(uMsg, wParam, lParam);
}

LRESULT ReplacementForm::MessageHandler(UINT, WPARAM, LPARAM, bool& bHandled) {
  bHandled = false;
  return 0;
}

void ReplacementForm::InitWindow() {
  content_ = dynamic_cast<ui::RichEdit*>(FindControl(L"content"));
  vbox_is_ = FindControl(L"vbox_is");
  option_yes_ = dynamic_cast<ui::Option*>(FindControl(L"option_yes"));
  option_no_ = dynamic_cast<ui::Option*>(FindControl(L"option_no"));
  vbox_recoverable_ = FindControl(L"vbox_recoverable");
  vbox_unrecoverable_ = FindControl(L"vbox_unrecoverable");
  content_recoverable_ = dynamic_cast<ui::RichEdit*>(FindControl(L"content_recoverable"));
  content_unrecoverable_ = dynamic_cast<ui::RichEdit*>(FindControl(L"content_unrecoverable"));
  btn_recoverable_ = dynamic_cast<ui::Button*>(FindControl(L"btn_recoverable"));
  btn_unrecoverable_ = dynamic_cast<ui::Button*>(FindControl(L"btn_unrecoverable"));
  if (content_) {
    // The warning wraps at the edit's width and is drawn on as many lines.
    content_->SetTextStyle(content_->GetTextStyle() & ~(ui::DT_SINGLELINE | ui::DT_VCENTER));
  }

  if (ui::Control* no = FindControl(L"btn_no")) {
    no->AttachClick([this](ui::EventArgs*) {
      onCancel();
      return false;
    });
  }
  if (ui::Control* yes = FindControl(L"btn_yes")) {
    yes->AttachClick([this](ui::EventArgs*) {
      onConfirm();
      return false;
    });
  }
  if (btn_unrecoverable_) {
    btn_unrecoverable_->AttachMouseEnter([this](ui::EventArgs*) {
      showTooltip(btn_unrecoverable_, false);
      return true;
    });
  }
  if (btn_recoverable_) {
    btn_recoverable_->AttachMouseEnter([this](ui::EventArgs*) {
      showTooltip(btn_recoverable_, true);
      return true;
    });
  }
  AttachFrameClose(this);

  if (vbox_is_) vbox_is_->SetAttribute(L"visible", show_choice_ ? L"true" : L"false");
  if (show_choice_ && option_no_) option_no_->Selected(true, false);
  if (vbox_unrecoverable_) vbox_unrecoverable_->SetAttribute(L"visible", show_split_ ? L"true" : L"false");
  if (vbox_recoverable_) vbox_recoverable_->SetAttribute(L"visible", show_split_ ? L"true" : L"false");
  countPhones();
}

std::vector<std::string> ReplacementForm::shortIds(bool recoverable) {
  std::vector<std::string> ids;
  UserManager& users = UserManager::getInstance();
  auto lock = users.lock();
  const UserInfo& user = users.getUserInfo();
  const ServiceConfig& config = users.getServiceConfig();
  const auto& pads = users.getPadInfoMap();
  for (int32_t id : users.getVisiblePadList()) {
    auto it = pads.find(id);
    if (it == pads.end() || !it->second) continue;
    const PadInfo& pad = *it->second;
    if (pad.equipmentId == 0 || !pad.selected) continue;
    if (isReplacementRecoverable(user, pad) == recoverable) ids.push_back(itemShortId(config, pad));
  }
  return ids;
}

void ReplacementForm::countPhones() {
  const size_t recoverable = shortIds(true).size();
  const size_t unrecoverable = shortIds(false).size();
  if (content_recoverable_) {
    content_recoverable_->SetText(L"可恢复数据云机：   (" + std::to_wstring(recoverable) + L"台)");
  }
  if (content_unrecoverable_) {
    content_unrecoverable_->SetText(L"不可恢复数据云机：(" + std::to_wstring(unrecoverable) + L"台)");
  }
}

void ReplacementForm::showTooltip(ui::Control* button, bool recoverable) {
  const std::vector<std::string> ids = shortIds(recoverable);
  if (ids.empty()) return;
  std::wstring text;
  for (const std::string& id : ids) text += utf8ToWide(id) + L"\n";
  button->SetToolTipText(text);
}

// The window fits the text: the edit is as high as the text at its fixed
// width; the window is that width plus 60 and that height plus the base
// (135, and 32 more for each of the choice and the counts). The constants
// follow the DPI scale, the measured sizes already do; the shadow comes on
// top.
void ReplacementForm::SetContent(const std::wstring& text) {
  if (!content_) return;
  content_->SetText(text);
  const int width = content_->GetFixedWidth();
  const int height = content_->GetNaturalSize(width, 0).cy;
  content_->SetFixedHeight(height, false);
  const int base = kBaseHeight + (show_choice_ ? kRowHeight : 0) + (show_split_ ? kRowHeight : 0);
  Resize(Scaled(kBaseWidth) + width, Scaled(base) + height, false, false);
}

// The close is posted: a second click before it runs answers nothing (one
// answer, one replacement request).
void ReplacementForm::onConfirm() {
  if (answered_) return;
  answered_ = true;
  if (callback_) {
    const bool keepData = show_choice_ && option_yes_ && option_yes_->IsSelected();
    callback_(true, keepData);
  }
  Close(1);
}

void ReplacementForm::onCancel() {
  if (answered_) return;
  answered_ = true;
  if (callback_) callback_(false, false);
  Close(1);
}
