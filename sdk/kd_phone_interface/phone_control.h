// The session object behind IKDPhoneInterface, and the pieces it is made of.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/codec/codec.h"
#include "sdk/kd_phone_interface/kd_phone_interface.h"

namespace audio_output_interface {
class IAudioOutputInterface;
}
namespace video_output_interface {
class IVideoOutputInterface;
}

namespace kd_phone_interface {

constexpr char kSdkVersionText[] = "1.20.0";
constexpr uint8_t kNoPhoneKey = 240;

// Phone key codes of the control and volume keys.
constexpr int kPhoneKeyHome = 172;
constexpr int kPhoneKeyBack = 158;
constexpr int kPhoneKeyMenu = 139;
constexpr int kPhoneKeyVolumeDown = 114;
constexpr int kPhoneKeyVolumeUp = 115;

// The most audio outputs the sessions of one process keep open.
constexpr int kMaxAudioOutputs = 8;

// Wall-clock milliseconds since 1970 (the data layer's timing marks use the
// same clock).
int64_t NowMs();

// Whether a virtual-key code stands for a character (its text comes through
// the window's character messages while the phone has a text field).
bool IsCharacterKey(uint32_t key);

// The process's input context (may be null).
std::shared_ptr<IKDInputContext> InputContext();

// Makes the data-layer object of a new session. Tests replace it; null
// restores the real one.
using DataFactory = std::function<std::shared_ptr<kd_data_interface::IKDInternalDataInterface>()>;
void SetDataFactoryForTest(DataFactory factory);
std::shared_ptr<kd_data_interface::IKDInternalDataInterface> CreateDataLayer();

// Hardware-decode answers, probed once per process and codec. Tests replace
// the probe; null restores CheckHardwareDecode.
using HwProbe = std::function<bool(codec_interface::CodecType)>;
void SetHwProbeForTest(HwProbe probe);
bool HardwareDecodeSupported(int videoFormat);

// Window coordinates to phone coordinates for one touch: the rectangle
// (left, top, right, bottom), the video size and the rotation. Points
// outside the rectangle are dropped, a lift becomes (-1, -1) for every
// point. Returns the number written to outX/outY (which hold `count`).
// An empty rectangle drops every point of a press or move.
int MapTouchPoints(int action, const int* xs, const int* ys, int count, const int rect[4],
                   int rotation, int videoWidth, int videoHeight, int* outX, int* outY);

// One encoded packet: 0 a video packet that begins with a parameter set,
// 1 any other video packet, 2 audio.
struct Buff {
  int type = 1;
  std::vector<uint8_t> data;
};
using BuffPtr = std::shared_ptr<Buff>;

// A pool of reusable packet buffers, without limit.
class BuffQueue {
 public:
  BuffPtr PopOrCreate(const std::function<BuffPtr(size_t)>& factory, size_t length);
  void Push(BuffPtr buffer, const std::function<void(const BuffPtr&)>& callback = nullptr);
  void Clear(const std::function<void(const BuffPtr&)>& callback = nullptr);
  size_t Size();

 private:
  std::mutex mutex_;
  std::deque<BuffPtr> queue_;
};

// The Decode thread's buffer for pictures that the decoder cannot hand over
// in place. Kept while pictures keep one size and made anew only when the
// size changes; never zero-filled, since every byte is written before the
// picture is handed on.
class FrameBuffer {
 public:
  // A buffer of exactly `size` bytes (null for 0).
  uint8_t* Get(size_t size);
  void Release();

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

bool IsParameterSetPacket(int videoFormat, const uint8_t* data, size_t length);
// A packet the decoder can start from after packets before it were dropped:
// one that holds a parameter set or an IDR (H.265: IRAP) picture before any
// other picture.
bool IsKeyPacket(int videoFormat, const uint8_t* data, size_t length);
// Packets waiting to be decoded beyond this mean decoding cannot keep up
// (about a second of pictures): what waits is dropped, and decoding goes on
// from the next key packet.
constexpr size_t kMaxQueuedVideoPackets = 30;
codec_interface::CodecType ChooseVideoCodecType(int videoFormat, int decodeMode);

// Largest camera size, in either direction, that the phone may ask for.
constexpr int kMaxCameraSide = 4096;

// The crop that turns a source picture of sw x sh into the aspect of tw x th
// about the centre: the text "crop=W:H:X:Y" (into `text`, terminated) and
// the cropped size. -1, with nothing written, when any size is not positive.
int BuildCropFilter(int sw, int sh, int tw, int th, char* text, size_t textSize, int& cropWidth,
                    int& cropHeight);

// Camera encoder settings: the capture (pixel format and size) turned by a
// quarter turn to suit the phone's rotation and the camera's facing, cropped
// to the aspect of the requested size and scaled to it. `param` is zeroed
// first. -1 when a size is not positive.
int BuildCameraFilter(int pixelFormat, int captureWidth, int captureHeight, int requestWidth,
                      int requestHeight, int facing, int phoneRotation,
                      const CameraEncodeParam& encode, codec_interface::CodecInitParam& param);

class CKDPhoneControl : public IKDPhoneInterface,
                        public kd_data_interface::IKDDataInterfaceNotic,
                        public capture::ICaptureNotify,
                        public std::enable_shared_from_this<CKDPhoneControl> {
 public:
  CKDPhoneControl();
  ~CKDPhoneControl() override;

  // ---- IKDPhoneInterface ----
  int Init(std::shared_ptr<IKDPhoneNotic> notic, KdDataParam* data, KdVideoParam* video,
           KdSysParam* sys, KdOutParam* out) override;
  int Uninit() override;
  int Start() override;
  int UpdateAccessKey(const char* accessKey, const char* secretKey) override;
  int ClearSessionCache() override;
  int StartShow(HWND window, const int* rectangle, int rotation) override;
  int StartOut() override;
  int SetOutSize(int width, int height) override;
  int SetCameraCapture(std::shared_ptr<capture::ICacpInterface> capture,
                       const CameraEncodeParam* param) override;
  int SetMicCapture(std::shared_ptr<capture::ICacpInterface> capture) override;
  int SendTouchMulti(int action, int* xs, int* ys, int count) override;
  int SendTouch(int action, int* xs, int* ys, int count) override;
  void ConvertTouchPoints(int action, int* xs, int* ys, int* count) override;
  int SendMouse(int code, bool flag) override;
  int SendMouseWheel(int delta) override;
  int SendMouseMove(int dx, int dy) override;
  int SendKey(bool down, uint32_t key) override;
  int OnWindowMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam, char* out,
                      uint32_t outSize) override;
  int SendControlKey(int key) override;
  int SendVolume(bool up) override;
  int SendLocation(float v1, float v2, float v3, float v4, float v5, float v6, float v7,
                   float v8) override;
  int SendSensor(int type, float v1, float v2, float v3) override;
  int SendMsgTrans(const char* service, const char* message) override;
  int SendCopyString(const char* text) override;
  int SendInputString(const char* text) override;
  int SendPlayControl(bool playVideo, bool playAudio) override;
  int SetVideoParam(int fps, int bitrate, int width, int height) override;
  int SetRotation(int rotation, int value) override;
  int SetInputMode(int mode) override;
  int ChangeIsp(int ispCode) override;

  // ---- IKDDataInterfaceNotic ----
  void OnError(int code, const char* text) override;
  void OnCredentialNotic(char* accessKey, int accessKeySize, char* secretKey,
                         int secretKeySize) override;
  int OnChooseVideoFormat(const int* formats, int count) override;
  void OnPlayNotic(int code, const char* message, int videoCodec, int bitrate, int fps, int width,
                   int height, int audioCodec, int sampleRate, int channels) override;
  void OnVideoNotic(uint64_t value1, uint64_t value2, const char* data, int length) override;
  void OnAudioNotic(const char* data, int length) override;
  void OnMsgTransRes(int code, const char* service, const char* message) override;
  void OnMsgTransReq(const char* service, const char* message) override;
  void OnSensorNotic(int type, bool on) override;
  void OnClipboardNotic(const char* text) override;
  void OnCursorNotic(int state) override;
  void OnScreenNotic(int rotation, int fps, int bitrate, int width, int height) override;
  void OnPlayControlRes(int code, const char* message) override;
  void OnSetVideoParamRes(int code, const char* message, int fps, int bitrate, int width,
                          int height) override;
  void OnMicNotic(bool open, int samples) override;
  void OnCameraNotic(int type, bool open, int width, int height) override;
  void OnSetRotationRes(int code) override;
  void OnIspListNotic(const kd_data_interface::IspEntry* entries, int count) override;
  void OnIspChangeNotic(int ispCode) override;
  void OnDelayNotic(int delay) override;

  // ---- capture::ICaptureNotify ----
  void OnCaptureData(std::shared_ptr<capture::ICacpInterface> capture, unsigned char* data,
                     int length) override;

  // ---- internal, exposed for tests ----
  int SetPlayVideoParam(int format, int bitrate, int fps, int width, int height);
  int SetPlayAudioParam(int format, int sampleRate, int channels);
  int SetAudioDecoding(bool on);
  int State() const { return state_.load(); }
  bool Playing() const { return playing_.load(); }
  int InputMode() const { return input_mode_.load(); }
  std::shared_ptr<KdSysParam> SysParam();
  std::shared_ptr<KdOutParam> OutParam();
  std::shared_ptr<KdAudioParam> AudioParam();
  std::shared_ptr<KdVideoParam> VideoParam();
  std::vector<uint32_t> PressedKeys();
  bool AudioThreadRunning();

 private:
  struct ThreadRecord {
    std::shared_ptr<CKDPhoneControl> self;
    std::promise<int> started;
  };

  std::shared_ptr<kd_data_interface::IKDInternalDataInterface> Data();
  std::shared_ptr<IKDPhoneNotic> Notic();
  std::string Tag();
  bool ReadyAndPlaying() const { return state_.load() == 2 && playing_.load(); }
  int CheckAndCopyParams(std::shared_ptr<IKDPhoneNotic> notic, KdDataParam* data,
                         KdVideoParam* video, KdSysParam* sys, KdOutParam* out);
  // Tells the program of an error and, with `record`, sends the statistics
  // service an error record of it.
  void ReportError(int code, bool record = true);
  int SendKeyPressRelease(int phoneCode);
  void MarkTime(const char* name);
  int VideoFormat();

  // Decode threads (phone_decode.cc).
  int StartVideoDecodeThread();
  int StartAudioDecodeThread();
  static void ThreadMain(std::unique_ptr<ThreadRecord> record, int CKDPhoneControl::*running,
                         void (CKDPhoneControl::*body)(std::unique_ptr<ThreadRecord>));
  static void DecodeThread(std::unique_ptr<ThreadRecord> record);
  static void AudioDecodeThread(std::unique_ptr<ThreadRecord> record);
  void RunDecode(std::unique_ptr<ThreadRecord> record);
  void RunAudioDecode(std::unique_ptr<ThreadRecord> record);
  int CreateHwDeviceAndWaitStartDecode(const std::shared_ptr<KdOutParam>& out,
                                       codec_interface::CodecType& type, void*& device);
  bool CheckVideoSizeChange(const BuffPtr& packet, int& width, int& height, bool& announce);
  int InitVideoDecoder(void* device);
  int StartVideoOutput();
  void DecodeVideoPackets(std::deque<BuffPtr>& batch, FrameBuffer& frame);
  // Hands the decoded pictures of `result` to the program (StartOut).
  void DeliverFrames(codec_interface::CVideoDecodeOutParam& result, const KdOutParam& out,
                     FrameBuffer& frame);
  void DecodeAudioPackets(std::deque<BuffPtr>& batch,
                          const std::shared_ptr<codec_interface::ICodecInterface>& decoder,
                          const std::shared_ptr<audio_output_interface::IAudioOutputInterface>& output);
  std::shared_ptr<codec_interface::ICodecInterface> CreateAudioDecoder();
  std::shared_ptr<audio_output_interface::IAudioOutputInterface> OpenAudioOutput();
  void StopThread(std::thread& thread, std::atomic<int32_t>& tid);
  // Waits until no thread of the kind runs any more (one let go from inside
  // a callback may still be finishing); false after the start time-out.
  bool WaitThreadsEnded(const int& running);

  std::atomic<int> state_{0};
  std::atomic<bool> playing_{false};

  // Data layer, records and callback; replaced by Init and Uninit.
  std::mutex records_mutex_;
  std::shared_ptr<kd_data_interface::IKDInternalDataInterface> data_;
  std::shared_ptr<KdDataParam> data_param_;
  std::shared_ptr<KdSysParam> sys_param_;
  std::shared_ptr<KdOutParam> out_param_;
  std::shared_ptr<KdAudioParam> audio_param_;
  std::shared_ptr<IKDPhoneNotic> notic_;
  std::string tag_;

  std::mutex video_param_mutex_;
  std::shared_ptr<KdVideoParam> video_param_;

  // Show settings.
  std::mutex display_mutex_;
  int display_rect_[4] = {0, 0, 0, 0};
  int display_rotation_ = 0;
  std::atomic<HWND> window_{nullptr};
  std::atomic<int> output_type_{0};

  std::mutex start_decode_mutex_;
  std::condition_variable start_decode_cv_;
  std::atomic<bool> start_decode_{false};

  std::mutex out_size_mutex_;
  codec_interface::DecodeEasyParam out_size_{};

  // Decoding (guarded by decoder_mutex_ where other threads reach it).
  std::mutex decoder_mutex_;
  std::shared_ptr<codec_interface::ICodecInterface> video_decoder_;
  std::shared_ptr<video_output_interface::IVideoOutputInterface> video_output_;

  BuffQueue pool_param_sets_, pool_video_, pool_audio_;
  std::mutex video_queue_mutex_;
  std::condition_variable video_queue_cv_;
  std::deque<BuffPtr> video_queue_;
  bool video_skip_to_key_ = false;  // under video_queue_mutex_: dropping up to the next key packet
  // With video_queue_mutex_ held: recycles every waiting packet (logging
  // their number and `more` dropped besides).
  void DropQueuedVideo(size_t more);
  std::mutex audio_queue_mutex_;
  std::condition_variable audio_queue_cv_;
  std::deque<BuffPtr> audio_queue_;

  std::thread decode_thread_;
  std::atomic<int32_t> decode_tid_{0};
  std::atomic<bool> video_quit_{false};
  std::mutex audio_control_mutex_;
  std::thread audio_thread_;
  std::atomic<int32_t> audio_tid_{0};
  std::atomic<bool> audio_stop_{false};
  std::atomic<bool> first_frame_{true};
  std::mutex threads_mutex_;
  std::condition_variable threads_cv_;
  int decode_running_ = 0;
  int audio_running_ = 0;
  std::atomic<bool> video_enabled_{true};
  // Counts the changes of video_enabled_, so that the Decode thread sees a
  // switch off and on again even when it never saw the flag off.
  std::atomic<uint32_t> video_switches_{0};

  // Input.
  std::atomic<bool> touch_down_{false};
  std::atomic<int> input_mode_{1};
  std::mutex keys_mutex_;
  std::vector<uint32_t> pressed_keys_;
  std::atomic<bool> text_input_active_{false};
  std::string ime_buffer_;
  std::atomic<int> phone_rotation_{0};

  // Camera and microphone redirection (phone_capture.cc). Each capture
  // buffer is encoded and sent on the capture thread under its mutex.
  void CameraPath(const std::shared_ptr<capture::ICacpInterface>& source,
                  const capture::CaptureInfo& info, const uint8_t* data, int length,
                  const std::shared_ptr<kd_data_interface::IKDInternalDataInterface>& layer);
  void MicPath(const std::shared_ptr<capture::ICacpInterface>& source,
               const capture::CaptureInfo& info, const uint8_t* data, int length,
               const std::shared_ptr<kd_data_interface::IKDInternalDataInterface>& layer);
  int SendCameraParam(const capture::CaptureInfo& info, const uint8_t* packet, int size,
                      const std::shared_ptr<kd_data_interface::IKDInternalDataInterface>& layer);
  int SendMicParam(const capture::CaptureInfo& info,
                   const std::shared_ptr<kd_data_interface::IKDInternalDataInterface>& layer);
  int InitCameraEncoder(const capture::CaptureInfo& info);
  int InitCameraDecoder(const capture::CaptureInfo& info);
  int InitMicEncoder(const capture::CaptureInfo& info);
  // Under camera_mutex_ / mic_mutex_: unregister the capture, drop its
  // codecs and hand the capture back, for the caller to let go once the
  // mutex is released (the last reference closes the device, which waits for
  // a capture thread that may be waiting for that mutex).
  std::shared_ptr<capture::ICacpInterface> DetachCameraLocked();
  std::shared_ptr<capture::ICacpInterface> DetachMicLocked();
  void ReleaseRedirection();

  std::mutex camera_mutex_;
  std::shared_ptr<capture::ICacpInterface> camera_;
  CameraEncodeParam camera_param_;
  bool camera_active_ = false;
  int camera_facing_ = 0;
  int camera_width_ = 0;
  int camera_height_ = 0;
  bool camera_param_sent_ = false;
  std::shared_ptr<codec_interface::ICodecInterface> camera_encoder_;
  std::shared_ptr<codec_interface::ICodecInterface> camera_decoder_;
  std::shared_ptr<std::vector<uint8_t>> camera_frame_;
  std::mutex mic_mutex_;
  std::shared_ptr<capture::ICacpInterface> mic_;
  bool mic_active_ = false;
  int mic_sample_rate_ = 0;
  bool mic_param_sent_ = false;
  std::shared_ptr<codec_interface::ICodecInterface> mic_encoder_;
  std::vector<uint8_t> mic_packet_;
};

}  // namespace kd_phone_interface
