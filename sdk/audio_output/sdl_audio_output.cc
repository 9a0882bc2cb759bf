#include "sdk/audio_output/sdl_audio_output.h"

#include <SDL2/SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "sdk/base/base.h"

namespace audio_output_interface {

namespace {

struct SampleFormat {
  SDL_AudioFormat sdl;
  int bytes;
};

SampleFormat FormatOf(int code) {
  switch (code) {
    case 0: return {AUDIO_U8, 1};
    case 1: return {AUDIO_S8, 1};
    case 2: return {AUDIO_U16LSB, 2};
    case 3: return {AUDIO_S16LSB, 2};
    case 4: return {AUDIO_S32LSB, 4};
    case 5: return {AUDIO_F32LSB, 4};
    default: return {AUDIO_S16LSB, 2};
  }
}

void SDLCALL AudioCallback(void* user, Uint8* stream, int len) {
  static_cast<CSDLAudioOutput*>(user)->OnAudioCallback(stream, len);
}

// ALSA writes a line to stderr about every card and device it does not find
// when SDL opens a device (eight for every open that fails on a machine
// without sound devices); those lines go to the log instead. The handler
// is libasound's one for the process, so every user of it there (SDL here,
// PortAudio for the microphone) is quiet from the first start of the audio
// system on.
void AlsaToLog(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof(text), fmt ? fmt : "", args);
  va_end(args);
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[AUDIOOUTPUT]alsa %s:%d %s (%d): %s", file ? file : "", line,
                 function ? function : "", err, text);
}

void RouteAlsaMessagesToLog() {
  // Only when SDL took ALSA (it loads the library by this name): a process
  // that plays through another sound server does not load it for this.
  // The reference taken here keeps it loaded for the handler's sake.
  void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (alsa == nullptr) return;
  using ErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
  using SetHandler = int (*)(ErrorHandler);
  auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler"));
  if (set != nullptr) set(AlsaToLog);
}

int SDLCALL StartSdlAudio(void*) {
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[AUDIOOUTPUT]SDL_Init");
  // SDL's start only loads the sound libraries; ALSA speaks up when a
  // device is opened, after this.
  const int result = SDL_InitSubSystem(SDL_INIT_TIMER | SDL_INIT_AUDIO);
  RouteAlsaMessagesToLog();
  return result;
}

bool InitSdlAudioOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (SDL_WasInit(SDL_INIT_TIMER | SDL_INIT_AUDIO) == (SDL_INIT_TIMER | SDL_INIT_AUDIO)) return;
    // Starting a subsystem gives the starting thread an error buffer that SDL
    // frees only when one of its own threads ends; the caller may be any
    // thread and may end first, so the start runs on a short SDL thread.
    SDL_Thread* starter = SDL_CreateThread(StartSdlAudio, "AudioStart", nullptr);
    if (starter)
      SDL_WaitThread(starter, nullptr);
    else
      StartSdlAudio(nullptr);
  });
  return SDL_WasInit(SDL_INIT_AUDIO) != 0;
}

}  // namespace

CSDLAudioOutput::CSDLAudioOutput() : m_clock([] { return base::GetClockTimeMs(); }) {}

CSDLAudioOutput::~CSDLAudioOutput() {
  Stop();
  std::lock_guard<std::mutex> q(m_queueLock);
  m_playQueue.clear();
  std::lock_guard<std::mutex> f(m_freeLock);
  m_freeList.clear();
}

int CSDLAudioOutput::Init(uint8_t channels, uint16_t samples_per_callback, int sample_rate, int sample_format,
                          unsigned int max_blocks, unsigned int prebuffer_blocks) {
  int expected = 0;
  if (!m_nState.compare_exchange_strong(expected, 1)) return -1;
  const bool started = InitSdlAudioOnce();
  bool ok = started;
  // The wait limit divides by the rate; zero samples per callback would
  // leave SDL nothing to ask for.
  if (samples_per_callback == 0 || sample_rate <= 0 || channels == 0 || max_blocks < prebuffer_blocks) ok = false;
  // No audio system, or one that knows no playback device: the machine
  // cannot play sound at all, which is not this output's failure.
  bool noDevice = !started;
  uint32_t id = 0;
  if (ok) {
    const SampleFormat fmt = FormatOf(sample_format);
    SDL_AudioSpec want{};
    want.freq = sample_rate;
    want.format = fmt.sdl;
    want.channels = channels;
    want.silence = 0;
    want.samples = samples_per_callback;
    want.size = static_cast<Uint32>(channels) * samples_per_callback * fmt.bytes;
    want.callback = AudioCallback;
    want.userdata = this;
    id = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
    if (id == 0) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[AUDIOOUTPUT]can't open audio:%s", SDL_GetError());
      ok = false;
      noDevice = SDL_GetNumAudioDevices(0) == 0;
    }
  }
  if (!ok) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[AUDIOOUTPUT]audio output init failed%s",
                   noDevice ? ": no playback device" : "");
    m_nState.store(0);
    return noDevice ? kNoPlaybackDevice : -1;
  }
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_nDeviceId = id;
    m_nMaxBlocks = max_blocks;
    m_nPrebufferBlocks = prebuffer_blocks;
    // The time the pre-buffer's blocks take to play: blocks x samples per
    // block, in milliseconds at the rate.
    m_nWaitLimitMs = static_cast<int64_t>(prebuffer_blocks) * samples_per_callback * 1000 / sample_rate;
    m_nDropInterval = 0;
    m_nDropCounter = 0;
  }
  base::LogWrite(base::LOG_LEVEL_INFO, "[AUDIOOUTPUT]audio output init succ");
  m_nState.store(2);
  return 0;
}

int CSDLAudioOutput::PushPcm(codec_interface::CAudioDecodeOutParam* pcm) {
  if (m_nState.load() != 2 || pcm == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    const size_t limit = m_nMaxBlocks == 0 ? 0 : 2 * static_cast<size_t>(m_nMaxBlocks) - 1;
    if (m_playQueue.size() >= limit) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[AUDIOOUTPUT]audio buf is full");
      return -1;
    }
  }
  std::shared_ptr<PcmBufInfo> block;
  {
    std::lock_guard<std::mutex> lock(m_freeLock);
    if (!m_freeList.empty()) {
      block = std::move(m_freeList.front());
      m_freeList.pop_front();
    } else {
      block = std::make_shared<PcmBufInfo>();
    }
    const int n = std::clamp(pcm->count, 0, codec_interface::kMaxOutEntries);
    block->buffers.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const auto& entry = pcm->data[i];
      const size_t size = entry.data != nullptr && entry.size > 0 ? static_cast<size_t>(entry.size) : 0;
      block->buffers[i].resize(size);
      if (size > 0) std::memcpy(block->buffers[i].data(), entry.data, size);
    }
    block->read_offset = 0;
    block->timestamp_ms = m_clock();
  }
  std::lock_guard<std::mutex> lock(m_queueLock);
  m_playQueue.push_back(std::move(block));
  if (m_playQueue.size() == static_cast<size_t>(m_nMaxBlocks) + 1) m_nDropInterval = static_cast<int>(m_nMaxBlocks / 2);
  return 0;
}

void CSDLAudioOutput::OnAudioCallback(uint8_t* stream, int len) {
  SDL_memset(stream, 0, static_cast<size_t>(len));
  std::lock_guard<std::mutex> lock(m_queueLock);
  if (m_playQueue.empty()) {
    m_bWaiting = true;
    return;
  }
  if (m_bWaiting) {
    const int64_t age = m_clock() - m_playQueue.front()->timestamp_ms;
    if (m_playQueue.size() < m_nPrebufferBlocks && age < m_nWaitLimitMs) return;
    m_bWaiting = false;
  }
  if (!m_playQueue.empty() && m_nDropInterval > 0 && m_nDropCounter == m_nDropInterval) {
    {
      std::lock_guard<std::mutex> free_lock(m_freeLock);
      m_freeList.push_back(std::move(m_playQueue.front()));
    }
    m_playQueue.pop_front();
    m_nDropCounter = 0;
    m_nDropInterval = m_playQueue.size() > m_nMaxBlocks
                          ? static_cast<int>(m_nMaxBlocks / (m_playQueue.size() - m_nMaxBlocks + 1))
                          : 0;
  }
  int written = 0;
  while (written < len && !m_playQueue.empty()) {
    PcmBufInfo& block = *m_playQueue.front();
    int skip = block.read_offset;
    for (const auto& buf : block.buffers) {
      const int size = static_cast<int>(buf.size());
      if (skip >= size) {
        skip -= size;
        continue;
      }
      const int n = std::min(size - skip, len - written);
      SDL_memcpy(stream + written, buf.data() + skip, static_cast<size_t>(n));
      written += n;
      block.read_offset += n;
      skip = 0;
      if (written == len) break;
    }
    int total = 0;
    for (const auto& buf : block.buffers) total += static_cast<int>(buf.size());
    if (block.read_offset >= total) {
      {
        std::lock_guard<std::mutex> free_lock(m_freeLock);
        m_freeList.push_back(std::move(m_playQueue.front()));
      }
      m_playQueue.pop_front();
      if (m_nDropInterval > 0) ++m_nDropCounter;
    }
  }
}

void CSDLAudioOutput::Play() {
  if (m_nState.load() == 2 && m_nDeviceId != 0) SDL_PauseAudioDevice(m_nDeviceId, 0);
}

void CSDLAudioOutput::Pause() {
  if (m_nState.load() == 2 && m_nDeviceId != 0) SDL_PauseAudioDevice(m_nDeviceId, 1);
}

int CSDLAudioOutput::Stop() {
  int expected = 2;
  if (!m_nState.compare_exchange_strong(expected, 3)) return 0;
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_playQueue.clear();
    id = m_nDeviceId;
  }
  {
    std::lock_guard<std::mutex> lock(m_freeLock);
    m_freeList.clear();
  }
  // Closing waits for a running callback; it must not hold our locks then.
  if (id != 0) SDL_CloseAudioDevice(id);
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_nDeviceId = 0;
  }
  base::LogWrite(base::LOG_LEVEL_INFO, "[AUDIOOUTPUT]audio stop play");
  m_nState.store(0);
  return 0;
}

size_t CSDLAudioOutput::QueueSize() {
  std::lock_guard<std::mutex> lock(m_queueLock);
  return m_playQueue.size();
}

int CSDLAudioOutput::DropInterval() {
  std::lock_guard<std::mutex> lock(m_queueLock);
  return m_nDropInterval;
}

std::shared_ptr<IAudioOutputInterface> IAudioOutputInterface::CreateAudioOutput() {
  return std::make_shared<CSDLAudioOutput>();
}

bool IAudioOutputInterface::StartAudioSystem() { return InitSdlAudioOnce(); }

}  // namespace audio_output_interface
