// The supplier-"1" window's keyboard and text without a display: which keys
// go as key events and which as text, Ctrl+V, the key map's part of the
// key paths, the navigation buttons, and the repetition on the
// synchronised phones while the window leads. Key codes are the streaming
// SDK's (Linux input codes: Backspace 14, left Ctrl 29, V 47, up 103).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/core/app_db.h"
#include "app/core/debug_log.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/phone_window/pad_form_bd.h"
#include "app/phone_window/pad_layout.h"
#include "app/phone_window/tests/analytics_log.h"
#include "app/phone_window/tests/phone_window_test_env.h"
#include "app/session/pad_control_bd.h"
#include "app/ui/key_markers.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/win/messages.h"
#include "testing/session_doubles/session_doubles.h"

namespace {

// The window's own controller: a real supplier-"1" controller whose
// session calls are recorded instead of made.
class RecordingBD : public PadControlBD, public vxtest::CallLog {
 public:
  using PadControlBD::PadControlBD;
  void start2() override { add("start2"); }
  void stop2() override { add("stop2"); }
  void sendKeyEvent(int action, int code) override {
    add("sendKeyEvent", std::to_string(action) + "," + std::to_string(code));
  }
  bool sendImeString(const std::string& text, bool flag) override {
    add("sendImeString", text + "," + (flag ? "1" : "0"));
    return flag;
  }
  void copyToRemote(const std::string& text) override { add("copyToRemote", text); }
  void OnTouchEvent(int action, int count, float, float) override {
    add("OnTouchEvent", std::to_string(action) + "," + std::to_string(count));
  }
  void switchToPreview() override { add("switchToPreview"); }
  void switchToLargeFlow() override { add("switchToLargeFlow"); }
};

std::vector<std::string> argsOf(const vxtest::CallLog& log, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& call : log.calls(name)) out.push_back(call.args);
  return out;
}

LPARAM keyData(uint16_t data) { return MAKELPARAM(1, data); }

constexpr uint16_t kScanEsc = 1, kScanBackspace = 14, kScanA = 30, kScanV = 47, kScanCtrl = 29, kScanSpace = 57,
                   kScanDelete = 83, kScanUp = 72, kScanJ = 36, kScanK = 37;
constexpr uint16_t kRepeated = 0x4000;

using Strings = std::vector<std::string>;

class PadFormBDKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(driver.Startup(pwtest::ResourceRoot(), pwtest::PhoneWindowControls));
    AppDb::setIniPathForTesting(pwtest::ShippedAppPos());
    Reset();
  }
  void TearDown() override {
    Reset();
    AppDb::setIniPathForTesting(L"");
  }
  static void Reset() {
    auto& s = StorageManager::getInstance();
    for (const char* key : {"window_size", "window_position", "screen_direction", "window_modify_size", "set_sidebar"})
      s.deleteValueForKey(key);
    s.setBoolForKey("open_keymap", false);
    s.setStringForKey("key_config", "[]");
    std::remove(wideToUtf8(pad_layout::configIniPath()).c_str());
    for (auto& slot : PadFormBD::directionTable()) slot = PadFormBD::Offset{};
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    users.getViewState() = ViewState{};
    users.getPadControlMap().clear();
    users.getPadInfoMap().clear();
    users.getVisiblePadList().clear();
    users.getUserInfo().userId = 10001;
  }

  // A supplier-"1" phone in the phone map, visible and ticked unless said.
  std::shared_ptr<PadInfo> AddPhone(int id, const std::string& supplier = "1", bool selected = true) {
    auto pad = pwtest::SupplierOnePad(id);
    pad->supplierType = supplier;
    pad->selected = selected;
    pad->status = 1;
    pad->cvmStatus = 100;
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getPadInfoMap()[id] = pad;
    UserManager::getInstance().getVisiblePadList().push_back(id);
    return pad;
  }
  std::shared_ptr<vxtest::RecordingPad> AddFollower(int id, const std::string& supplier = "1", bool selected = true) {
    AddPhone(id, supplier, selected);
    auto control = std::make_shared<vxtest::RecordingPad>();
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getPadControlMap()[id] = control;
    return control;
  }
  // The leading window's phone 1 with its recording controller, and the
  // synchronised control running with it as the leader.
  PadFormBD* OpenLeader(bool leads = true) {
    own = AddPhone(1);
    ownControl = std::make_shared<RecordingBD>(own);
    {
      auto lock = UserManager::getInstance().lock();
      UserManager& users = UserManager::getInstance();
      users.getPadControlMap()[1] = ownControl;
      if (leads) {
        users.getViewState().syncState = 1;
        users.getViewState().syncSupplierType = "1";
      }
    }
    auto* w = nim_comp::WindowsManager::SingletonShow<PadFormBD>(L"1", own, 1);
    driver.RunPending();
    EXPECT_EQ(w ? w->controller : nullptr, ownControl);
    ownControl->clear();
    return w;
  }
  static void Key(PadFormBD* w, UINT msg, int vk, uint16_t data) {
    w->SendMessage(msg, static_cast<WPARAM>(vk), keyData(data));
  }
  static void Char(PadFormBD* w, uint32_t ch, uint16_t data) {
    w->SendMessage(WM_CHAR, static_cast<WPARAM>(ch), keyData(data));
  }
  // A whole press as the desktop sends it: down, the character (if any), up.
  static void Press(PadFormBD* w, int vk, uint16_t scan, uint32_t ch) {
    Key(w, WM_KEYDOWN, vk, scan);
    if (ch) Char(w, ch, scan);
    Key(w, WM_KEYUP, vk, scan);
  }

  ui::TestDriver driver;
  pwtest::AnalyticsLog analytics;
  std::shared_ptr<PadInfo> own;
  std::shared_ptr<RecordingBD> ownControl;
};

TEST_F(PadFormBDKeysTest, KeysGoAsKeyEventsOrTextToTheOwnPhoneAndEveryFollower) {
  driver.Run([&] {
    auto follower = AddFollower(2);
    PadFormBD* w = OpenLeader();
    ASSERT_NE(w, nullptr);
    struct Case {
      const char* what;
      std::function<void()> input;
      Strings keys;  // the own phone's key events; each follower gets the same
      Strings texts;
      Strings copies;
    };
    const Case cases[] = {
        {"a letter types its character and sends no key event", [&] { Press(w, 'A', kScanA, 'a'); }, {}, {"a,0"}, {}},
        {"V alone goes as key events and its character is dropped",
         [&] { Press(w, 'V', kScanV, 'v'); },
         {"1,47", "2,47"},
         {},
         {}},
        {"Ctrl+V: the clipboard to the phone, Ctrl and V down, both up, then V up once more",
         [&] {
           driver.Host().clipboard = L"你好";
           Key(w, WM_KEYDOWN, VK_CONTROL, kScanCtrl);
           Key(w, WM_KEYDOWN, 'V', kScanV);
           Char(w, 0x16, kScanV);
           Key(w, WM_KEYUP, 'V', kScanV);
           Key(w, WM_KEYUP, VK_CONTROL, kScanCtrl);
         },
         {"1,29", "1,29", "1,47", "2,29", "2,47", "2,47", "2,29"},
         {},
         {"你好"}},
        {"Ctrl+V with an empty clipboard still sends the empty text",
         [&] {
           driver.Host().clipboard = L"";
           Key(w, WM_KEYDOWN, VK_CONTROL, kScanCtrl);
           Key(w, WM_KEYDOWN, 'V', kScanV);
           Key(w, WM_KEYUP, 'V', kScanV);
           Key(w, WM_KEYUP, VK_CONTROL, kScanCtrl);
         },
         {"1,29", "1,29", "1,47", "2,29", "2,47", "2,47", "2,29"},
         {},
         {""}},
        {"a repeated Backspace (0x400E) sends key events only",
         [&] {
           Key(w, WM_KEYDOWN, VK_BACK, kScanBackspace);
           Key(w, WM_KEYDOWN, VK_BACK, kScanBackspace | kRepeated);
           Char(w, 0x08, kScanBackspace | kRepeated);
           Key(w, WM_KEYUP, VK_BACK, kScanBackspace);
         },
         {"1,14", "1,14", "2,14"},
         {},
         {}},
        {"Esc goes as key events, its character dropped", [&] { Press(w, VK_ESCAPE, kScanEsc, 0x1B); },
         {"1,1", "2,1"}, {}, {}},
        {"Delete sends nothing", [&] { Press(w, VK_DELETE, kScanDelete, 0); }, {}, {}, {}},
        {"space sends no key event but its character as text", [&] { Press(w, VK_SPACE, kScanSpace, ' '); }, {},
         {" ,0"}, {}},
        {"an input method's text comes unit by unit, a surrogate pair whole",
         [&] {
           w->SendMessage(WM_CHAR, 0x4F60, 1);
           w->SendMessage(WM_CHAR, 0xD83D, 1);
           w->SendMessage(WM_CHAR, 0xDE00, 1);
         },
         {},
         {"你,0", "\xF0\x9F\x98\x80,0"},
         {}},
        {"an auto-repeated V types nothing beside its key event",
         [&] {
           Key(w, WM_KEYDOWN, 'V', kScanV | kRepeated);
           Char(w, 'v', kScanV | kRepeated);
         },
         {"1,47"},
         {},
         {}},
    };
    for (const Case& c : cases) {
      ownControl->clear();
      follower->clear();
      c.input();
      EXPECT_EQ(argsOf(*ownControl, "sendKeyEvent"), c.keys) << c.what;
      EXPECT_EQ(argsOf(*ownControl, "sendImeString"), c.texts) << c.what;
      EXPECT_EQ(argsOf(*ownControl, "copyToRemote"), c.copies) << c.what;
      EXPECT_EQ(argsOf(*follower, "sendKeyEvent"), c.keys) << c.what;
      EXPECT_EQ(argsOf(*follower, "sendImeString"), c.texts) << c.what;
      EXPECT_EQ(argsOf(*follower, "copyToRemote"), c.copies) << c.what;
    }
    w->Close();
    driver.RunPending();
  });
}

TEST_F(PadFormBDKeysTest, OnlyAnUnpausedLeaderRepeatsAndOnlyOnTickedSupplierOnePhones) {
  driver.Run([&] {
    auto two = AddFollower(2);
    auto fiveTicked = AddFollower(3, "5");
    auto unticked = AddFollower(4, "1", false);
    AddPhone(5);  // ticked, but without a controller
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getVisiblePadList().push_back(6);  // listed without a record
    }
    auto notVisible = std::make_shared<vxtest::RecordingPad>();
    {
      auto pad = pwtest::SupplierOnePad(7);
      pad->selected = true;
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getPadInfoMap()[7] = pad;
      UserManager::getInstance().getPadControlMap()[7] = notVisible;
    }
    auto three = AddFollower(8);
    PadFormBD* w = OpenLeader();
    ASSERT_NE(w, nullptr);
    auto inputAll = [&] {
      Press(w, VK_RETURN, 28, '\r');
      Press(w, 'H', 35, 'h');
      driver.Click(driver.Find(w, "btn_home"));
      w->copyToRemote("剪贴");
      w->onTouchEvent(0, 10, 20, 100, 200, 0);
    };
    auto clearAll = [&] {
      for (auto* c : {two.get(), fiveTicked.get(), unticked.get(), notVisible.get(), three.get()}) c->clear();
      ownControl->clear();
    };
    // Leading: every target once, in list order; the others nothing.
    clearAll();
    inputAll();
    for (auto* c : {two.get(), three.get()}) {
      EXPECT_EQ(argsOf(*c, "sendKeyEvent"), (Strings{"1,28", "2,28", "3,172"}));
      EXPECT_EQ(argsOf(*c, "sendImeString"), (Strings{"\r,0", "h,0"}));
      EXPECT_EQ(argsOf(*c, "copyToRemote"), (Strings{"剪贴"}));
      EXPECT_EQ(c->count("OnTouchEvent"), 1u);
    }
    for (auto* c : {fiveTicked.get(), unticked.get(), notVisible.get()}) EXPECT_TRUE(c->calls().empty());
    // The own phone through its own calls only, once each.
    EXPECT_EQ(argsOf(*ownControl, "sendKeyEvent"), (Strings{"1,28", "2,28", "3,172"}));
    EXPECT_EQ(argsOf(*ownControl, "sendImeString"), (Strings{"\r,0", "h,0"}));
    EXPECT_EQ(ownControl->count("OnTouchEvent"), 1u);

    // Paused by the leader's "chk_sync", or led by another window, or not
    // running: the own phone only.
    const std::function<void()> notLeading[] = {
        [&] { w->pauseSync = true; },
        [&] {
          auto lock = UserManager::getInstance().lock();
          UserManager::getInstance().getViewState().syncLeaderPadCode = "AC3201023999";
        },
        [&] {
          auto lock = UserManager::getInstance().lock();
          UserManager::getInstance().getViewState().syncState = 0;
        },
    };
    for (const auto& change : notLeading) {
      {
        auto lock = UserManager::getInstance().lock();
        UserManager::getInstance().getViewState().syncState = 1;
        UserManager::getInstance().getViewState().syncLeaderPadCode = own->padCode;
      }
      w->pauseSync = false;
      change();
      clearAll();
      inputAll();
      EXPECT_EQ(ownControl->count("sendKeyEvent"), 3u);
      for (auto* c : {two.get(), three.get()}) EXPECT_TRUE(c->calls().empty());
    }
    w->Close();
    driver.RunPending();
  });
}

TEST_F(PadFormBDKeysTest, TypedAndPastedTextStaysOutOfTheLog) {
  char dir[] = "/tmp/pad_form_bd_keys_log_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(InitDailyLog(std::string(dir) + "/"));
  driver.Run([&] {
    AddFollower(2);
    PadFormBD* w = OpenLeader();
    ASSERT_NE(w, nullptr);
    for (wchar_t ch : std::wstring(L"秘密字样")) w->SendMessage(WM_CHAR, static_cast<WPARAM>(ch), 1);
    driver.Host().clipboard = L"剪贴口令";
    Key(w, WM_KEYDOWN, VK_CONTROL, kScanCtrl);
    Key(w, WM_KEYDOWN, 'V', kScanV);
    Key(w, WM_KEYUP, 'V', kScanV);
    Key(w, WM_KEYUP, VK_CONTROL, kScanCtrl);
    w->pasteText("粘贴口令");
    EXPECT_EQ(ownControl->count("sendImeString"), 5u);
    w->Close();
    driver.RunPending();
  });
  ShutdownDailyLog();
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove_all(dir);
  EXPECT_NE(text.find("onchar"), std::string::npos);
  for (const char* secret : {"秘", "密", "字", "样", "剪贴口令", "粘贴口令"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(PadFormBDKeysTest, NavigationButtonsPressBackHomeAndMenu) {
  driver.Run([&] {
    auto follower = AddFollower(2);
    PadFormBD* w = OpenLeader();
    ASSERT_NE(w, nullptr);
    for (const char* name : {"btn_back", "btn_home", "btn_menu"}) driver.Click(driver.Find(w, name));
    const Strings pressed{"3,158", "3,172", "3,139"};
    EXPECT_EQ(argsOf(*ownControl, "sendKeyEvent"), pressed);
    EXPECT_EQ(argsOf(*follower, "sendKeyEvent"), pressed);
    w->Close();
    driver.RunPending();
  });
}

TEST_F(PadFormBDKeysTest, PastedTextReachesTheLeaderOnlyWhenItIsVisibleAndTicked) {
  driver.Run([&] {
    auto follower = AddFollower(2);
    PadFormBD* w = OpenLeader(false);
    ASSERT_NE(w, nullptr);
    // Not leading: the own phone, as a paste.
    w->pasteText("粘贴");
    EXPECT_EQ(argsOf(*ownControl, "sendImeString"), (Strings{"粘贴,1"}));
    EXPECT_TRUE(follower->calls().empty());
    // Leading: every ticked visible phone, this one included.
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getViewState().syncState = 1;
      UserManager::getInstance().getViewState().syncLeaderPadCode = own->padCode;
    }
    ownControl->clear();
    w->pasteText("粘贴");
    EXPECT_EQ(argsOf(*ownControl, "sendImeString"), (Strings{"粘贴,1"}));
    EXPECT_EQ(argsOf(*follower, "sendImeString"), (Strings{"粘贴,1"}));
    // The leader's phone unticked: the others only.
    {
      auto lock = UserManager::getInstance().lock();
      own->selected = false;
    }
    ownControl->clear();
    follower->clear();
    w->pasteText("粘贴");
    EXPECT_TRUE(ownControl->calls("sendImeString").empty());
    EXPECT_EQ(argsOf(*follower, "sendImeString"), (Strings{"粘贴,1"}));
    w->Close();
    driver.RunPending();
  });
}

TEST_F(PadFormBDKeysTest, MappedKeysBecomeTouchesUnlessTheEditorIsOpen) {
  auto& s = StorageManager::getInstance();
  s.setBoolForKey("open_keymap", true);
  s.setStringForKey("key_config", R"([{"type":1,"key":"↑|↓|←|→","px":0.5,"py":0.5},)"
                                  R"({"type":2,"key":"J","px":0.25,"py":0.75}])");
  driver.Run([&] {
    auto follower = AddFollower(2);
    PadFormBD* w = OpenLeader();
    ASSERT_NE(w, nullptr);
    // The up arrow is the joystick's first direction: held once however
    // often the press repeats, never a key event.
    Key(w, WM_KEYDOWN, VK_UP, kScanUp);
    Key(w, WM_KEYDOWN, VK_UP, kScanUp | kRepeated);
    EXPECT_TRUE(w->directionHeld[pad_input::kUp]);
    EXPECT_EQ(PadFormBD::directionTable()[pad_input::kUp].dy, -70);
    EXPECT_TRUE(w->joystickActive);
    Key(w, WM_KEYUP, VK_UP, kScanUp);
    EXPECT_FALSE(w->directionHeld[pad_input::kUp]);
    EXPECT_EQ(PadFormBD::directionTable()[pad_input::kUp].dy, 0);
    EXPECT_FALSE(w->joystickActive);
    EXPECT_TRUE(ownControl->calls("sendKeyEvent").empty());
    EXPECT_TRUE(follower->calls("sendKeyEvent").empty());

    // A key button touches while held; its character still goes as text.
    Key(w, WM_KEYDOWN, 'J', kScanJ);
    EXPECT_EQ(w->activeTouches.count("J"), 1u);
    Char(w, 'j', kScanJ);
    Key(w, WM_KEYUP, 'J', kScanJ);
    EXPECT_EQ(w->activeTouches.count("J"), 0u);
    EXPECT_EQ(argsOf(*ownControl, "sendImeString"), (Strings{"j,0"}));

    // The editor open: no touch, and characters are not sent; the arrow is
    // an ordinary key again.
    ownControl->clear();
    w->toolBoxExpanded = true;
    Key(w, WM_KEYDOWN, 'J', kScanJ);
    Char(w, 'j', kScanJ);
    EXPECT_TRUE(w->activeTouches.empty());
    Key(w, WM_KEYUP, 'J', kScanJ);
    Press(w, VK_UP, kScanUp, 0);
    EXPECT_FALSE(w->directionHeld[pad_input::kUp]);
    EXPECT_TRUE(ownControl->calls("sendImeString").empty());
    EXPECT_EQ(argsOf(*ownControl, "sendKeyEvent"), (Strings{"1,103", "2,103"}));
    w->toolBoxExpanded = false;
    w->Close();
    driver.RunPending();
  });
}

// A size the desktop gives the window whatever it asks for and whatever its
// limits (the client area is the window here).
struct ImposedView {
  const char* name;
  int width, height;
};
constexpr ImposedView kTile{"960-pixel tile", 960, 1040};
constexpr ImposedView kMaximised{"maximised", 1920, 1040};

TEST_F(PadFormBDKeysTest, AKeyPlacedOnTheLetterboxedPicturePressesThePointItIsDrawnOn) {
  // With the editor open the view is the client area less the title row
  // and the bar (40 each) and the editor's 300-pixel panel: 660 x 960 at
  // (0, 40) in the 960 x 1040 tile, 1620 x 960 in the maximised 1920 x 1040
  // window; the picture is the largest of its shape that fits, centred, as
  // in play. Presses are fractions of the phone's upright screen.
  struct Case {
    const char* name;
    int mode;
    ImposedView placed, shown;  // where the key is placed, and shown again
    ui::UiRect placedPicture, shownPicture;
    ui::UiPoint placedCentre, shownCentre;
    float fx, fy;  // the point of the phone's screen
  } cases[] = {
      // Portrait: trunc(960 x 0.5625) = 540 wide, (660 - 540) / 2 = 60 and
      // (1620 - 540) / 2 = 540 from the left. A quarter across and 80 %
      // down: (60 + 135, 40 + 768) in the tile, (540 + 135, 808) maximised.
      {"portrait", 1, kTile, kMaximised, {60, 40, 600, 1000}, {540, 40, 1080, 1000}, {195, 808}, {675, 808}, 0.25f,
       0.8f},
      // Landscape: as wide as the view, 1620 x trunc(1620 / 1.7777778) =
      // 911 at (960 - 911) / 2 = 24 below the view's top, 660 x 371 at 294
      // in the tile. Three quarters across and 90 % down: (1215, 64 + 819.9)
      // maximised, (495, 334 + 333.9) in the tile; on the upright screen
      // (1 - 0.9, 0.75).
      {"landscape", 0, kMaximised, kTile, {0, 64, 1620, 975}, {0, 334, 660, 705}, {1215, 884}, {495, 668}, 0.1f,
       0.75f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    StorageManager::getInstance().setBoolForKey("open_keymap", true);
    driver.Run([&] {
      PadFormBD* w = OpenLeader(false);
      ASSERT_NE(w, nullptr);
      w->setScreenMode(c.mode);
      auto* overlay = driver.FindAs<ui::MyBox>(w, "box_mask");
      ASSERT_TRUE(overlay);
      auto impose = [&](const ImposedView& v) {
        w->TakeGivenRect(ui::UiRect(0, 0, v.width, v.height));
        w->ProcessLayout();
        driver.RunPending();
      };
      auto centre = [](ui::Control* marker) {
        const ui::UiRect r = marker->GetPos();
        return ui::UiPoint{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
      };
      auto press = [&](const char* where) {
        SCOPED_TRACE(where);
        Key(w, WM_KEYDOWN, 'J', kScanJ);
        ASSERT_EQ(w->activeTouches.count("J"), 1u);
        // Within 1 % of the phone's screen.
        EXPECT_NEAR(w->activeTouches["J"].first, c.fx, 0.01);
        EXPECT_NEAR(w->activeTouches["J"].second, c.fy, 0.01);
        Key(w, WM_KEYUP, 'J', kScanJ);
      };

      w->OnClick(L"keyboard");
      driver.RunPending();
      impose(c.placed);
      EXPECT_EQ(overlay->GetPos(), c.placedPicture);
      driver.Click(driver.Find(w, "btn_add_onekey"));
      driver.RunPending();
      ASSERT_EQ(overlay->GetCount(), 1);
      ui::Control* marker = overlay->GetItemAt(0);
      // Dragged by its border until its centre lies on the point.
      const ui::UiRect at = marker->GetPos();
      const ui::UiPoint grip{at.left + 2, at.top + 2};
      const ui::UiPoint to{grip.x + c.placedCentre.x - centre(marker).x, grip.y + c.placedCentre.y - centre(marker).y};
      driver.MouseDown(w, grip);
      driver.MouseMove(w, to);
      driver.MouseUp(w, to);
      EXPECT_EQ(centre(marker), c.placedCentre);
      driver.Click(driver.Find(w, "btn_save"));
      driver.RunPending();
      ASSERT_FALSE(w->toolBoxExpanded);

      // In play, in either view and maximised by its button, the key
      // presses that point of the phone's screen.
      impose(c.placed);
      press(c.placed.name);
      impose(c.shown);
      press(c.shown.name);
      driver.Click(driver.Find(w, "btn_max"));
      press("maximised by its button");
      driver.Click(driver.Find(w, "btn_restore"));

      // Opened again in the other view: the key on the same point of the
      // picture there.
      w->OnClick(L"keyboard");
      driver.RunPending();
      impose(c.shown);
      EXPECT_EQ(overlay->GetPos(), c.shownPicture);
      ASSERT_EQ(overlay->GetCount(), 1);
      EXPECT_NEAR(centre(overlay->GetItemAt(0)).x, c.shownCentre.x, 2);
      EXPECT_NEAR(centre(overlay->GetItemAt(0)).y, c.shownCentre.y, 2);
      w->Close();
      driver.RunPending();
    });
  }
}

TEST_F(PadFormBDKeysTest, KeysTypedIntoAKeysLetterInTheEditorChangeItAndReachNoPhone) {
  driver.Run([&] {
    auto follower = AddFollower(2);
    PadFormBD* w = OpenLeader();
    ASSERT_NE(w, nullptr);
    w->OnClick(L"keyboard");
    driver.RunPending();
    ASSERT_TRUE(w->toolBoxExpanded);
    auto* overlay = driver.FindAs<ui::MyBox>(w, "box_mask");
    ASSERT_TRUE(overlay);
    driver.Click(driver.Find(w, "btn_add_onekey"));
    ASSERT_EQ(overlay->GetCount(), 1);
    auto* added = dynamic_cast<ui::KeyButton*>(overlay->GetItemAt(0));
    ASSERT_TRUE(added);
    ownControl->clear();
    // Its letter clicked: Backspace and Ctrl edit it (Ctrl alone does
    // nothing), K replaces the "J", shown upper case.
    driver.Click(added->edit());
    Press(w, VK_BACK, kScanBackspace, 0x08);
    EXPECT_EQ(added->getKey(), "");
    Press(w, VK_CONTROL, kScanCtrl, 0);
    Press(w, 'K', kScanK, 'k');
    EXPECT_EQ(added->getKey(), "K");
    // Clicked again, the next letter replaces it.
    driver.Click(added->edit());
    Press(w, 'J', kScanJ, 'j');
    EXPECT_EQ(added->getKey(), "J");
    for (const vxtest::CallLog* log : {static_cast<vxtest::CallLog*>(ownControl.get()),
                                       static_cast<vxtest::CallLog*>(follower.get())}) {
      EXPECT_TRUE(log->calls("sendKeyEvent").empty());
      EXPECT_TRUE(log->calls("sendImeString").empty());
    }

    // A click on the picture beside it takes the keyboard from the letter:
    // Backspace goes to the phones again (the SDK's 14), the letter stays.
    driver.MouseDown(w, {250, 500});
    driver.MouseUp(w, {250, 500});
    Press(w, VK_BACK, kScanBackspace, 0x08);
    EXPECT_EQ(argsOf(*ownControl, "sendKeyEvent"), (Strings{"1,14", "2,14"}));
    EXPECT_EQ(argsOf(*follower, "sendKeyEvent"), (Strings{"1,14", "2,14"}));
    EXPECT_EQ(added->getKey(), "J");

    // Saved under the letter it was given last.
    driver.Click(added->edit());
    Press(w, 'K', kScanK, 'k');
    driver.Click(driver.Find(w, "btn_save"));
    EXPECT_FALSE(w->toolBoxExpanded);
    EXPECT_EQ(w->keyButtons.size(), 1u);
    EXPECT_EQ(w->keyButtons.count("K"), 1u);
    w->Close();
    driver.RunPending();
  });
}

}  // namespace
