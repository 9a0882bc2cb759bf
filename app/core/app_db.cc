/*
 * Keeps the ten side-bar entries in an ini file, one section per entry id, with "col" holding each
 * entry's place. LoadFromIni reads that file, or hands out the defaults and tries to create it
 * when it is missing. SaveToIni only updates the places in an existing file, so a load normally
 * has to come first. Both ask getIniPath for the location, which tests can redirect.
 */
#include "app/core/app_db.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"
#include "platform/win/ini.h"

namespace {

std::mutex& PathMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Read or write this only with PathMutex held; getIniPath returns a copy made under the lock.
std::wstring& PathOverride() {
  static std::wstring* p = new std::wstring;
  return *p;
}

bool IsRegularFile(const std::wstring& path) {
  struct stat st;
  return ::stat(wideToUtf8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Entries with equal col end up in no particular order, because std::sort is not stable.
void sortItemsByOrder(std::vector<AppEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const AppEntry& a, const AppEntry& b) { return a.col < b.col; });
}

std::wstring AppDb::getIniPath() {
  {
    std::lock_guard<std::mutex> lock(PathMutex());
    if (!PathOverride().empty()) return PathOverride();
  }
  return AppConfig::getInstance().getAppDir() + L"resources/themes/default/app_pos.ini";
}

void AppDb::setIniPathForTesting(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(PathMutex());
  PathOverride() = path;
}

// LoadFromIni reads back sections "1" to "10" by number, so an entry with another id would be
// written but not loaded again.
std::vector<AppEntry> AppDb::DefaultEntries() {
  return {
      {"1", L"音量+", L"", L"pad2/pad_audio_add.png", L"volume_up", 1},
      {"2", L"音量-", L"", L"pad2/pad_audio_sub.png", L"volume_down", 2},
      {"3", L"旋转", L"", L"pad2/pad_rotate.png", L"rotation", 3},
      {"4", L"上一台", L"", L"pad2/pad_upper.png", L"upper", 4},
      {"5", L"下一台", L"", L"pad2/pad_below.png", L"below", 5},
      {"6", L"云机截图", L"", L"pad2/pad_screenshot.png", L"screenshot", 6},
      {"7", L"键盘", L"pad2/pad_keyboard_selected.png", L"pad2/pad_keyboard.png", L"keyboard", 7},
      {"8", L"剪切板", L"", L"pad2/pad_board.png", L"clipboard", 8},
      {"9", L"导入", L"", L"pad2/pad_upload.png", L"upload", 9},
      {"10", L"摇一摇", L"", L"pad2/pad_shake.png", L"shake", 10},
  };
}

// Mode 1 leaves the names empty, mode 2 leaves the icons empty, and other values fill both. The
// mode has no effect when the defaults are used.
int AppDb::LoadFromIni(std::vector<AppEntry>& entries, int mode) {
  entries.clear();
  const std::wstring path = getIniPath();
  if (IsRegularFile(path)) {
    win::IniFile ini;
    ini.Load(wideToUtf8(path));
    auto read = [&](const std::string& section, const char* key) {
      std::wstring v = utf8ToWide(ini.Get(section, key).value_or(""));
      // Cut after conversion, so the limit counts wide characters and cannot split a UTF-8
      // sequence.
      if (v.size() > 255) v.resize(255);
      return v;
    };
    for (int i = 1; i <= 10; ++i) {
      AppEntry e;
      e.id = std::to_string(i);
      if (mode != 1) e.name = read(e.id, "name");
      if (mode != 2) e.icon = read(e.id, "icon");
      e.col = textToInt(read(e.id, "col"));
      entries.push_back(std::move(e));
    }
    sortItemsByOrder(entries);
    return 1;
  }
  entries = DefaultEntries();
  // All values go into the new file at once; a folder without write access
  // leaves no file, and the next load starts from the defaults again.
  win::IniFile ini;
  for (const auto& e : entries) {
    ini.Set(e.id, "icon", wideToUtf8(e.icon));
    ini.Set(e.id, "icon_se", wideToUtf8(e.icon_se));
    ini.Set(e.id, "name", wideToUtf8(e.name));
    ini.Set(e.id, "col", std::to_string(e.col));
    ini.Set(e.id, "mark", wideToUtf8(e.mark));
  }
  ini.Save(wideToUtf8(path));
  return 1;
}

// The order comes from positions in the vector, not from the col values passed in, which stay
// unchanged. Returns 0 if the file is missing, unreadable or cannot be written.
int AppDb::SaveToIni(const std::vector<AppEntry>& entries) {
  const std::wstring path = getIniPath();
  if (!IsRegularFile(path)) {
    LogDebug("AppDb::SaveToIni fail");
    return 0;
  }
  win::IniFile ini;
  // Loaded first so that the icons, names and marks survive the rewrite; only "col" is replaced
  // below.
  if (!ini.Load(wideToUtf8(path))) {
    LogError("AppDb::SaveToIni: the side-bar file cannot be read");
    return 0;
  }
  int position = 1;
  for (const auto& e : entries) {
    LogDebug("_id={} _col={}", e.id, e.col);
    // For ids 3, 1, 2 this stores col 1 in section 3, 2 in section 1 and 3 in section 2, so the
    // next load sorts them the same way.
    ini.Set(e.id, "col", std::to_string(position++));
  }
  if (!ini.Save(wideToUtf8(path))) {
    LogError("AppDb::SaveToIni: the side-bar order could not be written");
    return 0;
  }
  return 1;
}
