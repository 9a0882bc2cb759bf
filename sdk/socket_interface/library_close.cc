#include "sdk/socket_interface/library_close.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "sdk/base/base.h"

namespace socket_interface {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr uint32_t kGlobDat = R_X86_64_GLOB_DAT;
#define VX_CAN_ROUTE_CLOSES 1
#elif defined(__aarch64__)
constexpr uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr uint32_t kGlobDat = R_AARCH64_GLOB_DAT;
#define VX_CAN_ROUTE_CLOSES 1
#else
#define VX_CAN_ROUTE_CLOSES 0
#endif

std::mutex g_lock;        // the held descriptors
std::mutex g_route_lock;  // the routing, done under the loader's lock
std::atomic<int> g_held_count{0};
// fd -> whether the library has closed it once already.
std::map<int, bool>* g_held = new std::map<int, bool>;  // never freed: closes can come at exit
bool g_routed = false;  // under g_route_lock

int CloseFromTheLibrary(int fd) {
  if (g_held_count.load(std::memory_order_acquire) > 0) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_held->find(fd);
    if (it != g_held->end()) {
      if (!it->second) {
        // The first close: the number stays taken until the second.
        it->second = true;
        return 0;
      }
      g_held->erase(it);
      g_held_count.fetch_sub(1, std::memory_order_release);
    }
  }
  return ::close(fd);
}

#if VX_CAN_ROUTE_CLOSES
// Points each of a module's import slots for close() at CloseFromTheLibrary.
// The slots may lie in memory made read-only after relocation; they are
// opened for the one write and closed again.
bool RouteModule(const dl_phdr_info* info) {
  const ElfW(Dyn)* dynamic = nullptr;
  uintptr_t relro_begin = 0, relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    if (ph.p_type == PT_GNU_RELRO) {
      relro_begin = info->dlpi_addr + ph.p_vaddr;
      relro_end = relro_begin + ph.p_memsz;
    }
  }
  if (dynamic == nullptr) return false;
  // The loader has already made these addresses absolute on this platform;
  // an offset below the load address is taken as not yet so.
  auto absolute = [info](ElfW(Addr) a) { return a < info->dlpi_addr ? a + info->dlpi_addr : a; };
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Rela)* tables[2] = {nullptr, nullptr};
  size_t sizes[2] = {0, 0};
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(absolute(d->d_un.d_ptr)); break;
      case DT_STRTAB: names = reinterpret_cast<const char*>(absolute(d->d_un.d_ptr)); break;
      case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(absolute(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
      case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(absolute(d->d_un.d_ptr)); break;
      case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
      default: break;
    }
  }
  if (symbols == nullptr || names == nullptr) return false;
  const long page = sysconf(_SC_PAGESIZE);
  bool routed = false;
  for (int t = 0; t < 2; ++t) {
    if (tables[t] == nullptr) continue;
    for (size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = tables[t][i];
      const uint32_t type = ELF64_R_TYPE(r.r_info);
      if (type != kJumpSlot && type != kGlobDat) continue;
      const ElfW(Sym)& sym = symbols[ELF64_R_SYM(r.r_info)];
      if (std::strcmp(names + sym.st_name, "close") != 0) continue;
      auto* slot = reinterpret_cast<void**>(info->dlpi_addr + r.r_offset);
      const uintptr_t at = reinterpret_cast<uintptr_t>(slot);
      void* start = reinterpret_cast<void*>(at & ~static_cast<uintptr_t>(page - 1));
      const bool read_only = at >= relro_begin && at < relro_end;
      if (read_only && mprotect(start, page, PROT_READ | PROT_WRITE) != 0) continue;
      __atomic_store_n(slot, reinterpret_cast<void*>(&CloseFromTheLibrary), __ATOMIC_RELEASE);
      if (read_only) mprotect(start, page, PROT_READ);
      routed = true;
    }
  }
  return routed;
}
#endif

}  // namespace

bool RouteLibraryCloses() {
#if VX_CAN_ROUTE_CLOSES
  std::lock_guard<std::mutex> lock(g_route_lock);
  if (g_routed) return true;
  // Both closes are the core library's own; its event-loop module calls
  // into it for them.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "/libwebsockets.so") == nullptr) return 0;
        if (RouteModule(info)) g_routed = true;
        return 1;
      },
      nullptr);
  if (g_routed) {
    // The library now calls into this module: it must stay loaded as long
    // as the library does.
    Dl_info self{};
    if (dladdr(reinterpret_cast<const void*>(&CloseFromTheLibrary), &self) != 0 && self.dli_fname != nullptr)
      dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  } else {
    static bool told = false;
    if (!told) base::LogWrite(base::LOG_LEVEL_ERROR, "[SOCKET_INTERFACE]the WebSocket library's closes cannot be routed");
    told = true;
  }
  return g_routed;
#else
  return false;
#endif
}

void HoldLibraryDescriptor(int fd) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_held->emplace(fd, false).second) g_held_count.fetch_add(1, std::memory_order_release);
}

void ReleaseLibraryDescriptor(int fd) {
  if (fd < 0) return;
  bool close_it = false;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_held->find(fd);
    if (it == g_held->end()) return;
    close_it = it->second;
    g_held->erase(it);
    g_held_count.fetch_sub(1, std::memory_order_release);
  }
  if (close_it) ::close(fd);
}

}  // namespace socket_interface
