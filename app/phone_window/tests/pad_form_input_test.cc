// The supplier-5 window's input without a display: which keys go as key
// events and which as text, the key map and its touches, the frame's aspect
// while sizing, the zoom, touches from the picture and forwarding to the
// phones of synchronised control. Expected values are worked out by
// hand beside each check.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/phone_window/pad_form.h"
#include "app/phone_window/pad_input.h"
#include "app/phone_window/pad_view.h"
#include "app/phone_window/tests/pad_form_fixture.h"
#include "app/session/pad_control.h"
#include "app/session/video_box_new.h"
#include "app/ui/key_markers.h"
#include "platform/kit/ui/render.h"
#include "platform/kit/ui/widgets.h"
#include "platform/kit/ui/win_api.h"
#include "platform/win/messages.h"

namespace {

using pwtest::PadFormTest;
using vxtest::RecordingPad;

// Key data of a key's messages: the scan code in the high word.
LPARAM keyData(uint16_t scan) { return MAKELPARAM(1, scan); }

// Evdev scan codes of the keys used here (what the desktop host passes).
constexpr uint16_t kScanA = 30, kScanB = 48, kScanV = 47, kScanBackspace = 14, kScanCtrl = 29;

std::vector<std::string> argsOf(const RecordingPad& pad, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& call : pad.calls(name)) out.push_back(call.args);
  return out;
}

// ------------------------------------------------------------------ pure rules

TEST(PadInputRules, ForwardingFilterAndDroppedCharacters) {
  struct Case {
    int vk;
    bool forwarded;
  } keys[] = {
      {VK_BACK, true},   {0x1F, true},    {VK_SPACE, false}, {VK_HOME, false}, {VK_LEFT, true},
      {VK_DOWN, true},   {0x29, false},   {'A', false},      {'U', false},     {'V', true},
      {'W', false},      {VK_F15, false}, {VK_F16, true},    {VK_OEM_1, true}, {VK_OEM_PLUS, false},
      {VK_OEM_3, false}, {0xC1, true},    {0xE4, true},      {VK_PROCESSKEY, false}, {0xE6, true},
  };
  for (const auto& k : keys) EXPECT_EQ(pad_input::isForwardedKey(k.vk), k.forwarded) << std::hex << k.vk;

  // Esc, Backspace, Tab, V, Backspace repeated (14 | 0x4000).
  for (uint16_t dropped : {1, 14, 15, 47, 16398}) EXPECT_TRUE(pad_input::isDroppedCharKey(dropped)) << dropped;
  // A, Enter, Esc repeated, V repeated pass.
  for (uint16_t kept : {30, 28, 16385, 16431}) EXPECT_FALSE(pad_input::isDroppedCharKey(kept)) << kept;
}

TEST(PadInputRules, KeyTextsAndMappedPoints) {
  EXPECT_EQ(pad_input::keyText('W'), "W");
  EXPECT_EQ(pad_input::keyText('7'), "7");
  EXPECT_EQ(pad_input::keyText(VK_NUMPAD7), "7");
  EXPECT_EQ(pad_input::keyText(VK_LEFT), "←");
  EXPECT_EQ(pad_input::keyText(VK_DOWN), "↓");
  EXPECT_EQ(pad_input::joystickKeys("W|S|A|D"), (std::vector<std::string>{"W", "S", "A", "D"}));
  EXPECT_EQ(pad_input::joystickKeys("↑|↓"), (std::vector<std::string>{"↑", "↓", "", ""}));

  struct Case {
    float px, py;
    int mode;
    ui::UiPoint expected;
  } cases[] = {
      // Portrait: (0.25 x 320, 0.5 x 568) = (80, 284).
      {0.25f, 0.5f, 1, {80, 284}},
      // Landscape: x0 = 0.25 x 568 = 142, y0 = 0.5 x 320 = 160; (320 - 160, 142).
      {0.25f, 0.5f, 0, {160, 142}},
      // Portrait (0.9 x 320, 0.1 x 568) = (288, 56.8 -> 56).
      {0.9f, 0.1f, 1, {288, 56}},
      // Landscape: x0 = 0.9 x 568 = 511.2 -> 511, y0 = 0.1 x 320 = 32; (288, 511).
      {0.9f, 0.1f, 0, {288, 511}},
  };
  for (const auto& c : cases) {
    const ui::UiPoint p = pad_input::keyMapPoint(c.px, c.py, 320, 568, c.mode);
    EXPECT_EQ(p.x, c.expected.x) << c.px << "," << c.py << " mode " << c.mode;
    EXPECT_EQ(p.y, c.expected.y) << c.px << "," << c.py << " mode " << c.mode;
  }
}

TEST(PadInputRules, CharactersJoinSurrogatePairs) {
  pad_input::CharJoiner j;
  EXPECT_EQ(j.push('a'), "a");
  EXPECT_EQ(j.push(0x4F60), "你");
  EXPECT_EQ(j.push(0x1F600), "\xF0\x9F\x98\x80");
  // U+1F600 as UTF-16 units: D83D DE00.
  EXPECT_EQ(j.push(0xD83D), "");
  EXPECT_EQ(j.push(0xDE00), "\xF0\x9F\x98\x80");
  // A high one without its low one is dropped, the next character kept.
  EXPECT_EQ(j.push(0xD83D), "");
  EXPECT_EQ(j.push('b'), "b");
  // A low one alone and anything past U+10FFFF give nothing.
  EXPECT_EQ(j.push(0xDE00), "");
  EXPECT_EQ(j.push(0x110000), "");
}

std::string touchText(const pad_input::MultiTouch& t) {
  std::string s = std::to_string(t.action) + ":" + std::to_string(t.count);
  for (int i = 0; i < t.count; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " %.3f,%.3f", t.xs[i], t.ys[i]);
    s += buf;
  }
  return s;
}

TEST(PadInputRules, HeldMappedKeysBecomeOneMultiTouch) {
  pad_input::KeyPointers p;
  // "B" at (160, 284) of 320 x 568 = (0.5, 0.5); "A" at (32, 568) = (0.1, 1).
  EXPECT_EQ(touchText(p.apply("B", 0, 160, 284, 320, 568)), "0:1 0.500,0.500");
  EXPECT_EQ(touchText(p.apply("A", 0, 32, 568, 320, 568)), "0:2 0.100,1.000 0.500,0.500");
  // Releasing the first pressed (B) leaves A down: a move of A only.
  EXPECT_EQ(touchText(p.apply("B", 1, 0, 0, 320, 568)), "2:1 0.100,1.000");
  // Releasing A: an up at its last position, whatever the point given.
  EXPECT_EQ(touchText(p.apply("A", 1, 300, 10, 320, 568)), "1:1 0.100,1.000");
  EXPECT_EQ(p.size(), 0u);
  // Points off the picture are clamped; a picture without size gives 0.
  EXPECT_EQ(touchText(p.apply("C", 0, -5, 600, 320, 568)), "0:1 0.000,1.000");
  EXPECT_EQ(touchText(p.apply("C", 2, 100, 100, 0, 568)), "2:1 0.000,0.000");
  p.apply("C", 1, 0, 0, 320, 568);

  // Six keys held: the first five in key-text order are sent.
  for (const char* key : {"F", "E", "D", "C", "B", "A"}) p.apply(key, 0, 32, 56, 320, 568);
  const pad_input::MultiTouch six = p.apply("G", 2, 320, 568, 320, 568);
  EXPECT_EQ(six.count, 5);
  EXPECT_EQ(p.size(), 7u);
  // "G" (1, 1) sorts last: not among the five.
  for (int i = 0; i < six.count; ++i) EXPECT_FLOAT_EQ(six.xs[i], 0.1f) << i;
}

TEST(PadInputRules, SizingKeepsThePictureAspect) {
  struct Case {
    const char* what;
    WPARAM edge;
    RECT proposed;
    int mode, tool, bar;
    ui::UiRect insets;
    int dpi;
    RECT rect;
    int w, h;
  } cases[] = {
      // Left edge to 362 wide: picture 362 - 42 = 320, 320 x 1.7777778 =
      // 568.9 -> 568; bottom = 100 + 568 + 80 = 748 (window 648 high).
      {"left edge", WMSZ_LEFT, {500, 100, 862, 900}, 1, 42, 80, {}, 100, {500, 100, 862, 748}, 320, 568},
      {"right edge", WMSZ_RIGHT, {500, 100, 862, 300}, 1, 42, 80, {}, 100, {500, 100, 862, 748}, 320, 568},
      // Top-left corner 648 high: picture height 568, width 568 / 1.7777778
      // = 319.5 -> 319; left = 862 - 319 - 42 = 501.
      {"top-left", WMSZ_TOPLEFT, {0, 100, 862, 748}, 1, 42, 80, {}, 100, {501, 100, 862, 748}, 319, 568},
      {"bottom-left", WMSZ_BOTTOMLEFT, {0, 100, 862, 748}, 1, 42, 80, {}, 100, {501, 100, 862, 748}, 319, 568},
      // Bottom edge: the height decides, the right edge moves: 500 + 319 + 42.
      {"bottom", WMSZ_BOTTOM, {500, 100, 900, 748}, 1, 42, 80, {}, 100, {500, 100, 861, 748}, 319, 568},
      // Landscape, right edge 610 wide: picture 568 wide, 568 x 0.5625 =
      // 319.5 -> 319 high; bottom = 100 + 319 + 80; kept turned: 319 x 568.
      {"landscape", WMSZ_RIGHT, {500, 100, 1110, 300}, 0, 42, 80, {}, 100, {500, 100, 1110, 499}, 319, 568},
      // Shadow 10 all round: 382 - 42 - 20 = 320; bottom = 100 + 568 + 80 + 20.
      {"shadow", WMSZ_LEFT, {500, 100, 882, 300}, 1, 42, 80, {10, 10, 10, 10}, 100, {500, 100, 882, 768}, 320, 568},
      // 150 %: tool 63, bar 120; 543 - 63 = 480, x 1.7777778 = 853.3 -> 853;
      // bottom = 100 + 853 + 120; unscaled 480 / 1.5 = 320, 853 / 1.5 = 568.7 -> 568.
      {"150 %", WMSZ_RIGHT, {500, 100, 1043, 300}, 1, 63, 120, {}, 150, {500, 100, 1043, 1073}, 320, 568},
      // The key-map editor's 300 strip: 620 - 300 = 320.
      {"editor", WMSZ_RIGHT, {0, 0, 620, 10}, 1, 300, 80, {}, 100, {0, 0, 620, 648}, 320, 568},
  };
  for (const auto& c : cases) {
    const pad_input::Sizing s = pad_input::sizeToAspect(c.edge, c.proposed, c.mode, c.tool, c.bar, c.insets, c.dpi);
    EXPECT_EQ(s.rect.left, c.rect.left) << c.what;
    EXPECT_EQ(s.rect.top, c.rect.top) << c.what;
    EXPECT_EQ(s.rect.right, c.rect.right) << c.what;
    EXPECT_EQ(s.rect.bottom, c.rect.bottom) << c.what;
    EXPECT_EQ(s.viewWidth, c.w) << c.what;
    EXPECT_EQ(s.viewHeight, c.h) << c.what;
  }
}

// ------------------------------------------------------------------ the window

class PadFormInputTest : public PadFormTest {
 protected:
  void SetUp() override {
    PadFormTest::SetUp();
    StorageManager::getInstance().setBoolForKey("open_keymap", false);
    StorageManager::getInstance().setStringForKey("key_config", "[]");
  }
  void key(PadForm* w, UINT msg, int vk, uint16_t scan) { w->SendMessage(msg, static_cast<WPARAM>(vk), keyData(scan)); }
  void chr(PadForm* w, uint32_t ch, uint16_t scan) { w->SendMessage(WM_CHAR, ch, keyData(scan)); }
};

TEST_F(PadFormInputTest, KeysGoAsKeyEventsAndCharactersAsText) {
  auto pad = makePad(71, "AC71");
  auto control = addController(71);
  driver.Run([&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    control->clear();
    // "a", "b": letters are not forwarded; their characters go as text.
    key(w, WM_KEYDOWN, 'A', kScanA);
    chr(w, 'a', kScanA);
    key(w, WM_KEYUP, 'A', kScanA);
    key(w, WM_KEYDOWN, 'B', kScanB);
    chr(w, 'b', kScanB);
    key(w, WM_KEYUP, 'B', kScanB);
    // "v": the V key goes as a key event, its character not.
    key(w, WM_KEYDOWN, 'V', kScanV);
    chr(w, 'v', kScanV);
    key(w, WM_KEYUP, 'V', kScanV);
    // Backspace: a key event, its character (0x08) dropped.
    key(w, WM_KEYDOWN, VK_BACK, kScanBackspace);
    chr(w, 0x08, kScanBackspace);
    key(w, WM_KEYUP, VK_BACK, kScanBackspace);
    // Text from the input method (no key data) and a surrogate pair.
    w->SendMessage(WM_CHAR, 0x4F60, 1);
    w->SendMessage(WM_CHAR, 0xD83D, 1);
    w->SendMessage(WM_CHAR, 0xDE00, 1);
    EXPECT_EQ(argsOf(*control, "sendInputString"),
              (std::vector<std::string>{"a,0", "b,0", "你,0", "\xF0\x9F\x98\x80,0"}));
    EXPECT_EQ(argsOf(*control, "sendKeyEvent"), (std::vector<std::string>{"1,86", "0,86", "1,8", "0,8"}));

    // Ctrl+V: the clipboard's text once; Ctrl itself goes as key events,
    // and the V's release as a key up.
    control->clear();
    driver.Host().clipboard = L"你好";
    key(w, WM_KEYDOWN, VK_CONTROL, kScanCtrl);
    key(w, WM_KEYDOWN, 'V', kScanV);
    chr(w, 0x16, kScanV);
    key(w, WM_KEYUP, 'V', kScanV);
    key(w, WM_KEYUP, VK_CONTROL, kScanCtrl);
    EXPECT_EQ(argsOf(*control, "sendInputString"), (std::vector<std::string>{"你好,0"}));
    EXPECT_EQ(argsOf(*control, "sendKeyEvent"), (std::vector<std::string>{"1,17", "0,86", "0,17"}));

    // While the key-map editor is open characters are not sent.
    control->clear();
    w->setKeyMapEditMode(true);
    chr(w, 'a', kScanA);
    EXPECT_EQ(control->count("sendInputString"), 0u);
  });
}

TEST_F(PadFormInputTest, KeysTypedIntoAKeysLetterInTheEditorChangeItAndNeverReachThePhone) {
  constexpr uint16_t kScanK = 37, kScanL = 38, kScanM = 50;
  auto pad = makePad(74, "AC74");
  auto control = addController(74);
  driver.Run([&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    auto press = [&](int vk, uint16_t scan, uint32_t ch) {
      key(w, WM_KEYDOWN, vk, scan);
      if (ch) chr(w, ch, scan);
      key(w, WM_KEYUP, vk, scan);
    };
    w->OnClick(L"keyboard");
    driver.RunPending();
    auto* overlay = driver.FindAs<ui::MyBox>(w, "box_mask");
    ASSERT_TRUE(overlay);
    control->clear();
    // A new key has the keyboard: the first letter typed replaces its "J",
    // shown upper case.
    driver.Click(driver.Find(w, "btn_add_onekey"));
    ASSERT_EQ(overlay->GetCount(), 1);
    auto* first = dynamic_cast<ui::KeyButton*>(overlay->GetItemAt(0));
    ASSERT_TRUE(first);
    press('K', kScanK, 'k');
    EXPECT_EQ(first->getKey(), "K");
    // Put aside (as a drag would), then a second key: its letter clicked,
    // Backspace empties it, Ctrl pressed and let go, L fills it.
    first->setPlaced(1);
    first->SetPos(ui::UiRect(100, 200, 142, 242));
    driver.Click(driver.Find(w, "btn_add_onekey"));
    ASSERT_EQ(overlay->GetCount(), 2);
    auto* second = dynamic_cast<ui::KeyButton*>(overlay->GetItemAt(1));
    ASSERT_TRUE(second);
    driver.Click(second->edit());
    press(VK_BACK, kScanBackspace, 0x08);
    EXPECT_EQ(second->getKey(), "");
    press(VK_CONTROL, kScanCtrl, 0);
    press('L', kScanL, 'l');
    EXPECT_EQ(second->getKey(), "L");
    // The first key's letter clicked again: M replaces its K.
    driver.Click(first->edit());
    press('M', kScanM, 'm');
    EXPECT_EQ(first->getKey(), "M");
    EXPECT_EQ(second->getKey(), "L");
    EXPECT_EQ(control->count("sendKeyEvent"), 0u);
    EXPECT_EQ(control->count("sendInputString"), 0u);

    // A click on the picture beside the keys takes the keyboard from the
    // letters: Backspace is the phone's key again, and nothing changes.
    driver.MouseDown(w, {250, 500});
    driver.MouseUp(w, {250, 500});
    press(VK_BACK, kScanBackspace, 0x08);
    EXPECT_EQ(argsOf(*control, "sendKeyEvent"), (std::vector<std::string>{"1,8", "0,8"}));
    EXPECT_EQ(first->getKey(), "M");
    EXPECT_EQ(second->getKey(), "L");

    // Saved: each key under its own letter.
    driver.Click(driver.Find(w, "btn_save"));
    EXPECT_EQ(w->getKeyButtons().size(), 2u);
    EXPECT_EQ(w->getKeyButtons().count("M"), 1u);
    EXPECT_EQ(w->getKeyButtons().count("L"), 1u);
    w->DestroyWindow();
  });
}

TEST_F(PadFormInputTest, KeyMapLoadsAndBrokenConfigEmptiesIt) {
  auto pad = makePad(72, "AC72");
  addController(72);
  auto& s = StorageManager::getInstance();
  s.setStringForKey("key_config",
                    R"([{"type":1,"key":"","left":10,"top":300,"cx":120,"cy":120,"px":0.25,"py":0.75},)"
                    R"({"type":2,"key":"J","px":0.5,"py":0.5},{"type":2,"key":"J","px":0.9,"py":0.1},)"
                    R"({"type":2,"key":"K","px":0.1,"py":0.2}])");
  driver.Run([&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    // Opening loads it: the joystick under its default keys, two buttons
    // (the later "J" wins), all four entries in the user state's list.
    EXPECT_EQ(w->getJoysticks().size(), 1u);
    EXPECT_EQ(w->getJoysticks().count("W|S|A|D"), 1u);
    ASSERT_EQ(w->getKeyButtons().size(), 2u);
    EXPECT_FLOAT_EQ(w->getKeyButtons().at("J").px, 0.9f);
    {
      auto lock = UserManager::getInstance().lock();
      EXPECT_EQ(UserManager::getInstance().getPadWindowList().size(), 4u);
    }
    for (const char* broken : {"not json", "{\"type\":2}", "[]"}) {
      s.setStringForKey("key_config", broken);
      w->loadKeyMap();
      EXPECT_TRUE(w->getJoysticks().empty()) << broken;
      EXPECT_TRUE(w->getKeyButtons().empty()) << broken;
      auto lock = UserManager::getInstance().lock();
      EXPECT_TRUE(UserManager::getInstance().getPadWindowList().empty()) << broken;
    }
  });
}

TEST_F(PadFormInputTest, JoystickDirectionsFollowTheHeldKeys) {
  auto pad = makePad(73, "AC73");
  auto control = addController(73);
  StorageManager::getInstance().setBoolForKey("open_keymap", true);
  StorageManager::getInstance().setStringForKey("key_config", R"([{"type":1,"key":"","px":0.25,"py":0.75}])");
  driver.Run([&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    control->clear();
    auto offset = [&](int d) {
      const ui::UiPoint p = w->getDirectionOffset(d);
      return std::make_pair(p.x, p.y);
    };
    // Each press comes with its character, as the desktop sends it.
    key(w, WM_KEYDOWN, 'W', 17);
    chr(w, 'w', 17);
    EXPECT_EQ(offset(pad_input::kUp), std::make_pair(0, -70));
    key(w, WM_KEYDOWN, 'D', 32);
    chr(w, 'd', 32);
    EXPECT_EQ(offset(pad_input::kRight), std::make_pair(70, 0));
    // Auto-repeat of W changes nothing and sends no key event.
    w->SendMessage(WM_KEYDOWN, 'W', keyData(17 | KF_REPEAT));
    w->SendMessage(WM_CHAR, 'w', keyData(17 | KF_REPEAT));
    key(w, WM_KEYUP, 'W', 17);
    EXPECT_EQ(offset(pad_input::kUp), std::make_pair(0, 0));
    EXPECT_EQ(offset(pad_input::kRight), std::make_pair(70, 0));
    key(w, WM_KEYUP, 'D', 32);
    EXPECT_EQ(offset(pad_input::kRight), std::make_pair(0, 0));
    // Mapped keys never reach the phone as key events or text; an unmapped
    // one types as ever.
    EXPECT_EQ(control->count("sendKeyEvent"), 0u);
    EXPECT_EQ(control->count("sendInputString"), 0u);
    key(w, WM_KEYDOWN, 'Q', 16);
    chr(w, 'q', 16);
    EXPECT_EQ(argsOf(*control, "sendInputString"), (std::vector<std::string>{"q,0"}));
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

std::string bitmapAt(const ui::UiRect& r) {
  return "bitmap " + std::to_string(r.GetWidth()) + "x" + std::to_string(r.GetHeight()) + " " +
         std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

TEST_F(PadFormInputTest, AKeyPlacedOnTheLetterboxedPicturePressesThePointItIsDrawnOn) {
  // The phone's screen is 1080 x 1920. With the editor open the view is the
  // client area less the title row and the bar (40 each) and the editor's
  // 300-pixel panel: 660 x 960 at (0, 40) in the 960 x 1040 tile, 1620 x 960
  // in the maximised 1920 x 1040 window. The picture is the largest of its
  // shape that fits, centred, as in play.
  struct Case {
    const char* name;
    int mode;
    ImposedView placed, shown;  // where the key is placed, and shown again
    ui::UiRect placedPicture, shownPicture;
    float fx, fy;  // the point of the picture as drawn
    ui::UiPoint placedCentre, shownCentre;
    int phoneX, phoneY;  // that point of the phone's screen
  } cases[] = {
      // Portrait: trunc(960 x 0.5625) = 540 wide, (660 - 540) / 2 = 60 and
      // (1620 - 540) / 2 = 540 from the left. A quarter across and 80 %
      // down: (60 + 135, 40 + 768) in the tile, (540 + 135, 808) maximised;
      // on the phone (0.25 x 1080, 0.8 x 1920).
      {"portrait", 1, kTile, kMaximised, {60, 40, 600, 1000}, {540, 40, 1080, 1000}, 0.25f, 0.8f, {195, 808},
       {675, 808}, 270, 1536},
      // Landscape: trunc(960 x 1.7777778) = 1706 is too wide for either
      // view, so the picture is as wide as the view: 1620 x trunc(1620 /
      // 1.7777778) = 911, (960 - 911) / 2 = 24 below the view's top, and
      // 660 x 371, (960 - 371) / 2 = 294 below it, in the tile. Three
      // quarters across and 90 % down: (1215, 64 + 819.9) maximised, (495,
      // 334 + 333.9) in the tile. The turned picture's (0.75, 0.9) is the
      // phone's (1 - 0.9, 0.75): (108, 1440).
      {"landscape", 0, kMaximised, kTile, {0, 64, 1620, 975}, {0, 334, 660, 705}, 0.75f, 0.9f, {1215, 884},
       {495, 668}, 108, 1440},
  };
  vxtest::FakePhoneFactory factory;
  int id = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto pad = makePad(id, "AC" + std::to_string(id));
    pad->accessKey = "ak-" + std::to_string(id);
    pad->accessSecretKey = "sk-" + std::to_string(id);
    auto control = std::make_shared<PadControl>(pad);
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getPadControlMap()[id] = control;
    }
    StorageManager::getInstance().setBoolForKey("open_keymap", true);
    StorageManager::getInstance().setStringForKey("key_config", "[]");
    driver.Run([&] {
      PadForm* w = open(pad);
      ASSERT_TRUE(w);
      auto phone = factory.last();
      ASSERT_TRUE(phone);
      ASSERT_TRUE(phone->play(1080, 1920));
      w->setScreenMode(c.mode);
      auto* overlay = driver.FindAs<ui::MyBox>(w, "box_mask");
      auto* box = driver.FindAs<ui::VideoBoxNew>(w, "video_view");
      ASSERT_TRUE(overlay && box);
      auto impose = [&](const ImposedView& v) {
        SCOPED_TRACE(v.name);
        w->TakeGivenRect(ui::UiRect(0, 0, v.width, v.height));
        w->ProcessLayout();
        driver.RunPending();
      };
      // Where the editor shows a picture of the phone's screen (the box
      // turns it for a landscape screen).
      auto drawn = [&] {
        box->onFrame(vxtest::MarkedFrame(1080, 1920));
        ui::RecordingRenderContext ctx;
        box->Paint(&ctx, box->GetPos());
        for (const std::string& op : ctx.ops)
          if (op.rfind("bitmap ", 0) == 0) return op;
        return std::string("no picture");
      };
      auto centre = [](ui::Control* marker) {
        const ui::UiRect r = marker->GetPos();
        return ui::UiPoint{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
      };
      // A press and release of the key; where the press touched the phone.
      auto press = [&](const char* where) {
        SCOPED_TRACE(where);
        phone->clear();
        key(w, WM_KEYDOWN, 'J', 36);
        key(w, WM_KEYUP, 'J', 36);
        const auto touches = phone->calls("SendTouchMulti");
        ASSERT_EQ(touches.size(), 2u);
        int action = -1, count = 0, x = -1, y = -1;
        ASSERT_EQ(std::sscanf(touches[0].args.c_str(), "%d,%d,%d,%d", &action, &count, &x, &y), 4);
        EXPECT_EQ(action, 0);
        EXPECT_EQ(count, 1);
        // Within 1 % of the phone's screen.
        EXPECT_NEAR(x, c.phoneX, 10.8);
        EXPECT_NEAR(y, c.phoneY, 19.2);
      };

      // The editor in a view not of the picture's shape shows the whole
      // picture where play would, and the keys lie on it.
      w->OnClick(L"keyboard");
      driver.RunPending();
      impose(c.placed);
      EXPECT_EQ(overlay->GetPos(), c.placedPicture);
      EXPECT_EQ(drawn(), bitmapAt(c.placedPicture));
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
      const auto entries = ui::parseKeyConfig(StorageManager::getInstance().getStringForKey("key_config", ""));
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_NEAR(entries[0].px, c.fx, 0.01);
      EXPECT_NEAR(entries[0].py, c.fy, 0.01);

      // In play, in either view and maximised by its button, the key
      // presses that point of the phone's screen.
      impose(c.placed);
      press(c.placed.name);
      impose(c.shown);
      press(c.shown.name);
      w->maximize();
      press("maximised by its button");
      w->restore();

      // Opened again in the other view: the whole picture there, the key
      // on the same point of it.
      w->OnClick(L"keyboard");
      driver.RunPending();
      impose(c.shown);
      EXPECT_EQ(overlay->GetPos(), c.shownPicture);
      EXPECT_EQ(drawn(), bitmapAt(c.shownPicture));
      ASSERT_EQ(overlay->GetCount(), 1);
      EXPECT_NEAR(centre(overlay->GetItemAt(0)).x, c.shownCentre.x, 2);
      EXPECT_NEAR(centre(overlay->GetItemAt(0)).y, c.shownCentre.y, 2);
      w->DestroyWindow();
      driver.RunPending();
    });
    control->stop2();
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getPadControlMap().erase(id);
  }
}

TEST_F(PadFormInputTest, TouchesAreClampedTurnedAndTheWheelIgnored) {
  auto pad = makePad(74, "AC74");
  auto control = addController(74);
  driver.Run([&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    control->clear();
    // Press at the right edge of 320: 319; drag; release below the view: 567.
    w->onTouchEvent(0, 320, 10, 320, 568, 0);
    w->onTouchEvent(1, 100, 200, 320, 568, 0);
    w->onTouchEvent(2, 100, 900, 320, 568, 0);
    // No size, a wheel, an unknown action: nothing.
    w->onTouchEvent(0, 10, 10, 0, 568, 0);
    w->onTouchEvent(3, 10, 10, 320, 568, 120);
    w->onTouchEvent(7, 10, 10, 320, 568, 0);
    EXPECT_EQ(argsOf(*control, "sendTouchEvent"),
              (std::vector<std::string>{"0,319,10,320,568", "2,100,200,320,568", "1,100,567,320,568"}));

    // Landscape (view 568 x 320): (x, y) arrives as (320 - y, x) in 320 x 568.
    control->clear();
    control->setRemoteScreenMode(0);
    w->onScreenRotation(270);
    driver.RunPending();
    ASSERT_EQ(w->getScreenMode(), 0);
    w->onTouchEvent(0, 100, 50, 568, 320, 0);
    EXPECT_EQ(argsOf(*control, "sendTouchEvent"), (std::vector<std::string>{"0,270,100,320,568"}));
  });
}

TEST_F(PadFormInputTest, FrameSizingZoomAndMinimise) {
  auto pad = makePad(75, "AC75");
  addController(75);
  driver.Run([&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    // Dragging the left edge to 362 wide: picture 320 x 568, 648 high.
    const ui::UiRect at = w->GetWindowRect();
    RECT rc{at.right - 362, at.top, at.right, at.top + 500};
    EXPECT_EQ(w->SendMessage(WM_SIZING, WMSZ_LEFT, reinterpret_cast<LPARAM>(&rc)), 0);
    EXPECT_EQ(rc.bottom - rc.top, 648);
    EXPECT_EQ(w->getViewWidth(), 320);
    EXPECT_EQ(w->getViewHeight(), 568);

    // Ctrl + wheel up from 362 x 648: (320 x 1.1, 568 x 1.1) = (352, 624.8
    // -> 624); the window 394 x 704.
    ui::SetKeyDown(VK_CONTROL, true);
    w->SendMessage(WM_MOUSEWHEEL, MAKEWPARAM(MK_CONTROL, 120), 0);
    EXPECT_EQ(w->GetWindowRect().GetWidth(), 394);
    EXPECT_EQ(w->GetWindowRect().GetHeight(), 704);
    EXPECT_EQ(w->getViewWidth(), 352);
    EXPECT_EQ(w->getViewHeight(), 624);
    // Down: (352 x 0.9, 624 x 0.9) = (316.8 -> 316, 561.6 -> 561).
    w->SendMessage(WM_MOUSEWHEEL, MAKEWPARAM(MK_CONTROL, static_cast<uint16_t>(-120)), 0);
    EXPECT_EQ(w->GetWindowRect().GetWidth(), 358);
    EXPECT_EQ(w->getViewWidth(), 316);
    EXPECT_EQ(w->getViewHeight(), 561);
    // Maximised, Ctrl + wheel does nothing special.
    w->maximize();
    const ui::UiRect maxRect = w->GetWindowRect();
    w->SendMessage(WM_MOUSEWHEEL, MAKEWPARAM(MK_CONTROL, 120), 0);
    EXPECT_EQ(w->GetWindowRect(), maxRect);
    EXPECT_EQ(w->getViewWidth(), 316);
    ui::SetKeyDown(VK_CONTROL, false);
    w->restore();

    // A minimised size leaves the picture view alone.
    const ui::UiRect view = w->getPadView()->GetPosInParent();
    w->SendMessage(WM_SIZE, SIZE_MINIMIZED, 0);
    EXPECT_EQ(w->getPadView()->GetPosInParent(), view);
  });
}

TEST_F(PadFormInputTest, SwitchPlacementCaptionAndPhoneClipboard) {
  // A window opened by a phone switch: the handed-over position, pin and
  // level are applied once it shows, and only once.
  auto pad = makePad(77, "AC77");
  addController(77);
  pad->openedBySwitch = true;
  pad->switchFromPadCode = "AC76";
  pad->switchLeft = 120;
  pad->switchTop = 80;
  pad->switchPositionValid = true;
  pad->switchScreenMode = 1;
  pad->topmost = true;
  pad->qualityLevel = 2;
  driver.Run([&] {
    PadForm* w = open(pad);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->GetWindowRect().left, 120);
    EXPECT_EQ(w->GetWindowRect().top, 80);
    EXPECT_TRUE(w->IsTopmost());
    EXPECT_TRUE(driver.FindAs<ui::CheckBox>(w, "chk_pad_top")->IsSelected());
    EXPECT_EQ(text(w, L"btn_quality"), L"普通");
    EXPECT_FALSE(pad->openedBySwitch);
    w->MoveWindow(300, 300);
    w->ShowWindow(false);
    w->ShowWindow(true);
    EXPECT_EQ(w->GetWindowRect().left, 300);

    // A double click on the caption maximises, another restores.
    w->SendMessage(WM_NCLBUTTONDBLCLK, HTCAPTION, 0);
    EXPECT_TRUE(w->IsMaximized());
    // Moving or sizing a window the system maximised restores it first.
    w->SendMessage(WM_ENTERSIZEMOVE, 0, 0);
    EXPECT_FALSE(w->IsMaximized());
    w->SendMessage(WM_NCLBUTTONDBLCLK, HTCAPTION, 0);
    w->SendMessage(WM_NCLBUTTONDBLCLK, HTCAPTION, 0);
    EXPECT_FALSE(w->IsMaximized());

    // The phone's clipboard comes on a session thread and reaches the
    // desktop's on the UI thread.
    std::thread session([w] { w->onRemoteClipboard("云端文本"); });
    session.join();
    driver.RunPending();
    EXPECT_EQ(driver.Host().clipboard, L"云端文本");
  });
}

// ------------------------------------------------------------------ synchronised control

class PadFormSyncTest : public PadFormInputTest {
 protected:
  // Phones 81 (the window's), 82, 83 and 84, all ticked; 84 is filtered
  // out of the device list.
  void SetUp() override {
    PadFormInputTest::SetUp();
    for (int id : {81, 82, 83, 84}) {
      pads[id] = makePad(id, "AC" + std::to_string(id));
      pads[id]->selected = true;
      controls[id] = addController(id);
    }
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getVisiblePadList() = {81, 82, 83};
    ViewState& view = UserManager::getInstance().getViewState();
    view.syncState = 1;
    view.syncLeaderPadCode.clear();
  }
  void TearDown() override {
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getVisiblePadList().clear();
    }
    PadFormInputTest::TearDown();
  }
  // Text, a key, a touch, the home button and a text for the own phone
  // only, through the window.
  void input(PadForm* w) {
    w->SendMessage(WM_CHAR, 'x', keyData(45));
    key(w, WM_KEYDOWN, VK_RETURN, 28);
    w->onTouchEvent(0, 10, 20, 320, 568, 0);
    driver.Click(driver.Find(w, "btn_home"));
    w->sendText("own only");
  }
  std::vector<std::string> calls(int id) {
    std::vector<std::string> out;
    for (const auto& c : controls[id]->calls())
      if (c.name.rfind("send", 0) == 0) out.push_back(c.name + "(" + c.args + ")");
    return out;
  }
  void clearAll() {
    for (auto& [id, c] : controls) c->clear();
  }

  std::map<int, std::shared_ptr<PadInfo>> pads;
  std::map<int, std::shared_ptr<RecordingPad>> controls;
};

TEST_F(PadFormSyncTest, TheLeaderForwardsToTickedVisiblePhonesOnly) {
  pads[83]->selected = false;  // visible but not ticked
  const std::vector<std::string> followed{"sendInputString(x,1)", "sendKeyEvent(1,13)",
                                          "sendTouchEvent(0,10,20,320,568)", "sendKeyCode(3)"};
  driver.Run([&] {
    PadForm* w = open(pads[81]);  // opened while the sync runs: it leads
    ASSERT_TRUE(w);
    {
      auto lock = UserManager::getInstance().lock();
      ASSERT_EQ(UserManager::getInstance().getViewState().syncLeaderPadCode, "AC81");
    }
    clearAll();
    input(w);
    EXPECT_EQ(calls(81), (std::vector<std::string>{"sendInputString(x,0)", "sendKeyEvent(1,13)",
                                                   "sendTouchEvent(0,10,20,320,568)", "sendKeyCode(3)",
                                                   "sendInputString(own only,1)"}));
    EXPECT_EQ(calls(82), followed);
    EXPECT_TRUE(calls(83).empty());  // not ticked
    EXPECT_TRUE(calls(84).empty());  // filtered out of the list

    // Ticking and filtering take effect with the next input.
    clearAll();
    pads[83]->selected = true;
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getVisiblePadList() = {83, 81};
    }
    input(w);
    EXPECT_TRUE(calls(82).empty());
    EXPECT_EQ(calls(83), followed);

    // Paused: the own phone still gets everything, no follower anything.
    clearAll();
    w->setPauseSync(true);
    input(w);
    EXPECT_EQ(calls(81).size(), 5u);
    EXPECT_TRUE(calls(83).empty());
    w->setPauseSync(false);

    // Synchronised control stopped: nothing is forwarded.
    clearAll();
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getViewState().syncState = 0;
    }
    input(w);
    EXPECT_TRUE(calls(83).empty());
  });
}

TEST_F(PadFormSyncTest, AWindowThatDoesNotLeadNeverForwards) {
  {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getViewState().syncLeaderPadCode = "AC82";
  }
  driver.Run([&] {
    PadForm* w = open(pads[81]);  // its phone is ticked, but 82 leads
    ASSERT_TRUE(w);
    clearAll();
    input(w);
    EXPECT_EQ(calls(81).size(), 5u);
    for (int id : {82, 83, 84}) EXPECT_TRUE(calls(id).empty()) << id;
  });
}

}  // namespace
