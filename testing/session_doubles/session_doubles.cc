/*
 * Stands in for the phone connection, pad controller, phone window, card and frame sink around a
 * session, so that tests can drive one without a real phone. Calls on the phone, pad, window and
 * card go into a CallLog as a name, comma-joined arguments and the calling thread, which tests
 * read back or wait on. FakePhoneFactory hooks itself into PadControl, so connections made there
 * are FakePhones. Init hands a phone its listener, and callbacks to that listener run on the
 * phone's own worker thread. RecordingSink gathers video frames the same way, with a count to wait
 * on.
 */
#include "testing/session_doubles/session_doubles.h"

#include <cstring>
#include <future>
#include <iomanip>
#include <sstream>

#include "app/core/text_util.h"
#include "platform/kit/nbase/framework_thread.h"

namespace vxtest {

namespace {

int currentThread() { return nbase::ThreadManager::QueryThreadId(); }

// Writes the values with commas between them; the fold clears `first` after each one. Booleans
// come out as 1 or 0, so join(3, true) is "3,1", and no values give an empty string. Commas inside
// a text are not escaped.
template <typename... T>
std::string join(const T&... values) {
  std::ostringstream out;
  out.precision(9);  // floats with every digit a single-precision value needs
  bool first = true;
  ((out << (first ? "" : ",") << values, first = false), ...);
  return out.str();
}

}  // namespace

// ------------------------------------------------------------------ CallLog

void CallLog::add(std::string name, std::string args) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The thread id is taken here, on the caller's thread, so a test can check which thread made
    // the call.
    calls_.push_back({std::move(name), std::move(args), currentThread()});
  }
  // Wakes every waiter, since each may be waiting for a different name; done after unlocking so
  // that they can take the mutex at once.
  cv_.notify_all();
}

// A copy, so the caller can walk it while other threads go on logging.
std::vector<SessionCall> CallLog::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<SessionCall> CallLog::calls(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SessionCall> out;
  for (const auto& c : calls_)
    if (c.name == name) out.push_back(c);
  return out;
}

// Takes no lock of its own: calls(name) locks the mutex, which is not recursive, so locking here
// too would deadlock.
size_t CallLog::count(const std::string& name) const { return calls(name).size(); }

std::vector<std::string> CallLog::names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.name);
  return out;
}

void CallLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

// Waits for n calls in the log altogether, not n further ones: calls made before the wait count,
// and clear() sets the tally back to zero. With n already reached, or 0, it returns true at once.
bool CallLog::waitFor(const std::string& name, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t k = 0;
    for (const auto& c : calls_) k += c.name == name;
    return k >= n;
  });
}

// ------------------------------------------------------------------ FakePhone

// The thread that delivers callbacks. It only touches this object, so the
// phone may be destroyed on it (the last controller reference can go there):
// the phone then detaches the thread, which ends after its current task.
struct FakePhone::Worker {
  // Guards tasks and stopping. The thread member is used only by the phone's constructor and
  // destructor.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::thread thread;

  // Holds a shared reference by value, so the mutex and queue outlive the phone when its
  // destructor detaches this thread.
  static void run(std::shared_ptr<Worker> self) {
    std::unique_lock<std::mutex> lock(self->mutex);
    for (;;) {
      self->cv.wait(lock, [&] { return self->stopping || !self->tasks.empty(); });
      // An empty queue after the wait means stopping was set.
      if (self->tasks.empty()) return;
      auto task = std::move(self->tasks.front());
      self->tasks.pop_front();
      // The task runs unlocked, so it can queue further callbacks through callBack, which takes
      // the same mutex.
      lock.unlock();
      task();
      // Lets go of the listener before locking again. This may be the last reference and bring the
      // phone's destructor onto this thread, which locks the same mutex.
      task = nullptr;
      lock.lock();
    }
  }
};

FakePhone::FakePhone() : worker_(std::make_shared<Worker>()) {
  // Started in the body, once worker_ is set; the thread gets its own copy of the pointer.
  worker_->thread = std::thread(&Worker::run, worker_);
}

// Callbacks still queued are dropped, while one that is already running is finished first, unless
// the destructor itself runs inside it.
FakePhone::~FakePhone() {
  {
    std::lock_guard<std::mutex> lock(worker_->mutex);
    worker_->stopping = true;
    worker_->tasks.clear();
  }
  worker_->cv.notify_all();
  // A thread cannot join itself, so a phone destroyed from within a callback detaches it instead.
  if (worker_->thread.get_id() == std::this_thread::get_id())
    worker_->thread.detach();
  else
    worker_->thread.join();
}

// This getter and those below copy under the mutex, because Init may run on another thread than
// the test's.
bool FakePhone::initCalled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return init_;
}
kd_phone_interface::KdDataParam FakePhone::data() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}
kd_phone_interface::KdVideoParam FakePhone::video() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return video_;
}
kd_phone_interface::KdSysParam FakePhone::sys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sys_;
}
kd_phone_interface::KdOutParam FakePhone::out() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}
// The returned reference keeps the listener alive for its holder even if Uninit drops the phone's
// own.
std::shared_ptr<kd_phone_interface::IKDPhoneNotic> FakePhone::notic() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notic_;
}

// Queues fn for the worker thread, in order of arrival. False when there is no listener (before a
// successful Init, or after Uninit) or the phone is being destroyed. The task holds its own
// reference, so a callback queued before Uninit still reaches the listener after it.
bool FakePhone::callBack(std::function<void(kd_phone_interface::IKDPhoneNotic&)> fn) {
  auto n = notic();
  if (!n) return false;
  {
    std::lock_guard<std::mutex> lock(worker_->mutex);
    if (worker_->stopping) return false;
    worker_->tasks.push_back([n, fn = std::move(fn)] { fn(*n); });
  }
  worker_->cv.notify_all();
  return true;
}

// True once fn has returned on the worker. Calling it from inside a callback would block the very
// thread it waits for until the timeout. After a timeout fn may still run, so whatever it refers
// to has to live longer than this call.
bool FakePhone::callBackAndWait(std::function<void(kd_phone_interface::IKDPhoneNotic&)> fn,
                                std::chrono::milliseconds timeout) {
  // Shared between this call and the task, as either may end first. The copy kept here also means
  // that a dropped task shows as a timeout: the promise is not broken while this call waits.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  if (!callBack([fn = std::move(fn), done](kd_phone_interface::IKDPhoneNotic& n) {
        fn(n);
        done->set_value();
      }))
    return false;
  return future.wait_for(timeout) == std::future_status::ready;
}

// When this returns true, the listener has already handled OnPlayNotic with the given size.
bool FakePhone::play(int width, int height) {
  return callBackAndWait([=](kd_phone_interface::IKDPhoneNotic& n) {
    n.OnPlayNotic(0, 0, 48000, 2, width, height, 1024, 30, 0);
  });
}

int FakePhone::Init(std::shared_ptr<kd_phone_interface::IKDPhoneNotic> notic, kd_phone_interface::KdDataParam* data,
                    kd_phone_interface::KdVideoParam* video, kd_phone_interface::KdSysParam* sys,
                    kd_phone_interface::KdOutParam* out) {
  // Read once, so that the log, the stored listener and the return value agree even if a test
  // changes initResult meanwhile.
  const int result = initResult.load();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    init_ = true;
    // Parameters are kept even when Init is set to fail, so a test can inspect a refused attempt.
    // A null pointer leaves the earlier value.
    if (data) data_ = *data;
    if (video) video_ = *video;
    if (sys) sys_ = *sys;
    if (out) out_ = *out;
    // A failed Init stores no listener, so callBack has nobody to call and returns false, unless
    // an earlier Init succeeded.
    if (result == 0) notic_ = std::move(notic);
  }
  // Logged last, so a test that waits for "Init" finds the parameters and the listener in place.
  add("Init", join(result));
  return result;
}

int FakePhone::Uninit() {
  // Takes the listener out of the phone under the lock but releases it when the function returns.
  // Its destructor then runs without the mutex held and may call back into this phone.
  std::shared_ptr<kd_phone_interface::IKDPhoneNotic> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped = std::move(notic_);
  }
  add("Uninit");
  return 0;
}

int FakePhone::Start() {
  add("Start");
  // Runs inside the call, after the log entry, so a test can deliver callbacks before Start has
  // returned. It may also set startResult, which is read afterwards.
  if (duringStart) duringStart(*this);
  return startResult.load();
}

int FakePhone::UpdateAccessKey(const char* ak, const char* sk) {
  // Lengths only: the record may end up in a test's output.
  add("UpdateAccessKey", join(ak ? std::strlen(ak) : 0, sk ? std::strlen(sk) : 0));
  // One shared result for this and the remaining calls that return a value: setting otherResult
  // changes what all of them answer.
  return otherResult.load();
}
int FakePhone::ClearSessionCache() {
  add("ClearSessionCache");
  return otherResult.load();
}
int FakePhone::StartShow(kd_phone_interface::HWND, const int*, int rotation) {
  // The window handle and the int pointer are left out of the record.
  add("StartShow", join(rotation));
  return otherResult.load();
}
int FakePhone::StartOut() {
  add("StartOut");
  return otherResult.load();
}
int FakePhone::SetOutSize(int width, int height) {
  add("SetOutSize", join(width, height));
  return otherResult.load();
}
int FakePhone::SetCameraCapture(std::shared_ptr<capture::ICacpInterface> capture,
                                const kd_phone_interface::CameraEncodeParam*) {
  // Pointers are logged as 1 for present or 0 for null, since an address would differ from run to
  // run.
  add("SetCameraCapture", join(capture != nullptr));
  return otherResult.load();
}
int FakePhone::SetMicCapture(std::shared_ptr<capture::ICacpInterface> capture) {
  add("SetMicCapture", join(capture != nullptr));
  return otherResult.load();
}

namespace {
// Action and count, then x,y pairs: action 0 with points (10, 20) and (30, 40) gives
// "0,2,10,20,30,40". If either array is null, the action and count stand alone.
std::string points(int action, const int* xs, const int* ys, int count) {
  std::ostringstream out;
  out << action << "," << count;
  for (int i = 0; i < count && xs && ys; ++i) out << "," << xs[i] << "," << ys[i];
  return out.str();
}
}  // namespace

int FakePhone::SendTouchMulti(int action, int* xs, int* ys, int count) {
  add("SendTouchMulti", points(action, xs, ys, count));
  return otherResult.load();
}
int FakePhone::SendTouch(int action, int* xs, int* ys, int count) {
  add("SendTouch", points(action, xs, ys, count));
  return otherResult.load();
}
// Records the points and leaves them unconverted, so the caller goes on with the coordinates it
// passed in.
void FakePhone::ConvertTouchPoints(int action, int* xs, int* ys, int* count) {
  add("ConvertTouchPoints", points(action, xs, ys, count ? *count : 0));
}
int FakePhone::SendMouse(int code, bool flag) {
  add("SendMouse", join(code, flag));
  return otherResult.load();
}
int FakePhone::SendMouseWheel(int delta) {
  add("SendMouseWheel", join(delta));
  return otherResult.load();
}
int FakePhone::SendMouseMove(int dx, int dy) {
  add("SendMouseMove", join(dx, dy));
  return otherResult.load();
}
int FakePhone::SendKey(bool down, uint32_t key) {
  add("SendKey", join(down, key));
  return otherResult.load();
}
int FakePhone::OnWindowMessage(kd_phone_interface::HWND, uint32_t message, WPARAM wParam, LPARAM lParam, char* out,
                               uint32_t outSize) {
  // Leaves the caller an empty string instead of whatever its buffer held; a null or zero-sized
  // buffer is not touched.
  if (out && outSize) out[0] = '\0';
  add("OnWindowMessage", join(message, wParam, lParam));
  return otherResult.load();
}
int FakePhone::SendControlKey(int key) {
  add("SendControlKey", join(key));
  return otherResult.load();
}
int FakePhone::SendVolume(bool up) {
  add("SendVolume", join(up));
  return otherResult.load();
}
int FakePhone::SendLocation(float v1, float v2, float v3, float v4, float v5, float v6, float v7, float v8) {
  add("SendLocation", join(v1, v2, v3, v4, v5, v6, v7, v8));
  return otherResult.load();
}
int FakePhone::SendSensor(int type, float v1, float v2, float v3) {
  add("SendSensor", join(type, v1, v2, v3));
  return otherResult.load();
}
int FakePhone::SendMsgTrans(const char* service, const char* message) {
  // A null char pointer must not reach the stream or a std::string. It is logged as an empty text,
  // so the log does not tell the two apart.
  add("SendMsgTrans", join(service ? service : "", message ? message : ""));
  return otherResult.load();
}
int FakePhone::SendCopyString(const char* text) {
  add("SendCopyString", text ? text : "");
  return otherResult.load();
}
int FakePhone::SendInputString(const char* text) {
  add("SendInputString", text ? text : "");
  return otherResult.load();
}
int FakePhone::SendPlayControl(bool playVideo, bool playAudio) {
  add("SendPlayControl", join(playVideo, playAudio));
  return otherResult.load();
}
int FakePhone::SetVideoParam(int fps, int bitrate, int width, int height) {
  add("SetVideoParam", join(fps, bitrate, width, height));
  return otherResult.load();
}
int FakePhone::SetRotation(int rotation, int value) {
  add("SetRotation", join(rotation, value));
  return otherResult.load();
}
int FakePhone::SetInputMode(int mode) {
  add("SetInputMode", join(mode));
  return otherResult.load();
}
int FakePhone::ChangeIsp(int ispCode) {
  add("ChangeIsp", join(ispCode));
  return otherResult.load();
}

// ------------------------------------------------------------------ FakePhoneFactory

FakePhoneFactory::FakePhoneFactory() {
  // Captures this, so the factory object must stay alive and in place while it is installed. With
  // `refuse` set it returns null, as a connection that cannot be made.
  PadControl::setConnectionFactory([this]() -> std::shared_ptr<kd_phone_interface::IKDPhoneInterface> {
    if (refuse.load()) return nullptr;
    auto phone = std::make_shared<FakePhone>();
    // Sets the phone up before the code under test or phones() can see it, and runs without the
    // lock, so it may call the factory's own methods.
    if (prepare) prepare(*phone);
    std::lock_guard<std::mutex> lock(mutex_);
    phones_.push_back(phone);
    return phone;
  });
}

// Removes the hook that points at this object; a connection made later would otherwise call into a
// destroyed factory.
FakePhoneFactory::~FakePhoneFactory() { PadControl::setConnectionFactory(nullptr); }

// The factory shares ownership of its phones, so their logs can still be read after the controller
// has let go of them.
std::vector<std::shared_ptr<FakePhone>> FakePhoneFactory::phones() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return phones_;
}
size_t FakePhoneFactory::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return phones_.size();
}
std::shared_ptr<FakePhone> FakePhoneFactory::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return phones_.empty() ? nullptr : phones_.back();
}

// ------------------------------------------------------------------ RecordingPad

void RecordingPad::start2() { add("start2"); }
void RecordingPad::stop2() { add("stop2"); }
// Logged and then passed on, so PadBase's own handling still runs. The overrides that do not call
// PadBase leave just a record.
void RecordingPad::pauseVideo() {
  add("pauseVideo");
  PadBase::pauseVideo();
}
void RecordingPad::resumeVideo() {
  add("resumeVideo");
  PadBase::resumeVideo();
}
void RecordingPad::SendPlayControlReq(bool pause, bool preview) {
  // Kept here because PadBase is not called, and set before the log entry so that a test waiting
  // for that entry sees the new state.
  m_paused = pause;
  add("SendPlayControlReq", join(pause, preview));
}
void RecordingPad::sendKeyCode(int key) { add("sendKeyCode", join(key)); }
void RecordingPad::sendKeyEvent(int action, int key) { add("sendKeyEvent", join(action, key)); }
void RecordingPad::sendInputString(const std::string& text, bool flag) { add("sendInputString", join(text, flag)); }
void RecordingPad::sendTouchEvent(int action, int x, int y, int width, int height) {
  add("sendTouchEvent", join(action, x, y, width, height));
}
void RecordingPad::shake() { add("shake"); }
// The question itself is logged too, so queries show up among the names() a test compares.
bool RecordingPad::isConnected() {
  add("isConnected");
  return connected.load();
}
std::string RecordingPad::getInfoText() {
  add("getInfoText");
  return infoText;
}
bool RecordingPad::sendImeString(const std::string& text, bool flag) {
  add("sendImeString", join(text, flag));
  return imeResult.load();
}
void RecordingPad::copyToRemote(const std::string& text) { add("copyToRemote", text); }
void RecordingPad::setScreenMode(int mode) { add("setScreenMode", join(mode)); }
void RecordingPad::setPadCardItem(PadCardBase* card) {
  add("setPadCardItem", join(card != nullptr));
  PadBase::setPadCardItem(card);
}
PadCardBase* RecordingPad::getPadCardItem() {
  add("getPadCardItem");
  return PadBase::getPadCardItem();
}
void RecordingPad::setVideoRenderSink(VideoRenderSink* sink) {
  add("setVideoRenderSink", join(sink != nullptr));
  // The sink is stored in the double and not handed to PadBase.
  sink_ = sink;
}
void RecordingPad::updateCardControls() {
  add("updateCardControls");
  PadBase::updateCardControls();
}
void RecordingPad::setPadForm(PadFormBase* window) {
  add("setPadForm", join(window != nullptr));
  PadBase::setPadForm(window);
}
void RecordingPad::setCardScale(int scale) { add("setCardScale", join(scale)); }
void RecordingPad::OnTouchEvent(int action, int pointerCount, float x, float y) {
  add("OnTouchEvent", join(action, pointerCount, x, y));
}
void RecordingPad::switchToLargeFlow() { add("switchToLargeFlow"); }
void RecordingPad::switchToPreview() { add("switchToPreview"); }

// ------------------------------------------------------------------ RecordingPadForm

bool RecordingPadForm::Open() {
  // Centring and showing need a native window, so a failed Create ends here with false.
  if (!Create(nullptr, className.c_str(), WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0, false))
    return false;
  CenterWindow();
  ShowWindow(true, true);
  return true;
}

std::wstring RecordingPadForm::GetWindowId() const {
  // A form with equipmentId 42 is "42"; one without pad information is "0".
  return padInfo ? std::to_wstring(padInfo->equipmentId) : std::wstring(L"0");
}

std::wstring RecordingPadForm::GetSkinFile() { return utf8ToWide(VX_DOUBLES_SKIN); }

// The test owns the double: the native window goes, the object stays.
void RecordingPadForm::OnFinalMessage(HWND hWnd) { ui::Window::OnFinalMessage(hWnd); }

void RecordingPadForm::onStreamConnected() { add("onStreamConnected"); }
void RecordingPadForm::onError(int code, const std::wstring& message, PadBase* controller) {
  // The controller is recorded as present or not: code 5 with the message "lost" and a controller
  // gives "5,lost,1".
  add("onError", join(code, wideToUtf8(message), controller != nullptr));
}
void RecordingPadForm::onSessionPlaying() { add("onSessionPlaying"); }
void RecordingPadForm::onErrorCb(int code) { add("onErrorCb", join(code)); }
void RecordingPadForm::onRemoteClipboard(const std::string& text) { add("onRemoteClipboard", text); }
void RecordingPadForm::onScreenRotation(int rotation) { add("onScreenRotation", join(rotation)); }
void RecordingPadForm::onDelay(int delay) { add("onDelay", join(delay)); }
void RecordingPadForm::OnClick(const std::wstring& name) { add("OnClick", wideToUtf8(name)); }
void RecordingPadForm::pasteText(const std::string& text) { add("pasteText", text); }
void RecordingPadForm::syncText(const std::string& text) { add("syncText", text); }
void RecordingPadForm::onTouchEvent(int action, int x, int y, int width, int height, int wheelDelta) {
  add("onTouchEvent", join(action, x, y, width, height, wheelDelta));
}
int RecordingPadForm::getScreenMode() {
  add("getScreenMode");
  // Loaded atomically, as are the display and view pointers below, so a test may change the answer
  // while another thread asks. The pointers are not owned here.
  return screenMode.load();
}
VideoRenderSink* RecordingPadForm::getDisplay() {
  add("getDisplay");
  return display.load();
}
VideoDisplay* RecordingPadForm::getVideoDisplay() {
  add("getVideoDisplay");
  return videoDisplay.load();
}
PadView* RecordingPadForm::getPadView() {
  add("getPadView");
  return padView.load();
}
void RecordingPadForm::sendTextToPad(const std::string& text, const std::string& code) {
  add("sendTextToPad", join(text, code));
}
void RecordingPadForm::sendText(const std::string& text) { add("sendText", text); }
std::string RecordingPadForm::getPadCode() {
  add("getPadCode");
  return padCode;
}
std::shared_ptr<PadInfo> RecordingPadForm::getPadInfo() {
  add("getPadInfo");
  return padInfo;
}

// ------------------------------------------------------------------ RecordingCard

ui::Control* RecordingCard::getDisplayBox() {
  add("getDisplayBox");
  return displayBox.load();
}
// Nothing is redrawn or faded; the card merely notes that it was asked to.
void RecordingCard::updateControls() { add("updateControls"); }
void RecordingCard::SetFadeVisible(bool visible) { add("SetFadeVisible", join(visible)); }

// ------------------------------------------------------------------ RecordingSink

void RecordingSink::onFrame(const std::shared_ptr<VideoFrame>& frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts every frame, including those dropped below. With keep at 2, five frames leave a count
    // of 5 and the last two in frames_; a keep of 0 holds on to all of them.
    ++count_;
    frames_.push_back({frame, currentThread()});
    while (keep && frames_.size() > keep) frames_.pop_front();
  }
  cv_.notify_all();
  // Called on the delivering thread after the lock is released, so the hook can use count() or
  // last(). A waiter may wake before the hook has run.
  if (hook) hook(frame);
}

size_t RecordingSink::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

// Copies the list but shares the frames, which stay alive as long as the caller holds them.
std::vector<RecordingSink::Frame> RecordingSink::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {frames_.begin(), frames_.end()};
}

std::shared_ptr<VideoFrame> RecordingSink::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.empty() ? nullptr : frames_.back().frame;
}

// Goes by the running count, not by the frames still held, so it can wait for more frames than
// `keep` allows.
bool RecordingSink::waitForFrames(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
}

}  // namespace vxtest
