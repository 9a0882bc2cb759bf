// Reading and writing media files (libavformat) and the filter graphs of
// pictures (libavfilter) come from a module of their own, libcodec_media.so,
// loaded when a file is first opened or a filter graph first built: the two
// libraries bring some seventy shared libraries with them, which no program
// that merely decodes a stream should have to load. This header is the one
// joint between the library and the module: a table of the functions used,
// with the very types of FFmpeg's declarations, so the calling code reads as
// it would with the libraries linked.
#pragma once

#include <cstdint>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
}

namespace codec_interface {

struct MediaFunctions {
  // libavformat
  decltype(&::avformat_open_input) avformat_open_input = nullptr;
  decltype(&::avformat_find_stream_info) avformat_find_stream_info = nullptr;
  decltype(&::av_dump_format) av_dump_format = nullptr;
  decltype(&::av_find_best_stream) av_find_best_stream = nullptr;
  decltype(&::avformat_close_input) avformat_close_input = nullptr;
  decltype(&::av_read_frame) av_read_frame = nullptr;
  decltype(&::avformat_alloc_output_context2) avformat_alloc_output_context2 = nullptr;
  decltype(&::avformat_new_stream) avformat_new_stream = nullptr;
  decltype(&::avio_open) avio_open = nullptr;
  decltype(&::avio_closep) avio_closep = nullptr;
  decltype(&::avformat_write_header) avformat_write_header = nullptr;
  decltype(&::av_write_trailer) av_write_trailer = nullptr;
  decltype(&::av_interleaved_write_frame) av_interleaved_write_frame = nullptr;
  decltype(&::avformat_free_context) avformat_free_context = nullptr;
  // libavfilter
  decltype(&::avfilter_graph_alloc) avfilter_graph_alloc = nullptr;
  decltype(&::avfilter_graph_free) avfilter_graph_free = nullptr;
  decltype(&::avfilter_get_by_name) avfilter_get_by_name = nullptr;
  decltype(&::avfilter_graph_create_filter) avfilter_graph_create_filter = nullptr;
  decltype(&::avfilter_graph_parse2) avfilter_graph_parse2 = nullptr;
  decltype(&::avfilter_inout_free) avfilter_inout_free = nullptr;
  decltype(&::avfilter_link) avfilter_link = nullptr;
  decltype(&::avfilter_graph_config) avfilter_graph_config = nullptr;
  decltype(&::av_buffersrc_add_frame_flags) av_buffersrc_add_frame_flags = nullptr;
  decltype(&::av_buffersink_get_frame) av_buffersink_get_frame = nullptr;
};

// Loads the module on the first call (once, from any thread) and returns its
// functions; nullptr when it cannot be loaded, which is logged once with the
// loader's reason. Whoever holds a file or a graph made through the table
// may use the table again without this check.
const MediaFunctions* MediaLibrary();

}  // namespace codec_interface

// The module's one exported function, found with dlsym by this name. A plain
// C name keeps the lookup independent of the compiler's name mangling. It
// fills every entry of the table and returns 0.
#define VX_CODEC_MEDIA_ENTRY "vx_codec_media"
extern "C" {
using VxCodecMediaFn = int (*)(codec_interface::MediaFunctions* out);
}
