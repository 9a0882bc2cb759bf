// The live window of one supplier-"5" phone. It owns no session: opening
// it borrows the phone's controller from the user state's controller map
// (the card made it and shows its preview), moves the controller's pictures
// from the card's box to the window's renderer and raises the quality;
// closing it hands the controller back to the card at the preview level.
// The session goes on across openings.
//
// Opened only through the window registry, one window a phone:
//   nim_comp::WindowsManager::SingletonShow<PadForm>(std::to_wstring(id), padInfo);
// The kit deletes the object after its final message.
//
// Layout: a 40-pixel title row, the picture (9:16 portrait, 16:9
// landscape) with a 40-pixel bar below it, and a tool strip on its right
// (42 wide, 300 while the key-mapping editor is open). The picture is a
// child window (PadView) over the "video_view" box; the renderer draws
// into it on the controller's frame thread.
//
// Threads: everything runs on the UI thread except what the phone-window
// interface allows on any thread (see PadFormBase): onError reports the
// stream's end on the session thread and posts the rest; onScreenRotation,
// onErrorCb, onDelay and onRemoteClipboard post; onStreamConnected only
// clears a flag; getScreenMode, getDisplay and getPadView only read.
//
// Input (pad_form_input.cc): keys go to the phone as key events or, through
// their characters, as text; mapped keys as touches; the picture view's
// mouse as touches. While this window leads synchronised control (and has
// not paused it) its text, key events, phone keys and touches also go to
// every ticked phone of the visible device list; key-mapped touches and
// sendText stay with the own phone. Typed and pasted text is never logged.
//
// Teardown: the picture view goes with the window's WM_DESTROY, so the
// controller is handed back there (stop), before the view and the
// renderer go; the final message then runs the pending switch, closes the
// tool-bar pop-up and gives up the synchronised-control lead.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/retry_backoff.h"
#include "app/core/event_bus.h"
#include "app/core/user_manager.h"
#include "app/phone_window/pad_input.h"
#include "app/phone_window/tool_bar.h"
#include "app/phone_window/window_handlers.h"
#include "app/session/pad_form_base.h"
#include "app/ui/box_kinds.h"
#include "platform/kit/nbase/callback.h"

class PadControl;
class ToolbarForm;
class VideoRenderer;
namespace Json {
class Value;
}

namespace ui {
class VideoBoxNew;
class TabBox;
class Button;
class CheckBox;
class Control;
class MyBox;
}  // namespace ui

class PadForm : public PadFormBase {
 public:
  explicit PadForm(std::shared_ptr<PadInfo> padInfo, int screenMode = 1);
  ~PadForm() override;

  std::wstring GetWindowClassName() const override;
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"control_form_01.xml"; }
  std::wstring GetWindowId() const override;
  // The program's own controls of the skin (video box, URL image, key
  // overlay), so the window needs no global control factory.
  ui::Control* CreateControl(const std::wstring& pstrClass) override;
  void InitWindow() override;
  LRESULT OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
  LRESULT OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
  LRESULT OnSize(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
  void OnFinalMessage(HWND hWnd) override;
  // Keys, characters, the frame's sizing, Ctrl + wheel zoom, drops and the
  // placement of a window opened by a phone switch (pad_form_input.cc).
  LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
  LRESULT OnChar(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;

  // ---- the phone-window interface ----
  void onStreamConnected() override;
  void onError(int code, const std::wstring& message, PadBase* controller) override;
  void onSessionPlaying() override;
  void onErrorCb(int code) override;
  void onRemoteClipboard(const std::string& text) override;
  void onScreenRotation(int rotation) override;
  void onDelay(int delay) override;
  void OnClick(const std::wstring& name) override;
  void pasteText(const std::string& text) override;
  void syncText(const std::string& text) override;
  void onTouchEvent(int action, int x, int y, int width, int height, int wheelDelta) override;
  int getScreenMode() override { return screenMode.load(); }
  VideoRenderSink* getDisplay() override;
  VideoDisplay* getVideoDisplay() override { return nullptr; }
  PadView* getPadView() override { return m_padView.load(); }
  void sendText(const std::string& text) override;
  std::string getPadCode() override;
  std::shared_ptr<PadInfo> getPadInfo() override { return m_padInfo; }

  // ---- input (UI thread; pad_form_input.cc) ----
  // A key event of a Windows virtual-key code for the own phone, then the
  // synchronised phones.
  void sendKeyDown(int vk);
  void sendKeyUp(int vk);
  // Rebuilds the key map from the "key_config" setting; a text that does
  // not parse leaves the window without one.
  void loadKeyMap();
  // A key-mapped touch (type 0 down, 1 up, 2 move) at (x, y) of the
  // portrait picture width x height; never forwarded.
  void sendKeyMapTouch(const std::string& key, int type, int x, int y, int width, int height);
  // The joystick of that key text: its pointer goes down at its centre,
  // follows the held directions, and goes up once none is held.
  void joystickPress(const std::string& key);
  void joystickMove(const std::string& key);
  void joystickRelease(const std::string& key);
  // Forwarding to the synchronised phones: only while synchronised control
  // runs, this window's phone leads it and the window has not paused it;
  // to every ticked phone of the visible device list but this one.
  void syncKeyCode(int code);
  void syncKeyEvent(int down, int vk);
  void syncTouchEvent(int action, int x, int y, int width, int height);
  // A file for the phone's cloud space and installation; nothing unless
  // result is 1 (a drop passes 1, a file dialog its own answer).
  void uploadFile(int result, const std::wstring& path);
  // The "chk_sync" tick: pauses this window's forwarding.
  void setPauseSync(bool pause) { m_pauseSync = pause; }
  bool isPauseSync() const { return m_pauseSync; }
  // The key-mapping editor open (the tool strip widens, keys stay unmapped).
  void setKeyMapEditMode(bool on) { keyMapEditMode = on; }

  // ---- stream hand-over ----
  // Takes the phone's controller over (from InitWindow).
  void start();
  // Hands it back to the card (from the window's destruction); once only.
  void stop();
  // "btn_quality" shows the label of the level (0 to 3; others clamped).
  void updateQualityLabel(int level);

  // ---- layout ----
  // 1 portrait, 0 landscape.
  void setScreenMode(int mode);
  void maximize();
  void restore();
  // Maximised: the picture box and its view, centred in the room the
  // window was given.
  void placeMaximizedPicture();
  // Writes the remembered geometry into config.ini when the settings ask
  // for it (from OnClose).
  void savePosition();
  // The side bar from "app_pos.ini" for the window's height: what does not
  // fit goes to the pop-up behind "更多" (from the size handling).
  void buildSideBar();
  // Keeps the tool-bar pop-up beside the window with what overflows, or
  // closes it when nothing does (nothing while none is open).
  void placeToolbarForm();

  // ---- tools, switching and ADB (pad_form_tools.cc) ----
  // Switches the window to the previous / next phone of the card order:
  // the window closes and the neighbour's window opens where it was, with
  // its pin, quality level and screen mode.
  void upper();
  void below();
  // The phone's ADB state from the service; the reply fills the panel.
  void reqAdbDetail();
  // Switches the phone's ADB on or off.
  void reqUpdateAdb(bool enable);
  // The ADB state into the panel ("chk_open_adb" and the two labels).
  void showAdbStatus();
  // The ADB state as the last detail reply gave it (any thread).
  struct AdbState {
    int status = 0;
    std::string address;
    int64_t expireTime = 0;
  };
  AdbState getAdbState() const;
  // Detail requests made so far, and failures in the current streak (tests).
  uint64_t adbDetailRequests() const { return adbRequests.load(); }
  int adbFailedPolls() const { return adbBackoff.failures(); }
  // How the ADB polling is repeated: (task, delay ms, times). Empty (the
  // default): thread 1's repeated tasks. Tests keep the task and run it by
  // hand; it does nothing once the polling was cancelled.
  using AdbPoller = std::function<void(const nbase::WeakCallback<nbase::StdClosure>& task, int64_t delayMs, int times)>;
  static void setAdbPollerForTesting(AdbPoller poller);

  // ---- the window without its picture (pad_form_tools.cc) ----
  // While the picture is stopped (the start, a reconnection, a fresh
  // session or a credential recovery under way) the picture view says so;
  // the text goes when the session plays. The start-failure box comes only
  // once the start has given up for good: the platform refused the phone
  // with a code of its own, or kGiveUpMs passed without a picture while the
  // platform answered (no transport failure last, no network error
  // latched, no credential recovery under way). Never over the main
  // window's network box: an outage closes it, and the window starts
  // again by itself once the service answers. The check is a delayed task
  // of the UI thread, whose clock tests move.
  static constexpr int64_t kGiveUpMs = 60000;
  static constexpr int64_t kGiveUpRecheckMs = 5000;
  // A start the platform did not answer (an outage) is tried again after
  // these, the wait doubling from the first to the most: a start in an
  // outage takes about 20 s to fail, so a window tries about twice a minute
  // and plays within the wait once the platform answers again.
  static constexpr int64_t kStartRetryFirstMs = 5000;
  static constexpr int64_t kStartRetryMostMs = 10000;
  // The text over the picture (empty while it plays).
  const std::wstring& getStatusText() const { return statusText; }
  bool isPicturePlaying() const { return picturePlaying; }

  // ---- what tests read ----
  int getViewWidth() const { return viewWidth; }
  int getViewHeight() const { return viewHeight; }
  ui::UiPoint getTargetPosition() const { return ui::UiPoint{windowX, windowY}; }
  std::shared_ptr<PadBase> getController() const { return m_padControl; }
  int64_t getStreamStartTime() const { return m_bigStreamStartTime.load(); }
  const std::vector<EventSubscription>& getSubscriptions() const { return subscriptions; }
  const std::vector<ToolItem>& getOverflowTools() const { return overflowTools; }
  ToolbarForm* getToolbarForm() const { return toolbarForm; }
  const std::map<std::string, KeyMapEntry>& getKeyButtons() const { return keyButtons; }
  const std::map<std::string, KeyMapEntry>& getJoysticks() const { return joysticks; }
  ui::UiPoint getDirectionOffset(int direction) const { return directionOffsets[static_cast<size_t>(direction)]; }

  // Milliseconds since 1970 for the stream records; tests set their own
  // clock (null: the system clock).
  static void setClock(std::function<int64_t()> clock);

 private:
  int toolWidth() const;
  // The session error as the UI thread handles it; `beforePlay`: the
  // session of the window's start had not played when it reported it.
  void handleSessionError(int code, const std::wstring& message, bool beforePlay);
  // The window's start gave up: one box, "重连" starts the window's session
  // afresh from the platform, "关闭" closes the window. It closes by itself
  // when the picture comes or an outage begins.
  void showStartFailure(int code);
  // The picture is stopped: the text over it, and the give-up check armed
  // when it was not already (restart: armed anew, the minute counted from
  // now).
  void pictureStopped(const std::wstring& status, bool restartCount);
  void armGiveUpCheck(int64_t delayMs);
  // The start got no answer from the platform: tried again a little later
  // (kStartRetryFirstMs, doubling up to kStartRetryMostMs) unless the
  // picture came meanwhile.
  void armStartRetry();
  // The give-up check: the box when the start has given up, else checked
  // again a little later.
  void checkGivenUp();
  // The session plays: the text and the box go.
  void picturePlays();
  // A session was started for the window (its own start, a restart once
  // the service answers again, a recovery's rebuild): the platform is
  // asked anew, so the minute is counted from here.
  void sessionStarted();
  // The window's own start: said on the picture, the minute counted.
  void startingSession();
  // An outage began (the main window's network box): the window's box
  // gives way to it.
  void onNetworkError();
  void dismissStartFailure();
  void setStatusText(const std::wstring& text);
  void bindControls();
  void sendKey(int code);
  // Input handling (pad_form_input.cc).
  bool keyMappingOn() const;
  // The key-map editor is open and a key's letter has the keyboard.
  bool keyLetterHasKeyboard() const;
  // What the key map made of a key: nothing, a touch (the key goes on to
  // the forwarding filter) or a joystick key (nothing more).
  enum class Mapped { kNone, kTouched, kJoystick };
  Mapped mapKey(int vk, bool down);
  ui::UiPoint joystickCentre(const std::string& key) const;
  // The box and the overlay of the key-map editor take the picture's place
  // in the view by the rule play draws it by.
  void placeEditorOnPicture();
  void onSizing(WPARAM edge, RECT* rect);
  void onZoom(int wheelDelta);
  void onDropFiles(WPARAM drop);
  void finishSwitchShow();
  // Runs fn on the controller of every follower of synchronised control
  // (none unless this window leads it unpaused). The controllers are
  // taken under the user-state lock and called after it is released.
  void forEachFollower(const char* what, const std::function<void(PadBase&)>& fn);
  // The posted halves of the notices.
  void showStreamError(int code);
  void showDelay(int delay);
  // The session reported an error or lost its stream: no live delay.
  void showNoDelay();
  // Tool box, dialogs and commands (pad_form_tools.cc).
  void bindToolControls();
  void showToolBox(bool show);
  void chooseQuality(int level);
  void onSaveTraffic(bool ticked);
  void onPin(bool pinned);
  void copyText(const std::wstring& text, const std::wstring& toast, int ms);
  void onCloseButton();
  void openKeyEditor();
  void openAdbPanel();
  // Leaves the key-mapping editor: saving first when `save`; the picture
  // goes back to the renderer when `pictureBack`.
  void leaveKeyEditor(bool save, bool pictureBack);
  void rotate();
  void openUploadDialog();
  void toggleBlow();
  void switchTo(bool previous);
  // The answer 0 of the idle, multi-login and kicked boxes: the window
  // closes and the controller starts its preview again.
  void restartPreview();
  void startAdbPolling();
  void onAdbDetail(const Json::Value& reply, uint64_t request);
  void showAdbFailure(const std::wstring& message);
  ui::MyBox* keyOverlay();

  std::shared_ptr<PadInfo> m_padInfo;
  ui::Button* btnPadShow = nullptr;
  ui::Button* btnPadHide = nullptr;
  ui::CheckBox* chkPadTop = nullptr;
  std::atomic<PadView*> m_padView{nullptr};
  ui::Button* btnBack = nullptr;
  ui::Button* btnHome = nullptr;
  ui::Button* btnMenu = nullptr;
  ui::Control* labelPadDelay = nullptr;
  ui::Control* imagePadDelay = nullptr;
  std::atomic<int> screenMode{1};
  int maximizedScreenMode = 1;
  ui::VideoBoxNew* videoBox = nullptr;
  ui::TabBox* tabboxExtra = nullptr;
  ui::CheckBox* chkSave = nullptr;
  std::shared_ptr<PadBase> m_padControl;
  nbase::WeakCallbackFlag weakFlag;
  int viewWidth = 0, viewHeight = 0;
  int windowX = 0, windowY = 0;
  bool keyMapEditMode = false;
  std::vector<EventSubscription> subscriptions;
  // The toasts of this phone's notices, the newest standing alone.
  window_handlers::NoticeToast noticeToast;
  window_handlers::DelayIndicator delayIndicator;
  bool m_pauseSync = false;
  std::unique_ptr<VideoRenderer> videoRenderer;
  // What getDisplay hands the controller's session threads: the renderer,
  // published when it is made and withdrawn before it goes.
  std::atomic<VideoRenderer*> rendererShown{nullptr};
  bool blowOn = false, systemMaximized = false;
  std::vector<ToolItem> overflowTools;
  ToolbarForm* toolbarForm = nullptr;
  std::function<void()> pendingSwitch;
  std::atomic<bool> errorBoxSuppressed{false};
  // The window without its picture (UI thread).
  bool picturePlaying = false;
  bool stalled = false;              // the give-up check is armed
  bool minutePassed = false;         // kGiveUpMs without a picture
  bool lastFailureTransport = false;  // the platform could not be reached last
  int lastFailureCode = 0;
  int refusedCode = 0;  // the platform refused the phone with this code
  std::wstring statusText;
  // Where the text stands before the picture view has shown a picture.
  ui::Control* statusLabel = nullptr;
  // The text of the start-failure box while it is open (UI thread).
  std::wstring startFailureText;
  nbase::WeakCallbackFlag giveUpFlag;
  nbase::WeakCallbackFlag startRetryFlag;
  int64_t startRetryMs = kStartRetryFirstMs;
  bool toolBoxHidden = false;
  // Start of the window's stream record, ms; 0 while none is open. Taken by
  // exchange, so one "start" gets at most one "end" (close and session
  // error race on different threads).
  std::atomic<int64_t> m_bigStreamStartTime{0};
  int barHeight = 80;
  bool stopped_ = false;

  // ADB panel. The detail reply writes the state on its worker thread.
  nbase::WeakCallbackFlag adbPollFlag;
  std::atomic<bool> adbRequested{false};
  mutable std::mutex adbMutex;
  // Detail requests are numbered: their replies can come back out of order
  // (each on its own worker), and one older than the state shown is dropped.
  std::atomic<uint64_t> adbRequests{0};
  uint64_t adbShownRequest = 0;
  int adbStatus = 0;
  std::string adbAddress;
  int64_t adbExpireTime = 0;
  // Failed detail polls back off: the repetitions skip their turn until the
  // wait of the failure streak has passed; one log line and one box a streak.
  RetryBackoff adbBackoff{"PadForm ADB detail poll"};
  std::atomic<int> adbSkipPolls{0};
  // The message boxes this window has up, by kind (UI thread).
  ui::BoxKinds openBoxes;

  // Key map and joystick.
  std::map<std::string, KeyMapEntry> keyButtons;
  std::map<std::string, KeyMapEntry> joysticks;
  pad_input::KeyPointers activePointers;
  // Held directions and their offsets: left, down, right, up.
  std::array<bool, 4> directionHeld{false, false, false, false};
  std::array<ui::UiPoint, 4> directionOffsets{};
  bool joystickDown = false;
  pad_input::CharJoiner charJoiner;
  // The key data of the last key press the key map took: its character
  // is not typed.
  uint16_t mappedKeyData = 0;
  bool mappedKeyPending = false;
};
