// The display's frame buffer: size bounds, row order and format changes,
// fed with pictures made here.
extern "C" {
#include <libavutil/pixfmt.h>
}

#include <gtest/gtest.h>

#include <vector>

#include "platform/sw/sw.h"

namespace {

// A planar 4:2:0 picture whose top half is white (Y 235) and bottom half
// black (Y 16), colourless.
struct TwoTone {
  TwoTone(int w, int h) : width(w), height(h), y(static_cast<size_t>(w) * h), uv(((w + 1) / 2) * ((h + 1) / 2), 128) {
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) y[static_cast<size_t>(r) * w + c] = r < h / 2 ? 235 : 16;
  }
  SWPicture Picture() const {
    SWPicture p{AV_PIX_FMT_YUV420P, width, height, {y.data(), uv.data(), uv.data(), nullptr},
                {width, (width + 1) / 2, (width + 1) / 2, 0}};
    return p;
  }
  int width, height;
  std::vector<uint8_t> y, uv;
};

struct Frame {
  int width = 0, height = 0;
  std::vector<uint8_t> bytes;
};

Frame Read(VideoDisplayWinBase& d) {
  Frame f;
  d.lockFrameBuffer();
  f.width = d.getFrameWidth();
  f.height = d.getFrameHeight();
  if (d.getFrameBuffer() != nullptr)
    f.bytes.assign(d.getFrameBuffer(), d.getFrameBuffer() + static_cast<size_t>(f.width) * f.height * 4);
  d.unlockFrameBuffer();
  return f;
}

// Blue, green and red of the first pixel of a buffer row.
std::vector<int> RowColour(const Frame& f, int row) {
  const uint8_t* p = &f.bytes[static_cast<size_t>(row) * f.width * 4];
  return {p[0], p[1], p[2]};
}

bool Near(const std::vector<int>& got, int value) {
  for (int v : got)
    if (v < value - 2 || v > value + 2) return false;
  return true;
}

TEST(SwDisplay, BoundsScaleLargerPicturesDownKeepingTheirShape) {
  const struct {
    int fw, fh;   // setDstFormat's width and height
    int pw, ph;   // the picture
    int ow, oh;   // what the buffer holds
  } cases[] = {
      {720, 1280, 1080, 1920, 720, 1280},  // portrait, two thirds
      {720, 1280, 1920, 1080, 1280, 720},  // landscape takes the turned box
      {720, 1280, 288, 512, 288, 512},     // smaller: kept
      {288, 512, 720, 1280, 288, 512},
      {288, 512, 1000, 1000, 288, 288},    // square: bounded by the short side
      {0, 0, 1080, 1920, 1080, 1920},      // no bound
      {720, 1280, 720, 1400, 658, 1280},   // taller than 16:9: height binds
  };
  for (const auto& c : cases) {
    VideoDisplayWinBase d;
    ASSERT_EQ(d.setDstFormat(-1, c.fw, c.fh, 0), 0);
    TwoTone pic(c.pw, c.ph);
    ASSERT_EQ(d.render(pic.Picture()), 0);
    const Frame f = Read(d);
    EXPECT_EQ(f.width, c.ow) << c.pw << "x" << c.ph << " into " << c.fw << "x" << c.fh;
    EXPECT_EQ(f.height, c.oh) << c.pw << "x" << c.ph << " into " << c.fw << "x" << c.fh;
  }
}

TEST(SwDisplay, FlagChoosesTheRowOrder) {
  for (int flag : {0, 1}) {
    VideoDisplayWinBase d;
    EXPECT_FALSE(d.havePic());
    ASSERT_EQ(d.setDstFormat(-1, 720, 1280, flag), 0);
    TwoTone pic(16, 32);
    ASSERT_EQ(d.render(pic.Picture()), 0);
    EXPECT_TRUE(d.havePic());
    const Frame f = Read(d);
    ASSERT_EQ(f.width, 16);
    ASSERT_EQ(f.height, 32);
    // Top-down: the first row is the picture's top (white); bottom-up: its bottom (black).
    EXPECT_TRUE(Near(RowColour(f, 0), flag == 0 ? 255 : 0)) << flag;
    EXPECT_TRUE(Near(RowColour(f, 31), flag == 0 ? 0 : 255)) << flag;
  }
}

// Pictures whose rows are no multiple of 16 pixels, kept at their size, as
// a decoder hands them: rows padded to 64 bytes, the padding white. Every
// row of the buffer holds its own tone in full in both row orders (a
// converter writing past a row's end would paint the padding's white over
// the start of the next row, or past the end of the buffer).
TEST(SwDisplay, RowsThatAreNoMultipleOf16PixelsStayInsideTheirRow) {
  for (int width : {360, 104, 591}) {
    constexpr int kHeight = 64;
    const int yPitch = (width + 63) & ~63, cPitch = yPitch / 2;
    std::vector<uint8_t> y(static_cast<size_t>(yPitch) * kHeight, 235);
    std::vector<uint8_t> c(static_cast<size_t>(cPitch) * (kHeight / 2), 128);
    for (int r = 0; r < kHeight; ++r)
      for (int x = 0; x < width; ++x) y[static_cast<size_t>(r) * yPitch + x] = r < kHeight / 2 ? 235 : 16;
    const SWPicture pic{AV_PIX_FMT_YUV420P, width, kHeight, {y.data(), c.data(), c.data(), nullptr},
                        {yPitch, cPitch, cPitch, 0}};
    for (int flag : {0, 1}) {
      VideoDisplayWinBase d;
      ASSERT_EQ(d.setDstFormat(-1, 0, 0, flag), 0);
      ASSERT_EQ(d.render(pic), 0);
      const Frame f = Read(d);
      ASSERT_EQ(f.width, width);
      ASSERT_EQ(f.height, kHeight);
      int wrong = 0;
      for (int row = 0; row < kHeight; ++row) {
        const bool white = (row < kHeight / 2) == (flag == 0);
        for (int x = 0; x < width; ++x) {
          const uint8_t* p = &f.bytes[(static_cast<size_t>(row) * width + x) * 4];
          if (!Near({p[0], p[1], p[2]}, white ? 255 : 0)) ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0) << width << " wide, flag " << flag;
    }
  }
}

TEST(SwDisplay, FormatSetInsideOnFrameReadyAppliesToTheNextPicture) {
  struct Turning : VideoDisplayWinBase {
    void onFrameReady() override {
      sizes.push_back({getFrameWidth(), getFrameHeight()});
      setDstFormat(-1, 8, 16, 1);
    }
    std::vector<std::pair<int, int>> sizes;
  } d;
  TwoTone pic(16, 32);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(d.render(pic.Picture()), 0);
    d.onFrameReady();
  }
  ASSERT_EQ(d.sizes.size(), 2u);
  EXPECT_EQ(d.sizes[0], std::make_pair(16, 32));
  EXPECT_EQ(d.sizes[1], std::make_pair(8, 16));
  EXPECT_TRUE(Near(RowColour(Read(d), 0), 0));  // now bottom-up

  EXPECT_EQ(d.setDstFormat(0, 8, 16, 0), -1);
  EXPECT_EQ(d.setDstFormat(-1, -8, 16, 0), -1);
  SWPicture empty{AV_PIX_FMT_YUV420P, 0, 0, {}, {}};
  EXPECT_EQ(d.render(empty), -1);
}

}  // namespace
