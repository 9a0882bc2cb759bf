// The per-user settings store: typed key and value pairs in "UserDefault.xml"
// in the data folder, root element "userDefaultRoot", one child element per
// key whose text is the value.
//
// Every set rewrites the file, so a value is on disk when its set returns.
// Gets answer from the values last read as long as the file is provably the
// one they were read from (same inode, size and change times, and not changed
// within the moment before it was read, when a second change could leave the
// times as they were): so a change made by another process is still seen at
// the next call, while a screen of cards reading a few keys each does not
// parse the file thousands of times. A watch of the folder tells of changes,
// so a get looks at the file only after the watch saw one (or where there
// is no watch): reads made while painting touch no file. Each call holds the store's lock and an advisory
// lock on "UserDefault.xml.lock" beside the file, so overlapping sets from
// several threads or from two program processes lose nothing. Writes go to a
// temporary file that replaces the old one, so a reader never sees half a
// file, and only a text that reads back as the same keys and values is
// written. A file that cannot be parsed or whose root is not the store's is
// moved aside (kept as "UserDefault.xml.bad-<time>") and a fresh one is
// started. The folder is made when missing; the file is created with mode
// 0600: it holds the sign-in token.
//
// Values read back as they were set: texts byte for byte (blanks and
// carriage returns too; only the empty text reads as absent), doubles
// exactly (six decimals when they suffice, else the shortest exact form).
//
// Keys must be XML names (letters, digits, "_", "-", "."; not starting with
// a digit, "-" or "."): other keys read as their default and are not stored.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

class StorageManager {
 public:
  // The store over "UserDefault.xml" in AppConfig's data folder.
  static StorageManager& getInstance();
  // A store over another file (tests, tools).
  explicit StorageManager(std::string path);
  virtual ~StorageManager();

  virtual bool getBoolForKey(const char* key, bool default_value = false);
  virtual int getIntegerForKey(const char* key, int default_value = 0);
  virtual int64_t getInt64ForKey(const char* key, int64_t default_value = 0);
  virtual float getFloatForKey(const char* key, float default_value = 0.0f);
  virtual double getDoubleForKey(const char* key, double default_value = 0.0);
  virtual std::string getStringForKey(const char* key, const std::string& default_value = "");
  virtual void setBoolForKey(const char* key, bool value);
  virtual void setIntegerForKey(const char* key, int value);
  virtual void setInt64ForKey(const char* key, int64_t value);
  virtual void setFloatForKey(const char* key, float value);
  virtual void setDoubleForKey(const char* key, double value);
  virtual void setStringForKey(const char* key, const char* value);
  void setStringForKey(const char* key, const std::string& value) { setStringForKey(key, value.c_str()); }
  // Several texts in one rewrite of the file (one replacement on disk
  // instead of one per key); keys that are no XML names are left out.
  virtual void setStringsForKeys(const std::vector<std::pair<std::string, std::string>>& values);
  // Every set already wrote the file.
  virtual void flush() {}
  virtual void deleteValueForKey(const char* key);

  const std::string& path() const { return path_; }

 private:
  // The stored text of a key, or false when absent or without text.
  bool ReadValue(const char* key, std::string* value);
  // Loads the file into `doc` and returns its root (made when missing).
  tinyxml2::XMLElement* Load(tinyxml2::XMLDocument& doc);
  bool Save(tinyxml2::XMLDocument& doc);

  // What identifies one version of the file on disk.
  struct FileIdentity {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  static bool Identify(const std::string& path, FileIdentity* identity);
  // Watches the file's folder (once); false when it cannot be watched.
  bool Watch();
  // Takes in what the watch saw since the last look: true when the file may
  // have changed (or the watch can no longer tell).
  bool WatchSawChange();

  std::string path_;
  std::mutex mutex_;
  // The values of the file as last read, valid while `cached_` holds and the
  // file still has `cached_identity_`. Guarded by `mutex_`.
  bool cached_ = false;
  FileIdentity cached_identity_;
  std::unordered_map<std::string, std::string> cached_values_;
  // A watch of the file's folder (inotify): while it reports no change of
  // the file, the values read are served without looking at the file.
  int watch_fd_ = -1;
  bool watch_tried_ = false;
};
