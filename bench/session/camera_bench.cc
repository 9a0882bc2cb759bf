// CameraCapture's work for one 1280x720 frame (conversion from BGR, copy into
// the encoder's picture, H.264 encoding) against bare x264 encoding of the
// same pictures, already I420, with the same settings.
//
// Both encode the same 60 moving pictures in a loop (a key frame every 60,
// as at 30 frames/s), 120 frames a repetition with a fresh encoder. Times are
// the whole process's CPU time per frame (x264 encodes with threads of its
// own); the two run interleaved in random order, 15 repetitions each, and
// report median, min and max. The target:
// CameraCapture's median at most 1.15 times the bare median. Run under
// `taskset -c 0,1` to see the rate of a 2-core machine (x264 sizes its
// threads by the CPUs it may use); at least 30 frames/s is the target.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <libyuv/convert.h>

extern "C" {
#include <x264.h>
}

#include "app/session/camera_capture.h"
#include "testing/streams/streams.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 30;
constexpr int kBitrate = 2000000;
constexpr int kPictures = 60;

std::string g_folder;

// What a camera delivers: moving pictures as BGR.
const std::vector<std::vector<uint8_t>>& BgrPictures() {
  static const auto pictures = [] {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < kPictures; ++i) out.push_back(streams::PictureBgr(kWidth, kHeight, i));
    return out;
  }();
  return pictures;
}

CameraFrame Frame(const std::vector<uint8_t>& bgr) {
  CameraFrame frame;
  frame.data = bgr.data();
  frame.width = kWidth;
  frame.height = kHeight;
  frame.stride = kWidth * 3;
  frame.layout = CameraFrame::Layout::kBgr;
  return frame;
}

// The same pictures as I420, converted before the bare encoder runs, so
// both encode identical content.
const std::vector<std::vector<uint8_t>>& I420Pictures() {
  static const auto pictures = [] {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& bgr : BgrPictures()) {
      std::vector<uint8_t> i420(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
      uint8_t* y = i420.data();
      libyuv::RGB24ToI420(bgr.data(), kWidth * 3, y, kWidth, y + kWidth * kHeight, kWidth / 2,
                          y + kWidth * kHeight * 5 / 4, kWidth / 2, kWidth, kHeight);
      out.push_back(std::move(i420));
    }
    return out;
  }();
  return pictures;
}

// A camera stand-in for init: a two-picture file of the benchmark's size.
std::string CameraFile() {
  if (g_folder.empty()) {
    char tmpl[] = "/tmp/session_bench_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_folder = tmpl;
  }
  const std::string path = g_folder + "/camera.avi";
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), kFps, cv::Size(kWidth, kHeight));
  for (int i = 0; i < 2; ++i) {
    auto& bgr = const_cast<std::vector<uint8_t>&>(BgrPictures()[static_cast<size_t>(i)]);
    writer.write(cv::Mat(kHeight, kWidth, CV_8UC3, bgr.data()));
  }
  return path;
}

void SetPerFrame(benchmark::State& state) {
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CameraCaptureFrame(benchmark::State& state) {
  CameraCapture camera;
  camera.setSourcePath(CameraFile());
  if (!camera.init(0, kWidth, kHeight, kFps, kBitrate)) {
    state.SkipWithError(camera.getLastError().c_str());
    return;
  }
  std::vector<CameraFrame> pictures;
  for (const auto& bgr : BgrPictures()) pictures.push_back(Frame(bgr));
  size_t bytes = 0;
  const MediaDataCallback sink = [&bytes](int, const uint8_t*, int size) { bytes += static_cast<size_t>(size); };
  size_t i = 0;
  for (auto _ : state) {
    if (!camera.processFrame(pictures[i++ % pictures.size()], sink)) {
      state.SkipWithError("encoding failed");
      break;
    }
  }
  benchmark::DoNotOptimize(bytes);
  SetPerFrame(state);
}

void BM_BareX264Frame(benchmark::State& state) {
  // The settings CameraCapture gives its encoder.
  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_log_level = X264_LOG_WARNING;
  p.i_csp = X264_CSP_I420;
  p.i_width = kWidth;
  p.i_height = kHeight;
  p.i_fps_num = kFps;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = kFps;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kBitrate / 1000;
  p.rc.i_vbv_max_bitrate = static_cast<int>(kBitrate / 1000 * 1.2);
  p.rc.i_vbv_buffer_size = kBitrate / 1000;
  p.i_keyint_max = 2 * kFps;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  x264_param_apply_profile(&p, "baseline");
  x264_t* encoder = x264_encoder_open(&p);
  if (!encoder) {
    state.SkipWithError("x264_encoder_open failed");
    return;
  }
  x264_picture_t in, out;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  in.img.i_stride[0] = kWidth;
  in.img.i_stride[1] = in.img.i_stride[2] = kWidth / 2;
  const auto& pictures = I420Pictures();
  size_t bytes = 0;
  size_t i = 0;
  for (auto _ : state) {
    uint8_t* base = const_cast<uint8_t*>(pictures[i++ % pictures.size()].data());
    in.img.plane[0] = base;
    in.img.plane[1] = base + kWidth * kHeight;
    in.img.plane[2] = base + kWidth * kHeight * 5 / 4;
    in.i_pts += 1;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int n = x264_encoder_encode(encoder, &nals, &count, &in, &out);
    if (n < 0) {
      state.SkipWithError("encoding failed");
      break;
    }
    bytes += static_cast<size_t>(n);
  }
  benchmark::DoNotOptimize(bytes);
  x264_encoder_close(encoder);
  SetPerFrame(state);
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void Register(const char* name, void (*fn)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, fn)
      ->MeasureProcessCPUTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(120)
      ->Repetitions(15)
      ->ComputeStatistics("min", Min)
      ->ComputeStatistics("max", Max);
}

}  // namespace

int main(int argc, char** argv) {
  // Interleaved repetitions unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {interleave, aggregates});
  int count = static_cast<int>(args.size());
  Register("BareX264Frame/1280x720", BM_BareX264Frame);
  Register("CameraCaptureFrame/1280x720", BM_CameraCaptureFrame);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_folder.empty()) std::system(("rm -rf '" + g_folder + "'").c_str());
  return 0;
}
