// The program's own controls for skin element names the window kit does not
// know. The name is compared whole and case-sensitively; the first row that
// matches makes the control, which the kit owns from then on. Unknown names
// give null, and the kit builds its own controls.
//
// Issues that build a control add its row to the table in
// control_factory.cc.
#pragma once

#include <string>

namespace ui {
class Control;
}

ui::Control* CreateCustomControl(const std::wstring& className);
