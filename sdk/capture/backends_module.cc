// The entry of the back-end module (see backends_module.h).
#include "sdk/capture/backends_module.h"

extern "C" __attribute__((visibility("default"))) void vx_capture_backends(capture::detail::BackendSet* out) {
  if (out == nullptr) return;
  out->v4l2 = capture::detail::MakeV4l2Backend();
  out->portaudio = capture::detail::MakePortAudioBackend();
  out->lavfi = capture::detail::MakeLavfiBackend();
}
