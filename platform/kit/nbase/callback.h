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
// (windows live on the UI thread and bind their work there).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace nbase {

using StdClosure = std::function<void()>;

// The object whose lifetime weak callbacks follow. It carries no data.
class WeakFlag {};

template <typename T>
class WeakCallback {
 public:
  WeakCallback() = default;
  WeakCallback(const std::weak_ptr<WeakFlag>& flag, const T& t) : weak_flag_(flag), t_(t) {}
  WeakCallback(const std::weak_ptr<WeakFlag>& flag, T&& t) : weak_flag_(flag), t_(std::move(t)) {}
  // A weak callback over a lambda converts to one over a StdClosure.
  template <typename U, typename = std::enable_if_t<!std::is_same_v<U, T> && std::is_constructible_v<T, const U&>>>
  WeakCallback(const WeakCallback<U>& other) : weak_flag_(other.weak_flag()), t_(other.callable()) {}

  // Calls the wrapped closure when its owner still lives; otherwise returns
  // a value-initialised result (nothing for void).
  template <typename... Args>
  auto operator()(Args&&... args) const -> decltype(std::declval<const T&>()(std::forward<Args>(args)...)) {
    using R = decltype(std::declval<const T&>()(std::forward<Args>(args)...));
    // Keeping the flag alive for the duration of the call does not keep the
    // owner alive, but it makes the check and the call see the same flag.
    std::shared_ptr<WeakFlag> alive = weak_flag_.lock();
    if (!alive) {
      if constexpr (std::is_void_v<R>) {
        return;
      } else {
        return R{};
      }
    }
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

  std::weak_ptr<WeakFlag> GetWeakFlag() {
    std::lock_guard<std::mutex> lock(flag_mutex_);
    if (!weak_flag_) weak_flag_ = std::make_shared<WeakFlag>();
    return weak_flag_;
  }

 protected:
  // Drops the current flag: every callback made so far does nothing from
  // now on. Callbacks made afterwards get a new flag.
  void ResetWeakFlag() {
    std::shared_ptr<WeakFlag> old;
    {
      std::lock_guard<std::mutex> lock(flag_mutex_);
      old.swap(weak_flag_);
    }
  }
  bool HasWeakFlag() {
    std::lock_guard<std::mutex> lock(flag_mutex_);
    return weak_flag_ != nullptr;
  }

 private:
  std::mutex flag_mutex_;
  std::shared_ptr<WeakFlag> weak_flag_;
};

// A cancellation flag that is separate from its owner's own lifetime: an
// object keeps one per group of callbacks it may want to drop together
// (a countdown, a delayed retry) without dropping its other callbacks.
class WeakCallbackFlag final : public SupportWeakCallback {
 public:
  // Every callback bound to this flag so far does nothing from now on.
  void Cancel() { ResetWeakFlag(); }
  // True while callbacks made from this flag are live.
  bool HasUsed() { return HasWeakFlag(); }
};

}  // namespace nbase
