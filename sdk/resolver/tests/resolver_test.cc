/*
 * Exercises the DNS resolver without a network: lookups go to an in-memory name service, and the
 * fixture's clock moves only when a test moves it. A test sets answers, asks the resolver for a
 * host, and gets the list either at once through the out parameter or later through a listener
 * called from a resolver thread. Tests synchronise by waiting on recorded lookup calls, on
 * delivered results, or by polling until the cache answers. The last test uses the process-wide
 * resolver instead of the fixture's, so its lookup function has to be installed before that
 * resolver is created.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/resolver/c_resolver.h"
#include "sdk/resolver/resolver.h"

namespace resolver_interface {
namespace {

using namespace std::chrono_literals;
// Every wait ends as soon as its condition holds; the limit is generous, for a
// loaded machine.
constexpr auto kDeadline = 30s;

// Builds an address list from address texts, as a lookup would return it.
AddrInfoList MakeList(const std::vector<std::string>& addresses) {
  // Keeps each entry next to the storage its ai_addr points at, so a single allocation owns the
  // whole list.
  struct Node {
    addrinfo ai{};
    sockaddr_storage ss{};
  };
  // Sized once and never grown: the ai_addr and ai_next pointers set below point into this vector,
  // and a reallocation would leave them dangling.
  auto* nodes = new std::vector<Node>(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    Node& n = (*nodes)[i];
    n.ai.ai_socktype = SOCK_STREAM;
    n.ai.ai_addr = reinterpret_cast<sockaddr*>(&n.ss);
    if (addresses[i].find(':') == std::string::npos) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&n.ss);
      sin->sin_family = AF_INET;
      inet_pton(AF_INET, addresses[i].c_str(), &sin->sin_addr);
      n.ai.ai_family = AF_INET;
      n.ai.ai_addrlen = sizeof(sockaddr_in);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&n.ss);
      sin6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, addresses[i].c_str(), &sin6->sin6_addr);
      n.ai.ai_family = AF_INET6;
      n.ai.ai_addrlen = sizeof(sockaddr_in6);
    }
    // The last node keeps the null ai_next from its initialiser, which ends the list. With three
    // addresses, node 0 links to 1, 1 to 2, and 2 to nothing.
    if (i + 1 < addresses.size()) n.ai.ai_next = &(*nodes)[i + 1].ai;
  }
  // front() is undefined on an empty vector, so no addresses gives a null list.
  if (nodes->empty()) {
    delete nodes;
    return nullptr;
  }
  // The deleter ignores the pointer it is given: that addrinfo lies inside the vector, so the
  // vector is what must be deleted.
  return AddrInfoList(&nodes->front().ai, [nodes](const addrinfo*) { delete nodes; });
}

// Returns an empty string for a null list or one without an IPv4 entry, because Parse leaves v4 as
// it was. Polling code can therefore call it before an answer has arrived.
std::string Ipv4Of(const addrinfo* list) {
  std::string v4, v6;
  IResolverInterface::Parse(list, v4, v6);
  return v4;
}

// A name service that knows only what a test tells it; it can hold a lookup
// "running" until the test releases it.
class FakeDns {
 public:
  // The call is recorded and announced before the hold is checked, so WaitCalls and WaitTotal
  // report lookups that have begun, not ones that have finished. A test that needs the result has
  // to wait for it separately.
  int Lookup(const char* host, const addrinfo*, AddrInfoList* out) {
    std::unique_lock<std::mutex> lock(m_);
    calls_[host]++;
    order_.push_back(host);
    cv_.notify_all();
    // Waiting gives up m_, so other hosts can be looked up and the test can still change answers.
    // There is no deadline here: a held host needs a Release, or the worker stays blocked and
    // joining it never ends.
    cv_.wait(lock, [&] { return held_.count(host) == 0; });
    // The answer is read after the hold, so one set while the lookup was held is the one returned.
    auto it = answers_.find(host);
    if (it == answers_.end()) return EAI_NONAME;
    *out = MakeList(it->second);
    return 0;
  }
  IResolverInterface::LookupFunction Function() {
    // Captures this without owning it, so the FakeDns must outlive every resolver thread that can
    // still call the function.
    return [this](const char* h, const addrinfo* hints, AddrInfoList* out) { return Lookup(h, hints, out); };
  }
  void Answer(const std::string& host, std::vector<std::string> addresses) {
    std::lock_guard<std::mutex> lock(m_);
    answers_[host] = std::move(addresses);
  }
  void Forget(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_);
    answers_.erase(host);
  }
  void Hold(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_);
    held_.insert(host);
  }
  void Release(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_);
    // Holds are a set, not a count: one Release undoes any number of Holds of the same host.
    held_.erase(host);
    cv_.notify_all();
  }
  int Calls(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_);
    return calls_[host];
  }
  bool WaitCalls(const std::string& host, int n) {
    std::unique_lock<std::mutex> lock(m_);
    // Counts run from construction and are never reset, so a test waiting for a repeat lookup asks
    // for the running total: 2 for the first refresh after the initial fill.
    return cv_.wait_for(lock, kDeadline, [&] { return calls_[host] >= n; });
  }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> lock(m_);
    return order_;
  }
  bool WaitTotal(size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, kDeadline, [&] { return order_.size() >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> answers_;
  std::map<std::string, int> calls_;
  std::vector<std::string> order_;
  std::set<std::string> held_;
};

class Listener : public IResolverResultNotic {
 public:
  struct Got {
    std::string host;
    AddrInfoList list;
    void* user;
  };
  void OnResolverNotic(const char* host, AddrInfoList result, void* user) override {
    std::lock_guard<std::mutex> lock(m_);
    // The host is copied into a std::string here, so the record doesn't depend on the caller's
    // buffer after the call.
    got_.push_back({host, std::move(result), user});
    cv_.notify_all();
  }
  bool WaitCount(size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, kDeadline, [&] { return got_.size() >= n; });
  }
  // Returns a copy taken under the lock, so a test can read it while further results arrive.
  std::vector<Got> Got_() {
    std::lock_guard<std::mutex> lock(m_);
    return got_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Got> got_;
};

// Polls f on the calling thread, at least once, until it is true or the deadline passes. f may
// have side effects: many callers issue a Resolve on each round and test what it returned.
template <typename F>
bool Eventually(F f) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CResolver::Options options;
    options.lookup = dns_.Function();
    // Time stands still until a test adds to now_, which is atomic because the resolver may read
    // it from its own threads.
    options.clock_seconds = [this] { return now_.load(); };
    resolver_ = std::make_shared<CResolver>(3, std::move(options));
    ASSERT_TRUE(resolver_->started());
  }
  void TearDown() override {
    resolver_.reset();  // joins the workers before dns_ goes
  }
  int32_t Resolve(const char* host, std::shared_ptr<IResolverResultNotic> listener, AddrInfoList* out,
                  void* user = nullptr) {
    addrinfo hints = CResolver::StandardHints();
    return resolver_->Resolve(host, &hints, std::move(listener), user, out);
  }

  FakeDns dns_;
  std::atomic<int64_t> now_{1'700'000'000};
  std::shared_ptr<CResolver> resolver_;
};

TEST_F(ResolverTest, RequestsWhileALookupRunsShareIt) {
  dns_.Answer("shared.test", {"10.0.0.7"});
  dns_.Hold("shared.test");
  auto first = std::make_shared<Listener>();
  auto second = std::make_shared<Listener>();
  int tag1 = 1, tag2 = 2;
  // Starts non-null so that the check after Resolve proves a miss clears out, rather than leaving
  // it untouched.
  AddrInfoList out = MakeList({"192.0.2.1"});
  ASSERT_EQ(Resolve("shared.test", first, &out, &tag1), 0);
  EXPECT_EQ(out, nullptr);
  ASSERT_TRUE(dns_.WaitCalls("shared.test", 1));
  ASSERT_EQ(Resolve("shared.test", second, &out, &tag2), 0);
  EXPECT_EQ(out, nullptr);
  // Another worker has taken the second request and waits for the running lookup.
  ASSERT_TRUE(Eventually([&] { return resolver_->JoinedRequests("shared.test") == 1; }));
  // Released only after the second request is seen to have joined. Any earlier, it could be
  // answered from the cache and the test would pass without sharing a lookup.
  dns_.Release("shared.test");
  ASSERT_TRUE(first->WaitCount(1));
  ASSERT_TRUE(second->WaitCount(1));
  EXPECT_EQ(dns_.Calls("shared.test"), 1);
  auto a = first->Got_()[0];
  auto b = second->Got_()[0];
  EXPECT_EQ(a.host, "shared.test");
  EXPECT_EQ(a.user, &tag1);
  EXPECT_EQ(b.user, &tag2);
  EXPECT_EQ(Ipv4Of(a.list.get()), "10.0.0.7");
  // Compares pointers: both listeners receive the same list, not two equal ones.
  EXPECT_EQ(a.list, b.list);
}

TEST_F(ResolverTest, CachedAnswerComesAtOnceForAnyHints) {
  dns_.Answer("cached.test", {"10.0.0.1", "2001:db8::1"});
  AddrInfoList out;
  // An empty listener: the request only fills the cache.
  ASSERT_EQ(Resolve("cached.test", nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
  ASSERT_TRUE(Eventually([&] {
    Resolve("cached.test", nullptr, &out);
    return out != nullptr;
  }));
  // The polls above may have come while the lookup was still running; a count of 1 shows that none
  // of them started another.
  int calls = dns_.Calls("cached.test");
  EXPECT_EQ(calls, 1);

  auto listener = std::make_shared<Listener>();
  // Asks for IPv4 only, yet the IPv6 address is expected back too: the cached list is returned
  // whole, whatever the hints.
  addrinfo v4_only{};
  v4_only.ai_family = AF_INET;
  AddrInfoList again;
  ASSERT_EQ(resolver_->Resolve("cached.test", &v4_only, listener, nullptr, &again), 0);
  ASSERT_NE(again, nullptr);
  std::string v4, v6;
  IResolverInterface::Parse(again.get(), v4, v6);
  EXPECT_EQ(v4, "10.0.0.1");
  EXPECT_EQ(v6, "2001:db8::1");
  EXPECT_EQ(dns_.Calls("cached.test"), 1);
  // A hit is delivered through out alone; the listener must not hear of it as well.
  EXPECT_TRUE(listener->Got_().empty());
}

TEST_F(ResolverTest, FailedLookupAnswersEmptyAndIsNotCached) {
  auto listener = std::make_shared<Listener>();
  AddrInfoList out;
  // No answer was set, so the lookup returns EAI_NONAME. Resolve still returns 0, since the
  // request was accepted and the failure arrives through the listener as a null list.
  ASSERT_EQ(Resolve("missing.test", listener, &out), 0);
  ASSERT_TRUE(listener->WaitCount(1));
  EXPECT_EQ(listener->Got_()[0].list, nullptr);
  EXPECT_EQ(listener->Got_()[0].host, "missing.test");
  // Not cached: the next request looks up again.
  ASSERT_EQ(Resolve("missing.test", listener, &out), 0);
  EXPECT_EQ(out, nullptr);
  ASSERT_TRUE(listener->WaitCount(2));
  EXPECT_EQ(dns_.Calls("missing.test"), 2);
}

TEST_F(ResolverTest, NullHostOrOutIsRefused) {
  AddrInfoList out;
  addrinfo hints = CResolver::StandardHints();
  EXPECT_EQ(resolver_->Resolve(nullptr, &hints, nullptr, nullptr, &out), -1);
  EXPECT_EQ(resolver_->Resolve("x.test", &hints, nullptr, nullptr, nullptr), -1);
}

TEST_F(ResolverTest, ReleasedListenerIsNotCalledButCacheFills) {
  dns_.Answer("gone.test", {"10.0.0.9"});
  dns_.Hold("gone.test");
  auto listener = std::make_shared<Listener>();
  std::weak_ptr<Listener> weak = listener;
  AddrInfoList out;
  ASSERT_EQ(Resolve("gone.test", listener, &out), 0);
  ASSERT_TRUE(dns_.WaitCalls("gone.test", 1));
  // Drops the last strong reference while the lookup is held, so the result is certain to arrive
  // after the listener has gone.
  listener.reset();
  EXPECT_TRUE(weak.expired());  // the resolver holds no strong reference
  dns_.Release("gone.test");
  ASSERT_TRUE(Eventually([&] {
    Resolve("gone.test", nullptr, &out);
    return out != nullptr;
  }));
}

TEST_F(ResolverTest, RefreshReplacesEntriesWhileCallersKeepTheirLists) {
  dns_.Answer("moving.test", {"10.0.1.1"});
  dns_.Answer("flaky.test", {"10.0.2.1"});
  AddrInfoList moving, flaky;
  // Only starts the two lookups; moving serves as a throwaway here and is filled properly by the
  // polling below.
  for (const char* host : {"moving.test", "flaky.test"}) Resolve(host, nullptr, &moving);
  ASSERT_TRUE(Eventually([&] {
    Resolve("moving.test", nullptr, &moving);
    Resolve("flaky.test", nullptr, &flaky);
    return moving && flaky;
  }));

  // An hour later the service moved one host and the other fails to resolve.
  dns_.Answer("moving.test", {"10.0.1.2"});
  dns_.Forget("flaky.test");
  // The new answers are in place before the clock moves, so the refresh can't pick up the old
  // ones. The clock goes from 1,700,000,000 to 1,700,003,601, one second past the hour.
  now_ += 3601;
  ASSERT_TRUE(dns_.WaitCalls("moving.test", 2));
  ASSERT_TRUE(dns_.WaitCalls("flaky.test", 2));
  AddrInfoList now_moving;
  // The second lookup has begun but its result may not be stored yet, so the cache is polled until
  // the new address shows.
  ASSERT_TRUE(Eventually([&] {
    Resolve("moving.test", nullptr, &now_moving);
    return Ipv4Of(now_moving.get()) == "10.0.1.2";
  }));
  // The list taken before the refresh is still whole.
  EXPECT_EQ(Ipv4Of(moving.get()), "10.0.1.1");
  // A failed refresh keeps the old entry ...
  AddrInfoList now_flaky;
  Resolve("flaky.test", nullptr, &now_flaky);
  EXPECT_EQ(Ipv4Of(now_flaky.get()), "10.0.2.1");
  // ... and the host is looked up again at the next refresh.
  now_ += 3601;
  // Three lookups in total: the first fill, the failed refresh, and this one.
  ASSERT_TRUE(dns_.WaitCalls("flaky.test", 3));
}

TEST(ResolverParse, LastEntryOfEachKindWins) {
  std::string v4 = "kept", v6 = "kept";
  IResolverInterface::Parse(MakeList({"10.0.0.1", "2001:db8::5", "10.0.0.2"}).get(), v4, v6);
  EXPECT_EQ(v4, "10.0.0.2");
  EXPECT_EQ(v6, "2001:db8::5");

  v4 = "kept";
  v6 = "";
  IResolverInterface::Parse(MakeList({"::1"}).get(), v4, v6);
  EXPECT_EQ(v4, "kept");
  EXPECT_EQ(v6, "::1");

  IResolverInterface::Parse(nullptr, v4, v6);
  EXPECT_EQ(v4, "kept");
  EXPECT_EQ(v6, "::1");
}

// Reads each thread's name from /proc, so it works only on Linux. Returns -1 if the directory
// can't be opened, which matches no expected count.
int CountThreadsNamed(const std::string& name) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // A thread that ends between the listing and this open leaves line empty, so it isn't counted.
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  closedir(dir);
  return count;
}

// The process's own resolver: Prepare creates it and warms it with the
// built-in table, all through the fake lookup.
TEST(ResolverInstance, PrepareWarmsTheBuiltInTable) {
  FakeDns* dns = new FakeDns();  // outlives the immortal resolver's workers
  std::vector<std::string> table = IResolverInterface::GetBuiltInHostTable();
  ASSERT_EQ(table.size(), 73u);
  EXPECT_EQ(std::set<std::string>(table.begin(), table.end()).size(), 73u);
  for (size_t i = 0; i < table.size(); ++i) dns->Answer(table[i], {"10.1.0." + std::to_string(i + 1)});
  IResolverInterface::SetLookupFunction(dns->Function());

  IResolverInterface::Prepare(3);
  ASSERT_TRUE(dns->WaitTotal(73));
  std::vector<std::string> order = dns->Order();
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()),
            std::set<std::string>(table.begin(), table.end()));
  // Together with the equal sets above, a size of 73 means each host was looked up exactly once.
  EXPECT_EQ(order.size(), 73u);

  auto resolver = IResolverInterface::GetResolverInstance(5);
  ASSERT_NE(resolver, nullptr);
  EXPECT_EQ(resolver, IResolverInterface::GetResolverInstance(1));
  // Three request workers from Prepare's n, two refresh workers; 5 added none.
  // (Each names itself once it runs.)
  EXPECT_TRUE(Eventually([] { return CountThreadsNamed("DnsResolution") == 5; }));
  EXPECT_EQ(CountThreadsNamed("DnsResolution"), 5);

  addrinfo hints = CResolver::StandardHints();
  AddrInfoList out;
  ASSERT_TRUE(Eventually([&] {
    resolver->Resolve(table.back().c_str(), &hints, nullptr, nullptr, &out);
    return out != nullptr;
  }));
  EXPECT_EQ(Ipv4Of(out.get()), "10.1.0.73");
  // A lookup that was called is not yet cached: wait for its result.
  AddrInfoList first;
  ASSERT_TRUE(Eventually([&] {
    resolver->Resolve(table.front().c_str(), &hints, nullptr, nullptr, &first);
    return first != nullptr;
  }));
  EXPECT_EQ(Ipv4Of(first.get()), "10.1.0.1");

  // A second Prepare queues the whole table again.
  IResolverInterface::Prepare(3);
  // 146 is twice 73: hosts already in the cache are looked up again too, not skipped.
  ASSERT_TRUE(dns->WaitTotal(146));
}

}  // namespace
}  // namespace resolver_interface
