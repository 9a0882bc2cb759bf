#include "app/program/shutdown.h"

#include <chrono>
#include <memory>
#include <unordered_map>

#include "app/backend/crash_reporter.h"
#include "app/backend/http_manager.h"
#include "app/core/debug_log.h"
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

void FinishShutdown(ProgramLock& lock) {
  // 6.
  UserManager::getInstance().saveClipboardHistory();
  // 7.
  LogDebug("wWinMain UI loop returned");
  const auto start = std::chrono::steady_clock::now();
  nim_comp::CefManager::GetInstance()->Shutdown();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  LogDebug("wWinMain CEF uninitialize end elapsedMs={}", static_cast<long long>(elapsed));
  LogDebug("wWinMain mark normal exit");
  CrashReporter::GetInstance()->markExit();
  // 8.
  ShutdownDailyLog();
  lock.release();
}

void RequestProgramExit() {
  nbase::ThreadManager::PostTask(0, [] {
    for (ui::Window* window : ui::Window::GetAllWindows()) window->Close();
    ui::PostQuitMessage(0);
    nim_comp::CefManager::GetInstance()->PostQuitMessage(0);
  });
}
