/*
 * Answers name lookups from a cache and sends misses to worker threads. Resolve returns a hit at
 * once or queues a request; a request worker then checks the cache again, joins a lookup already
 * running for that host or performs one, stores the list and answers the listeners. Refresh
 * workers serve a second queue, filled by Prepare and by the hourly check, and renew entries
 * without looking at the cache first. Where locks nest, a queue's mutex or the in-flight mutex is
 * taken before the cache lock.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "sdk/base/base.h"
#include "sdk/resolver/c_resolver.h"

namespace resolver_interface {
namespace {

// Lookups wait at most this long per round, which bounds how long a stop
// waits for an idle worker and how late the hourly refresh check runs.
constexpr auto kWorkerRound = std::chrono::milliseconds(200);
constexpr int64_t kRefreshSeconds = 3600;

// On success the shared list owns the getaddrinfo result and frees it with the last holder; on
// failure *result is left untouched.
int SystemLookup(const char* host, const addrinfo* hints, AddrInfoList* result) {
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host, nullptr, hints, &res);
  if (rc != 0) return rc;
  *result = AddrInfoList(res, [](const addrinfo* p) { freeaddrinfo(const_cast<addrinfo*>(p)); });
  return 0;
}

// The hook objects are created on first use and never deleted, so a worker still running at
// process exit can use them.
std::mutex& HooksMutex() {
  static auto* m = new std::mutex();
  return *m;
}
IResolverInterface::LookupFunction& LookupHook() {
  static auto* f = new IResolverInterface::LookupFunction();
  return *f;
}
std::vector<std::string>& HostTableHook() {
  static auto* t = new std::vector<std::string>();
  return *t;
}

// The hook is copied under the mutex and called outside it, so a slow lookup does not block
// SetLookupFunction, and replacing the hook cannot destroy a function in use.
int ProcessLookup(const char* host, const addrinfo* hints, AddrInfoList* result) {
  IResolverInterface::LookupFunction f;
  {
    std::lock_guard<std::mutex> lock(HooksMutex());
    f = LookupHook();
  }
  return f ? f(host, hints, result) : SystemLookup(host, hints, result);
}

// EAI_SYSTEM means that the real reason is in errno, which the caller must have saved before other
// calls could change it.
std::string ErrorText(int code, int saved_errno) {
  if (code == EAI_SYSTEM) return std::strerror(saved_errno);
  return gai_strerror(code);
}

}  // namespace

// ---------------------------------------------------------------- CResolver

addrinfo CResolver::StandardHints() {
  addrinfo hints{};
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = 0;
  return hints;
}

CResolver::CResolver(int32_t n, Options options) : options_(std::move(options)) {
  if (n < 1) n = 1;  // with no request worker a miss would never be answered
  // Set before the threads start, because the refresh workers read it in their first check.
  last_refresh_ = NowSeconds();
  try {
    for (int32_t i = 0; i < n; ++i) request_workers_.emplace_back([this] { WorkerLoop(false); });
    for (int i = 0; i < 2; ++i) refresh_workers_.emplace_back([this] { WorkerLoop(true); });
    started_ = true;
  } catch (const std::system_error& e) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[Resolver]cannot create a worker thread: %s", e.what());
    // Ends the threads that did start; they stay in the vectors for the destructor to join.
    stop_ = true;
  }
}

CResolver::~CResolver() {
  stop_ = true;
  // Waking the workers only shortens the wait; each also sees the flag at its
  // next 200 ms round.
  {
    // Holding the mutex keeps the notify from falling between a worker's test of stop_ and its
    // wait, where it would be lost.
    std::lock_guard<std::mutex> lock(requests_.mutex);
    requests_.cv.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(refreshes_.mutex);
    refreshes_.cv.notify_all();
  }
  // The workers use the queues, the cache and the options, so they must have ended before any
  // member goes away.
  for (auto& t : request_workers_) t.join();
  for (auto& t : refresh_workers_) t.join();
  std::unique_lock<std::shared_mutex> lock(cache_lock_);
  cache_.clear();
}

int64_t CResolver::NowSeconds() const {
  if (options_.clock_seconds) return options_.clock_seconds();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

AddrInfoList CResolver::FindCached(const std::string& host) {
  std::shared_lock<std::shared_mutex> lock(cache_lock_);
  auto it = cache_.find(host);
  return it == cache_.end() ? nullptr : it->second;
}

int32_t CResolver::Resolve(const char* host, const addrinfo* hints,
                           std::shared_ptr<IResolverResultNotic> notic, void* user,
                           AddrInfoList* out) {
  if (host == nullptr || out == nullptr) return -1;
  std::string name(host);
  // A hit ignores the hints, since the cache is keyed by host alone.
  if (AddrInfoList hit = FindCached(name)) {
    *out = std::move(hit);
    return 0;
  }
  out->reset();
  Request r;
  r.host = std::move(name);
  // Kept as a weak pointer, so a waiting request does not keep its listener alive.
  r.listener = notic;
  // Only the selecting fields of the hints travel; getaddrinfo wants the rest zero.
  r.hints = hints ? addrinfo{} : StandardHints();
  if (hints) {
    r.hints.ai_flags = hints->ai_flags;
    r.hints.ai_family = hints->ai_family;
    r.hints.ai_socktype = hints->ai_socktype;
    r.hints.ai_protocol = hints->ai_protocol;
  }
  r.user = user;
  {
    std::lock_guard<std::mutex> lock(requests_.mutex);
    requests_.records.push_back(std::move(r));
  }
  requests_.cv.notify_one();
  return 0;
}

void CResolver::QueueHosts(const std::vector<std::string>& hosts) {
  for (const std::string& host : hosts) {
    Request r;
    r.host = host;
    r.hints = StandardHints();
    {
      std::lock_guard<std::mutex> lock(refreshes_.mutex);
      refreshes_.records.push_back(std::move(r));
    }
    refreshes_.cv.notify_one();
  }
}

// Runs one worker on one of the two queues. The queue's mutex is held except while a record is
// served, so callers can add records during a slow lookup.
void CResolver::WorkerLoop(bool refresh) {
  base::SetThreadName("DnsResolution");
  Queue& q = refresh ? refreshes_ : requests_;
  std::unique_lock<std::mutex> lock(q.mutex);
  while (!stop_) {
    // The predicate runs with the mutex held, before waiting and after each wake or timeout, which
    // gives RefreshCheck the lock it needs and repeats it while the worker is idle.
    bool ready = q.cv.wait_until(lock, std::chrono::steady_clock::now() + kWorkerRound, [&] {
      if (refresh) RefreshCheck();
      return !q.records.empty() || stop_;
    });
    if (!ready) continue;
    // stop_ is tested between records, so a stop leaves the rest of the queue unserved.
    while (!q.records.empty() && !stop_) {
      Request r = std::move(q.records.front());
      q.records.pop_front();
      lock.unlock();
      if (refresh) {
        ServeRefresh(r);
      } else {
        ServeRequest(std::move(r));
      }
      lock.lock();
    }
  }
}

void CResolver::RefreshCheck() {
  std::unique_lock<std::shared_mutex> lock(cache_lock_);
  int64_t now = NowSeconds();
  // Exactly 3600 seconds is still too early; 3601 starts a refresh.
  if (now - last_refresh_ <= kRefreshSeconds) return;
  // Updated before the locks are released, so the other refresh worker finds no time elapsed and
  // does not queue the cache twice.
  last_refresh_ = now;
  for (const auto& entry : cache_) {
    Request r;
    r.host = entry.first;
    r.hints = StandardHints();
    // Pushed directly because the caller already holds this queue's mutex; locking it again would
    // deadlock.
    refreshes_.records.push_back(std::move(r));
  }
  refreshes_.cv.notify_one();  // the other refresh worker may help
  base::LogWrite(base::LOG_LEVEL_INFO, "[Resolver]Refresh dns cache");
}

// Only a successful lookup reaches the cache, so after a failed refresh the host keeps its
// previous list.
AddrInfoList CResolver::LookUp(const Request& request) {
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[Resolver][TimeConsumingFlag]begin dns [%s]",
                 request.host.c_str());
  AddrInfoList list;
  // Cleared so that an old error is not reported as this lookup's, and saved right after the call,
  // before logging can change it.
  errno = 0;
  int rc = options_.lookup ? options_.lookup(request.host.c_str(), &request.hints, &list)
                           : ProcessLookup(request.host.c_str(), &request.hints, &list);
  int saved_errno = errno;
  if (rc != 0 || !list) {
    if (rc == 0) rc = EAI_FAIL;  // a lookup that claims success without a list
    base::LogWrite(base::LOG_LEVEL_ERROR, "[Resolver]getaddrinfo[%s] failed[%d]:%s",
                   request.host.c_str(), rc, ErrorText(rc, saved_errno).c_str());
    list.reset();
  } else {
    Store(request.host, list);
  }
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[Resolver][TimeConsumingFlag]end dns [%s]",
                 request.host.c_str());
  return list;
}

void CResolver::Store(const std::string& host, AddrInfoList list) {
  std::string ipv4, ipv6;
  // The text is only for the log and is built before the exclusive lock, which keeps readers
  // waiting less.
  Parse(list.get(), ipv4, ipv6);
  std::unique_lock<std::shared_mutex> lock(cache_lock_);
  // The old list is only released here; callers still holding it keep it.
  cache_[host] = std::move(list);
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[Resolver]Cache Dns [%s]->[%s][%s]", host.c_str(),
                 ipv4.c_str(), ipv6.c_str());
}

void CResolver::Answer(const Request& request, const AddrInfoList& answer) {
  // The locked pointer keeps the listener alive for the whole call; a listener already gone is
  // skipped.
  if (auto listener = request.listener.lock()) {
    listener->OnResolverNotic(request.host.c_str(), answer, request.user);
  }
}

void CResolver::ServeRequest(Request request) {
  AddrInfoList hit;
  {
    std::lock_guard<std::mutex> lock(inflight_mutex_);
    // Checked under the in-flight lock: a finishing lookup stores its list
    // before it leaves the in-flight map, so a request either finds the
    // answer in the cache or joins the running lookup.
    hit = FindCached(request.host);
    if (!hit) {
      auto it = inflight_.find(request.host);
      if (it != inflight_.end()) {
        // This worker is free again; the one running the lookup will answer the request.
        it->second.push_back(std::move(request));
        return;
      }
      // The empty entry marks the lookup as running, so later requests for the host join it.
      inflight_.emplace(request.host, std::vector<Request>());
    }
  }
  if (hit) {
    Answer(request, hit);
    return;
  }
  AddrInfoList answer = LookUp(request);
  std::vector<Request> joined;
  {
    std::lock_guard<std::mutex> lock(inflight_mutex_);
    // The entry is certain to exist, as only the worker that added it removes it. Taking the
    // joined requests and erasing under one lock leaves no gap in which a request could join
    // unanswered.
    auto it = inflight_.find(request.host);
    joined = std::move(it->second);
    inflight_.erase(it);
  }
  Answer(request, answer);
  // With three requests for one host, one lookup gives three answers; if it fails, all three get
  // an empty list.
  for (const Request& r : joined) Answer(r, answer);
}

// Leaves out the request that started the lookup, so 0 can also mean a lookup that nobody has
// joined.
size_t CResolver::JoinedRequests(const std::string& host) {
  std::lock_guard<std::mutex> lock(inflight_mutex_);
  auto it = inflight_.find(host);
  return it == inflight_.end() ? 0 : it->second.size();
}

// Bypasses the in-flight map, so it can overlap a request's lookup of the same host. Refresh
// records carry no listener, so the answer only matters for the cache.
void CResolver::ServeRefresh(const Request& request) {
  AddrInfoList answer = LookUp(request);
  Answer(request, answer);
}

// ---------------------------------------------------------------- statics

std::shared_ptr<IResolverInterface> IResolverInterface::GetResolverInstance(int32_t n) {
  static std::mutex mutex;
  // Never destroyed: its workers may still run while the process exits.
  static auto* instance = new std::shared_ptr<CResolver>();
  std::lock_guard<std::mutex> lock(mutex);
  if (!*instance) {
    auto created = std::make_shared<CResolver>(n, CResolver::Options{});
    // The stored pointer stays empty, so the next call tries again.
    if (!created->started()) return nullptr;
    *instance = std::move(created);
  }
  return *instance;
}

void IResolverInterface::Prepare(int32_t n) {
  // The cast holds because the instance is always created as a CResolver.
  auto resolver = std::static_pointer_cast<CResolver>(GetResolverInstance(n));
  if (!resolver) return;
  std::vector<std::string> table;
  {
    std::lock_guard<std::mutex> lock(HooksMutex());
    table = HostTableHook();
  }
  resolver->QueueHosts(table.empty() ? GetBuiltInHostTable() : table);
}

void IResolverInterface::Parse(const addrinfo* list, std::string& ipv4, std::string& ipv6) {
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr) continue;
    char text[65] = {};
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      // If the conversion fails, the string keeps its earlier value.
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) ipv4 = text;
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) ipv6 = text;
    }
  }
}

// Takes effect from the next lookup, since the hook is read afresh for each one.
void IResolverInterface::SetLookupFunction(LookupFunction lookup) {
  std::lock_guard<std::mutex> lock(HooksMutex());
  LookupHook() = std::move(lookup);
}

// Read only when Prepare runs; hosts already queued are not affected.
void IResolverInterface::SetHostTable(std::vector<std::string> hosts) {
  std::lock_guard<std::mutex> lock(HooksMutex());
  HostTableHook() = std::move(hosts);
}

}  // namespace resolver_interface
