// Test doubles of the phone-session area, for the tests of every area that
// works with controllers, windows, cards or sinks:
//
//   FakePhone         a scripted session facade (IKDPhoneInterface) that
//                     records every call and calls the program back from a
//                     thread of its own; PadControl::setConnectionFactory
//                     hands it to controllers (see FakePhoneFactory).
//   RecordingPad      a PadBase that records every operation.
//   RecordingPadForm  the one recording phone window (PadFormBase).
//   RecordingCard     a PadCardBase.
//   RecordingSink     a VideoRenderSink that keeps the frames it got.
//
// Every record notes the numbered thread the call came on
// (nbase::ThreadManager::QueryThreadId(), -1 for a thread without number).
// Returns are set by the test through the public fields marked "returns";
// they may be set before the double is used. Waits take deadlines.
// The doubles link nothing above app/session.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/session/pad_base.h"
#include "app/session/pad_card_base.h"
#include "app/session/pad_control.h"
#include "app/session/pad_form_base.h"
#include "app/session/video_frame.h"
#include "sdk/kd_phone_interface/kd_phone_interface.h"

namespace vxtest {

// One recorded call: its name, its arguments as text (comma-separated, as
// the double writes them) and the numbered thread it came on.
struct SessionCall {
  std::string name;
  std::string args;
  int thread = -1;
};

// The record shared by the doubles.
class CallLog {
 public:
  void add(std::string name, std::string args = "");
  std::vector<SessionCall> calls() const;
  std::vector<SessionCall> calls(const std::string& name) const;
  size_t count(const std::string& name) const;
  // The names in order (for order checks).
  std::vector<std::string> names() const;
  void clear();
  // Waits until `name` was called at least n times.
  bool waitFor(const std::string& name, size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<SessionCall> calls_;
};

// ------------------------------------------------------------------ FakePhone

class FakePhone : public kd_phone_interface::IKDPhoneInterface, public CallLog {
 public:
  FakePhone();
  ~FakePhone() override;

  // returns: of Init, Start and of every other call.
  std::atomic<int> initResult{0};
  std::atomic<int> startResult{0};
  std::atomic<int> otherResult{0};
  // Runs inside Start before it returns (optional; set before the phone is
  // started): a session that reports at once.
  std::function<void(FakePhone&)> duringStart;

  // What Init was given (copies; valid once Init was called).
  bool initCalled() const;
  kd_phone_interface::KdDataParam data() const;
  kd_phone_interface::KdVideoParam video() const;
  kd_phone_interface::KdSysParam sys() const;
  kd_phone_interface::KdOutParam out() const;
  // The callback object from Init until Uninit (empty otherwise).
  std::shared_ptr<kd_phone_interface::IKDPhoneNotic> notic() const;

  // Runs fn with the callback object on the phone's own thread, in order;
  // false when there is no callback object. callBackAndWait returns after fn
  // ran (false also at the deadline).
  bool callBack(std::function<void(kd_phone_interface::IKDPhoneNotic&)> fn);
  bool callBackAndWait(std::function<void(kd_phone_interface::IKDPhoneNotic&)> fn,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The play notice with a video size, as a session that starts to play.
  bool play(int width, int height);

  // ---- IKDPhoneInterface ----
  int Init(std::shared_ptr<kd_phone_interface::IKDPhoneNotic> notic, kd_phone_interface::KdDataParam* data,
           kd_phone_interface::KdVideoParam* video, kd_phone_interface::KdSysParam* sys,
           kd_phone_interface::KdOutParam* out) override;
  int Uninit() override;
  int Start() override;
  int UpdateAccessKey(const char* accessKey, const char* secretKey) override;
  int ClearSessionCache() override;
  int StartShow(kd_phone_interface::HWND window, const int* rectangle, int rotation) override;
  int StartOut() override;
  int SetOutSize(int width, int height) override;
  int SetCameraCapture(std::shared_ptr<capture::ICacpInterface> capture,
                       const kd_phone_interface::CameraEncodeParam* param) override;
  int SetMicCapture(std::shared_ptr<capture::ICacpInterface> capture) override;
  int SendTouchMulti(int action, int* xs, int* ys, int count) override;
  int SendTouch(int action, int* xs, int* ys, int count) override;
  void ConvertTouchPoints(int action, int* xs, int* ys, int* count) override;
  int SendMouse(int code, bool flag) override;
  int SendMouseWheel(int delta) override;
  int SendMouseMove(int dx, int dy) override;
  int SendKey(bool down, uint32_t key) override;
  int OnWindowMessage(kd_phone_interface::HWND window, uint32_t message, WPARAM wParam, LPARAM lParam, char* out,
                      uint32_t outSize) override;
  int SendControlKey(int key) override;
  int SendVolume(bool up) override;
  int SendLocation(float v1, float v2, float v3, float v4, float v5, float v6, float v7, float v8) override;
  int SendSensor(int type, float v1, float v2, float v3) override;
  int SendMsgTrans(const char* service, const char* message) override;
  int SendCopyString(const char* text) override;
  int SendInputString(const char* text) override;
  int SendPlayControl(bool playVideo, bool playAudio) override;
  int SetVideoParam(int fps, int bitrate, int width, int height) override;
  int SetRotation(int rotation, int value) override;
  int SetInputMode(int mode) override;
  int ChangeIsp(int ispCode) override;

 private:
  struct Worker;  // the phone's own thread; outlives the phone while it runs a task
  std::shared_ptr<Worker> worker_;
  mutable std::mutex mutex_;
  bool init_ = false;
  kd_phone_interface::KdDataParam data_;
  kd_phone_interface::KdVideoParam video_;
  kd_phone_interface::KdSysParam sys_;
  kd_phone_interface::KdOutParam out_;
  std::shared_ptr<kd_phone_interface::IKDPhoneNotic> notic_;
};

// Puts itself into PadControl::setConnectionFactory for its lifetime; every
// session object a controller makes is a new FakePhone, kept here in order.
// `prepare` (when set) scripts each new phone before the controller sees it;
// `refuse` makes the factory return none.
class FakePhoneFactory {
 public:
  FakePhoneFactory();
  ~FakePhoneFactory();
  std::function<void(FakePhone&)> prepare;
  std::atomic<bool> refuse{false};
  std::vector<std::shared_ptr<FakePhone>> phones() const;
  size_t count() const;
  std::shared_ptr<FakePhone> last() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakePhone>> phones_;
};

// ------------------------------------------------------------------ RecordingPad

class RecordingPad : public PadBase, public CallLog {
 public:
  // Its card in view until told otherwise (SendPlayControlReq keeps the
  // state, as the controllers do).
  RecordingPad() { m_paused = false; }
  std::atomic<bool> connected{false};  // returns: isConnected
  std::string infoText;                // returns: getInfoText
  std::atomic<bool> imeResult{false};  // returns: sendImeString

  void start2() override;
  void stop2() override;
  void pauseVideo() override;
  void resumeVideo() override;
  void SendPlayControlReq(bool pause, bool preview) override;
  void sendKeyCode(int key) override;
  void sendKeyEvent(int action, int key) override;
  void sendInputString(const std::string& text, bool flag) override;
  void sendTouchEvent(int action, int x, int y, int width, int height) override;
  void shake() override;
  bool isConnected() override;
  std::string getInfoText() override;
  bool sendImeString(const std::string& text, bool flag) override;
  void copyToRemote(const std::string& text) override;
  void setScreenMode(int mode) override;
  void setPadCardItem(PadCardBase* card) override;
  PadCardBase* getPadCardItem() override;
  void setVideoRenderSink(VideoRenderSink* sink) override;
  void updateCardControls() override;
  void setPadForm(PadFormBase* window) override;
  void setCardScale(int scale) override;
  void OnTouchEvent(int action, int pointerCount, float x, float y) override;
  void switchToLargeFlow() override;
  void switchToPreview() override;

  VideoRenderSink* sink() const { return sink_.load(); }

 private:
  std::atomic<VideoRenderSink*> sink_{nullptr};
};

// ------------------------------------------------------------------ RecordingPadForm

// A plain object for controller tests, and a real window when opened:
// Open() creates it on the UI thread from a small test skin (a 360 x 640
// picture area 40 below the top), class name `className`, window id the
// phone's equipmentId (or "0"). The test owns the object either way:
// destroying the native window never deletes it. A test that wants the
// picture view makes a PadView with this window as owner, creates it as a
// child and stores it in `padView`.
class RecordingPadForm : public PadFormBase, public CallLog {
 public:
  std::wstring className = L"RecordingPadForm";
  // Creates the native window (no parent, title className, caption and
  // sizing frame) and shows it; false when the host refuses. UI thread.
  bool Open();

  std::wstring GetWindowClassName() const override { return className; }
  std::wstring GetWindowId() const override;
  std::wstring GetSkinFolder() override { return L""; }
  std::wstring GetSkinFile() override;
  void OnFinalMessage(HWND hWnd) override;

  // returns
  std::atomic<int> screenMode{1};
  std::atomic<VideoRenderSink*> display{nullptr};
  std::atomic<VideoDisplay*> videoDisplay{nullptr};
  std::atomic<PadView*> padView{nullptr};
  std::string padCode;              // getPadCode
  std::shared_ptr<PadInfo> padInfo;  // getPadInfo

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
  int getScreenMode() override;
  VideoRenderSink* getDisplay() override;
  VideoDisplay* getVideoDisplay() override;
  PadView* getPadView() override;
  void sendTextToPad(const std::string& text, const std::string& padCode) override;
  void sendText(const std::string& text) override;
  std::string getPadCode() override;
  std::shared_ptr<PadInfo> getPadInfo() override;
};

// ------------------------------------------------------------------ RecordingCard

class RecordingCard : public PadCardBase, public CallLog {
 public:
  std::atomic<ui::Control*> displayBox{nullptr};  // returns: getDisplayBox

  ui::Control* getDisplayBox() override;
  void updateControls() override;
  void SetFadeVisible(bool visible) override;
};

// ------------------------------------------------------------------ RecordingSink

class RecordingSink : public VideoRenderSink {
 public:
  struct Frame {
    std::shared_ptr<VideoFrame> frame;
    int thread = -1;
  };
  // Runs inside onFrame after the frame is recorded (optional).
  std::function<void(const std::shared_ptr<VideoFrame>&)> hook;
  // Frames kept: the newest `keep` (all when 0).
  size_t keep = 8;

  void onFrame(const std::shared_ptr<VideoFrame>& frame) override;
  size_t count() const;
  std::vector<Frame> frames() const;
  std::shared_ptr<VideoFrame> last() const;
  bool waitForFrames(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  size_t count_ = 0;
  std::deque<Frame> frames_;
};

// A BGRA picture whose top-left quarter is red and the rest blue: where
// the marked corner lands shows how a picture was turned or flipped.
inline std::shared_ptr<VideoFrame> MarkedFrame(uint32_t w, uint32_t h) {
  auto f = std::make_shared<VideoFrame>(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* px = f->getData() + static_cast<size_t>(y) * f->getStride() + static_cast<size_t>(x) * 4;
      const bool red = x < w / 2 && y < h / 2;
      px[0] = red ? 0 : 255;
      px[1] = 0;
      px[2] = red ? 255 : 0;
      px[3] = 255;
    }
  return f;
}

}  // namespace vxtest
