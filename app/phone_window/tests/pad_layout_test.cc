// The shared window geometry: sizes per screen mode, maximised picture and
// view rectangles, the config.ini record and the opening placement. Every
// expected value is worked out by hand in the comment beside it.
#include "app/phone_window/pad_layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/core/text_util.h"

namespace {

using pad_layout::kPadForm;
using pad_layout::kPadFormBD;
using ui::UiPoint;
using ui::UiRect;
using ui::UiSize;

std::string str(UiSize s) { return std::to_string(s.cx) + "x" + std::to_string(s.cy); }
std::string str(const UiRect& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

TEST(PadLayout, SizesPerScreenModeAndMaximised) {
  // Normal window of a 320 x 568 picture, tool strip 42: portrait
  // (320 + 42, 568 + 80), landscape (568 + 42, 320 + 80).
  auto portrait = pad_layout::screenModeLayout(kPadFormBD, 1, 42, false, 1040, UiSize{320, 568});
  EXPECT_EQ(str(portrait.windowSize), "362x648");
  EXPECT_FALSE(portrait.sideBoxes);
  // Largest normal window on 1040: trunc(960 x 0.5625 + 42) = 582 wide.
  EXPECT_EQ(str(portrait.maxWindow), "582x1040");
  auto landscape = pad_layout::screenModeLayout(kPadFormBD, 0, 42, false, 1040, UiSize{320, 568});
  EXPECT_EQ(str(landscape.windowSize), "610x400");
  // trunc(960 x 1.7777778 + 42) = trunc(1748.67) = 1748.
  EXPECT_EQ(str(landscape.maxWindow), "1748x1040");

  // Maximised on a work area 1040 high: 960 high, 540 (portrait) and
  // trunc(1706.67) = 1706 (landscape) wide; the side boxes centre it.
  auto maxPortrait = pad_layout::screenModeLayout(kPadFormBD, 1, 42, true, 1040, UiSize{320, 568});
  EXPECT_EQ(str(maxPortrait.pictureFixed), "540x960");
  EXPECT_TRUE(maxPortrait.sideBoxes);
  EXPECT_EQ(str(pad_layout::screenModeLayout(kPadFormBD, 0, 42, true, 1040, UiSize{}).pictureFixed), "1706x960");

  // Smallest windows: the smallest picture turned, plus tool and chrome.
  struct MinCase {
    const pad_layout::WindowKind* kind;
    int mode, tool;
    const char* expected;
  } mins[] = {
      {&kPadFormBD, 1, 42, "191x344"},   // 149 + 42, 264 + 80
      {&kPadFormBD, 0, 42, "306x229"},   // 264 + 42, 149 + 80
      {&kPadFormBD, 1, 300, "449x344"},  // with the key-mapping editor open
      {&kPadForm, 1, 42, "202x364"},     // 42 + 160, 364
      {&kPadForm, 0, 42, "326x240"},     // 42 + 284, 240
  };
  for (const auto& c : mins) {
    EXPECT_EQ(str(pad_layout::minWindowSize(*c.kind, c.mode, c.tool)), c.expected) << c.kind->className << c.mode;
  }

  // A work area no taller than the chrome leaves maximum and fixed sizes
  // unset, never negative.
  for (int h : {80, 40, 0, -5}) {
    auto normal = pad_layout::screenModeLayout(kPadFormBD, 1, 42, false, h, UiSize{320, 568});
    auto maxed = pad_layout::screenModeLayout(kPadFormBD, 1, 42, true, h, UiSize{320, 568});
    EXPECT_EQ(str(normal.maxWindow), "0x0") << h;
    EXPECT_EQ(str(maxed.pictureFixed), "0x0") << h;
  }
}

TEST(PadLayout, ViewRectanglesAndScaleDivision) {
  // Maximised portrait on a 1920-wide monitor, work area 1040: picture 540
  // wide, left = trunc((1920 - 42 - 540) / 2) = 669.
  EXPECT_EQ(str(pad_layout::maximizedViewRect(1, 42, UiSize{1920, 1040})), "669,40,1209,1000");
  // Landscape: 1706 wide, left = trunc((1920 - 42 - 1706) / 2) = 86.
  EXPECT_EQ(str(pad_layout::maximizedViewRect(0, 42, UiSize{1920, 1040})), "86,40,1792,1000");
  // Restored 362 x 648 client: (0, 40, 362 - 42, 648 - 80 + 40).
  EXPECT_EQ(str(pad_layout::restoredViewRect(362, 648, 42)), "0,40,320,608");
  // Screen sizes divided by the scale, float division, truncated.
  EXPECT_EQ(pad_layout::unscale(1560, 150), 1040);
  EXPECT_EQ(pad_layout::unscale(1001, 150), 667);  // 667.33
  EXPECT_EQ(pad_layout::unscale(1040, 100), 1040);
  EXPECT_EQ(pad_layout::unscale(1300, 125), 1040);
}

TEST(PadLayout, AMaximisedPictureKeepsToTheRoomTheDesktopGave) {
  // The screen's room unless the client area is smaller that way; a client
  // of 0 (no window yet) is no limit.
  EXPECT_EQ(str(pad_layout::maximizedRoom(1920, 1040, UiSize{0, 0})), "1920x1040");
  EXPECT_EQ(str(pad_layout::maximizedRoom(1920, 1040, UiSize{1920, 1040})), "1920x1040");
  EXPECT_EQ(str(pad_layout::maximizedRoom(1920, 1080, UiSize{640, 1060})), "640x1060");
  EXPECT_EQ(str(pad_layout::maximizedRoom(1920, 1040, UiSize{960, 1060})), "960x1040");
  // A 640 x 1060 tile, portrait: 980 high, trunc(980 x 0.5625) = 551 wide,
  // fits beside the strip (598); left = trunc((640 - 42 - 551) / 2) = 23.
  EXPECT_EQ(str(pad_layout::maximizedPictureIn(1, 42, UiSize{640, 1060})), "551x980");
  EXPECT_EQ(str(pad_layout::maximizedViewRect(1, 42, UiSize{640, 1060})), "23,40,574,1020");
  // Landscape: 1742 would not fit; 598 wide, trunc(598 / 1.7777778) = 336
  // high, at the left edge.
  EXPECT_EQ(str(pad_layout::maximizedPictureIn(0, 42, UiSize{640, 1060})), "598x336");
  EXPECT_EQ(str(pad_layout::maximizedViewRect(0, 42, UiSize{640, 1060})), "0,40,598,376");
  // With the editor's 300-pixel panel: 640 - 300 = 340 wide, portrait 551
  // is narrowed too: trunc(340 / 0.5625) = 604 high.
  EXPECT_EQ(str(pad_layout::maximizedPictureIn(1, 300, UiSize{640, 1060})), "340x604");
  // No room beside the strip, or none above the bar: nothing is narrowed
  // to a negative size, nothing is placed left of the client area.
  EXPECT_EQ(str(pad_layout::maximizedPictureIn(1, 42, UiSize{40, 1060})), "551x980");
  EXPECT_EQ(str(pad_layout::maximizedViewRect(1, 42, UiSize{40, 1060})), "0,40,551,1020");
  EXPECT_EQ(str(pad_layout::maximizedPictureIn(1, 42, UiSize{640, 80})), "0x0");
}

TEST(PadLayout, PositionRecords) {
  // Normal at 100 %: position as it is, size less tool and chrome.
  EXPECT_EQ(pad_layout::normalRecord(UiRect(100, 200, 462, 848), 1, 42, 100),
            (pad_layout::PositionRecord{100, 200, 320, 568}));
  // Landscape 610 x 400: width 568 and height 320 are written turned.
  EXPECT_EQ(pad_layout::normalRecord(UiRect(10, 20, 620, 420), 0, 42, 100),
            (pad_layout::PositionRecord{10, 20, 320, 568}));
  // 150 %: 543 x 972 on the screen is 362 x 648 unscaled; the position stays
  // in screen pixels.
  EXPECT_EQ(pad_layout::normalRecord(UiRect(150, 300, 693, 1272), 1, 42, 150),
            (pad_layout::PositionRecord{150, 300, 320, 568}));
  // Maximised at 150 %: the kit keeps the 540 x 960 picture as 810 x 1440;
  // the record holds it unscaled, at (0, 0).
  EXPECT_EQ(pad_layout::maximizedRecord(UiSize{810, 1440}, 1, 150), (pad_layout::PositionRecord{0, 0, 540, 960}));
  // Landscape 1706 x 960 kept as 2559 x 1440: written as 960 x 1706.
  EXPECT_EQ(pad_layout::maximizedRecord(UiSize{2559, 1440}, 0, 150), (pad_layout::PositionRecord{0, 0, 960, 1706}));
}

TEST(PadLayout, PositionSaveOnlyInRememberModeAndSkippedOnceAfterASwitch) {
  PadInfo pad;
  EXPECT_FALSE(pad_layout::takePositionSave(0, pad));
  EXPECT_FALSE(pad_layout::takePositionSave(1, pad));
  EXPECT_TRUE(pad_layout::takePositionSave(2, pad));
  pad.skipPositionSave = true;
  EXPECT_FALSE(pad_layout::takePositionSave(0, pad));  // only remember mode consumes it
  EXPECT_TRUE(pad.skipPositionSave);
  EXPECT_FALSE(pad_layout::takePositionSave(2, pad));
  EXPECT_FALSE(pad.skipPositionSave);
  EXPECT_TRUE(pad_layout::takePositionSave(2, pad));  // the next window records again
}

TEST(PadLayout, RecordsRoundTripThroughConfigIni) {
  std::filesystem::remove(wideToUtf8(pad_layout::configIniPath()));
  EXPECT_EQ(pad_layout::readRecordValue("AC32010", "x"), L"");
  pad_layout::writeRecord("AC32010", pad_layout::PositionRecord{-20, 35, 320, 568});
  pad_layout::writeRecord("AC32011", pad_layout::PositionRecord{0, 0, 540, 960});
  EXPECT_EQ(pad_layout::readRecordValue("AC32010", "x"), L"-20");
  EXPECT_EQ(pad_layout::readRecordValue("AC32010", "y"), L"35");
  EXPECT_EQ(pad_layout::readRecordValue("AC32010", "w"), L"320");
  EXPECT_EQ(pad_layout::readRecordValue("AC32010", "h"), L"568");
  EXPECT_EQ(pad_layout::readRecordValue("AC32011", "h"), L"960");
}

TEST(PadLayout, SettingsPictureSizes) {
  struct Case {
    const pad_layout::WindowKind* kind;
    int windowSize, customWidth;
    const char* expected;
  } cases[] = {
      {&kPadFormBD, 3, 100, "160x284"},   // clamped to 160; int(160 x 1.7777778) = 284
      {&kPadFormBD, 3, 1200, "999x1776"},  // clamped to 999; 1776.0000 truncated
      {&kPadFormBD, 3, 320, "320x568"},    // int(568.89)
      {&kPadFormBD, 0, 320, "149x264"},
      {&kPadFormBD, 2, 320, "480x853"},
      {&kPadForm, 0, 320, "160x284"},
      {&kPadForm, 1, 320, "320x568"},
      {&kPadForm, 7, 320, "320x568"},  // beyond 3: the nearer end, the custom width
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str(pad_layout::settingsPicture(*c.kind, c.windowSize, c.customWidth)), c.expected)
        << c.kind->className << " " << c.windowSize << " " << c.customWidth;
  }
}

// ------------------------------------------------------------ opening

struct Ini {
  std::map<std::string, std::map<std::string, std::wstring>> values;
  std::function<std::wstring(const std::string&, const char*)> reader() {
    return [this](const std::string& section, const char* key) {
      auto s = values.find(section);
      if (s == values.end()) return std::wstring();
      auto k = s->second.find(key);
      return k == s->second.end() ? std::wstring() : k->second;
    };
  }
};

// One monitor 0,0,1920,1080 with a work area 0,0,1920,1040.
pad_layout::Screens oneMonitor() {
  pad_layout::Screens s;
  s.monitorNear = [](const UiRect&) { return UiRect(0, 0, 1920, 1080); };
  s.workAreaNear = [](const UiRect&) { return UiRect(0, 0, 1920, 1040); };
  return s;
}

PadInfo pad(const std::string& code) {
  PadInfo p;
  p.padCode = code;
  return p;
}

TEST(PadLayoutOpening, CascadeFromTheTopmostPhoneWindowNotAtTheOrigin) {
  pad_layout::OpeningSettings settings;
  settings.windowPosition = 1;
  Ini ini;
  auto p = pad("AC1");
  std::vector<pad_layout::StackedWindow> stack = {
      {L"PadFormBD", UiRect(500, 500, 862, 1148), true, true},   // the window itself
      {L"MainForm", UiRect(300, 300, 1300, 1000), true, false},  // not a phone window
      {L"PadForm", UiRect(400, 100, 762, 748), false, false},    // hidden
      {L"PadFormBD", UiRect(0, 0, 362, 648), true, false},       // at the origin: skipped
      {L"PadForm", UiRect(200, 100, 562, 748), true, false},     // the reference
      {L"PadFormVE", UiRect(700, 100, 1062, 748), true, false},
  };
  auto o = pad_layout::openingPlacement(kPadFormBD, settings, p, 1, ini.reader(), oneMonitor(), stack);
  EXPECT_TRUE(o.settled);
  EXPECT_EQ(o.position.x, 230);
  EXPECT_EQ(o.position.y, 130);
  EXPECT_EQ(str(o.picture), "320x568");  // "window_size" 1
  EXPECT_EQ(o.screenMode, 1);

  // A reference whose offset window would pass the work area's bottom goes
  // to the work area's corner plus 30; "PadFormVE" counts too.
  stack = {{L"PadFormVE", UiRect(1500, 600, 1862, 1248), true, false}};
  o = pad_layout::openingPlacement(kPadFormBD, settings, p, 1, ini.reader(), oneMonitor(), stack);
  EXPECT_TRUE(o.settled);
  EXPECT_EQ(o.position.x, 30);
  EXPECT_EQ(o.position.y, 30);

  // No other phone window: centred by the creator.
  o = pad_layout::openingPlacement(kPadFormBD, settings, p, 1, ini.reader(), oneMonitor(), {});
  EXPECT_FALSE(o.settled);
}

TEST(PadLayoutOpening, RememberedGeometry) {
  Ini ini;
  ini.values["AC1"] = {{"x", L"40"}, {"y", L"50"}, {"w", L"480"}, {"h", L"853"}};
  pad_layout::OpeningSettings settings;
  settings.windowPosition = 2;
  auto p = pad("AC1");
  auto o = pad_layout::openingPlacement(kPadFormBD, settings, p, 1, ini.reader(), oneMonitor(), {});
  EXPECT_TRUE(o.settled);
  EXPECT_EQ(o.position.x, 40);
  EXPECT_EQ(o.position.y, 50);
  EXPECT_EQ(str(o.picture), "480x853");
  EXPECT_EQ(o.storeCustomWidth, 0);  // "window_size" is not 3

  // "w" of 90: the size comes from the settings, the position stays.
  ini.values["AC1"]["w"] = L"90";
  o = pad_layout::openingPlacement(kPadFormBD, settings, p, 1, ini.reader(), oneMonitor(), {});
  EXPECT_EQ(str(o.picture), "320x568");
  EXPECT_EQ(o.position.x, 40);
  EXPECT_TRUE(o.settled);

  // Custom size: a remembered width inside 160..999 becomes the custom width.
  settings.windowSize = 3;
  ini.values["AC1"]["w"] = L"400";
  ini.values["AC1"]["h"] = L"711";
  o = pad_layout::openingPlacement(kPadFormBD, settings, p, 1, ini.reader(), oneMonitor(), {});
  EXPECT_EQ(o.storeCustomWidth, 400);
  EXPECT_EQ(str(o.picture), "400x711");

  // A position on no monitor is not used: centred.
  ini.values["AC1"]["x"] = L"5000";
  ini.values["AC1"]["y"] = L"5000";
  o = pad_layout::openingPlacement(kPadFormBD, settings, p, 1, ini.reader(), oneMonitor(), {});
  EXPECT_FALSE(o.settled);

  // "window_modify_size" set: the settings' size, whatever was remembered.
  settings.modifySize = 1;
  settings.windowSize = 0;
  o = pad_layout::openingPlacement(kPadFormBD, settings, p, 1, ini.reader(), oneMonitor(), {});
  EXPECT_EQ(str(o.picture), "149x264");

  // A text that is no number leaves the member as it was: no width, so the
  // settings' size.
  settings.modifySize = 0;
  settings.windowSize = 1;
  ini.values["AC1"] = {{"x", L"40"}, {"y", L"50"}, {"w", L"4x0"}, {"h", L"853"}};
  o = pad_layout::openingPlacement(kPadFormBD, settings, p, 1, ini.reader(), oneMonitor(), {});
  EXPECT_EQ(str(o.picture), "320x568");
}

TEST(PadLayoutOpening, SwitchHandsItsPositionAndSizeOver) {
  Ini ini;
  ini.values["FROM"] = {{"x", L"10"}, {"y", L"10"}, {"w", L"480"}, {"h", L"853"}};
  pad_layout::OpeningSettings settings;  // centre mode
  auto p = pad("AC2");
  p.openedBySwitch = true;
  p.switchFromPadCode = "FROM";
  p.switchLeft = 1700;  // 1700 + 895 (landscape 853 + 42) passes 1920: the corner + 30
  p.switchTop = 100;
  p.switchPositionValid = true;
  p.switchScreenMode = 0;
  auto o = pad_layout::openingPlacement(kPadFormBD, settings, p, 1, ini.reader(), oneMonitor(), {});
  EXPECT_EQ(str(o.picture), "480x853");  // the other phone's remembered size
  EXPECT_EQ(o.screenMode, 0);
  EXPECT_TRUE(o.settled);
  EXPECT_EQ(o.position.x, 30);
  EXPECT_EQ(o.position.y, 30);
  EXPECT_EQ(p.switchLeft, -1);
  EXPECT_EQ(p.switchTop, -1);
  EXPECT_FALSE(p.switchPositionValid);
  EXPECT_TRUE(p.skipPositionSave);

  // "screen_direction" wins over the switch's mode.
  settings.screenDirection = 2;
  o = pad_layout::openingPlacement(kPadFormBD, settings, p, 0, ini.reader(), oneMonitor(), {});
  EXPECT_EQ(o.screenMode, 1);
  EXPECT_FALSE(o.settled);  // the switch position was used up
}

}  // namespace
