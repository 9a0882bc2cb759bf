// The hardware-decode probe and its cache, device contexts and buffer sizes.
#include <gtest/gtest.h>

#include "sdk/codec/codec.h"
#include "sdk/codec/codec_internal.h"

namespace codec_interface {
namespace {

// Checks the hardware-decode calls where no such hardware can be used, together with the picture
// buffer sizes and the refusals of the copy to memory. The probe test compares ProbeCacheEntries
// with its value at the start, so entries already in the cache do not matter. Its steps build on
// each other, since each probe of a new codec and device pair adds an entry that later steps
// count.
TEST(HardwareProbe, AnswersFalseOnceAndCachesTheAnswer) {
  const size_t before = ProbeCacheEntries();
  // Software types are not probed and leave the cache alone.
  EXPECT_FALSE(ICodecInterface::CheckHardwareDecode(AV_CODEC_TYPE_H264DEC, 0));
  EXPECT_EQ(ProbeCacheEntries(), before);
  // No DXVA2 here: false, and cached.
  EXPECT_FALSE(ICodecInterface::CheckHardwareDecode(AV_CODEC_TYPE_H264DEC_DXVA2, 0));
  EXPECT_EQ(ProbeCacheEntries(), before + 1);
  EXPECT_FALSE(ICodecInterface::CheckHardwareDecode(AV_CODEC_TYPE_H264DEC_DXVA2, 0));
  EXPECT_EQ(ProbeCacheEntries(), before + 1);
  // Prepare probes both codecs of a device; an unknown device does nothing.
  ICodecInterface::Prepare(static_cast<HardwareDecoderType>(7), 0);
  ICodecInterface::Prepare(static_cast<HardwareDecoderType>(-1), 0);
  EXPECT_EQ(ProbeCacheEntries(), before + 1);
  ICodecInterface::Prepare(HW_DECODER_D3D11VA, 1);
  // Two more entries, for H.264 and HEVC on device 1. The HEVC question below is then answered
  // from the cache.
  EXPECT_EQ(ProbeCacheEntries(), before + 3);
  EXPECT_FALSE(ICodecInterface::CheckHardwareDecode(AV_CODEC_TYPE_HEVCDEC_D3D11VA, 1));
  EXPECT_EQ(ProbeCacheEntries(), before + 3);
}

TEST(HardwareProbe, DeviceContextsAreRefusedOrUnavailable) {
  // A software codec type gets no device context.
  EXPECT_EQ(ICodecInterface::CreateVideoHwDeviceCtx(AV_CODEC_TYPE_H264DEC, 0, 0, nullptr), nullptr);
  void* device = ICodecInterface::CreateVideoHwDeviceCtx(AV_CODEC_TYPE_H264DEC_DXVA2, 0, 0, nullptr);
  EXPECT_EQ(device, nullptr);
  ICodecInterface::ReleaseVideoHwDeviceCtx(&device);  // null: nothing happens
  ICodecInterface::ReleaseVideoHwDeviceCtx(nullptr);
}

TEST(ImageOps, BufferSizesByFormat) {
  // Sizes have no row padding: 4:2:0 takes 1.5 bytes per pixel (144 * 256 * 3 / 2 = 55296), BGRA
  // 4, RGB24 3 and YUYV422 2. Hardware formats are sized as NV12, and unknown ones give 0.
  struct Case {
    PixelFormat in;
    PixelFormat out;
    int w, h, bytes;
  } cases[] = {
      {PIX_FMT_D3D11VA, PIX_FMT_NV12, 144, 256, 55296},
      {PIX_FMT_DXVA2, PIX_FMT_NV12, 144, 256, 55296},
      {PIX_FMT_YUV420P, PIX_FMT_YUV420P, 180, 100, 27000},
      {PIX_FMT_BGRA, PIX_FMT_BGRA, 3, 2, 24},
      {PIX_FMT_RGB24, PIX_FMT_RGB24, 3, 2, 18},
      {PIX_FMT_YUYV422, PIX_FMT_YUYV422, 4, 2, 16},
      {PIX_FMT_NONE, PIX_FMT_NONE, 4, 2, 0},
      {static_cast<PixelFormat>(15), static_cast<PixelFormat>(15), 4, 2, 0},  // unnamed
      {static_cast<PixelFormat>(42), static_cast<PixelFormat>(42), 4, 2, 0},
      {static_cast<PixelFormat>(-1), static_cast<PixelFormat>(-1), 4, 2, 0},
  };
  for (const auto& c : cases) {
    // Starts as BGRA, so for the other formats the check below shows that the call wrote it, even
    // where the size is 0.
    PixelFormat out = PIX_FMT_BGRA;
    EXPECT_EQ(ICodecInterface::ImageGetBufferSize(c.in, out, c.w, c.h), c.bytes) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(ImageOps, HwCopyNeedsAnOwningDestination) {
  CVideoDecodeOutParam dst;  // cache mode
  CVideoDecodeOutParam src;
  EXPECT_EQ(ICodecInterface::ImageHwCopyToMemory(dst, src, 0), -1);
  CVideoDecodeOutParam owned(OUTPARAM_FLAG_NOT_USE_CACHE);
  EXPECT_EQ(ICodecInterface::ImageHwCopyToMemory(owned, src, 0), -1);  // index beyond count
}

}  // namespace
}  // namespace codec_interface
