// What the list rows ask of the window that holds them. The rows find it by
// a dynamic cast of their window; a window that is no PadListHost (a stand-in
// in a test, a dialog) gets none of these calls, and a host that does not
// override a call ignores it.
//
// Threads: the rows call it on the UI thread only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kit/ui/base_types.h"

class PadListHost {
 public:
  virtual ~PadListHost() = default;

  // Works the visible phones out again after a tick or show change;
  // rebuildList also rebuilds the list of the current page.
  virtual void filterPadList(bool rebuildList) { (void)rebuildList; }
  // The expand-all buttons follow the groups' fold state.
  virtual void updateExpandAllButton() {}
  // A group operation for the service: operateType 0 (the group menu's
  // "menu_pay"), 2 rename (groupName UTF-8, empty otherwise).
  virtual void reqUpdateGroup(const std::string& groupName, int32_t groupId, int operateType) {
    (void)groupName;
    (void)groupId;
    (void)operateType;
  }
  // A group drag ended: no group row stays marked as the drop target.
  virtual void endGroupDrag() {}
  // A pressed group row was released at point (window client coordinates)
  // far enough from where it was pressed to be a drop.
  virtual void dropGroup(int32_t groupId, ui::UiPoint point) {
    (void)groupId;
    (void)point;
  }

  // A group row is pressed and may be dragged; which group (-1 none).
  bool groupDragging = false;
  int dragGroupId = -1;
};
