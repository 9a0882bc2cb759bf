// The geometry both phone windows share: the picture keeps 9:16 in portrait
// and 16:9 in landscape, with a title row (40) above it, a bar (40) below
// it and a tool strip on its right (42, or 300 while the key-mapping editor
// is open). Everything here is pure arithmetic on the windows' own numbers,
// so each window calls it with its members and its constants, and tests
// work the cases out by hand; the config.ini record and the settings are
// read and written by the few functions at the end.
//
// Units: "unscaled" sizes are logical pixels at 100 %; the kit scales them
// by the DPI percentage. Sizes read from the screen are divided by
// percent / 100 (float division, truncated) before they meet these rules.
// Screen modes: 1 portrait, 0 landscape.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/user_manager.h"
#include "platform/kit/ui/base_types.h"

namespace ui {
class Window;
}

namespace pad_layout {

// Picture width over height.
inline constexpr float kPortraitAspect = 0.5625f;
inline constexpr float kLandscapeAspect = 1.7777778f;
inline constexpr int kToolWidth = 42;
inline constexpr int kToolWidthExpanded = 300;
inline constexpr int kChromeHeight = 80;  // title row and bar together
inline constexpr int kTitleHeight = 40;   // the picture's top in the client area
inline constexpr int kPlacementOffset = 30;
inline constexpr int kCustomWidthMin = 160;
inline constexpr int kCustomWidthMax = 999;

// What differs between the two windows.
struct WindowKind {
  const wchar_t* className;
  ui::UiSize minPicture;  // portrait
  ui::UiSize presets[3];  // "window_size" 0, 1, 2 (portrait)
};
extern const WindowKind kPadFormBD;  // 149 x 264 smallest
extern const WindowKind kPadForm;    // 160 x 284 smallest

int toolWidth(bool expanded);
float aspect(int screenMode);
// px / (dpiPercent / 100), float division, truncated.
int unscale(int px, int dpiPercent);
// trunc(value x aspect of the mode), never negative.
int pictureWidthFor(int pictureHeight, int screenMode);

// The window for a portrait picture size: portrait (w + tool, h + 80),
// landscape (h + tool, w + 80).
ui::UiSize outerSize(ui::UiSize picturePortrait, int screenMode, int tool);
// The smallest window: the smallest picture turned for the mode, plus the
// tool strip and the chrome.
ui::UiSize minWindowSize(const WindowKind& kind, int screenMode, int tool);
// The largest normal window on a work area `workHeight` high:
// (trunc((H - 80) x aspect + tool), H); (0, 0) (no limit) when H is 80 or
// less.
ui::UiSize maxWindowSize(int screenMode, int tool, int workHeight);
// The maximised picture: (trunc((H - 80) x aspect), H - 80); (0, 0)
// (automatic) when H is 80 or less.
ui::UiSize maximizedPicture(int screenMode, int workHeight);

// What applying a screen mode sets.
struct ModeLayout {
  ui::UiSize minWindow;
  ui::UiSize maxWindow;     // normal only; (0, 0) = no limit
  ui::UiSize windowSize;    // normal only: the window's new size
  ui::UiSize pictureFixed;  // maximised only; (0, 0) = automatic size
  bool sideBoxes = false;   // "box_left" and "box_right" shown
};
ModeLayout screenModeLayout(const WindowKind& kind, int screenMode, int tool, bool maximized, int workHeight,
                            ui::UiSize picturePortrait);

// A maximised window lays its picture out in the monitor's width and the
// work area's height, or in its client area (unscaled) where the desktop
// gave it less (a tiling desktop keeps the window in its tile); a client
// size of 0 is no less. The room is (W, H).
ui::UiSize maximizedRoom(int monitorWidth, int workHeight, ui::UiSize client);
// The maximised picture in a room: maximizedPicture for H, made narrower at
// the mode's aspect (height trunc(width / aspect)) where it is wider than
// W - tool, so that all of it is in view.
ui::UiSize maximizedPictureIn(int screenMode, int tool, ui::UiSize room);
// That picture's view in the client area (unscaled): (left, 40, left + w,
// 40 + h), left = trunc((W - tool - w) / 2).
ui::UiRect maximizedViewRect(int screenMode, int tool, ui::UiSize room);
// After a restore, for a client area (unscaled): (0, 40, w - tool, h - 40).
ui::UiRect restoredViewRect(int clientWidth, int clientHeight, int tool);

// The window's monitor as these rules read it, unscaled (divided by the
// kit's DPI scale): the height of its work area (0 when the host knows no
// window) and the width of the whole monitor. UI thread.
int workAreaHeightOf(const ui::Window& window);
int monitorWidthOf(const ui::Window& window);

// ------------------------------------------------------------ config.ini
// One section per phone (its padCode), "x", "y" (screen position, physical
// pixels), "w", "h" (the picture in portrait, unscaled).
struct PositionRecord {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const PositionRecord&) const = default;
};
// Maximised: (0, 0) and the picture's fixed size as the kit keeps it
// (scaled) divided back by the DPI scale, turned to portrait.
PositionRecord maximizedRecord(ui::UiSize fixedPictureScaled, int screenMode, int dpiPercent);
// Normal: the window rectangle's left and top as they are; its size
// divided by the DPI scale, less the tool strip and 80, turned to portrait.
PositionRecord normalRecord(const ui::UiRect& windowRect, int screenMode, int tool, int dpiPercent);
// Whether closing writes a record: only with "window_position" 2, and not
// for a window placed by a previous/next switch, whose skip flag this
// clears (so the next window of the phone records again).
bool takePositionSave(int windowPosition, PadInfo& pad);
// "<data folder>/config.ini".
std::wstring configIniPath();
// Writes the four keys in the phone's section (failures are not reported).
void writeRecord(const std::string& padCode, const PositionRecord& record);
// One key of a section; "" when missing.
std::wstring readRecordValue(const std::string& section, const char* key);

// ------------------------------------------------------------ opening
struct OpeningSettings {
  int windowSize = 1;         // "window_size": 0..2 presets, 3 custom
  int customWidth = 320;      // "window_custom_width"
  int modifySize = 0;         // "window_modify_size"
  int screenDirection = 0;    // "screen_direction": 1 landscape, 2 portrait
  int windowPosition = 0;     // "window_position": 0 centre, 1 cascade, 2 remember
  static OpeningSettings fromStorage();
};

// The picture size the settings give (portrait): a preset, or the custom
// width clamped to 160..999 with height int(width x 1.7777778).
ui::UiSize settingsPicture(const WindowKind& kind, int windowSize, int customWidth);

// The screen as placement sees it: the monitor and work area nearest to a
// rectangle. A rectangle lies on a monitor when it meets the nearest one.
struct Screens {
  std::function<ui::UiRect(const ui::UiRect&)> monitorNear;
  std::function<ui::UiRect(const ui::UiRect&)> workAreaNear;
  // From the kit's window host.
  static Screens fromHost();
};

// A top-level window as cascading sees it, from the top of the Z order.
struct StackedWindow {
  std::wstring className;
  ui::UiRect rect;
  bool visible = true;
  bool self = false;
};
// The kit's top-level windows from the top of the Z order, `self` marked.
std::vector<StackedWindow> stackedWindows(const ui::Window* self);

// If the rectangle passes the work area's right or bottom edge, the
// position becomes the work area's corner plus 30; then it is raised to at
// least the work area's left and top.
ui::UiPoint fitIntoWorkArea(ui::UiPoint position, ui::UiSize size, const ui::UiRect& workArea);

struct Opening {
  ui::UiSize picture;         // videoWidth, videoHeight (portrait)
  int screenMode = 1;
  bool settled = false;       // the window moves to `position` once shown
  ui::UiPoint position;       // windowLeft, windowTop
  int storeCustomWidth = 0;   // > 0: store as "window_custom_width"
};
// Size, starting screen mode and position of a window being opened. The
// phone record's switch fields are consumed here (switchLeft/Top become -1,
// switchPositionValid false, skipPositionSave true) when its switch
// position is used. readValue(section, key) reads config.ini.
Opening openingPlacement(const WindowKind& kind, const OpeningSettings& settings, PadInfo& pad, int constructorMode,
                         const std::function<std::wstring(const std::string&, const char*)>& readValue,
                         const Screens& screens, const std::vector<StackedWindow>& stack);

}  // namespace pad_layout
