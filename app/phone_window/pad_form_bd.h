// The window of one live supplier-"1" phone: a title row (40) above the
// picture, a bar (40) below it and the side tool bar on its right (42, 300
// while the key-mapping editor is open). It is found in the window registry
// under "PadFormBD" and the phone's equipmentId in decimal, so a second
// request for the same phone brings the open window forward
// (nim_comp::WindowsManager::SingletonShow<PadFormBD>(id, padInfo, 1)).
//
// Geometry: the picture keeps 9:16 (portrait) or 16:9 (landscape); the
// rules are pad_layout's with this window's constants (smallest picture and
// "window_size" 0: 149 x 264). `videoWidth` and `videoHeight` are the
// picture as in portrait, unscaled; the kit scales what it is given.
//
// Threads: the window and everything it owns live on the UI thread. The
// notices of the phone-window interface (onScreenRotation, onDelay ...) may
// come on any thread and post their effect to the UI thread, bound weakly
// to the window.
//
// Stream: opening takes the phone's controller from the user state, stops
// the card's preview and lets the large stream draw into the window's
// D3dRenderer on the PadView; closing gives the card its display back and
// restarts the preview. A phone without controller opens a window without
// a picture. Each opening reports one "StreamEvent" start and at most one
// end (the close or the first stream error, whichever comes first).
//
// Closing: OnClose closes the tool bar's pop-up; the native window's
// destruction hands the stream back (before the view and the renderer go);
// OnFinalMessage saves the position ("window_position" 2), runs a pending
// previous/next switch once and gives up the lead of synchronised control;
// the kit then deletes the object, whose destructor removes the window's
// event subscriptions and stops the camera and microphone.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/core/event_bus.h"
#include "app/core/user_manager.h"
#include "app/phone_window/pad_input.h"
#include "app/phone_window/pad_layout.h"
#include "app/phone_window/tool_bar.h"
#include "app/phone_window/window_handlers.h"
#include "app/session/cloud_phone_sender.h"
#include "app/session/pad_form_base.h"
#include "app/ui/box_kinds.h"

class D3dRenderer;
class PadControlBD;
class PadView;
class ToolbarForm;
namespace ui {
class VideoBoxBDEx;
class TabBox;
class CheckBox;
class MyBox;
}  // namespace ui

class PadFormBD : public PadFormBase, public IDataSender {
 public:
  // The unscaled constants of this window.
  static constexpr int kToolWidth = 42;
  static constexpr int kToolWidthExpanded = 300;
  static constexpr int kChromeHeight = 80;
  static constexpr int kVideoTop = 40;
  static constexpr float kZoomIn = 1.1f;
  static constexpr float kZoomOut = 0.9f;

  PadFormBD(std::shared_ptr<PadInfo> padInfo, int screenMode);
  ~PadFormBD() override;

  // --- the kit's window ---
  std::wstring GetWindowClassName() const override;
  std::wstring GetWindowId() const override;
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"control_form.xml"; }
  void InitWindow() override;
  LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
  LRESULT OnSize(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
  // A character: typed on the phone as text (and on the synchronised
  // phones while leading), but the characters of keys that went as key
  // events and everything while the key-mapping editor is open.
  LRESULT OnChar(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
  LRESULT OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
  LRESULT OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
  void OnFinalMessage(HWND hWnd) override;

  // --- the phone-window interface ---
  // The stream connected (the controller's notice): the window's quality
  // level (the one its button shows), "ON_EVENT_ENTER_POD", the anti-fraud
  // screenshot of a phone lent
  // to this user. Runs on the calling thread.
  void onStreamConnected() override;
  void onError(int /*code*/, const std::wstring& /*message*/, PadBase* /*controller*/) override {}
  // The stream ended with an SDK code (any thread): "ON_EVENT_ENTER_POD_ERR",
  // the session's end record when one is open, and the error dialog posted
  // to the UI thread.
  void onErrorCb(int code) override;
  // Clipboard JSON from the phone (any thread): its non-empty "content" goes
  // on the clipboard, on the UI thread. The text is never logged.
  void onRemoteClipboard(const std::string& text) override;
  // 1 landscape, anything else portrait; posted to the UI thread.
  void onScreenRotation(int rotation) override;
  // Posts the delay indicator to the UI thread.
  void onDelay(int delay) override;
  // A tool item by its control name; unknown names do nothing.
  void OnClick(const std::wstring& name) override;
  // A paste-board entry: the own phone's text input when this window does
  // not lead; while it leads, every ticked supplier-"1" phone of the list,
  // this one included only when it is itself visible and ticked.
  void pasteText(const std::string& text) override;
  // Nothing: this window's sendText already reaches the synchronised phones,
  // and the paste board calls both.
  void syncText(const std::string& /*text*/) override {}
  // Mouse input of the view as fractions of the picture (turned in
  // landscape): press, move, release (sent as (0, 0)); the wheel is ignored.
  void onTouchEvent(int action, int x, int y, int width, int height, int wheel) override;
  int getScreenMode() override { return screenMode; }
  VideoRenderSink* getDisplay() override { return nullptr; }
  VideoDisplay* getVideoDisplay() override;
  // The view the renderer presents into (none once the window is going).
  PadView* getPadView() override { return padView; }
  // Typed text for the own phone, or for every ticked supplier-"1" phone of
  // the list while this window leads an unpaused synchronised control.
  void sendText(const std::string& text) override;
  // A text for one phone of the synchronised control (by pad code).
  void sendTextToPad(const std::string& text, const std::string& padCode) override;
  std::string getPadCode() override;
  std::shared_ptr<PadInfo> getPadInfo() override;

  // --- keyboard and text (UI thread) ---
  // The key-down and key-up paths of the window procedure: true when the
  // message ends there (result 0), false when it goes on to the kit.
  bool onKeyDown(int vk);
  bool onKeyUp(int vk);
  // Virtual keys never sent as key events: their characters come as text
  // (space, page keys, letters but V, digits, keypad, F1 to F15,
  // punctuation) or the input method keeps them (VK_PROCESSKEY).
  static bool isDroppedKey(int vk);
  // Text for the own phone first, then, while leading, for each
  // synchronised phone.
  void sendImeString(const std::string& text);
  // A key event for the synchronised phones (the caller sends the own).
  void syncKeyEvent(int action, int code);
  // A text for the phone's clipboard first, then the synchronised phones'.
  void copyToRemote(const std::string& text);
  void syncCopyToRemote(const std::string& text);
  // A virtual key through the streaming SDK's key codes, down or up, to
  // the own phone and the synchronised ones.
  void sendKeyDown(int vk);
  void sendKeyUp(int vk);
  // Ctrl+V as key events: left Ctrl and V down, or both up.
  void pasteKeysDown();
  void pasteKeysUp();
  // "btn_back", "btn_home", "btn_menu": one press of the phone's back, home
  // or menu button, here and on the synchronised phones.
  bool onBackClick();
  bool onHomeClick();
  bool onMenuClick();
  static constexpr int kKeyDown = 1;
  static constexpr int kKeyUp = 2;
  static constexpr int kKeyPress = 3;
  static constexpr int kCodeBack = 158;
  static constexpr int kCodeHome = 172;
  static constexpr int kCodeMenu = 139;
  static constexpr int kCodeLeftCtrl = 29;
  static constexpr int kCodeV = 47;

  // --- camera and microphone units (the sender's capture threads) ---
  // Valid units (data and a length above 0) go to the controller's large
  // stream: 0; anything else -1.
  int sendAudio(int kind, const uint8_t* data, int size) override;
  int sendVideo(int kind, const uint8_t* data, int size) override;

  // --- stream (UI thread) ---
  // Takes the phone's stream over from its card (from InitWindow).
  void start();
  // Hands the stream back to the card and reports the session's end; once.
  void streamEventClose();
  // Next and previous phone in card order.
  void below();
  void upper();
  // "btn_quality" shows the level's label (levels outside 0 to 3 clamped).
  void setQualityButton(int level);
  // The dialog of a stream error code; UI thread. While one is up, a further
  // error (a stream that keeps failing) shows no second one.
  void showStreamError(int code);
  // The delay indicator; UI thread.
  void showDelay(int ms);
  // The stream went down: no live delay until the next delay notice.
  void showNoDelay();

  // --- key mapping (UI thread) ---
  // Reads "key_config" into the user state's entries, keyButtons and
  // joysticks.
  void loadKeyConfig();
  // A mapped key went down (0), up (1) or moved (2) at a fraction of the
  // picture: every held key, at most the first five in key order, goes to
  // the phone in one event.
  void sendMultiTouch(const std::string& key, int action, float fx, float fy);
  void joystickDown(const std::string& key);
  void joystickMove(const std::string& key);
  void joystickUp(const std::string& key);
  // Repeats a touch on the synchronised phones.
  void syncTouchEvent(int action, int count, float fx, float fy, int width, int height, float pressure);
  // The picture point of an entry, in video pixels, turned in landscape.
  std::pair<int, int> entryPoint(const KeyMapEntry& entry) const;

  // One direction offset of the joystick (video pixels).
  struct Offset {
    int dx = 0;
    int dy = 0;
  };
  // The joystick's four directions (slots A, S, D, W), shared by every phone
  // window and written by the keyboard input; UI thread.
  static std::array<Offset, 4>& directionTable();

  // --- geometry (UI thread) ---
  // Lays the window out for a screen mode (1 portrait, 0 landscape).
  void setScreenMode(int mode);
  void maximize();
  // Maximised: the picture box and its view, centred in the room the
  // window was given; the view's rectangle (unscaled).
  ui::UiRect placeMaximizedPicture();
  void restore();
  // Writes the phone's "config.ini" record when "window_position" is 2.
  void savePosition();
  // Moves the window to (windowLeft, windowTop), size, Z order and
  // activation unchanged.
  void applyPosition();

  // --- side tool bar (UI thread) ---
  void buildToolBar();
  void updateToolbarPopup();

  // --- title buttons ---
  bool onMaximizeClick();
  bool onRestoreClick();
  // Refuses to close the leading window of synchronised control while
  // other supplier-"1" windows are open (message box); else closes.
  bool onCloseClick();

  // --- control handlers (each returns true: the kit goes on) ---
  bool onCopyPadCode();
  bool onQualityMenu();
  void chooseQuality(int level);
  bool onShowToolBox();
  bool onHideToolBox();
  bool onPin(bool pinned);
  bool onKeyMapMenu();
  bool onAddJoystick();
  bool onAddKey();
  bool onCancelKeyEdit();
  // Leaves the key-mapping editor, saving the overlay's keys first when
  // `save` is set.
  bool onLeaveKeyEditor(bool save);
  bool onKeyMap(bool on);
  // Opens the key-mapping editor ("keyboard").
  void openKeyEditor();

  // Uploads one dropped or chosen file to the phone's cloud space; nothing
  // unless result is 1.
  void uploadDroppedFile(int result, const std::wstring& path);

  // The members, under the names the rest of the program uses.
  std::shared_ptr<PadInfo> padInfo;
  int screenMode = 1;
  int screenModeBeforeMaximize = 0;
  ui::Control* qualityButton = nullptr;
  // The level this window asks for and its button shows: the stored one at
  // the start, the one carried over by a switch, the one chosen from the
  // menu. A reconnect asks for it again. Read on the controller's thread.
  std::atomic<int> qualityLevel{1};
  ui::Control* showToolButton = nullptr;
  ui::Control* hideToolButton = nullptr;
  ui::CheckBox* topCheckBox = nullptr;
  ui::Control* backButton = nullptr;
  ui::Control* homeButton = nullptr;
  ui::Control* menuButton = nullptr;
  PadView* padView = nullptr;
  window_handlers::DelayIndicator delayIndicator;
  ui::VideoBoxBDEx* videoBox = nullptr;
  ui::TabBox* extraTabBox = nullptr;
  std::shared_ptr<PadControlBD> controller;
  int videoWidth = 0;
  int videoHeight = 0;
  int windowLeft = 0;
  int windowTop = 0;
  bool toolBoxExpanded = false;
  std::vector<EventSubscription> subscriptions;
  // The toasts of this phone's notices, the newest standing alone.
  window_handlers::NoticeToast noticeToast;
  bool pauseSync = false;
  std::unique_ptr<D3dRenderer> renderer;
  // What getVideoDisplay hands the controller's threads: the renderer,
  // published when it is made and withdrawn before it goes.
  std::atomic<D3dRenderer*> rendererShown{nullptr};
  bool blowOn = false;
  std::unique_ptr<CloudPhoneSender> mediaSender;
  bool maximizePending = false;
  bool pasteKeyPending = false;
  // Joins the halves of a character outside the Basic Multilingual Plane.
  pad_input::CharJoiner charJoiner;
  std::vector<ToolItem> overflowItems;
  ToolbarForm* toolbarPopup = nullptr;
  std::function<void()> switchAction;
  int chromeHeight = kChromeHeight;
  bool toolBoxHidden = false;
  // Start of the window's stream record, ms; 0 while none is open. Taken by
  // exchange, so one start gets at most one end (the close and a stream
  // error race on different threads).
  std::atomic<int64_t> m_bigStreamStartTime{0};
  std::map<std::string, KeyMapEntry> keyButtons;
  std::map<std::string, KeyMapEntry> joysticks;
  std::map<std::string, std::pair<float, float>> activeTouches;
  bool joystickActive = false;
  // A, S, D, W held.
  std::array<bool, 4> directionHeld{};
  ui::MyBox* keyOverlay = nullptr;
  // The message boxes this window has up, by kind (UI thread).
  ui::BoxKinds openBoxes;

 private:
  int toolWidth() const { return toolBoxExpanded ? kToolWidthExpanded : kToolWidth; }
  // The layout's width of the tool area: 0 while hidden.
  int layoutToolWidth() const;
  // The view, the renderer and the tool bar for a client area (pixels).
  void layoutClient(int width, int height);
  void initSyncControls();
  void initIdentity();
  void attachFrameHandlers();
  // Applies what pad_layout computed for the mode and the window state.
  void applyModeLayout(int mode);
  void showSideBoxes(bool show);
  void setPictureFixed(ui::UiSize size);
  void onSizing(WPARAM edge, RECT* rect);
  void onZoom(int wheelDelta);
  void onDropFiles(WPARAM drop);
  void attachControlHandlers();
  void subscribeEvents();
  void showWhileAlive(const std::vector<const wchar_t*>& names, bool show);
  // Toggles the camera and microphone redirection.
  void toggleBlow();
  void openUploadDialog();
  void rotate();
  // The switch to a neighbour; previous: upper.
  void switchTo(bool previous);
  // Unfolds (true) or folds away the tool area and lays the window out again.
  bool showToolBox(bool show);
  // A camera (video) or microphone (audio) unit to the large stream.
  int handOverUnit(bool audio, int kind, const uint8_t* data, int size);
  // The controller's multi-touch of the held keys.
  void sendHeldTouches(const std::string& key, int action);
  // The controllers of the synchronised phones while this window leads an
  // unpaused synchronised control (none otherwise): the ticked supplier-"1"
  // phones of the list that have a record and a controller, in list order;
  // this window's own phone only when includeOwn is set.
  std::vector<std::shared_ptr<PadBase>> syncTargets(bool includeOwn);
  // The key-map editor is open and a key's letter has the keyboard.
  bool keyLetterHasKeyboard() const;
  // The key map's part of the key paths; true when the key ends there.
  bool mapKeyDown(int vk);
  bool mapKeyUp(int vk);
  // The direction slot (Offset table) of the joystick's key text that a
  // key text names, or -1.
  int joystickSlot(const std::string& key) const;
  // A mapped key button's touch at its place: 0 down, 1 up.
  void touchKeyButton(const std::string& key, int action);
  // A navigation button's press on the own phone and the synchronised ones.
  bool pressButton(int code);

  bool positionSettled_ = false;
  bool streamClosed_ = false;
};
