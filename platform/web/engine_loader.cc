// Loads the browser engine module on first use. It sits next to the binary
// that holds this code (the program, or a test program that links this
// library), in the same folder as the SDK's libraries.
#include <dlfcn.h>

#include <string>

#include "platform/web/web_engine.h"
#include "sdk/base/base.h"
#include "sdk/base/module_beside.h"

namespace nim_comp {
namespace web_engine {

namespace {

constexpr char kModuleName[] = "libweb_engine.so";

Engine* LoadModule() {
  // Never closed: views, contexts and the engine's own threads live as
  // long as the process.
  void* module = base::OpenModuleBeside(kModuleName, reinterpret_cast<const void*>(&LoadModule));
  if (module == nullptr) {
    const char* why = dlerror();
    base::LogWrite(base::LOG_LEVEL_ERROR, "[web] Loading %s failed:%s", kModuleName, why != nullptr ? why : "");
    return nullptr;
  }
  auto entry = reinterpret_cast<VxWebEngineFn>(dlsym(module, VX_WEB_ENGINE_ENTRY));
  if (entry == nullptr) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[web] %s has no %s", kModuleName, VX_WEB_ENGINE_ENTRY);
    return nullptr;
  }
  return entry();
}

}  // namespace

Engine* Get() {
  static Engine* const engine = LoadModule();
  return engine;
}

}  // namespace web_engine
}  // namespace nim_comp
