// The side-bar editor of the settings page: how the phone windows' side-bar
// buttons look ("set_sidebar": icon and text, icon only, text only), their
// order as a row of previews ("frequent_app") that the user reorders by
// dragging, and the default order.
//
// A drag: a press on a preview, then a move of more than one pixel with the
// button held takes the preview out of the row and shows its ghost, which
// follows the mouse. The release (anywhere; the ghost's hook posts it here)
// puts the preview where the cursor is along the row, or back where it was
// when the cursor is left or right of the row, and saves the new order.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/core/app_db.h"
#include "app/core/debug_log.h"
#include "app/core/storage_manager.h"
#include "app/device_ops/app_item_ui.h"
#include "app/device_ops/app_window.h"
#include "app/main_window/main_form.h"
#include "platform/win/ini.h"

namespace {

constexpr const wchar_t* kModeOptions[] = {L"option_icon_and_text", L"option_icon", L"option_text"};
constexpr int kBuiltInButtons = 10;

StorageManager& Settings() { return StorageManager::getInstance(); }

}  // namespace

void MainForm::initSideBarEditor() {
  const int mode = Settings().getIntegerForKey("set_sidebar", 0);
  for (int value = 0; value < static_cast<int>(std::size(kModeOptions)); ++value) {
    auto* option = dynamic_cast<ui::Option*>(FindControl(std::wstring(kModeOptions[value])));
    if (!option) continue;
    if (value == mode) option->Selected(true, false);
    option->AttachSelect([this, value](ui::EventArgs*) {
      Settings().setIntegerForKey("set_sidebar", value);
      rebuildSideBarList();
      return true;
    });
  }
  if (auto* reset = FindControl(std::wstring(L"btn_restore_default"))) {
    reset->AttachClick([this](ui::EventArgs*) {
      resetSideBarOrder();
      return true;
    });
  }
  rebuildSideBarList();
}

void MainForm::rebuildSideBarList() {
  std::vector<AppEntry> entries;
  AppDb::LoadFromIni(entries, Settings().getIntegerForKey("set_sidebar", 0));
  frequentAppBox = dynamic_cast<ui::Box*>(FindControl(std::wstring(L"frequent_app")));
  if (!frequentAppBox) return;
  // A drag under way loses its preview with the row.
  if (dragItem) {
    delete dragItem;
    dragItem = nullptr;
  }
  dragPressed = false;
  frequentAppBox->SetAutoDestroyChild(true);
  frequentAppBox->RemoveAll();
  for (const AppEntry& entry : entries) {
    AppItemUi* preview = AppItemUi::CreateFromEntry(entry);
    if (!preview) continue;
    preview->AttachAllEvents([this](ui::EventArgs* args) { return onSideBarPreviewEvent(args); });
    preview->MoveToCell(0, frequentAppBox->GetCount());
    frequentAppBox->Add(preview);
  }
}

void MainForm::resetSideBarOrder() {
  const std::string path = ui::WideToUtf8(AppDb::getIniPath());
  win::IniFile ini;
  // Without the file the buttons are in the default order already, and the
  // rebuild writes it whole; a file of bare positions would lose their
  // names and pictures.
  if (ini.Load(path)) {
    for (int i = 1; i <= kBuiltInButtons; ++i) ini.Set(std::to_string(i), "col", std::to_string(i));
    if (!ini.Save(path)) LogWarn("MainForm::resetSideBarOrder the order could not be saved");
  }
  rebuildSideBarList();
}

bool MainForm::onSideBarPreviewEvent(ui::EventArgs* args) {
  switch (args->Type) {
    case ui::kEventMouseButtonDown:
      dragPressed = true;
      dragPressPoint = args->ptMouse;
      break;
    case ui::kEventMouseButtonUp:
      dragPressed = false;
      break;
    case ui::kEventMouseMove:
      if (dragPressed && ui::GetKeyState(VK_LBUTTON) < 0 &&
          (std::abs(args->ptMouse.x - dragPressPoint.x) > 1 || std::abs(args->ptMouse.y - dragPressPoint.y) > 1)) {
        dragPressed = false;
        startSideBarDrag(args->pSender);
      }
      break;
    default:
      break;
  }
  return true;
}

void MainForm::startSideBarDrag(ui::Control* control) {
  auto* preview = dynamic_cast<AppItemUi*>(control);
  if (!preview || !frequentAppBox || dragItem) return;
  const int index = frequentAppBox->GetItemIndex(preview);
  if (index < 0) return;
  dragItem = preview;
  // The row keeps the preview alive while it is out of it.
  frequentAppBox->SetAutoDestroyChild(false);
  frequentAppBox->Remove(preview);
  for (int i = index; i < frequentAppBox->GetCount(); ++i) {
    if (auto* later = dynamic_cast<AppItemUi*>(frequentAppBox->GetItemAt(i))) later->MoveToCell(-1, -1);
  }
  AppWindow* ghost = AppWindow::Open(GetHWND(), preview->GetEntry());
  LogDebug("pThis_={}", static_cast<const void*>(ghost));
}

LRESULT MainForm::OnLButtonUp(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
  auto* preview = dynamic_cast<AppItemUi*>(dragItem);
  if (preview && frequentAppBox) {
    frequentAppBox->SetAutoDestroyChild(true);
    // The previews' places follow the cells they were moved to.
    ProcessLayout();
    ui::UiPoint pt = ui::GetWindowHost()->GetCursorPos();
    ScreenToClient(pt);
    const ui::UiRect row = frequentAppBox->GetVisualPos();
    LogDebug("rectBox pos :left={} top={} width={} height={}", row.left, row.top, row.GetWidth(), row.GetHeight());
    LogDebug("pt  pos : x={} y={}", pt.x, pt.y);
    // Only the horizontal place counts: a drop above or below the row
    // still lands in it.
    const bool counts = row.left <= pt.x && pt.x <= row.right;
    int target = preview->GetCellIndex();
    if (counts) {
      target = frequentAppBox->GetCount();
      for (int i = 0; i < frequentAppBox->GetCount(); ++i) {
        const ui::UiRect cell = frequentAppBox->GetItemAt(i)->GetVisualPos();
        if (cell.left <= pt.x && pt.x <= cell.right) {
          target = i;
          break;
        }
      }
    }
    target = std::min(std::max(target, 0), frequentAppBox->GetCount());
    preview->MoveToCell(0, target);
    frequentAppBox->AddAt(preview, static_cast<size_t>(target));
    for (int i = target + 1; i < frequentAppBox->GetCount(); ++i) {
      if (auto* later = dynamic_cast<AppItemUi*>(frequentAppBox->GetItemAt(i))) later->MoveToCell(1, -1);
    }
    if (counts) {
      AppEntry entry = preview->GetEntry();
      LogDebug("before _col={}", entry.col);
      entry.col = target;
      LogDebug("after _col={}", entry.col);
      frequentAppBox->SetPos(frequentAppBox->GetPos());
      preview->SetEntry(entry, true);
      std::vector<AppEntry> order;
      for (int i = 0; i < frequentAppBox->GetCount(); ++i) {
        if (auto* item = dynamic_cast<AppItemUi*>(frequentAppBox->GetItemAt(i))) order.push_back(item->GetEntry());
      }
      if (AppDb::SaveToIni(order) != 1) LogError("MainForm: the new side-bar order was not saved");
    }
    dragPressed = false;
    dragItem = nullptr;
    ui::SetForegroundWindow(GetHWND());
    ActiveWindow();
  }
  return ui::WindowImplBase::OnLButtonUp(uMsg, wParam, lParam, bHandled);
}
