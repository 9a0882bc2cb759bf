#include "platform/kit/hosts/gtk/work_area_fit.h"

#include <algorithm>

namespace ui {
namespace gtk_geometry {

namespace {

// The offset that brings [lo, hi) into [roomLo, roomHi): the far edge back
// first, then the near edge, which wins where the span is larger.
int Into(int lo, int hi, int roomLo, int roomHi) {
  int shift = 0;
  if (hi > roomHi) shift = roomHi - hi;
  if (lo + shift < roomLo) shift = roomLo - lo;
  return shift;
}

UiRect RoomOf(const UiRect& given, const UiRect& workArea) {
  return UiRect(std::min(workArea.left, given.left), std::min(workArea.top, given.top),
                std::max(workArea.right, given.right), std::max(workArea.bottom, given.bottom));
}

UiRect MovedInto(UiRect r, const UiRect& room) {
  r.Offset(Into(r.left, r.right, room.left, room.right), Into(r.top, r.bottom, room.top, room.bottom));
  return r;
}

}  // namespace

UiRect MoveOntoWorkArea(const UiRect& rect, const UiRect& given, const UiRect& workArea) {
  if (workArea.IsRectEmpty()) return rect;
  return MovedInto(rect, RoomOf(given, workArea));
}

UiRect KeepOnWorkArea(const UiRect& given, const UiRect& shaped, const UiRect& workArea, const ShapeOf& shapeOf) {
  if (shaped == given || workArea.IsRectEmpty()) return shaped;
  const UiRect room = RoomOf(given, workArea);
  UiRect r = shaped;
  if (r.GetHeight() > room.GetHeight())
    r = shapeOf(UiRect(r.left, r.top, r.right, r.top + room.GetHeight()), WMSZ_BOTTOM);
  if (r.GetWidth() > room.GetWidth())
    r = shapeOf(UiRect(r.left, r.top, r.left + room.GetWidth(), r.bottom), WMSZ_RIGHT);
  return MovedInto(r, room);
}

}  // namespace gtk_geometry
}  // namespace ui
