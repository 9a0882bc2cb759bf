// Loads the browser engine module on first use. It sits next to the binary
// that holds this code (the program, or a test program that links this
// library), in the same folder as the SDK's libraries.
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/web/web_engine.h"
#include "sdk/base/base.h"
#include "sdk/base/module_beside.h"

namespace nim_comp {
namespace web_engine {

namespace {

constexpr char kModuleName[] = "libweb_engine.so";
// The program that tries the module, beside it.
constexpr char kProbeName[] = "web_engine_probe";

Engine* LoadModule() {
  // Never closed: views, contexts and the engine's own threads live as
  // long as the process.
  void* module = base::OpenModuleBeside(kModuleName, reinterpret_cast<const void*>(&LoadModule));
  if (module == nullptr) {
    const char* why = dlerror();
    base::LogWrite(base::LOG_LEVEL_ERROR, "[web] Loading %s failed:%s", kModuleName, why != nullptr ? why : "");
    return nullptr;
  }
  auto entry = reinterpret_cast<VxWebEngineFn>(dlsym(module, VX_WEB_ENGINE_ENTRY));
  if (entry == nullptr) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[web] %s has no %s", kModuleName, VX_WEB_ENGINE_ENTRY);
    return nullptr;
  }
  return entry();
}

}  // namespace

Engine* Get() {
  // A second caller waits for the first one's load and takes its answer.
  static Engine* const engine = LoadModule();
  return engine;
}

void LoadInBackground() {
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      std::thread([] {
        pthread_setname_np(pthread_self(), "web-load");
        Get();
        // The first page's certificate check (a TLS connection of ours)
        // loads GIO's modules, some of them with libraries of their own,
        // and reads the system's authorities (well over a hundred
        // certificates parsed).
        g_proxy_resolver_get_default();
        if (GTlsDatabase* authorities = g_tls_backend_get_default_database(g_tls_backend_get_default()))
          g_object_unref(authorities);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the first page loads it, as without this.
    }
  });
}

LoadProbe::LoadProbe(const std::string& module_name)
    : name_(module_name.empty() ? kModuleName : module_name),
      deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(20)) {
  // The probe and the module are where Get looks first: beside the binary
  // that holds this code.
  const std::string folder = base::FolderOfBinary(reinterpret_cast<const void*>(&LoadModule));
  if (folder.empty()) {
    // Never a probe of that name from the working folder or PATH.
    base::LogWrite(base::LOG_LEVEL_WARN, "[web] no folder of the program to probe %s from", name_.c_str());
    return;  // cannot tell: the first page will say
  }
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    base::LogWrite(base::LOG_LEVEL_WARN, "[web] no pipe to probe %s", name_.c_str());
    return;  // cannot tell: the first page will say
  }
  // A started program, not a fork: a fork copies this process's page
  // tables and makes every page it writes afterwards a copy, on the start's
  // critical path.
  const std::string probe = folder + kProbeName;
  std::string beside = folder + name_;
  std::string plain = name_;
  char* argv[] = {const_cast<char*>(probe.c_str()), beside.data(), plain.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], STDOUT_FILENO);
  // Its standard streams and the report are all it gets of ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t child = -1;
  const int rc = posix_spawn(&child, probe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(report[1]);
  if (rc != 0) {
    close(report[0]);
    base::LogWrite(base::LOG_LEVEL_WARN, "[web] no process to probe %s: %s", name_.c_str(), std::strerror(rc));
    return;
  }
  child_ = child;
  fd_ = report[0];
}

LoadProbe::~LoadProbe() {
  if (fd_ >= 0) close(fd_);
  if (child_ > 0) {
    kill(child_, SIGKILL);
    Reap();
  }
}

int LoadProbe::Reap() {
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(child_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  child_ = -1;
  return waited < 0 ? -1 : status;
}

LoadProbe::Answer LoadProbe::Poll(std::chrono::milliseconds wait, std::string* why) {
  why->clear();
  if (fd_ < 0) return Answer::kLoadable;  // answered before, or no probe could run
  // Loading some sixty libraries takes well under a second; a probe that
  // hangs is ended, and the engine taken as loadable (the first page will
  // tell).
  const auto until = std::min(deadline_, std::chrono::steady_clock::now() + wait);
  char buffer[512];
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) {
      close(fd_);
      fd_ = -1;
      kill(child_, SIGKILL);
      Reap();
      base::LogWrite(base::LOG_LEVEL_WARN, "[web] the probe of %s did not end in time", name_.c_str());
      return Answer::kLoadable;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    pollfd fd{fd_, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (std::chrono::steady_clock::now() < until) continue;
      return Answer::kPending;
    }
    if (ready < 0) break;
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the probe has ended
    if (text_.size() < 4096) text_.append(buffer, static_cast<size_t>(n));
  }
  close(fd_);
  fd_ = -1;
  const int status = Reap();
  if (text_ == VX_WEB_ENGINE_PROBE_OK) return Answer::kLoadable;
  if (!text_.empty()) {
    *why = text_;
  } else if (status >= 0 && WIFSIGNALED(status)) {
    *why = "the probe ended on signal " + std::to_string(WTERMSIG(status));
  } else if (status >= 0) {
    *why = "cannot be loaded";
  } else {
    return Answer::kLoadable;  // the probe's end was not seen: the first page will tell
  }
  base::LogWrite(base::LOG_LEVEL_ERROR, "[web] %s cannot be loaded: %s", name_.c_str(), why->c_str());
  return Answer::kNotLoadable;
}

}  // namespace web_engine
}  // namespace nim_comp
