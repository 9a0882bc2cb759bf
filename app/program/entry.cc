#include "app/program/entry.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "app/backend/crash_reporter.h"
#include "app/core/app_config.h"
#include "app/core/crash_filter.h"
#include "app/core/debug_log.h"
#include "app/core/text_util.h"
#include "app/program/folders.h"
#include "app/program/main_thread.h"
#include "app/program/program_lock.h"
#include "app/program/shutdown.h"
#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/ui/win_api.h"
#include "platform/sw/sw.h"
#include "platform/win/process.h"
#include "platform/web/cef_manager.h"

namespace {

// How long a second copy waits for the first to end (a restart's hand-over).
constexpr std::chrono::seconds kOtherCopyWait(10);

gboolean OnExitEnd(gpointer) { _exit(0); }

gboolean OnExitDeadline(gpointer) {
  ExitDeadlinePassed();
  // The orderly end was past its last mark: a moment more for it to return.
  GSource* end = g_timeout_source_new(500);
  g_source_set_callback(end, OnExitEnd, nullptr, nullptr);
  g_source_attach(end, g_source_get_context(g_main_current_source()));
  g_source_unref(end);
  return G_SOURCE_REMOVE;
}

gboolean OnExitSignal(gpointer) {
  LogInfo("wWinMain exit signal received");
  static bool armed = false;
  if (!armed) {
    armed = true;
    GSource* deadline = g_timeout_source_new(static_cast<guint>(ExitDeadline().count()));
    g_source_set_callback(deadline, OnExitDeadline, nullptr, nullptr);
    g_source_attach(deadline, g_source_get_context(g_main_current_source()));
    g_source_unref(deadline);
  }
  RequestProgramExit();
  return G_SOURCE_CONTINUE;
}

// Whether the program was started with the hang-up ignored (nohup, a
// launcher that keeps it from the terminal's end): the one who started it
// asked it to outlive the terminal, so the program keeps that and watches
// no hang-up of its own. Read before anything could replace it.
bool HangUpIgnored() {
  struct sigaction current {};
  return sigaction(SIGHUP, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
         current.sa_handler == SIG_IGN;
}

// SIGINT, SIGTERM and SIGHUP (a closed terminal, the end of the desktop
// session) are watched on a thread of their own, not in the UI thread's
// loop: that loop takes a signal only between two of its tasks, and a large
// account's list work on a busy machine kept a SIGTERM waiting there for
// seconds before the exit was even asked for. A hang-up that was ignored
// when the program started stays ignored.
void WatchExitSignals(bool hangUpIgnored) {
  GMainContext* context = g_main_context_new();
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sig == SIGHUP && hangUpIgnored) {
      LogInfo("wWinMain started with the hang-up ignored: it stays ignored");
      continue;
    }
    GSource* source = g_unix_signal_source_new(sig);
    g_source_set_callback(source, OnExitSignal, nullptr, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
  }
  // Lives as long as the process: it has nothing to release.
  std::thread([context] {
    pthread_setname_np(pthread_self(), "exit signals");
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);
  }).detach();
}

int FailBeforeLoop(const char* what, ProgramLock& lock) {
  std::fprintf(stderr, "vantorix: %s\n", what);
  LogError("wWinMain {}", what);
  ShutdownDailyLog();
  lock.release();
  return 1;
}

// What the program leaves on disk holds the user's data (phone number,
// sessions, clipboard texts, logs, the browser's cache): every file and
// folder it or its browser makes is the user's alone, and the data and log
// folders of an earlier version are made so.
void MakeFolderPrivate(const std::string& dir) {
  std::error_code ec;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
}

void MakeFilesPrivate(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code one;
    if (it->is_regular_file(one))
      std::filesystem::permissions(it->path(), std::filesystem::perms::group_all | std::filesystem::perms::others_all,
                                   std::filesystem::perm_options::remove, one);
  }
}

// A program started from a desktop menu has no terminal: what stops it
// before its first window is also told in the system's message box (the
// window kit is not started yet), where there is a display. Its window
// role is the class name of such a box; its title says what is wrong.
void ShowStartFailureBox(const char* title, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* box =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title);
  gtk_window_set_role(GTK_WINDOW(box), "#32770");
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

}  // namespace

int wWinMain() {
  const bool hangUpIgnored = HangUpIgnored();
  // Before anything is written: files 0600, folders 0700.
  ::umask(077);
  // Before any thread exists. OpenSSL is not torn down at exit: the SDK's
  // statistics thread may still be inside a TLS transfer when the process
  // ends, and OpenSSL's exit clean-up under it crashed the program.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The software GL's shader cache writes from a thread of the lowest
  // priority, and its exit handler waits for that thread: with other
  // programs busy, an exit waited seconds for a thread that hardly ran.
  // Without it the program's few shaders are compiled at each start. Set
  // before any thread reads the environment; the user's own choice stands.
  // It is the program's own: the programs it starts for the user (a
  // browser, a file manager) keep their caches, and a copy it starts sets
  // it again. Only the program's copies carry the mark scripts/run gives
  // them, which that script's end looks for.
  if (!std::getenv("MESA_SHADER_CACHE_DISABLE")) {
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    win::KeepFromStartedPrograms("MESA_SHADER_CACHE_DISABLE");
  }
  win::KeepFromOtherPrograms("VANTORIX_RUN_MARK");
  AppConfig& config = AppConfig::getInstance();
  const std::string dataDir = config.dataDir();
  const std::string logDir = config.logDir();

  ProgramLock lock;
  if (!lock.acquire(dataDir, kOtherCopyWait)) {
    if (lock.openError() != 0) {
      // Nothing can be kept (sign-in, settings, logs) where nothing can be
      // written; no other copy is to blame.
      const char* why = std::strerror(lock.openError());
      std::fprintf(stderr, "vantorix: the data folder %s cannot be written: %s\n", dataDir.c_str(), why);
      ShowStartFailureBox("无法写入数据文件夹", "Vantorix 无法写入数据文件夹：\n" + dataDir + "\n（" + why +
                                                  "）\n\n登录信息、设置和日志都保存在这里。请检查该文件夹的权限后重新打开 Vantorix。");
      return 1;
    }
    std::fprintf(stderr, "vantorix: another copy is running for this user\n");
    return 0;
  }

  // 1-2. Crash filter and launch check.
  InstallCrashFilter(logDir);
  SetPendingCrashHook(&CrashReporter::PendingCrashHook);
  CrashReporter* tracker = CrashReporter::GetInstance();
  tracker->checkStartupFailure();
  // 3-4. COM and OLE have no equivalent; their marks stay.
  tracker->markStarting("co_initialize");
  tracker->markStarting("ole_initialize");
  // 5. Data and log folders.
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  std::filesystem::create_directories(logDir, ec);
  MakeFolderPrivate(dataDir);
  MakeFolderPrivate(logDir);
  MakeFilesPrivate(dataDir);
  MakeFilesPrivate(logDir);
  // 6. The daily log.
  tracker->markStarting("log_initialize");
  InitDailyLog(logDir);
  // 7. Browser lifecycle lines reach the file at once.
  nim_comp::CefManager* cef = nim_comp::CefManager::GetInstance();
  cef->SetLogSink([](const std::string& line) { LogInfo("{}", line); });
  // 8. The browser cache folder.
  DeleteBrowserCache(dataDir);
  // 9-11. The window host, then the embedded browser.
  tracker->markStarting("cef_initialize");
  cef->AddCefDllToPath();
  if (!ui::GtkHost::Install(true)) return FailBeforeLoop("no display to show the windows on", lock);
  // SIGINT, SIGTERM and SIGHUP (unless it was ignored at the start) end
  // the program as closing it does.
  WatchExitSignals(hangUpIgnored);
  nim_comp::CefSettings settings;
  if (!cef->Initialize(utf8ToWide(dataDir + "cef_temp/"), settings, false))
    return FailBeforeLoop("the embedded browser could not start", lock);
  // Web pages are verified like every other connection: the system's
  // authorities plus the configured extra one.
  cef->SetTrustedCaFile(config.getCaFile());
  // 12. The streaming SDK's runtime gets the logs folder as UTF-8.
  tracker->markStarting("swruntime_initialize");
  SWRuntime::getInstance()->init(1, logDir.c_str());
  // 13. The UI thread: Init, the loop, Cleanup.
  tracker->markStarting("ui_thread_run");
  bool started = false;
  {
    MainThread ui;
    ui.RunOnCurrentThreadWithLoop(nbase::MessageLoop::kUIMessageLoop);
    started = ui.started();
  }
  // 14-17, and the end.
  FinishShutdown(lock);
  if (!started) {
    std::fprintf(stderr, "vantorix: the sign-in window could not be opened\n");
    return 1;
  }
  return ui::IsQuitPosted() ? ui::GetQuitExitCode() : 0;
}
