// Where a control of one of the program's windows lies, found by laying the
// window's skin out without a display (100 % scale, the skin's own size), so
// that an end-to-end test can click it in the real program's window.
//
//   int x = 0, y = 0;
//   ASSERT_TRUE(vxtest::ControlCentre(VX_SOURCE_DIR "/resources/", "vexa/login_form.xml", "closebtn", &x, &y));
//   run.Click(login, x, y);
//
// Uses the window kit's global state: call it on the test's thread while no
// other window of the kit is in use.
#pragma once

#include <string>
#include <vector>

namespace vxtest {

struct SkinRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// False when the skin cannot be built or has no control of that name.
// `shown` names controls the skin hides that the window shows at the time
// (they take room from their neighbours).
bool ControlRect(const std::string& resourceRoot, const std::string& skin, const std::string& control, SkinRect* rect,
                 const std::vector<std::string>& shown = {});
bool ControlCentre(const std::string& resourceRoot, const std::string& skin, const std::string& control, int* x,
                   int* y, const std::vector<std::string>& shown = {});

}  // namespace vxtest
