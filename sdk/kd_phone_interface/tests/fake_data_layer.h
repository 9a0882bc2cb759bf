// A data layer that records what the facade asks of it, for tests that
// drive the facade without a network. The test plays the data layer's part
// by calling the session's notices itself (owner()).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/kd_data_interface/kd_data_interface.h"

namespace kdtest {

struct Call {
  std::string op;
  std::vector<int> ints;
  std::string text;
};

class FakeDataLayer : public kd_data_interface::IKDInternalDataInterface {
 public:
  int Init(const char* userId, const char* accessKey, const char* secretKey, const char* padCode,
           int playMode, std::shared_ptr<kd_data_interface::IKDDataInterfaceNotic> owner,
           const kd_data_interface::KdVideoParam* videoParam,
           const kd_data_interface::KdDataSystemParam* systemParam, int inputMode,
           const char* baseUrl) override;
  int UnInit() override;
  int UpdateAccessKey(const char* accessKey, const char* secretKey) override;
  int Start() override;
  int ClearSessionCache() override;
  int SendInTouchReq(int action, const int* xs, const int* ys, int count) override;
  int SendInMouseReq(int button, bool down) override;
  int SendInMouseWheelReq(int delta) override;
  int SendInMouseMoveReq(int16_t x, int16_t y) override;
  int SendInKeyReq(int8_t key, bool down) override;
  int SendInLocationReq(float, float, float, float, float, float, float, float) override;
  int SendInSensorReq(int type, float, float, float) override;
  int SendMsgTransReq(const char* service, const char* message) override;
  int SendCopyStringReq(const char* text) override;
  int SendInputStringReq(const char* text) override;
  int SendPlayControlReq(bool playVideo, bool playAudio) override;
  int SendSetVideoParamReq(int fps, int bitrate, int width, int height) override;
  // Media sends record their values and bytes (in text).
  int SendInMicParamReq(int format, int sampleRate, int channels) override;
  int SendInMicDataReq(const void* data, size_t length) override;
  int SendInCameraParamReq(int format, int width, int height, const char* data, int length) override;
  int SendInCameraDataReq(const void* data, size_t length) override;
  int SendSetRotationReq(int rotation, int value) override;
  int SendInputModeReq(int inputMode) override;
  int ChangeIsp(int ispCode) override;
  int PushStatus(int metricType, int collectType, int errorCode, const char*, const char*) override;
  int SetSdkVersion(const char* version) override;
  int MarkTime(const char* name, int64_t) override;

  std::shared_ptr<kd_data_interface::IKDDataInterfaceNotic> owner();
  std::vector<Call> Calls(const std::string& op = "");
  void ClearCalls();
  // Waits until a call of `op` with these leading ints was recorded.
  bool WaitForCall(const std::string& op, const std::vector<int>& ints,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Scripted results.
  int init_result = 0;
  int send_result = 0;
  int media_param_result = 0;  // of the camera and microphone parameter messages
  // What Init received.
  std::string user_id, access_key, pad_code, base_url;
  int play_mode = -1, input_mode = -1;
  kd_data_interface::KdVideoParam video{};
  kd_data_interface::KdDataSystemParam system{};

 private:
  int Record(Call call, int result);
  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<kd_data_interface::IKDDataInterfaceNotic> owner_;
  std::vector<Call> calls_;
};

}  // namespace kdtest
