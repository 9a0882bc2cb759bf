// The display of the window-manager tests: one Xvfb with openbox for the
// whole test process, since the GTK host stays on the display it was
// installed on. Started at the first use; DISPLAY then names it.
#pragma once

#include <glib.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/global.h"
#include "testing/program_runner/sign_in_steps.h"

namespace ui {
namespace gtk_test {

inline vxtest::OwnDisplay& WmDisplay() {
  static vxtest::OwnDisplay display;  // ended when the process ends
  static const bool started = [] {
    // A loaded machine may take a while to bring the server and openbox up.
    if (!display.Start(1280, 1024, std::chrono::seconds(60))) return false;
    setenv("DISPLAY", display.name().c_str(), 1);
    return true;
  }();
  (void)started;
  return display;
}

// A resource root of its own with one window skin "vexa/<file>" holding
// `window` (the skin's <Window> element) and a global font, started as the
// kit's resources. The root's folder, or empty when a step failed.
inline std::string StartOneSkin(const std::string& file, const std::string& window) {
  const std::string root = MakeTempDir();
  if (root.empty()) return root;
  const std::string theme = root + "/themes/default";
  if (g_mkdir_with_parents((theme + "/vexa").c_str(), 0700) != 0) return std::string();
  std::ofstream(theme + "/global.xml") << R"(<?xml version="1.0" encoding="utf-8"?>
<Global><Font id="normal" name="system" size="14" default="true"/></Global>
)";
  std::ofstream(theme + "/vexa/" + file) << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" << window << "\n";
  if (!GlobalManager::Startup(Utf8ToWide(root + "/"), nullptr, false)) return std::string();
  return root;
}

}  // namespace gtk_test
}  // namespace ui
