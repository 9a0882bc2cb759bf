// Checks the generated media with plain libavcodec, so tests that rely on it
// know what they get.
#include <gtest/gtest.h>

#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "testing/streams/streams.h"

namespace {

struct Decoded {
  int pictures = 0;
  int width = 0;
  int height = 0;
  double first_psnr = 0;
};

Decoded DecodeAll(AVCodecID id, const std::vector<streams::AccessUnit>& units) {
  Decoded d;
  const AVCodec* codec = avcodec_find_decoder(id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      if (d.pictures == 0) {
        // PSNR of the first picture's luma against the source.
        const std::vector<uint8_t> src = streams::PictureI420(frame->width, frame->height, 0);
        double se = 0;
        for (int r = 0; r < frame->height; ++r)
          for (int c = 0; c < frame->width; ++c) {
            const double e = frame->data[0][r * frame->linesize[0] + c] - src[r * frame->width + c];
            se += e * e;
          }
        const double mse = se / (frame->width * frame->height);
        d.first_psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
      }
      ++d.pictures;
      d.width = frame->width;
      d.height = frame->height;
    }
  };
  for (const auto& au : units) {
    pkt->data = const_cast<uint8_t*>(au.data.data());
    pkt->size = static_cast<int>(au.data.size());
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
    drain();
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return d;
}

TEST(Streams, VideoDecodesToTheRequestedSizeWithKeyFramesAtTheInterval) {
  struct Case {
    streams::VideoCodec codec;
    AVCodecID id;
    streams::H264Profile profile;
  } cases[] = {
      {streams::VideoCodec::kH264, AV_CODEC_ID_H264, streams::H264Profile::kBaseline},
      {streams::VideoCodec::kH264, AV_CODEC_ID_H264, streams::H264Profile::kHigh},
      {streams::VideoCodec::kH264, AV_CODEC_ID_H264, streams::H264Profile::kHigh444},
      {streams::VideoCodec::kH265, AV_CODEC_ID_HEVC, streams::H264Profile::kHigh},
  };
  for (const auto& c : cases) {
    streams::VideoSpec spec;
    spec.codec = c.codec;
    spec.profile = c.profile;
    spec.width = 176;
    spec.height = 144;
    spec.frames = 12;
    spec.gop = 5;
    const auto& units = streams::Video(spec);
    ASSERT_EQ(units.size(), 12u);
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(units[i].index, static_cast<int>(i));
      EXPECT_EQ(units[i].pts_ms, static_cast<int64_t>(i) * 1000 / 30);
      EXPECT_EQ(units[i].key, i % 5 == 0) << i;
      ASSERT_GE(units[i].data.size(), 4u);
      EXPECT_EQ(units[i].data[0], 0);
      EXPECT_EQ(units[i].data[1], 0);
    }
    const Decoded d = DecodeAll(c.id, units);
    EXPECT_EQ(d.pictures, 12);
    EXPECT_EQ(d.width, 176);
    EXPECT_EQ(d.height, 144);
    EXPECT_GT(d.first_psnr, 30.0);
    // Cached: the same object comes back.
    EXPECT_EQ(&streams::Video(spec), &units);
  }
}

TEST(Streams, AudioStreamsCoverTheTone) {
  streams::ToneSpec tone;
  const auto& pcm = streams::TonePcm(tone);
  ASSERT_EQ(pcm.size(), 48000u * 2);
  EXPECT_EQ(pcm[0], 0);
  // Quarter period of 440 Hz at 48 kHz is not a whole sample; the peak is near 0.5 FS.
  int16_t peak = 0;
  for (int16_t s : pcm) peak = std::max(peak, s);
  EXPECT_NEAR(peak, 16383, 5);

  const auto& opus = streams::ToneOpus(tone);
  EXPECT_EQ(opus.frame_size, 960);
  EXPECT_GE(opus.packets.size(), 50u);
  EXPECT_EQ(opus.extradata.size(), 19u);

  const auto& raw = streams::ToneAacRaw(tone);
  const auto& adts = streams::ToneAacAdts(tone);
  EXPECT_EQ(raw.frame_size, 1024);
  ASSERT_EQ(raw.packets.size(), adts.packets.size());
  ASSERT_GE(raw.packets.size(), 47u);  // 48000 / 1024 plus priming and flush
  for (size_t i = 0; i < raw.packets.size(); ++i) {
    const auto& a = adts.packets[i].data;
    ASSERT_EQ(a.size(), raw.packets[i].data.size() + 7);
    EXPECT_EQ(a[0], 0xFF);
    EXPECT_EQ(a[1] & 0xF6, 0xF0);
    EXPECT_TRUE(std::equal(raw.packets[i].data.begin(), raw.packets[i].data.end(), a.begin() + 7));
  }
}

}  // namespace
