/*
 * Decodes H.264, HEVC and MJPEG packets into pictures and encodes pictures to H.264, HEVC or BMP
 * through FFmpeg, with conversion, scaling and filtering in between. Init picks the codec and
 * opens its context; after that Decode or Encode does the work, and Reset rebuilds the context
 * with new settings. A decoded picture goes from ReceivePictures to OutPutFrame, which downloads
 * it from the GPU, converts it with libyuv or swscale and filters it where needed, and Append puts
 * a reference into the caller's record. Encoding filters first, then scales, then feeds the
 * encoder. One mutex covers the codec state, a second one only the size and filter settings that
 * may change during decoding.
 */
#include "sdk/codec/video_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/scale_argb.h>

#include "sdk/codec/codec_internal.h"
#include "sdk/codec/media_module.h"

namespace codec_interface {

namespace {

const char* kChangeSizeWhere = "codec_interface::CFFMpegVideoCodec::DecodeChangeSize";

// The MediaCodec decoder type has no case here and gives AV_CODEC_ID_NONE; Init finds that decoder
// by name before it asks for an id.
AVCodecID CodecIdOf(int type) {
  switch (type) {
    case AV_CODEC_TYPE_H264ENC:
    case AV_CODEC_TYPE_H264DEC:
    case AV_CODEC_TYPE_H264DEC_DXVA2:
    case AV_CODEC_TYPE_H264DEC_D3D12VA:
    case AV_CODEC_TYPE_H264DEC_D3D11VA:
    case AV_CODEC_TYPE_H264DEC_VIDEOTOOLBOX: return AV_CODEC_ID_H264;
    case AV_CODEC_TYPE_HEVCENC:
    case AV_CODEC_TYPE_HEVCDEC:
    case AV_CODEC_TYPE_HEVCDEC_DXVA2:
    case AV_CODEC_TYPE_HEVCDEC_D3D12VA:
    case AV_CODEC_TYPE_HEVCDEC_D3D11VA:
    case AV_CODEC_TYPE_HEVCDEC_VIDEOTOOLBOX: return AV_CODEC_ID_HEVC;
    case AV_CODEC_TYPE_MJPEGDEC: return AV_CODEC_ID_MJPEG;
    case AV_CODEC_TYPE_BMPENC: return AV_CODEC_ID_BMP;
    default: return AV_CODEC_ID_NONE;
  }
}

// Init treats a type that is not listed here as a decoder, so a new encoder type has to be added
// both here and in CodecIdOf.
bool IsEncoderType(int type) {
  return type == AV_CODEC_TYPE_H264ENC || type == AV_CODEC_TYPE_HEVCENC || type == AV_CODEC_TYPE_BMPENC;
}

// Init calls this and HwTypeNames only for formats from PIX_FMT_DXVA2 to PIX_FMT_VIDEOTOOLBOX,
// which is why the default case can answer with a name.
const char* HwFormatName(int pix) {
  switch (pix) {
    case PIX_FMT_DXVA2: return "PIX_FMT_DXVA2";
    case PIX_FMT_D3D12VA: return "PIX_FMT_D3D12VA";
    case PIX_FMT_D3D11VA: return "PIX_FMT_D3D11VA";
    default: return "PIX_FMT_VIDEOTOOLBOX";
  }
}

const char* HwTypeNames(int pix) {
  switch (pix) {
    case PIX_FMT_DXVA2: return "AV_CODEC_TYPE_H264DEC_DXVA2/AV_CODEC_TYPE_HEVCDEC_DXVA2";
    case PIX_FMT_D3D12VA: return "AV_CODEC_TYPE_H264DEC_D3D12VA/AV_CODEC_TYPE_HEVCDEC_D3D12VA";
    case PIX_FMT_D3D11VA: return "AV_CODEC_TYPE_H264DEC_D3D11VA/AV_CODEC_TYPE_HEVCDEC_D3D11VA";
    default: return "AV_CODEC_TYPE_H264DEC_VIDEOTOOLBOX/AV_CODEC_TYPE_HEVCDEC_VIDEOTOOLBOX";
  }
}

// Takes the pointer by reference because av_frame_free sets it to null; freeing the same member
// twice, or one that was never allocated, does nothing.
void FreeFrame(AVFrame*& f) { av_frame_free(&f); }

// Decoders run with low delay: one decoding thread (frame threads would hold
// pictures back by one frame per thread) and no wait for reordering.
void SetLowDelay(AVCodecContext* ctx) {
  // The thread count takes effect when the codec is opened, so this must run before avcodec_open2
  // on every new context.
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
}

// Same-size conversions that libyuv does faster than swscale here (the
// codec benchmark measures both): limited-range 4:2:0 to BGRA, RGBA, NV12 and
// YUYV, full-range 4:2:0 to BGRA and RGBA. Both use the BT.601 matrix.
bool LibyuvConverts(int src, int dst) {
  // The test covers formats only. PrepareConversion adds the condition that the output size equals
  // the source size.
  if (src == AV_PIX_FMT_YUV420P)
    return dst == AV_PIX_FMT_BGRA || dst == AV_PIX_FMT_RGBA || dst == AV_PIX_FMT_NV12 || dst == AV_PIX_FMT_YUYV422;
  if (src == AV_PIX_FMT_YUVJ420P) return dst == AV_PIX_FMT_BGRA || dst == AV_PIX_FMT_RGBA;
  return false;
}

// Smaller pictures of the same 4:2:0 sources in BGRA or RGBA (a card's
// preview of a phone's stream) are made by libyuv in one pass too: only the
// source rows the output rows take (the nearest to each one's centre) are
// converted, and filtered along the row to the output width. swscale's
// Lanczos scaler costs several times the whole same-size conversion there.
bool LibyuvShrinks(int src, int dst, int src_w, int src_h, int dst_w, int dst_h) {
  // Neither side may grow and at least one must shrink: 1920x1080 to 640x360 qualifies, 1920x1080
  // to 1920x1080 is left to LibyuvConverts, and 1280x720 to 1920x360 goes to swscale because the
  // width grows.
  return (src == AV_PIX_FMT_YUV420P || src == AV_PIX_FMT_YUVJ420P) &&
         (dst == AV_PIX_FMT_BGRA || dst == AV_PIX_FMT_RGBA) && dst_w > 0 && dst_h > 0 && dst_w <= src_w &&
         dst_h <= src_h && (dst_w < src_w || dst_h < src_h);
}

// libyuv names formats by their order in a little-endian 32-bit word: its
// ARGB is FFmpeg's BGRA in memory, its ABGR is RGBA.
int ShrinkWithLibyuv(const AVFrame* s, AVFrame* d, std::vector<uint8_t>& rows) {
  // A few rows at a time: the scaling along a row does not look at its
  // neighbours, and the rows stay small and warm in the cache.
  constexpr int kRows = 16;
  const int w = s->width, h = s->height, dw = d->width, dh = d->height;
  const bool full = s->format == AV_PIX_FMT_YUVJ420P;
  const bool bgra = d->format == AV_PIX_FMT_BGRA;
  const size_t rowBytes = static_cast<size_t>(w) * 4;
  const int stride = static_cast<int>(rowBytes);
  // The caller passes the same vector for every picture, so memory is allocated only when a wider
  // source arrives. A 1920 pixel wide source needs 1920 * 4 * 16 = 122880 bytes.
  rows.resize(rowBytes * kRows);
  for (int first = 0; first < dh; first += kRows) {
    // The last group may be shorter: 360 output rows make 22 groups of 16 and one of 8.
    const int count = std::min(kRows, dh - first);
    for (int k = 0; k < count; ++k) {
      const int i = first + k;
      // Source row under the centre of output row i, that is (i + 0.5) * h / dh in whole numbers.
      // From 1080 to 360 rows, output row 0 takes source row 1, row 1 takes row 4 and row 359
      // takes row 1078. The product is formed in 64 bits so that it can't overflow for tall
      // pictures.
      const int sy = std::min(h - 1, static_cast<int>((int64_t{2} * i + 1) * h / (int64_t{2} * dh)));
      const uint8_t* y = s->data[0] + static_cast<ptrdiff_t>(sy) * s->linesize[0];
      // In 4:2:0 two luma rows share one chroma row, so luma rows 4 and 5 both read chroma row 2.
      const uint8_t* u = s->data[1] + static_cast<ptrdiff_t>(sy / 2) * s->linesize[1];
      const uint8_t* v = s->data[2] + static_cast<ptrdiff_t>(sy / 2) * s->linesize[2];
      uint8_t* row = rows.data() + rowBytes * static_cast<size_t>(k);
      // Each call converts a single row, so the source strides are never stepped and can be 0.
      // Full-range sources need the J420 functions; the I420 ones would stretch their levels a
      // second time.
      const int r = bgra ? (full ? libyuv::J420ToARGB(y, 0, u, 0, v, 0, row, stride, w, 1)
                                 : libyuv::I420ToARGB(y, 0, u, 0, v, 0, row, stride, w, 1))
                         : (full ? libyuv::J420ToABGR(y, 0, u, 0, v, 0, row, stride, w, 1)
                                 : libyuv::I420ToABGR(y, 0, u, 0, v, 0, row, stride, w, 1));
      if (r != 0) return AVERROR(EINVAL);
    }
    // Four bytes a pixel whatever their order: the same scaling for both.
    uint8_t* out = d->data[0] + static_cast<ptrdiff_t>(first) * d->linesize[0];
    // Source and destination have the same number of rows here, so only the width changes. The
    // rows were already picked above, and linear filtering blends along the row without mixing
    // picture rows that are not neighbours.
    if (libyuv::ARGBScale(rows.data(), stride, w, count, out, d->linesize[0], dw, count, libyuv::kFilterLinear) != 0)
      return AVERROR(EINVAL);
  }
  // Gives the row count on success and a negative AVERROR on failure, as ConvertWithLibyuv does,
  // so OutPutFrame can test both like the result of sws_scale_frame.
  return dh;
}

// Converts the whole picture at the source's size and doesn't look at the destination's, so it may
// only be used when both are equal. OutPutFrame checks that before it calls.
int ConvertWithLibyuv(const AVFrame* s, AVFrame* d) {
  const uint8_t* y = s->data[0];
  const uint8_t* u = s->data[1];
  const uint8_t* v = s->data[2];
  const int ys = s->linesize[0], us = s->linesize[1], vs = s->linesize[2];
  const int w = s->width, h = s->height;
  const bool full = s->format == AV_PIX_FMT_YUVJ420P;
  // Stays -1 for a destination format without a case, which ends as AVERROR(EINVAL) below.
  int r = -1;
  switch (d->format) {
    case AV_PIX_FMT_BGRA:
      r = full ? libyuv::J420ToARGB(y, ys, u, us, v, vs, d->data[0], d->linesize[0], w, h)
               : libyuv::I420ToARGB(y, ys, u, us, v, vs, d->data[0], d->linesize[0], w, h);
      break;
    case AV_PIX_FMT_RGBA:
      r = full ? libyuv::J420ToABGR(y, ys, u, us, v, vs, d->data[0], d->linesize[0], w, h)
               : libyuv::I420ToABGR(y, ys, u, us, v, vs, d->data[0], d->linesize[0], w, h);
      break;
    // Range is not looked at for NV12 and YUYV, because LibyuvConverts lets only limited-range
    // sources through to these two.
    case AV_PIX_FMT_NV12:
      r = libyuv::I420ToNV12(y, ys, u, us, v, vs, d->data[0], d->linesize[0], d->data[1], d->linesize[1], w, h);
      break;
    case AV_PIX_FMT_YUYV422:
      r = libyuv::I420ToYUY2(y, ys, u, us, v, vs, d->data[0], d->linesize[0], w, h);
      break;
    default:
      break;
  }
  return r == 0 ? h : AVERROR(EINVAL);
}

}  // namespace

CFFMpegVideoCodec::~CFFMpegVideoCodec() {
  std::lock_guard<std::mutex> lock(m_mutex);
  UnInitLocked();
  // UnInitLocked only empties these frames and keeps the AVFrame objects for a later Init; they
  // are freed here, at the end of the codec's life.
  for (AVFrame*& f : m_pEntryFrames) FreeFrame(f);
}

CodecType CFFMpegVideoCodec::GetCodecType() { return m_eType; }

// Finds a hardware device in three steps: the one the caller passed, else the one remembered from
// an earlier call, else a newly created one. The context gets its own reference in each case,
// which FreeContext drops.
int CFFMpegVideoCodec::AttachHwDevice(void* shared_device, const char* where) {
  if (shared_device != nullptr) {
    // Remembered for DecodeChangeSize, which has no init parameters and passes null. An existing
    // reference is kept, so Reset drops the old one first to let a new device take its place.
    if (m_pSharedHwDevice == nullptr) m_pSharedHwDevice = av_buffer_ref(static_cast<AVBufferRef*>(shared_device));
    m_pCtx->hw_device_ctx = av_buffer_ref(static_cast<AVBufferRef*>(shared_device));
    return m_pCtx->hw_device_ctx != nullptr ? 0 : -1;
  }
  if (m_pSharedHwDevice != nullptr) {
    m_pCtx->hw_device_ctx = av_buffer_ref(m_pSharedHwDevice);
    return m_pCtx->hw_device_ctx != nullptr ? 0 : -1;
  }
  AVBufferRef* device = nullptr;
  if (hw_decoder_create(&device, DeviceTypeOf(m_eType == -1 ? 0 : m_eType), m_nCommandQueueCount, m_nAdapterIndex,
                        nullptr) < 0) {
    if (where != nullptr) {
      base::LogWrite(kLogError, "[CODE]%s hw_decoder_init failed", where);
    } else {
      base::LogWrite(kLogError, "[CODE]hw_decoder_init failed");
    }
    return -1;
  }
  // The new reference moves into the context and isn't remembered in m_pSharedHwDevice, so a later
  // rebuild without a shared device creates another one.
  m_pCtx->hw_device_ctx = device;
  return 0;
}

int CFFMpegVideoCodec::Init(CodecType type, CodecInitParam param) {
  InstallFfmpegLogOnce();
  std::lock_guard<std::mutex> lock(m_mutex);
  // A second Init on a running codec succeeds without reading its parameters; new settings need
  // Reset, or UnInit first.
  if (m_bInitialised) return 0;
  const auto& v = param.video;
  // A failed start leaves nothing behind and no codec type.
  auto fail = [this] {
    m_eType = static_cast<CodecType>(-1);
    UnInitLocked();
    return -1;
  };

  // Output (decoder) or input (encoder) format.
  if (v.ePixelFormat == PIX_FMT_NONE) {
    m_nOutFormat = -1;
  } else if (v.ePixelFormat >= PIX_FMT_BGRA && v.ePixelFormat <= PIX_FMT_YUYV422) {
    m_nOutFormat = ToAvPixelFormat(v.ePixelFormat);
  } else if (v.ePixelFormat >= PIX_FMT_DXVA2 && v.ePixelFormat <= PIX_FMT_VIDEOTOOLBOX) {
    // A picture that stays in GPU memory must have the format belonging to the codec type's own
    // hardware, so any other pairing is refused before anything is allocated.
    if (HwPixelFormatOf(type) != v.ePixelFormat) {
      base::LogWrite(kLogError, "[CODE]%s must set CodecType:%s", HwFormatName(v.ePixelFormat),
                     HwTypeNames(v.ePixelFormat));
      return -1;
    }
    // Scaling works on downloaded pictures, and with a hardware output format OutPutFrame does not
    // download, so no output size can be honoured.
    if (v.nDstWidth != 0 || v.nDstHeight != 0) {
      base::LogWrite(kLogError, "[CODE]%s can not change size", HwFormatName(v.ePixelFormat));
      return -1;
    }
    m_nOutFormat = ToAvPixelFormat(v.ePixelFormat);
  }

  // The codec. Set the type now: the hardware device helpers read it.
  m_eType = type;
  const bool encoder = IsEncoderType(type);
  m_bIsDecoder = !encoder;
  if (type == AV_CODEC_TYPE_H264DEC_MEDIACODEC) {
    // Looked up by name because a lookup by the H.264 id would return FFmpeg's default decoder. A
    // build without MediaCodec gives null here and fails below as codec not found.
    m_pCodec = avcodec_find_decoder_by_name("h264_mediacodec");
  } else if (CodecIdOf(type) != AV_CODEC_ID_NONE) {
    m_pCodec = encoder ? avcodec_find_encoder(CodecIdOf(type)) : avcodec_find_decoder(CodecIdOf(type));
  }
  if (m_pCodec != nullptr && (IsHardwareType(type) || type == AV_CODEC_TYPE_H264DEC_MEDIACODEC)) {
    const AVHWDeviceType want = DeviceTypeOf(type);
    m_nHwFormat = -1;
    // Walks the codec's hardware configurations until the list ends with null or one matches both
    // the wanted device type and setup through hw_device_ctx. Its pixel format is kept in
    // m_nHwFormat, by which OutPutFrame later recognises pictures that lie in GPU memory.
    for (int i = 0;; ++i) {
      const AVCodecHWConfig* config = avcodec_get_hw_config(m_pCodec, i);
      if (config == nullptr) break;
      base::LogWrite(kLogDebug, "[CODE]hw[%d]", static_cast<int>(config->device_type));
      if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) != 0 && want != AV_HWDEVICE_TYPE_NONE &&
          config->device_type == want) {
        m_nHwFormat = config->pix_fmt;
        break;
      }
    }
    if (m_nHwFormat == -1) {
      base::LogWrite(kLogError, "[CODE]avcodec_get_hw_config failed");
      return fail();
    }
  }
  if (m_pCodec == nullptr) {
    base::LogWrite(kLogError, "[CODE]Codec not found for AVCodecType:%d", static_cast<int>(type));
    return fail();
  }
  m_pCtx = avcodec_alloc_context3(m_pCodec);
  if (m_pCtx == nullptr) {
    base::LogWrite(kLogError, "[CODE]Could not allocate video codec context");
    return fail();
  }
  // Stored before AttachHwDevice because it reads both when it has to create a device, and again
  // when DecodeChangeSize rebuilds the decoder.
  m_nCommandQueueCount = v.nCommandQueueCount;
  m_nAdapterIndex = v.nAdapterIndex;

  // FFmpeg wants the device on the context before the codec is opened, so this comes ahead of
  // avcodec_open2.
  if (IsHardwareType(type)) {
    m_pCtx->pix_fmt = static_cast<AVPixelFormat>(m_nHwFormat);
    if (AttachHwDevice(v.pHwDeviceCtx, nullptr) != 0) return fail();
  }

  if (m_pPacket == nullptr) m_pPacket = av_packet_alloc();
  if (m_pDecoded == nullptr) m_pDecoded = av_frame_alloc();
  if (m_pDecoded == nullptr) base::LogWrite(kLogDebug, "[CODE]Could not allocate video frame");
  if (m_pOutFrame == nullptr) m_pOutFrame = av_frame_alloc();
  if (m_pOutFrame == nullptr) base::LogWrite(kLogDebug, "[CODE]Could not allocate temp video frame");
  if (m_pPacket == nullptr || m_pDecoded == nullptr || m_pOutFrame == nullptr) return fail();

  if (m_bIsDecoder) {
    m_nSrcWidth = v.nSrcWidth;
    m_nSrcHeight = v.nSrcHeight;
    // If the caller gave a size, a later change of the stream's size is an error. If both sides
    // are 0, the size comes from the first picture and ReceivePictures may rebuild the decoder
    // when it changes.
    m_bSrcDeclared = v.nSrcWidth != 0 || v.nSrcHeight != 0;
    SetLowDelay(m_pCtx);
  } else {
    if (v.ePixelFormat == PIX_FMT_NONE) {
      base::LogWrite(kLogError, "[CODE]Encode can not set PIX_FMT_NONE");
      base::LogWrite(kLogDebug, "[CODE]InitEncode failed");
      return fail();
    }
    if (InitEncode(param) != 0) {
      base::LogWrite(kLogDebug, "[CODE]InitEncode failed");
      return fail();
    }
  }

  // The MediaCodec decoder stays closed here; Decode opens it when the first packet arrives.
  if (type != AV_CODEC_TYPE_H264DEC_MEDIACODEC) {
    AVDictionary* opts = m_bIsDecoder ? nullptr : EncoderOptions();
    // av_dict_set creates the dictionary if opts is still null, which is the case for hardware
    // decoders.
    if (IsHardwareType(type)) av_dict_set(&opts, "threads", "1", 0);
    const int ret = avcodec_open2(m_pCtx, m_pCodec, &opts);
    // avcodec_open2 leaves the entries it didn't use in the dictionary, so it must be freed
    // whether or not the call succeeded.
    av_dict_free(&opts);
    if (ret < 0) {
      char text[1024];
      base::LogWrite(kLogError, "[CODE]Could not open codec:[%d][%s]", ret, AvErrorText(ret, text));
      return fail();
    }
  }

  // The length is bounded by the array, so a filter text that fills it without a terminating zero
  // is still read within its limits.
  m_strFilter.assign(v.szFilter, strnlen(v.szFilter, sizeof v.szFilter));
  // An encoder knows its input size and format now and builds the graph at once; this has to
  // follow InitEncode, whose time base goes into the graph's arguments. A decoder's graph waits
  // for the first picture in FilterPicture.
  if (!m_bIsDecoder && !m_strFilter.empty()) {
    if (InitFilter(v.nSrcWidth, v.nSrcHeight, m_nOutFormat) != 0) {
      base::LogWrite(kLogError, "[CODE]InitFilter failed");
      return fail();
    }
  }

  m_nReqWidth = v.nDstWidth;
  m_nReqHeight = v.nDstHeight;
  m_bKeepAspect = v.bKeepAspectRatio;
  // Set last, because Decode, Encode and PrepareOutput refuse to run until it is true.
  m_bInitialised = true;
  base::LogWrite(kLogInfo, "[CODE]video codec init succ; Using codec: %s (ID: %d)", m_pCodec->name,
                 static_cast<int>(m_pCodec->id));
  return 0;
}

// Split from UnInitLocked because the destructor and a failing Init already hold m_mutex, and a
// std::mutex can't be locked twice by one thread.
void CFFMpegVideoCodec::UnInit() {
  std::lock_guard<std::mutex> lock(m_mutex);
  UnInitLocked();
}

// Frees the codec context with what the codec itself does not own: the
// decoder's stream headers and the hardware device reference.
void CFFMpegVideoCodec::FreeContext() {
  if (m_pCtx == nullptr) return;
  if (m_bIsDecoder) {
    av_freep(&m_pCtx->extradata);
    m_pCtx->extradata_size = 0;
  }
  if (m_pCtx->hw_device_ctx != nullptr) {
    base::LogWrite(kLogDebug, "[CODE]hw_device_ctx [%d]", av_buffer_get_ref_count(m_pCtx->hw_device_ctx));
    av_buffer_unref(&m_pCtx->hw_device_ctx);
  }
  avcodec_free_context(&m_pCtx);
}

// Needs m_mutex held. It can run on a half-built or already empty codec, since the release calls
// accept null and reset the pointers.
void CFFMpegVideoCodec::UnInitLocked() {
  FreeContext();
  av_buffer_unref(&m_pSharedHwDevice);
  FreeFrame(m_pDecoded);
  av_freep(&m_pInputBuf);
  m_nInputBufSize = 0;
  FreeSws();
  av_buffer_unref(&m_pConvBuf);
  av_packet_free(&m_pPacket);
  FreeFilter();
  FreeFrame(m_pFilterOut);
  FreeFrame(m_pDownload);
  FreeFrame(m_pScaled);
  FreeFrame(m_pOutFrame);
  FreeFrame(m_pEncFrame);
  // Pictures handed out in cache mode lose their data here, so a record must not be read after
  // UnInit unless it was filled with OUTPARAM_FLAG_NOT_USE_CACHE.
  for (AVFrame* f : m_pEntryFrames)
    if (f != nullptr) av_frame_unref(f);
  m_pCodec = nullptr;
  m_nSrcWidth = m_nSrcHeight = 0;
  m_nOutWidth = m_nOutHeight = 0;
  m_bInitialised = false;
  base::LogWrite(kLogDebug, "[CODE]video codec uninit");
}

// Only parks the values; OutPutFrame applies them before its next picture. With its own mutex the
// call doesn't have to wait for a running Decode, and of several calls between two pictures the
// last one counts.
void CFFMpegVideoCodec::ResetDecodeEasyParam(const DecodeEasyParam& p) {
  std::lock_guard<std::mutex> lock(m_mutexEasy);
  m_nEasyWidth = p.nWidth;
  m_nEasyHeight = p.nHeight;
  std::memcpy(m_szEasyFilter, p.szFilter, sizeof m_szEasyFilter);
  // OutPutFrame reads the copy as a C string, so the last byte is forced to zero even if the text
  // filled the array.
  m_szEasyFilter[sizeof m_szEasyFilter - 1] = '\0';
  m_bEasyPending = true;
}

// ---- decoding ----

int CFFMpegVideoCodec::Decode(const uint8_t* data, int size, COutParam& out_base) {
  // Returns the number of pictures now in the record, 0 if the decoder has none ready yet, or -1
  // on failure. The record must be a CVideoDecodeOutParam; another kind fails the cast and is
  // refused.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_bInitialised || size <= 0 || !m_bIsDecoder || data == nullptr || m_pCtx == nullptr) return -1;
  auto* out = dynamic_cast<CVideoDecodeOutParam*>(&out_base);
  if (out == nullptr) return -1;
  out->Clear();
  // Pictures of earlier calls in the cache mode are no longer valid; letting
  // them go now frees the output buffer for this call's picture.
  for (AVFrame* f : m_pEntryFrames)
    if (f != nullptr) av_frame_unref(f);

  // Already-framed access units go straight to the decoder. The packet only
  // borrows the caller's bytes; the decoder copies what it keeps.
  av_packet_unref(m_pPacket);
  // The unref above left the packet without a buffer reference, so later unrefs clear these fields
  // but never free the caller's memory.
  m_pPacket->data = const_cast<uint8_t*>(data);
  m_pPacket->size = size;

  // The second attempt exists for a size change: ReceivePictures has then replaced the decoder,
  // and the new one hasn't seen this packet yet. If that pass rebuilds as well, the call ends with
  // an empty record.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Also true after DecodeChangeSize, which leaves a rebuilt MediaCodec context closed for this
    // step.
    if (m_eType == AV_CODEC_TYPE_H264DEC_MEDIACODEC && !avcodec_is_open(m_pCtx)) {
      // Only reachable on builds that have the MediaCodec decoder at all.
      const int ret = avcodec_open2(m_pCtx, m_pCodec, nullptr);
      if (ret < 0) {
        char text[1024];
        base::LogWrite(kLogError, "[CODE]Could not open MEDIACODEC codec:[%d][%s]", ret, AvErrorText(ret, text));
        return -1;
      }
    }
    // Never drop a packet: while the decoder refuses input, take out what it
    // has ready and send again. Bounded by the record's capacity.
    int ret = avcodec_send_packet(m_pCtx, m_pPacket);
    bool rebuilt = false;
    while (ret == AVERROR(EAGAIN)) {
      const int before = out->count;
      if (ReceivePictures(*out, rebuilt) < 0) return -1;
      // ret belongs to the old context at this point, so the loop is left and the packet is sent
      // to the new one by the next attempt.
      if (rebuilt) break;
      if (out->count == before || out->count >= kMaxOutEntries) break;  // nothing drained: give up on this packet
      ret = avcodec_send_packet(m_pCtx, m_pPacket);
    }
    if (rebuilt) continue;
    // A damaged packet is not fatal: AVERROR_INVALIDDATA falls through, pictures that are ready
    // are still collected, and the result may simply be 0.
    if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF && ret != AVERROR_INVALIDDATA) {
      base::LogWrite(kLogError, "[CODE]video avcodec_send_packet failed:%d", ret);
      return -1;
    }
    if (ReceivePictures(*out, rebuilt) < 0) return -1;
    if (!rebuilt) return out->count;
  }
  return out->count;
}

// Moves finished pictures from the decoder into the record until the decoder has no more or the
// record is full; what is left stays in the decoder for a later call. When rebuilt comes back
// true, the record is empty and the caller must send its packet again.
int CFFMpegVideoCodec::ReceivePictures(CVideoDecodeOutParam& out, bool& rebuilt) {
  rebuilt = false;
  while (out.count < kMaxOutEntries) {
    const int ret = avcodec_receive_frame(m_pCtx, m_pDecoded);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return out.count;
    if (ret < 0) {
      base::LogWrite(kLogError, "[CODE]video avcodec_receive_frame failed:%d", ret);
      return -1;
    }
    const int w = m_pDecoded->width;
    const int h = m_pDecoded->height;
    if (w != m_nSrcWidth || h != m_nSrcHeight) {
      // The size was not known yet, so the first picture's size is taken over, for example 0x0
      // becoming 1280x720, and the picture is output normally.
      if (m_nSrcWidth == 0 || m_nSrcHeight == 0) {
        base::LogWrite(kLogInfo, "[CODE]Src pix changed [%d*%d]->[%d*%d]", m_nSrcWidth, m_nSrcHeight, w, h);
        m_nSrcWidth = w;
        m_nSrcHeight = h;
      } else if (m_bSrcDeclared) {
        base::LogWrite(kLogError, "[CODE]Src pix changed [%d*%d]->[%d*%d]", m_nSrcWidth, m_nSrcHeight, w, h);
        av_frame_unref(m_pDecoded);
        return -1;
      } else {
        base::LogWrite(kLogInfo, "[CODE]Src pix changed[%d*%d]->[%d*%d] DecodeChangeSize", m_nSrcWidth, m_nSrcHeight,
                       w, h);
        // The picture is released before its decoder is torn down; it isn't output here but is
        // decoded anew from the packet sent again.
        av_frame_unref(m_pDecoded);
        if (DecodeChangeSize() != 0) {
          base::LogWrite(kLogError, "[CODE]DecodeChangeSize failed");
          return -1;
        }
        // Recorded now so that the first picture from the new decoder matches and doesn't start
        // another rebuild.
        m_nSrcWidth = w;
        m_nSrcHeight = h;
        // Drops pictures this call had already collected, so the record holds only what the new
        // decoder produces.
        out.Clear();
        rebuilt = true;
        return 0;
      }
    }
    const int r = OutPutFrame(m_pDecoded, out);
    // Append has taken its own reference by now, so the frame can be emptied for the next receive.
    av_frame_unref(m_pDecoded);
    if (r < 0) {
      base::LogWrite(kLogError, "[CODE]OutPutFrame failed!");
      return -1;
    }
  }
  return out.count;
}

// Replaces the decoder context with a fresh one for the same codec. The converter goes too, since
// it was made for the old picture size; the requested output size and the filter text stay.
int CFFMpegVideoCodec::DecodeChangeSize() {
  if (!m_bIsDecoder) return -1;
  FreeSws();
  if (m_pCtx == nullptr) return 0;
  av_freep(&m_pCtx->extradata);
  m_pCtx->extradata_size = 0;
  av_buffer_unref(&m_pCtx->hw_device_ctx);
  avcodec_free_context(&m_pCtx);
  m_pCtx = avcodec_alloc_context3(m_pCodec);
  if (m_pCtx == nullptr) {
    base::LogWrite(kLogError, "[CODE]Could not allocate video codec context");
    return -1;
  }
  SetLowDelay(m_pCtx);
  if (IsHardwareType(m_eType)) {
    m_pCtx->pix_fmt = static_cast<AVPixelFormat>(m_nHwFormat);
    // Null makes AttachHwDevice take the remembered shared device or, without one, create a new
    // device.
    if (AttachHwDevice(nullptr, kChangeSizeWhere) != 0) return -1;
  }
  if (m_eType != AV_CODEC_TYPE_H264DEC_MEDIACODEC) {
    if (avcodec_open2(m_pCtx, m_pCodec, nullptr) < 0) {
      base::LogWrite(kLogError, "[CODE]%s Could not open codec", kChangeSizeWhere);
      return -1;
    }
  }
  return 0;
}

// Puts a reference to the picture into the next free slot and does not copy pixels. The slot index
// needs no check because ReceivePictures calls on only while out.count is below kMaxOutEntries.
void CFFMpegVideoCodec::Append(AVFrame* picture, CVideoDecodeOutParam& out) {
  const int i = out.count;
  AVFrame* entry = nullptr;
  if ((out.flags & OUTPARAM_FLAG_NOT_USE_CACHE) != 0) {
    // The clone is held by the record alone, so it outlives the next Decode. In the other mode the
    // codec keeps the frame in m_pEntryFrames, and it is valid only until the next Decode, UnInit
    // or destruction.
    entry = av_frame_clone(picture);
  } else {
    if (m_pEntryFrames[i] == nullptr) m_pEntryFrames[i] = av_frame_alloc();
    entry = m_pEntryFrames[i];
    if (entry != nullptr) {
      av_frame_unref(entry);
      if (av_frame_ref(entry, picture) < 0) entry = nullptr;
    }
  }
  // Without a reference the record stays as it was: the picture is skipped and not counted, and
  // decoding goes on.
  if (entry == nullptr) return;
  out.frames[i] = entry;
  out.count = i + 1;
  out.nWidth = entry->width;
  out.nHeight = entry->height;
  for (int p = 0; p < 4; ++p) {
    // These pointers lead into the entry's own planes and are valid exactly as long as the entry
    // holds its buffer.
    out.data[i].data[p] = entry->data[p];
    out.data[i].linesize[p] = entry->linesize[p];
  }
  m_nOutWidth = entry->width;
  m_nOutHeight = entry->height;
  const int fmt = FromAvPixelFormat(entry->format);
  // The picture is still delivered, with eFormat set to PIX_FMT_NONE for the caller to notice.
  if (fmt == PIX_FMT_NONE) {
    base::LogWrite(kLogError, "[CODE]unsupport format[%d]", entry->format);
  }
  out.eFormat = fmt;
}

int CFFMpegVideoCodec::OutPutFrame(AVFrame* decoded, CVideoDecodeOutParam& out) {
  {
    // Taken while Decode already holds m_mutex. The order is always m_mutex first, and
    // ResetDecodeEasyParam takes only this one, so the two can't block each other.
    std::lock_guard<std::mutex> easy(m_mutexEasy);
    if (m_bEasyPending) {
      if (m_nEasyWidth != m_nReqWidth || m_nEasyHeight != m_nReqHeight) {
        base::LogWrite(kLogInfo, "[CODE]reset decode easy param [%d*%d]", m_nEasyWidth, m_nEasyHeight);
        // PrepareConversion doesn't compare the requested size, so without this the old converter
        // would go on producing the old size.
        FreeSws();
        m_nReqWidth = m_nEasyWidth;
        m_nReqHeight = m_nEasyHeight;
      }
      if (m_strFilter != m_szEasyFilter) {
        // The new graph is built by FilterPicture when the next picture reaches it; an empty text
        // just leaves filtering off.
        FreeFilter();
        m_strFilter = m_szEasyFilter;
      }
      m_bEasyPending = false;
    }
  }

  // With no size requested and no other format wanted, the decoder's picture goes out without
  // conversion. This includes pictures in GPU memory when the format was left open.
  const bool no_size = m_nReqWidth == 0 && m_nReqHeight == 0;
  if (no_size && (m_nOutFormat == -1 || m_nOutFormat == decoded->format)) {
    Append(FilterPicture(decoded), out);
    return out.count;
  }

  AVFrame* source = decoded;
  // Downloads only if the caller wants something other than the GPU format. The picture's own
  // format is checked as well, since a hardware decoder can fall back to pictures in ordinary
  // memory.
  if (IsHardwareType(m_eType) && m_nOutFormat != ToAvPixelFormat(HwPixelFormatOf(m_eType)) &&
      decoded->format == m_nHwFormat) {
    if (m_pDownload == nullptr) m_pDownload = av_frame_alloc();
    av_frame_unref(m_pDownload);
    // The emptied frame has no format or buffer, so FFmpeg chooses the transfer format and
    // allocates the memory itself.
    if (m_pDownload == nullptr || av_hwframe_transfer_data(m_pDownload, decoded, 0) < 0) {
      base::LogWrite(kLogError, "[CODE]av_hwframe_transfer_data failed");
      return -1;
    }
    source = m_pDownload;
  }

  // The download may already give what was asked for: NV12 requested and NV12 received from the
  // GPU needs no conversion.
  if (no_size && (m_nOutFormat == -1 || m_nOutFormat == source->format)) {
    Append(FilterPicture(source), out);
    return out.count;
  }

  // If only a size was requested, the picture keeps its source format and is just scaled.
  const int target_fmt = m_nOutFormat == -1 ? source->format : m_nOutFormat;
  if (PrepareConversion(source->width, source->height, source->format, target_fmt) != 0) return -1;
  if (m_pScaled == nullptr) m_pScaled = av_frame_alloc();
  if (m_pScaled == nullptr) return -1;
  av_frame_unref(m_pScaled);
  if (AttachOutputBuffer(m_pScaled) != 0) return -1;
  // PrepareConversion decided between swscale and libyuv; within libyuv, equal sizes mean a plain
  // conversion and any other size a reduction.
  const int ret = !m_bConvLibyuv ? sws_scale_frame(m_pSws, m_pScaled, source)
                  : m_nSwsDstW == source->width && m_nSwsDstH == source->height
                      ? ConvertWithLibyuv(source, m_pScaled)
                      : ShrinkWithLibyuv(source, m_pScaled, m_shrinkRows);
  if (ret < 0) {
    base::LogWrite(kLogError, "[CODE]sws_scale_frame failed:%d", ret);
    av_frame_unref(m_pScaled);
    return -1;
  }
  // Carries over timestamps and other frame properties, which the conversion itself doesn't set on
  // the libyuv routes; size, format and pixels are not affected.
  av_frame_copy_props(m_pScaled, source);
  Append(FilterPicture(m_pScaled), out);
  // The record's entry holds the picture now; once the caller lets it go the
  // buffer is free for the next one.
  av_frame_unref(m_pScaled);
  return out.count;
}

int CFFMpegVideoCodec::PrepareConversion(int src_w, int src_h, int src_fmt, int target_fmt) {
  // Reuses the converter while source size and both formats are unchanged. The requested size and
  // aspect setting aren't compared, so code that changes them must call FreeSws, as OutPutFrame
  // and Reset do.
  if (m_bConvReady && m_nSwsSrcW == src_w && m_nSwsSrcH == src_h && m_nSwsSrcFmt == src_fmt &&
      m_nSwsDstFmt == target_fmt)
    return 0;
  int ow = 0, oh = 0;
  AspectFit(src_w, src_h, m_nReqWidth, m_nReqHeight, m_bKeepAspect, ow, oh);
  base::LogWrite(kLogInfo, "[CODE]Get RelDst[%d*%d] format[%d->%d]", ow, oh, src_fmt, target_fmt);
  if ((ow == src_w && oh == src_h && LibyuvConverts(src_fmt, target_fmt)) ||
      LibyuvShrinks(src_fmt, target_fmt, src_w, src_h, ow, oh)) {
    // Must come before the assignments, as it resets these same fields. They are filled on the
    // libyuv route too because AttachOutputBuffer and PrepareOutput read the output size from
    // them.
    FreeSws();
    m_bConvLibyuv = true;
    m_nSwsSrcW = src_w;
    m_nSwsSrcH = src_h;
    m_nSwsSrcFmt = src_fmt;
    m_nSwsDstW = ow;
    m_nSwsDstH = oh;
    m_nSwsDstFmt = target_fmt;
  } else if (SwsCtxInit(src_w, src_h, src_fmt, ow, oh, target_fmt) != 0) {
    base::LogWrite(kLogError, "[CODE]SwsCtxInit failed");
    return -1;
  }
  m_bConvReady = true;
  return 0;
}

// Returns a buffer of the given size plus padding, or null if allocation fails. The codec keeps
// the reference, so a frame that uses the buffer has to take its own.
AVBufferRef* CFFMpegVideoCodec::OutputBuffer(int size) {
  // swscale's same-size RGB converters store whole SIMD blocks and run up to
  // 32 bytes past the last row's end; the tail keeps that inside the buffer.
  const size_t length = static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE;
  // The buffer is reused only when nobody else refers to it. If one Decode call yields two
  // pictures, entry 0 still holds the buffer when the second is converted, so it is let go and a
  // new one is allocated instead of overwriting the first picture.
  if (m_pConvBuf != nullptr && (m_pConvBuf->size != length || !av_buffer_is_writable(m_pConvBuf)))
    av_buffer_unref(&m_pConvBuf);
  // Not zeroed: the conversion writes every byte of the picture.
  if (m_pConvBuf == nullptr) m_pConvBuf = av_buffer_alloc(length);
  return m_pConvBuf;
}

// Expects PrepareConversion to have set the output size and format, and an empty frame, since
// buf[0] is overwritten without being released.
int CFFMpegVideoCodec::AttachOutputBuffer(AVFrame* frame) {
  const auto fmt = static_cast<AVPixelFormat>(m_nSwsDstFmt);
  // The alignment of 1 packs rows without gaps: a BGRA picture of 640x360 has a line size of 2560
  // and takes 921600 bytes.
  const int size = av_image_get_buffer_size(fmt, m_nSwsDstW, m_nSwsDstH, 1);
  if (size <= 0 || OutputBuffer(size) == nullptr) return -1;
  frame->buf[0] = av_buffer_ref(m_pConvBuf);
  if (frame->buf[0] == nullptr) return -1;
  frame->width = m_nSwsDstW;
  frame->height = m_nSwsDstH;
  frame->format = fmt;
  if (av_image_fill_arrays(frame->data, frame->linesize, frame->buf[0]->data, fmt, m_nSwsDstW, m_nSwsDstH, 1) < 0) {
    av_frame_unref(frame);
    return -1;
  }
  return 0;
}

// Optional warm-up between Init and the first packet: builds the converter and the output buffer
// for an expected source size, so the first picture doesn't pay for them. Hardware decoders are
// refused.
int CFFMpegVideoCodec::PrepareOutput(int width, int height) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_bInitialised || !m_bIsDecoder || IsHardwareType(m_eType) || width <= 0 || height <= 0) return -1;
  // Software decoders of phone streams give 4:2:0 pictures; another format
  // makes the output stage prepare again at the first picture.
  const int src_fmt = AV_PIX_FMT_YUV420P;
  // Same condition as the direct path in OutPutFrame; those pictures never use the conversion
  // buffer, so there is nothing to prepare.
  if (m_nReqWidth == 0 && m_nReqHeight == 0 && (m_nOutFormat == -1 || m_nOutFormat == src_fmt)) return 0;
  const int target_fmt = m_nOutFormat == -1 ? src_fmt : m_nOutFormat;
  if (PrepareConversion(width, height, src_fmt, target_fmt) != 0) return -1;
  const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(target_fmt), m_nSwsDstW, m_nSwsDstH, 1);
  AVBufferRef* buf = size > 0 ? OutputBuffer(size) : nullptr;
  if (buf == nullptr) return -1;
  // Touch every page now rather than during the first picture.
  const long page = 4096;
  // One write per 4096 bytes makes the system back the memory. A 1280x720 BGRA buffer is 3686400
  // bytes plus the padding, which gives 901 writes.
  for (size_t i = 0; i < buf->size; i += page) buf->data[i] = 0;
  return 0;
}

// Returns the filtered picture, or the unchanged input if there is no filter or a step fails, so a
// bad filter text doesn't stop decoding. The result belongs to the codec or the caller and is
// overwritten by the next picture; Append references it right away.
AVFrame* CFFMpegVideoCodec::FilterPicture(AVFrame* picture) {
  if (m_strFilter.empty()) return picture;
  if (m_pGraph != nullptr &&
      (m_nGraphW != picture->width || m_nGraphH != picture->height || m_nGraphFmt != picture->format)) {
    FreeFilter();  // the graph was built for other pictures
  }
  if (m_pGraph == nullptr && InitFilter(picture->width, picture->height, picture->format) != 0) {
    base::LogWrite(kLogError, "[CODE]InitFilter failed");
    return picture;
  }
  // KEEP_REF makes the graph take its own reference. Without it the picture would be emptied, and
  // neither the fallback below nor the caller could use it any more.
  if (m_pMedia->av_buffersrc_add_frame_flags(m_pSrcFilter, picture, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) {
    base::LogWrite(kLogError, "[CODE]av_buffersrc_add_frame failed");
    return picture;
  }
  // av_buffersink_get_frame overwrites the frame without releasing it, so the previous result has
  // to be let go first.
  av_frame_unref(m_pFilterOut);
  if (m_pMedia->av_buffersink_get_frame(m_pSinkFilter, m_pFilterOut) < 0) {
    base::LogWrite(kLogError, "[CODE]av_buffersink_get_frame failed");
    return picture;
  }
  return m_pFilterOut;
}

// Builds the graph as buffer source, then the chain parsed from m_strFilter, then buffer sink, for
// one fixed size and format. Each failure frees what was built and returns -1.
int CFFMpegVideoCodec::InitFilter(int width, int height, int format) {
  FreeFilter();
  char text[1024];
  // Supplies a usable time base where the context has none: a decoder's default of 0/1 becomes
  // 1/25, while an encoder's 2/25 is left alone.
  int num = m_pCtx != nullptr ? m_pCtx->time_base.num : 0;
  int den = m_pCtx != nullptr ? m_pCtx->time_base.den : 1;
  if (num == 0) num = 1;
  if (den == 1) den = 25;
  const int sar_n = m_pCtx != nullptr ? m_pCtx->sample_aspect_ratio.num : 0;
  const int sar_d = m_pCtx != nullptr ? m_pCtx->sample_aspect_ratio.den : 1;
  const std::string args = "video_size=" + std::to_string(width) + "x" + std::to_string(height) +
                           ":pix_fmt=" + std::to_string(format) + ":time_base=" + std::to_string(num) + "/" +
                           std::to_string(den) + ":pixel_aspect=" + std::to_string(sar_n) + "/" +
                           std::to_string(sar_d == 0 ? 1 : sar_d);
  const MediaFunctions* media = MediaLibrary();
  if (media == nullptr) return -1;
  // Stored before the graph is made, because FreeFilter needs it to free that graph.
  m_pMedia = media;
  m_pGraph = m_pMedia->avfilter_graph_alloc();
  if (m_pGraph == nullptr) return -1;
  m_pGraph->nb_threads = 1;
  int ret = m_pMedia->avfilter_graph_create_filter(&m_pSrcFilter, m_pMedia->avfilter_get_by_name("buffer"), "in",
                                                   args.c_str(), nullptr, m_pGraph);
  if (ret < 0) {
    base::LogWrite(kLogError, "[CODE]avfilter_graph_create_filter for src avfilter failed：[%s]",
                   AvErrorText(ret, text));
    FreeFilter();
    return -1;
  }
  ret = m_pMedia->avfilter_graph_create_filter(&m_pSinkFilter, m_pMedia->avfilter_get_by_name("buffersink"), "out",
                                               nullptr, nullptr, m_pGraph);
  if (ret < 0) {
    base::LogWrite(kLogError, "[CODE]avfilter_graph_create_filter for sink avfilter failed：[%s]",
                   AvErrorText(ret, text));
    FreeFilter();
    return -1;
  }
  AVFilterInOut* inputs = nullptr;
  AVFilterInOut* outputs = nullptr;
  // Parsing returns the chain's open ends: inputs lists pads still waiting for a source, outputs
  // those waiting for a sink. A text such as "vflip" leaves one of each.
  ret = m_pMedia->avfilter_graph_parse2(m_pGraph, m_strFilter.c_str(), &inputs, &outputs);
  // A chain that parses but has no open input or output can't be placed between source and sink;
  // ret is not negative then, so EINVAL stands in for the log.
  if (ret < 0 || inputs == nullptr || outputs == nullptr) {
    base::LogWrite(kLogError, "[CODE]avfilter_graph_parse2 for [%s] failed：[%s]", m_strFilter.c_str(),
                   AvErrorText(ret < 0 ? ret : AVERROR(EINVAL), text));
    m_pMedia->avfilter_inout_free(&inputs);
    m_pMedia->avfilter_inout_free(&outputs);
    FreeFilter();
    return -1;
  }
  ret = m_pMedia->avfilter_link(m_pSrcFilter, 0, inputs->filter_ctx, inputs->pad_idx);
  if (ret < 0) {
    base::LogWrite(kLogError, "[CODE]avfilter_link filter input failed：[%s]", AvErrorText(ret, text));
  } else {
    ret = m_pMedia->avfilter_link(outputs->filter_ctx, outputs->pad_idx, m_pSinkFilter, 0);
    if (ret < 0) base::LogWrite(kLogError, "[CODE]avfilter_link filter output failed：[%s]", AvErrorText(ret, text));
  }
  // Released before ret is examined, so the lists are freed on success and on a failed link alike.
  m_pMedia->avfilter_inout_free(&inputs);
  m_pMedia->avfilter_inout_free(&outputs);
  if (ret < 0) {
    FreeFilter();
    return -1;
  }
  ret = m_pMedia->avfilter_graph_config(m_pGraph, nullptr);
  if (ret < 0) {
    base::LogWrite(kLogError, "[CODE]avfilter_graph_config failed：[%s]", AvErrorText(ret, text));
    FreeFilter();
    return -1;
  }
  if (m_pFilterOut == nullptr) m_pFilterOut = av_frame_alloc();
  av_frame_unref(m_pFilterOut);
  // FilterPicture compares these with the next picture and rebuilds the graph when one differs.
  m_nGraphW = width;
  m_nGraphH = height;
  m_nGraphFmt = format;
  return 0;
}

void CFFMpegVideoCodec::FreeFilter() {
  // No graph was ever made without the module, and freeing none must not load it.
  if (m_pGraph != nullptr) m_pMedia->avfilter_graph_free(&m_pGraph);
  // Both filters belonged to the graph and were freed with it, so their pointers are only cleared.
  m_pSrcFilter = nullptr;
  m_pSinkFilter = nullptr;
  m_nGraphW = m_nGraphH = 0;
  m_nGraphFmt = -1;
}

// Creates the swscale context and records what it was made for. If creation fails, the fields stay
// in the cleared state FreeSws left. m_bConvReady isn't touched here: PrepareConversion sets it,
// and Encode checks m_pSws instead.
int CFFMpegVideoCodec::SwsCtxInit(int src_w, int src_h, int src_fmt, int dst_w, int dst_h, int dst_fmt) {
  FreeSws();
  m_pSws = sws_getContext(src_w, src_h, static_cast<AVPixelFormat>(src_fmt), dst_w, dst_h,
                          static_cast<AVPixelFormat>(dst_fmt), SWS_LANCZOS, nullptr, nullptr, nullptr);
  if (m_pSws == nullptr) {
    base::LogWrite(kLogError, "[CODE]sws_getContext failed:%d-%d %d  %d-%d %d", src_w, src_h, src_fmt, dst_w, dst_h,
                   dst_fmt);
    return -1;
  }
  m_nSwsSrcW = src_w;
  m_nSwsSrcH = src_h;
  m_nSwsSrcFmt = src_fmt;
  m_nSwsDstW = dst_w;
  m_nSwsDstH = dst_h;
  m_nSwsDstFmt = dst_fmt;
  return 0;
}

// Also clears the libyuv choice and m_bConvReady, so calling it is how other methods force the
// next picture to prepare its conversion again.
void CFFMpegVideoCodec::FreeSws() {
  sws_freeContext(m_pSws);
  m_pSws = nullptr;
  m_bConvReady = false;
  m_bConvLibyuv = false;
  m_nSwsSrcW = m_nSwsSrcH = m_nSwsDstW = m_nSwsDstH = 0;
  m_nSwsSrcFmt = m_nSwsDstFmt = -1;
}

// ---- Reset ----

int CFFMpegVideoCodec::Reset(CodecInitParam param) {
  // Swaps the codec context for one with new parameters but keeps the codec found by Init, the
  // type and the working frames. Whatever the old context still held is discarded.
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto& v = param.video;
  if (v.ePixelFormat == PIX_FMT_NONE) {
    m_nOutFormat = -1;
  } else if (v.ePixelFormat >= PIX_FMT_BGRA && v.ePixelFormat <= PIX_FMT_YUYV422) {
    m_nOutFormat = ToAvPixelFormat(v.ePixelFormat);
  }
  m_nReqWidth = v.nDstWidth;
  m_nReqHeight = v.nDstHeight;
  m_bKeepAspect = v.bKeepAspectRatio;
  FreeSws();
  // Dropped so that AttachHwDevice remembers the device passed now rather than the earlier one.
  av_buffer_unref(&m_pSharedHwDevice);
  if (m_pCtx == nullptr) {
    base::LogWrite(kLogError, "[CODE]AVCodecContext is null");
    return -1;
  }
  FreeContext();
  m_pCtx = avcodec_alloc_context3(m_pCodec);
  if (m_pCtx == nullptr) {
    base::LogWrite(kLogError, "[CODE]Could not allocate video codec context");
    return -1;
  }
  if (IsHardwareType(m_eType)) {
    m_pCtx->pix_fmt = static_cast<AVPixelFormat>(m_nHwFormat);
    if (AttachHwDevice(v.pHwDeviceCtx, nullptr) != 0) return -1;
  }
  AVDictionary* opts = nullptr;
  if (m_bIsDecoder) {
    m_nSrcWidth = v.nSrcWidth;
    m_nSrcHeight = v.nSrcHeight;
    m_bSrcDeclared = v.nSrcWidth != 0 || v.nSrcHeight != 0;
    SetLowDelay(m_pCtx);
  } else {
    av_freep(&m_pInputBuf);
    m_nInputBufSize = 0;
    // An encoder can't leave the format open, because Encode needs it to lay out the caller's
    // bytes.
    if (m_nOutFormat == -1 || InitEncode(param) != 0) {
      base::LogWrite(kLogError, "[CODE]InitEncode failed");
      return -1;
    }
    opts = EncoderOptions();
  }
  const int ret = avcodec_open2(m_pCtx, m_pCodec, &opts);
  av_dict_free(&opts);
  if (ret < 0) {
    base::LogWrite(kLogError, "[CODE]Could not open codec");
    return -1;
  }
  return 0;
}

// ---- encoding ----

AVDictionary* CFFMpegVideoCodec::EncoderOptions() const {
  // The caller owns the result and must free it. Codecs other than H.264 and HEVC, such as BMP,
  // get null, which avcodec_open2 accepts as no options.
  AVDictionary* opts = nullptr;
  if (m_pCodec == nullptr) return nullptr;
  if (m_pCodec->id == AV_CODEC_ID_H264) {
    av_dict_set(&opts, "preset", "slow", 0);
    // With zerolatency the encoder holds no pictures back, so Encode can usually fetch a packet
    // right after sending a frame.
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "profile", "baseline", 0);
  } else if (m_pCodec->id == AV_CODEC_ID_HEVC) {
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
  }
  return opts;
}

// Fills the context before it is opened, and decides whether Encode needs a converter. The caller
// opens the codec afterwards.
int CFFMpegVideoCodec::InitEncode(const CodecInitParam& param) {
  const auto& v = param.video;
  m_pCtx->bit_rate = v.nBitRate;
  // Each side falls back on its own: a source of 1280x720 with only a width of 640 given is
  // encoded as 640x720.
  m_pCtx->width = v.nDstWidth != 0 ? v.nDstWidth : v.nSrcWidth;
  m_pCtx->height = v.nDstHeight != 0 ? v.nDstHeight : v.nSrcHeight;
  const int fps = v.nFps > 0 ? v.nFps : 25;
  m_pCtx->time_base = AVRational{2, fps};
  m_pCtx->framerate = AVRational{fps, 1};
  m_pCtx->gop_size = v.nGopSize;
  // Without B-frames, packets come out in the order the pictures went in.
  m_pCtx->max_b_frames = 0;
  m_pCtx->refs = 6;
  AVPixelFormat ctx_fmt = AV_PIX_FMT_YUV420P;
  if (m_pCodec->pix_fmts != nullptr) {
    for (const AVPixelFormat* p = m_pCodec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p) {
      // If the encoder's list includes the caller's format, pictures are taken as they are;
      // otherwise they are converted to YUV420P. The list ends with AV_PIX_FMT_NONE.
      if (*p == m_nOutFormat) ctx_fmt = *p;
    }
  }
  m_pCtx->pix_fmt = ctx_fmt;
  if (m_pCtx->width <= 0 || m_pCtx->height <= 0) return -1;

  if (m_pEncFrame == nullptr) m_pEncFrame = av_frame_alloc();
  if (m_pEncFrame == nullptr) return -1;
  av_frame_unref(m_pEncFrame);
  m_pEncFrame->pict_type = AV_PICTURE_TYPE_NONE;
  m_pEncFrame->format = ctx_fmt;
  m_pEncFrame->width = m_pCtx->width;
  m_pEncFrame->height = m_pCtx->height;
  m_pEncFrame->pts = m_pEncFrame->pkt_dts = 0;

  // The converter sits behind the filter, so its source size is the filter's announced output size
  // when both sides are given, and the caller's picture size otherwise.
  const bool filter_size = v.nFilterOutWidth != 0 && v.nFilterOutHeight != 0;
  const int sw = filter_size ? v.nFilterOutWidth : v.nSrcWidth;
  const int sh = filter_size ? v.nFilterOutHeight : v.nSrcHeight;
  FreeSws();
  // If size and format already match, m_pSws stays null, by which Encode knows to send the picture
  // directly. A 1920x1080 BGRA source encoded as 1280x720 YUV420P needs the converter.
  if (!(sw == m_pCtx->width && sh == m_pCtx->height && m_nOutFormat == ctx_fmt)) {
    // Kept so that Encode can rebuild the converter if the filter turns out to deliver another
    // format than the caller's.
    m_nScaleSrcWidth = sw;
    m_nScaleSrcHeight = sh;
    m_nScaleSrcFormat = m_nOutFormat;
    if (SwsCtxInit(sw, sh, m_nOutFormat, m_pCtx->width, m_pCtx->height, ctx_fmt) != 0) {
      base::LogWrite(kLogError, "[CODE]SwsCtxInit failed");
      return -1;
    }
  }
  const int bytes = av_image_get_buffer_size(ctx_fmt, m_pCtx->width, m_pCtx->height, 1);
  if (bytes <= 0) return -1;
  av_freep(&m_pInputBuf);
  m_pInputBuf = static_cast<uint8_t*>(av_malloc(bytes));
  m_nInputBufSize = m_pInputBuf != nullptr ? bytes : 0;
  if (m_pInputBuf == nullptr ||
      av_image_fill_arrays(m_pEncFrame->data, m_pEncFrame->linesize, m_pInputBuf, ctx_fmt, m_pCtx->width,
                           m_pCtx->height, 1) < 0) {
    base::LogWrite(kLogDebug, "[CODE]av_image_fill_arrays for frame failed");
    return -1;
  }
  // Encode lays out the incoming bytes by the caller's picture size, not by the encoder's.
  m_nSrcWidth = v.nSrcWidth;
  m_nSrcHeight = v.nSrcHeight;
  m_nOutWidth = m_pCtx->width;
  m_nOutHeight = m_pCtx->height;
  return 0;
}

int CFFMpegVideoCodec::Encode(const void* data, int size, COutParam& out_base) {
  // Takes one packed picture and returns 1 with a packet in the record, 0 if no packet came out,
  // or -1 on failure.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_bInitialised || m_bIsDecoder || size <= 0 || data == nullptr) return -1;
  auto* out = dynamic_cast<CVideoEncodeOutParam*>(&out_base);
  if (out == nullptr) return -1;
  out->Clear();

  // Wrap the caller's bytes as a picture (no copy). The size check keeps
  // every plane inside the caller's buffer.
  av_frame_unref(m_pOutFrame);
  m_pOutFrame->pict_type = AV_PICTURE_TYPE_NONE;
  m_pOutFrame->format = m_nOutFormat;
  m_pOutFrame->width = m_nSrcWidth;
  m_pOutFrame->height = m_nSrcHeight;
  m_pOutFrame->pts = m_pOutFrame->pkt_dts = 0;
  // Packed size without row padding: NV12 at 1280x720 needs 1382400 bytes. A larger buffer is
  // accepted and the rest ignored.
  const int need = av_image_get_buffer_size(static_cast<AVPixelFormat>(m_nOutFormat), m_nSrcWidth, m_nSrcHeight, 1);
  if (need < 0 ||
      av_image_fill_arrays(m_pOutFrame->data, m_pOutFrame->linesize, static_cast<const uint8_t*>(data),
                           static_cast<AVPixelFormat>(m_nOutFormat), m_nSrcWidth, m_nSrcHeight, 1) < 0) {
    base::LogWrite(kLogError, "[CODE]av_image_fill_arrays for frame failed");
    base::LogWrite(kLogError, "[CODE]FillAVFrame failed");
    return -1;
  }
  // Checking after av_image_fill_arrays is early enough, as that call only computes plane pointers
  // and reads no pixels.
  if (need > size) {
    base::LogWrite(kLogError, "[CODE]av_image_fill_arrays  need buf len[%d], but get [%d]", need, size);
    base::LogWrite(kLogError, "[CODE]FillAVFrame failed");
    av_frame_unref(m_pOutFrame);
    return -1;
  }

  AVFrame* picture = m_pOutFrame;
  AVFrame* filtered = nullptr;
  if (m_pGraph != nullptr) {
    // The wrapped frame has no reference-counted buffer, so the graph copies the caller's bytes
    // when it takes its reference.
    if (m_pMedia->av_buffersrc_add_frame_flags(m_pSrcFilter, m_pOutFrame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) {
      base::LogWrite(kLogError, "[CODE]av_buffersrc_add_frame failed");
      av_frame_unref(m_pOutFrame);
      return -1;
    }
    filtered = av_frame_alloc();
    if (filtered == nullptr || m_pMedia->av_buffersink_get_frame(m_pSinkFilter, filtered) < 0) {
      base::LogWrite(kLogError, "[CODE]av_buffersink_get_frame failed");
      av_frame_free(&filtered);
      av_frame_unref(m_pOutFrame);
      return -1;
    }
    int rc = 0;
    // No converter means that the announced size equals the encoder's, so only a format mismatch
    // has to be handled, with the encoder's size on both sides.
    if (m_pSws == nullptr) {
      if (filtered->format != m_pCtx->pix_fmt) {
        m_nScaleSrcWidth = m_pCtx->width;
        m_nScaleSrcHeight = m_pCtx->height;
        m_nScaleSrcFormat = filtered->format;
        rc = SwsCtxInit(m_pCtx->width, m_pCtx->height, filtered->format, m_pCtx->width, m_pCtx->height,
                        m_pCtx->pix_fmt);
      }
    } else if (m_nScaleSrcFormat != filtered->format) {
      // The filter changed the format, so the converter is rebuilt with the remembered source
      // size. Storing the format stops the next picture from rebuilding it again.
      m_nScaleSrcFormat = filtered->format;
      rc = SwsCtxInit(m_nScaleSrcWidth, m_nScaleSrcHeight, filtered->format, m_pCtx->width, m_pCtx->height,
                      m_pCtx->pix_fmt);
    }
    if (rc != 0) {
      base::LogWrite(kLogError, "[CODE]SwsCtxInit failed");
      av_frame_free(&filtered);
      av_frame_unref(m_pOutFrame);
      return -1;
    }
    picture = filtered;
  }

  AVFrame* to_send = picture;
  if (m_pSws != nullptr) {
    if (picture->width != m_nSwsSrcW || picture->height != m_nSwsSrcH) {
      // A filter that produced another size than announced would make the
      // scaler read past the picture.
      base::LogWrite(kLogError, "[CODE]sws_scale_frame failed:%d", AVERROR(EINVAL));
      av_frame_free(&filtered);
      av_frame_unref(m_pOutFrame);
      return -1;
    }
    if (m_pScaled == nullptr) m_pScaled = av_frame_alloc();
    // The emptied frame gets its size and format but no buffer, so sws_scale_frame allocates a new
    // one for each picture and an earlier one the encoder still holds is not overwritten.
    av_frame_unref(m_pScaled);
    m_pScaled->width = m_pCtx->width;
    m_pScaled->height = m_pCtx->height;
    m_pScaled->format = m_pCtx->pix_fmt;
    const int ret = sws_scale_frame(m_pSws, m_pScaled, picture);
    if (ret < 0) {
      base::LogWrite(kLogError, "[CODE]sws_scale_frame failed:%d", ret);
      av_frame_free(&filtered);
      av_frame_unref(m_pOutFrame);
      return -1;
    }
    to_send = m_pScaled;
  }
  // NONE leaves the choice of picture type to the encoder, whatever the filter or scaler passed
  // along.
  to_send->pict_type = AV_PICTURE_TYPE_NONE;
  // Encoders expect rising timestamps. The counter advances by one per picture, and neither Reset
  // nor UnInit sets it back.
  to_send->pts = m_nFrameCounter.fetch_add(1);
  int ret = avcodec_send_frame(m_pCtx, to_send);
  // The encoder has its own reference, or its own copy of a frame without buffers, so all local
  // frames can be let go whatever the result was. filtered is null if no filter ran.
  av_frame_free(&filtered);
  av_frame_unref(m_pOutFrame);
  if (m_pScaled != nullptr) av_frame_unref(m_pScaled);
  if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
  if (ret < 0) {
    base::LogWrite(kLogError, "[CODE]Video avcodec_send_frame failed:%d", ret);
    return -1;
  }
  if (m_pPacket == nullptr) m_pPacket = av_packet_alloc();
  av_packet_unref(m_pPacket);
  ret = avcodec_receive_packet(m_pCtx, m_pPacket);
  // EAGAIN means the encoder wants more input before it gives a packet; the record then stays at
  // count 0 and the call still succeeds.
  if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) {
    if (ret < 0) {
      base::LogWrite(kLogError, "[CODE]Video avcodec_receive_packet failed:%d", ret);
      return -1;
    }
    // In cache mode the record points at m_pPacket itself, whose data lasts only until a later
    // Encode unrefs it or UnInit frees it. A clone stays valid on its own.
    AVPacket* entry =
        (out->flags & OUTPARAM_FLAG_NOT_USE_CACHE) != 0 ? av_packet_clone(m_pPacket) : m_pPacket;
    if (entry != nullptr) {
      out->packets[0] = entry;
      out->count = 1;
      out->data[0].data = entry->data;
      out->data[0].size = entry->size;
    }
  }
  out->nWidth = m_nOutWidth;
  out->nHeight = m_nOutHeight;
  return out->count;
}

}  // namespace codec_interface
