// PadView::drawFrame of a 1080 x 1920 frame into 540 x 960 and 1080 x 1920
// views against a plain Cairo scaled copy of the same frame: the same
// smooth filter, the same edge rule, into an image surface of the same size.
// One frame per repetition, 100 repetitions each, the four runs interleaved
// at random; CPU time of the drawing thread, with the median (p50), the
// 95th percentile and the range.
//
// Targets: drawFrame's p50 at most 1.25 times the plain copy's at each view
// size, and its p95 below 33 ms.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "app/core/debug_log.h"
#include "app/phone_window/pad_view.h"
#include "platform/kit/ui/ui.h"
#include "testing/session_doubles/session_doubles.h"
#include "testing/streams/streams.h"

namespace {

constexpr int kFrameW = 1080, kFrameH = 1920;

const std::vector<uint8_t>& Frame() {
  static const std::vector<uint8_t> frame = streams::PictureBgra(kFrameW, kFrameH, 7);
  return frame;
}

struct ViewWindow {
  vxtest::RecordingPadForm window;
  PadView* view = nullptr;
  ViewWindow(int w, int h) {
    window.Open();
    view = new PadView(&window);
    view->Create(window.GetHWND(), L"PadView", WS_CHILD | WS_VISIBLE, 0, false);
    view->SetPos(ui::UiRect(0, 40, w, 40 + h), false, SWP_NOZORDER | SWP_NOACTIVATE);
  }
};

void BM_DrawFrame(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  // One window a view size, kept across repetitions (they end with the
  // process).
  static std::map<std::pair<int, int>, std::unique_ptr<ViewWindow>> windows;
  auto& slot = windows[{w, h}];
  if (!slot) slot = std::make_unique<ViewWindow>(w, h);
  PadView* view = slot->view;
  view->drawFrame(kFrameW, kFrameH, Frame().data(), 0, 0, w, h, kFrameW * 4);  // the back buffer exists
  for (auto _ : state) {
    view->drawFrame(kFrameW, kFrameH, Frame().data(), 0, 0, w, h, kFrameW * 4);
  }
}

void BM_PlainCairoCopy(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  for (auto _ : state) {
    cairo_surface_t* src = cairo_image_surface_create_for_data(const_cast<uint8_t*>(Frame().data()),
                                                               CAIRO_FORMAT_RGB24, kFrameW, kFrameH, kFrameW * 4);
    cairo_t* cr = cairo_create(target);
    cairo_scale(cr, static_cast<double>(w) / kFrameW, static_cast<double>(h) / kFrameH);
    cairo_set_source_surface(cr, src, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(src);
    cairo_surface_flush(target);
  }
  cairo_surface_destroy(target);
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}
double P50(const std::vector<double>& v) { return Quantile(v, 0.5); }
double P95(const std::vector<double>& v) { return Quantile(v, 0.95); }
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void Register(const char* name, void (*fn)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, fn)
      ->Args({540, 960})
      ->Args({1080, 1920})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(100)
      ->ComputeStatistics("p50", P50)
      ->ComputeStatistics("p95", P95)
      ->ComputeStatistics("min", Min)
      ->ComputeStatistics("max", Max);
}

}  // namespace

int main(int argc, char** argv) {
  SetDebugLogEcho(false);
  ui::GlobalManager::Startup(ui::Utf8ToWide((std::filesystem::path(VX_SOURCE_DIR) / "resources").string() + "/"),
                             nullptr, false);
  Frame();
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {interleave, aggregates});
  int count = static_cast<int>(args.size());
  Register("PlainCairoCopy", BM_PlainCairoCopy);
  Register("DrawFrame", BM_DrawFrame);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
