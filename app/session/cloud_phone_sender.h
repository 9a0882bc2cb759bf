// Camera and microphone redirection to a cloud phone: one microphone capture
// (AAC, 128000 bit/s) and one camera capture (H.264, 30 frames/s, 2000000
// bit/s) whose units go, unchanged, to an external sender.
//
// Threads: setExternalSender, init, start, stop and destruction run on the
// owner's thread (the phone window's UI thread). The external sender is
// called on the audio thread and on the camera's capture thread, one call at
// a time under this object's lock; it must not call back into this object.
// It receives the audio configuration header (audio kind 0) first, when
// start succeeds, and nothing after stop returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/session/audio_capture.h"
#include "app/session/camera_capture.h"

// Receiver of encoded camera and microphone units. Kinds are those of
// AudioCapture and CameraCapture; the data is valid only during the call.
// Returns 0 when the unit was accepted, otherwise an error code.
class IDataSender {
 public:
  virtual ~IDataSender() = default;
  virtual int sendAudio(int kind, const uint8_t* data, int size) = 0;
  virtual int sendVideo(int kind, const uint8_t* data, int size) = 0;
};

class CloudPhoneSender {
 public:
  static constexpr int kAudioBitrate = 128000;
  static constexpr int kVideoFps = 30;
  static constexpr int kVideoBitrate = 2000000;

  // A null audio back end means PortAudio; a non-empty camera source opens
  // that video file in place of the camera index.
  explicit CloudPhoneSender(std::unique_ptr<AudioBackend> audioBackend = nullptr, std::string cameraSource = {});
  ~CloudPhoneSender();

  CloudPhoneSender(const CloudPhoneSender&) = delete;
  CloudPhoneSender& operator=(const CloudPhoneSender&) = delete;

  // Not owned; the caller keeps it alive while this object exists.
  void setExternalSender(IDataSender* sender);
  bool init(int cameraIndex, int width, int height, int sampleRate, int channels);
  bool start();
  void stop();
  std::string getLastError() const;
  bool isRunning() const;

 private:
  void onAudioData(int kind, const uint8_t* data, int size);
  void onVideoData(int kind, const uint8_t* data, int size);
  void handOver(bool audio, int kind, const uint8_t* data, int size);

  AudioCapture audio_;
  CameraCapture camera_;
  IDataSender* sender_ = nullptr;
  bool running_ = false;
  // Between the checks of start and its outcome: units then wait for the
  // outcome, except the audio header, which arrives on start's own thread
  // and is kept for the moment running is set.
  bool starting_ = false;
  std::vector<uint8_t> pendingHeader_;
  std::string lastError_;
  // Guards start, stop and every hand-over to the sender.
  mutable std::mutex mutex_;
  std::condition_variable started_;
};
