/*
 * Puts a filter in front of the process's name lookups and gives the process a temporary data
 * folder. The exported getaddrinfo asks IsLoopbackLookup about the name, then either aborts or
 * forwards to the next definition that dlsym finds. Independently, a constructor makes the folder
 * before main and a destructor removes it, sharing the path and the maker's process id.
 */
#include "testing/test_guard/test_guard.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ftw.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vxtest {

namespace {

// A plain array needs no constructor of its own, so MakeDataHome can fill it however early it
// runs. Empty means no folder.
char g_data_home[4096];
pid_t g_owner = 0;

// Returning 0 keeps nftw walking even when one entry cannot be removed.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

__attribute__((constructor)) void MakeDataHome() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored, so the path stays valid after a change of directory.
  std::snprintf(g_data_home, sizeof g_data_home, "%s/vx-test-XXXXXX", tmp && tmp[0] == '/' ? tmp : "/tmp");
  if (::mkdtemp(g_data_home) == nullptr) {
    std::fprintf(stderr, "test guard: cannot make a data folder under %s\n", tmp ? tmp : "/tmp");
    g_data_home[0] = '\0';
    return;
  }
  g_owner = ::getpid();
  ::setenv("XDG_DATA_HOME", g_data_home, 1);
}

// FTW_DEPTH visits a folder's contents before the folder itself; FTW_PHYS keeps the walk from
// following symbolic links out of it.
__attribute__((destructor)) void RemoveDataHome() {
  // Forked children exit through here too; only the maker removes it.
  if (g_data_home[0] == '\0' || ::getpid() != g_owner) return;
  ::nftw(g_data_home, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

bool IsLoopbackLookup(const char* host) {
  if (host == nullptr || host[0] == '\0') return true;
  in_addr v4;
  in6_addr v6;
  // Numeric forms (inet_aton also reads "127.1" and "0x7f.0.0.1") are
  // converted without any name service.
  if (::inet_aton(host, &v4) != 0 || ::inet_pton(AF_INET6, host, &v6) == 1) return true;
  // "localhost" comes from /etc/hosts; other names (".localhost" ones
  // included) would go on to the name service.
  return strcasecmp(host, "localhost") == 0;
}

std::string GuardDataHome() { return g_data_home; }

}  // namespace vxtest

extern "C" VX_GUARD_API int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                                        struct addrinfo** res) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // RTLD_NEXT searches the objects loaded after this one, so the call does not find this function
  // again and recurse.
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (!vxtest::IsLoopbackLookup(node)) {
    std::fprintf(stderr,
                 "\n*** test guard: lookup of \"%s\" refused: tests talk to loopback peers only "
                 "(point the code under test at a fixture on 127.0.0.1) ***\n",
                 node);
    std::fflush(stderr);
    std::abort();
  }
  if (real == nullptr) return EAI_SYSTEM;
  return real(node, service, hints, res);
}
