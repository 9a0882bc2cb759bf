// Audio packing into files, reading them back (with libavformat directly and
// through the file parser), and the transcoder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include "sdk/codec/codec.h"
#include "testing/streams/streams.h"

namespace codec_interface {
namespace {

// Encoded tone packets go through IPackAudio into a temporary file, which ProbeFile then reads
// back with libavformat so that the codec, header bytes, packets and timing can be compared with
// what was written. The file parser is checked against one packed Opus file and one MP4 muxed here
// with both pictures and sound. The transcoder tests use no files: they build frames in memory and
// look at the converted ones. A packed file is finished with UnInit before it is probed. The
// process id in each path keeps test processes running at the same time off each other's files.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "codec_" + std::to_string(getpid()) + "_" + name;
}

struct Probe {
  // Turns true only after an audio stream was found and its packets read; a failed open or a file
  // without audio leaves it false with the other fields at their defaults.
  bool ok = false;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int sample_rate = 0;
  int channels = 0;
  // The container's duration in seconds, or 0 when the container gives none.
  double duration_s = 0;
  std::vector<uint8_t> extradata;
  std::vector<std::vector<uint8_t>> packets;
  // One entry per element of packets, in the stream's own time base.
  std::vector<int64_t> pts;
};

// Reads the file's first audio stream with libavformat alone.
Probe ProbeFile(const std::string& path) {
  Probe p;
  AVFormatContext* fmt = nullptr;
  // A failed open frees the context and leaves nothing to close, so returning here leaks nothing.
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return p;
  if (avformat_find_stream_info(fmt, nullptr) >= 0) {
    // The two -1 arguments ask for no particular stream; a negative result means the file has no
    // audio.
    const int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (idx >= 0) {
      const AVStream* st = fmt->streams[idx];
      p.codec = st->codecpar->codec_id;
      p.sample_rate = st->codecpar->sample_rate;
      p.channels = st->codecpar->ch_layout.nb_channels;
      p.extradata.assign(st->codecpar->extradata, st->codecpar->extradata + st->codecpar->extradata_size);
      // The container duration counts in units of AV_TIME_BASE, a millionth of a second. An
      // unknown duration is a negative value, which the test for > 0 turns into 0.
      p.duration_s = fmt->duration > 0 ? fmt->duration / static_cast<double>(AV_TIME_BASE) : 0;
      AVPacket* pkt = av_packet_alloc();
      while (av_read_frame(fmt, pkt) >= 0) {
        // Packets of other streams are dropped here but still have to be released below.
        if (pkt->stream_index == idx) {
          p.packets.emplace_back(pkt->data, pkt->data + pkt->size);
          p.pts.push_back(pkt->pts);
        }
        // The bytes were copied above, so the reference can go; the same packet is filled again by
        // the next read.
        av_packet_unref(pkt);
      }
      av_packet_free(&pkt);
      p.ok = true;
    }
  }
  avformat_close_input(&fmt);
  return p;
}

TEST(PackAudio, OggOpusFileHasTheHeaderPacketsAndDuration) {
  const std::string path = TempPath("tone.ogg");
  streams::ToneSpec tone;
  const auto& opus = streams::ToneOpus(tone);
  // The loops below index the first 50 packets, so a shorter tone must stop the test here.
  ASSERT_GE(opus.packets.size(), 50u);
  auto pack = IPackAudio::Create(AUDIO_FILE_PACK_OGG_OPUS);
  ASSERT_EQ(pack->Init(path.c_str(), 48000, 2, 960), 0);
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(pack->WriteAudio(opus.packets[i].data.data(), static_cast<int>(opus.packets[i].data.size())), 0);
  // Finishes the file; the probe below must not run before it.
  pack->UnInit();
  EXPECT_EQ(pack->WriteAudio(opus.packets[0].data.data(), 10), -1);  // finished

  const Probe p = ProbeFile(path);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.codec, AV_CODEC_ID_OPUS);
  EXPECT_EQ(p.channels, 2);
  // An OpusHead without a channel mapping table is 19 bytes long, which is the form used for mono
  // and stereo.
  ASSERT_EQ(p.extradata.size(), 19u);
  EXPECT_EQ(std::string(p.extradata.begin(), p.extradata.begin() + 8), "OpusHead");
  // The pre-skip is little-endian: bytes 0x00 and 0x0F give 0x0F00, which is 3840 samples or 80 ms
  // at 48 kHz.
  EXPECT_EQ(p.extradata[10] | (p.extradata[11] << 8), 3840);  // pre-skip
  ASSERT_EQ(p.packets.size(), 50u);
  // The packets must come back byte for byte, in the order written.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(p.packets[i], opus.packets[i].data) << i;
  // Packets 960 samples apart in a 1/48000 time base: 50 x 20 ms.
  for (int i = 1; i < 50; ++i) EXPECT_EQ(p.pts[i] - p.pts[i - 1], 960) << i;
  // 50 x 960 / 48000 is 1 second; the tolerance is one and a half packets.
  EXPECT_NEAR(p.duration_s, 1.0, 0.03);

  // The parser reads the same packets with 20 ms durations.
  auto parse = IFileParseInterface::Create();
  ASSERT_EQ(parse->Open(path.c_str()), 0);
  EXPECT_EQ(parse->Open(path.c_str()), -1);  // already open
  // The parser's number for Opus; AAC reads as 0 in the MP4 test further down.
  EXPECT_EQ(parse->GetAudioCodec(), 3);
  EXPECT_EQ(parse->GetVideoCodec(), -1);
  uint8_t* data = nullptr;
  int size = 0, duration = 0, count = 0;
  // The reader hands out a pointer and a size through its reference arguments. The bytes are
  // compared before the next read, and the test does not free them.
  while (parse->ReadAudioPacket(data, size, duration) == 0) {
    // Stops the test before a surplus packet could index past the packets that were written.
    ASSERT_LT(count, 50);
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), opus.packets[count].data);
    EXPECT_EQ(duration, 20);
    ++count;
  }
  EXPECT_EQ(count, 50);
  parse->Close();
  // Closing forgets the streams, so the codec reads as -1, as for a kind of stream the file lacks.
  EXPECT_EQ(parse->GetAudioCodec(), -1);
  std::remove(path.c_str());
}

TEST(PackAudio, Mp4CarriesTheAudioSpecificConfigOrOpusHeader) {
  // The two AAC cases differ in rate and channel count, and so in the expected config. It stays
  // empty for Opus, whose branch below checks the OpusHead bytes instead.
  struct Case {
    AudioFilePackType type;
    int rate, channels;
    std::vector<uint8_t> config;  // expected AudioSpecificConfig (AAC)
  } cases[] = {
      {AUDIO_FILE_PACK_MP4_AAC, 44100, 2, {0x12, 0x10, 0x00}},
      {AUDIO_FILE_PACK_MP4_AAC, 48000, 1, {0x11, 0x88, 0x00}},
      {AUDIO_FILE_PACK_MP4_OPUS, 48000, 2, {}},
  };
  for (const auto& c : cases) {
    const std::string path = TempPath("pack.mp4");
    streams::ToneSpec tone;
    tone.sample_rate = c.rate;
    tone.channels = c.channels;
    const bool aac = c.type == AUDIO_FILE_PACK_MP4_AAC;
    // The MP4 cases take AAC packets without ADTS headers; their setup travels in the config that
    // is checked below.
    const auto& stream = aac ? streams::ToneAacRaw(tone) : streams::ToneOpus(tone);
    auto pack = IPackAudio::Create(c.type);
    // The samples per packet come from the stream, because the tests' AAC and Opus packets differ
    // in length and the file's timing depends on it.
    ASSERT_EQ(pack->Init(path.c_str(), c.rate, c.channels, stream.frame_size), 0);
    for (const auto& pk : stream.packets)
      ASSERT_EQ(pack->WriteAudio(pk.data.data(), static_cast<int>(pk.data.size())), 0);
    pack->UnInit();
    const Probe p = ProbeFile(path);
    ASSERT_TRUE(p.ok) << c.rate;
    EXPECT_EQ(p.codec, aac ? AV_CODEC_ID_AAC : AV_CODEC_ID_OPUS);
    EXPECT_EQ(p.channels, c.channels);
    EXPECT_EQ(p.packets.size(), stream.packets.size());
    // The product is converted before the division, so fractions of a second survive: 50 packets
    // of 1024 samples at 44100 Hz make 51200 / 44100, about 1.16 s.
    const double want = static_cast<double>(stream.packets.size() * stream.frame_size) / c.rate;
    EXPECT_NEAR(p.duration_s, want, 0.1) << c.rate;
    if (aac) {
      EXPECT_EQ(p.extradata, c.config);
    } else {
      ASSERT_GE(p.extradata.size(), 19u);  // the demuxer hands dOps back as OpusHead
      EXPECT_EQ(p.extradata[10] | (p.extradata[11] << 8), 3840);
    }
    // Every case writes to the same path, so each one clears it for the next.
    std::remove(path.c_str());
  }
}

TEST(PackAudio, AdtsFileOfEncoderOutputIsReadableAac) {
  const std::string path = TempPath("tone.aac");
  streams::ToneSpec tone;
  // Unlike the MP4 cases, these packets carry their own ADTS headers, from which a reader learns
  // the rate and channels.
  const auto& adts = streams::ToneAacAdts(tone);
  auto pack = IPackAudio::Create(AUDIO_FILE_PACK_ADTS_AAC);
  ASSERT_EQ(pack->Init(path.c_str(), 48000, 2, 1024), 0);
  for (const auto& pk : adts.packets)
    ASSERT_EQ(pack->WriteAudio(pk.data.data(), static_cast<int>(pk.data.size())), 0);
  pack->UnInit();
  const Probe p = ProbeFile(path);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.codec, AV_CODEC_ID_AAC);
  EXPECT_EQ(p.sample_rate, 48000);
  // Equal counts show that the demuxer found each frame boundary again, with none lost or merged.
  EXPECT_EQ(p.packets.size(), adts.packets.size());
  std::remove(path.c_str());
}

// MP3 frames made here with libmp3lame (the test's own encoder).
std::vector<std::vector<uint8_t>> Mp3Frames(int rate, int seconds) {
  std::vector<std::vector<uint8_t>> frames;
  const AVCodec* codec = avcodec_find_encoder_by_name("libmp3lame");
  // A build of libavcodec without this encoder gives an empty list, which the caller's check on
  // the frame count then reports as a failure.
  if (codec == nullptr) return frames;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = rate;
  av_channel_layout_default(&ctx->ch_layout, 2);
  // Planar samples: each channel has its own plane, data[0] and data[1], filled separately below.
  ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
  ctx->bit_rate = 128000;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return frames;
  }
  AVFrame* f = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  // Takes packets until the encoder has none ready. That ends the loop both between frames, when
  // it wants more input, and after the flush, when the stream is over.
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      frames.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  };
  // The encoder sets frame_size when it is opened. With 1152 samples at 44100 Hz, one second takes
  // 39 frames, as 38 cover only 43776 samples; the last runs a little past the end.
  for (int64_t pos = 0; pos < static_cast<int64_t>(rate) * seconds; pos += ctx->frame_size) {
    // Unreferencing also resets the fields, so the sample count, format and layout must be set
    // again before av_frame_get_buffer, which sizes the planes from them.
    av_frame_unref(f);
    f->nb_samples = ctx->frame_size;
    f->format = ctx->sample_fmt;
    f->sample_rate = rate;
    av_channel_layout_copy(&f->ch_layout, &ctx->ch_layout);
    av_frame_get_buffer(f, 0);
    // Both channels get the same sine. Its phase runs on pos + i, so it continues across frame
    // borders; 0.05 radians a sample is about 351 Hz at 44100 Hz.
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < f->nb_samples; ++i)
        reinterpret_cast<int16_t*>(f->data[c])[i] = static_cast<int16_t>(8000 * std::sin((pos + i) * 0.05));
    f->pts = pos;
    avcodec_send_frame(ctx, f);
    drain();
  }
  // A null frame starts the flush. The encoder holds frames back, and without this and the last
  // drain the final packets would be missing.
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&ctx);
  return frames;
}

TEST(PackAudio, Mp3FileOfMp3FramesIsReadable) {
  const auto frames = Mp3Frames(44100, 1);
  // One second gives at least 39 frames; an empty list from a missing encoder stops the test here.
  ASSERT_GT(frames.size(), 30u);
  const std::string path = TempPath("tone.mp3");
  auto pack = IPackAudio::Create(AUDIO_FILE_PACK_MP3);
  ASSERT_EQ(pack->Init(path.c_str(), 44100, 2, 1152), 0);
  for (const auto& fr : frames) ASSERT_EQ(pack->WriteAudio(fr.data(), static_cast<int>(fr.size())), 0);
  pack->UnInit();
  const Probe p = ProbeFile(path);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.codec, AV_CODEC_ID_MP3);
  EXPECT_EQ(p.sample_rate, 44100);
  // The expected length comes from the frames actually made, as flushing the encoder can add to
  // those that were fed in: 39 of them would be 1.02 s.
  EXPECT_NEAR(p.duration_s, frames.size() * 1152 / 44100.0, 0.1);
  std::remove(path.c_str());
}

TEST(PackAudio, RefusesChannelCountsWithoutALayout) {
  const std::string path = TempPath("three.ogg");
  auto pack = IPackAudio::Create(AUDIO_FILE_PACK_OGG_OPUS);
  EXPECT_EQ(pack->Init(path.c_str(), 48000, 3, 960), -1);
  EXPECT_EQ(pack->Init(nullptr, 48000, 2, 960), -1);
  // With no successful Init there is no file to write to, so the write is refused.
  EXPECT_EQ(pack->WriteAudio(reinterpret_cast<const uint8_t*>("x"), 1), -1);
  // UnInit must also be callable when every Init has failed.
  pack->UnInit();
  std::remove(path.c_str());
}

// Raw H.264 and an MP4 of H.264 with AAC, written with libavformat.
void WriteRawH264(const std::string& path) {
  streams::VideoSpec spec;
  spec.frames = 5;
  FILE* f = std::fopen(path.c_str(), "wb");
  // The access units are simply put end to end; their start codes are all that separates them.
  for (const auto& au : streams::Video(spec)) std::fwrite(au.data.data(), 1, au.data.size(), f);
  std::fclose(f);
}

TEST(FileParse, NeedsAnAudioStreamAndReadsBothKinds) {
  const std::string raw = TempPath("video.h264");
  WriteRawH264(raw);
  // One parser serves the whole test: after three refused opens it must still open the good file
  // below.
  auto parse = IFileParseInterface::Create();
  EXPECT_EQ(parse->Open(raw.c_str()), -1);  // video only
  EXPECT_EQ(parse->Open(nullptr), -1);
  EXPECT_EQ(parse->Open(TempPath("missing.mp4").c_str()), -1);
  std::remove(raw.c_str());

  // H.264 and AAC in one MP4.
  const std::string path = TempPath("av.mp4");
  AVFormatContext* oc = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, "mp4", path.c_str()), 0);
  streams::VideoSpec vspec;
  vspec.frames = 10;
  const auto& video = streams::Video(vspec);
  streams::ToneSpec tone;
  const auto& audio = streams::ToneAacRaw(tone);
  AVStream* vs = avformat_new_stream(oc, nullptr);
  // Only a wish: avformat_write_header may choose another time base, which is why every packet is
  // rescaled before it is written.
  vs->time_base = AVRational{1, 30};
  vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  vs->codecpar->codec_id = AV_CODEC_ID_H264;
  vs->codecpar->width = vspec.width;
  vs->codecpar->height = vspec.height;
  AVStream* as = avformat_new_stream(oc, nullptr);
  as->time_base = AVRational{1, 48000};
  as->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  as->codecpar->codec_id = AV_CODEC_ID_AAC;
  as->codecpar->sample_rate = 48000;
  av_channel_layout_default(&as->codecpar->ch_layout, 2);
  // The stream's parameters own this buffer and free it with the context, so it must come from
  // libavutil's allocator. Readers of extradata may run past its end, hence the zeroed padding.
  as->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(audio.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(as->codecpar->extradata, audio.extradata.data(), audio.extradata.size());
  as->codecpar->extradata_size = static_cast<int>(audio.extradata.size());
  ASSERT_GE(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(oc, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  for (size_t i = 0; i < video.size(); ++i) {
    // Writing a packet takes its data and leaves it blank, so each round allocates again and sets
    // every field anew.
    av_new_packet(pkt, static_cast<int>(video[i].data.size()));
    std::memcpy(pkt->data, video[i].data.data(), video[i].data.size());
    pkt->stream_index = vs->index;
    // One tick per picture, with decoding and display in the same order.
    pkt->pts = pkt->dts = static_cast<int64_t>(i);
    pkt->duration = 1;
    pkt->time_base = AVRational{1, 30};
    if (video[i].key) pkt->flags |= AV_PKT_FLAG_KEY;
    // If the header settled on 1/15360, picture 1 moves from tick 1 to tick 512.
    av_packet_rescale_ts(pkt, AVRational{1, 30}, vs->time_base);
    ASSERT_GE(av_interleaved_write_frame(oc, pkt), 0);
  }
  // All the sound follows all the pictures; the interleaving writer queues packets and puts them
  // in time order.
  for (size_t i = 0; i < 10; ++i) {
    av_new_packet(pkt, static_cast<int>(audio.packets[i].data.size()));
    std::memcpy(pkt->data, audio.packets[i].data.data(), audio.packets[i].data.size());
    pkt->stream_index = as->index;
    pkt->pts = pkt->dts = static_cast<int64_t>(i) * 1024;
    pkt->duration = 1024;
    pkt->flags |= AV_PKT_FLAG_KEY;
    av_packet_rescale_ts(pkt, AVRational{1, 48000}, as->time_base);
    ASSERT_GE(av_interleaved_write_frame(oc, pkt), 0);
  }
  // Writes out the packets still queued and the MP4 index, so it must come before the output is
  // closed.
  av_write_trailer(oc);
  av_packet_free(&pkt);
  // Freeing the context does not close output opened with avio_open, so it is closed first.
  avio_closep(&oc->pb);
  avformat_free_context(oc);

  ASSERT_EQ(parse->Open(path.c_str()), 0);
  EXPECT_EQ(parse->GetAudioCodec(), 0);
  EXPECT_EQ(parse->GetVideoCodec(), 0);
  uint8_t* data = nullptr;
  int size = 0, duration = 0;
  // A picture is read before any sound, and the audio read below must still find its packet.
  ASSERT_EQ(parse->ReadVideoPacket(data, size), 0);
  EXPECT_GT(size, 0);
  ASSERT_EQ(parse->ReadAudioPacket(data, size, duration), 0);
  EXPECT_EQ(duration, 21);  // 1024 samples at 48 kHz: 21.33 ms, truncated
  parse->Close();
  std::remove(path.c_str());
}

TEST(TransCoder, AudioFramesChangeRate) {
  struct Case {
    // The wanted count is 960 x to / from: 960 x 16000 / 48000 = 320, and 960 x 48000 / 16000 =
    // 2880.
    int from, to, want;
  } cases[] = {{48000, 16000, 320}, {16000, 48000, 2880}};
  for (const auto& c : cases) {
    auto tc = ITransCoder::Create();
    // The first argument selects sound (1) or pictures (0). The parameters are format, rate and
    // channels of the source, then the same of the target.
    ASSERT_EQ(tc->Init(1, TransCoderParam{SAMPLE_FMT_S16, c.from, 2, SAMPLE_FMT_S16, c.to, 1}), 0);
    CAudioDecodeOutParam src(OUTPARAM_FLAG_NOT_USE_CACHE);
    AVFrame* f = av_frame_alloc();
    f->format = AV_SAMPLE_FMT_S16;
    f->nb_samples = 960;
    f->sample_rate = c.from;
    av_channel_layout_default(&f->ch_layout, 2);
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    // Interleaved stereo lies in one plane: 960 samples x 2 channels x 2 bytes is 960 x 4.
    std::memset(f->data[0], 0, 960 * 4);
    src.frames[0] = f;
    src.count = 1;
    CAudioDecodeOutParam cached;
    EXPECT_EQ(tc->Transcode(src, 0, cached), -1);  // needs an owning record
    CAudioDecodeOutParam dst(OUTPARAM_FLAG_NOT_USE_CACHE);
    // The source holds one frame, so index 1 is past its end.
    EXPECT_EQ(tc->Transcode(src, 1, dst), -1);
    ASSERT_EQ(tc->Transcode(src, 0, dst), 0);
    ASSERT_EQ(dst.count, 1);
    // The first call must already give the full count, with no samples held back in the resampler.
    EXPECT_EQ(dst.frames[0]->nb_samples, c.want);
    EXPECT_EQ(dst.frames[0]->ch_layout.nb_channels, 1);
  }
  auto tc = ITransCoder::Create();
  EXPECT_EQ(tc->Init(2, TransCoderParam{}), -1);
}

TEST(TransCoder, PicturesChangeSizeAndFormat) {
  auto tc = ITransCoder::Create();
  EXPECT_EQ(tc->Init(0, TransCoderParam{PIX_FMT_DXVA2, 64, 48, PIX_FMT_BGRA, 32, 24}), -1);
  // The refused Init above must leave the object able to start with valid parameters.
  ASSERT_EQ(tc->Init(0, TransCoderParam{PIX_FMT_YUV420P, 64, 48, PIX_FMT_BGRA, 32, 24}), 0);
  // A flat mid-grey picture (Y 126) becomes BGRA grey near 128.
  CVideoDecodeOutParam src(OUTPARAM_FLAG_NOT_USE_CACHE);
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = 64;
  f->height = 48;
  ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
  // Rows can be padded beyond 64 bytes, so whole lines are filled. The chroma planes have half the
  // rows, 24, and 128 there means no colour.
  std::memset(f->data[0], 126, static_cast<size_t>(f->linesize[0]) * 48);
  std::memset(f->data[1], 128, static_cast<size_t>(f->linesize[1]) * 24);
  std::memset(f->data[2], 128, static_cast<size_t>(f->linesize[2]) * 24);
  src.frames[0] = f;
  src.count = 1;
  CVideoDecodeOutParam cached;
  EXPECT_EQ(tc->Transcode(src, 0, cached), -1);
  CVideoDecodeOutParam dst(OUTPARAM_FLAG_NOT_USE_CACHE);
  ASSERT_EQ(tc->Transcode(src, 0, dst), 0);
  EXPECT_EQ(dst.nWidth, 32);
  EXPECT_EQ(dst.nHeight, 24);
  EXPECT_EQ(dst.eFormat, PIX_FMT_BGRA);
  // The pixel at column 10, row 10, well inside the 32 x 24 picture; BGRA takes 4 bytes a pixel.
  const uint8_t* px = dst.data[0].data[0] + 10 * dst.data[0].linesize[0] + 10 * 4;
  // Limited-range luma expands to (126 - 16) x 255 / 219, about 128. Only blue, green and red are
  // checked, not alpha.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], 128, 3);
  // A picture of another size than the scaler was made for is refused.
  CVideoDecodeOutParam other(OUTPARAM_FLAG_NOT_USE_CACHE);
  AVFrame* g = av_frame_alloc();
  g->format = AV_PIX_FMT_YUV420P;
  g->width = 32;
  g->height = 24;
  // The samples are left unset, because the size alone must cause the refusal.
  ASSERT_EQ(av_frame_get_buffer(g, 0), 0);
  other.frames[0] = g;
  other.count = 1;
  CVideoDecodeOutParam dst2(OUTPARAM_FLAG_NOT_USE_CACHE);
  EXPECT_EQ(tc->Transcode(other, 0, dst2), -1);
}

}  // namespace
}  // namespace codec_interface
