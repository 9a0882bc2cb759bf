// The phone-window interface: what controllers, the video view, the side
// tool bar and the paste board call on either phone window without knowing
// which of the two it is. Declared here, below the windows, so that the
// controllers link nothing above themselves. It is also the windows' base:
// a kit window entered in the window registry under its class name and its
// window id (the phone's equipmentId in decimal), whose native class has no
// double-click style (a double click reaches it as two presses).
//
// Threads: the notices (onStreamConnected to onDelay) and the getters
// getScreenMode, getDisplay, getVideoDisplay and getPadView may be called on
// any thread: a window posts what must run on the UI thread (bound weakly to
// itself) and never waits for the UI thread inside them. The other
// operations run on the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/core/user_manager.h"
#include "platform/kit/nim_comp/windows_manager.h"

class PadBase;
class PadView;
class VideoDisplay;
class VideoRenderSink;

class PadFormBase : public nim_comp::WindowEx {
 public:
  PadFormBase() = default;
  ~PadFormBase() override = default;

  // Without CS_DBLCLKS.
  UINT GetClassStyle() const override { return 0; }

  // The controller's stream to the phone has started.
  virtual void onStreamConnected() = 0;
  // An error notice of the session with its message.
  virtual void onError(int code, const std::wstring& message, PadBase* controller) = 0;
  // The session plays (again): its first play, or the end of a
  // reconnection. Windows that show what their start is doing end that
  // here; the others need nothing.
  virtual void onSessionPlaying() {}
  // The stream stopped with an error code.
  virtual void onErrorCb(int code) = 0;
  // The phone's clipboard changed (UTF-8 as the controller received it).
  virtual void onRemoteClipboard(const std::string& text) = 0;
  // The phone's screen turned: 270 landscape, 0 portrait.
  virtual void onScreenRotation(int rotation) = 0;
  // A new network delay in milliseconds.
  virtual void onDelay(int delay) = 0;
  // A tool item of that name was clicked.
  virtual void OnClick(const std::wstring& name) = 0;
  // A paste-board entry for the phone and, in synchronised control, the
  // other phones.
  virtual void pasteText(const std::string& text) = 0;
  // Repeats a text on the synchronised phones only.
  virtual void syncText(const std::string& text) = 0;
  // Mouse input from the video view: action 0 press, 1 move, 2 release,
  // 3 wheel; x and y in a picture of width x height; wheel delta 0 but for 3.
  virtual void onTouchEvent(int action, int x, int y, int width, int height, int wheelDelta) = 0;
  // 1 portrait, 0 landscape.
  virtual int getScreenMode() = 0;
  // Where a supplier-"5" controller hands decoded frames; none for the
  // other window.
  virtual VideoRenderSink* getDisplay() = 0;
  // Where a supplier-"1" controller lets its SDK draw; none for the other
  // window.
  virtual VideoDisplay* getVideoDisplay() = 0;
  virtual PadView* getPadView() { return nullptr; }
  // Types a text on the phone with that pad code during synchronised
  // control.
  virtual void sendTextToPad(const std::string& /*text*/, const std::string& /*padCode*/) {}
  // Typed text for the own phone.
  virtual void sendText(const std::string& text) = 0;
  virtual std::string getPadCode() { return std::string(); }
  // The phone record the window shows.
  virtual std::shared_ptr<PadInfo> getPadInfo() = 0;

  // --- what the base does for both windows ---

  // Asks the service for an anti-fraud screenshot of the phone: one POST of
  // {"padCodes":["<padCode>"]} with the session headers on a worker thread;
  // the reply, whatever it is, changes nothing. Any thread; returns at once.
  void antiFraudScreenshot(const std::string& padCode);

  // Moves the window (size, Z order and activation unchanged) so that its
  // centre lies on the screen point, kept inside the work area of its
  // monitor. Nothing for a window without a native window or a maximised
  // one. UI thread.
  void centreOn(int x, int y);
  // The centre of the window's screen rectangle. UI thread.
  ui::UiPoint windowCentre() const;
  // Follows a rotation: keeps the window's centre while `applyMode` lays
  // the window out for the new screen mode, then centres it there again.
  // UI thread.
  void followRotation(const std::function<void()>& applyMode);

  // The last time the user brought the session back (a reconnect after an
  // idle or disconnect notice), in seconds since 1970; 0 before. Any thread.
  int64_t getLastActivityTime() const { return lastActivityTime_.load(); }
  void setLastActivityTime(int64_t seconds) { lastActivityTime_.store(seconds); }
  // Sets it to now.
  void markActivity();

 private:
  std::atomic<int64_t> lastActivityTime_{0};
};
