// The one place controllers are made: a PadControlBD for a phone of
// supplier type "1", a PadControl for supplier type "5", none for any other
// type. The controller shares the phone's record with the user state.
//
// Tests put their own maker here (recording controllers, so only the UI
// path counts); an empty maker means the real controllers again.
#pragma once

#include <functional>
#include <memory>

struct PadInfo;
class PadBase;

// The supplier type is read under the user-state lock; call it without
// holding that lock, or holding it (it is recursive).
std::shared_ptr<PadBase> makePadController(const std::shared_ptr<PadInfo>& pad);

using PadControllerMaker = std::function<std::shared_ptr<PadBase>(const std::shared_ptr<PadInfo>& pad)>;
// Called for "1" and "5" phones only, in place of the real controllers.
void setPadControllerMakerForTesting(PadControllerMaker maker);
