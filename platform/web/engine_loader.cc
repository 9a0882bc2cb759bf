// Loads the browser engine module on first use. It sits next to the binary
// that holds this code (the program, or a test program that links this
// library), in the same folder as the SDK's libraries.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/web/web_engine.h"
#include "sdk/base/base.h"
#include "sdk/base/module_beside.h"

namespace nim_comp {
namespace web_engine {

namespace {

constexpr char kModuleName[] = "libweb_engine.so";
// What the probe process reports when the module loaded.
constexpr char kProbeOk[] = "ok";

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
  static Engine* const engine = LoadModule();
  return engine;
}

bool Loadable(const std::string& module_name, std::string* why) {
  const std::string name = module_name.empty() ? kModuleName : module_name;
  why->clear();
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    base::LogWrite(base::LOG_LEVEL_WARN, "[web] no pipe to probe %s", name.c_str());
    return true;  // cannot tell: the first page will say
  }
  const pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    base::LogWrite(base::LOG_LEVEL_WARN, "[web] no process to probe %s", name.c_str());
    return true;
  }
  if (child == 0) {
    // The probe process: only the loader runs here, and it ends without
    // the parent's exit handlers.
    close(report[0]);
    void* module = base::OpenModuleBeside(name.c_str(), reinterpret_cast<const void*>(&LoadModule));
    std::string text;
    if (module == nullptr) {
      const char* error = dlerror();
      text = error != nullptr ? error : "cannot be opened";
    } else if (dlsym(module, VX_WEB_ENGINE_ENTRY) == nullptr) {
      text = std::string("has no ") + VX_WEB_ENGINE_ENTRY;
    }
    if (text.empty()) text = kProbeOk;
    ssize_t written = write(report[1], text.data(), text.size());
    (void)written;
    _exit(text == kProbeOk ? 0 : 1);
  }
  close(report[1]);
  // Loading some sixty libraries takes well under a second; a probe that
  // hangs is ended, and the engine taken as loadable (the first page will
  // tell).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string text;
  char buffer[512];
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd fd{report[0], POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timedOut = true;
      break;
    }
    if (ready < 0) break;
    const ssize_t n = read(report[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the probe has ended
    if (text.size() < 4096) text.append(buffer, static_cast<size_t>(n));
  }
  close(report[0]);
  int status = 0;
  if (timedOut) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    base::LogWrite(base::LOG_LEVEL_WARN, "[web] the probe of %s did not end in time", name.c_str());
    return true;
  }
  pid_t waited;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (text == kProbeOk) return true;
  if (!text.empty()) {
    *why = text;
  } else if (waited == child && WIFSIGNALED(status)) {
    *why = "the probe ended on signal " + std::to_string(WTERMSIG(status));
  } else if (waited == child) {
    *why = "cannot be loaded";
  } else {
    return true;  // the probe's end was not seen: the first page will tell
  }
  base::LogWrite(base::LOG_LEVEL_ERROR, "[web] %s cannot be loaded: %s", name.c_str(), why->c_str());
  return false;
}

}  // namespace web_engine
}  // namespace nim_comp
