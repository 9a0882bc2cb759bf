// The eighteen numbered worker threads beside the UI thread.
//
// Each worker is a framework thread with the kit's own loop. It registers
// its number with nbase::ThreadManager on its own thread before Start()
// returns and unregisters after its loop has ended, so a post to a worker
// that has stopped is dropped and reports false.
#pragma once

#include <array>
#include <functional>
#include <memory>

#include "app/core/thread_ids.h"
#include "platform/kit/nbase/nbase.h"

class MiscThread : public nbase::FrameworkThread, public virtual nbase::SupportWeakCallback {
 public:
  MiscThread(int thread_id, const char* name);
  ~MiscThread() override;

  int thread_id() const { return thread_id_; }

 protected:
  // On the new thread, before its loop: registers the thread's number.
  void Init() override;
  // On the thread, after its loop has ended: unregisters it.
  void Cleanup() override;

 private:
  int thread_id_;
};

// One exclusively owned slot per worker; the worker of id n sits at n - 1.
using WorkerThreadSlots = std::array<std::unique_ptr<MiscThread>, kWorkerThreadCount>;

struct WorkerThreadEntry {
  int id;
  const char* name;
};

// The workers in the order they are created, and stopped.
extern const std::array<WorkerThreadEntry, kWorkerThreadCount> kWorkerThreadOrder;

// How a worker object is made; tests substitute a recording subclass.
using MiscThreadMaker = std::function<std::unique_ptr<MiscThread>(int id, const char* name)>;

// On the UI thread, after it registered as 0: creates and starts every
// worker in kWorkerThreadOrder. Each start returns after the worker has
// registered, so all eighteen numbers are registered on return. A worker
// that fails to start leaves its number unregistered.
void CreateWorkerThreads(WorkerThreadSlots& slots, const MiscThreadMaker& make = nullptr);

// On the UI thread after its loop has ended: stops (the loop quits after the
// closure it runs; closures still queued are dropped) and destroys every
// worker, in the same order as creation.
void StopWorkerThreads(WorkerThreadSlots& slots);
