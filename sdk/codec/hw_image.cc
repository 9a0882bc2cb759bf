// Hardware-decode probe, hardware device contexts and image copies.
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
}

#include "sdk/codec/codec_internal.h"

namespace codec_interface {

namespace {

// Guards the map behind ProbeCache(). It is held for a lookup, a store or a count, not while a
// probe runs, so two threads asking about the same new key may both probe, and the later store
// overwrites the earlier one.
std::mutex g_probe_mutex;
// Keyed by codec type and adapter index; use the reference only with g_probe_mutex held. The map
// is never deleted, so no destructor runs at exit under a thread that still probes.
std::map<std::pair<int, unsigned int>, bool>& ProbeCache() {
  static auto* cache = new std::map<std::pair<int, unsigned int>, bool>();  // lives for the process
  return *cache;
}

// A one-picture Annex B clip of 144 x 256 (H.264 High or H.265 Main), made
// once with the encoders FFmpeg carries and kept for the process. Empty when
// no encoder is available; the probe then fails like a failed decode.
std::vector<uint8_t> MakeClip(bool h265) {
  std::vector<uint8_t> clip;
  const AVCodec* codec = avcodec_find_encoder_by_name(h265 ? "libx265" : "libx264");
  if (codec == nullptr) return clip;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  // One check covers all three allocations, because the FFmpeg free functions accept a pointer to
  // null and release whichever ones succeeded.
  if (ctx == nullptr || frame == nullptr || pkt == nullptr) {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return clip;
  }
  ctx->width = 144;
  ctx->height = 256;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, 25};
  // With every picture a key picture and no B-frames, the single frame can be decoded on its own.
  ctx->gop_size = 1;
  ctx->max_b_frames = 0;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "preset", "ultrafast", 0);
  av_dict_set(&opts, "tune", "zerolatency", 0);
  if (h265) {
    // Repeating the headers keeps the parameter sets inside the stream, so the clip decodes
    // without separate extradata.
    av_dict_set(&opts, "x265-params", "log-level=none:repeat-headers=1", 0);
  } else {
    av_dict_set(&opts, "profile", "high", 0);
    av_dict_set(&opts, "x264-params", "log=-1", 0);
  }
  bool ok = avcodec_open2(ctx, codec, &opts) >= 0;
  // avcodec_open2 leaves options it did not recognise in the dictionary, so it is freed after
  // success and failure alike.
  av_dict_free(&opts);
  if (ok) {
    frame->format = ctx->pix_fmt;
    frame->width = ctx->width;
    frame->height = ctx->height;
    // Format, width and height must be set before this call, which derives the plane sizes from
    // them.
    ok = av_frame_get_buffer(frame, 0) >= 0;
  }
  if (ok) {
    for (int p = 0; p < 3; ++p) {
      // 4:2:0 chroma has half the rows: 256 for luma, 128 for each chroma plane.
      const int rows = p == 0 ? frame->height : frame->height / 2;
      // Fills the row padding too, since it runs to linesize. Luma is a diagonal ramp that wraps
      // at 256 (row 3, column 255 gives 258 & 0xFF = 2); chroma stays at the neutral 128.
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < frame->linesize[p]; ++c) frame->data[p][r * frame->linesize[p] + c] = p == 0 ? (r + c) & 0xFF : 128;
    }
    frame->pts = 0;
    // The null frame starts the flush, so the encoder hands over anything it still holds and the
    // loop below ends at end of stream.
    if (avcodec_send_frame(ctx, frame) >= 0 && avcodec_send_frame(ctx, nullptr) >= 0) {
      while (avcodec_receive_packet(ctx, pkt) >= 0) {
        clip.insert(clip.end(), pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
      }
    }
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return clip;
}

// Each clip is encoded at the first request for its codec, and concurrent callers wait for that
// one run. An empty result is kept as well, so a missing encoder is not looked up again.
const std::vector<uint8_t>& Clip(bool h265) {
  static std::once_flag once264, once265;
  static std::vector<uint8_t>* clip264 = nullptr;
  static std::vector<uint8_t>* clip265 = nullptr;
  if (h265) {
    std::call_once(once265, [] { clip265 = new std::vector<uint8_t>(MakeClip(true)); });
    return *clip265;
  }
  std::call_once(once264, [] { clip264 = new std::vector<uint8_t>(MakeClip(false)); });
  return *clip264;
}

// The hardware formats that ImageCopyToBuffer and ImageHwCopyToMemory download; both return -1 for
// other surfaces.
bool IsDownloadableSurface(int av_format) {
  return av_format == AV_PIX_FMT_DXVA2_VLD || av_format == AV_PIX_FMT_VIDEOTOOLBOX;
}

}  // namespace

// Counts the type and adapter pairs already answered, negative answers included.
size_t ProbeCacheEntries() {
  std::lock_guard<std::mutex> lock(g_probe_mutex);
  return ProbeCache().size();
}

// On success *device holds a reference the caller must release. The optional native_ctx receives a
// pointer that belongs to the device context, so it is valid only while a reference to the device
// lives. Returns a negative FFmpeg error code on failure and leaves native_ctx unwritten.
int hw_decoder_create(AVBufferRef** device, AVHWDeviceType type, int command_queues, int adapter,
                      void** native_ctx) {
  AVDictionary* opts = nullptr;
  (void)command_queues;  // only D3D12VA devices take a queue count; this FFmpeg has none
  const std::string index = std::to_string(adapter);
  // Only these two types take the adapter index as their device string, so adapter 1 becomes "1".
  // The others get null, and FFmpeg opens its default device.
  const bool indexed = type == AV_HWDEVICE_TYPE_DXVA2 || type == AV_HWDEVICE_TYPE_D3D11VA;
  // Stays in place when the type maps to no device, so that case takes the same logging path as a
  // failed creation.
  int ret = AVERROR(ENOSYS);
  if (type != AV_HWDEVICE_TYPE_NONE) {
    ret = av_hwdevice_ctx_create(device, type, indexed ? index.c_str() : nullptr, opts, 0);
  }
  if (ret < 0) {
    char text[1024];
    base::LogWrite(kLogError, "[CODE]av_hwdevice_ctx_create failed:%s", AvErrorText(ret, text));
  } else if (native_ctx != nullptr) {
    auto* dev = reinterpret_cast<AVHWDeviceContext*>((*device)->data);
    *native_ctx = dev->hwctx;
  }
  av_dict_free(&opts);
  return ret;
}

// The returned pointer is an AVBufferRef passed as void*; give it back through
// ReleaseVideoHwDeviceCtx. Null means a type that is not hardware or a device that could not be
// created.
void* ICodecInterface::CreateVideoHwDeviceCtx(CodecType type, unsigned int command_queue_count, unsigned int adapter,
                                              void** native_ctx) {
  if (!IsHardwareType(type)) return nullptr;
  AVBufferRef* device = nullptr;
  if (hw_decoder_create(&device, DeviceTypeOf(type), static_cast<int>(command_queue_count),
                        static_cast<int>(adapter), native_ctx) < 0) {
    base::LogWrite(kLogError, "[CODE]%s hw_decoder_create failed",
                   "codec_interface::CFFMpegVideoCodec::CreateVideoHwDeviceCtx");
    return nullptr;
  }
  return device;
}

// Drops one reference and nulls the caller's pointer, which makes a second call do nothing. The
// device itself survives while others still hold references.
void ICodecInterface::ReleaseVideoHwDeviceCtx(void** ctx) {
  if (ctx == nullptr || *ctx == nullptr) return;
  auto* ref = static_cast<AVBufferRef*>(*ctx);
  // Read before the release, so a logged 1 means this call frees the device.
  base::LogWrite(kLogDebug, "[CODE]hw_device_ctx [%d]", av_buffer_get_ref_count(ref));
  av_buffer_unref(&ref);
  *ctx = nullptr;
}

// Finds the answer by really decoding the built-in clip with a temporary codec. Each answer is
// kept for the process, so a probe that failed once keeps returning false for that type and
// adapter.
bool ICodecInterface::CheckHardwareDecode(CodecType type, unsigned int adapter) {
  if (!IsHardwareType(type)) return false;
  const auto key = std::make_pair(static_cast<int>(type), adapter);
  {
    std::lock_guard<std::mutex> lock(g_probe_mutex);
    auto it = ProbeCache().find(key);
    if (it != ProbeCache().end()) return it->second;
  }
  base::LogWrite(kLogDebug, "[CODE]CheckHardwareDecode[%d][%u]", static_cast<int>(type), adapter);
  // These types are probed with the H.265 clip, every other hardware type with the H.264 one.
  const bool h265 = type == 4 || type == 5 || type == 6 || type == 13;
  bool answer = false;
  auto codec = Create(type);
  CodecInitParam param{};
  param.video.ePixelFormat = HwPixelFormatOf(type);
  param.video.bKeepAspectRatio = true;
  param.video.nAdapterIndex = static_cast<int>(adapter);
  if (codec->Init(type, param) != 0) {
    base::LogWrite(kLogError, "[CODE]CheckHardwareDecode[%d][%u] Codec Init failed", static_cast<int>(type), adapter);
  } else {
    const std::vector<uint8_t>& clip = Clip(h265);
    CVideoDecodeOutParam out;
    const int n = clip.empty() ? -1 : codec->Decode(clip.data(), static_cast<int>(clip.size()), out);
    if (n < 0) {
      codec->UnInit();
      base::LogWrite(kLogError, "[CODE]CheckHardwareDecode[%d][%u] Decode failed", static_cast<int>(type), adapter);
    } else {
      // A decode without error is not enough: a picture must come out, and in the hardware format
      // of this type. A picture in ordinary memory therefore counts as unsupported.
      answer = n > 0 && out.eFormat == HwPixelFormatOf(type);
      base::LogWrite(kLogDebug, answer ? "[CODE]Support HardwareDecode[%d][%u]" : "[CODE]UnSupport HardwareDecode[%d][%u]",
                     static_cast<int>(type), adapter);
      out.Clear();
      codec->UnInit();
    }
  }
  // The codec is destroyed before the lock is taken, so its teardown does not hold up other
  // threads at the cache.
  codec.reset();
  std::lock_guard<std::mutex> lock(g_probe_mutex);
  ProbeCache()[key] = answer;
  return answer;
}

// Gives the byte size of a tightly packed picture and, in out, the format it will have. A 1920 x
// 1080 NV12 picture needs 1920 * 1080 * 3 / 2 = 3110400 bytes. Returns 0 for an unknown format or
// a size that is not positive; out is set even then.
int ICodecInterface::ImageGetBufferSize(PixelFormat in, PixelFormat& out, int width, int height) {
  out = in;
  // Hardware surfaces are sized as NV12, the format ImageCopyToBuffer downloads them to. The range
  // test depends on the order of the enum values.
  if (in >= PIX_FMT_DXVA2 && in <= PIX_FMT_VIDEOTOOLBOX) out = PIX_FMT_NV12;
  const AVPixelFormat av = ToAvPixelFormat(out);
  if (av == AV_PIX_FMT_NONE || width <= 0 || height <= 0) return 0;
  const int n = av_image_get_buffer_size(av, width, height, 1);
  return n < 0 ? 0 : n;
}

// Returns the number of bytes written, or -1. Pictures in ordinary memory are packed straight into
// dst; surfaces are downloaded to a temporary frame first. A dst_size below the packed size makes
// the copy fail.
int ICodecInterface::ImageCopyToBuffer(uint8_t* dst, int dst_size, CVideoDecodeOutParam& src, int index) {
  if (index < 0 || index >= src.count || index >= kMaxOutEntries || dst == nullptr) return -1;
  AVFrame* frame = src.frames[index];
  if (frame == nullptr) return -1;
  switch (frame->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUYV422:
    case AV_PIX_FMT_RGB24:
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_RGBA:
    case AV_PIX_FMT_BGRA: {
      const int n = av_image_copy_to_buffer(dst, dst_size, frame->data, frame->linesize,
                                            static_cast<AVPixelFormat>(frame->format), frame->width, frame->height, 1);
      return n < 0 ? -1 : n;
    }
    default:
      break;
  }
  if (!IsDownloadableSurface(frame->format)) return -1;
  AVFrame* sw = av_frame_alloc();
  if (sw == nullptr) return -1;
  // Setting the format beforehand makes the transfer deliver NV12 or fail, which keeps the result
  // in line with ImageGetBufferSize.
  sw->format = AV_PIX_FMT_NV12;
  if (av_hwframe_transfer_data(sw, frame, 0) < 0) {
    base::LogWrite(kLogError, "[CODE]av_hwframe_transfer_data failed");
    av_frame_free(&sw);
    return -1;
  }
  const int n = av_image_copy_to_buffer(dst, dst_size, sw->data, sw->linesize, static_cast<AVPixelFormat>(sw->format),
                                        sw->width, sw->height, 1);
  av_frame_free(&sw);
  return n < 0 ? -1 : n;
}

// Lends the frame's own memory instead of copying, when that memory already has the packed layout.
// The pointer stays valid only while src keeps the frame. Returns the size, or -1 with data null
// when rows are padded, planes lie apart or the format is not listed.
int ICodecInterface::ImagePackedData(const CVideoDecodeOutParam& src, int index, const uint8_t*& data) {
  data = nullptr;
  if (index < 0 || index >= src.count || index >= kMaxOutEntries) return -1;
  const AVFrame* frame = src.frames[index];
  if (frame == nullptr || frame->buf[0] == nullptr || frame->data[0] == nullptr) return -1;
  switch (frame->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUYV422:
    case AV_PIX_FMT_RGB24:
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_RGBA:
    case AV_PIX_FMT_BGRA:
      break;
    default:
      return -1;
  }
  const auto fmt = static_cast<AVPixelFormat>(frame->format);
  const int size = av_image_get_buffer_size(fmt, frame->width, frame->height, 1);
  if (size <= 0) return -1;
  // The layout the image copy would write, laid over the first plane.
  uint8_t* planes[4] = {};
  int lines[4] = {};
  // For a 144 x 256 YUV420P picture this puts the planes at offsets 0, 36864 and 46080 with line
  // sizes 144, 72 and 72, in 55296 bytes altogether.
  if (av_image_fill_arrays(planes, lines, frame->data[0], fmt, frame->width, frame->height, 1) < 0) return -1;
  for (int p = 0; p < 4; ++p) {
    // Planes the format does not use stay null, which ends the comparison.
    if (planes[p] == nullptr) break;
    if (planes[p] != frame->data[p] || lines[p] != frame->linesize[p]) return -1;
  }
  // And all of it inside the one buffer that holds the first plane.
  const AVBufferRef* buf = frame->buf[0];
  // The first test also keeps the pointer difference from going negative before it is cast to an
  // unsigned size.
  if (frame->data[0] < buf->data || static_cast<size_t>(frame->data[0] - buf->data) + static_cast<size_t>(size) > buf->size)
    return -1;
  data = frame->data[0];
  return size;
}

// Downloads a surface into a new frame that dst then owns. dst must carry
// OUTPARAM_FLAG_NOT_USE_CACHE. Returns 0 or -1, not a byte count, and leaves dst untouched on
// failure.
int ICodecInterface::ImageHwCopyToMemory(CVideoDecodeOutParam& dst, CVideoDecodeOutParam& src, int index) {
  if ((dst.flags & OUTPARAM_FLAG_NOT_USE_CACHE) == 0) {
    base::LogWrite(kLogError, "[CODE]ImageHwCopyToMemory Out Param Can not set OUTPARAM_FLAG_NOT_USE_CACHE flag");
    return -1;
  }
  if (index < 0 || index >= src.count || index >= kMaxOutEntries || src.frames[index] == nullptr) return -1;
  AVFrame* frame = src.frames[index];
  if (!IsDownloadableSurface(frame->format)) return -1;
  AVFrame* sw = av_frame_alloc();
  // The frame's format is left unset, so FFmpeg picks one the surface can be transferred to. A
  // failed allocation shares this branch, as av_frame_free accepts null.
  if (sw == nullptr || av_hwframe_transfer_data(sw, frame, 0) < 0) {
    base::LogWrite(kLogError, "[CODE]av_hwframe_transfer_data failed");
    av_frame_free(&sw);
    return -1;
  }
  // The caller clears dst first; an entry left in slot 0 would leak, so
  // release it here.
  if (dst.count > 0) dst.Clear();
  dst.count = 1;
  dst.frames[0] = sw;
  for (int p = 0; p < 4; ++p) {
    // These are the frame's own pointers, not copies, so they are valid only as long as frames[0]
    // is.
    dst.data[0].data[p] = sw->data[p];
    dst.data[0].linesize[p] = sw->linesize[p];
  }
  // Read back from the frame, because the transfer chose the format.
  dst.eFormat = FromAvPixelFormat(sw->format);
  dst.nWidth = sw->width;
  dst.nHeight = sw->height;
  return 0;
}

}  // namespace codec_interface
