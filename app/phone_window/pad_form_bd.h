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
// Closing: OnClose closes the tool bar's pop-up; OnFinalMessage saves the
// position ("window_position" 2), runs a pending previous/next switch once
// and gives up the lead of synchronised control; the kit then deletes the
// object, whose destructor removes the window's event subscriptions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/event_bus.h"
#include "app/core/user_manager.h"
#include "app/phone_window/pad_layout.h"
#include "app/phone_window/tool_bar.h"
#include "app/session/cloud_phone_sender.h"
#include "app/session/pad_form_base.h"

class D3dRenderer;
class PadControlBD;
class PadView;
class ToolbarForm;
namespace ui {
class VideoBoxBDEx;
class TabBox;
class CheckBox;
}  // namespace ui

class PadFormBD : public PadFormBase {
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
  LRESULT OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;
  void OnFinalMessage(HWND hWnd) override;

  // --- the phone-window interface ---
  void onStreamConnected() override {}
  void onError(int /*code*/, const std::wstring& /*message*/, PadBase* /*controller*/) override {}
  void onErrorCb(int /*code*/) override {}
  void onRemoteClipboard(const std::string& /*text*/) override {}
  // 1 landscape, anything else portrait; posted to the UI thread.
  void onScreenRotation(int rotation) override;
  void onDelay(int /*delay*/) override {}
  // A tool button: "more" opens or closes the pop-up of the tools that did
  // not fit.
  void OnClick(const std::wstring& name) override;
  void pasteText(const std::string& /*text*/) override {}
  void syncText(const std::string& /*text*/) override {}
  void onTouchEvent(int /*action*/, int /*x*/, int /*y*/, int /*width*/, int /*height*/, int /*wheel*/) override {}
  int getScreenMode() override { return screenMode; }
  VideoRenderSink* getDisplay() override { return nullptr; }
  VideoDisplay* getVideoDisplay() override;
  void sendText(const std::string& /*text*/) override {}
  std::string getPadCode() override;
  std::shared_ptr<PadInfo> getPadInfo() override;

  // --- geometry (UI thread) ---
  // Lays the window out for a screen mode (1 portrait, 0 landscape).
  void setScreenMode(int mode);
  void maximize();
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

  // Uploads one dropped or chosen file to the phone's cloud space; nothing
  // unless result is 1.
  void uploadDroppedFile(int result, const std::wstring& path);

  // The members, under the names the rest of the program uses.
  std::shared_ptr<PadInfo> padInfo;
  int screenMode = 1;
  int screenModeBeforeMaximize = 0;
  ui::Control* qualityButton = nullptr;
  ui::Control* showToolButton = nullptr;
  ui::Control* hideToolButton = nullptr;
  ui::CheckBox* topCheckBox = nullptr;
  ui::Control* backButton = nullptr;
  ui::Control* homeButton = nullptr;
  ui::Control* menuButton = nullptr;
  PadView* padView = nullptr;
  ui::Control* delayLabel = nullptr;
  ui::Control* delayIcon = nullptr;
  ui::VideoBoxBDEx* videoBox = nullptr;
  ui::TabBox* extraTabBox = nullptr;
  std::shared_ptr<PadControlBD> controller;
  int videoWidth = 0;
  int videoHeight = 0;
  int windowLeft = 0;
  int windowTop = 0;
  bool toolBoxExpanded = false;
  std::vector<EventSubscription> subscriptions;
  bool pauseSync = false;
  std::unique_ptr<D3dRenderer> renderer;
  bool blowOn = false;
  std::unique_ptr<CloudPhoneSender> mediaSender;
  bool maximizePending = false;
  bool pasteKeyPending = false;
  std::vector<ToolItem> overflowItems;
  ToolbarForm* toolbarPopup = nullptr;
  std::function<void()> switchAction;
  int chromeHeight = kChromeHeight;
  bool toolBoxHidden = false;
  int64_t m_bigStreamStartTime = 0;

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

  bool positionSettled_ = false;
};
