// Opening a module that is built beside the binary that uses it. Header-only
// on purpose: the folder is that of the object holding `anchor` (a function
// of the caller's own binary), not that of libbase.
#pragma once

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <string>

namespace base {

// The folder, with its final '/', of the binary that holds `anchor`, as an
// absolute path; empty when it cannot be told. For the program itself the
// loader only knows the name it was started by (a bare name found through
// PATH, or a symbolic link), so its folder is that of the file the kernel
// runs, links resolved. A shared library's name is the absolute path the
// loader found it at (beside the program, through its run path).
inline std::string FolderOfBinary(const void* anchor) {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(anchor, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return std::string();
  std::string path;
  if (map != nullptr && (map->l_name == nullptr || map->l_name[0] == '\0')) {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::string();
    path.assign(buffer, static_cast<size_t>(n));
  } else if (info.dli_fname != nullptr) {
    path = info.dli_fname;
  }
  // A relative name would be read against whatever the working folder is.
  if (path.empty() || path[0] != '/') return std::string();
  return path.substr(0, path.rfind('/') + 1);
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
