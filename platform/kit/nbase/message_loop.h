// Message loops of the kit's base library.
//
// A message loop runs closures on one thread, one at a time, in the order
// they were posted; delayed closures run when due, in order of their due
// time (closures due at the same moment keep their posting order). Any
// thread may post to a loop or ask it to quit; only its own thread runs it.
//
// The loop behind a framework thread is chosen by type: worker threads use
// the kit's own loop (a locked queue and a condition variable). The UI thread
// uses whatever the window host installs with SetUIMessageLoopFactory (the GTK
// host plugs the GLib main loop in there); without a host, the UI thread
// runs the kit's own loop too, which is what headless tests use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/kit/nbase/callback.h"

namespace nbase {

class TimeDelta {
 public:
  constexpr TimeDelta() = default;
  static constexpr TimeDelta FromMicroseconds(int64_t us) { return TimeDelta(us); }
  static constexpr TimeDelta FromMilliseconds(int64_t ms) { return TimeDelta(ms * 1000); }
  static constexpr TimeDelta FromSeconds(int64_t s) { return TimeDelta(s * 1000000); }
  constexpr int64_t ToMicroseconds() const { return us_; }
  constexpr int64_t ToMilliseconds() const { return us_ / 1000; }
  constexpr auto operator<=>(const TimeDelta&) const = default;

 private:
  constexpr explicit TimeDelta(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

class MessageLoop {
 public:
  enum Type {
    kDefaultMessageLoop,  // the kit's own loop
    kUIMessageLoop,       // the window host's loop when one is installed
    kIOMessageLoop,       // same as the default loop here
  };

  virtual ~MessageLoop() = default;

  // Any thread. A closure posted after the loop has ended is destroyed
  // without running (outside every lock of the loop).
  virtual void PostTask(StdClosure task) = 0;
  // Any thread. A negative delay counts as zero.
  virtual void PostDelayedTask(StdClosure task, TimeDelta delay) = 0;
  // The loop's own thread: runs closures until Quit. Closures still queued
  // when the loop ends are destroyed without running.
  virtual void Run() = 0;
  // Any thread: the loop ends after the closure it is running.
  virtual void Quit() = 0;

  // The loop that runs on the calling thread, or null.
  static MessageLoop* current();

 protected:
  // Implementations call this around their Run so that current() works.
  class ScopedCurrent {
   public:
    explicit ScopedCurrent(MessageLoop* loop);
    ~ScopedCurrent();
    ScopedCurrent(const ScopedCurrent&) = delete;
    ScopedCurrent& operator=(const ScopedCurrent&) = delete;

   private:
    MessageLoop* previous_;
  };
};

using MessageLoopFactory = std::function<std::unique_ptr<MessageLoop>()>;

// Installs (or, with an empty factory, removes) the loop that UI-type
// framework threads run. Set it before the UI thread starts its loop.
void SetUIMessageLoopFactory(MessageLoopFactory factory);

// A new loop of the given type.
std::unique_ptr<MessageLoop> CreateMessageLoop(MessageLoop::Type type);

// The kit's own loop.
std::unique_ptr<MessageLoop> CreateDefaultMessageLoop();

}  // namespace nbase
