// The UI thread object: the process's first thread runs it with the window
// host's loop. Init (before the loop) registers the thread as 0, starts the
// eighteen workers, reports the previous run's crash, starts the window kit
// with the program's resources and control factory, prepares the folders
// and opens the sign-in window. Cleanup (after the loop) first stops the
// services (shutdown.h), then releases the streaming SDK and the window kit,
// stops the workers and unregisters the thread.
#pragma once

#include <future>

#include "app/core/misc_thread.h"
#include "platform/kit/nbase/framework_thread.h"

class MainThread : public nbase::FrameworkThread, public virtual nbase::SupportWeakCallback {
 public:
  MainThread();
  ~MainThread() override;

  // False when Init could not open the sign-in window (the loop then ends
  // at once and the program exits with 1).
  bool started() const { return started_; }

 protected:
  void Init() override;
  void Cleanup() override;

 private:
  WorkerThreadSlots workers_;
  bool started_ = false;
  // Ready once the audio system's start, made on a thread of its own, has
  // ended.
  std::shared_future<void> audio_started_;
};
