// Helpers shared by the codec library's sources (not exported).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "sdk/base/base.h"
#include "sdk/codec/codec.h"

namespace codec_interface {

constexpr int kLogDebug = base::LOG_LEVEL_DEBUG;
constexpr int kLogInfo = base::LOG_LEVEL_INFO;
constexpr int kLogWarn = base::LOG_LEVEL_WARN;
constexpr int kLogError = base::LOG_LEVEL_ERROR;

// Routes FFmpeg's own messages (warning and worse) into the log writer; the
// first video codec of the process installs it.
void InstallFfmpegLogOnce();

// The library's picture formats and FFmpeg's, both ways. Unknown values map
// to AV_PIX_FMT_NONE / PIX_FMT_NONE.
AVPixelFormat ToAvPixelFormat(int pixel_format);
int FromAvPixelFormat(int av_format);
// SampleFormat (0..4) to FFmpeg's interleaved formats; anything else -1.
int ToAvSampleFormat(int sample_format);

bool IsHardwareType(int type);
// The FFmpeg device type behind a hardware CodecType (NONE where this FFmpeg
// build has no such device type at all).
AVHWDeviceType DeviceTypeOf(int type);
// The PixelFormat a hardware CodecType delivers its surfaces in.
int HwPixelFormatOf(int type);

// Makes a hardware device; 0 or a negative FFmpeg error.
int hw_decoder_create(AVBufferRef** device, AVHWDeviceType type, int command_queues, int adapter,
                      void** native_ctx);

// Output size of the scaler for request R and source S (see the aspect fit).
void AspectFit(int src_w, int src_h, int req_w, int req_h, bool keep_aspect, int& out_w, int& out_h);

// Writes a 7-byte ADTS header for an AAC-LC payload of `payload` bytes.
// Returns the bytes written: 7, or 0 when the buffer is short or the rate has
// no ADTS index.
int WriteADTSHeader(uint8_t* buf, int len, int payload, int sample_rate, int channels);

// Number of (type, adapter) answers the hardware probe has cached.
size_t ProbeCacheEntries();

// Text of an FFmpeg error number.
const char* AvErrorText(int err, char (&buf)[1024]);

}  // namespace codec_interface
