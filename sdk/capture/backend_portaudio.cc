// Microphones through PortAudio. Every input device of every host API is
// one device; PortAudio names no formats, so the listing offers the common
// 16-bit rates and channel counts that the device accepts. Captured blocks
// are copied from PortAudio's callback into a short queue that the capture
// thread reads.
#include <portaudio.h>

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include "sdk/base/base.h"
#include "sdk/capture/backends_module.h"

namespace capture {
namespace detail {

namespace {

constexpr int kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
constexpr size_t kMaxQueued = 64;  // blocks kept while the capture thread is busy

// PortAudio's set-up and tear-down are not safe to run on two threads at once.
std::mutex& PaMutex() {
  static std::mutex* const mu = new std::mutex();
  return *mu;
}

// ALSA and JACK complain on stderr about every absent card and server while
// PortAudio looks for devices; those lines go to our log at debug level.
void AlsaToLog(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[CAPTURE]alsa %s:%d %s (%d): %s", file ? file : "", line,
                 function ? function : "", err, text);
}

void JackToLog(const char* text) {
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[CAPTURE]jack: %s", text ? text : "");
}

// Holds the PortAudio lock with the sound libraries' messages redirected.
class PaScope {
 public:
  PaScope() : lock_(PaMutex()) {
    static std::once_flag jack;
    std::call_once(jack, [] {
      // Nothing else in the process speaks to JACK, so this stays in place.
      jack_set_error_function(JackToLog);
      jack_set_info_function(JackToLog);
    });
    snd_lib_error_set_handler(AlsaToLog);
  }
  // The handler in place before (another part of the process may route
  // ALSA's messages too) comes back.
  ~PaScope() { snd_lib_error_set_handler(previous_); }

 private:
  std::lock_guard<std::mutex> lock_;
  const snd_lib_error_handler_t previous_ = snd_lib_error;
};

struct InputDevice {
  PaDeviceIndex index;
  std::string path;
  std::string name;
  int maxChannels;
  double latency;
};

// Input devices with their ids: "portaudio:<host API>:<device>", and "#n"
// for the n-th repeat of the same text. Needs PortAudio initialised.
std::vector<InputDevice> InputDevices() {
  std::vector<InputDevice> out;
  std::map<std::string, int> seen;
  const PaDeviceIndex count = Pa_GetDeviceCount();
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info == nullptr || info->maxInputChannels <= 0) continue;
    const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
    std::string path = "portaudio:";
    path += api != nullptr && api->name != nullptr ? api->name : "";
    path += ':';
    path += info->name != nullptr ? info->name : "";
    const int repeats = seen[path]++;
    if (repeats > 0) {
      path += '#';
      path += std::to_string(repeats);
    }
    out.push_back({i, path, info->name != nullptr ? info->name : "", info->maxInputChannels,
                   info->defaultLowInputLatency});
  }
  return out;
}

PaSampleFormat SampleFormatFor(int bits) {
  switch (bits) {
    case 8: return paUInt8;
    case 32: return paInt32;
    default: return paInt16;
  }
}

class PaSource final : public Source {
 public:
  ~PaSource() override {
    PaScope scope;
    if (stream_ != nullptr) {
      Pa_CloseStream(stream_);
    }
    if (initialised_) Pa_Terminate();
  }

  static std::unique_ptr<PaSource> Make(const std::string& path, const RawFormat& f,
                                        int samplesPerBuffer, OpenFailure& why, int& code) {
    auto s = std::unique_ptr<PaSource>(new PaSource());
    // Declared after `s`, so the lock is released before a failed source's
    // destructor takes it again.
    PaScope scope;
    PaError err = Pa_Initialize();
    if (err != paNoError) {
      why = OpenFailure::kConnect;
      code = err;
      return nullptr;
    }
    s->initialised_ = true;
    const InputDevice* found = nullptr;
    const std::vector<InputDevice> devices = InputDevices();
    for (const InputDevice& d : devices) {
      if (d.path == path) found = &d;
    }
    if (found == nullptr) {
      why = OpenFailure::kNotFound;
      return nullptr;
    }
    PaStreamParameters in;
    in.device = found->index;
    in.channelCount = f.channels;
    in.sampleFormat = SampleFormatFor(f.bitsPerSample);
    in.suggestedLatency = found->latency;
    in.hostApiSpecificStreamInfo = nullptr;
    const unsigned long frames = samplesPerBuffer > 0 ? static_cast<unsigned long>(samplesPerBuffer)
                                                      : paFramesPerBufferUnspecified;
    s->frameBytes_ = f.channels * (f.bitsPerSample / 8);
    err = Pa_OpenStream(&s->stream_, &in, nullptr, f.samplesPerSec, frames, paClipOff,
                        &PaSource::Callback, s.get());
    if (err != paNoError) {
      s->stream_ = nullptr;
      code = err;
      if (err == paInvalidSampleRate || err == paSampleFormatNotSupported ||
          err == paInvalidChannelCount) {
        base::LogWrite(base::LOG_LEVEL_ERROR,
                       "[CAPTURE]SetFormat channel[%d] SamplesPerSec[%d] BitsPerSample[%d][%s] "
                       "failed",
                       f.channels, f.samplesPerSec, f.bitsPerSample,
                       SubtypeText(f.subtype).c_str());
        why = OpenFailure::kFormat;
      } else {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]Pa_OpenStream failed:%s",
                       Pa_GetErrorText(err));
        why = OpenFailure::kConnect;
      }
      return nullptr;
    }
    return s;
  }

  int Start() override {
    Drop();
    const PaError err = Pa_StartStream(stream_);
    return err == paNoError ? 0 : err;
  }

  int Stop() override {
    const PaError err = Pa_StopStream(stream_);
    Drop();
    return err == paNoError || err == paStreamIsStopped ? 0 : err;
  }

  int Read(unsigned char** data, int* length) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(1), [this] { return wake_ || !queue_.empty(); });
    if (wake_) {
      wake_ = false;
      return 0;
    }
    if (queue_.empty()) return 0;
    current_.swap(queue_.front());
    queue_.pop_front();
    *data = current_.data();
    *length = static_cast<int>(current_.size());
    return 1;
  }

  void Wake() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      wake_ = true;
    }
    cv_.notify_all();
  }

 private:
  PaSource() = default;

  static int Callback(const void* input, void*, unsigned long frames,
                      const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PaSource*>(user);
    if (input == nullptr || frames == 0) return paContinue;
    const auto* bytes = static_cast<const unsigned char*>(input);
    const size_t size = frames * static_cast<size_t>(self->frameBytes_);
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      // A reader that falls behind loses the oldest blocks, not the newest.
      if (self->queue_.size() >= kMaxQueued) self->queue_.pop_front();
      self->queue_.emplace_back(bytes, bytes + size);
    }
    self->cv_.notify_one();
    return paContinue;
  }

  void Drop() {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.clear();
  }

  bool initialised_ = false;
  PaStream* stream_ = nullptr;
  int frameBytes_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wake_ = false;
  std::deque<std::vector<unsigned char>> queue_;
  std::vector<unsigned char> current_;  // the block handed out by the last Read
};

class PortAudio final : public Backend {
 public:
  std::vector<RawDevice> List(bool audio) override {
    std::vector<RawDevice> out;
    if (!audio) return out;
    PaScope scope;
    const PaError err = Pa_Initialize();
    if (err != paNoError) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]Pa_Initialize failed:%s",
                     Pa_GetErrorText(err));
      return out;
    }
    for (const InputDevice& d : InputDevices()) {
      RawDevice raw;
      raw.path = d.path;
      raw.name = d.name;
      for (int channels = 1; channels <= 2 && channels <= d.maxChannels; ++channels) {
        for (int rate : kRates) {
          PaStreamParameters in;
          in.device = d.index;
          in.channelCount = channels;
          in.sampleFormat = paInt16;
          in.suggestedLatency = d.latency;
          in.hostApiSpecificStreamInfo = nullptr;
          if (Pa_IsFormatSupported(&in, nullptr, rate) != paFormatIsSupported) continue;
          RawFormat f;
          f.subtype = kSubtypePCM;
          f.channels = channels;
          f.samplesPerSec = rate;
          f.bitsPerSample = 16;
          f.avgBytesPerSec = rate * channels * 2;
          raw.formats.push_back(f);
        }
      }
      out.push_back(std::move(raw));
    }
    Pa_Terminate();
    return out;
  }

  std::unique_ptr<Source> Open(bool audio, const RawDevice& device, const RawFormat& format,
                               int samplesPerBuffer, OpenFailure& why, int& code) override {
    if (!audio) {
      why = OpenFailure::kNotFound;
      return nullptr;
    }
    return PaSource::Make(device.path, format, samplesPerBuffer, why, code);
  }
};

}  // namespace

Backend* MakePortAudioBackend() {
  static Backend* const backend = new PortAudio();
  return backend;
}

}  // namespace detail
}  // namespace capture
