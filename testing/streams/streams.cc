/*
 * Makes the media the tests feed to decoders and checks what comes back. Pictures and tones are
 * computed from a spec, so the same spec gives the same content; FFmpeg encodes them, and Video,
 * TonePcm and the Tone streams keep each result in a cache for the life of the process. Video also
 * looks in the folder set by KeepVideoIn, which therefore has to be called before the first Video
 * call it should serve. One non-recursive mutex, g_mutex, guards the caches and the folder name
 * and is not held while encoding. A failing encoder ends the process, while a failing kept file
 * only leads to a new encoding.
 */
#include "testing/streams/streams.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace streams {
namespace {

// Ends the process after printing the failed step and, for a nonzero err, FFmpeg's text for it.
// Callers therefore need no error path: code after a check can rely on the call having worked.
[[noreturn]] void Fail(const char* what, int err = 0) {
  char text[256] = {};
  if (err != 0) av_strerror(err, text, sizeof text);
  std::fprintf(stderr, "testing/streams: %s %s\n", what, text);
  std::abort();
}

// The FFmpeg free functions take the address of a pointer and null it. Here that is the deleter's
// own parameter, so the unique_ptr is not touched.
struct CodecCtxDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecCtxPtr = std::unique_ptr<AVCodecContext, CodecCtxDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// Per-process caches. Entries are never removed, so references handed out
// stay valid; std::map nodes do not move.
std::mutex g_mutex;

uint8_t Clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// ---- video ----

using VideoKey = std::tuple<int, int, int, int, int, int, int, int, int>;

// Holds what the encoded output depends on. A spec field that changes the output must be here and
// in KeptFileOf, or two different specs would share a cache entry or a kept file.
VideoKey KeyOf(const VideoSpec& s) {
  return {static_cast<int>(s.codec), s.width, s.height, s.fps, s.frames, s.gop,
          static_cast<int>(s.profile), s.bitrate, s.number};
}

// Sends one frame (or null to flush) and appends every packet that comes out.
template <typename OnPacket>
void SendAndCollect(AVCodecContext* ctx, AVFrame* frame, AVPacket* pkt, OnPacket on_packet) {
  int ret = avcodec_send_frame(ctx, frame);
  // Flushing an encoder that was flushed before answers AVERROR_EOF, which counts as done; for a
  // real frame it is an error.
  if (ret < 0 && !(frame == nullptr && ret == AVERROR_EOF)) Fail("avcodec_send_frame", ret);
  for (;;) {
    ret = avcodec_receive_packet(ctx, pkt);
    // EAGAIN means the encoder wants another frame first, EOF that the flush is complete. Draining
    // up to that point makes room for the next avcodec_send_frame, which may refuse input while
    // packets wait.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
    if (ret < 0) Fail("avcodec_receive_packet", ret);
    // The callback has to copy the bytes it wants, because the unref below releases them and the
    // same packet object is filled again.
    on_packet(pkt);
    av_packet_unref(pkt);
  }
}

// Draws spec.frames pictures with PictureI420, sends them through x264 or x265 and returns one
// access unit a picture. It takes no lock, so Video can run it while other threads use the caches.
std::vector<AccessUnit> EncodeVideo(const VideoSpec& spec) {
  const bool h265 = spec.codec == VideoCodec::kH265;
  const AVCodec* codec = avcodec_find_encoder_by_name(h265 ? "libx265" : "libx264");
  if (codec == nullptr) Fail(h265 ? "libx265 not available" : "libx264 not available");
  CodecCtxPtr ctx(avcodec_alloc_context3(codec));
  // Full-size chroma is for H.264 only; an H.265 spec is encoded as 4:2:0 whatever its profile
  // says.
  const bool yuv444 = !h265 && spec.profile == H264Profile::kHigh444;
  ctx->width = spec.width;
  ctx->height = spec.height;
  ctx->pix_fmt = yuv444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, spec.fps};
  ctx->framerate = AVRational{spec.fps, 1};
  ctx->gop_size = spec.gop;
  // Without B-frames the packets come out in the order the pictures went in, so decoding order and
  // display order are the same.
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;  // one slice a picture, deterministic output
  if (spec.bitrate > 0) {
    ctx->bit_rate = spec.bitrate;
  }

  AVDictionary* opts = nullptr;
  const std::string gop = std::to_string(spec.gop);
  if (h265) {
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    // Equal keyint bounds and no scene cuts put the key pictures at fixed distances: with gop 30,
    // at 0, 30 and 60. repeat-headers sends the parameter sets again with the key pictures, so a
    // decoder can start at one of them.
    const std::string params = "keyint=" + gop + ":min-keyint=" + gop +
                               ":scenecut=0:bframes=0:repeat-headers=1:log-level=error:"
                               "frame-threads=1:pools=none";
    av_dict_set(&opts, "x265-params", params.c_str(), 0);
  } else {
    av_dict_set(&opts, "preset", "veryfast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    const char* profile = "high";
    switch (spec.profile) {
      case H264Profile::kBaseline: profile = "baseline"; break;
      case H264Profile::kMain: profile = "main"; break;
      case H264Profile::kHigh: profile = "high"; break;
      case H264Profile::kHigh444: profile = "high444"; break;
    }
    av_dict_set(&opts, "profile", profile, 0);
    const std::string params = "keyint=" + gop + ":min-keyint=" + gop + ":scenecut=0:bframes=0:log=-1";
    av_dict_set(&opts, "x264-params", params.c_str(), 0);
  }
  // Without a bitrate the encoder aims at constant quality instead; setting both would give it two
  // competing targets.
  if (spec.bitrate <= 0) av_dict_set(&opts, "crf", "23", 0);
  int ret = avcodec_open2(ctx.get(), codec, &opts);
  // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed before the
  // result is looked at.
  av_dict_free(&opts);
  if (ret < 0) Fail("avcodec_open2 video", ret);

  FramePtr frame(av_frame_alloc());
  frame->format = ctx->pix_fmt;
  frame->width = spec.width;
  frame->height = spec.height;
  if ((ret = av_frame_get_buffer(frame.get(), 0)) < 0) Fail("av_frame_get_buffer", ret);
  PacketPtr pkt(av_packet_alloc());

  std::vector<AccessUnit> units;
  auto on_packet = [&](AVPacket* p) {
    AccessUnit au;
    au.data.assign(p->data, p->data + p->size);
    au.index = static_cast<int>(p->pts);
    // The time base is 1/fps, so pts counts pictures. At 30 fps picture 2 gets 2 * 1000 / 30 = 66
    // ms, rounded down.
    au.pts_ms = p->pts * 1000 / spec.fps;
    au.key = (p->flags & AV_PKT_FLAG_KEY) != 0;
    units.push_back(std::move(au));
  };

  // These must round up as in PictureI420, since the offsets of the u and v planes below are
  // computed from them.
  const int cw = (spec.width + 1) / 2;
  const int ch = (spec.height + 1) / 2;
  for (int i = 0; i < spec.frames; ++i) {
    // The encoder may still refer to the buffer of the last picture. In that case the frame gets a
    // buffer of its own here, so drawing cannot change a picture already sent.
    if ((ret = av_frame_make_writable(frame.get())) < 0) Fail("av_frame_make_writable", ret);
    const std::vector<uint8_t> pic = PictureI420(spec.width, spec.height, i, spec.number);
    const uint8_t* y = pic.data();
    const uint8_t* u = y + static_cast<size_t>(spec.width) * spec.height;
    const uint8_t* v = u + static_cast<size_t>(cw) * ch;
    // The copy goes row by row because linesize may be larger than the width.
    for (int r = 0; r < spec.height; ++r)
      std::memcpy(frame->data[0] + r * frame->linesize[0], y + r * spec.width, spec.width);
    // Each half-size chroma sample is spread over 2 x 2 pixels, so a 4:4:4 stream shows the same
    // colours as a 4:2:0 one.
    if (yuv444) {
      for (int r = 0; r < spec.height; ++r) {
        for (int c = 0; c < spec.width; ++c) {
          frame->data[1][r * frame->linesize[1] + c] = u[(r / 2) * cw + c / 2];
          frame->data[2][r * frame->linesize[2] + c] = v[(r / 2) * cw + c / 2];
        }
      }
    } else {
      for (int r = 0; r < ch; ++r) {
        std::memcpy(frame->data[1] + r * frame->linesize[1], u + r * cw, cw);
        std::memcpy(frame->data[2] + r * frame->linesize[2], v + r * cw, cw);
      }
    }
    // on_packet reads this number back as the unit's index.
    frame->pts = i;
    frame->pict_type = AV_PICTURE_TYPE_NONE;
    SendAndCollect(ctx.get(), frame.get(), pkt.get(), on_packet);
  }
  SendAndCollect(ctx.get(), nullptr, pkt.get(), on_packet);
  // ReadKept accepts only files with exactly spec.frames units, so a different count must not get
  // as far as being stored.
  if (static_cast<int>(units.size()) != spec.frames) Fail("video encoder lost pictures");
  return units;
}

// ---- audio ----

using ToneKey = std::tuple<int, int, int, int, long long>;

// The amplitude goes in as whole millionths, 0.5 as 500000, so that keys compare exactly.
// Amplitudes that round to the same millionth share one entry.
ToneKey KeyOf(const ToneSpec& s) {
  return {s.sample_rate, s.channels, s.frequency, s.duration_ms,
          static_cast<long long>(std::llround(s.amplitude * 1e6))};
}

// Computes a sine as interleaved 16-bit samples with the same value in each channel. 20 ms at
// 48000 Hz are 48000 * 20 / 1000 = 960 samples a channel; a fraction is cut off.
std::vector<int16_t> MakeTone(const ToneSpec& s) {
  const int64_t samples = static_cast<int64_t>(s.sample_rate) * s.duration_ms / 1000;
  std::vector<int16_t> pcm(static_cast<size_t>(samples) * s.channels);
  for (int64_t i = 0; i < samples; ++i) {
    const double x = s.amplitude * std::sin(2.0 * M_PI * s.frequency * static_cast<double>(i) / s.sample_rate);
    // The amplitude must stay within -1 to 1, or the product no longer fits 16 bits. An amplitude
    // of 0.5 peaks at 16384.
    const int16_t v = static_cast<int16_t>(std::lround(x * 32767.0));
    for (int c = 0; c < s.channels; ++c) pcm[static_cast<size_t>(i) * s.channels + c] = v;
  }
  return pcm;
}

// Encodes the PCM of TonePcm as Opus or as raw AAC without ADTS headers. It must run without
// g_mutex held, because TonePcm locks it.
AudioStream EncodeTone(const ToneSpec& spec, bool opus) {
  const AVCodec* codec = opus ? avcodec_find_encoder_by_name("libopus") : avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) Fail(opus ? "libopus not available" : "aac encoder not available");
  CodecCtxPtr ctx(avcodec_alloc_context3(codec));
  ctx->sample_rate = spec.sample_rate;
  av_channel_layout_default(&ctx->ch_layout, spec.channels);
  ctx->sample_fmt = opus ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLTP;
  ctx->bit_rate = opus ? 64000 : 128000;
  ctx->time_base = AVRational{1, spec.sample_rate};
  AVDictionary* opts = nullptr;
  if (opus) av_dict_set(&opts, "frame_duration", "20", 0);
  int ret = avcodec_open2(ctx.get(), codec, &opts);
  av_dict_free(&opts);
  if (ret < 0) Fail("avcodec_open2 audio", ret);

  AudioStream out;
  out.sample_rate = spec.sample_rate;
  out.channels = spec.channels;
  // The frame size, the padding and the extradata are set by avcodec_open2, so they can only be
  // read after it.
  out.frame_size = ctx->frame_size;
  out.initial_padding = ctx->initial_padding;
  if (ctx->extradata != nullptr) out.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);

  const std::vector<int16_t>& pcm = TonePcm(spec);
  const int64_t total = static_cast<int64_t>(pcm.size()) / spec.channels;
  FramePtr frame(av_frame_alloc());
  PacketPtr pkt(av_packet_alloc());
  auto on_packet = [&](AVPacket* p) {
    AudioPacket ap;
    ap.data.assign(p->data, p->data + p->size);
    ap.pts = p->pts;
    ap.duration = p->duration;
    out.packets.push_back(std::move(ap));
  };
  for (int64_t pos = 0; pos < total; pos += ctx->frame_size) {
    // Only the last frame may be shorter than frame_size. One second at 44100 Hz in frames of 1024
    // makes 43 full frames and one of 68 samples.
    const int n = static_cast<int>(std::min<int64_t>(ctx->frame_size, total - pos));
    // The unref drops the old buffer, which the encoder may still be using, and resets the fields.
    // Format, sample count, rate and layout must be set again before av_frame_get_buffer, which
    // works out the size from them.
    av_frame_unref(frame.get());
    frame->format = ctx->sample_fmt;
    frame->nb_samples = n;
    frame->sample_rate = spec.sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    if ((ret = av_frame_get_buffer(frame.get(), 0)) < 0) Fail("av_frame_get_buffer audio", ret);
    for (int i = 0; i < n; ++i) {
      for (int c = 0; c < spec.channels; ++c) {
        const int16_t s = pcm[static_cast<size_t>(pos + i) * spec.channels + c];
        // The Opus input is interleaved in one plane; the AAC input has a float plane for each
        // channel. Dividing by 32768 maps -32768 to -1.0.
        if (opus) {
          reinterpret_cast<int16_t*>(frame->data[0])[i * spec.channels + c] = s;
        } else {
          reinterpret_cast<float*>(frame->data[c])[i] = static_cast<float>(s) / 32768.0f;
        }
      }
    }
    frame->pts = pos;
    SendAndCollect(ctx.get(), frame.get(), pkt.get(), on_packet);
  }
  SendAndCollect(ctx.get(), nullptr, pkt.get(), on_packet);
  return out;
}

// Frames raw AAC packets with FFmpeg's own ADTS muxer into memory, then cuts
// the byte stream at each header's frame length.
AudioStream FrameAdts(const AudioStream& raw) {
  // The write callback below gets the address of this vector and appends the muxer's output to it.
  std::vector<uint8_t> bytes;
  const AVOutputFormat* fmt = av_guess_format("adts", nullptr, nullptr);
  if (fmt == nullptr) Fail("adts muxer not available");
  AVFormatContext* oc = nullptr;
  int ret = avformat_alloc_output_context2(&oc, fmt, nullptr, nullptr);
  if (ret < 0) Fail("avformat_alloc_output_context2", ret);
  const int kBuf = 4096;
  auto* buf = static_cast<uint8_t*>(av_malloc(kBuf));
  AVIOContext* pb = avio_alloc_context(
      buf, kBuf, 1, &bytes, nullptr,
      [](void* opaque, uint8_t* data, int size) -> int {
        auto* v = static_cast<std::vector<uint8_t>*>(opaque);
        v->insert(v->end(), data, data + size);
        return size;
      },
      nullptr);
  oc->pb = pb;
  AVStream* st = avformat_new_stream(oc, nullptr);
  st->time_base = AVRational{1, raw.sample_rate};
  st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  st->codecpar->codec_id = AV_CODEC_ID_AAC;
  st->codecpar->sample_rate = raw.sample_rate;
  av_channel_layout_default(&st->codecpar->ch_layout, raw.channels);
  // FFmpeg requires zeroed padding after extradata, as its bit readers may read past the end. The
  // stream's parameters own this memory, and avformat_free_context releases it.
  st->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(raw.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(st->codecpar->extradata, raw.extradata.data(), raw.extradata.size());
  st->codecpar->extradata_size = static_cast<int>(raw.extradata.size());
  if ((ret = avformat_write_header(oc, nullptr)) < 0) Fail("avformat_write_header adts", ret);
  PacketPtr pkt(av_packet_alloc());
  for (const AudioPacket& p : raw.packets) {
    // av_write_frame leaves the packet with the caller, so the payload of the previous round is
    // released here before a new one is allocated.
    av_packet_unref(pkt.get());
    if ((ret = av_new_packet(pkt.get(), static_cast<int>(p.data.size()))) < 0) Fail("av_new_packet", ret);
    std::memcpy(pkt->data, p.data.data(), p.data.size());
    pkt->pts = pkt->dts = p.pts;
    pkt->duration = p.duration;
    pkt->stream_index = 0;
    if ((ret = av_write_frame(oc, pkt.get())) < 0) Fail("av_write_frame adts", ret);
  }
  av_write_trailer(oc);
  // Bytes still in the I/O buffer reach the vector only with this flush, so it comes before the
  // buffer is freed and the vector is cut up.
  avio_flush(pb);
  // The context may have replaced the buffer it was given, so pb->buffer is freed and not buf.
  // avio_context_free does not free the buffer, and avformat_free_context does not free a pb set
  // by hand.
  av_freep(&pb->buffer);
  avio_context_free(&pb);
  avformat_free_context(oc);

  // Timing, padding and extradata stay those of the raw stream; the loop replaces only the
  // payloads, each by the same packet with its header in front.
  AudioStream out = raw;
  size_t pos = 0;
  for (AudioPacket& p : out.packets) {
    if (pos + 7 > bytes.size() || bytes[pos] != 0xFF || (bytes[pos + 1] & 0xF0) != 0xF0) Fail("bad adts output");
    // The frame length has 13 bits: two in byte 3, eight in byte 4 and three in byte 5. With 0x80,
    // 0x2E and 0x7F there it is 0 + 368 + 3 = 371. It counts the header too, hence the lower limit
    // of 7.
    const size_t len = ((bytes[pos + 3] & 3u) << 11) | (bytes[pos + 4] << 3) | (bytes[pos + 5] >> 5);
    if (len < 7 || pos + len > bytes.size()) Fail("bad adts frame length");
    p.data.assign(bytes.begin() + static_cast<long>(pos), bytes.begin() + static_cast<long>(pos + len));
    pos += len;
  }
  // Together with the checks in the loop this proves that the muxer wrote one ADTS frame a packet
  // and nothing else.
  if (pos != bytes.size()) Fail("adts output has trailing bytes");
  return out;
}

// Digits 0-9 as 3x5 cells, one row of three bits a line (the top bit left).
constexpr uint8_t kDigitRows[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

// Two digits (a leading zero kept, so every number takes the same room) on
// a dark plate: 9 x 7 cells with a cell of border, centred across, in the
// upper third. Cells are whole pixels, at least 2.
struct Plate {
  int cell, left, top;
};
// Places the plate from the picture size alone, so that DrawNumber and ReadPictureNumber agree on
// it. For 360 x 640 the cell is 36, left is (360 - 324) / 2 = 18, and top is 106 - 126, raised to
// 0.
Plate PlateOf(int width, int height) {
  const int cell = std::max(2, std::min(width / 10, height / 10));
  return {cell, std::max(0, (width - 9 * cell) / 2), std::max(0, height / 6 - 7 * cell / 2)};
}

// Paints the plate into the luma plane only, cut off at the right and bottom edges. The number
// must be 0 to 99, since its two digits index kDigitRows; PictureI420 checks that.
void DrawNumber(uint8_t* y, int width, int height, int number) {
  const Plate plate = PlateOf(width, height);
  const int cell = plate.cell, left = plate.left, top = plate.top;
  const int plateW = 9 * cell, plateH = 7 * cell;
  const int digits[2] = {number / 10, number % 10};
  for (int r = 0; r < plateH && top + r < height; ++r) {
    for (int c = 0; c < plateW && left + c < width; ++c) {
      int luma = 16;
      const int cr = r / cell - 1, cc = c / cell - 1;  // inside the border
      // Inside the border, columns 0 to 2 belong to the first digit, 3 is the gap and 4 to 6
      // belong to the second.
      if (cr >= 0 && cr < 5 && cc >= 0 && cc < 7 && cc != 3) {
        const int d = cc < 3 ? digits[0] : digits[1];
        const int bit = cc < 3 ? cc : cc - 4;
        // Bit 2 is the left cell. The second row of digit 2 is 1, binary 001, so only its right
        // cell is lit.
        if ((kDigitRows[d][cr] >> (2 - bit)) & 1) luma = 235;
      }
      y[static_cast<size_t>(top + r) * width + left + c] = static_cast<uint8_t>(luma);
    }
  }
}

template <typename Key, typename Value>
using Cache = std::map<Key, std::unique_ptr<Value>>;

// ---- encoded video kept on disk ----

// The folder of this build's kept video (under g_mutex); empty: none.
std::string g_kept_dir;

// The GNU build id of the loaded object that holds this code, in hex; empty
// when it has none.
std::string OwnBuildId() {
  // The function's own address tells which loaded object to search, be it the program or a shared
  // library.
  struct Search {
    uintptr_t address;
    std::string id;
  } search{reinterpret_cast<uintptr_t>(&OwnBuildId), ""};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        bool mine = false;
        for (int i = 0; i < info->dlpi_phnum && !mine; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          // Only loaded segments count, as the address of this code must lie inside one of them.
          mine = ph.p_type == PT_LOAD && s->address >= start && s->address < start + ph.p_memsz;
        }
        // Returning 0 lets dl_iterate_phdr go on to the next object; a nonzero value ends the
        // walk.
        if (!mine) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_NOTE) continue;
          const auto* at = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
          const uint8_t* end = at + ph.p_memsz;
          while (at + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
            const uint8_t* name = at + sizeof(ElfW(Nhdr));
            // Name and descriptor are each padded to a multiple of 4 bytes, so a size of 5 takes
            // up 8. The unpadded sizes stay in the header.
            const uint8_t* desc = name + ((note->n_namesz + 3) & ~3u);
            const uint8_t* next = desc + ((note->n_descsz + 3) & ~3u);
            if (next > end) break;
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
              static const char kHex[] = "0123456789abcdef";
              for (uint32_t b = 0; b < note->n_descsz; ++b) {
                s->id.push_back(kHex[desc[b] >> 4]);
                s->id.push_back(kHex[desc[b] & 15]);
              }
              return 1;
            }
            at = next;
          }
        }
        // The right object has been searched and has no build id. The id stays empty, and
        // KeepVideoIn then refuses to keep files.
        return 1;
      },
      &search);
  return search.id;
}

std::string KeptFileOf(const std::string& dir, const VideoSpec& s) {
  char name[160];
  std::snprintf(name, sizeof name, "/v%d-%dx%d-%dfps-%d-%d-p%d-%d-n%d.au", static_cast<int>(s.codec), s.width,
                s.height, s.fps, s.frames, s.gop, static_cast<int>(s.profile), s.bitrate, s.number);
  return dir + name;
}

// There is no terminating zero, so the length always has to come from sizeof. ReadKept rejects a
// file that begins otherwise.
constexpr char kKeptMagic[8] = {'V', 'X', 'A', 'U', '0', '0', '0', '1'};

void PutBytes(std::string& out, const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }

// The units as one file: the magic, their count, then each unit's key
// flag, index, time and size before its bytes (host order: the file is read
// by this build only).
std::string KeptBytes(const std::vector<AccessUnit>& units) {
  // Two units of 100 and 50 bytes make a file of 196 bytes: 12 at the start, then 17 before each
  // unit's data. ReadKept takes the fields in the same order and widths, so the two must change
  // together.
  std::string out(kKeptMagic, sizeof kKeptMagic);
  const uint32_t count = static_cast<uint32_t>(units.size());
  PutBytes(out, &count, sizeof count);
  for (const AccessUnit& au : units) {
    const uint8_t key = au.key ? 1 : 0;
    const int32_t index = au.index;
    const int64_t pts = au.pts_ms;
    const uint32_t size = static_cast<uint32_t>(au.data.size());
    PutBytes(out, &key, sizeof key);
    PutBytes(out, &index, sizeof index);
    PutBytes(out, &pts, sizeof pts);
    PutBytes(out, &size, sizeof size);
    PutBytes(out, au.data.data(), au.data.size());
  }
  return out;
}

// The units a kept file holds; false unless it holds exactly `frames`
// whole units and nothing after them.
bool ReadKept(const std::string& path, int frames, std::vector<AccessUnit>* units) {
  std::string bytes;
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return false;
  }
  size_t at = 0;
  auto take = [&](void* p, size_t n) {
    // `at` never passes the end, so the subtraction cannot wrap around. A failed take moves
    // nothing.
    if (bytes.size() - at < n) return false;
    std::memcpy(p, bytes.data() + at, n);
    at += n;
    return true;
  };
  char magic[sizeof kKeptMagic];
  uint32_t count = 0;
  if (!take(magic, sizeof magic) || std::memcmp(magic, kKeptMagic, sizeof magic) != 0 || !take(&count, sizeof count) ||
      count != static_cast<uint32_t>(frames))
    return false;
  units->clear();
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t key = 0;
    int32_t index = 0;
    int64_t pts = 0;
    uint32_t size = 0;
    // The size is compared with the bytes left before anything is copied, so a damaged size cannot
    // make the read run past the end.
    if (!take(&key, sizeof key) || !take(&index, sizeof index) || !take(&pts, sizeof pts) ||
        !take(&size, sizeof size) || key > 1 || bytes.size() - at < size)
      return false;
    AccessUnit au;
    au.key = key == 1;
    au.index = index;
    au.pts_ms = pts;
    au.data.assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + size));
    at += size;
    units->push_back(std::move(au));
  }
  return at == bytes.size();
}

// Written whole under a name of this process, then renamed, so that no
// reader finds half a file. Best effort: a file not kept is encoded again.
void WriteKept(const std::string& path, const std::vector<AccessUnit>& units) {
  const std::string temp = path + ".tmp" + std::to_string(getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string bytes = KeptBytes(units);
  size_t done = 0;
  // write may store only part of the bytes, so the loop goes on from where it stopped; an error
  // leaves done short.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The rename is reached only when close succeeded and the bytes are complete. On the other paths
  // the temporary file is removed and an existing kept file stays as it was.
  if (::close(fd) != 0 || done != bytes.size() || std::rename(temp.c_str(), path.c_str()) != 0)
    std::remove(temp.c_str());
}

// Removes the folders of other builds in `dir` (named as KeepVideoIn names
// its own) and what they hold.
void RemoveOtherBuilds(const std::string& dir, const std::string& own) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> others;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // rfind at position 0 is a prefix test, so entries that do not begin with build- are left
    // alone.
    if (name == own || name.rfind("build-", 0) != 0) continue;
    others.push_back(dir + "/" + name);
  }
  closedir(d);
  for (const std::string& other : others) {
    if (DIR* o = opendir(other.c_str())) {
      while (dirent* e = readdir(o))
        if (e->d_name[0] != '.') unlink((other + "/" + e->d_name).c_str());
      closedir(o);
    }
    // rmdir removes only an empty folder, so one that still holds a subfolder or a dot file stays.
    rmdir(other.c_str());
  }
}

}  // namespace

// Makes a folder for this build inside `dir`, whose parent must exist, and has Video use it from
// then on. False leaves the earlier setting as it was.
bool KeepVideoIn(const std::string& dir) {
  const std::string id = OwnBuildId();
  if (dir.empty() || id.empty()) return false;
  // The libavcodec version is in the name because that library can change without a new build id
  // for this code.
  const std::string own = "build-" + id + "-" + std::to_string(avcodec_version());
  const std::string kept = dir + "/" + own;
  if ((::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) || (::mkdir(kept.c_str(), 0700) != 0 && errno != EEXIST))
    return false;
  struct stat st{};
  // mkdir also reports EEXIST for a plain file, so the path is checked to be a folder that can be
  // written to.
  if (::stat(kept.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(kept.c_str(), W_OK | X_OK) != 0) return false;
  // Old folders go only after the new one is known to be usable.
  RemoveOtherBuilds(dir, own);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_kept_dir = kept;
  return true;
}

// Draws picture `index` as a Y plane followed by U and V planes of half size, rounded up: 5 x 5
// takes 25 + 9 + 9 bytes. Everything depends on the arguments alone, so tests can compute the
// expected picture again.
std::vector<uint8_t> PictureI420(int width, int height, int index, int number) {
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  std::vector<uint8_t> pic(static_cast<size_t>(width) * height + 2 * static_cast<size_t>(cw) * ch);
  uint8_t* y = pic.data();
  uint8_t* u = y + static_cast<size_t>(width) * height;
  uint8_t* v = u + static_cast<size_t>(cw) * ch;
  // A square of a sixth of the short side travels diagonally, wrapping.
  const int side = std::max(4, std::min(width, height) / 6);
  // At 640 x 360 the side is 60, so picture 100 has its square at 700 % 580 = 120 across and 500 %
  // 300 = 200 down. The lower limit of 1 keeps the divisor from being zero in tiny pictures.
  const int sx = (index * 7) % std::max(1, width - side);
  const int sy = (index * 5) % std::max(1, height - side);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      // A triangle wave keeps the gradient free of hard edges.
      const int t = (c + r / 2 + index * 3) % 320;
      // The gradient runs from 40 to 200, so the square at 235 stands out everywhere.
      int luma = 40 + (t < 160 ? t : 320 - t);
      if (c >= sx && c < sx + side && r >= sy && r < sy + side) luma = 235;
      y[static_cast<size_t>(r) * width + c] = static_cast<uint8_t>(luma);
    }
  }
  // The plate is drawn last so that the square cannot cover it. A number outside 0 to 99 leaves
  // the picture without a plate.
  if (number >= 0 && number <= 99) DrawNumber(y, width, height, number);
  for (int r = 0; r < ch; ++r) {
    for (int c = 0; c < cw; ++c) {
      const int a = (r + index) % 128;
      const int b = (c * 2 + index) % 128;
      u[static_cast<size_t>(r) * cw + c] = static_cast<uint8_t>(96 + (a < 64 ? a : 128 - a));
      v[static_cast<size_t>(r) * cw + c] = static_cast<uint8_t>(96 + (b < 64 ? b : 128 - b));
    }
  }
  return pic;
}

std::vector<uint8_t> PictureBgra(int width, int height, int index, int number) {
  const std::vector<uint8_t> yuv = PictureI420(width, height, index, number);
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  const uint8_t* y = yuv.data();
  const uint8_t* u = y + static_cast<size_t>(width) * height;
  const uint8_t* v = u + static_cast<size_t>(cw) * ch;
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      // BT.601 conversion from limited range: luma 16 gives 0 and 235 gives 1.164 * 219, rounded
      // to 255.
      const double yy = 1.164 * (y[static_cast<size_t>(r) * width + c] - 16);
      const double uu = u[static_cast<size_t>(r / 2) * cw + c / 2] - 128;
      const double vv = v[static_cast<size_t>(r / 2) * cw + c / 2] - 128;
      uint8_t* px = &out[(static_cast<size_t>(r) * width + c) * 4];
      px[0] = Clamp8(static_cast<int>(std::lround(yy + 2.018 * uu)));
      px[1] = Clamp8(static_cast<int>(std::lround(yy - 0.391 * uu - 0.813 * vv)));
      px[2] = Clamp8(static_cast<int>(std::lround(yy + 1.596 * vv)));
      px[3] = 255;
    }
  }
  (void)ch;
  return out;
}

// Compares a decoded picture with pictures 0 to frames - 1 and returns the smallest mean
// difference of a colour byte, alpha left out. It returns 1e9 when the size does not match or
// frames is not positive.
double NearestPictureDifference(const uint8_t* bgra, size_t size, int width, int height, int frames) {
  double best = 1e9;
  for (int i = 0; i < frames; ++i) {
    const auto expected = PictureBgra(width, height, i);
    if (expected.size() != size) return best;
    double sum = 0;
    for (size_t b = 0; b < size; ++b)
      if (b % 4 != 3) sum += std::abs(int(bgra[b]) - int(expected[b]));
    best = std::min(best, sum / double(size / 4 * 3));
  }
  return best;
}

// Reads the plate's number from a rendering of the whole picture at any scale, or returns -1 if no
// clear plate is found. The picture size is that of the original, from which PlateOf gets the
// cells.
int ReadPictureNumber(const std::vector<uint32_t>& rgb, int width, int height, int pictureWidth,
                      int pictureHeight) {
  if (width <= 0 || height <= 0 || pictureWidth <= 0 || pictureHeight <= 0 ||
      rgb.size() != static_cast<size_t>(width) * height)
    return -1;
  const Plate plate = PlateOf(pictureWidth, pictureHeight);
  // Whether the middle of plate cell (row, column) is bright; the cells
  // count from the plate's corner, border included.
  auto bright = [&](int row, int column) {
    // The middle of a cell is farthest from edges blurred by coding or scaling. For a 360 x 640
    // picture shown at 180 x 320, cell (1, 1) has its middle at (72, 54) and is read at (36, 27).
    const int px = plate.left + column * plate.cell + plate.cell / 2;
    const int py = plate.top + row * plate.cell + plate.cell / 2;
    const int x = std::min(width - 1, px * width / pictureWidth);
    const int y = std::min(height - 1, py * height / pictureHeight);
    const uint32_t p = rgb[static_cast<size_t>(y) * width + x];
    // The chroma pattern goes on under the plate, so its cells are tinted; the mean of the three
    // channels still separates dark from lit.
    return ((p >> 16 & 0xFF) + (p >> 8 & 0xFF) + (p & 0xFF)) / 3 > 128;
  };
  // The border and the gap between the digits are dark.
  for (int column = 0; column < 9; ++column)
    if (bright(0, column) || bright(6, column)) return -1;
  for (int row = 1; row < 6; ++row)
    if (bright(row, 0) || bright(row, 4) || bright(row, 8)) return -1;
  int number = 0;
  for (int d = 0; d < 2; ++d) {
    int found = -1;
    // All 15 cells of a digit must match, so a damaged digit gives -1 and not a guess.
    for (int digit = 0; digit < 10 && found < 0; ++digit) {
      bool same = true;
      for (int row = 0; row < 5 && same; ++row)
        for (int bit = 0; bit < 3 && same; ++bit)
          same = bright(row + 1, 1 + d * 4 + bit) == (((kDigitRows[digit][row] >> (2 - bit)) & 1) != 0);
      if (same) found = digit;
    }
    if (found < 0) return -1;
    number = number * 10 + found;
  }
  return number;
}

std::vector<uint8_t> PictureBgr(int width, int height, int index) {
  const std::vector<uint8_t> bgra = PictureBgra(width, height, index);
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; ++i)
    std::memcpy(&out[i * 3], &bgra[i * 4], 3);
  return out;
}

// Returns the units from memory, from the kept file or from a new encoding, in this order. The
// reference stays valid for the rest of the process.
const std::vector<AccessUnit>& Video(const VideoSpec& spec) {
  static Cache<VideoKey, std::vector<AccessUnit>> cache;
  const VideoKey key = KeyOf(spec);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = cache.find(key);
    if (it != cache.end()) return *it->second;
  }
  std::string kept_dir;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    kept_dir = g_kept_dir;
  }
  // Read or encode outside the lock; a racing thread may do the same spec
  // too, and the first one stored wins (the output is deterministic anyway).
  auto made = std::make_unique<std::vector<AccessUnit>>();
  const std::string kept_file = kept_dir.empty() ? std::string() : KeptFileOf(kept_dir, spec);
  // A failed ReadKept may leave some units in the vector; the assignment from EncodeVideo replaces
  // them.
  if (kept_file.empty() || !ReadKept(kept_file, spec.frames, made.get())) {
    *made = EncodeVideo(spec);
    if (!kept_file.empty()) WriteKept(kept_file, *made);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  // emplace leaves an entry that another thread stored in the meantime, and both threads then
  // return that one.
  auto [it, inserted] = cache.emplace(key, std::move(made));
  (void)inserted;
  return *it->second;
}

// Holds the lock while the tone is computed, which works because MakeTone does not lock. Callers
// must not hold g_mutex.
const std::vector<int16_t>& TonePcm(const ToneSpec& spec) {
  static Cache<ToneKey, std::vector<int16_t>> cache;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto& slot = cache[KeyOf(spec)];
  if (!slot) slot = std::make_unique<std::vector<int16_t>>(MakeTone(spec));
  return *slot;
}

namespace {

const AudioStream& CachedAudio(Cache<ToneKey, AudioStream>& cache, const ToneSpec& spec,
                               AudioStream (*make)(const ToneSpec&)) {
  const ToneKey key = KeyOf(spec);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = cache.find(key);
    if (it != cache.end()) return *it->second;
  }
  // `make` must run unlocked: it reaches TonePcm or ToneAacRaw, which lock g_mutex themselves, and
  // a second lock by the same thread would hang.
  auto made = std::make_unique<AudioStream>(make(spec));
  std::lock_guard<std::mutex> lock(g_mutex);
  auto [it, inserted] = cache.emplace(key, std::move(made));
  (void)inserted;
  return *it->second;
}

}  // namespace

const AudioStream& ToneOpus(const ToneSpec& spec) {
  static Cache<ToneKey, AudioStream> cache;
  return CachedAudio(cache, spec, [](const ToneSpec& s) { return EncodeTone(s, true); });
}

const AudioStream& ToneAacRaw(const ToneSpec& spec) {
  static Cache<ToneKey, AudioStream> cache;
  return CachedAudio(cache, spec, [](const ToneSpec& s) { return EncodeTone(s, false); });
}

// Takes its packets from ToneAacRaw, so both forms carry the same encoded audio and differ only in
// the headers.
const AudioStream& ToneAacAdts(const ToneSpec& spec) {
  static Cache<ToneKey, AudioStream> cache;
  return CachedAudio(cache, spec, [](const ToneSpec& s) { return FrameAdts(ToneAacRaw(s)); });
}

// Gives the share of the first channel's energy that lies at `hz`: about 1 for a pure tone, near 0
// for another tone, and 0 for silence or too little audio.
double ToneShare(const std::vector<int16_t>& pcm, int channels, int rate, double hz) {
  const size_t frames = pcm.size() / static_cast<size_t>(channels);
  // A block is 25 ms, 1200 samples at 48000 Hz. Multiples of 40 Hz make whole cycles in it, so
  // cutting to whole blocks keeps such tones from leaking into each other.
  const size_t block = static_cast<size_t>(rate / 40);
  if (frames < block) return 0;
  const size_t n = frames - frames % block;
  double c = 0, s = 0, energy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double v = pcm[i * static_cast<size_t>(channels)];
    const double a = 2 * M_PI * hz * static_cast<double>(i) / rate;
    c += v * std::cos(a);
    s += v * std::sin(a);
    energy += v * v;
  }
  // For a sine of amplitude A the squared sums are (n * A / 2)^2 and the energy is n * A^2 / 2, so
  // the factor 2 brings the result to 1.
  return energy == 0 ? 0 : 2 * (c * c + s * s) / (static_cast<double>(n) * energy);
}

}  // namespace streams
