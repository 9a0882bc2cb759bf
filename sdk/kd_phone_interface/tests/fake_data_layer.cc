/*
 * Turns each request made to the data layer into an entry of one log and answers with a result the
 * test has scripted or a fixed one. Requests go through Record(), which appends under the mutex
 * and wakes WaitForCall(), so a test can check calls made on other threads. Init() also keeps the
 * caller's notice object, which owner() hands to the test until UnInit() drops it. Record() takes
 * the mutex itself, so a method that needs the lock must give it up before recording.
 */
#include "sdk/kd_phone_interface/tests/fake_data_layer.h"

#include <algorithm>

namespace kdtest {

int FakeDataLayer::Record(Call call, int result) {
  {
    // The lock ends with this block, so a waiter woken by the notify below does not run straight
    // into a held mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  cv_.notify_all();
  return result;
}

// Searches the whole log, so a call recorded before the wait began satisfies it at once; clear the
// log first to wait for a new one. The ints are compared as a prefix: {0, 2} matches a touch
// recorded as {0, 2, 5, 6, 7, 8}, and an empty list matches any call of that op.
bool FakeDataLayer::WaitForCall(const std::string& op, const std::vector<int>& ints,
                                std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& c : calls_)
      if (c.op == op && c.ints.size() >= ints.size() && std::equal(ints.begin(), ints.end(), c.ints.begin()))
        return true;
    return false;
  });
}

// The secret key is received but not kept. User id, access key and pad code must not be null,
// since they are assigned to strings; a null base URL becomes empty.
int FakeDataLayer::Init(const char* userId, const char* accessKey, const char*, const char* padCode,
                        int playMode, std::shared_ptr<kd_data_interface::IKDDataInterfaceNotic> owner,
                        const kd_data_interface::KdVideoParam* videoParam,
                        const kd_data_interface::KdDataSystemParam* systemParam, int inputMode,
                        const char* baseUrl) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    user_id = userId;
    access_key = accessKey;
    pad_code = padCode;
    base_url = baseUrl ? baseUrl : "";
    play_mode = playMode;
    input_mode = inputMode;
    // A null record leaves the values of an earlier Init, or the zeroed defaults, in place.
    if (videoParam) video = *videoParam;
    if (systemParam) system = *systemParam;
    // A refused Init keeps no owner, so owner() gives nothing to send notices through unless an
    // earlier Init had succeeded.
    if (init_result == 0) owner_ = std::move(owner);
  }
  return Record({"Init", {}, ""}, init_result);
}

int FakeDataLayer::UnInit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    owner_.reset();
  }
  return Record({"UnInit", {}, ""}, 0);
}

int FakeDataLayer::UpdateAccessKey(const char* a, const char* s) {
  // A refused update is still logged, with empty text, so a test can tell it from one that never
  // arrived.
  if (a == nullptr || s == nullptr || !*a || !*s) return Record({"UpdateAccessKey", {}, ""}, -1);
  return Record({"UpdateAccessKey", {}, a}, 0);
}
int FakeDataLayer::SendInMicParamReq(int format, int sampleRate, int channels) {
  return Record({"SendInMicParamReq", {format, sampleRate, channels}, ""}, media_param_result);
}
int FakeDataLayer::SendInMicDataReq(const void* data, size_t length) {
  // The explicit length keeps zero bytes inside the samples, which a plain C string would cut at.
  return Record({"SendInMicDataReq", {static_cast<int>(length)},
                 std::string(static_cast<const char*>(data), length)}, 0);
}
int FakeDataLayer::SendInCameraParamReq(int format, int width, int height, const char* data,
                                        int length) {
  return Record({"SendInCameraParamReq", {format, width, height, length},
                 std::string(data, static_cast<size_t>(length))}, media_param_result);
}
int FakeDataLayer::SendInCameraDataReq(const void* data, size_t length) {
  return Record({"SendInCameraDataReq", {static_cast<int>(length)},
                 std::string(static_cast<const char*>(data), length)}, 0);
}
int FakeDataLayer::Start() { return Record({"Start", {}, ""}, 0); }
int FakeDataLayer::ClearSessionCache() { return Record({"ClearSessionCache", {}, ""}, 0); }

// Points follow the action and count in pairs: action 0 with (1, 2) and (3, 4) is recorded as {0,
// 2, 1, 2, 3, 4}.
int FakeDataLayer::SendInTouchReq(int action, const int* xs, const int* ys, int count) {
  Call c{"Touch", {action, count}, ""};
  for (int i = 0; i < count; ++i) {
    c.ints.push_back(xs[i]);
    c.ints.push_back(ys[i]);
  }
  return Record(std::move(c), send_result);
}
int FakeDataLayer::SendInMouseReq(int b, bool d) { return Record({"Mouse", {b, d}, ""}, send_result); }
int FakeDataLayer::SendInMouseWheelReq(int d) { return Record({"Wheel", {d}, ""}, send_result); }
int FakeDataLayer::SendInMouseMoveReq(int16_t x, int16_t y) {
  return Record({"MouseMove", {x, y}, ""}, send_result);
}
int FakeDataLayer::SendInKeyReq(int8_t key, bool down) {
  // Phone key codes above 127 arrive negative in an int8_t; going through uint8_t records -98 as
  // 158 again.
  return Record({"Key", {static_cast<uint8_t>(key), down ? 1 : 0}, ""}, send_result);
}
int FakeDataLayer::SendInLocationReq(float, float, float, float, float, float, float, float) {
  return Record({"Location", {}, ""}, send_result);
}
int FakeDataLayer::SendInSensorReq(int type, float, float, float) {
  return Record({"Sensor", {type}, ""}, send_result);
}
int FakeDataLayer::SendMsgTransReq(const char* s, const char* m) {
  return Record({"MsgTrans", {}, std::string(s) + "|" + m}, send_result);
}
int FakeDataLayer::SendCopyStringReq(const char* t) { return Record({"Copy", {}, t}, send_result); }
int FakeDataLayer::SendInputStringReq(const char* t) { return Record({"Input", {}, t}, send_result); }
int FakeDataLayer::SendPlayControlReq(bool v, bool a) {
  return Record({"PlayControl", {v, a}, ""}, send_result);
}
int FakeDataLayer::SendSetVideoParamReq(int f, int b, int w, int h) {
  return Record({"SetVideoParam", {f, b, w, h}, ""}, send_result);
}
int FakeDataLayer::SendSetRotationReq(int r, int v) { return Record({"SetRotation", {r, v}, ""}, send_result); }
int FakeDataLayer::SendInputModeReq(int m) { return Record({"InputMode", {m}, ""}, send_result); }
int FakeDataLayer::ChangeIsp(int c) { return Record({"ChangeIsp", {c}, ""}, send_result); }
// Answers 0 whatever send_result says, so a test that scripts refused sends does not also refuse
// status reports.
int FakeDataLayer::PushStatus(int m, int c, int e, const char*, const char*) {
  return Record({"PushStatus", {m, c, e}, ""}, 0);
}
int FakeDataLayer::SetSdkVersion(const char* v) { return Record({"SetSdkVersion", {}, v}, 0); }
int FakeDataLayer::MarkTime(const char* name, int64_t) { return Record({"MarkTime", {}, name}, 0); }

// Returns a shared copy, so the test calls notices without this mutex held; a notice that sends
// something back ends in Record(), which locks it.
std::shared_ptr<kd_data_interface::IKDDataInterfaceNotic> FakeDataLayer::owner() {
  std::lock_guard<std::mutex> lock(mutex_);
  return owner_;
}

std::vector<Call> FakeDataLayer::Calls(const std::string& op) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (op.empty()) return calls_;
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.op == op) out.push_back(c);
  return out;
}

void FakeDataLayer::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the log is emptied; the owner, the values Init received and the scripted results stay.
  calls_.clear();
}

}  // namespace kdtest
