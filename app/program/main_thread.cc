#include "app/program/main_thread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/account/login_form.h"
#include "app/main_window/main_form.h"
#include "app/backend/crash_reporter.h"
#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/core/utils.h"
#include "app/program/control_factory.h"
#include "app/program/folders.h"
#include "app/program/shutdown.h"
#include "app/ui/msgbox.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/win_api.h"
#include "platform/kit/ui/window.h"
#include "platform/web/cef_manager.h"
#include "platform/sw/sw.h"
#include "sdk/audio_output/audio_output.h"

namespace {

// How long a quit waits for the audio system's start to end.
constexpr std::chrono::milliseconds kAudioStartWait(1000);
// Set once a quit stopped waiting for that start.
std::atomic<bool> g_audio_start_left{false};

void TakeEngineCheck() {
  if (nim_comp::CefManager::GetInstance()->CheckEngine(std::chrono::milliseconds(0))) return;
  nbase::ThreadManager::PostDelayedTask(kThreadUI, [] { TakeEngineCheck(); }, 20);
}

}  // namespace

MainThread::MainThread() : nbase::FrameworkThread("MainThread") {}

MainThread::~MainThread() = default;

void MainThread::Init() {
  CrashReporter* tracker = CrashReporter::GetInstance();
  AppConfig& config = AppConfig::getInstance();
  // 1-2. Thread 0, then the workers (each registered before the next).
  nbase::ThreadManager::RegisterThread(0);
  CreateWorkerThreads(workers_);
  // 3. Sent through the backend client on a worker.
  tracker->markStarting("report_previous_crash");
  tracker->reportPreviousCrash();
  // 4. The window kit (UI Automation support has no equivalent here).
  tracker->markStarting("ui_resources_initialize");
  ui::GlobalManager::Startup(config.getAppDir() + L"resources/", CreateCustomControl, true, L"themes\\default",
                             L"lang\\zh_CN");
  // The main window's end is the program's: its tree (a card and rows per
  // phone) is left to the process's end rather than released piece by piece.
  ui::SetTreesLeftAtProgramEnd(true);
  // 6. Folders.
  PrepareUiFolders(config.dataDir());
  // An address the desktop could not open is told in the program's box.
  setShellOpenFailureNotice(nim_comp::ShowShellOpenFailure);
  // 7. The backend client exists before any window can send a request.
  HttpManager::GetInstance();
  // 8. The sign-in window, which opens the main window after a sign-in.
  LoginForm::setMainFormOpener([] { return MainForm::open() != nullptr; });
  auto* login = new LoginForm();
  tracker->markStarting("login_window_create");
  if (!login->Create(nullptr, LoginForm::kClassName, WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0,
                     true, ui::UiRect())) {
    delete login;
    LogError("MainThread::Init the sign-in window could not be created");
    ui::PostQuitMessage(1);
    return;
  }
  login->CenterWindow();
  login->ShowWindow(true, true);
  // The check that the browser engine can be had, started before the
  // window kit, answers while this window shows.
  TakeEngineCheck();
  // The audio system's start, which the first phone window's sound would
  // otherwise make on the user's click, is made now: without a desktop
  // message bus it forks a helper process, and a fork of the grown program
  // stalled every thread of it (the first phone window took seconds to
  // appear under load). It may take seconds more on a busy machine, so it
  // runs on a thread of its own that no quit waits for long.
  auto audio = std::make_shared<std::promise<void>>();
  audio_started_ = audio->get_future().share();
  std::thread([audio] {
    pthread_setname_np(pthread_self(), "AudioSystem");
    const bool ok = audio_output_interface::IAudioOutputInterface::StartAudioSystem();
    // Past the quit the log may be gone.
    if (!ok && !g_audio_start_left.load()) LogWarn("MainThread::Init the audio system did not start");
    audio->set_value();
  }).detach();
  started_ = true;
  // 9.
  tracker->markReady();
}

void MainThread::Cleanup() {
  StopServices();
  // 1.
  const auto start = std::chrono::steady_clock::now();
  LogDebug("MainThread::Cleanup begin");
  // A quit right after the start can find the audio system still starting,
  // opening descriptors by the dozen while the streaming engine stops; a
  // start that has not ended within a moment is left to the process's end.
  if (audio_started_.valid() && audio_started_.wait_for(kAudioStartWait) != std::future_status::ready) {
    g_audio_start_left = true;
    LogInfo("MainThread::Cleanup the audio system is still starting");
  }
  // 2.
  SWRuntime::getInstance()->deinit();
  // 3.
  ui::GlobalManager::Shutdown();
  // 4.
  StopWorkerThreads(workers_);
  // 5.
  set_thread_was_quit_properly(true);
  nbase::ThreadManager::UnregisterThread();
  // 6.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  LogDebug("MainThread::Cleanup end elapsedMs={}", static_cast<long long>(elapsed));
}
