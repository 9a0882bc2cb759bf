// The device back ends live in a module of their own (libcapture_backends.so),
// loaded by the capture library when devices are first listed: FFmpeg's
// device library, Video4Linux2, PortAudio, ALSA and JACK bring a few hundred
// shared libraries with them, which no program or test that merely links the
// SDK should have to load. This header is the one joint between the two.
#pragma once

#include "sdk/capture/capture_internal.h"

namespace capture {
namespace detail {

// The back ends of the module; each is made once and never destroyed.
struct BackendSet {
  Backend* v4l2 = nullptr;
  Backend* portaudio = nullptr;
  Backend* lavfi = nullptr;
};

// Inside the module.
Backend* MakeV4l2Backend();
Backend* MakePortAudioBackend();
Backend* MakeLavfiBackend();

}  // namespace detail
}  // namespace capture

// The module's one exported function, found with dlsym by this name. A plain
// C name keeps the lookup independent of the compiler's name mangling.
#define VX_CAPTURE_BACKENDS_ENTRY "vx_capture_backends"
extern "C" {
using VxCaptureBackendsFn = void (*)(capture::detail::BackendSet* out);
}
