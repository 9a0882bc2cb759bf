// The FFmpeg functions this library, the streaming stand-in and the program
// call, defined here to reach libavcodec, libavutil, libswscale and
// libswresample at their first use (sdk/base/on_demand.h). Linked, libavcodec
// alone brings some fifty shared libraries (the AV1, VP9, H.265, speech and
// teletext codecs ...) into the program's start, where only the sign-in
// window is shown; now they come with the first picture decoded or encoded.
//
// A call to an FFmpeg function missing here fails to link: add it below, as
// its header declares it.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "sdk/base/on_demand.h"

namespace {

// The libraries by the names they are installed under (the headers' major
// versions): what the linker would have recorded.
constexpr char kAvcodec[] = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
// AV_STRINGIFY expands its argument before quoting it, and the compiler joins adjacent literals,
// so a header major of, say, 9 would give "libavutil.so.9". FFmpeg raises a library's major when
// its binary interface changes, and code compiled against the headers has their struct layouts and
// signatures built in. Taking the number from the macro keeps the two in step: building against
// other headers changes the name as well, whereas a number typed by hand would stay behind and
// could load a library with different layouts.
constexpr char kAvutil[] = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
// Each FFmpeg library counts its majors on its own, so every name needs its own macro and
// libavutil's number cannot be reused here. Only the sws_ entries below name this library, so a
// process that never converts or scales a picture has no reason to load it through this table.
constexpr char kSwscale[] = "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR);
// libswresample, like libswscale and libavcodec, itself depends on libavutil under that library's
// installed name. Because kAvutil uses the same name, the loader gives all of them one copy. That
// matters for the entries below: a channel layout filled in through libavutil is handed on to
// libswresample, and the callback set with av_log_set_callback has to receive the messages of
// every FFmpeg library, which it could not do if a second libavutil held a log state of its own.
constexpr char kSwresample[] = "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR);

}  // namespace

// Each entry gives the library, return type, function, parameter list and the arguments to pass
// on; the parentheses keep each list's commas inside one macro argument. Name the library that
// exports the function, which the prefix does not tell: av_packet_alloc, av_new_packet and the
// av_bsf_ functions belong to libavcodec, not libavutil. Arguments must repeat the parameters in
// order, since swapping two of the same type, such as width and height, still compiles. The
// entries stand outside the unnamed namespace so that they define the functions the headers
// declare, with their C linkage. They are sorted by function name.
VX_ON_DEMAND(kAvutil, AVAudioFifo*, av_audio_fifo_alloc, (enum AVSampleFormat sample_fmt, int channels, int nb_samples), (sample_fmt, channels, nb_samples))
VX_ON_DEMAND(kAvutil, void, av_audio_fifo_free, (AVAudioFifo *af), (af))
VX_ON_DEMAND(kAvutil, int, av_audio_fifo_read, (AVAudioFifo *af, void **data, int nb_samples), (af, data, nb_samples))
VX_ON_DEMAND(kAvutil, int, av_audio_fifo_realloc, (AVAudioFifo *af, int nb_samples), (af, nb_samples))
VX_ON_DEMAND(kAvutil, int, av_audio_fifo_size, (AVAudioFifo *af), (af))
VX_ON_DEMAND(kAvutil, int, av_audio_fifo_space, (AVAudioFifo *af), (af))
VX_ON_DEMAND(kAvutil, int, av_audio_fifo_write, (AVAudioFifo *af, void **data, int nb_samples), (af, data, nb_samples))
VX_ON_DEMAND(kAvcodec, int, av_bsf_alloc, (const AVBitStreamFilter *filter, AVBSFContext **ctx), (filter, ctx))
VX_ON_DEMAND(kAvcodec, void, av_bsf_free, (AVBSFContext **ctx), (ctx))
VX_ON_DEMAND(kAvcodec, const AVBitStreamFilter*, av_bsf_get_by_name, (const char *name), (name))
VX_ON_DEMAND(kAvcodec, int, av_bsf_init, (AVBSFContext *ctx), (ctx))
VX_ON_DEMAND(kAvcodec, int, av_bsf_receive_packet, (AVBSFContext *ctx, AVPacket *pkt), (ctx, pkt))
VX_ON_DEMAND(kAvcodec, int, av_bsf_send_packet, (AVBSFContext *ctx, AVPacket *pkt), (ctx, pkt))
VX_ON_DEMAND(kAvutil, AVBufferRef*, av_buffer_alloc, (size_t size), (size))
VX_ON_DEMAND(kAvutil, int, av_buffer_get_ref_count, (const AVBufferRef *buf), (buf))
VX_ON_DEMAND(kAvutil, int, av_buffer_is_writable, (const AVBufferRef *buf), (buf))
VX_ON_DEMAND(kAvutil, AVBufferRef*, av_buffer_ref, (const AVBufferRef *buf), (buf))
VX_ON_DEMAND(kAvutil, void, av_buffer_unref, (AVBufferRef **buf), (buf))
VX_ON_DEMAND(kAvutil, int, av_channel_layout_compare, (const AVChannelLayout *chl, const AVChannelLayout *chl1), (chl, chl1))
VX_ON_DEMAND(kAvutil, int, av_channel_layout_copy, (AVChannelLayout *dst, const AVChannelLayout *src), (dst, src))
VX_ON_DEMAND(kAvutil, void, av_channel_layout_default, (AVChannelLayout *ch_layout, int nb_channels), (ch_layout, nb_channels))
VX_ON_DEMAND(kAvutil, int, av_channel_layout_from_mask, (AVChannelLayout *channel_layout, uint64_t mask), (channel_layout, mask))
VX_ON_DEMAND(kAvutil, void, av_dict_free, (AVDictionary **m), (m))
VX_ON_DEMAND(kAvutil, int, av_dict_set, (AVDictionary **pm, const char *key, const char *value, int flags), (pm, key, value, flags))
VX_ON_DEMAND(kAvutil, AVFrame*, av_frame_alloc, (), ())
VX_ON_DEMAND(kAvutil, AVFrame*, av_frame_clone, (const AVFrame *src), (src))
VX_ON_DEMAND(kAvutil, int, av_frame_copy, (AVFrame *dst, const AVFrame *src), (dst, src))
VX_ON_DEMAND(kAvutil, int, av_frame_copy_props, (AVFrame *dst, const AVFrame *src), (dst, src))
VX_ON_DEMAND(kAvutil, void, av_frame_free, (AVFrame **frame), (frame))
VX_ON_DEMAND(kAvutil, int, av_frame_get_buffer, (AVFrame *frame, int align), (frame, align))
VX_ON_DEMAND(kAvutil, int, av_frame_is_writable, (AVFrame *frame), (frame))
VX_ON_DEMAND(kAvutil, int, av_frame_make_writable, (AVFrame *frame), (frame))
VX_ON_DEMAND(kAvutil, int, av_frame_ref, (AVFrame *dst, const AVFrame *src), (dst, src))
VX_ON_DEMAND(kAvutil, void, av_frame_unref, (AVFrame *frame), (frame))
VX_ON_DEMAND(kAvutil, void, av_freep, (void *ptr), (ptr))
VX_ON_DEMAND(kAvutil, int, av_get_bytes_per_sample, (enum AVSampleFormat sample_fmt), (sample_fmt))
VX_ON_DEMAND(kAvutil, int, av_hwdevice_ctx_create, (AVBufferRef **device_ctx, enum AVHWDeviceType type, const char *device, AVDictionary *opts, int flags), (device_ctx, type, device, opts, flags))
VX_ON_DEMAND(kAvutil, int, av_hwframe_transfer_data, (AVFrame *dst, const AVFrame *src, int flags), (dst, src, flags))
VX_ON_DEMAND(kAvutil, int, av_image_copy_to_buffer, (uint8_t *dst, int dst_size, const uint8_t * const src_data[4], const int src_linesize[4], enum AVPixelFormat pix_fmt, int width, int height, int align), (dst, dst_size, src_data, src_linesize, pix_fmt, width, height, align))
VX_ON_DEMAND(kAvutil, int, av_image_fill_arrays, (uint8_t *dst_data[4], int dst_linesize[4], const uint8_t *src, enum AVPixelFormat pix_fmt, int width, int height, int align), (dst_data, dst_linesize, src, pix_fmt, width, height, align))
VX_ON_DEMAND(kAvutil, int, av_image_get_buffer_size, (enum AVPixelFormat pix_fmt, int width, int height, int align), (pix_fmt, width, height, align))
VX_ON_DEMAND(kAvutil, void, av_log_set_callback, (void (*callback)(void*, int, const char*, va_list)), (callback))
VX_ON_DEMAND(kAvutil, void*, av_malloc, (size_t size), (size))
VX_ON_DEMAND(kAvutil, void*, av_mallocz, (size_t size), (size))
VX_ON_DEMAND(kAvcodec, int, av_new_packet, (AVPacket *pkt, int size), (pkt, size))
VX_ON_DEMAND(kAvutil, int, av_opt_set_chlayout, (void *obj, const char *name, const AVChannelLayout *layout, int search_flags), (obj, name, layout, search_flags))
VX_ON_DEMAND(kAvutil, int, av_opt_set_int, (void *obj, const char *name, int64_t val, int search_flags), (obj, name, val, search_flags))
VX_ON_DEMAND(kAvutil, int, av_opt_set_sample_fmt, (void *obj, const char *name, enum AVSampleFormat fmt, int search_flags), (obj, name, fmt, search_flags))
VX_ON_DEMAND(kAvcodec, AVPacket*, av_packet_alloc, (), ())
VX_ON_DEMAND(kAvcodec, AVPacket*, av_packet_clone, (const AVPacket *src), (src))
VX_ON_DEMAND(kAvcodec, void, av_packet_free, (AVPacket **pkt), (pkt))
VX_ON_DEMAND(kAvcodec, void, av_packet_unref, (AVPacket *pkt), (pkt))
VX_ON_DEMAND(kAvutil, int, av_sample_fmt_is_planar, (enum AVSampleFormat sample_fmt), (sample_fmt))
VX_ON_DEMAND(kAvutil, int, av_samples_fill_arrays, (uint8_t **audio_data, int *linesize, const uint8_t *buf, int nb_channels, int nb_samples, enum AVSampleFormat sample_fmt, int align), (audio_data, linesize, buf, nb_channels, nb_samples, sample_fmt, align))
VX_ON_DEMAND(kAvutil, int, av_samples_get_buffer_size, (int *linesize, int nb_channels, int nb_samples, enum AVSampleFormat sample_fmt, int align), (linesize, nb_channels, nb_samples, sample_fmt, align))
VX_ON_DEMAND(kAvutil, int, av_strerror, (int errnum, char *errbuf, size_t errbuf_size), (errnum, errbuf, errbuf_size))
VX_ON_DEMAND(kAvcodec, AVCodecContext*, avcodec_alloc_context3, (const AVCodec *codec), (codec))
VX_ON_DEMAND(kAvcodec, const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id))
VX_ON_DEMAND(kAvcodec, const AVCodec*, avcodec_find_decoder_by_name, (const char *name), (name))
VX_ON_DEMAND(kAvcodec, const AVCodec*, avcodec_find_encoder, (enum AVCodecID id), (id))
VX_ON_DEMAND(kAvcodec, const AVCodec*, avcodec_find_encoder_by_name, (const char *name), (name))
VX_ON_DEMAND(kAvcodec, void, avcodec_free_context, (AVCodecContext **avctx), (avctx))
VX_ON_DEMAND(kAvcodec, const AVCodecHWConfig*, avcodec_get_hw_config, (const AVCodec *codec, int index), (codec, index))
VX_ON_DEMAND(kAvcodec, int, avcodec_is_open, (AVCodecContext *s), (s))
VX_ON_DEMAND(kAvcodec, int, avcodec_open2, (AVCodecContext *avctx, const AVCodec *codec, AVDictionary **options), (avctx, codec, options))
VX_ON_DEMAND(kAvcodec, int, avcodec_parameters_from_context, (AVCodecParameters *par, const AVCodecContext *codec), (par, codec))
VX_ON_DEMAND(kAvcodec, int, avcodec_receive_frame, (AVCodecContext *avctx, AVFrame *frame), (avctx, frame))
VX_ON_DEMAND(kAvcodec, int, avcodec_receive_packet, (AVCodecContext *avctx, AVPacket *avpkt), (avctx, avpkt))
VX_ON_DEMAND(kAvcodec, int, avcodec_send_frame, (AVCodecContext *avctx, const AVFrame *frame), (avctx, frame))
VX_ON_DEMAND(kAvcodec, int, avcodec_send_packet, (AVCodecContext *avctx, const AVPacket *avpkt), (avctx, avpkt))
VX_ON_DEMAND(kSwresample, struct SwrContext*, swr_alloc, (), ())
VX_ON_DEMAND(kSwresample, int, swr_convert, (struct SwrContext *s, uint8_t **out, int out_count, const uint8_t **in, int in_count), (s, out, out_count, in, in_count))
VX_ON_DEMAND(kSwresample, void, swr_free, (struct SwrContext **s), (s))
VX_ON_DEMAND(kSwresample, int, swr_get_out_samples, (struct SwrContext *s, int in_samples), (s, in_samples))
VX_ON_DEMAND(kSwresample, int, swr_init, (struct SwrContext *s), (s))
VX_ON_DEMAND(kSwscale, void, sws_freeContext, (struct SwsContext *swsContext), (swsContext))
VX_ON_DEMAND(kSwscale, struct SwsContext*, sws_getCachedContext, (struct SwsContext *context, int srcW, int srcH, enum AVPixelFormat srcFormat, int dstW, int dstH, enum AVPixelFormat dstFormat, int flags, SwsFilter *srcFilter, SwsFilter *dstFilter, const double *param), (context, srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter, dstFilter, param))
VX_ON_DEMAND(kSwscale, struct SwsContext*, sws_getContext, (int srcW, int srcH, enum AVPixelFormat srcFormat, int dstW, int dstH, enum AVPixelFormat dstFormat, int flags, SwsFilter *srcFilter, SwsFilter *dstFilter, const double *param), (srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter, dstFilter, param))
VX_ON_DEMAND(kSwscale, int, sws_scale, (struct SwsContext *c, const uint8_t *const srcSlice[], const int srcStride[], int srcSliceY, int srcSliceH, uint8_t *const dst[], const int dstStride[]), (c, srcSlice, srcStride, srcSliceY, srcSliceH, dst, dstStride))
VX_ON_DEMAND(kSwscale, int, sws_scale_frame, (struct SwsContext *c, AVFrame *dst, const AVFrame *src), (c, dst, src))
