// Microphone capture for camera and microphone redirection: the default input
// device, recorded as interleaved 16-bit samples, encoded to AAC-LC and handed
// to a callback one unit at a time.
//
// Threads: init, start, stop and destruction run on the owner's thread (the UI
// thread in the program), one at a time. The callback runs on the audio
// back end's thread for every encoded unit (kind 1), and once on the thread
// that calls start, inside start, for the configuration header (kind 0). It is
// called with the capture's lock held, so it must not call back into the
// capture. After stop returns the callback is never called again.
//
// The encoder is FFmpeg's own AAC-LC encoder, configured to behave as the
// encoder this capture was first written for: 1024 frames per encoder call,
// 768 bytes a channel at most per unit, a bit rate per channel, raw units
// without ADTS. Error texts keep their wording, including those that name
// that encoder.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Receiver of encoded units: (kind, data, size). The data is valid only
// during the call.
using MediaDataCallback = std::function<void(int kind, const uint8_t* data, int size)>;

// The audio device calls the capture makes, so tests can feed known samples.
// Codes are PortAudio's: 0 is success, a negative value an error whose text
// errorText gives.
class AudioBackend {
 public:
  // One buffer of `frames` frames of interleaved 16-bit samples, on the back
  // end's audio thread; `input` may be null when the device lost input.
  using StreamCallback = void (*)(const int16_t* input, unsigned long frames, void* user);

  virtual ~AudioBackend() = default;
  virtual int initialize() = 0;
  virtual void terminate() = 0;
  virtual std::string errorText(int code) = 0;
  // A negative value when there is no input device.
  virtual int defaultInputDevice() = 0;
  virtual double defaultLowInputLatency(int device) = 0;
  // An input-only stream of 16-bit samples on `device`, clipping off, calling
  // `callback` with exactly `framesPerBuffer` frames a buffer once started.
  virtual int openStream(void** stream, int device, int channels, double latency, double sampleRate,
                         unsigned long framesPerBuffer, StreamCallback callback, void* user) = 0;
  virtual int startStream(void* stream) = 0;
  // Returns once no callback of the stream runs any more.
  virtual int stopStream(void* stream) = 0;
  virtual int closeStream(void* stream) = 0;
};

// PortAudio.
std::unique_ptr<AudioBackend> makePortAudioBackend();

class AudioCapture {
 public:
  // A null back end means PortAudio.
  explicit AudioCapture(std::unique_ptr<AudioBackend> backend = nullptr);
  ~AudioCapture();

  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // Initialises the audio back end and opens the encoder (bitrate is over all
  // channels). A repeated init stops a running capture and closes what the
  // earlier init opened first.
  bool init(int sampleRate, int channels, int bitrate);
  // Records from the default input device and sends the ADTS header as kind 0
  // through `callback` before returning true.
  bool start(MediaDataCallback callback);
  // Does nothing when not running.
  void stop();
  std::string getLastError() const;

  bool isRunning() const { return running_.load(); }
  // Samples over all channels per encoder call, and the largest unit; 0 before init.
  unsigned getInputSamples() const { return inputSamples_; }
  unsigned getMaxOutputBytes() const { return maxOutputBytes_; }

  // The 7-byte ADTS header (AAC-LC, no CRC) announcing frames of
  // maxOutputBytes + 7 bytes; the sampling-frequency index follows sampleRate.
  static std::array<uint8_t, 7> adtsHeader(int sampleRate, int channels, unsigned maxOutputBytes);

 private:
  struct Encoder;

  static void onStream(const int16_t* input, unsigned long frames, void* user);
  void encodeBuffer(const int16_t* input, unsigned long frames);
  void closeEncoder();
  void setError(std::string text);

  std::unique_ptr<AudioBackend> backend_;
  void* stream_ = nullptr;
  std::unique_ptr<Encoder> encoder_;
  MediaDataCallback callback_;
  int sampleRate_ = 0;
  int channels_ = 0;
  int bitrate_ = 0;
  unsigned inputSamples_ = 0;
  unsigned maxOutputBytes_ = 0;
  bool backendReady_ = false;
  // Read by the audio thread before it takes the lock.
  std::atomic<bool> running_{false};
  mutable std::mutex errorMutex_;
  std::string lastError_;
  // Guards start, stop and each encoder call.
  std::mutex mutex_;
};
