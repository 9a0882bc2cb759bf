// What the phone-window benchmarks on a display do first: the log kept off
// the terminal, the desktop host, and the window kit on the shipped skins.
#pragma once

#include <cstdio>
#include <filesystem>

#include "app/core/debug_log.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/ui.h"

namespace vxbench {

// False (with a line on standard error) without a display.
inline bool StartOnDisplay() {
  SetDebugLogEcho(false);
  if (!ui::gtk_test::HostAvailable()) {
    std::fprintf(stderr, "no display\n");
    return false;
  }
  ui::GlobalManager::Startup(ui::Utf8ToWide((std::filesystem::path(VX_SOURCE_DIR) / "resources").string() + "/"),
                             nullptr, false);
  return true;
}

}  // namespace vxbench
