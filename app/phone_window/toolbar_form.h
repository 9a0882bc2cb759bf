// The narrow pop-up beside a phone window with the side-bar tools that did
// not fit its height (see tool_bar.h). It knows its owner only as a phone
// window and hands every click to the owner's OnClick.
//
// The owner closes the pop-up when it closes itself; until that close has
// run, a click whose owner is already gone does nothing (the owner is held
// with its weak flag). The object frees itself when its native window is
// destroyed. UI thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/phone_window/tool_bar.h"
#include "platform/kit/ui/ui.h"

class PadFormBase;

class ToolbarForm : public ui::WindowImplBase {
 public:
  // owner may be null: such a pop-up shows its buttons and ignores clicks.
  explicit ToolbarForm(PadFormBase* owner);

  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"toolbar_form.xml"; }
  std::wstring GetWindowClassName() const override;

  // Empties "box_tool" and adds one button per item.
  void setItems(const std::vector<ToolItem>& items);
  // The items shown now.
  const std::vector<ToolItem>& items() const { return items_; }

  // A button's click: the owner's OnClick(name) and true; false, and
  // nothing else, without an owner.
  bool onItemClick(const std::wstring& name);

 private:
  PadFormBase* owner_ = nullptr;
  std::weak_ptr<nbase::WeakFlag> ownerAlive_;
  std::vector<ToolItem> items_;
};
