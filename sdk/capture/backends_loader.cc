// Loads the back-end module on first use. It sits next to this library (or
// next to the test program that links this library's objects), in the same
// folder as every other library of the SDK.
#include <dlfcn.h>

#include <mutex>
#include <string>

#include "sdk/base/base.h"
#include "sdk/base/module_beside.h"
#include "sdk/capture/backends_module.h"

namespace capture {
namespace detail {

namespace {

constexpr char kModuleName[] = "libcapture_backends.so";

BackendSet LoadModule() {
  BackendSet set;
  // Never closed: capture threads and the process's exit may still run its
  // code, and the back ends live as long as the process.
  void* module = base::OpenModuleBeside(kModuleName, reinterpret_cast<const void*>(&LoadModule));
  if (module == nullptr) {
    const char* why = dlerror();
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]Loading %s failed:%s", kModuleName, why != nullptr ? why : "");
    return set;
  }
  auto entry = reinterpret_cast<VxCaptureBackendsFn>(dlsym(module, VX_CAPTURE_BACKENDS_ENTRY));
  if (entry == nullptr) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]%s has no %s", kModuleName, VX_CAPTURE_BACKENDS_ENTRY);
    return set;
  }
  entry(&set);
  return set;
}

const BackendSet& Loaded() {
  // Never destroyed, like the back ends it points to.
  static const BackendSet* const set = new BackendSet(LoadModule());
  return *set;
}

}  // namespace

Backend* V4l2Backend() { return Loaded().v4l2; }
Backend* PortAudioBackend() { return Loaded().portaudio; }
Backend* LavfiBackend() { return Loaded().lavfi; }

}  // namespace detail
}  // namespace capture
