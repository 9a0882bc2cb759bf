#include "app/core/storage_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <tinyxml2.h>

#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/utils.h"

namespace {

constexpr char kRootName[] = "userDefaultRoot";

bool IsXmlName(const char* key) {
  if (!key || !*key) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(key[0])) return false;
  for (const char* p = key; *p; ++p) {
    char c = *p;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  // "xml" in any case is reserved at the start of a name.
  return !((key[0] | 0x20) == 'x' && (key[1] | 0x20) == 'm' && (key[2] | 0x20) == 'l');
}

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

}  // namespace

StorageManager& StorageManager::getInstance() {
  // Never destroyed: settings may be read by threads still running at exit.
  static StorageManager* store = new StorageManager(AppConfig::getInstance().dataDir() + "UserDefault.xml");
  return *store;
}

StorageManager::StorageManager(std::string path) : path_(std::move(path)) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (::access(path_.c_str(), F_OK) != 0) {
    tinyxml2::XMLDocument doc;
    Load(doc);
    Save(doc);  // a failure to write is ignored
  }
}

tinyxml2::XMLElement* StorageManager::Load(tinyxml2::XMLDocument& doc) {
  std::string content;
  if (ReadFile(path_, &content) && !content.empty()) {
    if (doc.Parse(content.data(), content.size()) != tinyxml2::XML_SUCCESS) {
      // Keep the damaged file for inspection instead of silently losing
      // every key at the next set.
      time_t now = ::time(nullptr);
      struct tm tm;
      localtime_r(&now, &tm);
      char stamp[32];
      strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
      std::string aside = path_ + ".bad-" + stamp;
      bool moved = ::rename(path_.c_str(), aside.c_str()) == 0;
      LogError("StorageManager: settings file could not be parsed; {} {}", moved ? "moved aside to" : "could not move it to",
               aside);
      doc.Clear();
    }
  }
  tinyxml2::XMLElement* root = doc.FirstChildElement();
  if (!root) {
    if (!doc.FirstChild()) doc.InsertFirstChild(doc.NewDeclaration());
    root = doc.NewElement(kRootName);
    doc.InsertEndChild(root);
  }
  return root;
}

bool StorageManager::Save(tinyxml2::XMLDocument& doc) {
  tinyxml2::XMLPrinter printer;  // indented, one element a line
  doc.Print(&printer);
  return writeFileReplacing(path_, std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1)));
}

bool StorageManager::ReadValue(const char* key, std::string* value) {
  if (!IsXmlName(key)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  tinyxml2::XMLElement* root = Load(doc);
  tinyxml2::XMLElement* element = root->FirstChildElement(key);
  if (!element || !element->FirstChild() || !element->FirstChild()->Value()) return false;
  *value = element->FirstChild()->Value();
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
  setStringForKey(key, Formatted("%f", value).c_str());
}

void StorageManager::setStringForKey(const char* key, const char* value) {
  if (!value || !IsXmlName(key)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  tinyxml2::XMLElement* root = Load(doc);
  tinyxml2::XMLElement* element = root->FirstChildElement(key);
  if (!element) {
    element = doc.NewElement(key);
    root->InsertEndChild(element);
  }
  if (element->FirstChild()) {
    element->FirstChild()->SetValue(value);
  } else {
    element->InsertEndChild(doc.NewText(value));
  }
  Save(doc);
}

void StorageManager::deleteValueForKey(const char* key) {
  if (!IsXmlName(key)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  tinyxml2::XMLElement* root = Load(doc);
  tinyxml2::XMLElement* element = root->FirstChildElement(key);
  if (!element) return;
  root->DeleteChild(element);
  Save(doc);
}
