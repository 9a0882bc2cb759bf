// Factory, output records, format tables and the FFmpeg log bridge.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "sdk/codec/audio_codec.h"
#include "sdk/codec/codec_internal.h"
#include "sdk/codec/video_codec.h"

namespace codec_interface {

// ---- output records ----

COutParam::COutParam(unsigned int f) : flags(f) {}

// The derived part is already gone at this point, so the qualified call names the version that
// runs. In cache mode this still unreferences objects that belong to the codec.
COutParam::~COutParam() { COutParam::Clear(); }

// The member initialisers have already set count to 0 and the pointers to null, so the Clear
// inside the assignment finds nothing to release.
COutParam::COutParam(COutParam&& other) noexcept { *this = std::move(other); }

COutParam& COutParam::operator=(COutParam&& other) noexcept {
  // Without this test, a self-move would release the record's own entries in Clear.
  if (this == &other) return *this;
  // Must come before flags is overwritten: the old entries have to be released by the mode they
  // were stored under.
  COutParam::Clear();
  // Walks the whole arrays, not just count, and nulls the source, so no pointer is left in two
  // records.
  for (int i = 0; i < kMaxOutEntries; ++i) {
    packets[i] = std::exchange(other.packets[i], nullptr);
    frames[i] = std::exchange(other.frames[i], nullptr);
  }
  count = std::exchange(other.count, 0);
  flags = other.flags;
  return *this;
}

void COutParam::Clear() {
  const bool owned = (flags & OUTPARAM_FLAG_NOT_USE_CACHE) != 0;
  for (int i = 0; i < count && i < kMaxOutEntries; ++i) {
    if (frames[i] != nullptr) {
      if (owned) {
        av_frame_free(&frames[i]);
      } else {
        // Drops the frame's buffers but keeps the AVFrame itself, which the codec owns and fills
        // again. Freeing it here would leave the codec with a dangling pointer.
        av_frame_unref(frames[i]);
      }
    }
    if (packets[i] != nullptr) {
      if (owned) {
        av_packet_free(&packets[i]);
      } else {
        av_packet_unref(packets[i]);
      }
    }
    // Needed for cache mode, where unref leaves the pointer set; the record must not keep pointing
    // at an object the codec will reuse.
    frames[i] = nullptr;
    packets[i] = nullptr;
  }
  count = 0;
}

// ---- tables ----

namespace {

// One row serves both lookup directions. No value appears twice on either side of the table, so a
// format found in it survives a round trip.
struct PixPair {
  int lib;
  AVPixelFormat av;
};

// PIX_FMT_D3D12VA has no FFmpeg counterpart in this FFmpeg release.
constexpr PixPair kPixTable[] = {
    {PIX_FMT_BGRA, AV_PIX_FMT_BGRA},         {PIX_FMT_RGB24, AV_PIX_FMT_RGB24},
    {PIX_FMT_RGBA, AV_PIX_FMT_RGBA},         {PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P},
    {PIX_FMT_NV12, AV_PIX_FMT_NV12},         {PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ420P},
    {PIX_FMT_YUYV422, AV_PIX_FMT_YUYV422},   {PIX_FMT_DXVA2, AV_PIX_FMT_DXVA2_VLD},
    {PIX_FMT_D3D11VA, AV_PIX_FMT_D3D11},     {PIX_FMT_VIDEOTOOLBOX, AV_PIX_FMT_VIDEOTOOLBOX},
};

}  // namespace

// The numbers must not be cast across: 0 means "none" in this library but is AV_PIX_FMT_YUV420P in
// FFmpeg, whose own "none" is -1.
AVPixelFormat ToAvPixelFormat(int pixel_format) {
  for (const auto& p : kPixTable)
    if (p.lib == pixel_format) return p.av;
  return AV_PIX_FMT_NONE;
}

int FromAvPixelFormat(int av_format) {
  for (const auto& p : kPixTable)
    if (p.av == av_format) return p.lib;
  return PIX_FMT_NONE;
}

// The five values equal FFmpeg's, yet the switch is needed to refuse others: 5, for example, is
// FFmpeg's planar U8, not an interleaved format. The -1 equals AV_SAMPLE_FMT_NONE.
int ToAvSampleFormat(int sample_format) {
  switch (sample_format) {
    case SAMPLE_FMT_U8: return AV_SAMPLE_FMT_U8;
    case SAMPLE_FMT_S16: return AV_SAMPLE_FMT_S16;
    case SAMPLE_FMT_S32: return AV_SAMPLE_FMT_S32;
    case SAMPLE_FMT_FLT: return AV_SAMPLE_FMT_FLT;
    case SAMPLE_FMT_DBL: return AV_SAMPLE_FMT_DBL;
    default: return -1;
  }
}

// Covers the DXVA2, D3D12VA and D3D11VA types (4 to 9) and VideoToolbox (12, 13). MediaCodec (11)
// does not count here, although DeviceTypeOf gives it a device type. The literals depend on the
// enum's numbering.
bool IsHardwareType(int type) { return (type >= 4 && type <= 9) || type == 12 || type == 13; }

// NONE comes back for software types and for D3D12VA alike, so it does not by itself mean
// "software"; IsHardwareType tells them apart.
AVHWDeviceType DeviceTypeOf(int type) {
  switch (type) {
    case AV_CODEC_TYPE_H264DEC_DXVA2:
    case AV_CODEC_TYPE_HEVCDEC_DXVA2: return AV_HWDEVICE_TYPE_DXVA2;
    case AV_CODEC_TYPE_H264DEC_D3D11VA:
    case AV_CODEC_TYPE_HEVCDEC_D3D11VA: return AV_HWDEVICE_TYPE_D3D11VA;
    case AV_CODEC_TYPE_H264DEC_VIDEOTOOLBOX:
    case AV_CODEC_TYPE_HEVCDEC_VIDEOTOOLBOX: return AV_HWDEVICE_TYPE_VIDEOTOOLBOX;
    case AV_CODEC_TYPE_H264DEC_MEDIACODEC: return AV_HWDEVICE_TYPE_MEDIACODEC;
    default: return AV_HWDEVICE_TYPE_NONE;  // D3D12VA: not a device type of this FFmpeg
  }
}

// Each pair is the HEVC and the H.264 decoder of one API. The D3D12VA value has no row in
// kPixTable, so ToAvPixelFormat turns it into AV_PIX_FMT_NONE.
int HwPixelFormatOf(int type) {
  switch (type) {
    case 4: case 7: return PIX_FMT_DXVA2;
    case 5: case 8: return PIX_FMT_D3D12VA;
    case 6: case 9: return PIX_FMT_D3D11VA;
    case 12: case 13: return PIX_FMT_VIDEOTOOLBOX;
    default: return PIX_FMT_NONE;
  }
}

// Taking the array by reference keeps its size in the type, so sizeof yields 1024 and not the size
// of a pointer. The result points into the caller's buffer: it lives as long as that buffer, and
// threads share nothing.
const char* AvErrorText(int err, char (&buf)[1024]) {
  buf[0] = '\0';
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// Finds the largest size of the source's shape within the request, rounding down. 1920x1080 into
// 1280x1280: 2457600 > 1382400, so the width is kept and the height is 1080*1280/1920 = 720.
// 1080x1920 into 1280x720: the height is kept and the width is 720*1080/1920 = 405, so odd sizes
// can result. A request with either side 0 means source size.
void AspectFit(int src_w, int src_h, int req_w, int req_h, bool keep_aspect, int& out_w, int& out_h) {
  if (req_w == 0 || req_h == 0) {
    out_w = src_w;
    out_h = src_h;
    return;
  }
  if (!keep_aspect || src_w <= 0 || src_h <= 0) {
    out_w = req_w;
    out_h = req_h;
    return;
  }
  // Compares src_w/src_h with req_w/req_h by cross-multiplying, which needs no division or
  // rounding; 64 bits keep the products from overflowing an int.
  const int64_t lhs = static_cast<int64_t>(src_w) * req_h;
  const int64_t rhs = static_cast<int64_t>(req_w) * src_h;
  if (lhs == rhs) {
    out_w = req_w;
    out_h = req_h;
  } else if (lhs > rhs) {  // relatively wider source
    out_w = req_w;
    out_h = static_cast<int>(static_cast<int64_t>(src_h) * req_w / src_w);
  } else {
    out_h = req_h;
    out_w = static_cast<int>(static_cast<int64_t>(req_h) * src_w / src_h);
  }
}

// ---- FFmpeg log bridge ----

namespace {

void FfmpegLogCallback(void* /*avcl*/, int level, const char* fmt, va_list args) {
  // FFmpeg's levels grow as messages get less severe, so this drops info, verbose and debug
  // output.
  if (level > AV_LOG_WARNING) return;
  int mapped = 0;
  // Tested from the most severe down, because a fatal level would also pass the later tests.
  // AV_LOG_PANIC lies below AV_LOG_FATAL and is reported as fatal too.
  if (level <= AV_LOG_FATAL) {
    mapped = base::LOG_LEVEL_FATAL;
  } else if (level <= AV_LOG_ERROR) {
    mapped = base::LOG_LEVEL_ERROR;
  } else if (level <= AV_LOG_WARNING) {
    mapped = base::LOG_LEVEL_WARN;
  }
  auto log = base::IBaseLogInterface::GetLogInstance();
  if (!log) return;
  const int tid = base::GetTid();
  // Reading a va_list uses it up, so VLog gets a copy and the caller's list stays intact. Every
  // va_copy needs its va_end.
  va_list copy;
  va_copy(copy, args);
  log->VLog(&mapped, &tid, fmt, copy);
  va_end(copy);
}

}  // namespace

void InstallFfmpegLogOnce() {
  static std::once_flag once;
  // The callback is global to FFmpeg, so one installation serves all codecs. Threads arriving
  // during the first call wait until it is set.
  std::call_once(once, [] { av_log_set_callback(FfmpegLogCallback); });
}

// ---- factory and small statics ----

std::shared_ptr<ICodecInterface> ICodecInterface::Create(CodecType type) {
  // Negative values also get a video codec. The type is not stored here; the caller passes it
  // again to Init.
  if (static_cast<int>(type) <= AV_CODEC_TYPE_BMPENC) return std::make_shared<CFFMpegVideoCodec>();
  return std::make_shared<CFFMpegAudioCodec>();
}

// The results are dropped because the calls are made for the answers the probe caches. Those are
// kept per type and adapter, so H.264 and HEVC are each probed.
void ICodecInterface::Prepare(HardwareDecoderType type, unsigned int adapter) {
  switch (type) {
    case HW_DECODER_DXVA2:
      CheckHardwareDecode(AV_CODEC_TYPE_H264DEC_DXVA2, adapter);
      CheckHardwareDecode(AV_CODEC_TYPE_HEVCDEC_DXVA2, adapter);
      break;
    case HW_DECODER_D3D12VA:
      CheckHardwareDecode(AV_CODEC_TYPE_H264DEC_D3D12VA, adapter);
      CheckHardwareDecode(AV_CODEC_TYPE_HEVCDEC_D3D12VA, adapter);
      break;
    case HW_DECODER_D3D11VA:
      CheckHardwareDecode(AV_CODEC_TYPE_H264DEC_D3D11VA, adapter);
      CheckHardwareDecode(AV_CODEC_TYPE_HEVCDEC_D3D11VA, adapter);
      break;
    case HW_DECODER_VIDEOTOOLBOX:
      CheckHardwareDecode(AV_CODEC_TYPE_H264DEC_VIDEOTOOLBOX, adapter);
      CheckHardwareDecode(AV_CODEC_TYPE_HEVCDEC_VIDEOTOOLBOX, adapter);
      break;
    default:
      break;
  }
}

// Divides out shared factors of 2, 3, 5 and 7 only. 1920x1080 goes to 240x135 after three
// halvings, to 80x45 after 3 and to 16x9 after 5. A shared factor made of larger primes stays:
// 22x33 gives 22:33.
void ICodecInterface::GetAspectRatio(int width, int height, unsigned int& num, unsigned int& den) {
  static constexpr int kPrimes[] = {2, 3, 5, 7};
  // Zero is divisible by every prime and stays zero, so 0x0 would keep the loop below running
  // forever.
  if (width == 0 && height == 0) {
    num = den = 0;
    return;
  }
  // With one side 0 the loop still ends: the other side runs out of factors.
  for (int p : kPrimes) {
    while (width % p == 0 && height % p == 0) {
      width /= p;
      height /= p;
    }
  }
  num = static_cast<unsigned int>(width);
  den = static_cast<unsigned int>(height);
}

}  // namespace codec_interface
