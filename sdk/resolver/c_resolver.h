// The resolver's implementation; internal to the library (its tests build
// their own instances with a fake lookup and clock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/resolver/resolver.h"

namespace resolver_interface {

class CResolver : public IResolverInterface {
 public:
  struct Options {
    // Empty: the process-wide lookup (getaddrinfo unless replaced).
    LookupFunction lookup;
    // Wall-clock seconds since 1970; empty: the system clock.
    std::function<int64_t()> clock_seconds;
  };

  CResolver(int32_t n, Options options);
  // Stops every worker (each sees the stop within 200 ms or when its current
  // lookup returns), waits for them and drops queued requests unanswered.
  ~CResolver();
  CResolver(const CResolver&) = delete;
  CResolver& operator=(const CResolver&) = delete;

  // False when a worker thread could not be created; the object is then inert.
  bool started() const { return started_; }

  int32_t Resolve(const char* host, const addrinfo* hints,
                  std::shared_ptr<IResolverResultNotic> notic, void* user,
                  AddrInfoList* out) override;

  // Prepare's work: one refresh record per host, each waking one refresh worker.
  void QueueHosts(const std::vector<std::string>& hosts);

  // Requests waiting for the running lookup of `host` (for tests).
  size_t JoinedRequests(const std::string& host);

  // The hints that Prepare, the refresh and every caller use.
  static addrinfo StandardHints();

 private:
  struct Request {
    std::string host;
    std::weak_ptr<IResolverResultNotic> listener;
    addrinfo hints{};
    void* user = nullptr;
  };
  struct Queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Request> records;
  };

  void WorkerLoop(bool refresh);
  void RefreshCheck();  // refresh queue's mutex held
  void ServeRequest(Request request);
  void ServeRefresh(const Request& request);
  AddrInfoList LookUp(const Request& request);
  void Store(const std::string& host, AddrInfoList list);
  AddrInfoList FindCached(const std::string& host);
  int64_t NowSeconds() const;
  static void Answer(const Request& request, const AddrInfoList& answer);

  Options options_;
  std::shared_mutex cache_lock_;
  std::map<std::string, AddrInfoList> cache_;
  int64_t last_refresh_ = 0;  // under cache_lock_
  Queue requests_;
  Queue refreshes_;
  // Hosts whose request lookup is running, with the requests that arrived for
  // them meanwhile; those get the running lookup's answer. Taken before the
  // cache lock, never after it.
  std::mutex inflight_mutex_;
  std::map<std::string, std::vector<Request>> inflight_;
  std::vector<std::thread> request_workers_;
  std::vector<std::thread> refresh_workers_;
  std::atomic<bool> stop_{false};
  bool started_ = false;
};

}  // namespace resolver_interface
