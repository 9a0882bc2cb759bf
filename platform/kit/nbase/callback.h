// Closures and weak callbacks of the kit's base library.
//
// A weak callback wraps a closure together with a weak reference to a flag
// owned by some object (a window, a control, a service). Once the owner is
// destroyed, or the flag is cancelled, running the callback does nothing and
// returns a default value. This is how work posted to another thread is
// dropped when the object it was meant for has gone in the meantime.
//
// Thread notes: creating weak callbacks and running them may happen on any
// thread. The check "is the owner still alive" and the call are not atomic
// with respect to the owner's destruction on another thread; objects that are
// destroyed on one thread should have their callbacks run on that same thread
// (windows live on the UI thread and bind their work there). An object that
// other threads do call back while it is destroyed on its own thread retires
// its flag first thing in its destructor: that refuses new callbacks and
// waits for those already running elsewhere.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace nbase {

using StdClosure = std::function<void()>;

namespace detail {
// How many callbacks of one flag are running, and whether its owner has
// retired it. Kept apart from the flag so that a callback can still count
// itself out after the flag (and its owner) are gone.
struct CallState {
  std::atomic<int> running{0};
  std::atomic<bool> retired{false};
};
}  // namespace detail

// The object whose lifetime weak callbacks follow. Only its owner holds it
// for good: a running callback does not keep it (nor the owner) alive, so
// that code that checks its own weak reference sees the owner's end at once.
class WeakFlag {
 public:
  const std::shared_ptr<detail::CallState> state = std::make_shared<detail::CallState>();
};

namespace detail {
// The callback states this thread is inside, innermost last: a thread that
// retires a flag while one of its own callbacks runs must not wait for
// itself.
inline thread_local std::vector<const CallState*> running_states;

// Refuses further calls of `state`, then waits until no thread but this one
// runs one. False when the limit passed first.
inline bool RetireAndWait(const std::shared_ptr<CallState>& state, std::chrono::milliseconds limit) {
  if (!state) return true;
  state->retired.store(true);
  const int mine = static_cast<int>(std::count(running_states.begin(), running_states.end(), state.get()));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (state->running.load() > mine) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
}  // namespace detail

template <typename T>
class WeakCallback {
 public:
  WeakCallback() = default;
  WeakCallback(const std::weak_ptr<WeakFlag>& flag, const T& t) : weak_flag_(flag), t_(t) {}
  WeakCallback(const std::weak_ptr<WeakFlag>& flag, T&& t) : weak_flag_(flag), t_(std::move(t)) {}
  // A weak callback over a lambda converts to one over a StdClosure.
  template <typename U, typename = std::enable_if_t<!std::is_same_v<U, T> && std::is_constructible_v<T, const U&>>>
  WeakCallback(const WeakCallback<U>& other) : weak_flag_(other.weak_flag()), t_(other.callable()) {}

  // Calls the wrapped closure when its owner still lives and has not retired
  // the flag; otherwise returns a value-initialised result (nothing for void).
  template <typename... Args>
  auto operator()(Args&&... args) const -> decltype(std::declval<const T&>()(std::forward<Args>(args)...)) {
    using R = decltype(std::declval<const T&>()(std::forward<Args>(args)...));
    std::shared_ptr<detail::CallState> state;
    if (std::shared_ptr<WeakFlag> alive = weak_flag_.lock()) state = alive->state;
    if (state) {
      // Counted in before the retired check: an owner that retires after
      // this point waits for the call.
      state->running.fetch_add(1);
      if (state->retired.load()) {
        state->running.fetch_sub(1);
        state.reset();
      }
    }
    if (!state) {
      if constexpr (std::is_void_v<R>) {
        return;
      } else {
        return R{};
      }
    }
    detail::running_states.push_back(state.get());
    struct Leave {
      detail::CallState* state;
      ~Leave() {
        detail::running_states.pop_back();
        state->running.fetch_sub(1);
      }
    } leave{state.get()};
    return t_(std::forward<Args>(args)...);
  }

  bool Expired() const { return weak_flag_.expired(); }
  const std::weak_ptr<WeakFlag>& weak_flag() const { return weak_flag_; }
  const T& callable() const { return t_; }

 private:
  std::weak_ptr<WeakFlag> weak_flag_;
  T t_;
};

// Base of every object that hands out weak callbacks. Copying an object does
// not share its flag: the copy's callbacks follow the copy.
class SupportWeakCallback {
 public:
  using _TyWeakFlag = std::weak_ptr<WeakFlag>;

  SupportWeakCallback() = default;
  SupportWeakCallback(const SupportWeakCallback&) {}
  SupportWeakCallback& operator=(const SupportWeakCallback&) { return *this; }
  virtual ~SupportWeakCallback() = default;

  template <typename CallbackType>
  auto ToWeakCallback(CallbackType&& closure) -> WeakCallback<std::decay_t<CallbackType>> {
    return WeakCallback<std::decay_t<CallbackType>>(GetWeakFlag(), std::forward<CallbackType>(closure));
  }

  // Empty (every callback made from it does nothing) once the flag is retired.
  std::weak_ptr<WeakFlag> GetWeakFlag() {
    std::lock_guard<std::mutex> lock(flag_mutex_);
    if (retired_) return {};
    if (!weak_flag_) weak_flag_ = std::make_shared<WeakFlag>();
    return weak_flag_;
  }

 protected:
  // For the start of a destructor: every callback made so far does nothing
  // from now on, no new one will run, and callbacks already running on other
  // threads are waited for, so that none of them sees the object half
  // destroyed. False when one was still running after `limit`.
  bool RetireWeakFlag(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::shared_ptr<WeakFlag> old;
    {
      std::lock_guard<std::mutex> lock(flag_mutex_);
      retired_ = true;
      old.swap(weak_flag_);
    }
    return detail::RetireAndWait(old ? old->state : nullptr, limit);
  }

  // Drops the current flag: every callback made so far does nothing from
  // now on. Callbacks made afterwards get a new flag.
  void ResetWeakFlag() { TakeWeakFlag(); }
  // Drops the current flag and hands it over (empty if none was made).
  std::shared_ptr<WeakFlag> TakeWeakFlag() {
    std::shared_ptr<WeakFlag> old;
    std::lock_guard<std::mutex> lock(flag_mutex_);
    old.swap(weak_flag_);
    return old;
  }
  bool HasWeakFlag() {
    std::lock_guard<std::mutex> lock(flag_mutex_);
    return weak_flag_ != nullptr;
  }

 private:
  std::mutex flag_mutex_;
  std::shared_ptr<WeakFlag> weak_flag_;
  bool retired_ = false;
};

// A cancellation flag that is separate from its owner's own lifetime: an
// object keeps one per group of callbacks it may want to drop together
// (a countdown, a delayed retry) without dropping its other callbacks.
class WeakCallbackFlag final : public SupportWeakCallback {
 public:
  // Every callback bound to this flag so far does nothing from now on.
  void Cancel() { ResetWeakFlag(); }
  // Cancel, then wait (at most `limit`) for callbacks of this flag still
  // running on other threads. New callbacks may be made afterwards.
  bool CancelAndWait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::shared_ptr<WeakFlag> old = TakeWeakFlag();
    return detail::RetireAndWait(old ? old->state : nullptr, limit);
  }
  // True while callbacks made from this flag are live.
  bool HasUsed() { return HasWeakFlag(); }
};

}  // namespace nbase
