// The card wall in one process: 32 facade sessions, decoded to BGRA frames
// as the program takes them, against fake_cloud (platform and a phone node
// that streams what each session asks for) running as a child process, so
// that only the SDK's own work is measured. Two walls:
//   Wall/preview  the level the program's cards ask for: 182x323 at 1 frame
//                 a second, 1024 bit/s
//   Wall/stress   360x640 at 30 frames a second
// Each is compared with plain decode of the same streams in the same run:
// 32 decoders of the codec library, on one thread of this process, fed the
// same access units (encoded here with the node's settings) at the same
// rate, while the wall runs. Every measuring window takes the process's
// CPU time and the decode thread's own; the wall's share is the
// difference. Over the windows, median and range (min, max), per card:
//   wall_cpu_pct_per_card_*    the wall's CPU time / wall time / cards, %
//   decode_cpu_pct_per_card_*  the plain decoders' CPU time, likewise
//   cpu_ratio_*                wall / plain decode, window by window
//   fps_per_card_*             frames delivered per card and second
// and once per wall:
//   wall_kib_per_card          resident memory the opened wall added / cards
//   decode_kib_per_card        resident memory the decoders added / cards
//
//   build/bin/wall_bench [--benchmark_filter=Wall/preview]
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/cloud_process.h"
#include "sdk/codec/codec.h"
#include "sdk/kd_phone_interface/kd_phone_interface.h"
#include "testing/fake_node/fake_node.h"
#include "testing/streams/streams.h"

namespace {

using Clock = std::chrono::steady_clock;
using kd_phone_interface::IKDPhoneInterface;
using vxbench::CloudProcess;

constexpr int kCards = 32;

struct WallSpec {
  const char* name;
  int width, height, fps, bitrate;
  std::chrono::seconds window;  // long enough for a few frames per card
};
constexpr WallSpec kWalls[] = {
    {"preview", 182, 323, 1, 1024, std::chrono::seconds(6)},
    {"stress", 360, 640, 30, 614400, std::chrono::seconds(3)},
};

// The node's own pictures, which a request resizes (fake_cloud's --size,
// --fps below).
streams::VideoSpec NodeVideo() {
  streams::VideoSpec v;
  v.width = 360;
  v.height = 640;
  v.fps = 30;
  v.frames = 60;
  v.gop = 60;
  return v;
}

CloudProcess* Cloud() {
  static CloudProcess* const cloud = [] {
    auto* c = new CloudProcess();
    if (!c->Start({"--nodes", "1", "--size", "360x640", "--fps", "30", "--follow-requests"})) {
      delete c;
      return static_cast<CloudProcess*>(nullptr);
    }
    std::atexit([] { delete Cloud(); });
    return c;
  }();
  return cloud;
}

class Counter : public kd_phone_interface::IKDPhoneNotic {
 public:
  void OnError(int, const char*) override {}
  void OnCredentialNotic(char*, int, char*, int) override {}
  int OnChooseVideoFormat(const int*, size_t) override { return 264; }
  void OnPlayNotic(int, int, int, int, int, int, int, int, int) override {
    if (auto p = phone.lock()) p->StartOut();
  }
  void OnScreenNotic(int, int, int, int, int) override {}
  void OnVideoNotic(int, int, const char*, int) override { frames.fetch_add(1, std::memory_order_relaxed); }
  std::weak_ptr<IKDPhoneInterface> phone;
  std::atomic<long> frames{0};
};

std::shared_ptr<IKDPhoneInterface> Open(const CloudProcess& cloud, const WallSpec& wall, int index,
                                        const std::shared_ptr<Counter>& counter) {
  // A pad of its own per session and run: every session makes its own
  // phone-connect.
  const std::string pad =
      std::string("WALL-") + wall.name + "-" + std::to_string(::getpid()) + "-" + std::to_string(index);
  kd_phone_interface::KdDataParam data;
  kd_phone_interface::KdSysParam sys;
  kd_phone_interface::KdOutParam out;
  vxbench::FillCloudSession(cloud, pad, data, sys, out);
  kd_phone_interface::KdVideoParam video;
  video.width = static_cast<uint16_t>(wall.width);
  video.height = static_cast<uint16_t>(wall.height);
  video.fps = static_cast<uint16_t>(wall.fps);
  video.bitrate = wall.bitrate;
  auto phone = IKDPhoneInterface::CreateKDPhone();
  counter->phone = phone;
  if (phone->Init(counter, &data, &video, &sys, &out) != 0 || phone->Start() != 0) return nullptr;
  return phone;
}

double ProcessCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Resident memory of this process in KiB.
double ResidentKib() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

long Frames(const std::vector<std::shared_ptr<Counter>>& counters) {
  long sum = 0;
  for (auto& c : counters) sum += c->frames.load(std::memory_order_relaxed);
  return sum;
}

void Summarise(benchmark::State& state, const std::string& name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  state.counters[name + "_median"] = v[v.size() / 2];
  state.counters[name + "_min"] = v.front();
  state.counters[name + "_max"] = v.back();
}

// kCards decoders fed the same access units at the stream's rate on one
// thread, which counts its own CPU time.
class PlainDecode {
 public:
  bool Start(const streams::VideoSpec& spec, double* residentAddedKib) {
    units_ = &streams::Video(spec);
    fps_ = spec.fps;
    const double before = ResidentKib();
    for (int i = 0; i < kCards; ++i) {
      auto dec = codec_interface::ICodecInterface::Create(codec_interface::AV_CODEC_TYPE_H264DEC);
      codec_interface::CodecInitParam param{};
      if (!dec || dec->Init(codec_interface::AV_CODEC_TYPE_H264DEC, param) != 0) return false;
      decoders_.push_back(dec);
    }
    // The first unit each, so that the decoders hold their pictures.
    codec_interface::CVideoDecodeOutParam out;
    for (auto& dec : decoders_)
      if (dec->Decode((*units_)[0].data.data(), static_cast<int>((*units_)[0].data.size()), out) < 0) return false;
    *residentAddedKib = ResidentKib() - before;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~PlainDecode() { Stop(); }
  double CpuSeconds() const { return cpu_.load(); }

 private:
  void Run() {
    codec_interface::CVideoDecodeOutParam out;
    const auto start = Clock::now();
    const double cpu0 = ThreadCpuSeconds();
    for (size_t i = 1; !stop_; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 1000000 / fps_));
      const auto& au = (*units_)[i % units_->size()];
      for (auto& dec : decoders_) {
        dec->Decode(au.data.data(), static_cast<int>(au.data.size()), out);
        benchmark::DoNotOptimize(out.data[0].data[0]);
      }
      cpu_ = ThreadCpuSeconds() - cpu0;
    }
  }
  const std::vector<streams::AccessUnit>* units_ = nullptr;
  int fps_ = 30;
  std::vector<std::shared_ptr<codec_interface::ICodecInterface>> decoders_;
  std::atomic<bool> stop_{false};
  std::atomic<double> cpu_{0};
  std::thread thread_;
};

void BM_Wall(benchmark::State& state) {
  const WallSpec& wall = kWalls[state.range(0)];
  CloudProcess* cloud = Cloud();
  if (!cloud) return state.SkipWithError("fake_cloud did not start");
  ::setenv("VANTORIX_CA_FILE", cloud->Get("ca_file").c_str(), 1);
  // The node's stream for this wall, encoded here before anything is
  // measured.
  const streams::VideoSpec spec =
      vxtest::FakeNode::RequestedVideo(NodeVideo(), wall.width, wall.height, wall.fps, wall.bitrate);
  streams::Video(spec);

  std::vector<std::shared_ptr<Counter>> counters;
  std::vector<std::shared_ptr<IKDPhoneInterface>> phones;
  struct End {
    std::vector<std::shared_ptr<IKDPhoneInterface>>& phones;
    ~End() {
      for (auto& p : phones) p->Uninit();
    }
  } end{phones};
  const double before = ResidentKib();
  for (int i = 0; i < kCards; ++i) {
    auto counter = std::make_shared<Counter>();
    auto phone = Open(*cloud, wall, i, counter);
    if (!phone) return state.SkipWithError("a session did not start");
    counters.push_back(counter);
    phones.push_back(phone);
  }
  // Every card delivers (two frames, or a second's worth) before measuring
  // (bounded: 90 s).
  const long wanted = std::max(2, wall.fps);
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  for (auto& c : counters) {
    while (c->frames.load() < wanted && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (c->frames.load() < wanted) return state.SkipWithError("a session delivers no frames");
  }
  const double wallKib = (ResidentKib() - before) / kCards;

  PlainDecode plain;
  double decodeKib = 0;
  if (!plain.Start(spec, &decodeKib)) return state.SkipWithError("plain decode did not start");

  constexpr int kWindows = 7;
  std::vector<double> wallPct, decodePct, ratio, fps;
  for (auto _ : state) {
    for (int w = 0; w < kWindows; ++w) {
      const long f0 = Frames(counters);
      const double c0 = ProcessCpuSeconds(), d0 = plain.CpuSeconds();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(wall.window);  // a measuring window, not a wait for a condition
      const double c1 = ProcessCpuSeconds(), d1 = plain.CpuSeconds();
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      const long f1 = Frames(counters);
      const double decodeCpu = d1 - d0, wallCpu = (c1 - c0) - decodeCpu;
      wallPct.push_back(100.0 * wallCpu / seconds / kCards);
      decodePct.push_back(100.0 * decodeCpu / seconds / kCards);
      ratio.push_back(decodeCpu > 0 ? wallCpu / decodeCpu : 0);
      fps.push_back(double(f1 - f0) / seconds / kCards);
    }
  }
  plain.Stop();
  Summarise(state, "wall_cpu_pct_per_card", wallPct);
  Summarise(state, "decode_cpu_pct_per_card", decodePct);
  Summarise(state, "cpu_ratio", ratio);
  Summarise(state, "fps_per_card", fps);
  state.counters["wall_kib_per_card"] = wallKib;
  state.counters["decode_kib_per_card"] = decodeKib / kCards;
  state.counters["cards"] = kCards;
  state.SetLabel(std::to_string(spec.width) + "x" + std::to_string(spec.height) + "@" + std::to_string(spec.fps));
}
BENCHMARK(BM_Wall)->Name("Wall/preview")->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Wall)->Name("Wall/stress")->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
