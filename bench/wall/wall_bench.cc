// A card wall in one process: N facade sessions (32, 64) of 360x640 at
// 30 fps, decoded to BGRA frames as the program takes them, against
// fake_cloud (platform and phone node) running as a child process, so that
// only the SDK's own work is measured.
//
// After every session delivers frames, CPU time of this process and frames
// delivered are taken over several windows; the counters give the median
// and the range (min, max) over the windows, per session:
//   cpu_pct_*  CPU time of the process / wall time / sessions, in percent
//   fps_*      frames delivered / wall time / sessions
//
//   build/bin/wall_bench [--benchmark_filter=Wall/64]
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/cloud_process.h"
#include "sdk/codec/codec.h"
#include "sdk/kd_phone_interface/kd_phone_interface.h"

namespace {

using Clock = std::chrono::steady_clock;
using kd_phone_interface::IKDPhoneInterface;
using vxbench::CloudProcess;

CloudProcess* Cloud() {
  static CloudProcess* const cloud = [] {
    auto* c = new CloudProcess();
    if (!c->Start({"--nodes", "1", "--size", "360x640", "--fps", "30"})) {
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
  void OnVideoNotic(int, int, const char*, int) override {
    frames.fetch_add(1, std::memory_order_relaxed);
  }
  std::weak_ptr<IKDPhoneInterface> phone;
  std::atomic<long> frames{0};
};

std::shared_ptr<IKDPhoneInterface> Open(const CloudProcess& cloud, int index,
                                        const std::shared_ptr<Counter>& counter) {
  // A pad of its own per session and run: every session makes its own phone-connect.
  return vxbench::StartCloudSession(cloud, "WALL-" + std::to_string(::getpid()) + "-" + std::to_string(index),
                                    counter, &counter->phone);
}

double ProcessCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long Frames(const std::vector<std::shared_ptr<Counter>>& counters) {
  long sum = 0;
  for (auto& c : counters) sum += c->frames.load(std::memory_order_relaxed);
  return sum;
}

void Summarise(benchmark::State& state, const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  state.counters[std::string(name) + "_median"] = v[v.size() / 2];
  state.counters[std::string(name) + "_min"] = v.front();
  state.counters[std::string(name) + "_max"] = v.back();
}

void BM_Wall(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  CloudProcess* cloud = Cloud();
  if (!cloud) return state.SkipWithError("fake_cloud did not start");
  ::setenv("VANTORIX_CA_FILE", cloud->Get("ca_file").c_str(), 1);

  std::vector<std::shared_ptr<Counter>> counters;
  std::vector<std::shared_ptr<IKDPhoneInterface>> phones;
  struct End {
    std::vector<std::shared_ptr<IKDPhoneInterface>>& phones;
    ~End() {
      for (auto& p : phones) p->Uninit();
    }
  } end{phones};
  for (int i = 0; i < sessions; ++i) {
    auto counter = std::make_shared<Counter>();
    auto phone = Open(*cloud, i, counter);
    if (!phone) return state.SkipWithError("a session did not start");
    counters.push_back(counter);
    phones.push_back(phone);
  }
  // Every session delivers before measuring (bounded: 60 s).
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (auto& c : counters) {
    while (c->frames.load() < 30 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (c->frames.load() < 30) return state.SkipWithError("a session delivers no frames");
  }

  constexpr int kWindows = 7;
  constexpr auto kWindow = std::chrono::seconds(3);
  std::vector<double> cpu_pct, fps;
  for (auto _ : state) {
    for (int w = 0; w < kWindows; ++w) {
      const long f0 = Frames(counters);
      const double c0 = ProcessCpuSeconds();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(kWindow);  // a measuring window, not a wait for a condition
      const double c1 = ProcessCpuSeconds();
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      const long f1 = Frames(counters);
      cpu_pct.push_back(100.0 * (c1 - c0) / wall / sessions);
      fps.push_back(double(f1 - f0) / wall / sessions);
    }
  }
  Summarise(state, "cpu_pct_per_session", cpu_pct);
  Summarise(state, "fps_per_session", fps);
  state.counters["sessions"] = sessions;
}
BENCHMARK(BM_Wall)->Name("Wall")->Arg(32)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
