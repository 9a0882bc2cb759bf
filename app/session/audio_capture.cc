/*
 * Turns microphone input into AAC units. PortAudio hands interleaved 16-bit samples to onBuffer,
 * which passes them through onStream to encodeBuffer, where FFmpeg encodes them and the resulting
 * packets go to the receiver's callback. A successful init has to come before start, because it
 * builds the encoder that start looks for. stop ends the stream but keeps the encoder, so start
 * may follow again without another init. mutex_ keeps start, stop and encoding apart, and running_
 * tells the audio thread whether its buffers are still wanted.
 */
#include "app/session/audio_capture.h"

#include <portaudio.h>

#include <algorithm>
#include <exception>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace {

// What one encoder call takes and the most one unit holds, per channel: an
// AAC frame is 1024 samples, and a raw data block is at most 6144 bits a channel.
constexpr unsigned kFramesPerCall = 1024;
// 6144 bits / 8 = 768 bytes, so a stereo unit may take up to 1536; encodeBuffer drops a larger
// packet.
constexpr unsigned kMaxBytesPerChannel = 768;

// The opaque stream pointer given to the caller is really a Handle, which pairs the PortAudio
// stream with the callback and its user pointer. Start, stop and close cast it back.
class PortAudioBackend : public AudioBackend {
 public:
  int initialize() override { return Pa_Initialize(); }
  void terminate() override { Pa_Terminate(); }
  std::string errorText(int code) override {
    const char* text = Pa_GetErrorText(code);
    return text ? text : "";
  }
  int defaultInputDevice() override { return Pa_GetDefaultInputDevice(); }
  double defaultLowInputLatency(int device) override {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    return info ? info->defaultLowInputLatency : 0.0;
  }
  int openStream(void** stream, int device, int channels, double latency, double sampleRate,
                 unsigned long framesPerBuffer, StreamCallback callback, void* user) override {
    // On the heap because PortAudio keeps this address as the user data of onBuffer for the life
    // of the stream. If opening fails, the unique_ptr frees it and *stream is left untouched; on
    // success the caller owns it until closeStream.
    auto handle = std::make_unique<Handle>();
    handle->callback = callback;
    handle->user = user;
    PaStreamParameters input{};
    input.device = device;
    input.channelCount = channels;
    input.sampleFormat = paInt16;
    input.suggestedLatency = latency;
    input.hostApiSpecificStreamInfo = nullptr;
    const PaError err = Pa_OpenStream(&handle->stream, &input, nullptr, sampleRate, framesPerBuffer, paClipOff,
                                      &PortAudioBackend::onBuffer, handle.get());
    if (err != paNoError) return err;
    *stream = handle.release();
    return paNoError;
  }
  int startStream(void* stream) override { return Pa_StartStream(static_cast<Handle*>(stream)->stream); }
  int stopStream(void* stream) override { return Pa_StopStream(static_cast<Handle*>(stream)->stream); }
  int closeStream(void* stream) override {
    auto* handle = static_cast<Handle*>(stream);
    // The stream is closed before the handle is deleted, since onBuffer reads the handle while the
    // stream exists.
    const PaError err = Pa_CloseStream(handle->stream);
    delete handle;
    return err;
  }

 private:
  struct Handle {
    PaStream* stream = nullptr;
    StreamCallback callback = nullptr;
    void* user = nullptr;
  };

  // paInt16 without the non-interleaved flag means `input` is one interleaved block, which is what
  // makes the cast valid. Returning paContinue keeps the stream going until stopStream ends it.
  static int onBuffer(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* handle = static_cast<Handle*>(user);
    handle->callback(static_cast<const int16_t*>(input), frames, handle->user);
    return paContinue;
  }
};

// ADTS sampling-frequency indices; 15 (an explicit rate) cannot be carried
// by ADTS and marks a rate the encoder refuses anyway.
int samplingIndex(int sampleRate) {
  // The position in the table is the index itself: 48000 gives 3 and 44100 gives 4. The order must
  // not change, and the loop bound has to match the table's length.
  static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};
  for (int i = 0; i < 13; ++i) {
    if (kRates[i] == sampleRate) return i;
  }
  return 15;
}

}  // namespace

std::unique_ptr<AudioBackend> makePortAudioBackend() { return std::make_unique<PortAudioBackend>(); }

// Owns the FFmpeg objects of one init. The free functions accept null pointers, so an encoder only
// half built when init gives up is released as well.
struct AudioCapture::Encoder {
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  // Timestamp of the next frame, counted in samples per channel. It carries on over stop and start
  // and begins at 0 again only with a new init.
  int64_t pts = 0;

  ~Encoder() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
  }
};

AudioCapture::AudioCapture(std::unique_ptr<AudioBackend> backend)
    : backend_(backend ? std::move(backend) : makePortAudioBackend()) {}

// The stream must be gone before the encoder it feeds, and the back end goes last. terminate is
// called only to match an initialize that succeeded.
AudioCapture::~AudioCapture() {
  stop();
  closeEncoder();
  if (backendReady_) backend_->terminate();
}

// The 13-bit length is spread over bytes 3 to 5 as 2, 8 and 3 bits. For 48000 Hz, stereo and 1536
// bytes the length is 1543, and the result is FF F1 4C 80 C0 FF FC.
std::array<uint8_t, 7> AudioCapture::adtsHeader(int sampleRate, int channels, unsigned maxOutputBytes) {
  const unsigned length = maxOutputBytes + 7;
  const unsigned c = static_cast<unsigned>(channels);
  const unsigned profile = 1;  // AAC-LC, object type 2 minus 1
  return {0xFF,
          0xF1,
          static_cast<uint8_t>((profile << 6) | (static_cast<unsigned>(samplingIndex(sampleRate)) << 2) | ((c >> 2) & 1)),
          static_cast<uint8_t>(((c & 3) << 6) | ((length >> 11) & 3)),
          static_cast<uint8_t>((length & 0x7FF) >> 3),
          static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
          0xFC};
}

// Uses a lock of its own because start reports errors while it holds mutex_.
void AudioCapture::setError(std::string text) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  lastError_ = std::move(text);
}

std::string AudioCapture::getLastError() const {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return lastError_;
}

void AudioCapture::closeEncoder() {
  encoder_.reset();
  inputSamples_ = 0;
  maxOutputBytes_ = 0;
}

bool AudioCapture::init(int sampleRate, int channels, int bitrate) {
  stop();
  closeEncoder();
  if (backendReady_) {
    backend_->terminate();
    backendReady_ = false;
  }
  try {
    sampleRate_ = sampleRate;
    channels_ = channels;
    bitrate_ = bitrate;

    const int err = backend_->initialize();
    if (err != 0) {
      setError("PortAudio初始化失败: " + backend_->errorText(err));
      return false;
    }
    backendReady_ = true;
    // Undoes the initialize above. The encoder is still a local at every use of this, so returning
    // frees it and encoder_ stays null, which makes start refuse.
    auto fail = [this](const char* text) {
      setError(text);
      backend_->terminate();
      backendReady_ = false;
      return false;
    };

    auto encoder = std::make_unique<Encoder>();
    // Refusing a channel count of 0 or less here also protects the division by `channels` for the
    // bit rate below.
    const AVCodec* codec = channels > 0 ? avcodec_find_encoder_by_name("aac") : nullptr;
    if (codec) encoder->context = avcodec_alloc_context3(codec);
    if (!encoder->context) return fail("FAAC编码器打开失败");
    encoder->frame = av_frame_alloc();
    encoder->packet = av_packet_alloc();
    if (!encoder->frame || !encoder->packet) return fail("获取FAAC配置失败");

    AVCodecContext* ctx = encoder->context;
    ctx->sample_rate = sampleRate;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, channels);
    // Rounds down to an equal whole rate for each channel: 64001 over two channels becomes 32000 *
    // 2 = 64000.
    ctx->bit_rate = static_cast<int64_t>(bitrate / channels) * channels;
    ctx->profile = FF_PROFILE_AAC_LOW;
    ctx->time_base = AVRational{1, sampleRate > 0 ? sampleRate : 1};
    av_opt_set_int(ctx->priv_data, "aac_tns", 1, 0);
    // encodeBuffer fills exactly kFramesPerCall samples per plane, so an encoder with any other
    // frame size is refused.
    if (avcodec_open2(ctx, codec, nullptr) < 0 || ctx->frame_size != static_cast<int>(kFramesPerCall))
      return fail("设置FAAC配置失败");

    AVFrame* frame = encoder->frame;
    frame->nb_samples = static_cast<int>(kFramesPerCall);
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = sampleRate;
    if (av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) < 0 || av_frame_get_buffer(frame, 0) < 0)
      return fail("设置FAAC配置失败");

    // Stored only once everything has succeeded, so a non-null encoder_ means that the context,
    // frame and packet are all ready.
    encoder_ = std::move(encoder);
    inputSamples_ = kFramesPerCall * static_cast<unsigned>(channels);
    maxOutputBytes_ = kMaxBytesPerChannel * static_cast<unsigned>(channels);
    return true;
  } catch (const std::exception& e) {
    setError(std::string("初始化音频采集器失败: ") + e.what());
    return false;
  }
}

bool AudioCapture::start(MediaDataCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) {
    setError("音频采集器已经在运行");
    return false;
  }
  if (!encoder_) {
    setError("音频采集器未初始化");
    return false;
  }
  callback_ = std::move(callback);
  // Set before the stream starts, so that early buffers pass the first check in onStream and wait
  // for the lock instead of being thrown away.
  running_ = true;
  auto fail = [this](std::string text) {
    setError(std::move(text));
    running_ = false;
    callback_ = nullptr;
    return false;
  };

  const int device = backend_->defaultInputDevice();
  if (device < 0) return fail("没有找到默认音频输入设备");
  void* stream = nullptr;
  // The buffer size is one encoder call: for stereo, 2048 samples / 2 channels = 1024 frames.
  int err = backend_->openStream(&stream, device, channels_, backend_->defaultLowInputLatency(device), sampleRate_,
                                 inputSamples_ / static_cast<unsigned>(channels_), &AudioCapture::onStream, this);
  if (err != 0) return fail("打开音频流失败: " + backend_->errorText(err));
  err = backend_->startStream(stream);
  if (err != 0) {
    // stream_ is not set yet, so stop would never close this stream; it has to be done here.
    backend_->closeStream(stream);
    return fail("启动音频流失败: " + backend_->errorText(err));
  }
  stream_ = stream;

  // Buffers that arrive meanwhile wait for the lock, so the header comes first.
  if (callback_) {
    const auto header = adtsHeader(sampleRate_, channels_, maxOutputBytes_);
    callback_(0, header.data(), static_cast<int>(header.size()));
  }
  return true;
}

void AudioCapture::stop() {
  void* stream = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    running_ = false;
    stream = stream_;
    stream_ = nullptr;
    callback_ = nullptr;
  }
  // Stopping waits for a buffer in progress, which needs the lock: it must
  // be free by now.
  if (stream) {
    backend_->stopStream(stream);
    backend_->closeStream(stream);
  }
}

// running_ is tested twice: without the lock to leave early, and again under it because stop may
// have cleared it while this thread waited. A null input is skipped and does not advance the
// timestamp.
void AudioCapture::onStream(const int16_t* input, unsigned long frames, void* user) {
  auto* self = static_cast<AudioCapture*>(user);
  if (!input || !self->running_) return;
  std::lock_guard<std::mutex> lock(self->mutex_);
  if (!self->running_ || !self->callback_) return;
  self->encodeBuffer(input, frames);
}

// Runs with mutex_ held and needs encoder_ to be set. A buffer of 1500 frames becomes two calls:
// 1024 frames, then 476 followed by 548 of silence.
void AudioCapture::encodeBuffer(const int16_t* input, unsigned long frames) {
  AVCodecContext* ctx = encoder_->context;
  AVFrame* frame = encoder_->frame;
  AVPacket* packet = encoder_->packet;
  const int channels = channels_;
  // One call per buffer as the stream delivers it; a longer buffer is taken
  // in encoder-sized pieces and a short one padded with silence.
  for (unsigned long done = 0; done < frames;) {
    const unsigned long n = std::min<unsigned long>(frames - done, kFramesPerCall);
    // The encoder may still hold a reference to the samples sent last time; in that case this
    // gives the frame a new buffer. The plane pointers must therefore be fetched after it.
    if (av_frame_make_writable(frame) < 0) return;
    for (int c = 0; c < channels; ++c) {
      float* plane = reinterpret_cast<float*>(frame->extended_data[c]);
      // First sample of channel c in this piece; the loop then steps over the other channels. In
      // stereo with 1024 frames done, channel 1 starts at index 2049 and moves by 2.
      const int16_t* in = input + done * channels + c;
      for (unsigned long i = 0; i < n; ++i) plane[i] = static_cast<float>(in[i * channels]) / 32768.0f;
      std::fill(plane + n, plane + kFramesPerCall, 0.0f);
    }
    done += n;
    frame->pts = encoder_->pts;
    // Advances even if the encoder refuses the frame, so later units keep their place in time.
    encoder_->pts += kFramesPerCall;
    if (avcodec_send_frame(ctx, frame) < 0) continue;
    // Takes out everything that is ready before the next frame is sent. Getting nothing is normal,
    // as the encoder may need more input first.
    while (avcodec_receive_packet(ctx, packet) == 0) {
      if (packet->size > 0 && static_cast<unsigned>(packet->size) <= maxOutputBytes_)
        callback_(1, packet->data, packet->size);
      av_packet_unref(packet);
    }
  }
}
