#include "app/session/camera_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "app/session/tests/media_test_support.h"
#include "testing/streams/streams.h"

using mediatest::Recorder;
using mediatest::Unit;

namespace {

// Luma of the file's picture `index`.
std::vector<uint8_t> SourceLuma(int width, int height, int index) {
  std::vector<uint8_t> i420 = streams::PictureI420(width, height, index);
  i420.resize(static_cast<size_t>(width) * height);
  return i420;
}

std::vector<std::vector<uint8_t>> Payloads(const std::vector<Unit>& units) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& u : units) out.push_back(u.data);
  return out;
}

}  // namespace

TEST(CameraCapture, SmallerCameraSetsTheEncoderSizeAndParameterSetsComeOncePerStart) {
  const std::string file = mediatest::MakeCameraFile(640, 480, 90, 30);
  CameraCapture camera;
  camera.setSourcePath(file);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(camera.init(0, 1280, 720, 30, 2000000)) << camera.getLastError();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("调整视频分辨率为: 640x480"), std::string::npos) << printed;
  EXPECT_EQ(camera.getWidth(), 640);
  EXPECT_EQ(camera.getHeight(), 480);
  EXPECT_EQ(camera.getFps(), 30);

  Recorder recorder;
  ASSERT_TRUE(camera.start(recorder.callback(false)));
  // A key frame every 60 pictures at 30 frames/s: wait for the second one
  // and a slice after it.
  auto secondKeyFrameDone = [](const std::vector<Unit>& units) {
    int keyRuns = 0;
    int last = -1;
    for (const auto& u : units) {
      if (u.kind == 2 && last != 2) ++keyRuns;
      if (keyRuns >= 2 && u.kind == 3) return true;
      last = u.kind;
    }
    return false;
  };
  ASSERT_TRUE(recorder.waitFor(secondKeyFrameDone, std::chrono::seconds(20)));
  camera.stop();
  EXPECT_FALSE(camera.isRunning());

  const std::vector<Unit> units = recorder.units();
  ASSERT_GE(units.size(), 3u);
  EXPECT_EQ(units[0].kind, 0);
  EXPECT_EQ(units[1].kind, 1);
  EXPECT_EQ(units[2].kind, 2);
  EXPECT_EQ(recorder.count(false, 0), 1u);
  EXPECT_EQ(recorder.count(false, 1), 1u);
  // Each kind carries its NAL type, start code included.
  const int nalOfKind[] = {7, 8, 5, 1};
  for (const auto& u : units) {
    ASSERT_TRUE(u.kind >= 0 && u.kind <= 3);
    EXPECT_EQ(mediatest::NalType(u.data), nalOfKind[u.kind]);
  }

  const auto pictures = mediatest::DecodeH264(Payloads(units));
  ASSERT_GE(pictures.size(), 61u);
  for (size_t i = 0; i < pictures.size(); ++i) {
    ASSERT_EQ(pictures[i].width, 640);
    ASSERT_EQ(pictures[i].height, 480);
    // Picture i is the file's picture i (the file is read in order): closer
    // to it than neighbouring pictures are to each other (about 3.5).
    EXPECT_LT(mediatest::LumaDifference(pictures[i].luma, SourceLuma(640, 480, static_cast<int>(i))), 2.0)
        << "picture " << i;
  }

  // A new start delivers the parameter sets again.
  Recorder again;
  ASSERT_TRUE(camera.start(again.callback(false)));
  ASSERT_TRUE(again.waitFor([](const std::vector<Unit>& u) { return u.size() >= 3; }));
  camera.stop();
  const auto restarted = again.units();
  EXPECT_EQ(restarted[0].kind, 0);
  EXPECT_EQ(restarted[1].kind, 1);
  EXPECT_EQ(restarted[2].kind, 2);
}

TEST(CameraCapture, FramesOfAnotherSizeOrLayoutAreFittedToTheEncoder) {
  CameraCapture camera;
  camera.setSourcePath(mediatest::MakeCameraFile(640, 480, 2, 30));
  ASSERT_TRUE(camera.init(0, 640, 480, 30, 2000000));
  Recorder recorder;
  // Blue 40, green 120, red 200 gives luma 132 (0.098 B + 0.504 G + 0.257 R
  // + 16). Rows may be padded beyond their pixels; the padding is black, so
  // a frame read as if unpadded shows dark streaks. A frame of another
  // layout (white here) leaves the picture as it was.
  struct Case {
    int width, height, channels, padding;
    CameraFrame::Layout layout;
  };
  const Case cases[] = {
      {1280, 720, 3, 0, CameraFrame::Layout::kBgr},  {320, 240, 4, 0, CameraFrame::Layout::kBgra},
      {641, 479, 3, 5, CameraFrame::Layout::kBgr},   {640, 480, 3, 4, CameraFrame::Layout::kBgr},
      {640, 480, 4, 12, CameraFrame::Layout::kBgra}, {800, 600, 3, 1, CameraFrame::Layout::kBgr},
      {640, 480, 3, 0, CameraFrame::Layout::kOther},
  };
  for (const Case& c : cases) {
    const int stride = c.width * c.channels + c.padding;
    std::vector<uint8_t> pixels(static_cast<size_t>(stride) * c.height, 0);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        uint8_t* p = &pixels[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * c.channels];
        if (c.layout == CameraFrame::Layout::kOther) {
          std::fill(p, p + c.channels, 255);
        } else {
          p[0] = 40, p[1] = 120, p[2] = 200;
          if (c.channels == 4) p[3] = 255;
        }
      }
    }
    CameraFrame frame;
    frame.data = pixels.data();
    frame.width = c.width;
    frame.height = c.height;
    frame.stride = stride;
    frame.layout = c.layout;
    EXPECT_TRUE(camera.processFrame(frame, recorder.callback(false))) << c.width << "x" << c.height;
  }
  const auto pictures = mediatest::DecodeH264(Payloads(recorder.units()));
  ASSERT_EQ(pictures.size(), std::size(cases));
  for (size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(pictures[i].width, 640);
    EXPECT_EQ(pictures[i].height, 480);
    const auto [low, high] = std::minmax_element(pictures[i].luma.begin(), pictures[i].luma.end());
    EXPECT_GE(*low, 128) << "case " << i;
    EXPECT_LE(*high, 136) << "case " << i;
  }
}

TEST(CameraCapture, FailuresGiveTheirTexts) {
  Recorder recorder;
  CameraCapture camera;
  EXPECT_FALSE(camera.start(recorder.callback(false)));
  EXPECT_EQ(camera.getLastError(), "视频采集器未初始化");

  camera.setSourcePath("/nonexistent/camera.avi");
  EXPECT_FALSE(camera.init(0, 1280, 720, 30, 2000000));
  EXPECT_EQ(camera.getLastError(), "无法打开摄像头设备");
  EXPECT_FALSE(camera.start(recorder.callback(false)));
  EXPECT_EQ(camera.getLastError(), "视频采集器未初始化");

  camera.setSourcePath(mediatest::MakeCameraFile(320, 240, 3, 30));
  ASSERT_TRUE(camera.init(0, 320, 240, 30, 500000));
  ASSERT_TRUE(camera.start(recorder.callback(false)));
  Recorder second;
  EXPECT_FALSE(camera.start(second.callback(false)));
  EXPECT_EQ(camera.getLastError(), "视频采集器已经在运行");
  // Three pictures, then the file is at its end like an unplugged camera.
  EXPECT_TRUE(mediatest::WaitUntil([&] { return camera.getLastError() == "读取摄像头帧失败"; }));
  EXPECT_TRUE(camera.isRunning());
  camera.stop();
  EXPECT_TRUE(second.units().empty());
  EXPECT_EQ(recorder.count(false, 0), 1u);
}
