// Video decoding of generated H.264 and H.265 streams: sizes, delay, size
// changes, output formats, scaling, rotation and image copies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "sdk/codec/codec.h"
#include "testing/streams/streams.h"

namespace codec_interface {
namespace {

// A copy of one decoded picture that stays valid after the decoder reuses its buffers. Pixel (x,
// y) starts at byte (y * width + x) * bytes_per_pixel.
struct Picture {
  int width = 0;
  int height = 0;
  int format = 0;
  std::vector<uint8_t> plane0;  // rows packed, `bytes_per_pixel` x width each
};

// Copies only the first plane, which is the luma for planar YUV and the whole picture for packed
// formats such as BGRA. Rows are copied one at a time because linesize may be larger than the
// visible row. The index i picks the picture, while the size comes from the record and is shared
// by its pictures.
Picture Grab(const CVideoDecodeOutParam& out, int i, int bytes_per_pixel) {
  Picture p;
  p.width = out.nWidth;
  p.height = out.nHeight;
  p.format = out.eFormat;
  const int row = p.width * bytes_per_pixel;
  p.plane0.resize(static_cast<size_t>(row) * p.height);
  for (int r = 0; r < p.height; ++r)
    std::memcpy(&p.plane0[static_cast<size_t>(r) * row], out.data[i].data[0] + r * out.data[i].linesize[0], row);
  return p;
}

// Sets only the output format. With PIX_FMT_NONE the pictures keep the format the decoder
// produces, and with no source size declared the stream is free to set or change it.
CodecInitParam DecoderParam(int pixel_format = PIX_FMT_NONE) {
  CodecInitParam p{};
  p.video.ePixelFormat = pixel_format;
  return p;
}

// Generates the test stream. The tests rely on unit i carrying picture i, the one that PictureI420
// and PictureBgra return for the same index. A gop of 10 means that the 20-frame streams run past
// one group.
std::vector<streams::AccessUnit> Stream(streams::VideoCodec codec, int w, int h, int frames) {
  streams::VideoSpec spec;
  spec.codec = codec;
  spec.width = w;
  spec.height = h;
  spec.frames = frames;
  spec.gop = 10;
  return streams::Video(spec);
}

// Compares the luma with a freshly generated source picture, so index must be the picture's number
// in its stream and p must come from Grab with one byte per pixel. The limit of 30 dB used below
// corresponds to a mean squared error of about 65, or 8 grey levels. Identical pictures give 99,
// which avoids a division by zero.
double LumaPsnr(const Picture& p, int index) {
  const std::vector<uint8_t> src = streams::PictureI420(p.width, p.height, index);
  double se = 0;
  for (size_t i = 0; i < static_cast<size_t>(p.width) * p.height; ++i) {
    const double e = static_cast<double>(p.plane0[i]) - src[i];
    se += e * e;
  }
  const double mse = se / (p.width * p.height);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(VideoDecode, EachAccessUnitGivesItsOwnPictureWithoutDelay) {
  struct Case {
    streams::VideoCodec codec;
    CodecType type;
  } cases[] = {{streams::VideoCodec::kH264, AV_CODEC_TYPE_H264DEC}, {streams::VideoCodec::kH265, AV_CODEC_TYPE_HEVCDEC}};
  for (const auto& c : cases) {
    auto units = Stream(c.codec, 180, 100, 20);
    auto dec = ICodecInterface::Create(c.type);
    ASSERT_EQ(dec->Init(c.type, DecoderParam()), 0);
    EXPECT_EQ(dec->Init(c.type, DecoderParam()), 0);  // second Init changes nothing
    EXPECT_EQ(dec->GetCodecType(), c.type);
    CVideoDecodeOutParam out;
    for (size_t i = 0; i < units.size(); ++i) {
      // The result is the number of pictures delivered. It has to be 1 from the very first unit
      // on, without a flush, and the loop stops otherwise because Grab would read an empty record.
      ASSERT_EQ(dec->Decode(units[i].data.data(), static_cast<int>(units[i].data.size()), out), 1) << i;
      ASSERT_EQ(out.count, 1);
      EXPECT_EQ(out.nWidth, 180);
      EXPECT_EQ(out.nHeight, 100);
      EXPECT_EQ(out.eFormat, PIX_FMT_YUV420P);
      // Measured against source picture i, so a picture that came one call late would be compared
      // with the wrong source.
      EXPECT_GT(LumaPsnr(Grab(out, 0, 1), static_cast<int>(i)), 30.0) << i;
    }
  }
}

// The packet that reveals the new size must not be lost when the decoder is rebuilt: it has to be
// decoded again by the new one. Otherwise the first call with b would return 0, or the pictures
// would lag behind their index.
TEST(VideoDecode, UndeclaredSizeChangeRebuildsAndDeliversTheSamePacketsPicture) {
  auto a = Stream(streams::VideoCodec::kH264, 176, 144, 10);
  auto b = Stream(streams::VideoCodec::kH264, 320, 240, 10);
  auto dec = ICodecInterface::Create(AV_CODEC_TYPE_H264DEC);
  ASSERT_EQ(dec->Init(AV_CODEC_TYPE_H264DEC, DecoderParam()), 0);
  CVideoDecodeOutParam out;
  for (const auto& au : a) {
    ASSERT_EQ(dec->Decode(au.data.data(), static_cast<int>(au.data.size()), out), 1);
    EXPECT_EQ(out.nWidth, 176);
  }
  for (size_t i = 0; i < b.size(); ++i) {
    ASSERT_EQ(dec->Decode(b[i].data.data(), static_cast<int>(b[i].data.size()), out), 1) << i;
    EXPECT_EQ(out.nWidth, 320);
    EXPECT_EQ(out.nHeight, 240);
    EXPECT_GT(LumaPsnr(Grab(out, 0, 1), static_cast<int>(i)), 30.0) << i;
  }
}

// The opposite of the undeclared case: once Init is given a source size, a stream of another size
// is an error for each packet and no rebuild takes place.
TEST(VideoDecode, DeclaredSizeRefusesPicturesOfAnotherSize) {
  auto b = Stream(streams::VideoCodec::kH264, 320, 240, 3);
  auto dec = ICodecInterface::Create(AV_CODEC_TYPE_H264DEC);
  CodecInitParam p = DecoderParam();
  p.video.nSrcWidth = 176;
  p.video.nSrcHeight = 144;
  ASSERT_EQ(dec->Init(AV_CODEC_TYPE_H264DEC, p), 0);
  CVideoDecodeOutParam out;
  for (const auto& au : b) EXPECT_EQ(dec->Decode(au.data.data(), static_cast<int>(au.data.size()), out), -1);
  // Reset with the new declared size makes it usable again.
  p.video.nSrcWidth = 320;
  p.video.nSrcHeight = 240;
  ASSERT_EQ(dec->Reset(p), 0);
  // Decoding starts over at b[0], the beginning of the stream, as the later units depend on
  // earlier pictures.
  EXPECT_EQ(dec->Decode(b[0].data.data(), static_cast<int>(b[0].data.size()), out), 1);
  EXPECT_EQ(out.nWidth, 320);
}

TEST(VideoDecode, BgraOutputMatchesTheSourcePicture) {
  auto units = Stream(streams::VideoCodec::kH264, 180, 100, 1);
  auto dec = ICodecInterface::Create(AV_CODEC_TYPE_H264DEC);
  ASSERT_EQ(dec->Init(AV_CODEC_TYPE_H264DEC, DecoderParam(PIX_FMT_BGRA)), 0);
  CVideoDecodeOutParam out;
  ASSERT_EQ(dec->Decode(units[0].data.data(), static_cast<int>(units[0].data.size()), out), 1);
  EXPECT_EQ(out.eFormat, PIX_FMT_BGRA);
  ASSERT_EQ(out.nWidth, 180);
  const std::vector<uint8_t> want = streams::PictureBgra(180, 100, 0);
  std::vector<uint8_t> got(180 * 100 * 4);
  // The copy reports the bytes written: 180 * 100 * 4 = 72000, with no row padding.
  EXPECT_EQ(ICodecInterface::ImageCopyToBuffer(got.data(), static_cast<int>(got.size()), out, 0), 180 * 100 * 4);
  double diff = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // Byte 3 of each pixel is alpha. It must be exactly opaque and is left out of the mean, hence
    // the divisor of 3 channels per pixel below.
    if (i % 4 == 3) {
      EXPECT_EQ(got[i], 255);
      continue;
    }
    diff += std::abs(static_cast<int>(got[i]) - want[i]);
  }
  // Coding and chroma subsampling both lose detail, so the mean error per channel is bounded
  // instead of asking for equal bytes.
  EXPECT_LT(diff / (180 * 100 * 3), 6.0);
}

// Each output format against the source picture, read byte by byte from
// where the image copy puts it: channel order and plane layout, worked out
// from the format's definition.
TEST(VideoDecode, ConvertedFormatsMatchTheSourcePicture) {
  const int W = 180, H = 100;
  auto units = Stream(streams::VideoCodec::kH264, W, H, 1);
  const std::vector<uint8_t> bgra = streams::PictureBgra(W, H, 0);
  const std::vector<uint8_t> yuv = streams::PictureI420(W, H, 0);
  // I420 stores Y, then U, then V, without padding: 18000 bytes of Y, so U starts at 18000 and V,
  // after 90 x 50 bytes of U, at 22500.
  const uint8_t* su = &yuv[W * H];
  const uint8_t* sv = su + (W / 2) * (H / 2);
  // The expectations are functions of the byte index. RGBA swaps bytes 0 and 2 of each BGRA pixel:
  // byte 4 reads bgra[6], byte 5 reads bgra[5] and byte 6 reads bgra[4]. RGB24 also skips alpha:
  // byte 3, the red of pixel 1, reads bgra[6].
  struct Case {
    int format;
    int bytes;
    // Expected value of byte i of the packed picture.
    std::function<int(size_t)> want;
  } cases[] = {
      {PIX_FMT_BGRA, W * H * 4, [&](size_t i) { return i % 4 == 3 ? 255 : bgra[i]; }},
      {PIX_FMT_RGBA, W * H * 4,
       [&](size_t i) { return i % 4 == 3 ? 255 : bgra[i - i % 4 + (i % 4 == 1 ? 1 : 2 - i % 4)]; }},
      {PIX_FMT_RGB24, W * H * 3, [&](size_t i) { return bgra[(i / 3) * 4 + 2 - i % 3]; }},
      {PIX_FMT_NV12, W * H * 3 / 2,
       [&](size_t i) {
         if (i < size_t(W * H)) return int(yuv[i]);
         const size_t c = i - W * H;  // U V pairs, W/2 pairs a row
         // Row and column of the pair, joined again with the W/2 samples per row of the source
         // planes. For c = 183 the pair is 91, at row 1, column 1, and the odd byte makes it V
         // sample 91.
         const size_t k = (c / 2 / (W / 2)) * (W / 2) + (c / 2) % (W / 2);
         return int(c % 2 == 0 ? su[k] : sv[k]);
       }},
      {PIX_FMT_YUYV422, W * H * 2,
       [&](size_t i) {
         // Four bytes, Y U Y V, cover two pixels, so a row takes 360 bytes and the even columns
         // are luma.
         const size_t row = i / (W * 2), col = i % (W * 2);
         if (col % 2 == 0) return int(yuv[row * W + col / 2]);
         // The source has one chroma row for two luma rows, so neighbouring rows share it, and
         // four bytes share one U and one V. Row 3, column 5 gives 1 * 90 + 1 = 91 and reads U.
         const size_t k = (row / 2) * (W / 2) + col / 4;
         return int(col % 4 == 1 ? su[k] : sv[k]);
       }},
  };
  for (const auto& c : cases) {
    // The output format is given at Init, so each case gets its own decoder and decodes the same
    // first unit.
    auto dec = ICodecInterface::Create(AV_CODEC_TYPE_H264DEC);
    ASSERT_EQ(dec->Init(AV_CODEC_TYPE_H264DEC, DecoderParam(c.format)), 0);
    CVideoDecodeOutParam out;
    ASSERT_EQ(dec->Decode(units[0].data.data(), static_cast<int>(units[0].data.size()), out), 1);
    EXPECT_EQ(out.eFormat, c.format);
    std::vector<uint8_t> got(c.bytes);
    ASSERT_EQ(ICodecInterface::ImageCopyToBuffer(got.data(), c.bytes, out, 0), c.bytes) << c.format;
    double diff = 0;
    for (size_t i = 0; i < got.size(); ++i) diff += std::abs(int(got[i]) - c.want(i));
    // Alpha bytes count in this mean, unlike in the BGRA test.
    EXPECT_LT(diff / got.size(), 6.0) << "format " << c.format;
  }
}

// A converted picture lies in one packed buffer that the program can be
// handed as it is; the decoder writes the next picture into the same
// buffer, except while an owned record still holds it.
TEST(VideoDecode, ConvertedPicturesReuseOneBufferUnlessARecordKeepsIt) {
  const int W = 180, H = 100, bytes = W * H * 4;
  auto units = Stream(streams::VideoCodec::kH264, W, H, 4);
  auto dec = ICodecInterface::Create(AV_CODEC_TYPE_H264DEC);
  EXPECT_EQ(dec->PrepareOutput(W, H), -1);  // nothing to prepare before Init
  ASSERT_EQ(dec->Init(AV_CODEC_TYPE_H264DEC, DecoderParam(PIX_FMT_BGRA)), 0);
  EXPECT_EQ(dec->PrepareOutput(0, H), -1);
  // Prepared for another size first: the first picture still comes whole.
  EXPECT_EQ(dec->PrepareOutput(64, 48), 0);
  // Call this with 0, 1, 2, 3 in order: later units are predicted from the pictures before them.
  auto decode = [&](int i, CVideoDecodeOutParam& out) {
    return dec->Decode(units[i].data.data(), static_cast<int>(units[i].data.size()), out);
  };
  CVideoDecodeOutParam out;
  const uint8_t* first = nullptr;
  ASSERT_EQ(decode(0, out), 1);
  ASSERT_EQ(ICodecInterface::ImagePackedData(out, 0, first), bytes);
  std::vector<uint8_t> copy(bytes);
  ASSERT_EQ(ICodecInterface::ImageCopyToBuffer(copy.data(), bytes, out, 0), bytes);
  // The pointer and the copy must describe the same bytes, which holds only if the picture has no
  // gaps between rows.
  EXPECT_EQ(std::memcmp(copy.data(), first, bytes), 0);
  double diff = 0;
  const std::vector<uint8_t> want = streams::PictureBgra(W, H, 0);
  for (size_t i = 0; i < copy.size(); ++i)
    if (i % 4 != 3) diff += std::abs(int(copy[i]) - int(want[i]));
  EXPECT_LT(diff / (W * H * 3), 6.0);

  const uint8_t* second = nullptr;
  ASSERT_EQ(decode(1, out), 1);
  EXPECT_EQ(ICodecInterface::ImagePackedData(out, 0, second), bytes);
  // Out is a cache record and does not hold the buffer back, so the address stays the same and the
  // bytes behind first are now picture 1.
  EXPECT_EQ(second, first);

  // An owned record keeps its picture, so from here on the decoder has to take another buffer for
  // as long as kept lives.
  CVideoDecodeOutParam kept(OUTPARAM_FLAG_NOT_USE_CACHE);
  ASSERT_EQ(decode(2, kept), 1);
  const uint8_t* held = nullptr;
  ASSERT_EQ(ICodecInterface::ImagePackedData(kept, 0, held), bytes);
  // A snapshot taken before the next decode, since comparing the held buffer with itself
  // afterwards would prove nothing.
  const std::vector<uint8_t> before(held, held + bytes);
  const uint8_t* next = nullptr;
  ASSERT_EQ(decode(3, out), 1);
  ASSERT_EQ(ICodecInterface::ImagePackedData(out, 0, next), bytes);
  EXPECT_NE(next, held);
  EXPECT_EQ(std::memcmp(before.data(), held, bytes), 0);
  // Pictures 2 and 3 differ, so this shows that the new buffer really received the new picture.
  EXPECT_NE(std::memcmp(next, held, bytes), 0);

  // Decoded pictures as they come (rows padded) are not packed.
  auto plain = ICodecInterface::Create(AV_CODEC_TYPE_H264DEC);
  ASSERT_EQ(plain->Init(AV_CODEC_TYPE_H264DEC, DecoderParam()), 0);
  ASSERT_EQ(plain->Decode(units[0].data.data(), static_cast<int>(units[0].data.size()), out), 1);
  // Starts non-null, so the check below proves that a refusal also resets the pointer.
  const uint8_t* none = first;
  // Padding depends on the alignment the decoder chooses, so the refusal can be expected only if
  // the rows really are wider than 180 bytes.
  if (out.data[0].linesize[0] != W) {
    EXPECT_EQ(ICodecInterface::ImagePackedData(out, 0, none), -1);
    EXPECT_EQ(none, nullptr);
  }
  // The record holds a single picture, so index 1 is out of range whatever the padding.
  EXPECT_EQ(ICodecInterface::ImagePackedData(out, 1, none), -1);
}

// A 320x240 picture into 160x160 allows the scales 0.5 and 0.667. The smaller one wins, which
// gives 160x120 and no bars to fill up the square.
TEST(VideoDecode, ScalesToTheRequestKeepingTheAspect) {
  auto units = Stream(streams::VideoCodec::kH264, 320, 240, 2);
  auto dec = ICodecInterface::Create(AV_CODEC_TYPE_H264DEC);
  CodecInitParam p = DecoderParam(PIX_FMT_BGRA);
  p.video.nDstWidth = 160;
  p.video.nDstHeight = 160;
  p.video.bKeepAspectRatio = true;
  ASSERT_EQ(dec->Init(AV_CODEC_TYPE_H264DEC, p), 0);
  CVideoDecodeOutParam out;
  ASSERT_EQ(dec->Decode(units[0].data.data(), static_cast<int>(units[0].data.size()), out), 1);
  EXPECT_EQ(out.nWidth, 160);
  EXPECT_EQ(out.nHeight, 120);
  // Half size: each output pixel is close to the source's 2x2 block there.
  const Picture got = Grab(out, 0, 4);
  const std::vector<uint8_t> src = streams::PictureBgra(320, 240, 0);
  double diff = 0;
  int n = 0;
  // Samples a grid of 16 rows and 22 columns, 1056 channel values, and keeps off the borders,
  // where a scaling filter lacks neighbours.
  for (int y = 4; y < 116; y += 7) {
    for (int x = 4; x < 156; x += 7) {
      for (int c = 0; c < 3; ++c) {
        // Holds the sum of four source samples, divided by 4.0 below. Output pixel (4, 4) is
        // compared with source pixels (8, 8), (9, 8), (8, 9) and (9, 9).
        int avg = 0;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) avg += src[((2 * y + dy) * 320 + 2 * x + dx) * 4 + c];
        diff += std::abs(got.plane0[(y * 160 + x) * 4 + c] - avg / 4.0);
        ++n;
      }
    }
  }
  EXPECT_LT(diff / n, 10.0);
  // A new size through the easy parameters takes effect at the next picture.
  DecodeEasyParam easy{};
  // 64x48 has the 4:3 shape of the source, so the expected size is the same whether or not the
  // aspect is kept.
  easy.nWidth = 64;
  easy.nHeight = 48;
  dec->ResetDecodeEasyParam(easy);
  ASSERT_EQ(dec->Decode(units[1].data.data(), static_cast<int>(units[1].data.size()), out), 1);
  EXPECT_EQ(out.nWidth, 64);
  EXPECT_EQ(out.nHeight, 48);
}

TEST(VideoDecode, RotationFiltersTurnThePictureExactly) {
  const int W = 180, H = 100;
  auto units = Stream(streams::VideoCodec::kH264, W, H, 5);
  auto dec = ICodecInterface::Create(AV_CODEC_TYPE_H264DEC);
  ASSERT_EQ(dec->Init(AV_CODEC_TYPE_H264DEC, DecoderParam()), 0);
  // Reference: the unrotated pictures from a second decoder.
  auto ref_dec = ICodecInterface::Create(AV_CODEC_TYPE_H264DEC);
  ASSERT_EQ(ref_dec->Init(AV_CODEC_TYPE_H264DEC, DecoderParam()), 0);

  // The functions give the source pixel for an output pixel. For transpose=1, a clockwise quarter
  // turn, output (0, 0) shows source (0, 99). For transpose=2 it shows (179, 0), and applying that
  // twice gives (179, 99).
  struct Case {
    const char* filter;
    int ow, oh;
    // Source coordinates of output pixel (x, y).
    int (*sx)(int x, int y, int w, int h);
    int (*sy)(int x, int y, int w, int h);
  } cases[] = {
      {"transpose=1", H, W, [](int, int y, int, int) { return y; }, [](int x, int, int, int h) { return h - 1 - x; }},
      {"transpose=2", H, W, [](int, int y, int w, int) { return w - 1 - y; }, [](int x, int, int, int) { return x; }},
      {"transpose=2,transpose=2", W, H, [](int x, int, int w, int) { return w - 1 - x; },
       [](int, int y, int, int h) { return h - 1 - y; }},
      {"", W, H, [](int x, int, int, int) { return x; }, [](int, int y, int, int) { return y; }},
  };
  CVideoDecodeOutParam out, ref;
  // One decoder runs through all the filters, one unit each, so a filter change must not disturb
  // the decoding state. The empty filter comes last and must bring back the unturned picture.
  for (size_t i = 0; i < 4; ++i) {
    DecodeEasyParam easy{};
    // Copying at most size - 1 bytes into a zeroed struct keeps the final terminator.
    std::strncpy(easy.szFilter, cases[i].filter, sizeof easy.szFilter - 1);
    dec->ResetDecodeEasyParam(easy);
    const auto& au = units[i].data;
    ASSERT_EQ(dec->Decode(au.data(), static_cast<int>(au.size()), out), 1);
    // The reference decoder needs each unit too, or its later pictures would lack what they are
    // predicted from.
    ASSERT_EQ(ref_dec->Decode(au.data(), static_cast<int>(au.size()), ref), 1);
    ASSERT_EQ(out.nWidth, cases[i].ow) << cases[i].filter;
    ASSERT_EQ(out.nHeight, cases[i].oh) << cases[i].filter;
    const Picture got = Grab(out, 0, 1);
    const Picture want = Grab(ref, 0, 1);
    // A turn only moves samples, so no difference is tolerated. Counting them gives one message
    // per filter instead of one per pixel.
    int mismatches = 0;
    for (int y = 0; y < got.height; ++y)
      for (int x = 0; x < got.width; ++x)
        if (got.plane0[y * got.width + x] !=
            want.plane0[cases[i].sy(x, y, W, H) * W + cases[i].sx(x, y, W, H)])
          ++mismatches;
    EXPECT_EQ(mismatches, 0) << cases[i].filter;
  }
}

TEST(VideoDecode, ImageCopyPacksPlanesAndChecksItsArguments) {
  auto units = Stream(streams::VideoCodec::kH264, 180, 100, 1);
  auto dec = ICodecInterface::Create(AV_CODEC_TYPE_H264DEC);
  ASSERT_EQ(dec->Init(AV_CODEC_TYPE_H264DEC, DecoderParam()), 0);
  CVideoDecodeOutParam out;
  ASSERT_EQ(dec->Decode(units[0].data.data(), static_cast<int>(units[0].data.size()), out), 1);
  PixelFormat mapped = PIX_FMT_NONE;
  const int size = ICodecInterface::ImageGetBufferSize(PIX_FMT_YUV420P, mapped, 180, 100);
  // 18000 bytes of luma and two chroma planes of 4500 each make 27000.
  EXPECT_EQ(size, 180 * 100 + 2 * 90 * 50);
  std::vector<uint8_t> buf(size);
  ASSERT_EQ(ICodecInterface::ImageCopyToBuffer(buf.data(), size, out, 0), size);
  // The decoder's rows may be padded while the packed ones are 180 bytes apart, so the planes are
  // compared row by row, over the visible width only.
  for (int r = 0; r < 100; ++r)
    ASSERT_EQ(std::memcmp(&buf[r * 180], out.data[0].data[0] + r * out.data[0].linesize[0], 180), 0) << r;
  for (int r = 0; r < 50; ++r) {
    ASSERT_EQ(std::memcmp(&buf[18000 + r * 90], out.data[0].data[1] + r * out.data[0].linesize[1], 90), 0);
    ASSERT_EQ(std::memcmp(&buf[18000 + 4500 + r * 90], out.data[0].data[2] + r * out.data[0].linesize[2], 90), 0);
  }
  // Picture 1 does not exist in a record of one, and a buffer one byte too small is refused rather
  // than filled in part.
  EXPECT_EQ(ICodecInterface::ImageCopyToBuffer(buf.data(), size, out, 1), -1);
  EXPECT_EQ(ICodecInterface::ImageCopyToBuffer(buf.data(), size - 1, out, 0), -1);
}

TEST(VideoDecode, OwnedRecordsOutliveTheCodec) {
  auto units = Stream(streams::VideoCodec::kH264, 180, 100, 2);
  CVideoDecodeOutParam kept(OUTPARAM_FLAG_NOT_USE_CACHE);
  {
    auto dec = ICodecInterface::Create(AV_CODEC_TYPE_H264DEC);
    ASSERT_EQ(dec->Init(AV_CODEC_TYPE_H264DEC, DecoderParam()), 0);
    ASSERT_EQ(dec->Decode(units[0].data.data(), static_cast<int>(units[0].data.size()), kept), 1);
    // The refused call is handed the record that holds the picture. The check after the scope
    // therefore also shows that the refusal leaves its contents alone.
    EXPECT_EQ(dec->Encode(units[0].data.data(), 10, kept), -1);  // a decoder does not encode
  }
  // The decoder is gone by now, so the picture must live on through what the record itself holds.
  EXPECT_GT(LumaPsnr(Grab(kept, 0, 1), 0), 30.0);
}

TEST(VideoDecode, GarbageIsRefusedAndTheDecoderGoesOn) {
  auto units = Stream(streams::VideoCodec::kH264, 180, 100, 1);
  auto dec = ICodecInterface::Create(AV_CODEC_TYPE_H264DEC);
  ASSERT_EQ(dec->Init(AV_CODEC_TYPE_H264DEC, DecoderParam()), 0);
  CVideoDecodeOutParam out;
  std::vector<uint8_t> junk(300);
  // A computed pattern instead of random bytes, so each run feeds the same junk.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 37 + 11);
  // Both 0, no picture, and -1, an error, are fine here. What matters is that no picture comes
  // out.
  EXPECT_LE(dec->Decode(junk.data(), static_cast<int>(junk.size()), out), 0);
  EXPECT_EQ(dec->Decode(nullptr, 10, out), -1);
  EXPECT_EQ(dec->Decode(junk.data(), 0, out), -1);
  // Same decoder, no Reset in between: a valid unit must still give its picture.
  EXPECT_EQ(dec->Decode(units[0].data.data(), static_cast<int>(units[0].data.size()), out), 1);
}

// Two separate refusals: first a D3D11VA output format with the DXVA2 type, then the matching type
// but with a destination width set.
TEST(VideoDecode, HardwareFormatsNeedTheirOwnTypeAndNoSize) {
  auto dec = ICodecInterface::Create(AV_CODEC_TYPE_H264DEC_DXVA2);
  CodecInitParam p = DecoderParam(PIX_FMT_D3D11VA);
  EXPECT_EQ(dec->Init(AV_CODEC_TYPE_H264DEC_DXVA2, p), -1);
  p.video.nDstWidth = 640;
  EXPECT_EQ(dec->Init(AV_CODEC_TYPE_H264DEC_D3D11VA, p), -1);
}

}  // namespace
}  // namespace codec_interface
