// Calling a system library that a binary needs only after its start (the
// codec libraries, the sound and video output) without linking it: the
// binary defines the few functions it calls itself, each forwarding to the
// library's own, found the first time it is called. The program's start then
// neither maps the library and the dozens it brings with it nor makes the
// dynamic linker look up symbols in all of them.
//
// Header-only, so that every binary keeps its own forwarders, hidden from the
// others (each is compiled with hidden visibility); the library itself is
// opened once per process, whoever asks first.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace base {

// The address of `name` in the shared library `soname` (opened at the first
// call, never closed: code and data of it may be in use until the process
// ends). The lookup goes through the library and what it links, never through
// the forwarders of the calling binary. The process cannot go on without the
// function, as it could not have started with the library linked and
// missing: it ends, saying which library or function and why.
inline void* OnDemandSymbol(const char* soname, const char* name) {
  void* library = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  void* symbol = library != nullptr ? dlsym(library, name) : nullptr;
  if (symbol == nullptr) {
    const char* why = dlerror();
    std::fprintf(stderr, "cannot use %s from %s: %s\n", name, soname, why != nullptr ? why : "not found");
    std::fflush(stderr);
    std::abort();
  }
  return symbol;
}

}  // namespace base

// Defines `name` (as its declaration in the library's header gives it, which
// the compiler checks) to call the library's own function: the first call
// finds it, every later one goes straight there. `params` is the parameter
// list with names, `args` the same names in parentheses.
#define VX_ON_DEMAND(soname, ret, name, params, args)                                                          \
  extern "C" ret name params {                                                                                \
    static const auto real = reinterpret_cast<decltype(&::name)>(::base::OnDemandSymbol(soname, #name)); \
    return real args;                                                                                         \
  }
