/*
 * Provides a controller's default view handling: pause and resume send the play request before
 * fading the card, and the window and card pointers are stored and read under m_viewMutex.
 */
#include "app/session/pad_base.h"

#include "app/session/pad_card_base.h"

void PadBase::pauseVideo() {
  SendPlayControlReq(true, true);
  withPadCard([](PadCardBase* card) {
    if (card) card->SetFadeVisible(false);
  });
}

void PadBase::resumeVideo() {
  SendPlayControlReq(false, true);
  withPadCard([](PadCardBase* card) {
    if (card) card->SetFadeVisible(true);
  });
}

void PadBase::setPadCardItem(PadCardBase* card) {
  std::lock_guard<std::recursive_mutex> lock(m_viewMutex);
  m_padCardItem = card;
}

PadCardBase* PadBase::getPadCardItem() {
  std::lock_guard<std::recursive_mutex> lock(m_viewMutex);
  // The lock covers only reading the pointer; calls into the card belong in withPadCard, which
  // holds it throughout.
  return m_padCardItem;
}

void PadBase::updateCardControls() {
  withPadCard([](PadCardBase* card) {
    if (card) card->updateControls();
  });
}

void PadBase::setPadForm(PadFormBase* window) {
  std::lock_guard<std::recursive_mutex> lock(m_viewMutex);
  m_padBase = window;
}

PadFormBase* PadBase::getPadForm() {
  std::lock_guard<std::recursive_mutex> lock(m_viewMutex);
  return m_padBase;
}
