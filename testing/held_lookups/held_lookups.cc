/*
 * Defines getaddrinfo in the program itself, so that lookups arrive here first and either wait or
 * go on to the next definition. A HeldLookups has no fields: its constructor and Release set and
 * clear one process-wide domain, which waiting lookups poll, so only one object may be in use at a
 * time. The descriptor functions stand apart and compare /proc/self/fd with an earlier snapshot.
 */
#include "testing/held_lookups/held_lookups.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::mutex g_mutex;
std::string g_domain;  // held while not empty
std::atomic<int> g_lookups{0};

bool Held(const char* node) {
  if (node == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  const size_t n = std::strlen(node);
  // A plain suffix test: for the domain example.test (12 characters), api.example.test (16) is
  // compared from offset 4. The length check keeps that offset from going below zero.
  return !g_domain.empty() && n >= g_domain.size() &&
         g_domain.compare(0, std::string::npos, node + n - g_domain.size()) == 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                                  const addrinfo* hints, addrinfo** res) {
  if (Held(node)) {
    ++g_lookups;
    // Held locks only for each check, so Release can get in between the sleeps.
    for (int i = 0; i < 6000 && Held(node); ++i) std::this_thread::sleep_for(5ms);
    return EAI_NONAME;
  }
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  // RTLD_NEXT skips this definition; an ordinary call would come back here and recurse.
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return next ? next(node, service, hints, res) : EAI_FAIL;
}

namespace vxtest {

HeldLookups::HeldLookups(const std::string& domain) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_domain = domain;
  g_lookups = 0;
}

void HeldLookups::Release() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_domain.clear();
}

int HeldLookups::Lookups() const { return g_lookups.load(); }

bool HeldLookups::WaitForLookups(int n, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (g_lookups.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::set<int> InheritableDescriptors(int serverPort) {
  std::set<int> out;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    // The entries "." and ".." become 0 and drop out here, as does the listing's own descriptor.
    if (fd <= 2 || fd == dirfd(dir)) continue;
    const int flags = fcntl(fd, F_GETFD);
    // Negative flags mean the descriptor was closed after it was listed.
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (serverPort != 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == serverPort)
      continue;
    out.insert(fd);
  }
  closedir(dir);
  return out;
}

std::set<int> NewInheritableDescriptors(const std::set<int>& before, int serverPort,
                                        std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::set<int> added;
    for (int fd : InheritableDescriptors(serverPort))
      if (!before.count(fd)) added.insert(fd);
    // Checked after a scan, so even a zero timeout gets one.
    if (added.empty() || std::chrono::steady_clock::now() > end) return added;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace vxtest
