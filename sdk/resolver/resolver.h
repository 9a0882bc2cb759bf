// The process-wide name resolver: turns host names into address lists on its
// own "DnsResolution" worker threads and keeps every answer in a cache, so a
// later connection to the same host can use the addresses at once. It also
// pre-resolves the service's built-in host table and re-resolves every cached
// host once an hour.
//
// Address lists are handed out as shared, never-changing lists: a caller's
// list stays valid for as long as the caller keeps its pointer, even when a
// refresh has meanwhile stored a newer list for the same host.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#define RESOLVER_API __attribute__((visibility("default")))

namespace resolver_interface {

// A getaddrinfo-style address list (walk it through ai_next). Never modified
// after it has been stored; freed when the last holder lets go.
using AddrInfoList = std::shared_ptr<const addrinfo>;

// Implemented by callers of Resolve that want the answer of a cache miss.
class IResolverResultNotic {
 public:
  // Called once per queued request whose listener still exists, on a
  // "DnsResolution" worker thread with no resolver lock held. `result` is the
  // list now in the cache for `host`, or empty when the lookup failed; `host`
  // is valid during the call; `user` is the value given to Resolve.
  virtual void OnResolverNotic(const char* host, AddrInfoList result, void* user) = 0;

 protected:
  ~IResolverResultNotic() = default;
};

class RESOLVER_API IResolverInterface {
 public:
  // The one resolver of the process. The first call creates it with n request
  // workers (at least 1) and 2 refresh workers; later calls return the same
  // object and ignore n. Empty only when its threads could not be created.
  // The resolver is never destroyed: it lives until the process ends.
  static std::shared_ptr<IResolverInterface> GetResolverInstance(int32_t n);

  // Queues a lookup of every host of the host table, in table order, on the
  // refresh workers (creating the resolver with n workers if needed). The
  // cache is not consulted; a second call queues the table again.
  static void Prepare(int32_t n);

  // Converts each entry of `list` to address text: an AF_INET entry's text is
  // assigned to ipv4, an AF_INET6 entry's to ipv6, so the last of each kind
  // wins. A kind missing from the list leaves its string as it was.
  static void Parse(const addrinfo* list, std::string& ipv4, std::string& ipv6);

  // Looks `host` up in the cache. A hit sets *out to the cached list and does
  // not call the listener. A miss sets *out to empty and queues a lookup whose
  // answer reaches `notic` (if given and still alive) on a worker thread;
  // several requests for one host while its lookup runs share that lookup.
  // The cache key is the host alone. -1 for a null host or out, else 0.
  virtual int32_t Resolve(const char* host, const addrinfo* hints,
                          std::shared_ptr<IResolverResultNotic> notic, void* user,
                          AddrInfoList* out) = 0;

  // How a name becomes an address list: returns 0 and sets *result, or an
  // EAI_* code. The default calls getaddrinfo.
  using LookupFunction =
      std::function<int(const char* host, const addrinfo* hints, AddrInfoList* result)>;
  // Replaces the lookup of the process's resolver (an empty function restores
  // getaddrinfo). Meant for tests, which must never ask for a real name.
  static void SetLookupFunction(LookupFunction lookup);
  // Replaces the host table that Prepare queues (empty restores the built-in one).
  static void SetHostTable(std::vector<std::string> hosts);
  // The built-in host table of the service.
  static std::vector<std::string> GetBuiltInHostTable();

 protected:
  IResolverInterface() = default;
  IResolverInterface(const IResolverInterface&) = default;
  IResolverInterface& operator=(const IResolverInterface&) = default;
  ~IResolverInterface() = default;
};

}  // namespace resolver_interface
