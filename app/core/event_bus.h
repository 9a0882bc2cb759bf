// Named events between windows and services that do not know each other.
//
// There is one bus per payload signature (EventBus<>, EventBus<int>, ...),
// each a process-wide instance. Posting a name calls every callback
// subscribed to it on that bus, in subscription-id order, on the posting
// thread, each with its own copy of the payload.
//
// Locking: deliveries on one bus never overlap. A subscription or removal
// from another thread waits until the running delivery ends. A callback may
// itself post, subscribe or unsubscribe on the same bus: delivery runs over
// a snapshot of the subscribers, a subscription made during a delivery is
// not called by it, and one removed during a delivery is skipped by it from
// then on. Callbacks that touch a window post that work to thread 0.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>
#include <functional>

// The event names; each lives on exactly one bus.
// EventBus<>
inline constexpr char EVENT_APP_EXIT[] = "EVENT_APP_EXIT";
inline constexpr char EVENT_CLOSE_SELECTED_PAD[] = "EVENT_CLOSE_SELECTED_PAD";
inline constexpr char EVENT_CREATE_MACHINE[] = "EVENT_CREATE_MACHINE";
inline constexpr char EVENT_EXIT_LOGIN[] = "EVENT_EXIT_LOGIN";
inline constexpr char EVENT_REFRESH_AUTHORIZATION_MANAGEMENT[] = "EVENT_REFRESH_AUTHORIZATION_MANAGEMENT";
inline constexpr char EVENT_REQ_PADINFOLIST[] = "EVENT_REQ_PADINFOLIST";
inline constexpr char EVENT_SELECT_ITEM[] = "EVENT_SELECT_ITEM";
inline constexpr char EVENT_STOP_SYNC[] = "EVENT_STOP_SYNC";
inline constexpr char EVENT_SWITCH_ACCOUNTS[] = "EVENT_SWITCH_ACCOUNTS";
inline constexpr char EVENT_UPDATE_GROUP_LIST[] = "EVENT_UPDATE_GROUP_LIST";
// EventBus<int>
inline constexpr char EVENT_CLOSE_SYNC[] = "EVENT_CLOSE_SYNC";
inline constexpr char EVENT_EXPAND_SPACE[] = "EVENT_EXPAND_SPACE";
inline constexpr char EVENT_FILTER_PHONE_LIST[] = "EVENT_FILTER_PHONE_LIST";
inline constexpr char EVENT_MACRO_END_UPDATE[] = "EVENT_MACRO_END_UPDATE";
inline constexpr char EVENT_MACRO_START_UPDATE[] = "EVENT_MACRO_START_UPDATE";
inline constexpr char EVENT_TASK_DETAILS[] = "EVENT_TASK_DETAILS";
inline constexpr char EVENT_UPDATE_CONFIG[] = "EVENT_UPDATE_CONFIG";
// EventBus<std::string>
inline constexpr char EVENT_BIG_CUSTOMER[] = "EVENT_BIG_CUSTOMER";
// EventBus<std::wstring>
inline constexpr char EVENT_CLIPBOARD_ADD[] = "EVENT_CLIPBOARD_ADD";
inline constexpr char EVENT_NETWORK_ERROR[] = "EVENT_NETWORK_ERROR";
// The service answers again while a network error is told.
inline constexpr char EVENT_NETWORK_RECOVERED[] = "EVENT_NETWORK_RECOVERED";
inline constexpr char EVENT_TOKEN_EXPIRE[] = "EVENT_TOKEN_EXPIRE";
// EventBus<int, std::wstring, int>: equipment id, message, display time in ms
inline constexpr char EVENT_UPLOAD_UPDATE[] = "EVENT_UPLOAD_UPDATE";
// EventBus<int, int, int>: equipment id first
inline constexpr char EVENT_RENEW_MACHINE[] = "EVENT_RENEW_MACHINE";
inline constexpr char EVENT_UPDATE_MACHINE[] = "EVENT_UPDATE_MACHINE";

template <typename... Args>
class EventBus {
 public:
  using Callback = std::function<void(Args...)>;

  // The bus of this payload signature. It is never destroyed, so threads
  // that still post while the process exits find it alive.
  static EventBus& getInstance() {
    static EventBus* bus = new EventBus;
    return *bus;
  }

  // Subscribes a copy of the callback; returns its id (the first is 1).
  int addEvent(const std::string& name, Callback callback) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int id = ++last_id_;
    auto entry = std::make_shared<Entry>();
    entry->callback = std::move(callback);
    handlers_[name][id] = std::move(entry);
    return id;
  }

  // Calls every callback of the name, in id order. Nothing for a name
  // without subscribers. An exception from a callback ends the delivery
  // and reaches the poster; the bus stays usable.
  void postEvent(const std::string& name, const Args&... args) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = handlers_.find(name);
    if (it == handlers_.end() || it->second.empty()) return;
    std::vector<std::shared_ptr<Entry>> snapshot;
    snapshot.reserve(it->second.size());
    for (const auto& [id, entry] : it->second) snapshot.push_back(entry);
    for (const auto& entry : snapshot) {
      if (entry->removed) continue;
      // The payload is taken by value: every callback gets its own copy.
      entry->callback(args...);
    }
  }

  // Removes one subscription; an unknown name or id is ignored.
  void removeEvent(const std::string& name, int id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return;
    auto found = it->second.find(id);
    if (found == it->second.end()) return;
    found->second->removed = true;
    it->second.erase(found);
  }

  // Number of live subscriptions of a name (for diagnostics and tests).
  size_t subscriberCount(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = handlers_.find(name);
    return it == handlers_.end() ? 0 : it->second.size();
  }

 private:
  struct Entry {
    Callback callback;
    bool removed = false;  // read and written under mutex_ only
  };

  EventBus() = default;

  // Held for a whole delivery, so deliveries never overlap and other threads'
  // changes wait for it; recursive, so a callback may use the same bus.
  std::recursive_mutex mutex_;
  std::unordered_map<std::string, std::map<int, std::shared_ptr<Entry>>> handlers_;
  int last_id_ = 0;
};

// What a window keeps for each subscription it made.
struct EventSubscription {
  std::string name;
  int id = 0;
};

// Removes a subscription from the bus its event name lives on (by the
// vocabulary above). False for a name that is on no bus.
bool removeEventSubscription(const EventSubscription& subscription);
