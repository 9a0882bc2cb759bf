// The controller of one phone's live stream: it starts and stops the
// session, carries the user's input to it and hands its pictures to
// whatever view shows the phone at the moment (the card's preview box, or
// the phone window while one is open). PadControl implements it for phones
// of supplier type "5", PadControlBD for supplier type "1". Controllers are
// always held by shared pointer (the user state's controller map, an open
// window, closures); cards, windows and the main window reach them only
// through the operations below and the few own operations of each kind.
//
// Window and card. setPadForm and setPadCardItem store plain pointers that
// the window and the card set and clear themselves; the controller never
// frees them. A controller calls into them only while holding its view lock
// (withPadForm, withPadCard), and the setters take that lock too, so once
// setPadForm or setPadCardItem returns no call into the old window or card
// is running and the caller may destroy it. The lock is recursive: a window
// may call its controller back from inside a notice.
//
// Threads: every operation may be called from any thread unless a
// controller says otherwise; remoteScreenMode is atomic.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

class PadCardBase;
class PadFormBase;
class VideoRenderSink;

class PadBase {
 public:
  PadBase() = default;
  virtual ~PadBase() = default;
  PadBase(const PadBase&) = delete;
  PadBase& operator=(const PadBase&) = delete;

  // Starts the preview stream of the card.
  virtual void start2() = 0;
  // Stops the phone's stream.
  virtual void stop2() = 0;
  // SendPlayControlReq(true, true), then the card (when set) fades out.
  virtual void pauseVideo();
  // SendPlayControlReq(false, true), then the card (when set) fades in.
  virtual void resumeVideo();
  virtual void SendPlayControlReq(bool pause, bool preview) = 0;
  // An Android key code.
  virtual void sendKeyCode(int key) = 0;
  virtual void sendKeyEvent(int action, int key) = 0;
  virtual void sendInputString(const std::string& text, bool flag) = 0;
  // A touch in pixels of a view of width x height.
  virtual void sendTouchEvent(int action, int x, int y, int width, int height) = 0;
  virtual void shake() = 0;
  virtual bool isConnected() = 0;
  virtual std::string getInfoText() { return std::string(); }
  virtual bool sendImeString(const std::string& /*text*/, bool /*flag*/) { return false; }
  virtual void copyToRemote(const std::string& /*text*/) {}
  // 0 landscape, 1 portrait.
  virtual void setScreenMode(int /*mode*/) {}
  virtual void setPadCardItem(PadCardBase* card);
  virtual PadCardBase* getPadCardItem();
  // Where decoded frames go; null for nowhere.
  virtual void setVideoRenderSink(VideoRenderSink* sink) = 0;
  // The card (when set) refreshes itself from its phone record.
  virtual void updateCardControls();
  virtual void setPadForm(PadFormBase* window);
  // The card size code (2, 3 or 4) of the "card_scale" setting.
  virtual void setCardScale(int scale) = 0;
  // A touch as fractions of the picture.
  virtual void OnTouchEvent(int /*action*/, int /*pointerCount*/, float /*x*/, float /*y*/) {}
  virtual void switchToLargeFlow() {}
  virtual void switchToPreview() {}

  // Whether the card was last told to pause (it is out of view; a card
  // never told counts as out of view). A window that gives the session back
  // leaves it in that state.
  bool cardPaused() const { return m_paused.load(); }

  // The phone's screen as last reported: 1 portrait, 0 landscape.
  int getRemoteScreenMode() const { return remoteScreenMode.load(); }
  void setRemoteScreenMode(int mode) { remoteScreenMode.store(mode); }

  // The window currently set (a snapshot: only its own thread may rely on
  // it staying valid).
  PadFormBase* getPadForm();

 protected:
  // Runs fn(window) with the window set now (null when none), holding the
  // view lock.
  template <typename F>
  void withPadForm(F&& fn) {
    std::lock_guard<std::recursive_mutex> lock(m_viewMutex);
    fn(m_padBase);
  }
  template <typename F>
  void withPadCard(F&& fn) {
    std::lock_guard<std::recursive_mutex> lock(m_viewMutex);
    fn(m_padCardItem);
  }

  // The pause argument of the last SendPlayControlReq.
  std::atomic<bool> m_paused{true};
  // The preview argument of the last SendPlayControlReq (kept by PadControlBD).
  std::atomic<bool> m_preview{false};
  // Quality level 0 to 4; each controller sets its own start value.
  std::atomic<int> m_videoLevel{0};

 private:
  std::recursive_mutex m_viewMutex;
  PadFormBase* m_padBase = nullptr;
  std::atomic<int> remoteScreenMode{1};
  PadCardBase* m_padCardItem = nullptr;
};
