// The UI thread's message loop over the GLib main loop of the default main
// context, so that posted closures and GTK's own events share one loop.
#pragma once

#include <memory>

#include "platform/kit/nbase/message_loop.h"

namespace ui {

// A loop for the thread that owns GLib's default main context (thread 0).
// Closures posted from any thread become GLib sources; those still pending
// when Run returns are destroyed without running.
std::unique_ptr<nbase::MessageLoop> CreateGLibMessageLoop();

}  // namespace ui
