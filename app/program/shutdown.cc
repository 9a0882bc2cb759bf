#include "app/program/shutdown.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "app/backend/crash_reporter.h"
#include "app/backend/http_manager.h"
#include "app/core/debug_log.h"
#include "app/core/program_exit.h"
#include "app/core/user_manager.h"
#include "app/files/upload_manager.h"
#include "app/program/program_lock.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/win_api.h"
#include "platform/kit/ui/window.h"
#include "platform/web/cef_manager.h"

void StopServices() {
  // 2. Controllers: a controller whose session still runs ends it in its
  // destructor, which must not run under the user-state lock.
  {
    std::unordered_map<int32_t, std::shared_ptr<PadBase>> controllers;
    {
      auto lock = UserManager::getInstance().lock();
      controllers.swap(UserManager::getInstance().getPadControlMap());
    }
    controllers.clear();
  }
  // 3. The backend client.
  HttpManager::GetInstance()->stop();
  // 4. Services that own workers stop here, each with its own call.
  UploadManager::Shutdown();
  // ---- services stop: add further stop calls above this line ----
}

namespace {

// How long after a termination signal the program may take to end in
// order; past it, it ends at once (ExitDeadlinePassed). The process itself
// then takes a while more to go (a large account's threads and memory on a
// busy machine: over half a second), within the 3 s a desktop waits.
constexpr std::chrono::milliseconds kExitDeadline(2000);

// Set by whichever marks the exit first: the orderly end or the deadline.
std::atomic<bool> g_exit_marked{false};

bool TakeExitMark() { return !g_exit_marked.exchange(true); }

// The clipboard history is saved by the orderly end or, when that is late,
// by the deadline, never with a disk flush: a thread waiting for a busy
// disk cannot be ended, and held the whole process for many seconds past
// the deadline. The file only has to outlive the process. It is replaced
// whole (a new file renamed over the old), so an end that cuts the orderly
// save short leaves the last file as it was, never half of one; the
// deadline then writes its own copy rather than wait for the orderly one.
std::atomic<bool> g_history_saved{false};

void SaveClipboardHistory() {
  if (g_history_saved.load()) return;
  UserManager::getInstance().saveClipboardHistory(false);
  g_history_saved.store(true);
}

}  // namespace

void FinishShutdown(ProgramLock& lock) {
  // 6.
  SaveClipboardHistory();
  // 7.
  LogDebug("wWinMain UI loop returned");
  const auto start = std::chrono::steady_clock::now();
  nim_comp::CefManager::GetInstance()->Shutdown();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  LogDebug("wWinMain CEF uninitialize end elapsedMs={}", static_cast<long long>(elapsed));
  if (TakeExitMark()) {
    LogDebug("wWinMain mark normal exit");
    CrashReporter::GetInstance()->markExit();
  }
  // 8.
  ShutdownDailyLog();
  lock.release();
}

std::chrono::milliseconds ExitDeadline() { return kExitDeadline; }

void ExitDeadlinePassed() {
  // The orderly end has marked the exit already: it is nearly through.
  if (!TakeExitMark()) return;
  LogWarn("wWinMain the exit is not done {} ms after the signal; ending now", kExitDeadline.count());
  // What the user copied this run is theirs: it is kept even when the rest
  // of the orderly end is cut short.
  SaveClipboardHistory();
  LogDebug("wWinMain mark normal exit");
  CrashReporter::GetInstance()->markExit();
  // Every line is on disk already (the log flushes each); the one-copy
  // lock goes with the process, the sessions' connections with it.
  _exit(0);
}

namespace {

// From the exit on, the allocator keeps the pages the program frees
// instead of returning them to the system range by range: the end of the
// process returns them all at once. Its background thread, still returning
// the memory of the sessions that the exit had just stopped, was the last
// thread of the process to go on a busy machine. Nothing to do without
// jemalloc (the sanitized build).
void KeepFreedPages() {
  using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);
  const auto mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  if (!mallctl) return;
  ssize_t never = -1;
  mallctl("arenas.dirty_decay_ms", nullptr, nullptr, &never, sizeof never);
  unsigned arenas = 0;
  size_t size = sizeof arenas;
  if (mallctl("arenas.narenas", &arenas, &size, nullptr, 0) != 0) return;
  for (unsigned i = 0; i < arenas; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "arena.%u.dirty_decay_ms", i);
    mallctl(name, nullptr, nullptr, &never, sizeof never);  // an arena never made: EFAULT
  }
}

}  // namespace

void RequestProgramExit() {
  static std::once_flag kept;
  std::call_once(kept, KeepFreedPages);
  programExitFlag().store(true);
  nbase::ThreadManager::PostTask(0, [] {
    for (ui::Window* window : ui::Window::GetAllWindows()) window->Close();
    ui::PostQuitMessage(0);
    nim_comp::CefManager::GetInstance()->PostQuitMessage(0);
  });
}
