// The SDL2 implementation of the audio output (internal).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/audio_output/audio_output.h"

namespace audio_output_interface {

struct PcmBufInfo {
  std::vector<std::vector<uint8_t>> buffers;
  int read_offset = 0;  // bytes already played, across the buffers in order
  int64_t timestamp_ms = 0;
};

class CSDLAudioOutput : public IAudioOutputInterface {
 public:
  CSDLAudioOutput();
  ~CSDLAudioOutput() override;

  int Init(uint8_t channels, uint16_t samples_per_callback, int sample_rate, int sample_format,
           unsigned int max_blocks, unsigned int prebuffer_blocks) override;
  int PushPcm(codec_interface::CAudioDecodeOutParam* pcm) override;
  void Play() override;
  void Pause() override;
  int Stop() override;

  // SDL's callback body: fills `stream` with `len` bytes.
  void OnAudioCallback(uint8_t* stream, int len);

  // Monotonic milliseconds; tests replace it.
  void SetClockForTesting(std::function<int64_t()> clock) { m_clock = std::move(clock); }
  int64_t WaitLimitMs() const { return m_nWaitLimitMs; }
  size_t QueueSize();
  int DropInterval();

 private:
  std::mutex m_queueLock;
  std::list<std::shared_ptr<PcmBufInfo>> m_playQueue;
  unsigned int m_nMaxBlocks = 0;
  unsigned int m_nPrebufferBlocks = 0;
  int m_nDropInterval = 0;
  int m_nDropCounter = 0;
  int64_t m_nWaitLimitMs = 0;
  bool m_bWaiting = true;
  uint32_t m_nDeviceId = 0;
  std::atomic<int> m_nState{0};
  std::mutex m_freeLock;
  std::list<std::shared_ptr<PcmBufInfo>> m_freeList;
  std::function<int64_t()> m_clock;
};

}  // namespace audio_output_interface
