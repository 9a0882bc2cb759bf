// The process-wide store and where its file lives.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sdk/base/base.h"
#include "sdk/store_interface/database.h"

namespace store_interface {

namespace {

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// $XDG_DATA_HOME, or ~/.local/share when it is unset or not absolute.
std::string DataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    struct passwd* pw = getpwuid(getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  return std::string(home ? home : ".") + "/.local/share";
}

// Creates every missing folder of `path`; the new ones are private.
bool MakeFolders(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string DatabaseFolder(const std::string& exe_folder, const std::string& data_home) {
  std::string exe = WithSlash(exe_folder);
  if (access(exe.c_str(), W_OK | X_OK) == 0) return exe;
  std::string data = WithSlash(data_home) + "vantorix/";
  if (!MakeFolders(data)) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[database]Create folder[%s] failed", data.c_str());
  }
  return data;
}

int OpenProcessStore(IStoreInterface& store, const std::string& path, int64_t now_ms) {
  int rc = store.Init(path.c_str());
  if (rc == 0) store.DeleteSessionCache(now_ms);
  return rc;
}

std::shared_ptr<IStoreInterface> IStoreInterface::GetDbInstance() {
  // Never torn down: threads that outlive main may still reach the store.
  static auto* const instance =
      new std::shared_ptr<IStoreInterface>(std::make_shared<CDatabase>());
  static std::once_flag opened;
  std::call_once(opened, [] {
    std::string folder = DatabaseFolder(base::IBaseLogInterface::GetDefaultLogPath(), DataHome());
    OpenProcessStore(**instance, folder + "kddata", NowMs());
  });
  return *instance;
}

std::shared_ptr<IStoreInterface> IStoreInterface::CreateStoreInterface() {
  return std::make_shared<CDatabase>();
}

}  // namespace store_interface
