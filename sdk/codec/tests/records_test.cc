// Output records, the factory, aspect ratios and the aspect fit.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "sdk/codec/codec.h"
#include "sdk/codec/codec_internal.h"

namespace codec_interface {
namespace {

// Gives a 4 x 4 frame with its pixel buffer allocated, so buf[0] is non-null until the data is
// dropped. The caller owns it. Format, width and height have to be set before av_frame_get_buffer,
// which sizes the buffer from them.
AVFrame* MakeFrame() {
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_GRAY8;
  f->width = 4;
  f->height = 4;
  EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
  return f;
}

TEST(CodecRecords, ClearInCacheModeOnlyDropsTheDataOfTheCodecsFrames) {
  AVFrame* owned_by_codec = MakeFrame();
  {
    // The inner scope makes the record's destructor run before the checks below, so they cover
    // both Clear and destruction.
    CVideoDecodeOutParam out;  // cache mode
    out.frames[0] = owned_by_codec;
    out.count = 1;
    out.Clear();
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(out.frames[0], nullptr);
  }
  // Still a live object (ASan would flag a free), only its data is gone.
  EXPECT_EQ(owned_by_codec->buf[0], nullptr);
  // The record never took over the AVFrame object itself, so the test has to free it.
  av_frame_free(&owned_by_codec);
}

TEST(CodecRecords, OwnedRecordsFreeTheirFramesAndMoveOwnership) {
  CVideoDecodeOutParam a(OUTPARAM_FLAG_NOT_USE_CACHE);
  a.frames[0] = MakeFrame();
  a.frames[1] = MakeFrame();
  a.count = 2;
  CVideoDecodeOutParam b(std::move(a));
  // Looking at the moved-from record is intended: it must be empty, or both destructors would free
  // the same two frames.
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(a.frames[0], nullptr);
  ASSERT_EQ(b.count, 2);
  EXPECT_EQ(b.flags, OUTPARAM_FLAG_NOT_USE_CACHE);
  b.Clear();  // frees both (leak checkers see the rest)
  EXPECT_EQ(b.count, 0);
  EXPECT_EQ(b.frames[1], nullptr);
  // A copy would leave two owning records holding the same pointers, so copying has to fail at
  // compile time.
  static_assert(!std::is_copy_constructible_v<CVideoDecodeOutParam>);
  static_assert(!std::is_copy_assignable_v<CAudioEncodeOutParam>);
}

// Types without a codec (the reserved 15, the unnamed 31, a negative one) are
// refused by Init.
TEST(CodecFactory, ReservedAndUnknownTypesFailInInit) {
  // Create returns an object even for a type it has no codec for, so callers must check the result
  // of Init, not just the pointer.
  auto audio = ICodecInterface::Create(static_cast<CodecType>(15));
  ASSERT_NE(audio, nullptr);
  CodecInitParam p{};
  p.audio.eSrcSampleFormat = SAMPLE_FMT_S16;
  p.audio.eDstSampleFormat = SAMPLE_FMT_S16;
  EXPECT_EQ(audio->Init(static_cast<CodecType>(15), p), -1);
  EXPECT_EQ(audio->GetCodecType(), -1);

  auto unknown = ICodecInterface::Create(static_cast<CodecType>(31));
  ASSERT_NE(unknown, nullptr);
  CodecInitParam v{};
  EXPECT_EQ(unknown->Init(static_cast<CodecType>(31), v), -1);
  EXPECT_EQ(unknown->GetCodecType(), -1);
  // Nothing opened: decoding still refuses.
  CVideoDecodeOutParam out;
  // Non-null and non-empty, so the refusal can't be put down to missing input.
  const uint8_t bytes[8] = {0, 0, 0, 1, 0x65, 0, 0, 0};
  EXPECT_EQ(unknown->Decode(bytes, sizeof bytes, out), -1);

  auto negative = ICodecInterface::Create(static_cast<CodecType>(-1));
  ASSERT_NE(negative, nullptr);
  EXPECT_EQ(negative->Init(static_cast<CodecType>(-1), v), -1);
  EXPECT_EQ(negative->GetCodecType(), -1);
  EXPECT_EQ(negative->Decode(bytes, sizeof bytes, out), -1);
}

// 1100x1210 shows the limit: dividing by 2 and 5 gives 110:121, and the common factor 11 stays.
// 0x6 becomes 0:1, and 0x0 must end as 0:0 rather than divide for ever.
TEST(CodecFactory, GetAspectRatioReducesByTwoThreeFiveAndSevenOnly) {
  struct Case {
    int w, h;
    unsigned num, den;
  } cases[] = {
      {1920, 1080, 16, 9}, {720, 1560, 6, 13}, {1100, 1210, 110, 121}, {11, 22, 11, 22},
      {0, 0, 0, 0},        {1080, 2400, 9, 20}, {0, 6, 0, 1},          {720, 1280, 9, 16},
  };
  for (const auto& c : cases) {
    // Starting at 99 exposes a call that leaves its outputs unwritten, which zeros would hide in
    // the 0x0 case.
    unsigned num = 99, den = 99;
    ICodecInterface::GetAspectRatio(c.w, c.h, num, den);
    EXPECT_EQ(num, c.num) << c.w << "x" << c.h;
    EXPECT_EQ(den, c.den) << c.w << "x" << c.h;
  }
}

// With keep set, the smaller of the two scales wins: 1080x2400 into 720x1280 allows 0.667 and
// 0.533, so 0.533 gives 576x1280. Without it the request is taken as it is. A request with a zero
// side falls back to the source size.
TEST(CodecFactory, AspectFitKeepsTheSourceShapeInsideTheRequest) {
  struct Case {
    int sw, sh, rw, rh;
    bool keep;
    int ow, oh;
  } cases[] = {
      {1080, 2400, 720, 1280, true, 576, 1280},  {2400, 1080, 720, 1280, true, 720, 324},
      {1080, 2400, 720, 1280, false, 720, 1280}, {2400, 1080, 720, 1280, false, 720, 1280},
      {720, 1280, 360, 640, true, 360, 640},     {720, 1280, 0, 640, true, 720, 1280},
  };
  for (const auto& c : cases) {
    int ow = 0, oh = 0;
    AspectFit(c.sw, c.sh, c.rw, c.rh, c.keep, ow, oh);
    EXPECT_EQ(ow, c.ow) << c.sw << "x" << c.sh << " keep " << c.keep;
    EXPECT_EQ(oh, c.oh) << c.sw << "x" << c.sh << " keep " << c.keep;
  }
}

}  // namespace
}  // namespace codec_interface
