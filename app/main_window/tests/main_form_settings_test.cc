// The account and settings page and the more menu, headless on a private
// data folder: what each choice stores and reports, the size choices and the
// custom width, the cache clearing, the account buttons and the menu.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/backend/analytics_reporter.h"
#include "app/core/user_manager.h"
#include "app/core/text_util.h"
#include "app/main_window/tests/main_window_fixture.h"
#include "app/phone_window/pad_layout.h"
#include "app/session/pad_control.h"
#include "app/session/pad_control_bd.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/win/instance.h"
#include "testing/session_doubles/session_doubles.h"

namespace main_window_test {
namespace {

using vxtest::FakeService;

// The more-menu test counts requests to this path before and after the settings page opens. A
// growth of one shows that opening the page asked for the link.
constexpr char kAppUpdatePath[] = "/vantorix/api/appVersion/checkUpdateInfo";

// Runs the settings page on top of the main window fixture and records the analytics events it
// reports. The usual order in a test is: store settings, open the form inside Run, act on it, then
// compare the settings, the controls and events. Settings that the page should show have to be
// stored before OpenMainForm, because a form shows what was stored when it opened.
class SettingsPageTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    // The hook captures this, so it must not outlive the fixture; TearDown takes it out again.
    // Events are kept by id alone, and their parameters are dropped.
    AnalyticsReporter::setRecordingHook(
        [this](const std::string& id, const AnalyticsReporter::Params&) { events.push_back(id); });
  }
  void TearDown() override {
    // Taken out first, so that nothing reported while the base class tears down is pushed into
    // events.
    AnalyticsReporter::setRecordingHook(nullptr);
    std::error_code ec;
    // The error_code form of remove does not throw, and ec is ignored on purpose: several tests
    // end with the file already gone.
    std::filesystem::remove(ConfigIni(), ec);
    MainWindowTest::TearDown();
  }

  static std::string ConfigIni() { return wideToUtf8(pad_layout::configIniPath()); }
  // Puts a places file on disk so that a test can see whether an action removes it. The tests look
  // at the file's presence and not at its numbers. The stream closes on return, so the file is
  // complete before the next step.
  static void WriteConfigIni() {
    std::ofstream out(ConfigIni());
    out << "[AC3101]\nx=10\ny=20\nw=300\nh=600\n";
  }
  static bool ConfigIniExists() { return std::filesystem::exists(ConfigIni()); }

  // Looks the option up afresh by name in the given form, so no pointer is carried over from a
  // form that has closed.
  ui::Option* OptionOf(MainForm* form, const std::string& name) { return driver.FindAs<ui::Option>(form, name); }
  // What a click on an option does: selects it with its events.
  void Choose(MainForm* form, const std::string& name) {
    // The ASSERT macros below leave this helper but not the test that called it. After a failure
    // here the test goes on and its later checks fail as well.
    ui::Option* option = OptionOf(form, name);
    ASSERT_NE(option, nullptr);
    ASSERT_TRUE(option->Activate()) << name << " is disabled";
    // Lets work queued by the selection finish, so callers can read settings, events and files
    // straight after Choose.
    driver.RunPending();
  }
  // The selected options among names, as "1" or "0" each.
  std::string Selection(MainForm* form, std::initializer_list<const char*> names) {
    // The characters follow the order of names, so callers must list the options in the order they
    // expect. For kSizes with the custom width selected the result is "0001".
    std::string out;
    for (const char* name : names) out += OptionOf(form, name)->IsSelected() ? '1' : '0';
    return out;
  }
  static void ShowSettingsPage(MainForm* form) {
    // Index 4 is the settings page, the same index the more-menu test reads back after choosing
    // "menu_setting". Tests that press a button with driver.Click show the page first; Choose
    // works on the option itself and does without it.
    form->tabbox_main->SelectItem(4);
    form->ProcessLayout();
  }

  // Event ids in the order they were reported. They pile up over a whole test, so a test that
  // checks several actions clears them before each one.
  std::vector<std::string> events;
};

// The order matches the stored "window_size": 0 small, 1 middle, 2 big, 3 custom. The position of
// the '1' in a Selection result is therefore the stored value.
constexpr std::initializer_list<const char*> kSizes = {"option_small_window", "option_middle_window",
                                                        "option_big_window", "option_custom_window"};

TEST_F(SettingsPageTest, TheStoredChoicesShowWithoutEventsAndTheQualityListHasItsFourItems) {
  // These values are stored before the form opens. The quality differs from the 1 shown when
  // nothing is stored, so showing 2 proves that the setting was read.
  Settings().setIntegerForKey("quality_level", 2);
  Settings().setIntegerForKey("window_modify_size", 1);
  Settings().setIntegerForKey("window_size", 3);
  Settings().setIntegerForKey("window_custom_width", 450);
  Settings().setIntegerForKey("screen_direction", 2);
  Settings().setIntegerForKey("window_position", 1);
  Settings().setIntegerForKey("setting_exit", 1);
  Settings().setIntegerForKey("setting_cloud_keyboard", 1);
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    // "window_modify_size" 1 means a fixed size is kept, so the stored size 3 is shown as the
    // fourth option. With "window_modify_size" unset none of the four would be selected.
    EXPECT_EQ(Selection(form, kSizes), "0001");
    EXPECT_EQ(Selection(form, {"option_record", "option_no_record"}), "01");
    EXPECT_EQ(Selection(form, {"option_follow_app", "option_landscape", "option_portrait"}), "001");
    EXPECT_EQ(Selection(form, {"option_window_center", "option_window_cascade", "option_window_remember"}), "010");
    EXPECT_EQ(Selection(form, {"option_exit_app", "option_exit_tray"}), "01");
    EXPECT_EQ(Selection(form, {"option_use_cloud_keyboard", "option_block_cloud_keyboard"}), "01");
    // Nothing was stored for the remaining time, so this pair shows its default, which is hiding
    // it.
    EXPECT_EQ(Selection(form, {"option_remaining_time_hide", "option_remaining_time_display"}), "10");
    ui::Control* width = driver.Find(form, "edit_custom_width");
    EXPECT_TRUE(width->IsVisible());
    EXPECT_EQ(driver.Text(width), "450");
    auto* combo = driver.FindAs<ui::Combo>(form, "combo_quality");
    ASSERT_EQ(combo->GetCount(), 4);
    // The position in the list is the stored "quality_level", so reordering the items would change
    // the meaning of values already saved. The stored 2 stands for "普通" here.
    const char* texts[] = {"超清", "高清", "普通", "流畅"};
    for (int i = 0; i < 4; ++i) {
      ui::Control* item = combo->GetItemAt(i);
      EXPECT_EQ(item->GetUTF8Text(), texts[i]);
      EXPECT_EQ(item->GetFixedHeight(), 30);
      EXPECT_EQ(item->GetTextPadding().left, 30);
    }
    EXPECT_EQ(combo->GetCurSel(), 2);
    EXPECT_EQ(driver.Text(driver.Find(form, "label_current_version")), "当前版本：V1.3.1.8");
    // Showing the stored choices reports nothing and stores nothing.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(Settings().getIntegerForKey("window_size", -1), 3);
    form->Close();
  });
}

// The close box's answer is the page's close choice: the page shows what
// the box stored at once, remembered or not, either way round, without
// reporting a choice made on the page.
TEST_F(SettingsPageTest, ThePageShowsTheCloseChoiceTheCloseBoxStored) {
  // The order matches "setting_exit": 0 exits the program and 1 goes to the tray, so "10" stands
  // for a stored 0 and "01" for a stored 1.
  const std::initializer_list<const char*> kClose = {"option_exit_app", "option_exit_tray"};
  // Each row starts from the choice opposite to the one the box will store, so the page has to
  // change to pass. Both answers are tried with and without the remember mark.
  struct Case {
    int storedBefore;
    bool remember;
    const char* button;
    int stored;
    const char* page;  // "option_exit_app option_exit_tray" selected
  } cases[] = {
      {0, false, "btn_yes", 1, "01"},
      {0, true, "btn_yes", 1, "01"},
      {1, false, "btn_no", 0, "10"},
      {1, true, "btn_no", 0, "10"},
  };
  Run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.button) + (c.remember ? " remembered" : ""));
      // A true "app_exit" means the question is no longer asked. The remembered rows leave it
      // true, so it is reset here or the next row would get no box.
      Settings().setBoolForKey("app_exit", false);
      Settings().setIntegerForKey("setting_exit", c.storedBefore);
      MainForm* form = OpenMainForm();
      ASSERT_NE(form, nullptr);
      ShowSettingsPage(form);
      ASSERT_EQ(Selection(form, kClose), c.storedBefore ? "01" : "10");
      // An exit ends the window: the page is read as the program ends.
      std::string atExit;
      // When the answer exits the program, the form and its options are gone by the time the click
      // returns, so the selection is copied while the exit event is being sent. The callback
      // refers to locals of this iteration and is removed below, before they go out of scope.
      const int id = EventBus<>::getInstance().addEvent(EVENT_APP_EXIT, [&] { atExit = Selection(form, kClose); });
      events.clear();
      driver.Click(driver.Find(form, "btn_main_close"));
      ASSERT_EQ(MessageBoxes().size(), 1u);
      // The mark has to be set before the answer, because the answer closes the box.
      if (c.remember) driver.Click(driver.Find(MessageBoxes()[0], "chk_not_tips"));
      ClickInBox(MessageBoxes()[0], c.button);
      // Picks where to read the page from. After "btn_no" the window is gone and the copy made at
      // exit counts; after "btn_yes" the window lives on in the tray and its options are read
      // directly.
      const bool exited = !ui::IsWindow(ui::FindWindow(L"MainForm", L""));
      const std::string page = exited ? atExit : Selection(form, kClose);
      EventBus<>::getInstance().removeEvent(EVENT_APP_EXIT, id);
      EXPECT_EQ(Settings().getIntegerForKey("setting_exit", -1), c.stored);
      // The default passed in is the opposite of the expected value, so a missing key fails in
      // either case.
      EXPECT_EQ(Settings().getBoolForKey("app_exit", !c.remember), c.remember);
      EXPECT_EQ(page, c.page);
      EXPECT_TRUE(events.empty());
      // A form left in the tray is closed and its pending work run, so the search for a "MainForm"
      // window in the next row cannot find this one.
      if (!exited) {
        form->Close();
        driver.RunPending();
      }
    }
  });
}

TEST_F(SettingsPageTest, WithoutStoredSizeTheMiddleShowsAndRememberingTheLastSizeLeavesNoneChosen) {
  Run([&] {
    // The phone windows reopen at their last size by default: no size
    // choice is offered then.
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(Selection(form, kSizes), "0000");
    for (const char* name : kSizes) EXPECT_FALSE(OptionOf(form, name)->IsEnabled()) << name;
    EXPECT_FALSE(driver.Find(form, "edit_custom_width")->IsVisible());
    // With no stored quality the list stands at index 1, "高清".
    EXPECT_EQ(driver.FindAs<ui::Combo>(form, "combo_quality")->GetCurSel(), 1);
    form->Close();
    // Finishes closing the first form before the setting changes and a second form opens to read
    // it.
    driver.RunPending();
    Settings().setIntegerForKey("window_modify_size", 1);
    form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    // A fixed size is now kept but "window_size" is still unset, so the choice falls back to the
    // middle, the second character.
    EXPECT_EQ(Selection(form, kSizes), "0100");
    EXPECT_FALSE(driver.Find(form, "edit_custom_width")->IsVisible());
    form->Close();
  });
}

TEST_F(SettingsPageTest, EachChoiceStoresItsValueAndReportsItsEvent) {
  // Needed for the first rows: the size options are disabled while the last size is remembered,
  // and Choose fails on a disabled option. For the same reason the "option_record" row stands
  // after the size rows.
  Settings().setIntegerForKey("window_modify_size", 1);
  struct Case {
    const char* option;
    const char* key;
    int value;
    const char* event;  // "" for none
  } cases[] = {
      {"option_small_window", "window_size", 0, "PC_CLICK_SETTINGS_WINDOW_SIZE_KEEP_SMALL"},
      {"option_big_window", "window_size", 2, "PC_CLICK_SETTINGS_WINDOW_SIZE_KEEP_LARGE"},
      {"option_middle_window", "window_size", 1, "PC_CLICK_SETTINGS_WINDOW_SIZE_KEEP_MEDIUM"},
      {"option_custom_window", "window_size", 3, "PC_CLICK_SETTINGS_WINDOW_SIZE_CUSTOM_WIDTH"},
      {"option_landscape", "screen_direction", 1, "PC_CLICK_SETTINGS_ORIENTATION_LANDSCAPE"},
      {"option_portrait", "screen_direction", 2, "PC_CLICK_SETTINGS_ORIENTATION_PORTRAIT"},
      {"option_follow_app", "screen_direction", 0, "PC_CLICK_SETTINGS_ORIENTATION_FOLLOW_APP"},
      {"option_window_cascade", "window_position", 1, "PC_CLICK_SETTINGS_WINDOW_POSITION_CASCADE"},
      {"option_window_remember", "window_position", 2, "PC_CLICK_SETTINGS_WINDOW_POSITION_REMEMBER"},
      {"option_window_center", "window_position", 0, "PC_CLICK_SETTINGS_WINDOW_POSITION_CENTER"},
      {"option_exit_tray", "setting_exit", 1, "PC_CLICK_SETTINGS_CLOSE_PANEL_MINIMIZE_TO_TRAY"},
      {"option_exit_app", "setting_exit", 0, "PC_CLICK_SETTINGS_CLOSE_PANEL_EXIT_APP"},
      {"option_record", "window_modify_size", 0, "PC_CLICK_SETTINGS_WINDOW_SIZE_REMEMBER_LAST"},
      {"option_no_record", "window_modify_size", 1, "PC_CLICK_SETTINGS_WINDOW_SIZE_KEEP_CURRENT"},
      {"option_block_cloud_keyboard", "setting_cloud_keyboard", 1, ""},
      {"option_use_cloud_keyboard", "setting_cloud_keyboard", 0, ""},
  };
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.option);
      events.clear();
      // No row stores 7, so the check below passes just when the choice itself wrote the value,
      // even where the row's value was already stored.
      Settings().setIntegerForKey(c.key, 7);
      // Deselected first, so the choice starts from an unselected option whatever the form showed
      // before. The exact comparison of events below also shows that this step reports nothing.
      OptionOf(form, c.option)->Selected(false, false);
      Choose(form, c.option);
      EXPECT_EQ(Settings().getIntegerForKey(c.key, -1), c.value);
      EXPECT_EQ(events, c.event[0] ? std::vector<std::string>{c.event} : std::vector<std::string>{});
    }
    // The quality list: each item stores its index and reports its event.
    ShowSettingsPage(form);
    auto* combo = driver.FindAs<ui::Combo>(form, "combo_quality");
    // This table runs alongside order and is not indexed by list position: the first entry belongs
    // to item 3, the second to item 0, then items 2 and 1.
    const char* qualities[] = {"PC_CLICK_SETTINGS_STREAM_QUALITY_SMOOTH", "PC_CLICK_SETTINGS_STREAM_QUALITY_FHD",
                               "PC_CLICK_SETTINGS_STREAM_QUALITY_STANDARD", "PC_CLICK_SETTINGS_STREAM_QUALITY_HD"};
    // The list starts at its default 1 and goes 1, 3, 0, 2, 1. Each step picks an item other than
    // the current one, so each is a real change that must be stored and reported.
    const int order[] = {3, 0, 2, 1};
    for (int i = 0; i < 4; ++i) {
      events.clear();
      // A click on the box lists the qualities below it, the current one
      // marked.
      driver.Click(combo);
      HWND menu = ui::FindWindow(L"MenuWnd", L"QualityMenuWnd");
      ASSERT_NE(menu, nullptr);
      // The form keeps the open menu in currentMenu and must drop it when the menu closes, which
      // is checked after the item is chosen.
      EXPECT_EQ(form->currentMenu, ui::Window::FromHWND(menu));
      // Read while the menu is open, before the choice changes it. In the first round this is 1,
      // so "menu_quality_1" must be the marked item.
      const int current = combo->GetCurSel();
      EXPECT_TRUE(driver.FindAs<ui::ListContainerElement>(ui::Window::FromHWND(menu),
                                                          "menu_quality_" + std::to_string(current))
                      ->IsSelected());
      ASSERT_TRUE(driver.ChooseMenuItem("menu_quality_" + std::to_string(order[i])));
      EXPECT_EQ(ui::FindWindow(L"MenuWnd", L"QualityMenuWnd"), nullptr);
      EXPECT_EQ(form->currentMenu, nullptr);
      EXPECT_EQ(combo->GetCurSel(), order[i]);
      EXPECT_EQ(Settings().getIntegerForKey("quality_level", -1), order[i]);
      EXPECT_EQ(events, std::vector<std::string>{qualities[i]});
    }
    form->Close();
  });
}

TEST_F(SettingsPageTest, TheSizeChoicesRemoveTheRememberedPlacesOnlyWhenTheSizeChanges) {
  Settings().setIntegerForKey("window_modify_size", 1);
  // The rows give the rule for the places file. Choosing small, middle or big removes it when a
  // different size was stored: big over 0 removes it, big over 2 keeps it. In the small and big
  // rows with no stored size it is kept too. The custom width removes it in both its rows, even
  // when 3 was already stored.
  struct Case {
    const char* option;
    int stored;  // -1: no stored size
    bool kept;
  } cases[] = {
      {"option_big_window", 2, true},     {"option_big_window", -1, true},     {"option_big_window", 0, false},
      {"option_big_window", 1, false},    {"option_big_window", 3, false},     {"option_small_window", 0, true},
      {"option_small_window", -1, true},  {"option_small_window", 2, false},   {"option_middle_window", 3, false},
      {"option_custom_window", 3, false}, {"option_custom_window", -1, false},
  };
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    ui::Control* width = driver.Find(form, "edit_custom_width");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.option) + " from " + std::to_string(c.stored));
      OptionOf(form, c.option)->Selected(false, false);
      // The stored size is set after the option is deselected and before it is chosen, since the
      // choice compares the new size with what is stored at that moment.
      if (c.stored < 0) Settings().deleteValueForKey("window_size");
      else Settings().setIntegerForKey("window_size", c.stored);
      // Written again for each row, because an earlier row may have removed it.
      WriteConfigIni();
      Choose(form, c.option);
      EXPECT_EQ(ConfigIniExists(), c.kept);
      // Only the custom width has its field.
      EXPECT_EQ(width->IsVisible(), std::string(c.option) == "option_custom_window");
    }
    // The last rows chose the custom width, and that choice also moves the focus into its field so
    // that a number can be typed at once.
    EXPECT_TRUE(width->IsFocused());
    form->Close();
  });
}

TEST_F(SettingsPageTest, RememberingTheLastSizeDisablesTheSizesAndKeepingOneEnablesThemUnchosen) {
  Settings().setIntegerForKey("window_modify_size", 1);
  Settings().setIntegerForKey("window_size", 3);
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    ui::Control* width = driver.Find(form, "edit_custom_width");
    ASSERT_TRUE(width->IsVisible());
    Choose(form, "option_record");
    // Remembering the last size clears the shown choice although 3 is still stored.
    EXPECT_EQ(Selection(form, kSizes), "0000");
    for (const char* name : kSizes) EXPECT_FALSE(OptionOf(form, name)->IsEnabled()) << name;
    EXPECT_FALSE(width->IsVisible());
    // Activate refuses a disabled option and returns false, so a click cannot store a size in this
    // state.
    EXPECT_FALSE(OptionOf(form, "option_small_window")->Activate());
    Choose(form, "option_no_record");
    // Going back to a fixed size enables the options but selects none, unlike a newly opened form,
    // which would show "0001" for the same settings. The width field stays hidden with them.
    EXPECT_EQ(Selection(form, kSizes), "0000");
    for (const char* name : kSizes) EXPECT_TRUE(OptionOf(form, name)->IsEnabled()) << name;
    EXPECT_FALSE(width->IsVisible());
    // The stored size stays what it was.
    EXPECT_EQ(Settings().getIntegerForKey("window_size", -1), 3);
    form->Close();
  });
}

TEST_F(SettingsPageTest, TheCustomWidthTakesDigitsOnlyAndIsKeptWithinItsBounds) {
  Settings().setIntegerForKey("window_modify_size", 1);
  Settings().setIntegerForKey("window_size", 3);
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    ShowSettingsPage(form);
    auto* width = driver.FindAs<ui::RichEdit>(form, "edit_custom_width");
    width->SetText(L"");
    // The letter is refused with a single toast while the digits around it go in, so "12a5" leaves
    // "125".
    driver.Type(width, "12a5");
    EXPECT_EQ(driver.Text(width), "125");
    EXPECT_EQ(ToastTexts(), std::vector<std::wstring>{L"请输入数字"});
    WriteConfigIni();
    driver.PressKey(form, VK_RETURN, L'\r');
    // Enter applies the field: 125 is below the lower bound of 160, so 160 is both stored and
    // written back to the field. The places file goes with it, as the width has changed.
    EXPECT_EQ(Settings().getIntegerForKey("window_custom_width", -1), 160);
    EXPECT_EQ(driver.Text(width), "160");
    EXPECT_FALSE(ConfigIniExists());

    // The window's own Enter key applies the field while it has the focus,
    // and only then.
    width->SetText(L"1200");
    ASSERT_TRUE(width->IsFocused());
    driver.KeyDown(form, VK_RETURN);
    // The upper bound is 999, so 1200 is cut down to it.
    EXPECT_EQ(Settings().getIntegerForKey("window_custom_width", -1), 999);
    EXPECT_EQ(driver.Text(width), "999");
    width->SetText(L"500");
    form->KillFocus();
    driver.KeyDown(form, VK_RETURN);
    EXPECT_EQ(Settings().getIntegerForKey("window_custom_width", -1), 500);  // the focus loss applied it
    width->SetText(L"600");
    // The field has lost the focus, so Enter leaves its 600 unapplied and the setting stays at the
    // 500 stored before.
    driver.KeyDown(form, VK_RETURN);
    EXPECT_EQ(Settings().getIntegerForKey("window_custom_width", -1), 500);

    // An empty field gives the default 320. A number inside the bounds leaves the text as typed,
    // so "0450" stores 450 and keeps its leading zero, while a corrected number replaces the text,
    // as "159" becomes "160".
    struct Case {
      const char* typed;
      int stored;
      const char* shown;
    } cases[] = {{"1200", 999, "999"}, {"", 320, "320"}, {"999", 999, "999"}, {"160", 160, "160"},
                 {"0450", 450, "0450"}, {"159", 160, "160"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.typed);
      // 1 lies outside the bounds and is not a possible result, so a value left over from the row
      // before cannot pass for a new one.
      Settings().setIntegerForKey("window_custom_width", 1);
      width->SetText(ui::Utf8ToWide(c.typed));
      form->applyCustomWidth();
      EXPECT_EQ(Settings().getIntegerForKey("window_custom_width", -1), c.stored);
      EXPECT_EQ(driver.Text(width), c.shown);
    }
    // A number past 32 bits (the skin's own field takes four digits) changes
    // neither the field nor the setting, nor the remembered places.
    width->SetLimitText(0);
    width->SetText(L"99999999999");
    WriteConfigIni();
    form->applyCustomWidth();
    // 160 is what the last row, "159", left behind.
    EXPECT_EQ(Settings().getIntegerForKey("window_custom_width", -1), 160);
    EXPECT_EQ(driver.Text(width), "99999999999");
    EXPECT_TRUE(ConfigIniExists());
    form->Close();
  });
}

TEST_F(SettingsPageTest, TheCloudKeyboardChoiceReachesEveryRunningPhoneSession) {
  DailyLogFile log;
  auto pad5 = AddPad(3101, false, "5");
  auto pad1 = AddPad(2101, false, "1");
  auto recording = std::make_shared<vxtest::RecordingPad>();
  {
    // The controller map is shared through the UserManager singleton, so it is filled under its
    // lock. The block ends before the form opens, which gives the lock back before the form's own
    // code runs.
    auto lock = UserManager::getInstance().lock();
    auto& map = UserManager::getInstance().getPadControlMap();
    // The two phones get different controller classes, so the test covers both implementations of
    // applyKeyboardSetting.
    map[3101] = std::make_shared<PadControl>(pad5);
    map[2101] = std::make_shared<PadControlBD>(pad1);
    map[9] = recording;
  }
  // The start-up list holds back: its reply would remove these phones'
  // controllers (the service lists none of them).
  service.SetReply("/vantorix/api/userEquipment/list", FakeService::Ok(Json::Value(Json::arrayValue)).Stall());
  Run([&] {
    MainForm* form = OpenMainForm(false);
    ASSERT_NE(form, nullptr);
    Choose(form, "option_block_cloud_keyboard");
    EXPECT_EQ(Settings().getIntegerForKey("setting_cloud_keyboard", -1), 1);
    const std::string text = log.Text();
    // The log line carries the phone's id, so finding it proves that the choice reached that
    // controller, even though the controller then skipped the setting.
    EXPECT_NE(text.find("PadControl::applyKeyboardSetting skipped equipmentId=3101"), std::string::npos);
    EXPECT_NE(text.find("PadControlBD::applyKeyboardSetting skipped equipmentId=2101"), std::string::npos);
    // Released only once it is on record: a list request that reached the
    // service after the release would stall until the service stops, and its
    // dropped connection would raise a network error in the next test.
    EXPECT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10), "/vantorix/api/userEquipment/list"));
    service.ReleaseStalled();
    form->Close();
  });
}

TEST_F(SettingsPageTest, ClearingTheCacheMakesEveryQuestionAskAgainAndForgetsKeyMapsAndPlaces) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    // Sets everything that clearing must undo: the four questions marked as no longer asked, a key
    // map and the places file.
    auto remember = [&] {
      for (const char* key : {"sync_close", "sync_stop", "sync_start", "app_exit"}) Settings().setBoolForKey(key, true);
      Settings().setStringForKey("key_config", "[{\"key\":\"W\"}]");
      WriteConfigIni();
    };
    // Called once for both halves of the test: cancelling must leave this state whole, and the
    // confirmed clearing then starts from it.
    remember();
    ShowSettingsPage(form);
    // "取消" keeps everything.
    driver.Click(driver.Find(form, "btn_clean_cache"));
    EXPECT_EQ(events, std::vector<std::string>{"PC_CLICK_SETTINGS_CLEAR_CACHE"});
    ASSERT_EQ(MessageBoxTexts(), std::vector<std::string>{"是否确认清空缓存和云机窗口记忆位置？"});
    ui::Window* box = MessageBoxes()[0];
    EXPECT_EQ(driver.Text(driver.Find(box, "btn_yes")), "确认");
    EXPECT_EQ(driver.Text(driver.Find(box, "btn_no")), "取消");
    ClickInBox(box, "btn_no");
    EXPECT_TRUE(Settings().getBoolForKey("app_exit", false));
    EXPECT_TRUE(ConfigIniExists());

    driver.Click(driver.Find(form, "btn_clean_cache"));
    ASSERT_EQ(MessageBoxes().size(), 1u);
    ClickInBox(MessageBoxes()[0], "btn_yes");
    // The default is true, so a key that was merely deleted would fail: clearing has to store
    // false for each of them.
    for (const char* key : {"sync_close", "sync_stop", "sync_start", "app_exit"})
      EXPECT_FALSE(Settings().getBoolForKey(key, true)) << key;
    // The key maps become an empty JSON array and not an empty string, so the setting remains
    // valid JSON.
    EXPECT_EQ(Settings().getStringForKey("key_config"), "[]");
    EXPECT_FALSE(ConfigIniExists());
    // The close button asks again.
    driver.Click(driver.Find(form, "btn_main_close"));
    EXPECT_EQ(MessageBoxTexts(), std::vector<std::string>{"是否退出Vantorix?"});
    // Closing the box by its own close button gives neither answer, so the program neither exits
    // nor goes to the tray, and the form can be closed normally below.
    ClickInBox(MessageBoxes()[0], "closebtn");
    form->Close();
  });
}

TEST_F(SettingsPageTest, TheAccountButtonsOpenTheirFormsOverTheWindow) {
  struct Case {
    const char* button;
    const wchar_t* form;
    const char* event;
  } cases[] = {
      {"btn_modify_password", window_class::kModifyPasswordForm, "PC_CLICK_SETTINGS_CHANGE_PASSWORD"},
      {"btn_modify_phone", window_class::kModifyPhoneForm, "PC_CLICK_SETTINGS_CHANGE_PHONE"},
      {"btn_switch_accounts", window_class::kSwitchAccountsForm, "PC_CLICK_SETTINGS_SWITCH_ACCOUNT"},
  };
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    ShowSettingsPage(form);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.button);
      events.clear();
      driver.Click(driver.Find(form, c.button));
      driver.RunPending();
      // Windows are searched by class name, and exactly one must be open: the click opened its
      // form, and opened it once.
      const std::vector<ui::Window*> open = ui::TestDriver::FindWindows(c.form);
      ASSERT_EQ(open.size(), 1u);
      EXPECT_EQ(ui::GetParent(open[0]->GetHWND()), form->GetHWND());
      // Modal: the main window waits until the form closes.
      EXPECT_FALSE(ui::IsWindowEnabled(form->GetHWND()));
      EXPECT_EQ(events, std::vector<std::string>{c.event});
      // Closed before the next row, because the main window stays disabled as long as the form is
      // open and the next button is in that window.
      open[0]->Close();
      driver.RunPending();
      EXPECT_TRUE(ui::IsWindowEnabled(form->GetHWND()));
    }
    form->Close();
  });
}

TEST_F(SettingsPageTest, SigningOutForgetsTheSessionAndStartsTheProgramAgain) {
  // The process id in the name keeps test processes running side by side from seeing each other's
  // marker.
  const std::string marker = std::filesystem::temp_directory_path() / ("vx_signout_" + std::to_string(getpid()));
  struct Case {
    bool fromMenu;
    const char* event;  // "" for none
  } cases[] = {{false, "PC_CLICK_SETTINGS_LOGOUT"}, {true, ""}};
  Run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.fromMenu ? "menu_exit" : "btn_exit");
      // Stored again for each row, since the sign-out of the row before has cleared both values.
      Settings().setIntegerForKey("autoLogin", 1);
      Settings().setStringForKey("token", token);
      // Replaces the command that would start a new copy of the program with one that creates the
      // marker file. The file's appearance is then the sign that a restart was asked for. It must
      // be set before the sign-out.
      win::SetNewInstanceCommandForTesting({"/usr/bin/touch", marker});
      events.clear();
      MainForm* form = OpenMainForm();
      ASSERT_NE(form, nullptr);
      if (c.fromMenu) {
        form->showMoreMenu(ui::UiPoint{100, 60});
        driver.ChooseMenuItem("menu_exit");
      } else {
        ShowSettingsPage(form);
        driver.Click(driver.Find(form, "btn_exit"));
      }
      driver.RunPending();
      EXPECT_EQ(ui::FindWindow(L"MainForm", L""), nullptr);
      // The command runs in a process of its own, so the file may come later than the sign-out.
      // The wait lasts at most about 500 times 10 ms, or 5 seconds.
      for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) usleep(10000);
      EXPECT_TRUE(std::filesystem::exists(marker));
      // Removed so that the second row cannot pass on the first row's file.
      std::filesystem::remove(marker);
      // The default 9 tells a stored 0 from a missing key: automatic sign-in has to be switched
      // off explicitly.
      EXPECT_EQ(Settings().getIntegerForKey("autoLogin", 9), 0);
      EXPECT_EQ(Settings().getStringForKey("token"), "");
      EXPECT_EQ(events, c.event[0] ? std::vector<std::string>{c.event} : std::vector<std::string>{});
    }
  });
}

TEST_F(SettingsPageTest, TheMoreMenuOpensOnceLeadsToItsPagesAndIsRefusedDuringSync) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    ui::Control* gear = driver.Find(form, "btn_setting");
    // Searches anew at each call, as the menu window is destroyed and created several times in
    // this test and a kept handle would go stale.
    auto menu = [] { return ui::FindWindow(L"MenuWnd", L"MoreMenuWnd"); };
    driver.Click(gear);
    ASSERT_NE(menu(), nullptr);
    EXPECT_EQ(form->currentMenu, ui::Window::FromHWND(menu()));
    driver.Click(gear);
    EXPECT_EQ(ui::TestDriver::FindWindows(L"MenuWnd").size(), 1u);

    // "设置": the settings page with no navigation option, and its QR link.
    const size_t asked = service.RequestCount(kAppUpdatePath);
    ASSERT_TRUE(driver.ChooseMenuItem("menu_setting"));
    EXPECT_EQ(menu(), nullptr);
    EXPECT_EQ(form->currentMenu, nullptr);
    EXPECT_EQ(form->tabbox_main->GetCurSel(), 4);
    for (ui::CheckBox* option : {form->btn_cloud, form->btn_add, form->btn_space, form->btn_activation})
      EXPECT_FALSE(option->IsSelected());
    // The request travels while the window's message loop runs, so the loop is pumped until the
    // service has counted it.
    EXPECT_TRUE(PumpUntil([&] { return service.RequestCount(kAppUpdatePath) == asked + 1; }));

    driver.Click(gear);
    ASSERT_TRUE(driver.ChooseMenuItem("menu_activation"));
    EXPECT_EQ(form->tabbox_main->GetCurSel(), 3);
    EXPECT_TRUE(form->btn_activation->IsSelected());

    driver.Click(gear);
    ASSERT_TRUE(driver.ChooseMenuItem("menu_coupon"));
    EXPECT_EQ(ui::TestDriver::FindWindows(window_class::kWebViewForm).size(), 1u);
    // The web window is closed and its pending work run before the gear is clicked again, so that
    // the next step starts from the main window alone.
    for (ui::Window* web : ui::TestDriver::FindWindows(window_class::kWebViewForm)) web->Close();
    driver.RunPending();

    {
      auto lock = UserManager::getInstance().lock();
      // Any running synchronisation is shown to the form through this shared state. The lock
      // covers just the write and is released before the click.
      UserManager::getInstance().getViewState().syncState = 1;
    }
    driver.Click(gear);
    EXPECT_EQ(menu(), nullptr);
    EXPECT_EQ(ToastTexts(), std::vector<std::wstring>{L"正在同步操作中，请先关闭同步操作"});
    {
      // UserManager is a singleton, so the state is set back for the form's closing and for tests
      // that run later in the same process.
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getViewState().syncState = 0;
    }
    form->Close();
  });
}

}  // namespace
}  // namespace main_window_test
