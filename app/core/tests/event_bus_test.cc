/*
 * Pins the rules of the event buses: one bus per list of argument types, delivery on the posting
 * thread in subscription order, and subscriptions that may change while a delivery runs. Callbacks
 * write into locals of the test, and the checks compare the order and the sums found there. Where
 * threads take part, they are joined before the results are read. The last test goes through a
 * window-like owner that drops its subscriptions in its destructor.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/event_bus.h"
#include "platform/kit/nbase/nbase.h"

namespace {

using namespace std::chrono_literals;

// Each test uses its own event names: the buses are process-wide.
TEST(EventBus, DeliversInSubscriptionOrderOnThePostingThreadWithOwnCopies) {
  auto& bus = EventBus<std::wstring>::getInstance();
  std::vector<std::wstring> seen;
  std::vector<std::thread::id> threads;
  std::vector<int> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(bus.addEvent("T_ORDER", [&, i](std::wstring text) {
      seen.push_back(std::to_wstring(i) + L":" + text);
      threads.push_back(std::this_thread::get_id());
      text = L"changed";  // must not reach the next callback
    }));
  }
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
  std::thread poster([&] { bus.postEvent("T_ORDER", L"网络好像出问题了，请重试"); });
  std::thread::id poster_id = poster.get_id();
  poster.join();
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"0:网络好像出问题了，请重试", L"1:网络好像出问题了，请重试",
                                             L"2:网络好像出问题了，请重试"}));
  for (auto t : threads) EXPECT_EQ(t, poster_id);
  // Nobody subscribed: nothing happens.
  bus.postEvent("T_NOBODY", L"x");
  for (int id : ids) bus.removeEvent("T_ORDER", id);
  bus.removeEvent("T_ORDER", 99999);  // unknown id: ignored
  bus.removeEvent("T_NEVER", 1);      // unknown name: ignored
  seen.clear();
  bus.postEvent("T_ORDER", L"y");
  EXPECT_TRUE(seen.empty());
}

TEST(EventBus, IdsCountPerBusFromOne) {
  // Buses used by no other test, so their counters are fresh.
  struct Tag {};
  // Tag is local to this test, so no other code can name these two bus types and move their
  // counters.
  auto& a = EventBus<Tag>::getInstance();
  auto& b = EventBus<Tag, Tag>::getInstance();
  static int runs = 0;  // the buses keep counting when the test is repeated
  int a1 = a.addEvent("X", [](Tag) {});
  int a2 = a.addEvent("Y", [](Tag) {});
  int b1 = b.addEvent("X", [](Tag, Tag) {});
  // The two subscriptions use different event names, yet the ids follow each other: the counter
  // belongs to the bus, not to the name.
  EXPECT_EQ(a2, a1 + 1);
  // On a repeated run in the same process the first run has used up ids 1 and 2 of the first bus,
  // so a1 is then 3 and only the difference above still holds.
  if (runs++ == 0) {
    EXPECT_EQ(a1, 1);
    EXPECT_EQ(b1, 1);
  }
}

TEST(EventBus, CallbacksMayPostSubscribeAndUnsubscribeOnTheSameBus) {
  auto& bus = EventBus<int>::getInstance();
  std::vector<std::string> log;
  // Captured by reference, because the first callback needs the id of `second`, which is assigned
  // only after that callback was subscribed.
  int second = 0, late = 0;
  int first = bus.addEvent("T_REENTER", [&](int n) {
    log.push_back("first " + std::to_string(n));
    if (n == 1) {
      bus.removeEvent("T_REENTER", second);  // takes effect for this delivery at once
      late = bus.addEvent("T_REENTER", [&](int m) { log.push_back("late " + std::to_string(m)); });
      bus.postEvent("T_REENTER", 2);  // nested delivery on the same bus
    }
  });
  second = bus.addEvent("T_REENTER", [&](int n) { log.push_back("second " + std::to_string(n)); });
  // Posting 1 runs the first callback, which removes `second`, adds `late` and posts 2. The nested
  // delivery reaches the first callback and `late`. Back in the outer delivery `second` is
  // skipped, and `late` does not get the 1 because it was added after that delivery had begun.
  bus.postEvent("T_REENTER", 1);
  EXPECT_EQ(log, (std::vector<std::string>{"first 1", "first 2", "late 2"}));
  // A callback removing itself and its window going away mid-delivery.
  log.clear();
  int self = 0;
  self = bus.addEvent("T_REENTER", [&](int) {
    log.push_back("self");
    bus.removeEvent("T_REENTER", self);
  });
  bus.postEvent("T_REENTER", 3);
  // The second post shows that the removal lasted: "self" appears once, between the two rounds of
  // the other callbacks.
  bus.postEvent("T_REENTER", 3);
  EXPECT_EQ(log, (std::vector<std::string>{"first 3", "late 3", "self", "first 3", "late 3"}));
  bus.removeEvent("T_REENTER", first);
  bus.removeEvent("T_REENTER", late);
  EXPECT_EQ(bus.subscriberCount("T_REENTER"), 0u);
}

TEST(EventBus, RemovalFromAnotherThreadWaitsForTheRunningDelivery) {
  auto& bus = EventBus<int, int, int>::getInstance();
  std::atomic<bool> in_callback{false}, release{false}, removed{false};
  std::atomic<bool> removed_while_running{false};
  int id = bus.addEvent("T_WAIT", [&](int, int, int) {
    in_callback = true;
    // The time limit keeps the test from hanging should `release` never be set.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!release.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (removed.load()) removed_while_running = true;
  });
  std::thread poster([&] { bus.postEvent("T_WAIT", 7, 1, 2); });
  while (!in_callback.load()) std::this_thread::yield();
  std::thread remover([&] {
    // `removed` is set only once removeEvent has returned. A callback that still finds it true at
    // its end proves that the removal did not wait for the delivery.
    bus.removeEvent("T_WAIT", id);
    removed = true;
  });
  // The remover is blocked while the callback runs; let it go a moment later.
  std::this_thread::yield();
  release = true;
  poster.join();
  remover.join();
  EXPECT_FALSE(removed_while_running.load());
  EXPECT_EQ(bus.subscriberCount("T_WAIT"), 0u);
}

// A window subscribes weakly bound callbacks and removes its subscriptions
// when it is destroyed.
class FakeWindow : public nbase::SupportWeakCallback {
 public:
  explicit FakeWindow(int* hits) {
    // A record holds just the event name and the id, not the bus type, so removeEventSubscription
    // has to find the right bus from the name. That is why a name it does not know gives false in
    // the test below.
    subs_.push_back({EVENT_SELECT_ITEM,
                     EventBus<>::getInstance().addEvent(EVENT_SELECT_ITEM, ToWeakCallback([hits] { ++*hits; }))});
    subs_.push_back({EVENT_UPLOAD_UPDATE, EventBus<int, std::wstring, int>::getInstance().addEvent(
                                              EVENT_UPLOAD_UPDATE, ToWeakCallback([hits](int, std::wstring, int ms) {
                                                *hits += ms;
                                              }))});
  }
  ~FakeWindow() override {
    for (const auto& s : subs_) EXPECT_TRUE(removeEventSubscription(s));
  }

 private:
  std::vector<EventSubscription> subs_;
};

TEST(EventBus, ADestroyedWindowLeavesEveryBus) {
  int hits = 0;
  auto window = std::make_unique<FakeWindow>(&hits);
  EventBus<>::getInstance().postEvent(EVENT_SELECT_ITEM);
  EventBus<int, std::wstring, int>::getInstance().postEvent(EVENT_UPLOAD_UPDATE, 5, L"上传完成", 2000);
  // The first event adds 1 and the second adds its last argument, 2000, so the sum shows that each
  // bus delivered once.
  EXPECT_EQ(hits, 2001);
  window.reset();
  EventBus<>::getInstance().postEvent(EVENT_SELECT_ITEM);
  EventBus<int, std::wstring, int>::getInstance().postEvent(EVENT_UPLOAD_UPDATE, 5, L"x", 2000);
  EXPECT_EQ(hits, 2001);
  // An unchanged sum alone would not prove removal, since a weak callback whose window is gone
  // does nothing either. The counts show that the entries themselves have left the buses.
  EXPECT_EQ(EventBus<>::getInstance().subscriberCount(EVENT_SELECT_ITEM), 0u);
  auto& upload_bus = EventBus<int, std::wstring, int>::getInstance();
  EXPECT_EQ(upload_bus.subscriberCount(EVENT_UPLOAD_UPDATE), 0u);
  EXPECT_FALSE(removeEventSubscription({"EVENT_NOT_A_NAME", 1}));
}

}  // namespace
