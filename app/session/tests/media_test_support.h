// Shared by the capture and sender tests: an audio back end that plays given
// samples from its own thread, camera files made at test time, decoders for
// what the captures produce, a recording external sender and deadlines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/session/audio_capture.h"
#include "app/session/cloud_phone_sender.h"

namespace mediatest {

// What a FakeAudioBackend did and what it should do; shared with the test,
// which keeps it after handing the back end to a capture.
struct FakeAudioState {
  // Played in buffers of the stream's size; a short last buffer is dropped.
  std::vector<int16_t> pcm;
  bool loop = false;    // start again at the end instead of going quiet
  bool paced = false;   // one buffer per buffer duration, as a device does
  bool hasDevice = true;
  int initError = 0, openError = 0, startError = 0;

  std::atomic<int> opened{0}, started{0}, stopped{0}, closed{0}, terminated{0};
  std::atomic<int> buffersPlayed{0};
  std::atomic<bool> inCallback{false};
  std::atomic<bool> finished{false};  // the whole pcm was played once (not looping)
  unsigned long framesPerBuffer = 0;
  int channels = 0;
  double sampleRate = 0;
};

// A microphone that keeps playing a 500 ms tone (44100 Hz, two channels) at
// a device's pace.
std::shared_ptr<FakeAudioState> ToneMicrophone();

class FakeAudioBackend : public AudioBackend {
 public:
  explicit FakeAudioBackend(std::shared_ptr<FakeAudioState> state) : state_(std::move(state)) {}
  ~FakeAudioBackend() override;
  int initialize() override { return state_->initError; }
  void terminate() override { ++state_->terminated; }
  std::string errorText(int code) override { return "fake error " + std::to_string(code); }
  int defaultInputDevice() override { return state_->hasDevice ? 0 : -1; }
  double defaultLowInputLatency(int) override { return 0.01; }
  int openStream(void** stream, int device, int channels, double latency, double sampleRate,
                 unsigned long framesPerBuffer, StreamCallback callback, void* user) override;
  int startStream(void* stream) override;
  int stopStream(void* stream) override;
  int closeStream(void* stream) override;

 private:
  void play();

  std::shared_ptr<FakeAudioState> state_;
  StreamCallback callback_ = nullptr;
  void* user_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A video file of `frames` pictures streams::PictureI420(width, height, i)
// at `fps`, in a temporary folder that lives as long as the process.
std::string MakeCameraFile(int width, int height, int frames, int fps);

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> luma;  // width x height
};
// Decodes H.264 units (Annex B, in order) to pictures.
std::vector<Picture> DecodeH264(const std::vector<std::vector<uint8_t>>& units);
// Mean absolute difference of two luma planes of one size.
double LumaDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// Decodes raw AAC units with the configuration a 7-byte ADTS header gives,
// to interleaved 16-bit samples; *channels and *rate report what the header said.
std::vector<int16_t> DecodeAac(const std::vector<uint8_t>& adts, const std::vector<std::vector<uint8_t>>& units,
                               int* channels, int* rate);

// Type of the first NAL unit in Annex B data (-1 when there is no start code).
int NalType(const std::vector<uint8_t>& unit);

struct Unit {
  bool audio = false;
  int kind = 0;
  std::vector<uint8_t> data;
};

// A recording receiver of units, usable as a capture callback or as the
// external sender. Video calls can be held inside the sender.
class Recorder : public IDataSender {
 public:
  int sendAudio(int kind, const uint8_t* data, int size) override { return record(true, kind, data, size); }
  int sendVideo(int kind, const uint8_t* data, int size) override { return record(false, kind, data, size); }
  MediaDataCallback callback(bool audio) {
    return [this, audio](int kind, const uint8_t* data, int size) { record(audio, kind, data, size); };
  }

  // Waits (bounded) until `pred` holds over the recorded units.
  bool waitFor(const std::function<bool(const std::vector<Unit>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<Unit> units();
  size_t count(bool audio, int kind);

  // The answer for the first unit of a given (audio, kind); later ones get 0.
  void refuseFirst(bool audio, int kind, int code);
  // While set, video calls stay inside the sender until released.
  void holdVideo(bool hold);
  bool waitUntilHeld(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // From now on every call counts as late.
  void markStopped() { stopped_ = true; }
  int lateCalls() const { return late_; }

 private:
  int record(bool audio, int kind, const uint8_t* data, int size);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Unit> units_;
  struct Refusal {
    bool audio;
    int kind, code;
    bool used;
  };
  std::vector<Refusal> refusals_;
  bool hold_ = false;
  bool held_ = false;
  std::atomic<bool> stopped_{false};
  std::atomic<int> late_{0};
};

// Waits (bounded, polling) until `pred` holds.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs `fn` on a thread of its own; when it has not returned within `limit`
// the whole test program fails at once with `what` (a deadlock cannot be
// unwound).
void MustReturnWithin(const char* what, std::chrono::milliseconds limit, std::function<void()> fn);

}  // namespace mediatest
