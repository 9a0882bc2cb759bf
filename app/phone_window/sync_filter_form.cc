/*
 * Fills the two supplier-type buttons when the window is made and turns the first click on one
 * into a posted choice. Each button takes its name from the user state and its number from the
 * counts given to the constructor. The close button bypasses choose, so it closes without an
 * event.
 */
#include "app/phone_window/sync_filter_form.h"

#include <utility>

#include "app/core/event_bus.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/ui/window_class_names.h"

SyncFilterForm::SyncFilterForm(std::map<std::string, int> typeCounts) : counts(std::move(typeCounts)) {}

std::wstring SyncFilterForm::GetWindowClassName() const { return window_class::kSyncFilterForm; }

void SyncFilterForm::InitWindow() {
  initButton(1, "btn_10B", "label_10B", kChoiceType1);
  initButton(5, "btn_10H", "label_10H", kChoiceType5);
  if (ui::Control* close = FindControl(L"closebtn")) {
    close->AttachClick([this](ui::EventArgs*) {
      Close(1);
      return false;
    });
  }
}

void SyncFilterForm::initButton(int type, const char* buttonName, const char* labelName, int choice) {
  std::string name;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    const auto& types = users.getDeviceTypeFilter();
    auto it = types.find(type);
    // A type the map does not name leaves its button as the layout made it, with no click handler.
    if (it == types.end()) return;
    // The name is copied because the iterator must not be used once the lock is released.
    name = it->second;
  }
  auto* button = dynamic_cast<ui::Box*>(FindControl(buttonName));
  if (!button) return;
  button->SetVisible(true);
  if (ui::Control* label = button->FindSubControl(labelName)) label->SetUTF8Text(name);
  auto count = counts.find(std::to_string(type));
  const int n = count == counts.end() ? 0 : count->second;
  if (ui::Control* num = button->FindSubControl(L"label_num")) num->SetText(L"(" + std::to_wstring(n) + L"台)");
  // A type without ticked phones, or missing from the counts, ends up hidden here even though it
  // was shown above.
  button->SetVisible(n > 0);
  button->AttachClick([this, choice](ui::EventArgs*) {
    choose(choice);
    return false;
  });
}

void SyncFilterForm::choose(int choice) {
  // The close is posted: a second click before it runs chooses nothing more.
  if (chosen_) return;
  // Set before posting, so a click handled while the event is being posted finds the choice
  // already made.
  chosen_ = true;
  EventBus<int>::getInstance().postEvent(EVENT_FILTER_PHONE_LIST, choice);
  Close(1);
}
