// VideoRenderer::onFrame into a 1000 x 800 picture view against its
// baseline: one bilinear libyuv::ARGBScale of the same frame to the picture
// area's size plus one copy of the view (1000 x 800 x 4 bytes).
//
// Cases: 720 x 1280 and 1080 x 1920 frames in a portrait window (area 450 x
// 800), and the same pictures lying (1280 x 720, 1920 x 1080) in a landscape
// window (area 1422 x 800, wider than the view). Frames are the synthetic
// stream pictures, four per size, taken in turn.
//
// Each round runs every case's renderer and baseline for 20 frames, cases
// and the two paths in random order; 15 rounds. Times are CPU time of this
// thread (the renderer draws on the calling thread) per frame; printed per
// case as median [min - max] of the rounds, with the ratio of the medians
// and each round's ratio as median [min - max]. Target: the ratio at most
// 1.5. Headless; needs no display.
#include <libyuv/scale_argb.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/core/debug_log.h"
#include "app/phone_window/pad_view.h"
#include "app/phone_window/render_geometry.h"
#include "app/phone_window/video_renderer.h"
#include "platform/kit/ui/ui.h"
#include "testing/session_doubles/session_doubles.h"
#include "testing/streams/streams.h"

namespace {

constexpr int kViewWidth = 1000, kViewHeight = 800;
constexpr int kFramesPerRun = 20;
constexpr int kRounds = 15;
constexpr int kPictures = 4;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Case {
  std::string name;
  int frameWidth, frameHeight;
  int screenMode;    // the window's: 1 portrait, 0 landscape
  int64_t rotation;  // the renderer's: 0 portrait, 270 landscape
  std::vector<std::shared_ptr<VideoFrame>> frames;
  render::Viewport area;
  // The window with its view and the renderer (made on first use).
  std::unique_ptr<vxtest::RecordingPadForm> window;
  std::unique_ptr<VideoRenderer> renderer;
  std::vector<double> rendererMs, baselineMs, ratios;
};

std::shared_ptr<VideoFrame> Picture(int w, int h, int index) {
  const std::vector<uint8_t> bgra = streams::PictureBgra(w, h, index);
  auto f = std::make_shared<VideoFrame>(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  for (int y = 0; y < h; ++y)
    std::memcpy(f->getData() + static_cast<size_t>(y) * f->getStride(), bgra.data() + static_cast<size_t>(y) * w * 4,
                static_cast<size_t>(w) * 4);
  return f;
}

void Prepare(Case& c) {
  for (int i = 0; i < kPictures; ++i) c.frames.push_back(Picture(c.frameWidth, c.frameHeight, i * 7));
  c.area = render::pictureViewport(kViewWidth, kViewHeight, c.screenMode);
  c.window = std::make_unique<vxtest::RecordingPadForm>();
  c.window->screenMode = c.screenMode;
  c.window->Open();
  auto* view = new PadView(c.window.get());
  view->Create(c.window->GetHWND(), L"PadView", WS_CHILD | WS_VISIBLE, 0, false);
  view->SetPos(ui::UiRect(0, 40, kViewWidth, 40 + kViewHeight), false, SWP_NOZORDER | SWP_NOACTIVATE);
  c.window->padView = view;
  c.renderer = std::make_unique<VideoRenderer>(view->GetHWND(), c.window.get());
  c.renderer->setScreenMode(c.rotation);
  // The first picture makes the device, its texture and the back buffers.
  c.renderer->onFrame(c.frames[0]);
  if (c.renderer->usesGdi()) std::fprintf(stderr, "%s: no device, the GDI path is measured\n", c.name.c_str());
}

double RunRenderer(Case& c) {
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < kFramesPerRun; ++i) c.renderer->onFrame(c.frames[static_cast<size_t>(i) % c.frames.size()]);
  return (ThreadCpuSeconds() - start) * 1000.0 / kFramesPerRun;
}

double RunBaseline(Case& c, std::vector<uint8_t>& scaled, std::vector<uint8_t>& viewFrom,
                   std::vector<uint8_t>& viewTo) {
  const int aw = static_cast<int>(c.area.width), ah = static_cast<int>(c.area.height);
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < kFramesPerRun; ++i) {
    const auto& f = c.frames[static_cast<size_t>(i) % c.frames.size()];
    libyuv::ARGBScale(f->getData(), static_cast<int>(f->getStride()), static_cast<int>(f->getWidth()),
                      static_cast<int>(f->getHeight()), scaled.data(), aw * 4, aw, ah, libyuv::kFilterBilinear);
    std::memcpy(viewTo.data(), viewFrom.data(), viewTo.size());
  }
  return (ThreadCpuSeconds() - start) * 1000.0 / kFramesPerRun;
}

}  // namespace

int main() {
  SetDebugLogEcho(false);
  ui::GlobalManager::Startup(ui::Utf8ToWide((std::filesystem::path(VX_SOURCE_DIR) / "resources").string() + "/"),
                             nullptr, false);
  std::vector<Case> cases;
  cases.push_back({"720x1280 portrait", 720, 1280, 1, 0, {}, {}, {}, {}, {}, {}, {}});
  cases.push_back({"1080x1920 portrait", 1080, 1920, 1, 0, {}, {}, {}, {}, {}, {}, {}});
  cases.push_back({"1280x720 landscape", 1280, 720, 0, 270, {}, {}, {}, {}, {}, {}, {}});
  cases.push_back({"1920x1080 landscape", 1920, 1080, 0, 270, {}, {}, {}, {}, {}, {}, {}});
  for (auto& c : cases) Prepare(c);

  std::vector<uint8_t> scaled(static_cast<size_t>(1422) * 800 * 4);
  std::vector<uint8_t> viewFrom(static_cast<size_t>(kViewWidth) * kViewHeight * 4, 1);
  std::vector<uint8_t> viewTo(viewFrom.size());
  std::mt19937 rng(38);
  std::vector<size_t> order(cases.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // One warm-up round, not counted.
  for (auto& c : cases) {
    RunRenderer(c);
    RunBaseline(c, scaled, viewFrom, viewTo);
  }
  for (int round = 0; round < kRounds; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i : order) {
      Case& c = cases[i];
      double r, b;
      if (rng() % 2 == 0) {
        r = RunRenderer(c);
        b = RunBaseline(c, scaled, viewFrom, viewTo);
      } else {
        b = RunBaseline(c, scaled, viewFrom, viewTo);
        r = RunRenderer(c);
      }
      c.rendererMs.push_back(r);
      c.baselineMs.push_back(b);
      c.ratios.push_back(r / b);
    }
  }
  std::printf("VideoRenderer::onFrame into a %dx%d view, CPU ms per frame, median [min - max] of %d rounds\n",
              kViewWidth, kViewHeight, kRounds);
  int status = 0;
  for (auto& c : cases) {
    const double ratio = Median(c.rendererMs) / Median(c.baselineMs);
    std::printf("%-20s area %lldx%lld  renderer %.2f [%.2f - %.2f]  baseline %.2f [%.2f - %.2f]  ratio %.2f "
                "(per round %.2f [%.2f - %.2f])%s\n",
                c.name.c_str(), static_cast<long long>(c.area.width), static_cast<long long>(c.area.height),
                Median(c.rendererMs), *std::min_element(c.rendererMs.begin(), c.rendererMs.end()),
                *std::max_element(c.rendererMs.begin(), c.rendererMs.end()), Median(c.baselineMs),
                *std::min_element(c.baselineMs.begin(), c.baselineMs.end()),
                *std::max_element(c.baselineMs.begin(), c.baselineMs.end()), ratio, Median(c.ratios),
                *std::min_element(c.ratios.begin(), c.ratios.end()), *std::max_element(c.ratios.begin(), c.ratios.end()),
                ratio <= 1.5 ? "" : "  over 1.5");
    if (ratio > 1.5) status = 1;
  }
  for (auto& c : cases) {
    c.renderer.reset();
    c.window->Close();
  }
  return status;
}
