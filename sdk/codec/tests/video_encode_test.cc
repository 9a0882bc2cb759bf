// Video encoding with x264 and x265: round trips through the decoder, input
// size checks, scaling and filtering on the way in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "sdk/codec/codec.h"
#include "testing/streams/streams.h"

namespace codec_interface {
namespace {

// Describes the raw input, which carries no header, so its pixel format and size must be stated.
// Destination and filter fields stay unset and the picture is encoded at its own size. At 30
// frames a second a gop of 30 is one second.
CodecInitParam EncoderParam(int pix, int w, int h) {
  CodecInitParam p{};
  p.video.ePixelFormat = pix;
  p.video.nSrcWidth = w;
  p.video.nSrcHeight = h;
  p.video.nFps = 30;
  p.video.nGopSize = 30;
  p.video.nBitRate = 1000000;
  return p;
}

// Reads the decoded luma in place, stepping by linesize, while ref_luma is packed at nWidth bytes
// a row. A whole I420 picture can be passed, because its luma comes first and the rest is not
// read.
double LumaPsnr(const CVideoDecodeOutParam& out, const std::vector<uint8_t>& ref_luma) {
  double se = 0;
  for (int r = 0; r < out.nHeight; ++r)
    for (int c = 0; c < out.nWidth; ++c) {
      const double e = static_cast<double>(out.data[0].data[0][r * out.data[0].linesize[0] + c]) -
                       ref_luma[static_cast<size_t>(r) * out.nWidth + c];
      se += e * e;
    }
  const double mse = se / (out.nWidth * out.nHeight);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(VideoEncode, EncodedStreamsDecodeBackToTheSamePicture) {
  struct Case {
    CodecType enc, dec;
  } cases[] = {{AV_CODEC_TYPE_H264ENC, AV_CODEC_TYPE_H264DEC}, {AV_CODEC_TYPE_HEVCENC, AV_CODEC_TYPE_HEVCDEC}};
  for (const auto& c : cases) {
    auto enc = ICodecInterface::Create(c.enc);
    ASSERT_EQ(enc->Init(c.enc, EncoderParam(PIX_FMT_YUV420P, 320, 240)), 0);
    auto dec = ICodecInterface::Create(c.dec);
    CodecInitParam dp{};
    ASSERT_EQ(dec->Init(c.dec, dp), 0);
    CVideoEncodeOutParam eout;
    CVideoDecodeOutParam dout;
    // Counts decoded pictures and names the source to compare with. The input index i would be
    // wrong for an encoder that holds pictures back: if the first packet comes out at i = 2, it
    // still shows picture 0.
    int pictures = 0;
    for (int i = 0; i < 10; ++i) {
      const std::vector<uint8_t> pic = streams::PictureI420(320, 240, i);
      const int n = enc->Encode(pic.data(), static_cast<int>(pic.size()), eout);
      // Zero packets is a valid answer while the encoder is still collecting pictures; only a
      // negative result is an error.
      ASSERT_GE(n, 0);
      EXPECT_EQ(eout.nWidth, 320);
      EXPECT_EQ(eout.nHeight, 240);
      if (c.enc == AV_CODEC_TYPE_H264ENC) {
        EXPECT_EQ(n, 1) << "zero latency: one packet per picture";
      }
      for (int k = 0; k < n; ++k) {
        const int d = dec->Decode(eout.data[k].data, eout.data[k].size, dout);
        ASSERT_GE(d, 0);
        if (d == 1) {
          EXPECT_EQ(dout.nWidth, 320);
          EXPECT_EQ(dout.nHeight, 240);
          EXPECT_GT(LumaPsnr(dout, streams::PictureI420(320, 240, pictures)), 30.0) << pictures;
          ++pictures;
        }
      }
    }
    // Ten pictures go in and nothing is flushed at the end, so up to two may still be inside the
    // encoder.
    EXPECT_GE(pictures, 8);
    // An encoder does not decode.
    EXPECT_EQ(enc->Decode(eout.data[0].data, 4, dout), -1);
  }
}

TEST(VideoEncode, ShortInputIsRefusedBeforeTheEncoder) {
  auto enc = ICodecInterface::Create(AV_CODEC_TYPE_H264ENC);
  ASSERT_EQ(enc->Init(AV_CODEC_TYPE_H264ENC, EncoderParam(PIX_FMT_NV12, 640, 480)), 0);
  // An NV12 picture of 640 x 480 takes 640 * 480 * 3 / 2 = 460800 bytes. The first call declares
  // one byte less, the second the exact size, and the same encoder must accept it after the
  // refusal.
  std::vector<uint8_t> buf(460800, 128);
  CVideoEncodeOutParam out;
  EXPECT_EQ(enc->Encode(buf.data(), 460799, out), -1);
  EXPECT_EQ(enc->Encode(buf.data(), 460800, out), 1);
  EXPECT_EQ(enc->Encode(nullptr, 460800, out), -1);
  auto none = ICodecInterface::Create(AV_CODEC_TYPE_H264ENC);
  // Unlike a decoder, an encoder can't go without a pixel format, since nothing in the raw bytes
  // tells it.
  EXPECT_EQ(none->Init(AV_CODEC_TYPE_H264ENC, EncoderParam(PIX_FMT_NONE, 640, 480)), -1);
}

// Landscape goes in and portrait comes out. The aspect flag is not set, so the picture is
// stretched to exactly 720 x 1280 instead of being fitted inside.
TEST(VideoEncode, BgraInputIsScaledToTheRequestedSize) {
  auto enc = ICodecInterface::Create(AV_CODEC_TYPE_H264ENC);
  CodecInitParam p = EncoderParam(PIX_FMT_BGRA, 1280, 720);
  p.video.nDstWidth = 720;
  p.video.nDstHeight = 1280;
  ASSERT_EQ(enc->Init(AV_CODEC_TYPE_H264ENC, p), 0);
  const std::vector<uint8_t> bgra = streams::PictureBgra(1280, 720, 0);
  CVideoEncodeOutParam out(OUTPARAM_FLAG_NOT_USE_CACHE);
  ASSERT_EQ(enc->Encode(bgra.data(), static_cast<int>(bgra.size()), out), 1);
  EXPECT_EQ(out.nWidth, 720);
  EXPECT_EQ(out.nHeight, 1280);
  auto dec = ICodecInterface::Create(AV_CODEC_TYPE_H264DEC);
  CodecInitParam dp{};
  ASSERT_EQ(dec->Init(AV_CODEC_TYPE_H264DEC, dp), 0);
  CVideoDecodeOutParam dout;
  // Decoding the packet proves that the stream itself carries the new size, not just the record.
  ASSERT_EQ(dec->Decode(out.data[0].data, out.data[0].size, dout), 1);
  EXPECT_EQ(dout.nWidth, 720);
  EXPECT_EQ(dout.nHeight, 1280);
  EXPECT_EQ(dout.eFormat, PIX_FMT_YUV420P);
}

TEST(VideoEncode, FilterTurnsThePictureBeforeEncoding) {
  // A camera picture of 320 x 240 turned a quarter clockwise into 240 x 320.
  auto enc = ICodecInterface::Create(AV_CODEC_TYPE_H264ENC);
  CodecInitParam p = EncoderParam(PIX_FMT_YUV420P, 320, 240);
  std::strcpy(p.video.szFilter, "transpose=1");
  // The quarter turn swaps the sides, so the filter's output is declared as 240 x 320. The
  // destination is the same, which leaves nothing to scale after the filter.
  p.video.nFilterOutWidth = 240;
  p.video.nFilterOutHeight = 320;
  p.video.nDstWidth = 240;
  p.video.nDstHeight = 320;
  ASSERT_EQ(enc->Init(AV_CODEC_TYPE_H264ENC, p), 0);
  const std::vector<uint8_t> pic = streams::PictureI420(320, 240, 3);
  CVideoEncodeOutParam out;
  ASSERT_EQ(enc->Encode(pic.data(), static_cast<int>(pic.size()), out), 1);
  auto dec = ICodecInterface::Create(AV_CODEC_TYPE_H264DEC);
  CodecInitParam dp{};
  ASSERT_EQ(dec->Init(AV_CODEC_TYPE_H264DEC, dp), 0);
  CVideoDecodeOutParam dout;
  ASSERT_EQ(dec->Decode(out.data[0].data, out.data[0].size, dout), 1);
  ASSERT_EQ(dout.nWidth, 240);
  ASSERT_EQ(dout.nHeight, 320);
  // Clockwise: output (x, y) shows source (y, H - 1 - x).
  std::vector<uint8_t> turned(240 * 320);
  // Builds the expected luma: output (0, 0) takes source (0, 239), at index 239 * 320 = 76480, and
  // output (239, 0) takes source (0, 0). Chroma isn't needed, as only luma is compared.
  for (int y = 0; y < 320; ++y)
    for (int x = 0; x < 240; ++x) turned[y * 240 + x] = pic[(239 - x) * 320 + y];
  EXPECT_GT(LumaPsnr(dout, turned), 28.0);
}

}  // namespace
}  // namespace codec_interface
