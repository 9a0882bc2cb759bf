// Virtual devices made with FFmpeg's "lavfi" input device: a test-pattern
// camera and a sine-tone microphone. They stand in for real devices on
// machines without any (tests, CI) and behave like them: a fixed format list
// with repeats and an unknown format, buffers paced at the format's rate,
// compressed formats encoded on the fly.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "sdk/base/base.h"
#include "sdk/capture/backends_module.h"

namespace capture {
namespace detail {

namespace {

// The paths identify the devices: List hands them out and Open accepts no others. The filter graph
// text is built separately in Make.
constexpr char kCameraPath[] = "lavfi:testsrc2";
constexpr char kCameraName[] = "Virtual Test Camera";
constexpr char kMicPath[] = "lavfi:sine";
constexpr char kMicName[] = "Virtual Sine Microphone";

// How a virtual camera format is produced.
enum Native : uint32_t {
  // The kRaw kinds leave the filter graph ready to deliver; the kEnc kinds pass through an encoder
  // in Read.
  kRawYuyv = 1,
  kRawNv12 = 2,
  kRawRgb24 = 3,
  kRawGray = 4,
  kEncMjpeg = 5,
  kEncH264 = 6,
};

// num/den is the duration of one frame in seconds, not the rate, so 30 frames a second is 1/30.
RawFormat VideoFormat(const GUID& subtype, int w, int h, uint32_t num, uint32_t den,
                      uint32_t native) {
  RawFormat f;
  f.subtype = subtype;
  f.width = w;
  f.height = h;
  // In units of 100 ns, multiplied in 64 bits before dividing: 1/30 gives 333333 and 1001/30000
  // gives 333666.
  f.timePerFrame = static_cast<int64_t>(10000000LL * num / den);
  f.native = native;
  f.rateNum = num;
  f.rateDen = den;
  return f;
}

RawFormat AudioFormat(int channels, int rate, int bits) {
  RawFormat f;
  f.subtype = kSubtypePCM;
  f.channels = channels;
  f.samplesPerSec = rate;
  f.bitsPerSample = bits;
  // Stereo at 48000 Hz with 16 bits gives 48000 * 2 * 16 / 8 = 192000 bytes a second.
  f.avgBytesPerSec = rate * channels * bits / 8;
  return f;
}

// The camera's formats in its own order. Index 1 repeats index 0 at 29.97
// frames a second (same 33 ms once truncated); index 7 is 8-bit grey, which
// has no capture type.
std::vector<RawFormat> CameraFormats() {
  return {
      VideoFormat(kSubtypeYUY2, 640, 480, 1, 30, kRawYuyv),          // 0
      VideoFormat(kSubtypeYUY2, 640, 480, 1001, 30000, kRawYuyv),    // 1
      VideoFormat(kSubtypeYUY2, 640, 480, 1, 15, kRawYuyv),          // 2
      VideoFormat(kSubtypeYUY2, 320, 240, 1, 30, kRawYuyv),          // 3
      VideoFormat(kSubtypeNV12, 640, 480, 1, 30, kRawNv12),          // 4
      VideoFormat(kSubtypeNV12, 1280, 720, 1, 30, kRawNv12),         // 5
      VideoFormat(kSubtypeRGB24, 320, 240, 1, 30, kRawRgb24),        // 6
      VideoFormat(FourccGuid(0x30303859), 640, 480, 1, 30, kRawGray),  // 7 'Y800'
      VideoFormat(kSubtypeMJPG, 640, 480, 1, 30, kEncMjpeg),         // 8
      VideoFormat(kSubtypeMJPG, 1280, 720, 1, 30, kEncMjpeg),        // 9
      VideoFormat(kSubtypeH264, 640, 480, 1, 30, kEncH264),          // 10
  };
}

std::vector<RawFormat> MicFormats() {
  return {
      AudioFormat(1, 48000, 16),  // 0
      AudioFormat(2, 48000, 16),  // 1
      AudioFormat(1, 16000, 16),  // 2
      AudioFormat(2, 44100, 16),  // 3
      AudioFormat(1, 8000, 8),    // 4
      AudioFormat(2, 48000, 32),  // 5
  };
}

// For the encoded kinds this names the encoder's input pixels. They must agree with the pix_fmt
// chosen in OpenEncoder, because Read lays out the graph's bytes by that format. An unknown kind
// gives null, which Make reports as kFormat.
const char* PixelFormatName(uint32_t native) {
  switch (native) {
    case kRawYuyv: return "yuyv422";
    case kRawNv12: return "nv12";
    case kRawRgb24: return "rgb24";
    case kRawGray: return "gray";
    case kEncMjpeg: return "yuvj420p";
    case kEncH264: return "yuv420p";
    default: return nullptr;
  }
}

std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof(text));
  return text;
}

// One open virtual device. It owns the FFmpeg objects, and the buffers Read hands out live in its
// packets, so a caller must be done with one before the next Read or the source's destruction.
class LavfiSource final : public Source {
 public:
  // The FFmpeg free functions accept members that are still null, so a source that Make abandons
  // halfway is cleaned up here too.
  ~LavfiSource() override {
    av_packet_free(&out_);
    av_frame_free(&frame_);
    avcodec_free_context(&enc_);
    av_packet_free(&pkt_);
    avformat_close_input(&in_);
  }

  // Video: one frame a buffer; audio: `samples` samples a channel a buffer.
  static std::unique_ptr<LavfiSource> Make(bool audio, const RawFormat& f, int samples,
                                           OpenFailure& why, int& code) {
    // The "lavfi" input can be looked up only after the device library is registered; once per
    // process is enough.
    static std::once_flag registered;
    std::call_once(registered, [] { avdevice_register_all(); });
    auto s = std::unique_ptr<LavfiSource>(new LavfiSource());
    s->audio_ = audio;
    char graph[256];
    if (audio) {
      // Sample sizes other than 8 and 32 bits fall back to 16-bit samples.
      const char* fmt = f.bitsPerSample == 8 ? "u8" : f.bitsPerSample == 32 ? "s32" : "s16";
      std::snprintf(graph, sizeof(graph),
                    "sine=frequency=440:sample_rate=%d:samples_per_frame=%d,"
                    "aformat=sample_fmts=%s:channel_layouts=%s",
                    f.samplesPerSec, samples, fmt, f.channels == 1 ? "mono" : "stereo");
      s->rate_ = f.samplesPerSec;
      // The bytes of one sample across the channels, 4 for 16-bit stereo; Read uses it to turn
      // packet sizes into sample counts.
      s->frameBytes_ = f.channels * (f.bitsPerSample / 8);
    } else {
      const char* pix = PixelFormatName(f.native);
      if (pix == nullptr) {
        why = OpenFailure::kFormat;
        return nullptr;
      }
      // The filter wants a rate, so the duration is turned over: 1001/30000 becomes
      // rate=30000/1001. A negative height counts by its size alone.
      std::snprintf(graph, sizeof(graph), "testsrc2=size=%dx%d:rate=%u/%u,format=%s", f.width,
                    f.height < 0 ? -f.height : f.height, f.rateDen, f.rateNum, pix);
      s->num_ = f.rateNum;
      s->den_ = f.rateDen;
    }
    const AVInputFormat* lavfi = av_find_input_format("lavfi");
    if (lavfi == nullptr) {
      why = OpenFailure::kNotFound;
      return nullptr;
    }
    int rc = avformat_open_input(&s->in_, graph, lavfi, nullptr);
    if (rc < 0) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]lavfi graph [%s] failed:%s", graph,
                     ErrorText(rc).c_str());
      why = OpenFailure::kConnect;
      // The code is set just where FFmpeg returned an error; on the other failures the caller's
      // value is left alone.
      code = rc;
      return nullptr;
    }
    s->pkt_ = av_packet_alloc();
    s->out_ = av_packet_alloc();
    if (s->pkt_ == nullptr || s->out_ == nullptr) {
      why = OpenFailure::kConnect;
      return nullptr;
    }
    if (!audio && (f.native == kEncMjpeg || f.native == kEncH264)) {
      rc = s->OpenEncoder(f);
      if (rc < 0) {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]virtual camera encoder failed:%s",
                       ErrorText(rc).c_str());
        why = OpenFailure::kConnect;
        code = rc;
        return nullptr;
      }
    }
    return s;
  }

  // Restarts the pacing, so the first buffer is due at once. The filter graph is not rewound.
  int Start() override {
    std::lock_guard<std::mutex> lock(mu_);
    start_ = std::chrono::steady_clock::now();
    produced_ = 0;
    return 0;
  }

  // There is nothing to halt, since the graph advances only when Read pulls from it.
  int Stop() override { return 0; }

  // Returns 1 with a buffer, 0 when there is none this time (woken, or the encoder has no packet
  // yet), and a negative FFmpeg code on failure. The unrefs at the top end the life of the buffer
  // given out before.
  int Read(unsigned char** data, int* length) override {
    av_packet_unref(pkt_);
    av_packet_unref(out_);
    {
      // A device gives its buffers at its own rate: wait for this one's time.
      std::unique_lock<std::mutex> lock(mu_);
      // A pending wake wins even if the buffer is already due, and is used up here so that the
      // next Read paces normally. A reader that is late does not wait and so catches up.
      if (cv_.wait_until(lock, DueLocked(), [this] { return wake_; })) {
        wake_ = false;
        return 0;
      }
    }
    int rc = av_read_frame(in_, pkt_);
    if (rc < 0) return rc;
    if (audio_) {
      // Counts samples per channel: a 3840-byte packet of 16-bit stereo adds 3840 / 4 = 960.
      produced_ += frameBytes_ > 0 ? pkt_->size / frameBytes_ : 0;
      *data = pkt_->data;
      *length = pkt_->size;
      return 1;
    }
    ++produced_;
    if (enc_ == nullptr) {
      *data = pkt_->data;
      *length = pkt_->size;
      return 1;
    }
    // No pixels are copied: the frame's planes point into pkt_, which must therefore stay
    // untouched until the frame is sent. The alignment of 1 matches raw pictures packed without
    // row padding.
    rc = av_image_fill_arrays(frame_->data, frame_->linesize, pkt_->data, enc_->pix_fmt,
                              enc_->width, enc_->height, 1);
    if (rc < 0) return rc;
    // The time base is one frame's duration, so timestamps simply count frames from 0.
    frame_->pts = produced_ - 1;
    rc = avcodec_send_frame(enc_, frame_);
    if (rc < 0) return rc;
    rc = avcodec_receive_packet(enc_, out_);
    // The encoder took the picture but has no packet for it yet, which is not an error.
    if (rc == AVERROR(EAGAIN)) return 0;
    if (rc < 0) return rc;
    *data = out_->data;
    *length = out_->size;
    return 1;
  }

  void Wake() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under the lock so that a reader about to sleep cannot miss it. The flag stays set if
      // nobody is waiting, and the next Read then returns 0.
      wake_ = true;
    }
    cv_.notify_all();
  }

 private:
  LavfiSource() = default;

  // The caller holds mu_. The time is worked out from the total count rather than by adding up
  // intervals, so rounding does not build up: at 1/30, frame 1 is due after 33333333 ns and frame
  // 30 after exactly one second. For audio, 960 samples at 48000 Hz are 20 ms.
  std::chrono::steady_clock::time_point DueLocked() const {
    const int64_t ns = audio_ ? (rate_ > 0 ? produced_ * 1000000000LL / rate_ : 0)
                              : produced_ * 1000000000LL * num_ / den_;
    return start_ + std::chrono::nanoseconds(ns);
  }

  // Returns 0 or a negative FFmpeg code. Whatever was allocated before a failure is left for the
  // destructor.
  int OpenEncoder(const RawFormat& f) {
    const bool h264 = f.native == kEncH264;
    const AVCodec* codec = h264 ? avcodec_find_encoder_by_name("libx264")
                                : avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr) return AVERROR_ENCODER_NOT_FOUND;
    enc_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    if (enc_ == nullptr || frame_ == nullptr) return AVERROR(ENOMEM);
    enc_->width = f.width;
    enc_->height = f.height < 0 ? -f.height : f.height;
    // The time base is the frame's duration and the frame rate its reciprocal, hence the swapped
    // pair.
    enc_->time_base = AVRational{static_cast<int>(f.rateNum), static_cast<int>(f.rateDen)};
    enc_->framerate = AVRational{static_cast<int>(f.rateDen), static_cast<int>(f.rateNum)};
    enc_->pix_fmt = h264 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUVJ420P;
    if (h264) {
      // Like a camera's encoder: no delay, no B-frames, parameter sets in
      // front of every key frame.
      enc_->gop_size = 60;
      enc_->max_b_frames = 0;
      enc_->bit_rate = 1000000;
      // These private options take effect only if set before avcodec_open2. "zerolatency" turns
      // off the lookahead, so a picture's packet can come out in the same Read.
      av_opt_set(enc_->priv_data, "preset", "ultrafast", 0);
      av_opt_set(enc_->priv_data, "tune", "zerolatency", 0);
    } else {
      // The flag selects a fixed quality instead of a bit rate; FF_QP2LAMBDA scales the quantiser
      // 5 to the unit that global_quality uses.
      enc_->flags |= AV_CODEC_FLAG_QSCALE;
      enc_->global_quality = FF_QP2LAMBDA * 5;
    }
    // The frame gets no buffer of its own; it describes the picture here, and Read fills in the
    // plane pointers and line sizes.
    frame_->format = enc_->pix_fmt;
    frame_->width = enc_->width;
    frame_->height = enc_->height;
    return avcodec_open2(enc_, codec, nullptr);
  }

  bool audio_ = false;
  AVFormatContext* in_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVCodecContext* enc_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* out_ = nullptr;
  uint32_t num_ = 1;
  uint32_t den_ = 30;
  int rate_ = 0;
  int frameBytes_ = 0;
  int64_t produced_ = 0;  // frames (video) or samples (audio) since Start

  std::mutex mu_;
  std::condition_variable cv_;
  bool wake_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class Lavfi final : public Backend {
 public:
  std::vector<RawDevice> List(bool audio) override {
    RawDevice d;
    d.path = audio ? kMicPath : kCameraPath;
    d.name = audio ? kMicName : kCameraName;
    d.formats = audio ? MicFormats() : CameraFormats();
    return {d};
  }

  std::unique_ptr<Source> Open(bool audio, const RawDevice& device, const RawFormat& format,
                               int samplesPerBuffer, OpenFailure& why, int& code) override {
    // The path must fit the kind asked for, so opening the camera's path as audio is also
    // kNotFound.
    if (device.path != (audio ? kMicPath : kCameraPath)) {
      why = OpenFailure::kNotFound;
      return nullptr;
    }
    // Without a wish a microphone gives 20 ms buffers.
    const int samples = samplesPerBuffer > 0 ? samplesPerBuffer : format.samplesPerSec / 50;
    // At 48000 Hz the default is 960 samples. For video the number goes unused.
    return LavfiSource::Make(audio, format, samples, why, code);
  }
};

}  // namespace

Backend* MakeLavfiBackend() {
  // Made on the first call, with thread-safe initialisation, and not deleted, so the pointer stays
  // valid during process exit. The caller must not free it.
  static Backend* const backend = new Lavfi();
  return backend;
}

}  // namespace detail
}  // namespace capture
