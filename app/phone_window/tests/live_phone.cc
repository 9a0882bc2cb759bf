/*
 * Records stream reports for tests and sets up a phone's preview card in the user state. The
 * recording hook is a single slot that each log's destructor clears, so two logs must not overlap.
 */
#include "app/phone_window/tests/live_phone.h"

#include "app/backend/analytics_reporter.h"

namespace pwtest {

StreamEventLog::StreamEventLog() {
  AnalyticsReporter::setRecordingHook([this](const std::string& id, const AnalyticsReporter::Params& p) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id == "StreamEvent") records_.push_back(p);
  });
}

StreamEventLog::~StreamEventLog() { AnalyticsReporter::setRecordingHook(nullptr); }

std::vector<StreamEventLog::Record> StreamEventLog::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

CardPreview::CardPreview(std::shared_ptr<PadInfo> pad)
    : control(std::make_shared<PadControl>(pad)), equipmentId(pad->equipmentId) {
  box.setOrientation(1);
  box.SetPos(ui::UiRect(0, 0, 180, 320));
  card.displayBox = &box;
  control->setPadCardItem(&card);
  // Held to the end of the constructor, so code taking this lock sees both map entries or neither.
  auto lock = UserManager::getInstance().lock();
  UserManager::getInstance().getPadInfoMap()[equipmentId] = pad;
  UserManager::getInstance().getPadControlMap()[equipmentId] = control;
}

CardPreview::~CardPreview() {
  control->stop2();
  // The controller is shared and may outlive the card and its box, so it must let go of the card
  // before they are destroyed.
  control->setPadCardItem(nullptr);
  auto lock = UserManager::getInstance().lock();
  UserManager::getInstance().getPadControlMap().erase(equipmentId);
}

}  // namespace pwtest
