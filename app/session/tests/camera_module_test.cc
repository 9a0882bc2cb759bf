// The camera reader (and the OpenCV libraries behind it) is loaded by the
// first camera capture's init, not when the program starts: this program
// links the session library but no OpenCV, so the reader's libraries can
// only come from that init.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/session/camera_capture.h"

namespace {

// Whether a file whose name starts with `prefix` is mapped into this process.
bool Mapped(const std::string& prefix) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.rfind('/');
    if (slash != std::string::npos && line.compare(slash + 1, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// An uncompressed 24-bit picture (rows bottom up, each a multiple of four
// bytes as the width is): a horizontal gradient shifted by `index`.
void WriteBmp(const std::string& path, int width, int height, int index) {
  const uint32_t row = static_cast<uint32_t>(width) * 3;
  const uint32_t pixels = row * static_cast<uint32_t>(height);
  std::vector<uint8_t> file = {'B', 'M'};
  PutLe(file, 54 + pixels, 4);
  PutLe(file, 0, 4);
  PutLe(file, 54, 4);
  PutLe(file, 40, 4);
  PutLe(file, static_cast<uint32_t>(width), 4);
  PutLe(file, static_cast<uint32_t>(height), 4);
  PutLe(file, 1, 2);
  PutLe(file, 24, 2);
  PutLe(file, 0, 4);
  PutLe(file, pixels, 4);
  PutLe(file, 2835, 4);
  PutLe(file, 2835, 4);
  PutLe(file, 0, 4);
  PutLe(file, 0, 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      file.push_back(static_cast<uint8_t>(x + index * 16));
      file.push_back(static_cast<uint8_t>(y));
      file.push_back(static_cast<uint8_t>(255 - x));
    }
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
}

int NalType(const std::vector<uint8_t>& unit) {
  size_t i = 0;
  while (i < unit.size() && unit[i] == 0) ++i;
  return i + 1 < unit.size() && unit[i] == 1 ? unit[i + 1] & 0x1f : -1;
}

TEST(CameraModule, OpenCvIsLoadedByTheFirstInitAndCapturesThroughIt) {
  ASSERT_FALSE(Mapped("libopencv_")) << "this program must not link OpenCV";
  {
    CameraCapture unused;
  }
  EXPECT_FALSE(Mapped("libcamera_source.so"));
  EXPECT_FALSE(Mapped("libopencv_"));

  char tmpl[] = "/tmp/camera_module_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string folder = tmpl;
  for (int i = 0; i < 3; ++i) WriteBmp(folder + "/frame00" + std::to_string(i) + ".bmp", 320, 240, i);

  CameraCapture camera;
  camera.setSourcePath(folder + "/frame%03d.bmp");
  ASSERT_TRUE(camera.init(0, 320, 240, 30, 500000)) << camera.getLastError();
  EXPECT_TRUE(Mapped("libcamera_source.so"));
  EXPECT_TRUE(Mapped("libopencv_videoio"));
  EXPECT_EQ(camera.getWidth(), 320);
  EXPECT_EQ(camera.getHeight(), 240);

  std::mutex mutex;
  std::vector<std::pair<int, std::vector<uint8_t>>> units;
  std::atomic<bool> slice{false};
  ASSERT_TRUE(camera.start([&](int kind, const uint8_t* data, int size) {
    std::lock_guard<std::mutex> lock(mutex);
    units.emplace_back(kind, std::vector<uint8_t>(data, data + size));
    if (kind == 2) slice = true;
  }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!slice && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  camera.stop();
  ASSERT_TRUE(slice) << "no picture encoded; last error: " << camera.getLastError();
  ASSERT_GE(units.size(), 3u);
  EXPECT_EQ(units[0].first, 0);
  EXPECT_EQ(NalType(units[0].second), 7);
  EXPECT_EQ(units[1].first, 1);
  EXPECT_EQ(NalType(units[1].second), 8);
  EXPECT_EQ(units[2].first, 2);
  EXPECT_EQ(NalType(units[2].second), 5);

  for (int i = 0; i < 3; ++i) unlink((folder + "/frame00" + std::to_string(i) + ".bmp").c_str());
  rmdir(folder.c_str());
}

}  // namespace
