// What a window of the program holds and where, worked out from its skin
// laid out without a display but with the text metrics the real program
// uses (the caller passes the GTK host's measurer), so that an end-to-end
// test can check the layout a person sees and find the places to read in
// the real window's pixels:
//
//   vxtest::WindowLayout layout;
//   ASSERT_TRUE(vxtest::LayOut(kRoot, "vexa/login_form.xml", {}, ui::PangoMeasureText, &layout));
//   EXPECT_EQ(vxtest::Overlaps(layout), std::vector<std::string>{});
//   EXPECT_EQ(vxtest::OverflowingTexts(layout), std::vector<std::string>{});
//
// Uses the window kit's global state: call it on the test's thread while no
// other window of the kit is in use.
#pragma once

#include <string>
#include <vector>

#include "platform/kit/ui/control.h"
#include "testing/program_runner/skin_points.h"

namespace vxtest {

struct LaidOutControl {
  std::string name;  // may be empty
  std::string type;  // the element name ("Button", "CheckBox" ...)
  SkinRect rect;
  bool leaf = false;      // no box, or a box that acts as one control (ButtonBox ...)
  bool floating = false;  // placed over the flow ("float")
  bool text = false;      // shows a one-line text of the skin (labels, buttons, check boxes, options)
  int textNeed = 0;       // the width that text needs with its padding (and a tick box), real metrics
  std::vector<size_t> ancestors;  // indexes of the laid-out ancestors, nearest first
};

struct WindowLayout {
  std::vector<LaidOutControl> controls;  // the visible ones (with every ancestor visible), depth first
  // The named control, or null.
  const LaidOutControl* Find(const std::string& name) const;
};

// How a window is shown at the time: controls shown or hidden beyond the
// skin's own visibility, and the pages shown, each named (its tab box shows
// it; controls the probe cannot build, such as browser views, are left out
// of the tree, so pages are named rather than counted).
struct WindowState {
  std::vector<std::string> shown;
  std::vector<std::string> hidden;
  std::vector<std::string> pages;
  // The window's client size, when not the skin's (0: the skin's); taken
  // as it is, also outside the skin's size limits (a desktop's tile).
  int width = 0, height = 0;
};

// False when the skin cannot be built.
bool LayOut(const std::string& resourceRoot, const std::string& skin, const WindowState& state,
            const ui::TextMeasurer& measurer, WindowLayout* layout);

// "a / b" for every two leaf controls whose rectangles share pixels, when
// neither holds the other and not both float (floating overlays lie on
// purpose over what is below them).
std::vector<std::string> Overlaps(const WindowLayout& layout);
// "name: needs N, has M" for every skin text wider than its control.
std::vector<std::string> OverflowingTexts(const WindowLayout& layout);

}  // namespace vxtest
