// A card wall's video boxes: 32 VideoBoxNew fed 360 x 640 pictures at 15 a
// second each and painted at that rate (Cairo, into an image surface the
// size of the wall), against the bare libyuv work on the same pictures: the
// bilinear scale to the box and, for a lying phone, the quarter turn, into
// buffers kept from one picture to the next.
//
// Two walls: portrait phones in 180 x 320 boxes (scale), and lying phones in
// 320 x 180 boxes (scale and turn). Both paths run on this thread, paced by
// the clock at 15 ticks a second; a window is 3 s, the process's CPU time
// over it as a percentage of one core. 7 rounds of one window each, the two
// paths in random order; printed as median [min - max] with the ratio of
// the medians and each round's ratio. Target: at most 1.3.
//
// Then the portrait wall runs 60 s alone and the resident set is read each
// second: printed at 5 s and 60 s with the range over the last 55 s. Target:
// flat (no growth beyond page-level noise). Headless; needs no display.
#include <cairo.h>
#include <libyuv/rotate_argb.h>
#include <libyuv/scale_argb.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "app/session/video_box_new.h"
#include "platform/kit/hosts/gtk/cairo_render.h"
#include "testing/streams/streams.h"

namespace {

constexpr int kBoxes = 32, kColumns = 8;
constexpr int kFps = 15;
constexpr int kPictureWidth = 360, kPictureHeight = 640, kPictures = 15;
constexpr int kRounds = 7;
constexpr auto kWindow = std::chrono::seconds(3);

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double RssMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

const std::vector<std::shared_ptr<VideoFrame>>& Pictures() {
  static const auto pictures = [] {
    std::vector<std::shared_ptr<VideoFrame>> out;
    for (int i = 0; i < kPictures; ++i) {
      const std::vector<uint8_t> bgra = streams::PictureBgra(kPictureWidth, kPictureHeight, i);
      auto f = std::make_shared<VideoFrame>(static_cast<uint32_t>(kPictureWidth), static_cast<uint32_t>(kPictureHeight));
      for (int y = 0; y < kPictureHeight; ++y)
        std::memcpy(f->getData() + static_cast<size_t>(y) * f->getStride(),
                    bgra.data() + static_cast<size_t>(y) * kPictureWidth * 4, kPictureWidth * 4);
      out.push_back(f);
    }
    return out;
  }();
  return pictures;
}

struct Wall {
  const char* name;
  int boxWidth, boxHeight;
  int orientation;  // the phones' screen mode: 1 portrait, 0 lying
  std::vector<std::unique_ptr<ui::VideoBoxNew>> boxes;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  // The baseline's buffers.
  std::vector<uint8_t> scaled, turned;
  std::vector<double> boxCpu, bareCpu, ratios;

  void Make() {
    const int rows = kBoxes / kColumns;
    surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kColumns * boxWidth, rows * boxHeight);
    cr = cairo_create(surface);
    for (int i = 0; i < kBoxes; ++i) {
      auto box = std::make_unique<ui::VideoBoxNew>();
      const int x = (i % kColumns) * boxWidth, y = (i / kColumns) * boxHeight;
      box->SetPos(ui::UiRect(x, y, x + boxWidth, y + boxHeight));
      box->setOrientation(orientation);
      boxes.push_back(std::move(box));
    }
    scaled.resize(static_cast<size_t>(boxWidth) * boxHeight * 4);
    turned.resize(scaled.size());
  }
  void Release() {
    boxes.clear();
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }

  // One tick: every box takes its next picture and is painted, in one
  // painting pass (a context of its own, as a host makes one per pass).
  void BoxTick(int tick) {
    ui::CairoRenderContext pass(cr);
    for (int i = 0; i < kBoxes; ++i) {
      auto& box = boxes[static_cast<size_t>(i)];
      box->onFrame(Pictures()[static_cast<size_t>(tick + i) % Pictures().size()]);
      box->Paint(&pass, box->GetPos());
    }
    cairo_surface_flush(surface);
  }
  // The same pictures scaled (and turned) only.
  void BareTick(int tick) {
    const int sw = std::min(boxWidth, boxHeight), sh = std::max(boxWidth, boxHeight);
    for (int i = 0; i < kBoxes; ++i) {
      const auto& f = Pictures()[static_cast<size_t>(tick + i) % Pictures().size()];
      libyuv::ARGBScale(f->getData(), static_cast<int>(f->getStride()), kPictureWidth, kPictureHeight, scaled.data(),
                        sw * 4, sw, sh, libyuv::kFilterLinear);
      if (orientation == 0)
        libyuv::ARGBRotate(scaled.data(), sw * 4, turned.data(), sh * 4, sw, sh, libyuv::kRotate270);
    }
  }
};

// Runs `tick` at kFps for `length`; the CPU share of one core.
template <typename Tick>
double Paced(std::chrono::steady_clock::duration length, Tick tick) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = ProcessCpuSeconds();
  const auto period = std::chrono::microseconds(1000000 / kFps);
  int n = 0;
  for (auto next = start; next < start + length; next += period) {
    std::this_thread::sleep_until(next);
    tick(n++);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return (ProcessCpuSeconds() - cpu0) / wall * 100.0;
}

}  // namespace

int main() {
  Pictures();
  Wall walls[] = {{"portrait 180x320", 180, 320, 1, {}, nullptr, nullptr, {}, {}, {}, {}, {}},
                  {"lying 320x180", 320, 180, 0, {}, nullptr, nullptr, {}, {}, {}, {}, {}}};
  for (auto& w : walls) w.Make();
  std::mt19937 rng(38);
  for (int round = 0; round < kRounds; ++round) {
    for (auto& w : walls) {
      double box, bare;
      if (rng() % 2 == 0) {
        box = Paced(kWindow, [&](int t) { w.BoxTick(t); });
        bare = Paced(kWindow, [&](int t) { w.BareTick(t); });
      } else {
        bare = Paced(kWindow, [&](int t) { w.BareTick(t); });
        box = Paced(kWindow, [&](int t) { w.BoxTick(t); });
      }
      w.boxCpu.push_back(box);
      w.bareCpu.push_back(bare);
      w.ratios.push_back(box / bare);
    }
  }
  std::printf("%d VideoBoxNew, %dx%d pictures at %d a second each, CPU %% of one core, median [min - max] of %d "
              "rounds\n",
              kBoxes, kPictureWidth, kPictureHeight, kFps, kRounds);
  int status = 0;
  for (auto& w : walls) {
    const double ratio = Median(w.boxCpu) / Median(w.bareCpu);
    std::printf("%-17s boxes %.1f [%.1f - %.1f]  bare %.1f [%.1f - %.1f]  ratio %.2f (per round %.2f [%.2f - %.2f])%s\n",
                w.name, Median(w.boxCpu), Min(w.boxCpu), Max(w.boxCpu), Median(w.bareCpu), Min(w.bareCpu),
                Max(w.bareCpu), ratio, Median(w.ratios), Min(w.ratios), Max(w.ratios), ratio <= 1.3 ? "" : "  over 1.3");
    if (ratio > 1.3) status = 1;
  }
  walls[1].Release();

  std::vector<double> rss;
  Paced(std::chrono::seconds(60), [&](int t) {
    walls[0].BoxTick(t);
    if (t % kFps == 0) rss.push_back(RssMb());
  });
  const std::vector<double> settled(rss.begin() + 5, rss.end());
  std::printf("resident set over 60 s: %.1f MB at 5 s, %.1f MB at 60 s, %.1f - %.1f MB from 5 s on\n", rss[5],
              rss.back(), Min(settled), Max(settled));
  walls[0].Release();
  return status;
}
