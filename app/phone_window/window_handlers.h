// Control handlers whose bodies are the same in both phone windows: the
// video quality menu, the pin on top, the refusal to close the leading
// window of synchronised control, the followers of synchronised control,
// the key-mapping menu, the two add buttons of the key-mapping editor, the
// delay indicator, the paste board, the screenshot folder, the upload
// dialog and the phone switch. Each takes what differs (the window, its
// controls, what a chosen level or file does) as arguments.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/ui.h"

class PadBase;
class PadFormBase;
struct PadInfo;
namespace ui {
class MyBox;
}

namespace window_handlers {

inline constexpr const wchar_t* kQualityMenuSkin = L"vexa/video_quality_menu.xml";
inline constexpr const wchar_t* kKeyMapMenuSkin = L"vexa/keymap_menu.xml";

// The menu entries of the levels 0 to 3, in level order.
inline constexpr const char* kQualityEntries[4] = {"menu_high", "menu_standard", "menu_flow", "menu_speed"};

// Opens the quality menu below `button`, 40 (scaled) left of its horizontal
// centre, in screen coordinates; choosing an entry calls chosen(level)
// while the window lives. The menu closes with the window. The menu, or
// null when it could not be made.
ui::Window* showQualityMenu(ui::Window& window, ui::Control* button, std::function<void(int level)> chosen);

// Pinned: the window stays on top. Unpinned: it comes to the front once and
// then stops staying on top.
void setPinned(ui::Window& window, bool pinned);

// The leading window of a running synchronised control may not close while
// other windows of its class are open: true (and the message box over the
// window) when that applies, false when the window may close.
bool refuseLeaderClose(ui::Window& window, const std::string& padCode, const std::wstring& windowClass);

// Whether the window of `own` leads a synchronised control that runs and is
// not paused (its "chk_sync"): the control's leading pad code is the
// phone's, and not empty. Asked anew at every input.
bool leadsSync(const PadInfo& own, bool paused);

// One phone that a leading window repeats its input on.
struct SyncFollower {
  int32_t equipmentId = 0;
  std::shared_ptr<PadBase> controller;
};
// The phones a window repeats its input on while it leads (none otherwise):
// the visible phones in list order that are ticked, of `supplierType` (any
// when empty) and have a record and a controller; the window's own phone
// only with includeOwn. Taken under the user-state lock; the caller calls
// the controllers after it is released.
std::vector<SyncFollower> syncFollowers(const PadInfo& own, bool paused, const std::string& supplierType,
                                        bool includeOwn);

// Opens the key-mapping menu of `window` at the cursor; it closes with the
// window, and once it closes, a menu window still left is destroyed. The
// menu, or null.
ui::Window* showKeyMapMenu(ui::Window& window);

// Adds a direction joystick (type 1) to the overlay unless it holds one:
// then the toast "只能添加1个方向摇杆" over the window. True when added.
bool addJoystick(ui::Window& window, ui::MyBox* overlay);
// Adds a key button (type 2) unless the overlay holds 4: then the toast
// "最多只能添加4个按键". True when added.
bool addKeyButton(ui::Window& window, ui::MyBox* overlay);

// The delay indicator: below 90 ms green, 150 ms or more red, otherwise
// yellow; the label shows "<ms>ms".
struct DelayStyle {
  const wchar_t* icon;
  const wchar_t* colour;
};
DelayStyle delayStyle(int ms);
void showDelay(ui::Control* icon, ui::Control* label, int ms);
// While the stream is down (from an error or disconnect notice of the
// session until its next delay notice) no delay is measured: the indicator
// turns red and says so, rather than keeping the last live value.
inline constexpr const wchar_t* kNoDelayText = L"未测得";
void showNoDelay(ui::Control* icon, ui::Control* label);

// One window's delay indicator, which also tells a stalled stream: the
// sessions report their delay about once a second, so kQuietRounds rounds
// of kRoundMs without a report mean the stream stalled, whether or not its
// connection closed (a node that stopped answering keeps it open); the
// indicator then shows no delay until the next report. A window starts so,
// since nothing has been measured yet. UI thread only.
class DelayIndicator {
 public:
  static constexpr int64_t kRoundMs = 500;
  static constexpr int kQuietRounds = 6;

  // The window's icon and label (either may be null: nothing is shown);
  // shows no delay.
  void bind(ui::Control* icon, ui::Control* label);
  // A delay report of the session.
  void show(int ms);
  // The stream went down.
  void showNone();
  // A round of kRoundMs passed; the window repeats this while it is open.
  // True when the stream has just been found stalled.
  bool round();

 private:
  ui::Control* icon_ = nullptr;
  ui::Control* label_ = nullptr;
  int quiet_ = 0;
  bool none_ = true;
};

// The toasts of the phone's notices ("EVENT_UPLOAD_UPDATE") over one
// window: a newer notice replaces the one still shown, so what stands is
// always the latest, for its own time (an upload's "文件上传中..." of 5 s
// does not outlive the "done" that follows it).
class NoticeToast {
 public:
  void show(ui::Window& window, const std::wstring& text, int ms);

 private:
  nim_comp::Toast* toast_ = nullptr;
  std::weak_ptr<nbase::WeakFlag> alive_;  // expires when the toast is gone
};

// The paste board of a phone window: a new board for each click, a child of
// the window, centred over it. The board, or null when it could not be made.
ui::Window* openPasteBoard(PadFormBase& window);

// Opens the screenshot folder in the desktop's file manager (made first
// when missing).
void openScreenshotFolder();

// The multi-select file dialog of the "upload" tool over the window; done
// gets (result, path) once per chosen file, result 1 for a chosen file and
// 0 (with an empty path) for a cancel, and only while the window lives.
void chooseFilesToUpload(ui::Window& window, std::function<void(int result, const std::wstring& path)> done);

// The neighbour a phone switch from `pad` goes to (the one before with
// previous). Null when there is none: the window's phone then gets the
// notice "已是第一台" or "已是最后一台" (the neighbour's controller is missing
// or the phone's own), or "没有可切换的云机" (the neighbour has no record).
// `windowName` names the window in the log.
std::shared_ptr<PadInfo> switchTarget(const PadInfo& pad, bool previous, const char* windowName);

// The hand-over of a phone switch into the target's record (under the
// user-state lock): where `from` came from, its pin and level, the screen
// mode and the window's screen position when the window has one.
void handOverSwitch(ui::Window& window, const PadInfo& from, int screenMode, PadInfo& target);

// The end of a phone switch, once the old window is gone: opens (or brings
// back) the target's window by its supplier type, "1" or "5"; other types
// open nothing.
void openSwitchTarget(const std::shared_ptr<PadInfo>& target);

}  // namespace window_handlers
