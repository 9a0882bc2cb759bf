/*
 * Works out how large a phone window and its picture are and where the window opens, and keeps
 * that position and size in config.ini. Sizes start from a portrait picture, are turned for the
 * screen mode, and then gain the tool strip and the title row and bar. On closing,
 * takePositionSave decides whether a record is due, and maximizedRecord or normalRecord turns the
 * window back into portrait, unscaled numbers. On opening, openingPlacement combines that record,
 * the settings, any switch data in PadInfo and the other windows. It gets its reader, screens and
 * window list as arguments, so it touches neither the file nor the desktop itself.
 */
#include "app/phone_window/pad_layout.h"

#include <algorithm>
#include <charconv>

#include "app/core/app_config.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"
#include "app/ui/ui_tables.h"
#include "platform/kit/ui/window.h"

namespace pad_layout {

const WindowKind kPadFormBD{L"PadFormBD", {149, 264}, {{149, 264}, {320, 568}, {480, 853}}};
// The smallest picture and preset 0 are the same table entry, so no change to that entry can put
// the preset below the window's minimum.
const WindowKind kPadForm{L"PadForm",
                          {ui_tables::kPadWindowSizes[0].width, ui_tables::kPadWindowSizes[0].height},
                          {{ui_tables::kPadWindowSizes[0].width, ui_tables::kPadWindowSizes[0].height},
                           {ui_tables::kPadWindowSizes[1].width, ui_tables::kPadWindowSizes[1].height},
                           {ui_tables::kPadWindowSizes[2].width, ui_tables::kPadWindowSizes[2].height}}};

int toolWidth(bool expanded) { return expanded ? kToolWidthExpanded : kToolWidth; }

float aspect(int screenMode) { return screenMode == 1 ? kPortraitAspect : kLandscapeAspect; }

int unscale(int px, int dpiPercent) {
  // A percentage of 0 or less counts as 100, which keeps the division below from dividing by zero.
  // At 150, 480 becomes 320.
  if (dpiPercent <= 0) dpiPercent = 100;
  return static_cast<int>(static_cast<float>(px) / (static_cast<float>(dpiPercent) / 100.0f));
}

int pictureWidthFor(int pictureHeight, int screenMode) {
  if (pictureHeight <= 0) return 0;
  return static_cast<int>(static_cast<float>(pictureHeight) * aspect(screenMode));
}

// With a 320 x 568 picture and a strip of 42, portrait gives 362 x 648 and landscape 610 x 400.
// The strip is added to the width and the chrome to the height in both modes; only the picture
// turns.
ui::UiSize outerSize(ui::UiSize picturePortrait, int screenMode, int tool) {
  if (screenMode == 1) return ui::UiSize{picturePortrait.cx + tool, picturePortrait.cy + kChromeHeight};
  return ui::UiSize{picturePortrait.cy + tool, picturePortrait.cx + kChromeHeight};
}

ui::UiSize minWindowSize(const WindowKind& kind, int screenMode, int tool) {
  return outerSize(kind.minPicture, screenMode, tool);
}

ui::UiSize maxWindowSize(int screenMode, int tool, int workHeight) {
  // A work area no taller than the chrome leaves no room for a picture: no
  // limit rather than a negative one.
  if (workHeight <= kChromeHeight) return ui::UiSize{0, 0};
  // For a work height of 1040 and a strip of 42, portrait gives 960 x 0.5625 + 42 = 582 and
  // landscape 1748.
  float w = static_cast<float>(workHeight - kChromeHeight) * aspect(screenMode) + static_cast<float>(tool);
  return ui::UiSize{static_cast<int>(w), workHeight};
}

ui::UiSize maximizedPicture(int screenMode, int workHeight) {
  if (workHeight <= kChromeHeight) return ui::UiSize{0, 0};
  int h = workHeight - kChromeHeight;
  return ui::UiSize{pictureWidthFor(h, screenMode), h};
}

// Fills only the fields of the state asked for and leaves the others at their defaults, so the
// caller must pick the fields by the same maximized flag.
ModeLayout screenModeLayout(const WindowKind& kind, int screenMode, int tool, bool maximized, int workHeight,
                            ui::UiSize picturePortrait) {
  ModeLayout out;
  out.minWindow = minWindowSize(kind, screenMode, tool);
  if (maximized) {
    out.pictureFixed = maximizedPicture(screenMode, workHeight);
    out.sideBoxes = true;
  } else {
    out.maxWindow = maxWindowSize(screenMode, tool, workHeight);
    out.windowSize = outerSize(picturePortrait, screenMode, tool);
  }
  return out;
}

ui::UiSize maximizedRoom(int monitorWidth, int workHeight, ui::UiSize client) {
  ui::UiSize room{monitorWidth, workHeight};
  if (client.cx > 0) room.cx = std::min(room.cx, client.cx);
  if (client.cy > 0) room.cy = std::min(room.cy, client.cy);
  return room;
}

ui::UiSize maximizedPictureIn(int screenMode, int tool, ui::UiSize room) {
  ui::UiSize picture = maximizedPicture(screenMode, room.cy);
  // In landscape, a room of 1280 x 1040 with a strip of 42 first gives 1706 x 960; only 1238 fits,
  // so the picture becomes 1238 x 696. A room no wider than the strip leaves the picture as it
  // was.
  const int width = room.cx - tool;
  if (width > 0 && picture.cx > width) {
    picture.cx = width;
    picture.cy = static_cast<int>(static_cast<float>(width) / aspect(screenMode));
  }
  return picture;
}

ui::UiRect maximizedViewRect(int screenMode, int tool, ui::UiSize room) {
  const ui::UiSize picture = maximizedPictureIn(screenMode, tool, room);
  // Centres the picture in what the strip leaves: in landscape, a room of 1920 x 1040 and a strip
  // of 42 give a picture 1706 wide and a left of (1920 - 42 - 1706) / 2 = 86. The lower bound
  // keeps a picture wider than that space from starting off the left side.
  const int left = std::max(0, static_cast<int>(static_cast<float>(room.cx - tool - picture.cx) / 2.0f));
  return ui::UiRect(left, kTitleHeight, left + picture.cx, kTitleHeight + picture.cy);
}

ui::UiRect restoredViewRect(int clientWidth, int clientHeight, int tool) {
  int right = std::max(0, clientWidth - tool);
  // Taking off the chrome and adding the title row back leaves exactly the bar's 40 below the
  // view. The bounds keep the rectangle from turning inside out in a tiny client area.
  int bottom = std::max(kTitleHeight, clientHeight - kChromeHeight + kTitleHeight);
  return ui::UiRect(0, kTitleHeight, right, bottom);
}

int workAreaHeightOf(const ui::Window& window) {
  // Without a window handle the height is 0, which maxWindowSize and maximizedPicture take as no
  // limit and automatic size.
  if (!window.GetHWND()) return 0;
  ui::UiRect work = ui::GetWindowHost()->GetWorkArea(window.GetWindowRect());
  return std::max(0, unscale(work.GetHeight(), ui::DpiManager::GetInstance()->GetScale()));
}

int monitorWidthOf(const ui::Window& window) {
  if (!window.GetHWND()) return 0;
  ui::UiRect monitor = ui::GetWindowHost()->GetMonitorRect(window.GetWindowRect());
  return std::max(0, unscale(monitor.GetWidth(), ui::DpiManager::GetInstance()->GetScale()));
}

// ------------------------------------------------------------ config.ini

namespace {
// The record keeps the picture as in portrait: a landscape picture's width
// is its long side.
PositionRecord inPortrait(PositionRecord r, int width, int height, int screenMode) {
  // A landscape picture of 568 x 320 is stored as w 320, h 568, so a record can be read without
  // knowing the mode it was saved in.
  r.w = screenMode == 1 ? width : height;
  r.h = screenMode == 1 ? height : width;
  return r;
}
}  // namespace

PositionRecord maximizedRecord(ui::UiSize fixedPictureScaled, int screenMode, int dpiPercent) {
  // Divided back, so that reading the record at the same scale gives the
  // same picture instead of one grown by the scale at each close.
  return inPortrait(PositionRecord{}, unscale(fixedPictureScaled.cx, dpiPercent),
                    unscale(fixedPictureScaled.cy, dpiPercent), screenMode);
}

PositionRecord normalRecord(const ui::UiRect& windowRect, int screenMode, int tool, int dpiPercent) {
  PositionRecord r;
  r.x = windowRect.left;
  r.y = windowRect.top;
  // The size is unscaled before the strip and the chrome come off, since those are unscaled
  // numbers: at 150 %, a portrait window of 543 x 972 becomes 362 x 648 and, with a strip of 42,
  // is recorded as 320 x 568.
  return inPortrait(r, unscale(windowRect.GetWidth(), dpiPercent) - tool,
                    unscale(windowRect.GetHeight(), dpiPercent) - kChromeHeight, screenMode);
}

// Call it once per close: the skip flag is used up by the first call, and a second would answer
// true. In the other position modes the flag is left as it stands.
bool takePositionSave(int windowPosition, PadInfo& pad) {
  if (windowPosition != 2) return false;
  if (pad.skipPositionSave) {
    pad.skipPositionSave = false;
    return false;
  }
  return true;
}

// The name is appended without a separator, so the data directory must already end in one.
std::wstring configIniPath() { return AppConfig::getInstance().getDataDir() + L"config.ini"; }

// The four values are written one by one, so a failure can leave a partial record;
// openingPlacement takes a size from the record only when all four are present.
void writeRecord(const std::string& padCode, const PositionRecord& record) {
  const std::wstring file = configIniPath();
  const std::wstring section = utf8ToWide(padCode);
  writeIniValue(file, section, L"x", std::to_wstring(record.x));
  writeIniValue(file, section, L"y", std::to_wstring(record.y));
  writeIniValue(file, section, L"w", std::to_wstring(record.w));
  writeIniValue(file, section, L"h", std::to_wstring(record.h));
}

std::wstring readRecordValue(const std::string& section, const char* key) {
  return readIniValue(configIniPath(), utf8ToWide(section), utf8ToWide(key));
}

// ------------------------------------------------------------ opening

OpeningSettings OpeningSettings::fromStorage() {
  StorageManager& s = StorageManager::getInstance();
  OpeningSettings o;
  // The fallbacks here repeat the member initialisers of OpeningSettings; change both together.
  o.windowSize = s.getIntegerForKey("window_size", 1);
  o.customWidth = s.getIntegerForKey("window_custom_width", 320);
  o.modifySize = s.getIntegerForKey("window_modify_size", 0);
  o.screenDirection = s.getIntegerForKey("screen_direction", 0);
  o.windowPosition = s.getIntegerForKey("window_position", 0);
  return o;
}

ui::UiSize settingsPicture(const WindowKind& kind, int windowSize, int customWidth) {
  // The settings panel stores 0 to 3; anything else takes the nearer end.
  windowSize = std::clamp(windowSize, 0, 3);
  if (windowSize == 3) {
    int w = std::clamp(customWidth, kCustomWidthMin, kCustomWidthMax);
    return ui::UiSize{w, static_cast<int>(static_cast<float>(w) * kLandscapeAspect)};
  }
  return kind.presets[windowSize];
}

Screens Screens::fromHost() {
  Screens s;
  s.monitorNear = [](const ui::UiRect& rc) { return ui::GetWindowHost()->GetMonitorRect(rc); };
  s.workAreaNear = [](const ui::UiRect& rc) { return ui::GetWindowHost()->GetWorkArea(rc); };
  return s;
}

std::vector<StackedWindow> stackedWindows(const ui::Window* self) {
  std::vector<StackedWindow> out;
  for (ui::Window* w : ui::Window::GetWindowsInZOrder()) {
    StackedWindow s;
    // A window of another base class keeps an empty class name, so cascading passes over it.
    if (auto* impl = dynamic_cast<ui::WindowImplBase*>(w)) s.className = impl->GetWindowClassName();
    s.rect = w->GetWindowRect();
    s.visible = w->IsWindowVisible();
    s.self = w == self;
    out.push_back(std::move(s));
  }
  return out;
}

// A window that sticks out is not pushed back by the overlap but restarts near the corner: 362 x
// 648 at (1700, 100) in a work area of (0, 0, 1920, 1040) would end at 2062, so it goes to (30,
// 30). One larger than the work area still sticks out afterwards.
ui::UiPoint fitIntoWorkArea(ui::UiPoint position, ui::UiSize size, const ui::UiRect& workArea) {
  if (position.x + size.cx > workArea.right || position.y + size.cy > workArea.bottom) {
    position = ui::UiPoint{workArea.left + kPlacementOffset, workArea.top + kPlacementOffset};
  }
  position.x = std::max(position.x, workArea.left);
  position.y = std::max(position.y, workArea.top);
  return position;
}

namespace {

// A whole decimal number; anything else leaves the target unchanged.
void readInt(const std::wstring& text, int* target) {
  std::string s = wideToUtf8(text);
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be used up, so "12a", a leading blank or a number too large for int
  // changes nothing; a minus sign is accepted.
  if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) *target = value;
}

// Strict comparisons: rectangles that merely share an edge do not meet.
bool meets(const ui::UiRect& a, const ui::UiRect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

bool isPhoneWindowClass(const std::wstring& cls) {
  return cls == L"PadForm" || cls == L"PadFormBD" || cls == L"PadFormVE";
}

}  // namespace

// Works in a fixed order: the picture size and the screen mode come first because the outer size
// used to test a position depends on both. left and top collect the best position so far and pass
// from step to step.
Opening openingPlacement(const WindowKind& kind, const OpeningSettings& settings, PadInfo& pad, int constructorMode,
                         const std::function<std::wstring(const std::string&, const char*)>& readValue,
                         const Screens& screens, const std::vector<StackedWindow>& stack) {
  Opening out;
  const ui::UiSize fromSettings = settingsPicture(kind, settings.windowSize, settings.customWidth);
  int left = 0, top = 0;

  // Size.
  if (settings.modifySize != 0) {
    out.picture = fromSettings;
    // With the size fixed by the settings, a record can still give a position, but only on a
    // switch, and then it is that of the phone switched from.
    if (pad.openedBySwitch) {
      std::wstring x = readValue(pad.switchFromPadCode, "x");
      std::wstring y = readValue(pad.switchFromPadCode, "y");
      if (!x.empty() && !y.empty()) {
        readInt(x, &left);
        readInt(y, &top);
      }
    }
  } else {
    const std::string& section = pad.openedBySwitch ? pad.switchFromPadCode : pad.padCode;
    std::wstring x = readValue(section, "x"), y = readValue(section, "y");
    std::wstring w = readValue(section, "w"), h = readValue(section, "h");
    // One missing value discards the whole record here, its position included.
    if (x.empty() || y.empty() || w.empty() || h.empty()) {
      out.picture = fromSettings;
    } else {
      // A w or h that is not a number stays 0, fails the test for 100 below and so falls back to
      // the settings' size.
      int vw = 0, vh = 0;
      readInt(w, &vw);
      readInt(h, &vh);
      readInt(x, &left);
      readInt(y, &top);
      out.picture = ui::UiSize{vw, vh};
      if (settings.windowSize == 3 && vw >= kCustomWidthMin && vw <= kCustomWidthMax) out.storeCustomWidth = vw;
      if (vw < 100 || vh < 100) out.picture = fromSettings;  // the position read stays
    }
  }

  // Starting screen mode.
  if (settings.screenDirection == 1) out.screenMode = 0;
  else if (settings.screenDirection == 2) out.screenMode = 1;
  else out.screenMode = pad.openedBySwitch ? pad.switchScreenMode : constructorMode;
  // Measured with the narrow strip, as the key-mapping editor's wide one is not considered at
  // opening.
  const ui::UiSize outer = outerSize(out.picture, out.screenMode, kToolWidth);
  auto rectAt = [&](int x, int y) { return ui::UiRect(x, y, x + outer.cx, y + outer.cy); };

  // Position. A switch hands its position over whatever the mode.
  bool settled = false;
  if (pad.openedBySwitch && pad.switchPositionValid) {
    left = pad.switchLeft;
    top = pad.switchTop;
    ui::UiRect rc = rectAt(left, top);
    // The handed-over position is fitted only when it meets a monitor; otherwise it is kept as it
    // came, and either way it counts as settled.
    if (screens.monitorNear && meets(screens.monitorNear(rc), rc)) {
      ui::UiPoint p = fitIntoWorkArea(ui::UiPoint{left, top}, outer, screens.workAreaNear(rc));
      left = p.x;
      top = p.y;
    }
    settled = true;
    // The switch data serves one opening only. The skip flag set with it is what takePositionSave
    // later consumes at closing.
    pad.switchLeft = -1;
    pad.switchTop = -1;
    pad.switchPositionValid = false;
    pad.skipPositionSave = true;
  }
  if (settings.windowPosition == 2 && !settled) {
    // This reads the phone's own record, even on a switch that brought no valid position.
    std::wstring x = readValue(pad.padCode, "x"), y = readValue(pad.padCode, "y");
    if (!x.empty() && !y.empty()) {
      int rx = left, ry = top;
      readInt(x, &rx);
      readInt(y, &ry);
      ui::UiRect rc = rectAt(rx, ry);
      // A remembered position needs only to meet a monitor and is not fitted into the work area.
      // If its monitor is gone, the window stays unsettled.
      if (screens.monitorNear && meets(screens.monitorNear(rc), rc)) {
        left = rx;
        top = ry;
        settled = true;
      }
    }
  }
  if (settings.windowPosition == 1) {
    for (const StackedWindow& w : stack) {
      // The first match is the topmost other visible phone window: one at (200, 150) puts the new
      // window at (230, 180), fitted to the work area around it. One whose corner is exactly (0,
      // 0) is passed over for the next below.
      if (w.self || !w.visible || !isPhoneWindowClass(w.className)) continue;
      if (w.rect.left == 0 && w.rect.top == 0) continue;
      ui::UiPoint p{w.rect.left + kPlacementOffset, w.rect.top + kPlacementOffset};
      if (screens.workAreaNear) p = fitIntoWorkArea(p, outer, screens.workAreaNear(w.rect));
      left = p.x;
      top = p.y;
      settled = true;
      break;
    }
  }
  out.settled = settled;
  out.position = ui::UiPoint{left, top};
  return out;
}

}  // namespace pad_layout
