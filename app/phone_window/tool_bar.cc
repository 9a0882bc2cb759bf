/*
 * Builds the side tool bar of a phone window and runs the pop-up for what does not fit. layoutFor
 * is a pipeline: the ini sections become items, the items are filtered for the signed-in user, and
 * the height decides where the list is split. The bar part then goes through fillToolBox, which
 * turns items into named buttons; the overflow part goes to refreshPopup or togglePopup. Nothing
 * is cached here, so each layout reads the file again. The caller holds the pop-up pointer and
 * passes it by reference, so that it can be reset to null here.
 */
#include "app/phone_window/tool_bar.h"

#include <algorithm>

#include "app/core/app_db.h"
#include "app/core/debug_log.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"
#include "app/phone_window/toolbar_form.h"
#include "app/session/pad_form_base.h"
#include "platform/kit/ui/ui.h"
#include "platform/win/ini.h"

namespace tool_bar {

namespace {

constexpr wchar_t kItemSkin[] = L"vexa/tool_item.xml";        // "set_sidebar" 1 or 2
constexpr wchar_t kItemSkinFull[] = L"vexa/tool_item2.xml";   // "set_sidebar" 0

std::string cut(std::string value) {
  // At most 256 characters (not bytes): a cut never splits a character.
  std::wstring wide = utf8ToWide(value);
  if (wide.size() <= static_cast<size_t>(kMaxValueLength)) return value;
  wide.resize(kMaxValueLength);
  return wideToUtf8(wide);
}

// Is the pop-up object still a live window? It frees itself when its
// native window goes, so the pointer is only compared, never followed,
// until it is found among the live windows.
bool isOpen(ToolbarForm* popup) {
  // The pointer may be stale, so GetHWND is called only after the address has matched a live
  // window.
  if (!popup) return false;
  for (ui::Window* w : ui::Window::GetAllWindows())
    if (w == popup) return ui::IsWindow(popup->GetHWND());
  return false;
}

// The window rectangle is in scaled pixels while popupRect works unscaled, so each edge is divided
// by the scale first: at 150, a right edge of 1500 becomes 1000. SWP_NOACTIVATE keeps the focus
// where it is.
void placeBeside(ToolbarForm* popup, ui::Window& owner, size_t count) {
  const int scale = ui::DpiManager::GetInstance()->GetScale();
  ui::UiRect rc = owner.GetWindowRect(false);
  ui::UiRect unscaled(rc.left * 100 / scale, rc.top * 100 / scale, rc.right * 100 / scale, rc.bottom * 100 / scale);
  popup->SetPos(popupRect(unscaled, count), true, SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

ToolItem moreItem() { return ToolItem{"pad2/pad_more.png", "", "更多", "more"}; }

std::vector<ToolItem> readToolItems(const std::wstring& path) {
  const std::wstring file = path.empty() ? AppDb::getIniPath() : path;
  win::IniFile ini;
  // A missing file reads as an empty document: ten items with empty texts.
  ini.Load(wideToUtf8(file));
  struct Entry {
    ToolItem item;
    int col = 0;
  };
  std::vector<Entry> entries;
  for (int i = 1; i <= 10; ++i) {
    const std::string section = std::to_string(i);
    auto read = [&](const char* key) { return cut(ini.Get(section, key).value_or("")); };
    Entry e;
    e.item.title = read("name");
    e.item.icon = read("icon");
    e.item.iconSelected = read("icon_se");
    e.item.mark = read("mark");
    e.col = textToInt(utf8ToWide(read("col")));
    entries.push_back(std::move(e));
  }
  // Stability matters because equal "col" values, including the 0 of missing ones, must keep
  // section order: sections 1, 2, 3 with 2, 0, 2 come out as 2, 1, 3.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.col < b.col; });
  std::vector<ToolItem> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.item));
  return out;
}

std::vector<ToolItem> keepForViewer(const std::vector<ToolItem>& items, const PadInfo& pad, int64_t userId) {
  if (!isAuthorizedToUser(pad, userId, true)) return items;
  std::vector<ToolItem> out;
  for (const ToolItem& item : items)
    if (item.mark == "rotation" || item.mark == "upper" || item.mark == "below") out.push_back(item);
  return out;
}

// A height of 600 gives 520 / 58 = 8, less one, so 7. Below the chrome height the result would be
// negative, hence the clamp.
int slotCount(int clientHeight) { return std::max(0, (clientHeight - kChromeHeight) / kSlotHeight - 1); }

Split splitItems(const std::vector<ToolItem>& items, int slots) {
  Split out;
  size_t fit = static_cast<size_t>(std::max(0, slots));
  // An exact fit needs no "more" button. With 10 items and 7 slots, fit drops to 6: the bar gets
  // six items and "more", and four overflow. With no slots the bar still gets "more" alone.
  if (items.size() != fit) fit = fit > 0 ? fit - 1 : 0;  // one place for "more"
  if (items.size() <= fit) {
    out.bar = items;
    return out;
  }
  out.bar.assign(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(fit));
  out.bar.push_back(moreItem());
  out.overflow.assign(items.begin() + static_cast<std::ptrdiff_t>(fit), items.end());
  return out;
}

Split layoutFor(const PadInfo& pad, int64_t userId, int clientHeight) {
  return splitItems(keepForViewer(readToolItems(), pad, userId), slotCount(clientHeight));
}

void fillToolBox(ui::Box* box, const std::vector<ToolItem>& items,
                 const std::function<bool(const std::wstring& mark)>& onClick) {
  if (!box) return;
  box->RemoveAll();
  // Read once before the loop, so every button of one fill follows the same settings.
  StorageManager& settings = StorageManager::getInstance();
  const int sidebar = settings.getIntegerForKey("set_sidebar", 0);
  const bool keymapOn = settings.getBoolForKey("open_keymap", false);
  const bool blowOn = settings.getBoolForKey("blow_status", false);
  for (const ToolItem& item : items) {
    ui::Box* button = ui::GlobalManager::CreateBoxWithCache(sidebar == 0 ? kItemSkinFull : kItemSkin);
    if (!button) {
      LogError("tool bar: the button skin could not be built");
      // Buttons added before the failure stay in the box.
      return;
    }
    const std::wstring name = utf8ToWide(item.mark);
    button->SetName(name);
    auto* logo = dynamic_cast<ui::CheckBox*>(button->FindSubControl(L"img_logo"));
    if (logo) {
      const std::wstring icon = utf8ToWide(item.icon);
      logo->SetStateImage(ui::kControlStateNormal, icon);
      logo->SetSelectedStateImage(ui::kControlStateNormal,
                                  item.iconSelected.empty() ? icon : utf8ToWide(item.iconSelected));
      if (item.mark == "keyboard") logo->Selected(keymapOn, false);
      if (item.mark == "blow") logo->Selected(blowOn, false);
      if (sidebar == 2) logo->SetVisible(false);
    }
    if (ui::Control* title = button->FindSubControl(L"label_title")) {
      title->SetUTF8Text(item.title);
      if (sidebar == 1) title->SetVisible(false);
    }
    box->Add(button);
    // The callback and the name are captured by value, since clicks come long after this call has
    // returned. An empty callback answers true.
    button->AttachClick([onClick, name](ui::EventArgs*) { return onClick ? onClick(name) : true; });
  }
}

ui::UiRect popupRect(const ui::UiRect& ownerRect, size_t count) {
  const int n = static_cast<int>(count);
  return ui::UiRect(ownerRect.right, ownerRect.top, ownerRect.right + kPopupWidth,
                    ownerRect.top + kPopupItemHeight * n);
}

void refreshPopup(ToolbarForm*& popup, ui::Window& owner, const std::vector<ToolItem>& overflow) {
  if (!popup) return;
  if (!isOpen(popup)) {
    popup = nullptr;
    return;
  }
  if (overflow.empty()) {
    closePopup(popup);
    return;
  }
  placeBeside(popup, owner, overflow.size());
  popup->setItems(overflow);
}

void togglePopup(ToolbarForm*& popup, PadFormBase* owner, const std::vector<ToolItem>& overflow) {
  if (isOpen(popup)) {
    closePopup(popup);
    return;
  }
  // Whatever is left here points to a window already gone; forget it before any early return.
  popup = nullptr;
  if (!owner) return;
  auto* form = new ToolbarForm(owner);
  if (!form->Create(nullptr, L"ToolbarForm", WS_POPUP, WS_EX_TOOLWINDOW, true)) {
    // Without a native window the form would never free itself, so it is deleted here.
    delete form;
    return;
  }
  popup = form;
  placeBeside(form, *owner, overflow.size());
  form->ShowWindow(true, false);
  // Filling comes after Create because setItems looks up its box in the built window.
  form->setItems(overflow);
}

void closePopup(ToolbarForm*& popup) {
  if (isOpen(popup)) popup->Close(1);
  popup = nullptr;
}

}  // namespace tool_bar
