/*
 * Fills the pop-up through the same fillToolBox as the bar and passes each click on to the owning
 * phone window.
 */
#include "app/phone_window/toolbar_form.h"

#include "app/session/pad_form_base.h"
#include "app/ui/window_class_names.h"

ToolbarForm::ToolbarForm(PadFormBase* owner) : owner_(owner) {
  // Without an owner the flag stays empty, which also counts as expired.
  if (owner_) ownerAlive_ = owner_->GetWeakFlag();
}

std::wstring ToolbarForm::GetWindowClassName() const { return window_class::kToolbarForm; }

void ToolbarForm::setItems(const std::vector<ToolItem>& items) {
  items_ = items;
  auto* box = dynamic_cast<ui::Box*>(FindControl(L"box_tool"));
  tool_bar::fillToolBox(box, items_, [this](const std::wstring& name) { return onItemClick(name); });
}

bool ToolbarForm::onItemClick(const std::wstring& name) {
  if (!owner_ || ownerAlive_.expired()) return false;
  owner_->OnClick(name);
  return true;
}
