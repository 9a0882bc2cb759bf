// Where a window that keeps a shape goes when the desktop sizes it. The
// window answers the desktop's size with its own (WM_SIZING): a phone window
// widened by the user grows as much in height as its picture needs, at the
// place the desktop gave it. Left there, the new size can reach past the
// bottom or the right of the screen, with the window's bar out of sight and
// out of reach; some desktops move such a window back, others (a tiling
// desktop's floating windows) leave it where it asked to be. So the host
// keeps the window's answer on the screen itself.
#pragma once

#include <functional>

#include "platform/kit/ui/base_types.h"
#include "platform/kit/ui/win_types.h"

namespace ui {
namespace gtk_geometry {

// What the window makes of a proposed rectangle when the given edge was
// dragged (its WM_SIZING answer, within its size limits); left and top are
// kept.
using ShapeOf = std::function<UiRect(const UiRect& proposed, WPARAM edge)>;

// The rectangle the window takes after answering the desktop's `given`
// rectangle with `shaped`. The room is the work area of its monitor, and as
// much beyond it as the desktop's own rectangle reaches (a window the user
// put partly off the screen is not pulled back): the shape the window
// grew into is not carried past the room's edges.
// - A rectangle the window did not change (it keeps no shape) stays as the
//   desktop gave it.
// - Higher than the room: asked of the window again at the room's height
//   from the bottom edge (the width follows the height); still wider than
//   the room: again at the room's width from the right edge.
// - Then moved into the room: up and left by what passes its bottom and
//   right, down and right by what passes its top and left (a window larger
//   than the room, kept so by its least size, shows its top-left).
UiRect KeepOnWorkArea(const UiRect& given, const UiRect& shaped, const UiRect& workArea, const ShapeOf& shapeOf);

// The last step alone: `rect` moved into the room of the work area and the
// desktop's `given` rectangle, its size kept.
UiRect MoveOntoWorkArea(const UiRect& rect, const UiRect& given, const UiRect& workArea);

}  // namespace gtk_geometry
}  // namespace ui
