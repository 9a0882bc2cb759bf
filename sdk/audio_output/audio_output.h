// Public interface of the audio output library: plays decoded PCM on the
// default playback device through SDL2, with a queue of PCM blocks between
// the pushing thread and SDL's audio thread (pre-buffering, a hard limit and
// dropping when the queue runs long).
//
// Init, PushPcm, Play, Pause and Stop come from one thread (the facade's
// audio decode thread); SDL pulls the PCM on its own audio thread. The
// destructor stops the output.
#pragma once

#include <cstdint>
#include <memory>

#include "sdk/codec/codec.h"

#define AUDIO_OUTPUT_API __attribute__((visibility("default")))

namespace audio_output_interface {

// Sample format codes of Init: 0 U8, 1 S8, 2 U16LSB, 3 S16LSB, 4 S32LSB,
// 5 F32LSB; any other value is S16LSB.
class AUDIO_OUTPUT_API IAudioOutputInterface {
 public:
  IAudioOutputInterface() = default;
  IAudioOutputInterface(const IAudioOutputInterface&) = default;
  IAudioOutputInterface& operator=(const IAudioOutputInterface&) = default;

  // Init's answer when the machine has no playback device (or no audio
  // system at all) to open.
  static constexpr int kNoPlaybackDevice = -2;
  // Opens the device, paused. 0, kNoPlaybackDevice, or -1 (also when not
  // idle, when samples_per_callback is 0 or when the maximum is below the
  // pre-buffer).
  virtual int Init(uint8_t channels, uint16_t samples_per_callback, int sample_rate, int sample_format,
                   unsigned int max_blocks, unsigned int prebuffer_blocks) = 0;
  // Queues a copy of the record's entries as one block. 0, or -1 when not
  // ready or when the queue is full (the block is lost).
  virtual int PushPcm(codec_interface::CAudioDecodeOutParam* pcm) = 0;
  virtual void Play() = 0;
  virtual void Pause() = 0;
  virtual int Stop() = 0;
  virtual ~IAudioOutputInterface() = default;

  static std::shared_ptr<IAudioOutputInterface> CreateAudioOutput();
  // Starts the audio system for the process, as the first Init otherwise
  // does, without opening a device. Its start can take long (it looks for
  // the desktop's message bus and, finding none, tries to start one in a new
  // process), so a program calls this early, away from a user's action.
  // True when the audio system runs. Any thread; once per process.
  static bool StartAudioSystem();
};

}  // namespace audio_output_interface
