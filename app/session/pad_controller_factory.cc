/*
 * Picks and builds the controller for a phone record. Each lock taken here covers only a copy, of
 * the supplier type or of the test maker, and the building works on those copies after both locks
 * are released.
 */
#include "app/session/pad_controller_factory.h"

#include <mutex>
#include <string>
#include <utility>

#include "app/core/user_manager.h"
#include "app/session/pad_control.h"
#include "app/session/pad_control_bd.h"

namespace {

// Allocated once and never deleted, so it stays usable while other statics are destroyed at exit.
std::mutex& makerMutex() {
  static auto* m = new std::mutex;
  return *m;
}

PadControllerMaker& testMaker() {
  static auto* maker = new PadControllerMaker;
  return *maker;
}

}  // namespace

std::shared_ptr<PadBase> makePadController(const std::shared_ptr<PadInfo>& pad) {
  if (!pad) return nullptr;
  std::string type;
  {
    auto lock = UserManager::getInstance().lock();
    type = pad->supplierType;
  }
  if (type != "1" && type != "5") return nullptr;
  PadControllerMaker maker;
  {
    std::lock_guard<std::mutex> lock(makerMutex());
    // Copied so that the call runs unlocked: a maker may then install another maker, which would
    // deadlock on this non-recursive mutex.
    maker = testMaker();
  }
  if (maker) return maker(pad);
  if (type == "1") return std::make_shared<PadControlBD>(pad);
  return std::make_shared<PadControl>(pad);
}

void setPadControllerMakerForTesting(PadControllerMaker maker) {
  std::lock_guard<std::mutex> lock(makerMutex());
  testMaker() = std::move(maker);
}
