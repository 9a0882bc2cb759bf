// Internal link between the crash handlers and the rest of the library.
#pragma once

namespace base::internal {

// Gives the calling thread an alternate signal stack once the crash handlers
// are installed, so a stack overflow there still reaches the handler. Every
// SDK thread names itself first thing, which is where this runs.
void OnThreadNamed();

}  // namespace base::internal
