// The account and settings page of the main window (page 4 of
// "tabbox_main") and the more menu of the gear button.
//
// Every choice is one key of the settings store, written at once; the phone
// windows read the keys when they open. The only live effects are the cloud
// keyboard (applied to every running phone session at once) and the removal
// of the remembered phone-window places when the size choice changes.
#include <charconv>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/account/modify_password_form.h"
#include "app/account/modify_phone_form.h"
#include "app/account/switch_accounts_form.h"
#include "app/backend/analytics_reporter.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/main_window/main_form.h"
#include "app/phone_window/pad_layout.h"
#include "app/session/pad_base.h"
#include "app/session/pad_control.h"
#include "app/session/pad_control_bd.h"
#include "app/ui/msgbox.h"
#include "app/ui/window_class_names.h"

namespace {

constexpr wchar_t kDigitsOnlyToast[] = L"请输入数字";
constexpr int kToastMs = 2000;
constexpr int kSettingsPage = 4;
constexpr wchar_t kMoreMenuTitle[] = L"MoreMenuWnd";
constexpr wchar_t kMoreMenuSkin[] = L"vexa/settings_menu.xml";
constexpr wchar_t kMenuClass[] = L"MenuWnd";
constexpr wchar_t kQualityMenuTitle[] = L"QualityMenuWnd";
constexpr wchar_t kQualityMenuSkin[] = L"vexa/quality_menu.xml";

// Shorthand for the one settings store, so the page, its handlers and the close box all read and
// write the same keys.
StorageManager& Settings() { return StorageManager::getInstance(); }

// One option of a settings group: its control, the value it stores and the
// analytics event it reports (none when empty).
struct OptionSpec {
  // The names and events are string literals held by static groups, so handlers may keep pointers
  // into a group for as long as the process runs.
  const wchar_t* name;
  int value;
  const char* event;
};

struct GroupSpec {
  const char* key;
  // Used when the key has not been stored yet, so it also decides which option a new user sees
  // selected. It must equal the value of one of the options, or nothing is selected.
  int defaultValue;
  std::vector<OptionSpec> options;
};

// The close box's remembered choice; the close box stores it too.
const GroupSpec& CloseChoiceGroup() {
  static const GroupSpec group = {"setting_exit",
                                  0,
                                  {{L"option_exit_app", 0, "PC_CLICK_SETTINGS_CLOSE_PANEL_EXIT_APP"},
                                   {L"option_exit_tray", 1, "PC_CLICK_SETTINGS_CLOSE_PANEL_MINIMIZE_TO_TRAY"}}};
  return group;
}

// The groups whose options only report and store their value; the size,
// record and keyboard groups do more and are handled on their own.
const std::vector<GroupSpec>& PlainGroups() {
  // A group listed here needs no further code: initSettingsPage shows its stored value and
  // attachSettingOptions stores and reports a new one. The close choice is a copy of
  // CloseChoiceGroup, which stays a function of its own so that storeCloseChoice can refresh that
  // group alone.
  static const std::vector<GroupSpec> groups = {
      {"screen_direction",
       0,
       {{L"option_follow_app", 0, "PC_CLICK_SETTINGS_ORIENTATION_FOLLOW_APP"},
        {L"option_landscape", 1, "PC_CLICK_SETTINGS_ORIENTATION_LANDSCAPE"},
        {L"option_portrait", 2, "PC_CLICK_SETTINGS_ORIENTATION_PORTRAIT"}}},
      {"window_position",
       0,
       {{L"option_window_center", 0, "PC_CLICK_SETTINGS_WINDOW_POSITION_CENTER"},
        {L"option_window_cascade", 1, "PC_CLICK_SETTINGS_WINDOW_POSITION_CASCADE"},
        {L"option_window_remember", 2, "PC_CLICK_SETTINGS_WINDOW_POSITION_REMEMBER"}}},
      CloseChoiceGroup(),
  };
  return groups;
}

const GroupSpec& SizeGroup() {
  // Value 3 is the custom width and the only one with a field to fill in; the handlers test for
  // that number, so it can't be renumbered here alone.
  static const GroupSpec group = {"window_size",
                                  1,
                                  {{L"option_small_window", 0, "PC_CLICK_SETTINGS_WINDOW_SIZE_KEEP_SMALL"},
                                   {L"option_middle_window", 1, "PC_CLICK_SETTINGS_WINDOW_SIZE_KEEP_MEDIUM"},
                                   {L"option_big_window", 2, "PC_CLICK_SETTINGS_WINDOW_SIZE_KEEP_LARGE"},
                                   {L"option_custom_window", 3, "PC_CLICK_SETTINGS_WINDOW_SIZE_CUSTOM_WIDTH"}}};
  return group;
}

const GroupSpec& RecordGroup() {
  // Value 1 is what unlocks the size options: setWindowSizeOptionsEnabled is called with true for
  // it and with false for 0.
  static const GroupSpec group = {"window_modify_size",
                                  0,
                                  {{L"option_record", 0, "PC_CLICK_SETTINGS_WINDOW_SIZE_REMEMBER_LAST"},
                                   {L"option_no_record", 1, "PC_CLICK_SETTINGS_WINDOW_SIZE_KEEP_CURRENT"}}};
  return group;
}

const GroupSpec& KeyboardGroup() {
  static const GroupSpec group = {
      "setting_cloud_keyboard", 0, {{L"option_use_cloud_keyboard", 0, ""}, {L"option_block_cloud_keyboard", 1, ""}}};
  return group;
}

const GroupSpec& RemainingTimeGroup() {
  static const GroupSpec group = {
      "remaining_time", 0, {{L"option_remaining_time_hide", 0, ""}, {L"option_remaining_time_display", 1, ""}}};
  return group;
}

// The stream qualities of "combo_quality", in item order.
struct QualitySpec {
  const wchar_t* text;
  const char* event;
};
// The position in this array is the number stored as "quality_level" and also the suffix of the
// menu items "menu_quality_0" to "menu_quality_3". Reordering or inserting an entry would change
// the meaning of values users have already stored.
constexpr QualitySpec kQualities[] = {
    {L"超清", "PC_CLICK_SETTINGS_STREAM_QUALITY_FHD"},
    {L"高清", "PC_CLICK_SETTINGS_STREAM_QUALITY_HD"},
    {L"普通", "PC_CLICK_SETTINGS_STREAM_QUALITY_STANDARD"},
    {L"流畅", "PC_CLICK_SETTINGS_STREAM_QUALITY_SMOOTH"},
};

// Gives null both when the skin has no control of that name and when the control is not an option,
// so callers check once and skip it.
ui::Option* FindOption(ui::Window* window, const wchar_t* name) {
  return dynamic_cast<ui::Option*>(window->FindControl(std::wstring(name)));
}

// Selects the option whose value is stored (or the default), without events.
void ShowStoredChoice(ui::Window* window, const GroupSpec& group) {
  const int stored = Settings().getIntegerForKey(group.key, group.defaultValue);
  for (const OptionSpec& option : group.options) {
    // A stored value that matches no option selects nothing and leaves the group as it was.
    if (option.value != stored) continue;
    if (ui::Option* control = FindOption(window, option.name)) control->Selected(true, false);
  }
}

// Only the digits of a text, in order.
std::wstring DigitsOf(const std::wstring& text) {
  std::wstring digits;
  for (wchar_t c : text)
    if (c >= L'0' && c <= L'9') digits += c;
  return digits;
}

void RemovePhoneWindowPlaces() {
  // A missing file is no error: nothing was remembered.
  std::error_code ec;
  // The overload with an error code doesn't throw when the file can't be removed, so a settings
  // click still completes.
  std::filesystem::remove(wideToUtf8(pad_layout::configIniPath()), ec);
}

}  // namespace

void MainForm::showCloseChoiceText() {
  // The close box's choice, as the close box names it on this desktop (a
  // desktop without a tray only minimises).
  if (ui::Option* tray = FindOption(this, L"option_exit_tray")) tray->SetText(trayChoiceText());
}

// The stored choices are put on screen first and the handlers attached last, so that filling the
// page can't store or report anything as if the user had clicked. The handlers are added rather
// than replaced, so this is meant to run once per window.
void MainForm::initSettingsPage() {
  showCloseChoiceText();
  for (const GroupSpec& group : PlainGroups()) ShowStoredChoice(this, group);
  ShowStoredChoice(this, SizeGroup());
  ShowStoredChoice(this, RecordGroup());
  ShowStoredChoice(this, RemainingTimeGroup());
  // Skins without the cloud-keyboard choice leave it alone.
  ShowStoredChoice(this, KeyboardGroup());
  addQualityItems();
  if (auto* width = FindControl(std::wstring(L"edit_custom_width"))) {
    // The width is filled in only when the custom size is stored. Otherwise the field stays empty,
    // and the handler of the custom option fills it when the user picks that option.
    if (Settings().getIntegerForKey("window_size", 1) == 3) {
      width->SetVisible(true);
      width->SetText(std::to_wstring(Settings().getIntegerForKey("window_custom_width", kDefaultCustomWidth)));
    } else {
      width->SetVisible(false);
    }
  }
  // Has to follow the size group and the width field, because it can overrule both. With
  // "window_modify_size" 0 and "window_size" 3, the custom option is selected and the field shown
  // above, then this call clears the selection and hides the field again.
  setWindowSizeOptionsEnabled(Settings().getIntegerForKey("window_modify_size", 0) == 1);
  if (auto* version = FindControl(std::wstring(L"label_current_version")))
    version->SetText(L"当前版本：V" + AppConfig::getInstance().getVersionName());
  attachSettingOptions();
  attachAccountButtons();
}

// The choice uses the values of CloseChoiceGroup, 0 to exit and 1 for the tray. It is stored even
// when remember is false; "app_exit" alone records whether the user asked for it to be remembered.
void MainForm::storeCloseChoice(bool remember, int choice) {
  Settings().setBoolForKey("app_exit", remember);
  Settings().setIntegerForKey("setting_exit", choice);
  // The settings page shows the same choice, open or not.
  ShowStoredChoice(this, CloseChoiceGroup());
}

void MainForm::addQualityItems() {
  auto* combo = dynamic_cast<ui::Combo*>(FindControl(std::wstring(L"combo_quality")));
  if (!combo) return;
  for (const QualitySpec& quality : kQualities) {
    auto* item = new ui::ListContainerElement();
    item->SetClass(L"listitem");
    item->SetFixedHeight(30);
    item->SetBkColor(L"white");
    item->SetTextPadding(ui::UiRect(30, 0, 0, 0));
    item->SetText(quality.text);
    combo->Add(item);
  }
  // With nothing stored, item 1 is chosen, the second entry of kQualities. This comes before
  // AttachSelect below, so showing the stored quality is not reported as a choice.
  combo->SelectItem(Settings().getIntegerForKey("quality_level", 1), false);
  // The window kit's box has no list of its own on a desktop: a click
  // opens the four qualities as a menu below it.
  combo->AttachButtonUp([this, combo](ui::EventArgs* args) {
    // A press that starts on the box but is released outside it opens nothing.
    if (combo->GetVisualPos().IsPointIn(args->ptMouse)) showQualityMenu(combo);
    return true;
  });
  combo->AttachSelect([](ui::EventArgs* args) {
    const int index = static_cast<int>(args->wParam);
    // The bounds check keeps the report from reading outside kQualities.
    if (index >= 0 && index < static_cast<int>(std::size(kQualities))) reportAnalyticsEvent(kQualities[index].event);
    Settings().setIntegerForKey("quality_level", index);
    return true;
  });
}

void MainForm::showQualityMenu(ui::Combo* combo) {
  // An open menu is brought up again instead of creating a second one. If the handle found has no
  // window object in this process, a new menu is made after all.
  if (HWND open = ui::FindWindow(kMenuClass, kQualityMenuTitle)) {
    if (ui::Window* menu = ui::Window::FromHWND(open)) {
      menu->ShowWindow(true, false);
      return;
    }
  }
  // The box position is relative to the window, while the menu is placed on the screen, so the
  // window origin is added. A window at (200, 100) and a box with left 300 and bottom 440 put the
  // menu at (500, 540).
  const ui::UiRect window = GetWindowRect();
  const ui::UiRect box = combo->GetVisualPos();
  nim_comp::CMenuWnd* menu =
      openWindowMenu(kQualityMenuSkin, kQualityMenuTitle, ui::UiPoint{window.left + box.left, window.top + box.bottom});
  if (!menu) return;
  for (int index = 0; index < static_cast<int>(std::size(kQualities)); ++index) {
    auto* item = dynamic_cast<ui::ListContainerElement*>(
        menu->FindControl(L"menu_quality_" + std::to_wstring(index)));
    if (!item) continue;
    // The current quality is marked before the handler is attached, so marking it doesn't count as
    // a pick.
    item->Selected(index == combo->GetCurSel(), false);
    // The box belongs to this window and lives as long as it.
    item->AttachSelect(ToWeakCallback([combo, index](ui::EventArgs*) {
      // Nothing is stored here. The pick is handed to the box, whose select handler from
      // addQualityItems does the storing and reporting, so there is one place for both.
      combo->SelectItem(index, true);
      return true;
    }));
  }
}

void MainForm::attachSettingOptions() {
  // Joins an option to its action: the event is reported first, if there is one, then the action
  // runs. Both are copied into the handler, since it runs long after this method has returned.
  // Options the skin lacks are skipped.
  auto onSelect = [this](const OptionSpec& option, std::function<void()> then) {
    ui::Option* control = FindOption(this, option.name);
    if (!control) return;
    const std::string event = option.event;
    control->AttachSelect([event, then](ui::EventArgs*) {
      if (!event.empty()) reportAnalyticsEvent(event);
      then();
      return true;
    });
  };
  for (const GroupSpec& group : PlainGroups()) {
    for (const OptionSpec& option : group.options) {
      // The key and value are copied out of the loop so that each handler keeps its own pair; a
      // reference to the loop variables would be dead by the time of a click.
      const char* key = group.key;
      const int value = option.value;
      onSelect(option, [key, value] { Settings().setIntegerForKey(key, value); });
    }
  }
  for (const OptionSpec& option : SizeGroup().options) {
    const int value = option.value;
    // The custom size has its own handler because it shows the width field, while the fixed sizes
    // hide it.
    if (value == 3) {
      onSelect(option, [this] {
        Settings().setIntegerForKey("window_size", 3);
        if (auto* width = FindControl(std::wstring(L"edit_custom_width"))) {
          // The field shows the width in force, so that the user sees what
          // the choice means before changing it.
          if (width->GetText().empty())
            width->SetText(std::to_wstring(Settings().getIntegerForKey("window_custom_width", kDefaultCustomWidth)));
          width->SetVisible(true);
          width->SetFocus();
          // Typing replaces the width shown rather than adding to it.
          if (auto* edit = dynamic_cast<ui::RichEdit*>(width)) edit->SetSel(0, -1);
        }
        RemovePhoneWindowPlaces();
      });
      continue;
    }
    onSelect(option, [this, value] {
      // The remembered places were made for the old size.
      if (Settings().getIntegerForKey("window_size", value) != value) RemovePhoneWindowPlaces();
      Settings().setIntegerForKey("window_size", value);
      if (auto* width = FindControl(std::wstring(L"edit_custom_width"))) width->SetVisible(false);
    });
  }
  for (const OptionSpec& option : RecordGroup().options) {
    const int value = option.value;
    onSelect(option, [this, value] {
      Settings().setIntegerForKey("window_modify_size", value);
      // Takes effect on the page at once: value 1 enables the size options, value 0 disables them
      // and clears their selection.
      setWindowSizeOptionsEnabled(value == 1);
    });
  }
  for (const OptionSpec& option : KeyboardGroup().options) {
    const int value = option.value;
    onSelect(option, [value] {
      // Stored before the controllers are refreshed, so that one reading the key during its
      // refresh finds the new value.
      Settings().setIntegerForKey("setting_cloud_keyboard", value);
      // Applied outside the user-state lock: a controller may take it.
      std::vector<std::shared_ptr<PadBase>> controllers;
      {
        auto lock = UserManager::getInstance().lock();
        for (const auto& [id, controller] : UserManager::getInstance().getPadControlMap())
          if (controller) controllers.push_back(controller);
      }
      for (const auto& controller : controllers) {
        // The map holds controllers by their base type, so the concrete type is found by casting.
        // Each gets at most one refresh, and a controller of neither type is left alone.
        if (auto* bd = dynamic_cast<PadControlBD*>(controller.get())) bd->refreshKeyboardSetting();
        else if (auto* ve = dynamic_cast<PadControl*>(controller.get())) ve->refreshKeyboardSetting();
      }
    });
  }
  if (auto* width = dynamic_cast<ui::RichEdit*>(FindControl(std::wstring(L"edit_custom_width")))) {
    // Filters the field while the user types or pastes: "80x0" turns into "800" and the toast
    // explains why. Nothing is stored yet, since a half-typed number would be forced to the
    // limits. Should SetText raise this event again, the text is then all digits and the second
    // pass changes nothing.
    width->AttachTextChange([this, width](ui::EventArgs*) {
      const std::wstring text = width->GetText();
      const std::wstring digits = DigitsOf(text);
      if (digits != text) {
        width->SetText(digits);
        nim_comp::Toast::ShowToast(kDigitsOnlyToast, kToastMs, GetHWND());
      }
      return true;
    });
    // The width is taken over when the field loses focus or on the return key, whichever comes
    // first. Doing both just stores the same value twice.
    width->AttachKillFocus([this](ui::EventArgs*) {
      applyCustomWidth();
      return true;
    });
    width->AttachReturn([this](ui::EventArgs*) {
      applyCustomWidth();
      return true;
    });
  }
}

// Called with the stored state when the page is set up and again on each change of the record
// choice. Enabling doesn't show the width field; that is left to initSettingsPage and to the
// custom option.
void MainForm::setWindowSizeOptionsEnabled(bool enabled) {
  for (const OptionSpec& option : SizeGroup().options) {
    ui::Option* control = FindOption(this, option.name);
    if (!control) continue;
    control->SetEnabled(enabled);
    // Clears only what the page shows; the stored "window_size" keeps its value.
    if (!enabled) control->Selected(false, false);
  }
  if (auto* width = FindControl(std::wstring(L"edit_custom_width"))) {
    width->SetEnabled(enabled);
    if (!enabled) width->SetVisible(false);
  }
}

// Turns the text of the field into a stored width within the limits and writes the corrected
// number back, so the field agrees with what was stored. It filters the digits itself and doesn't
// count on the text handler having run.
void MainForm::applyCustomWidth() {
  auto* width = FindControl(std::wstring(L"edit_custom_width"));
  if (!width) return;
  const std::wstring text = width->GetText();
  std::wstring digits = DigitsOf(text);
  // An emptied field means the default width. The digits then differ from the text, so the default
  // also appears in the field.
  if (digits.empty()) digits = std::to_wstring(kDefaultCustomWidth);
  const std::string narrow = wideToUtf8(digits);
  int value = 0;
  // Unlike std::stoi, this reports overflow through an error code instead of throwing.
  // "99999999999" ends in the return below, which leaves the stored width, the field and the
  // remembered places as they were.
  const auto [end, error] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
  // A number beyond a 32-bit integer is no width at all.
  if (error != std::errc() || end != narrow.data() + narrow.size()) {
    LogInfo("MainForm::applyCustomWidth not a number of {} digits", narrow.size());
    return;
  }
  if (value > kMaxCustomWidth) {
    value = kMaxCustomWidth;
    width->SetText(std::to_wstring(value));
  } else if (value < kMinCustomWidth) {
    value = kMinCustomWidth;
    width->SetText(std::to_wstring(value));
  } else if (digits != text) {
    width->SetText(digits);
  }
  // Reached only with a value between kMinCustomWidth and kMaxCustomWidth, so readers of the key
  // that rely on this range get it from here.
  Settings().setIntegerForKey("window_custom_width", value);
  RemovePhoneWindowPlaces();
}

void MainForm::clearCache() {
  RemovePhoneWindowPlaces();
  // Resetting "app_exit" forgets that the close choice was to be remembered, but "setting_exit" is
  // kept, so the option selected on the page doesn't change.
  for (const char* key : {"sync_close", "sync_stop", "sync_start", "app_exit"}) Settings().setBoolForKey(key, false);
  // An empty list in JSON form rather than an empty string, so the value still parses as a list.
  Settings().setStringForKey("key_config", "[]");
}

void MainForm::attachAccountButtons() {
  // Copies the action into the handler, as the local function object is gone when the click
  // arrives. A button missing from the skin is skipped.
  auto onClick = [this](const wchar_t* name, std::function<void()> action) {
    if (ui::Control* button = FindControl(std::wstring(name))) {
      button->AttachClick([action](ui::EventArgs*) {
        action();
        return true;
      });
    }
  };
  onClick(L"btn_exit", [this] {
    reportAnalyticsEvent("PC_CLICK_SETTINGS_LOGOUT");
    signOut();
  });
  onClick(L"btn_modify_password", [this] {
    reportAnalyticsEvent("PC_CLICK_SETTINGS_CHANGE_PASSWORD");
    openModifyPasswordForm();
  });
  onClick(L"btn_modify_phone", [this] {
    reportAnalyticsEvent("PC_CLICK_SETTINGS_CHANGE_PHONE");
    openModifyPhoneForm();
  });
  onClick(L"btn_switch_accounts", [this] {
    reportAnalyticsEvent("PC_CLICK_SETTINGS_SWITCH_ACCOUNT");
    // Posted to the UI thread instead of called directly, so the form opens after this click has
    // been fully handled. The weak callback drops the task if the main window is gone by then.
    nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this] { openSwitchAccountsForm(); }));
  });
  onClick(L"btn_check_update", [this] {
    reportAnalyticsEvent("PC_CLICK_SETTINGS_VERSION_CHECK_UPDATE");
    reqCheckForceUpdate(true);
  });
  onClick(L"btn_clean_cache", [this] {
    reportAnalyticsEvent("PC_CLICK_SETTINGS_CLEAR_CACHE");
    nim_comp::ShowMsgBox(
        GetHWND(),
        ToWeakCallback([this](nim_comp::MsgBoxRet ret, bool) {
          // Only an explicit confirmation clears anything; cancelling or closing the box does
          // nothing.
          if (ret == nim_comp::MB_YES) clearCache();
        }),
        L"是否确认清空缓存和云机窗口记忆位置？", false, L"系统提示", false, L"确认", false, L"取消", false, false);
  });
  if (ui::Control* gear = FindControl(std::wstring(L"btn_setting"))) {
    gear->AttachClick([this](ui::EventArgs*) {
      onSettingClick();
      return true;
    });
  }
}

// Both keys are written before the restart, so the new process finds neither automatic login nor a
// token to use. The settings button and the more menu both end here, but only the button reports
// an event.
void MainForm::signOut() {
  Settings().setIntegerForKey("autoLogin", 0);
  Settings().setStringForKey("token", "");
  restartProcess();
}

// The account forms are layered children of the main window, modal over it.
void MainForm::openModifyPasswordForm() {
  openModal(new ModifyPasswordForm(), window_class::kModifyPasswordForm, true, "MainForm::openModifyPasswordForm");
}

void MainForm::openModifyPhoneForm() {
  openModal(new ModifyPhoneForm(), window_class::kModifyPhoneForm, true, "MainForm::openModifyPhoneForm");
}

void MainForm::openSwitchAccountsForm() {
  openModal(new SwitchAccountsForm(), window_class::kSwitchAccountsForm, true, "MainForm::openSwitchAccountsForm");
}

void MainForm::onSettingClick() {
  // While this check returns true the gear does nothing, so none of the entries of the more menu,
  // signing out included, can be reached from it.
  if (checkSyncRunning()) return;
  ui::Control* gear = FindControl(std::wstring(L"btn_setting"));
  if (!gear) return;
  const ui::UiRect window = GetWindowRect();
  const ui::UiRect button = gear->GetPos();
  // The 90 is in unscaled pixels and must grow with the display scale, as the button does. At 150%
  // it becomes 135: with the window at 100, the button at 700 and 40 wide, the menu starts at 100
  // + 700 + 20 - 135 = 685.
  const int offset = ui::DpiManager::GetInstance()->GetScaledInt(90);
  showMoreMenu(ui::UiPoint{window.left + button.left + button.GetWidth() / 2 - offset, window.top + button.bottom});
}

void MainForm::showMoreMenu(ui::UiPoint at) {
  // An open menu is only shown again. It keeps its earlier place, and the position passed in is
  // not used.
  if (HWND open = ui::FindWindow(kMenuClass, kMoreMenuTitle)) {
    if (ui::Window* menu = ui::Window::FromHWND(open)) {
      menu->ShowWindow(true, false);
      return;
    }
  }
  nim_comp::CMenuWnd* menu = openWindowMenu(kMoreMenuSkin, kMoreMenuTitle, at);
  if (!menu) return;
  auto onSelect = [this, menu](const wchar_t* name, std::function<void()> action) {
    if (ui::Control* item = menu->FindControl(std::wstring(name))) {
      // The menu is a window of its own and the actions use the main window, so the weak callback
      // keeps them from running once the main window has been destroyed.
      item->AttachSelect(ToWeakCallback([action](ui::EventArgs*) {
        action();
        return true;
      }));
    }
  };
  onSelect(L"menu_setting", [this] {
    selectNavOption(kSettingsPage);
    // The wording depends on whether the desktop has a tray, so it is asked for again each time
    // the page is opened from here, not just at setup.
    showCloseChoiceText();
    if (tabbox_main) tabbox_main->SelectItem(kSettingsPage);
    reqCheckUpdateInfo();
  });
  onSelect(L"menu_coupon", [this] { openCouponPage(); });
  onSelect(L"menu_activation", [this] { openActivationPage(); });
  onSelect(L"menu_exit", [this] { signOut(); });
}
