// Opening a module that is built beside the binary that uses it. Header-only
// on purpose: the folder is that of the object holding `anchor` (a function
// of the caller's own binary), not that of libbase.
#pragma once

#include <dlfcn.h>

#include <string>

namespace base {

// The folder, with its final '/', of the binary that holds `anchor`; empty
// when it cannot be told.
inline std::string FolderOfBinary(const void* anchor) {
  Dl_info info{};
  if (dladdr(anchor, &info) == 0 || info.dli_fname == nullptr) return std::string();
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash != std::string::npos ? path.substr(0, slash + 1) : std::string();
}

// dlopen(RTLD_NOW | RTLD_LOCAL) of `name` from the folder of the binary that
// holds `anchor`, else by plain name (that binary's run path and the
// system's). Null when neither opens; dlerror() then says why.
inline void* OpenModuleBeside(const char* name, const void* anchor) {
  void* module = nullptr;
  const std::string folder = FolderOfBinary(anchor);
  if (!folder.empty()) module = dlopen((folder + name).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) module = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  return module;
}

}  // namespace base
