// Loads the file and filter module on first use. It sits next to this library
// (or next to the test program that links this library's objects), in the
// same folder as every other library of the SDK.
#include <dlfcn.h>

#include <string>

#include "sdk/base/module_beside.h"
#include "sdk/codec/codec_internal.h"
#include "sdk/codec/media_module.h"

namespace codec_interface {

namespace {

constexpr char kModuleName[] = "libcodec_media.so";

const MediaFunctions* LoadModule() {
  // Never closed: open files, graphs and the process's exit may still run
  // its code, and the table lives as long as the process.
  void* module = base::OpenModuleBeside(kModuleName, reinterpret_cast<const void*>(&LoadModule));
  if (module == nullptr) {
    const char* why = dlerror();
    base::LogWrite(kLogError, "[CODE]Loading %s failed:%s", kModuleName, why != nullptr ? why : "");
    return nullptr;
  }
  auto entry = reinterpret_cast<VxCodecMediaFn>(dlsym(module, VX_CODEC_MEDIA_ENTRY));
  if (entry == nullptr) {
    base::LogWrite(kLogError, "[CODE]%s has no %s", kModuleName, VX_CODEC_MEDIA_ENTRY);
    return nullptr;
  }
  auto* functions = new MediaFunctions();
  if (entry(functions) != 0) {
    base::LogWrite(kLogError, "[CODE]%s refused to hand out its functions", kModuleName);
    delete functions;
    return nullptr;
  }
  return functions;
}

}  // namespace

const MediaFunctions* MediaLibrary() {
  // Made once by whichever thread comes first; never destroyed.
  static const MediaFunctions* const functions = LoadModule();
  return functions;
}

}  // namespace codec_interface
