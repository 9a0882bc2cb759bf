// The side-bar layout of the phone windows: "app_pos.ini" under the
// program's skins ("resources/themes/default/app_pos.ini" in the program
// folder), one section per button id "1" to "10" with the keys "name",
// "icon", "icon_se", "mark" and "col". Stateless; UI thread.
#pragma once

#include <string>
#include <vector>

#include "app/core/app_entry.h"

class AppDb {
 public:
  static std::wstring getIniPath();

  // Fills `entries` with the ten buttons sorted by "col" for the display
  // mode (0 icon and name, 1 icon only, 2 name only). Without a file, the
  // ten built-in buttons (with icon and name whatever the mode) are returned
  // and written as the new file. Always 1.
  static int LoadFromIni(std::vector<AppEntry>& entries, int mode);
  // Writes "col" = 1, 2, 3 ... in vector order into each entry's section.
  // 1 once the file holds the new order; 0 (and a log line) when it does
  // not exist or cannot be written, the file then left as it was.
  static int SaveToIni(const std::vector<AppEntry>& entries);

  // The ten built-in buttons in their order.
  static std::vector<AppEntry> DefaultEntries();

  // Points the store at another file (tests); empty restores the default.
  static void setIniPathForTesting(const std::wstring& path);
};
