/*
 * Joins subfolder names directly onto dataDir, which must therefore end in a slash; filesystem
 * failures go to an error_code instead of an exception.
 */
#include "app/program/folders.h"

#include <filesystem>

namespace fs = std::filesystem;

// "/" has an empty relative path and gives false; "/home/u/" leaves "home/u/" and gives true.
bool CanDeleteBelow(const std::string& dataDir) {
  return !dataDir.empty() && dataDir[0] == '/' && fs::path(dataDir).relative_path() != fs::path();
}

void DeleteBrowserCache(const std::string& dataDir) {
  if (!CanDeleteBelow(dataDir)) return;
  std::error_code ec;
  fs::remove_all(dataDir + "cef_temp/", ec);
}

void PrepareUiFolders(const std::string& dataDir) {
  std::error_code ec;
  fs::create_directories(dataDir + "screenshot/", ec);
  fs::create_directories(dataDir + "cache/", ec);
  if (CanDeleteBelow(dataDir)) fs::remove_all(dataDir + "tmp/", ec);
  fs::create_directories(dataDir + "tmp/", ec);
}
