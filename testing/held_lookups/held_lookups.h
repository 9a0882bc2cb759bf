// Linked into a test program, this takes the place of the C library's
// getaddrinfo for every library in it (libcurl's lookup threads included):
// while a HeldLookups lasts, lookups of names ending in its domain wait (at
// most 30 s) and then find nothing, so that a test sees the program with a
// lookup in flight. Other names go to the C library as usual.
#pragma once

#include <chrono>
#include <set>
#include <string>

namespace vxtest {

class HeldLookups {
 public:
  explicit HeldLookups(const std::string& domain);
  ~HeldLookups() { Release(); }
  // Lets the lookups go.
  void Release();
  HeldLookups(const HeldLookups&) = delete;
  HeldLookups& operator=(const HeldLookups&) = delete;

  // Waits until n lookups of the domain have begun; false after `timeout`.
  bool WaitForLookups(int n, std::chrono::milliseconds timeout) const;
  int Lookups() const;
};

// This process's descriptors above standard error without close-on-exec,
// but for sockets whose local port is `serverPort` (the end of a server
// that runs in the test program too).
std::set<int> InheritableDescriptors(int serverPort = 0);
// Waits until every such descriptor is among `before` (the program's own
// marks may come a moment after the descriptors); those that are not after
// `timeout`, empty once all are.
std::set<int> NewInheritableDescriptors(const std::set<int>& before, int serverPort,
                                        std::chrono::milliseconds timeout);

}  // namespace vxtest
