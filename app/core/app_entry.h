// One side-bar button of the phone windows (see app_db.h).
#pragma once

#include <string>

struct AppEntry {
  std::string id;        // "1" to "10"
  std::wstring name;     // caption
  std::wstring icon_se;  // image while active
  std::wstring icon;     // image
  std::wstring mark;     // the button's action word
  int col = 0;           // position in the side bar, 1 first
};
