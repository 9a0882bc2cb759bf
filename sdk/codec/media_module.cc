// The module itself: it only hands out FFmpeg's file and filter functions,
// so that linking them is its business and not the codec library's.
#include "sdk/codec/media_module.h"

// Fills the caller's table with the addresses of the libavformat and libavfilter functions this
// module is linked with, and returns 0; a null table gives -1. The loader looks the function up by
// name with dlsym, so the name must stay equal to VX_CODEC_MEDIA_ENTRY, and C linkage and default
// visibility keep it findable.
extern "C" __attribute__((visibility("default"))) int vx_codec_media(codec_interface::MediaFunctions* out) {
  if (out == nullptr) return -1;
  // Each entry has the type of FFmpeg's own declaration, so a wrong assignment does not compile. A
  // new table entry needs its line here too, or it stays nullptr while 0 is still returned.
  out->avformat_open_input = &::avformat_open_input;
  out->avformat_find_stream_info = &::avformat_find_stream_info;
  out->av_dump_format = &::av_dump_format;
  out->av_find_best_stream = &::av_find_best_stream;
  out->avformat_close_input = &::avformat_close_input;
  out->av_read_frame = &::av_read_frame;
  out->avformat_alloc_output_context2 = &::avformat_alloc_output_context2;
  out->avformat_new_stream = &::avformat_new_stream;
  out->avio_open = &::avio_open;
  out->avio_closep = &::avio_closep;
  out->avformat_write_header = &::avformat_write_header;
  out->av_write_trailer = &::av_write_trailer;
  out->av_interleaved_write_frame = &::av_interleaved_write_frame;
  out->avformat_free_context = &::avformat_free_context;
  out->avfilter_graph_alloc = &::avfilter_graph_alloc;
  out->avfilter_graph_free = &::avfilter_graph_free;
  out->avfilter_get_by_name = &::avfilter_get_by_name;
  out->avfilter_graph_create_filter = &::avfilter_graph_create_filter;
  out->avfilter_graph_parse2 = &::avfilter_graph_parse2;
  out->avfilter_inout_free = &::avfilter_inout_free;
  out->avfilter_link = &::avfilter_link;
  out->avfilter_graph_config = &::avfilter_graph_config;
  out->av_buffersrc_add_frame_flags = &::av_buffersrc_add_frame_flags;
  out->av_buffersink_get_frame = &::av_buffersink_get_frame;
  return 0;
}
