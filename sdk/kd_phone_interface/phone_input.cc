// Input to the phone: touches with their window mapping, mouse, keys with
// the pressed-key list, typed text, control keys and the plain forwarders.
#include <algorithm>
#include <cstring>
#include <vector>

#include "sdk/base/base.h"
#include "sdk/kd_phone_interface/phone_control.h"

namespace kd_phone_interface {

namespace {

// Touch actions as the callers pass them. Other values are not refused: they are mapped and sent
// like a move, but without the check for a preceding press.
constexpr int kActionPress = 0;
constexpr int kActionLift = 1;
constexpr int kActionMove = 2;

// Keeps the low eight bits, so codes above 127 turn negative: 158 becomes -98, the same bit
// pattern.
int8_t KeyByte(int phoneCode) { return static_cast<int8_t>(static_cast<uint8_t>(phoneCode)); }

}  // namespace

// Maps window points into the video picture and returns how many it wrote; outX and outY need room
// for count entries. A lift carries no position, so each of its points becomes (-1, -1) without a
// look at the rectangle. For other actions, points outside the rectangle are left out and the rest
// close up, so an output index need not match its input index.
int MapTouchPoints(int action, const int* xs, const int* ys, int count, const int rect[4],
                   int rotation, int videoWidth, int videoHeight, int* outX, int* outY) {
  int n = 0;
  if (action == kActionLift) {
    for (int i = 0; i < count; ++i, ++n) {
      outX[n] = -1;
      outY[n] = -1;
    }
    return n;
  }
  const int left = rect[0], top = rect[1], right = rect[2], bottom = rect[3];
  // An empty rectangle or stream has no point to map to.
  if (right <= left || bottom <= top || videoWidth <= 0 || videoHeight <= 0) return 0;
  const int w = videoWidth, h = videoHeight;
  for (int i = 0; i < count; ++i) {
    const int x = xs[i], y = ys[i];
    // Both edges count as inside, so a point on the right or bottom edge can map to the full width
    // or height.
    if (x < left || x > right || y < top || y > bottom) continue;
    // Scales from rectangle to picture: with a rectangle 360 wide at left 100 and a video 720
    // wide, x = 190 gives 2 * 90 = 180. The fraction is cut off.
    const int px = static_cast<int>(static_cast<float>(w) / static_cast<float>(right - left) *
                                    static_cast<float>(x - left));
    const int py = static_cast<int>(static_cast<float>(h) / static_cast<float>(bottom - top) *
                                    static_cast<float>(y - top));
    int rx = px, ry = py;
    // Turns the scaled point back into the unrotated picture. With w = 720, h = 1280 and the point
    // (180, 320), rotation 1 gives (540, 320), 2 gives (540, 960) and 3 gives (180, 960). The
    // multiplication has to come before the integer division: 720 * 320 / 1280 is 180, but 320 /
    // 1280 alone would be 0.
    switch (rotation) {
      case 1:
        rx = w - w * py / h;
        ry = h * px / w;
        break;
      case 2:
        rx = w - px;
        ry = h - py;
        break;
      case 3:
        rx = w * py / h;
        ry = h - h * px / w;
        break;
      default:
        break;
    }
    outX[n] = rx;
    outY[n] = ry;
    ++n;
  }
  return n;
}

// Sends touches given in window coordinates. Returns -1 when refused, 0 when there is nothing to
// send, and otherwise the data layer's result. touch_down_, shared with SendTouch, records whether
// a press went out, and moves without one are dropped quietly.
int CKDPhoneControl::SendTouchMulti(int action, int* xs, int* ys, int count) {
  auto out = OutParam();
  auto video = VideoParam();
  if (!ReadyAndPlaying() || count < 0 || !out || !video) return -1;
  auto layer = Data();
  if (!layer) return -1;
  if (!touch_down_.load() && action == kActionMove) return 0;
  // Without points only a lift is accepted. It goes out ahead of the null check, so xs and ys may
  // be null here.
  if (count == 0) {
    if (action != kActionLift) return -1;
    return layer->SendInTouchReq(action, xs, ys, 0);
  }
  if (xs == nullptr || ys == nullptr) return -1;
  // The SDK draws no window in this case and so has no rectangle to map through: coordinates go
  // out as given. A lift overwrites the caller's arrays with -1.
  if (!out->renderInWindow) {
    if (action == kActionLift) {
      std::fill(xs, xs + count, -1);
      std::fill(ys, ys + count, -1);
      touch_down_.store(false);
    } else if (action == kActionPress) {
      touch_down_.store(true);
    }
    return layer->SendInTouchReq(action, xs, ys, count);
  }
  int rect[4];
  int rotation;
  {
    // Rectangle and rotation are copied under one lock so that they belong together; the mapping
    // then runs without holding it.
    std::lock_guard<std::mutex> lock(display_mutex_);
    std::memcpy(rect, display_rect_, sizeof(rect));
    rotation = display_rotation_;
  }
  int w, h;
  {
    std::lock_guard<std::mutex> lock(video_param_mutex_);
    // Tested again under the lock, since the record may have gone since the check at the top.
    if (!video_param_) return -1;
    w = video_param_->width;
    h = video_param_->height;
  }
  // Nothing can be mapped into an empty rectangle; refuse before dividing.
  if (action != kActionLift && (rect[2] <= rect[0] || rect[3] <= rect[1])) return -1;
  // Mapping into separate buffers leaves the caller's arrays unchanged on this path.
  std::vector<int> mx(static_cast<size_t>(count)), my(static_cast<size_t>(count));
  const int n = MapTouchPoints(action, xs, ys, count, rect, rotation, w, h, mx.data(), my.data());
  // All points fell outside the picture. Returning before touch_down_ changes means that a press
  // beside the picture does not start a touch, and the moves after it are dropped as well.
  if (n == 0) return 0;
  if (action == kActionPress)
    touch_down_.store(true);
  else if (action == kActionLift)
    touch_down_.store(false);
  return layer->SendInTouchReq(action, mx.data(), my.data(), n);
}

// Sends coordinates unmapped, for callers that already have them in the phone's terms, for
// instance from ConvertTouchPoints. A lift overwrites the caller's arrays with -1.
int CKDPhoneControl::SendTouch(int action, int* xs, int* ys, int count) {
  if (!ReadyAndPlaying() || count < 0) return -1;
  auto layer = Data();
  if (!layer) return -1;
  if (!touch_down_.load() && action == kActionMove) return 0;
  if (count > 0 && (xs == nullptr || ys == nullptr)) return -1;
  if (action == kActionLift) {
    if (count > 0) {
      std::fill(xs, xs + count, -1);
      std::fill(ys, ys + count, -1);
    }
    touch_down_.store(false);
  } else if (action == kActionPress) {
    touch_down_.store(true);
  }
  return layer->SendInTouchReq(action, xs, ys, count);
}

// Does the mapping of SendTouchMulti in place, without sending and without looking at touch_down_.
// When a precondition fails, the arrays and count stay as they were. With window rendering, count
// becomes the number of points inside the rectangle, possibly 0, and entries past it keep their
// old values.
void CKDPhoneControl::ConvertTouchPoints(int action, int* xs, int* ys, int* count) {
  auto out = OutParam();
  if (!out || count == nullptr || *count <= 0 || xs == nullptr || ys == nullptr) return;
  int w, h;
  {
    std::lock_guard<std::mutex> lock(video_param_mutex_);
    if (!video_param_) return;
    w = video_param_->width;
    h = video_param_->height;
  }
  if (!out->renderInWindow) {
    if (action == kActionLift) {
      std::fill(xs, xs + *count, -1);
      std::fill(ys, ys + *count, -1);
    }
    return;
  }
  int rect[4];
  int rotation;
  {
    std::lock_guard<std::mutex> lock(display_mutex_);
    std::memcpy(rect, display_rect_, sizeof(rect));
    rotation = display_rotation_;
  }
  std::vector<int> mx(static_cast<size_t>(*count)), my(static_cast<size_t>(*count));
  const int n = MapTouchPoints(action, xs, ys, *count, rect, rotation, w, h, mx.data(), my.data());
  std::copy(mx.begin(), mx.begin() + n, xs);
  std::copy(my.begin(), my.begin() + n, ys);
  *count = n;
}

int CKDPhoneControl::SendMouse(int code, bool flag) {
  auto layer = Data();
  if (!ReadyAndPlaying() || !layer) return -1;
  return layer->SendInMouseReq(code, flag);
}

int CKDPhoneControl::SendMouseWheel(int delta) {
  auto layer = Data();
  if (!ReadyAndPlaying() || !layer) return -1;
  return layer->SendInMouseWheelReq(delta);
}

// mouseDpi is a factor in tenths: 10 leaves the movement alone, 15 turns 7 into 105 / 10 = 10.
// Division cuts toward zero, so -7 becomes -10. Without system parameters the factor is 10.
int CKDPhoneControl::SendMouseMove(int dx, int dy) {
  auto layer = Data();
  if (!ReadyAndPlaying() || !layer) return -1;
  auto sys = SysParam();
  const int dpi = sys ? sys->mouseDpi : 10;
  if (dpi != 10) {
    dx = dx * dpi / 10;
    dy = dy * dpi / 10;
  }
  // The request takes 16-bit values, so the scaled movement must lie within -32768 to 32767 to
  // arrive intact.
  return layer->SendInMouseMoveReq(static_cast<int16_t>(dx), static_cast<int16_t>(dy));
}

// Forwards a Windows key as a phone key, or returns -1 if it is held back. pressed_keys_ lists the
// keys whose press was forwarded. It decides which releases must still pass once a text field on
// the phone has taken the focus.
int CKDPhoneControl::SendKey(bool down, uint32_t key) {
  auto layer = Data();
  if (!ReadyAndPlaying() || !layer) return -1;
  bool held = false;
  if (!down) {
    std::lock_guard<std::mutex> lock(keys_mutex_);
    // Looked up for releases only. A key pressed before the text field got the focus has to be
    // released on the phone too, or it would stay down there.
    held = std::find(pressed_keys_.begin(), pressed_keys_.end(), key) != pressed_keys_.end();
  }
  const bool text_field = text_input_active_.load();
  // While the phone's text field has the focus, a session without PC text
  // input passes only releases of keys it forwarded before.
  if (input_mode_.load() == 0 && text_field && !held) return -1;
  if (text_field && !held && IsCharacterKey(key)) {
    auto context = InputContext();
    const bool ctrl = context && context->IsControlKeyDown();
    // The character arrives as text through OnWindowMessage; Ctrl+key
    // combinations still go as keys.
    if (!ctrl) return -1;
  }
  // Only the low byte selects the phone key, while pressed_keys_ stores the full value; press and
  // release must therefore pass the same value.
  const uint8_t phone = GetAndroidKeyCodeWithWinKey(static_cast<uint8_t>(key & 0xFF));
  if (phone == kNoPhoneKey) return -1;
  {
    // A repeated press adds the key again, and one release removes all its entries: three presses
    // of 0x41 leave three entries, the release none. The list changes before the request is sent,
    // whatever the request then returns.
    std::lock_guard<std::mutex> lock(keys_mutex_);
    if (down)
      pressed_keys_.push_back(key);
    else
      pressed_keys_.erase(std::remove(pressed_keys_.begin(), pressed_keys_.end(), key),
                          pressed_keys_.end());
  }
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[KD_PHONE_INTERFACE]send key [0x%X]->[0x%X] [%d]", key,
                 static_cast<unsigned>(phone), down ? 1 : 0);
  return layer->SendInKeyReq(KeyByte(phone), down);
}

// Turns window messages into text for the phone's focused field. Returns 0 for messages it
// ignores, -1 if the session is not playing or a finished composition is empty, and otherwise the
// result of sending. After a successful send, out receives a copy of the text.
int CKDPhoneControl::OnWindowMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM,
                                     char* out, uint32_t outSize) {
  auto layer = Data();
  if (!ReadyAndPlaying() || !layer) return -1;
  if (input_mode_.load() == 0) return 0;
  if (!text_input_active_.load()) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]Cloud phone do not in input char status");
    return 0;
  }
  if (message == WM_CHAR) {
    // Only printable ASCII is taken from WM_CHAR. Control characters such as Backspace (8) are
    // left to SendKey, which passes their keys even while a text field has the focus.
    if (wParam < 32 || wParam > 126) return 0;
    const char text[2] = {static_cast<char>(wParam), '\0'};
    const int result = layer->SendInputStringReq(text);
    // The copy needs room for one character and its terminator, hence at least two bytes.
    if (result == 0 && out != nullptr && outSize > 1) {
      out[0] = text[0];
      out[1] = '\0';
      out[outSize - 1] = '\0';
    }
    // Typed text stays out of the log.
    base::LogWrite(base::LOG_LEVEL_DEBUG, "[KD_PHONE_INTERFACE]input char [1 byte]");
    return result;
  }
  if (message == WM_IME_ENDCOMPOSITION) {
    auto context = InputContext();
    if (!context || !context->GetCompositionResult(window, &ime_buffer_)) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]Get IME context failed");
      return 0;
    }
    if (ime_buffer_.empty()) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]Get IME input failed");
      return -1;
    }
    base::LogWrite(base::LOG_LEVEL_DEBUG, "[KD_PHONE_INTERFACE]input str [%zu bytes]",
                   ime_buffer_.size());
    // The desktop's input method commits UTF-8 already.
    const int result = layer->SendInputStringReq(ime_buffer_.c_str());
    if (result == 0 && out != nullptr && outSize > 1) {
      // The limit counts bytes, not characters, and keeps one for the terminator: 6 bytes of text
      // with outSize 5 give 4 bytes and a zero.
      const size_t n = std::min<size_t>(ime_buffer_.size(), outSize - 1);
      std::memcpy(out, ime_buffer_.data(), n);
      out[n] = '\0';
      out[outSize - 1] = '\0';
    }
    // Committed text is not kept in the member once it has been handed on.
    ime_buffer_.clear();
    return result;
  }
  // Interim compositions are expected and send nothing, since the text is taken when composition
  // ends. The check stands before the log line so that they are not reported as unknown.
  if (message == WM_IME_COMPOSITION) return 0;
  base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]Unknown msg[%d]", static_cast<int>(message));
  return 0;
}

// Sends a press and then a release of a phone key code, bypassing the Windows key table and
// pressed_keys_. If the press fails, no release follows. Any failure becomes -1. It checks only
// for a data layer, so callers test ReadyAndPlaying first, as SendControlKey and SendVolume do.
int CKDPhoneControl::SendKeyPressRelease(int phoneCode) {
  auto layer = Data();
  if (!layer) return -1;
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[KD_PHONE_INTERFACE]Send android key[%d]", phoneCode);
  if (layer->SendInKeyReq(KeyByte(phoneCode), true) != 0) return -1;
  return layer->SendInKeyReq(KeyByte(phoneCode), false) == 0 ? 0 : -1;
}

int CKDPhoneControl::SendControlKey(int key) {
  if (!ReadyAndPlaying() || !Data()) return -1;
  const std::string tag = Tag();
  int code;
  const char* name;
  switch (key) {
    case 0: code = kPhoneKeyHome; name = "HOMEPAGE"; break;
    case 1: code = kPhoneKeyBack; name = "BACK"; break;
    case 2: code = kPhoneKeyMenu; name = "MENU"; break;
    // Leaves before code and name are read, as neither has a value for an unknown key.
    default: return -1;
  }
  base::LogWrite(base::LOG_LEVEL_INFO, "[KD_PHONE_INTERFACE][%s][%p]Send android control key[%s]",
                 tag.c_str(), static_cast<void*>(this), name);
  return SendKeyPressRelease(code);
}

int CKDPhoneControl::SendVolume(bool up) {
  if (!ReadyAndPlaying() || !Data()) return -1;
  const std::string tag = Tag();
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[KD_PHONE_INTERFACE][%s][%p]Send android Volume [%s]",
                 tag.c_str(), static_cast<void*>(this), up ? "up" : "down");
  return SendKeyPressRelease(up ? kPhoneKeyVolumeUp : kPhoneKeyVolumeDown);
}

// Passes the eight values on in the order given, without a range check.
int CKDPhoneControl::SendLocation(float v1, float v2, float v3, float v4, float v5, float v6,
                                  float v7, float v8) {
  auto layer = Data();
  if (!ReadyAndPlaying() || !layer) return -1;
  return layer->SendInLocationReq(v1, v2, v3, v4, v5, v6, v7, v8);
}

int CKDPhoneControl::SendSensor(int type, float v1, float v2, float v3) {
  auto layer = Data();
  if (!ReadyAndPlaying() || !layer) return -1;
  return layer->SendInSensorReq(type, v1, v2, v3);
}

// Both strings are required; a null one is refused with -1 before it reaches the data layer.
int CKDPhoneControl::SendMsgTrans(const char* service, const char* message) {
  auto layer = Data();
  if (!ReadyAndPlaying() || !layer || service == nullptr || message == nullptr) return -1;
  return layer->SendMsgTransReq(service, message);
}

int CKDPhoneControl::SendCopyString(const char* text) {
  auto layer = Data();
  if (!ReadyAndPlaying() || !layer || text == nullptr) return -1;
  return layer->SendCopyStringReq(text);
}

// Sends text whatever the input mode and whether or not a text field has the focus, unlike
// OnWindowMessage, which checks both.
int CKDPhoneControl::SendInputString(const char* text) {
  auto layer = Data();
  if (!ReadyAndPlaying() || !layer || text == nullptr) return -1;
  return layer->SendInputStringReq(text);
}

int CKDPhoneControl::SetVideoParam(int fps, int bitrate, int width, int height) {
  auto layer = Data();
  if (!ReadyAndPlaying() || !layer) return -1;
  return layer->SendSetVideoParamReq(fps, bitrate, width, height);
}

int CKDPhoneControl::SetRotation(int rotation, int value) {
  auto layer = Data();
  if (!ReadyAndPlaying() || !layer) return -1;
  return layer->SendSetRotationReq(rotation, value);
}

// Mode 2 is known only on this side: the phone is told 0, but 2 is stored, so SendKey and
// OnWindowMessage treat PC text input as on.
int CKDPhoneControl::SetInputMode(int mode) {
  auto layer = Data();
  if (!ReadyAndPlaying() || !layer) return -1;
  const int result = layer->SendInputModeReq(mode == 2 ? 0 : mode);
  // Stored only after the request succeeded; a failed one leaves the earlier mode in force.
  if (result == 0) input_mode_.store(mode);
  return result;
}

int CKDPhoneControl::ChangeIsp(int ispCode) {
  auto layer = Data();
  if (!ReadyAndPlaying() || !layer) return -1;
  return layer->ChangeIsp(ispCode);
}

// A copy taken under the lock, in order of pressing. A key that repeated appears more than once.
std::vector<uint32_t> CKDPhoneControl::PressedKeys() {
  std::lock_guard<std::mutex> lock(keys_mutex_);
  return pressed_keys_;
}

}  // namespace kd_phone_interface
