#include "app/core/storage_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <tinyxml2.h>

#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/settings_xml.h"
#include "app/core/utils.h"

namespace {

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

std::string Formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Formatted(const char* format, ...) {
  char buf[50];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// Six decimals when they hold the value exactly (1.5 is stored as
// "1.500000"); otherwise the shortest text that reads back as the same
// double ("1e+60", "1e-09"), so that no finite double is cut or rounded.
std::string FormatDouble(double value) {
  char fixed[400];  // "%f" of the largest double has 309 digits before the point
  std::snprintf(fixed, sizeof fixed, "%f", value);
  if (!std::isfinite(value) || std::strtod(fixed, nullptr) == value) return fixed;
  char shortest[32];
  auto result = std::to_chars(shortest, shortest + sizeof shortest, value);
  return std::string(shortest, result.ptr);
}

// Removes what writers killed in the middle of a save left beside the
// settings file: temporary files holding every value, the session token too.
// A save still being written, by this process or another copy, stays.
void RemoveInterruptedSaves(const std::string& path) {
  if (const int removed = removeLeftoverTemporaries(path); removed > 0)
    LogInfo("StorageManager: removed {} leftovers of interrupted saves", removed);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The lock every read-modify-write of one settings file takes, across
// processes: a restarted program can overlap the old copy, and each would
// otherwise write back a file without the other's change. The lock lives on
// a file of its own because every save replaces the settings file.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    const std::string lock_path = path + ".lock";
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 && errno == ENOENT && makeDirs(FolderOf(path))) {
      fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (fd_ < 0) return;  // then only the process's own lock applies
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

StorageManager& StorageManager::getInstance() {
  // Never destroyed: settings may be read by threads still running at exit.
  static StorageManager* store = new StorageManager(AppConfig::getInstance().dataDir() + "UserDefault.xml");
  return *store;
}

StorageManager::StorageManager(std::string path) : path_(std::move(path)) {
  std::lock_guard<std::mutex> lock(mutex_);
  makeDirs(FolderOf(path_));
  FileLock file_lock(path_);
  // A program that only reads its settings would otherwise keep them for
  // ever.
  RemoveInterruptedSaves(path_);
  if (::access(path_.c_str(), F_OK) != 0) {
    tinyxml2::XMLDocument doc;
    Load(doc);
    Save(doc);  // a failure to write is ignored
  }
}

StorageManager::~StorageManager() {
  if (watch_fd_ >= 0) ::close(watch_fd_);
}

bool StorageManager::Watch() {
  if (watch_tried_) return watch_fd_ >= 0;
  watch_tried_ = true;
  watch_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_fd_ < 0) return false;
  const std::string folder = FolderOf(path_);
  if (::inotify_add_watch(watch_fd_, folder.empty() ? "." : folder.c_str(),
                          IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    ::close(watch_fd_);
    watch_fd_ = -1;
    return false;
  }
  return true;
}

bool StorageManager::WatchSawChange() {
  if (watch_fd_ < 0) return true;
  const size_t slash = path_.rfind('/');
  const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  bool changed = false;
  bool lost = false;
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(watch_fd_, buf, sizeof buf);
    if (n <= 0) break;  // EAGAIN: nothing more
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) lost = true;
      else if (ev->len > 0 && name == ev->name) changed = true;
    }
  }
  if (lost) {
    // The folder went or events were lost: the file's times decide from now.
    ::close(watch_fd_);
    watch_fd_ = -1;
    return true;
  }
  return changed;
}

tinyxml2::XMLElement* StorageManager::Load(tinyxml2::XMLDocument& doc) {
  std::string content;
  if (ReadFile(path_, &content) && settings_xml::Parse(content, doc) == settings_xml::Parsed::kDamaged) {
    // Keep the damaged file for inspection instead of silently losing
    // every key at the next set; the store starts empty.
    std::string aside = keepFileAside(path_);
    if (aside.empty()) {
      LogError("StorageManager: settings file is damaged and could not be moved aside: {}", path_);
    } else {
      LogError("StorageManager: settings file is damaged; moved aside to {}", aside);
    }
  }
  return settings_xml::Root(doc);
}

bool StorageManager::Save(tinyxml2::XMLDocument& doc) {
  cached_ = false;
  std::string text;
  if (!settings_xml::Print(doc, &text)) {
    LogError("StorageManager: the settings would not read back as written; {} left unchanged", path_);
    return false;
  }
  RemoveInterruptedSaves(path_);
  if (writeFileReplacing(path_, text)) return true;
  // The data folder may have gone since the start.
  if (makeDirs(FolderOf(path_)) && writeFileReplacing(path_, text)) return true;
  LogError("StorageManager: could not write {}", path_);
  return false;
}

bool StorageManager::Identify(const std::string& path, FileIdentity* identity) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  identity->device = st.st_dev;
  identity->inode = st.st_ino;
  identity->size = static_cast<uint64_t>(st.st_size);
  identity->modified_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  identity->changed_ns = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return true;
}

bool StorageManager::ReadValue(const char* key, std::string* value) {
  if (!settings_xml::IsKey(key)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  FileIdentity now_on_disk;
  // Every save replaces the file by a rename, so a file with the same
  // identity still holds the values read from it; while the watch saw no
  // change of it, it has that identity still.
  if (cached_ && (!WatchSawChange() || (Identify(path_, &now_on_disk) && now_on_disk == cached_identity_))) {
    auto found = cached_values_.find(key);
    if (found == cached_values_.end()) return false;
    *value = found->second;
    return true;
  }
  cached_ = false;
  cached_values_.clear();
  // Watched before it is read: a change while it is read is seen.
  Watch();
  WatchSawChange();
  FileLock file_lock(path_);
  // Identified under the file lock, before reading: no writer of ours can
  // replace the file in between.
  FileIdentity read_from;
  const bool identified = Identify(path_, &read_from);
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  tinyxml2::XMLElement* root = Load(doc);
  for (const tinyxml2::XMLElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    std::string v;
    if (settings_xml::Value(e, &v)) cached_values_.emplace(e->Name(), std::move(v));  // the first of a name counts
  }
  // File times move in clock ticks: a file written in place twice within
  // one tick keeps its times, so trust them only for a file that was last
  // changed well before it was read.
  struct timespec clock_now;
  ::clock_gettime(CLOCK_REALTIME, &clock_now);
  const int64_t now_ns = int64_t{clock_now.tv_sec} * 1000000000 + clock_now.tv_nsec;
  constexpr int64_t kSettledNs = 100'000'000;
  FileIdentity after;  // a damaged file has been moved aside by now
  cached_ = identified && Identify(path_, &after) && after == read_from &&
            now_ns - read_from.changed_ns > kSettledNs && now_ns - read_from.modified_ns > kSettledNs;
  cached_identity_ = read_from;
  auto found = cached_values_.find(key);
  if (found == cached_values_.end()) return false;
  *value = found->second;
  return true;
}

bool StorageManager::getBoolForKey(const char* key, bool default_value) {
  std::string v;
  return ReadValue(key, &v) ? v == "true" : default_value;
}

int StorageManager::getIntegerForKey(const char* key, int default_value) {
  std::string v;
  return ReadValue(key, &v) ? std::atoi(v.c_str()) : default_value;
}

int64_t StorageManager::getInt64ForKey(const char* key, int64_t default_value) {
  std::string v;
  return ReadValue(key, &v) ? static_cast<int64_t>(std::strtoll(v.c_str(), nullptr, 10)) : default_value;
}

float StorageManager::getFloatForKey(const char* key, float default_value) {
  return static_cast<float>(getDoubleForKey(key, default_value));
}

double StorageManager::getDoubleForKey(const char* key, double default_value) {
  std::string v;
  return ReadValue(key, &v) ? std::atof(v.c_str()) : default_value;
}

std::string StorageManager::getStringForKey(const char* key, const std::string& default_value) {
  std::string v;
  return ReadValue(key, &v) ? v : default_value;
}

void StorageManager::setBoolForKey(const char* key, bool value) { setStringForKey(key, value ? "true" : "false"); }

void StorageManager::setIntegerForKey(const char* key, int value) {
  if (key) LogDebug("StorageManager::setIntegerForKey -> pKey = {}", key);
  setStringForKey(key, Formatted("%d", value).c_str());
}

void StorageManager::setInt64ForKey(const char* key, int64_t value) {
  if (key) LogDebug("StorageManager::setInt64ForKey -> pKey = {}", key);
  setStringForKey(key, Formatted("%" PRId64, value).c_str());
}

void StorageManager::setFloatForKey(const char* key, float value) { setDoubleForKey(key, value); }

void StorageManager::setDoubleForKey(const char* key, double value) {
  setStringForKey(key, FormatDouble(value).c_str());
}

void StorageManager::setStringForKey(const char* key, const char* value) {
  if (!value || !settings_xml::IsKey(key)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  FileLock file_lock(path_);
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  tinyxml2::XMLElement* root = Load(doc);
  tinyxml2::XMLElement* element = root->FirstChildElement(key);
  if (!element) {
    element = doc.NewElement(key);
    root->InsertEndChild(element);
  }
  settings_xml::SetValue(doc, element, value);
  Save(doc);
}

void StorageManager::setStringsForKeys(const std::vector<std::pair<std::string, std::string>>& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  FileLock file_lock(path_);
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  tinyxml2::XMLElement* root = Load(doc);
  bool changed = false;
  for (const auto& [key, value] : values) {
    if (!settings_xml::IsKey(key.c_str())) continue;
    tinyxml2::XMLElement* element = root->FirstChildElement(key.c_str());
    if (!element) {
      element = doc.NewElement(key.c_str());
      root->InsertEndChild(element);
    }
    settings_xml::SetValue(doc, element, value.c_str());
    changed = true;
  }
  if (changed) Save(doc);
}

void StorageManager::deleteValueForKey(const char* key) {
  if (!settings_xml::IsKey(key)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  FileLock file_lock(path_);
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  tinyxml2::XMLElement* root = Load(doc);
  tinyxml2::XMLElement* element = root->FirstChildElement(key);
  if (!element) return;
  root->DeleteChild(element);
  Save(doc);
}
