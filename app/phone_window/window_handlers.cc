#include "app/phone_window/window_handlers.h"

#include "app/core/debug_log.h"
#include "app/core/user_manager.h"
#include "app/ui/key_markers.h"
#include "app/ui/msgbox.h"
#include "platform/kit/nim_comp/windows_manager.h"

namespace window_handlers {

namespace {

constexpr int kToastMs = 2000;
constexpr int kMenuLeftOfCentre = 40;
constexpr int kMaxKeyButtons = 4;

}  // namespace

ui::Window* showQualityMenu(ui::Window& window, ui::Control* button, std::function<void(int level)> chosen) {
  if (!button) return nullptr;
  const ui::UiRect pos = button->GetPos();
  ui::UiPoint at{pos.left + pos.GetWidth() / 2 - ui::DpiManager::GetInstance()->GetScaledInt(kMenuLeftOfCentre),
                 pos.bottom};
  window.ClientToScreen(at);
  auto* menu = new nim_comp::CMenuWnd(nullptr);
  menu->Init(kQualityMenuSkin, L"xml", POINT{at.x, at.y}, nim_comp::CMenuWnd::RIGHT_BOTTOM, false);
  if (!ui::IsWindow(menu->GetHWND())) {
    LogError("the quality menu could not be made");
    delete menu;
    return nullptr;
  }
  auto shared = std::make_shared<std::function<void(int)>>(std::move(chosen));
  for (int level = 0; level < 4; ++level) {
    if (ui::Control* entry = menu->FindControl(std::string(kQualityEntries[level]))) {
      entry->AttachClick(window.ToWeakCallback([shared, level](ui::EventArgs*) {
        (*shared)(level);
        return true;
      }));
    }
  }
  return menu;
}

void setPinned(ui::Window& window, bool pinned) {
  // Both ways the window comes to the top of the Z order first.
  window.SetTopmost(true);
  if (!pinned) window.SetTopmost(false);
}

bool refuseLeaderClose(ui::Window& window, const std::string& padCode, const std::wstring& windowClass) {
  bool leads = false;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    const ViewState& view = users.getViewState();
    leads = view.syncState == 1 && !padCode.empty() && view.syncLeaderPadCode == padCode;
  }
  if (!leads || nim_comp::WindowsManager::GetInstance()->GetWindowCount(windowClass) <= 1) return false;
  nim_comp::ShowMsgBox(window.GetHWND(), nullptr, L"请先关闭同步模式下单独操作的窗口", false, L"系统提示", false,
                       L"STRING_OK", true, L"", false, false);
  return true;
}

ui::Window* showKeyMapMenu() {
  const ui::UiPoint cursor = ui::GetWindowHost()->GetCursorPos();
  auto* menu = new nim_comp::CMenuWnd(nullptr);
  menu->Init(kKeyMapMenuSkin, L"xml", POINT{cursor.x, cursor.y}, nim_comp::CMenuWnd::RIGHT_BOTTOM, false);
  if (!ui::IsWindow(menu->GetHWND())) {
    LogError("the key-mapping menu could not be made");
    delete menu;
    return nullptr;
  }
  menu->AttachWindowClose([](ui::EventArgs*) {
    // A menu window left behind by the close is taken down with it.
    if (HWND left = ui::FindWindow(L"MenuWnd", L"MenuWnd")) ui::DestroyWindow(left);
    return true;
  });
  return menu;
}

namespace {

// Adds a new marker of type T unless the overlay holds `limit` of its type:
// then the toast over the window.
template <typename T>
bool addMarker(ui::Window& window, ui::MyBox* overlay, int type, int limit, const wchar_t* refusal) {
  if (!overlay) return false;
  if (overlay->countKeys(type) >= limit) {
    nim_comp::Toast::ShowToast(refusal, kToastMs, window.GetHWND());
    return false;
  }
  auto* marker = new T();
  marker->SetFloat(true);
  marker->setPlaced(0);
  overlay->Add(marker);
  return true;
}

}  // namespace

bool addJoystick(ui::Window& window, ui::MyBox* overlay) {
  return addMarker<ui::KeyJoystic>(window, overlay, 1, 1, L"只能添加1个方向摇杆");
}

bool addKeyButton(ui::Window& window, ui::MyBox* overlay) {
  return addMarker<ui::KeyButton>(window, overlay, 2, kMaxKeyButtons, L"最多只能添加4个按键");
}

DelayStyle delayStyle(int ms) {
  if (ms < 90) return {L"pad2/pad_delay_green.png", L"delay_green"};
  if (ms >= 150) return {L"pad2/pad_delay_red.png", L"delay_red"};
  return {L"pad2/pad_delay_yellow.png", L"delay_yellow"};
}

void showDelay(ui::Control* icon, ui::Control* label, int ms) {
  if (!icon || !label) return;
  const DelayStyle style = delayStyle(ms);
  icon->SetBkImage(style.icon);
  label->SetTextColor(style.colour);
  label->SetText(std::to_wstring(ms) + L"ms");
}

}  // namespace window_handlers
