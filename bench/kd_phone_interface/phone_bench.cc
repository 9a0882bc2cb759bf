// Benchmarks of the session facade:
//  - StartToFirstFrame: Start to the first OnVideoNotic of a 720x1280 H.264
//    stream through the whole SDK against the fake platform and node, with
//    and without a cached session (p50/p95 counters, milliseconds).
//  - FrameLatency: per frame, from the packet reaching the facade to the
//    program's callback (BGRA, as the program asks), against a plain
//    libavcodec decode of the same packets in the same run.
//  - SimultaneousSessions: CPU per session with 10 sessions of 360x640 at
//    30 fps (the 16 do not fit the channel manager's descriptor limit).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "bench/kd_phone_interface/counting_notic.h"
#include "sdk/kd_phone_interface/phone_control.h"
#include "sdk/kd_phone_interface/tests/fake_data_layer.h"
#include "testing/fake_node/fake_node.h"
#include "testing/fake_platform/fake_platform.h"
#include "testing/streams/streams.h"
#include "testing/test_ca/test_ca.h"

namespace {

using Clock = std::chrono::steady_clock;
using kd_phone_interface::IKDPhoneInterface;

// The vector is taken by value, so sorting leaves the caller's samples in their order. The rank p
// * (n - 1) is rounded to the nearest index: with 30 samples, p = 0.95 gives 27.55 + 0.5 = 28.05,
// so index 28, the second largest. An empty vector gives 0, and std::min caps the index at the
// last sample.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5));
  return v[i];
}

using FrameNotic = bench_phone::CountingNotic;

// One platform and count started nodes. The count must be at least 1, since the constructor points
// the platform at node 0; a benchmark with more nodes moves that address itself before it opens
// each session.
struct Cloud {
  vxtest::FakePlatform platform;
  std::vector<std::unique_ptr<vxtest::FakeNode>> nodes;

  Cloud(int count, int w, int h) {
    // Changes the environment of the whole process, and the 1 replaces a value that is already
    // set.
    setenv("VANTORIX_CA_FILE", vxtest::GetTestCa().ca_file.c_str(), 1);
    platform.Start();
    for (int i = 0; i < count; ++i) {
      vxtest::FakeNode::Options o;
      streams::VideoSpec v;
      v.width = w;
      v.height = h;
      v.frames = 60;
      v.gop = 60;
      o.video = v;
      o.max_stream_ms = 600000;
      nodes.push_back(std::make_unique<vxtest::FakeNode>(o));
      nodes.back()->Start();
    }
    platform.SetStreamAddress("127.0.0.1", nodes[0]->port());
  }
};

// Builds a session for one pad code and returns null when Init or the optional Start reports
// non-zero. With start false the caller runs Start itself, which lets it begin its clock right
// before that call.
std::shared_ptr<IKDPhoneInterface> Open(Cloud& cloud, const std::string& pad,
                                        const std::shared_ptr<FrameNotic>& notic, bool start = true) {
  kd_phone_interface::KdDataParam data;
  // snprintf bounds each copy to its field and terminates it; a value too long for the field is
  // cut without an error.
  std::snprintf(data.baseUrl, sizeof data.baseUrl, "%s", cloud.platform.BaseUrl().c_str());
  std::snprintf(data.userId, sizeof data.userId, "%s", "pc_bench");
  std::snprintf(data.accessKey, sizeof data.accessKey, "%s", cloud.platform.access_key().c_str());
  std::snprintf(data.secretKey, sizeof data.secretKey, "%s", cloud.platform.secret_key().c_str());
  std::snprintf(data.padCode, sizeof data.padCode, "%s", pad.c_str());
  data.inputMode = 1;
  kd_phone_interface::KdSysParam sys;
  sys.useWss = false;
  kd_phone_interface::KdOutParam out;
  out.renderInWindow = false;
  out.outPixelFormat = codec_interface::PIX_FMT_BGRA;
  out.sdkPlaysAudio = false;
  auto phone = IKDPhoneInterface::CreateKDPhone();
  // Set before Init and Start, so that a callback arriving early already finds the session.
  notic->phone = phone;
  if (phone->Init(notic, &data, nullptr, &sys, &out) != 0) return nullptr;
  if (start && phone->Start() != 0) return nullptr;
  return phone;
}

// The counter separates calls within one process, even on the same clock tick; the process id and
// clock value separate runs. A fresh code cannot meet a session cached under an earlier one.
std::string UniquePad(const char* prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + std::to_string(getpid()) + "-" + std::to_string(n++) + "-" +
         std::to_string(Clock::now().time_since_epoch().count());
}

void BM_StartToFirstFrame(benchmark::State& state) {
  const bool cached = state.range(0) != 0;
  // Static, so the runs for both arguments share one platform and node, and their start-up stays
  // out of the measured times.
  static Cloud cloud(1, 720, 1280);
  const std::string cached_pad = UniquePad("BENCH-CACHED-");
  if (cached) {  // the first session fills the cache
    auto notic = std::make_shared<FrameNotic>();
    auto phone = Open(cloud, cached_pad, notic);
    if (!phone || !notic->WaitFrames(1)) return state.SkipWithError("warm-up session failed");
    phone->Uninit();
  }
  std::vector<double> ms;
  for (auto _ : state) {
    auto notic = std::make_shared<FrameNotic>();
    // The cached case reuses the warmed-up pad code, the other takes a new one each time. Init
    // happens here, before t0, so it is not part of the figure.
    auto phone = Open(cloud, cached ? cached_pad : UniquePad("BENCH-"), notic, false);
    if (!phone) return state.SkipWithError("Init failed");
    const auto t0 = Clock::now();
    if (phone->Start() != 0 || !notic->WaitFrames(1)) return state.SkipWithError("no first frame");
    // Uses the time stamp kept by the notic, not the moment WaitFrames returns, so this thread's
    // wake-up delay is not counted.
    const double elapsed = std::chrono::duration<double>(notic->first_frame - t0).count();
    // UseManualTime needs this call in each iteration, in seconds; the milliseconds in ms serve
    // the percentile counters.
    state.SetIterationTime(elapsed);
    ms.push_back(elapsed * 1000);
    phone->Uninit();
  }
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p95_ms"] = Percentile(ms, 0.95);
}
BENCHMARK(BM_StartToFirstFrame)->Arg(1)->Arg(0)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FrameLatency(benchmark::State& state) {
  streams::VideoSpec spec;
  spec.width = 720;
  spec.height = 1280;
  spec.frames = 120;
  spec.gop = 60;
  const auto& aus = streams::Video(spec);

  std::shared_ptr<kdtest::FakeDataLayer> layer;
  // The assignment inside the lambda keeps a second reference to the layer the session is given,
  // which is how the packets are fed in below. The layer must therefore have been created before
  // layer->owner() is used.
  kd_phone_interface::SetDataFactoryForTest([&] { return layer = std::make_shared<kdtest::FakeDataLayer>(); });
  // Removes the factory on every way out, early returns included. The lambda refers to the local
  // layer, and restore, declared later, is destroyed before it.
  struct Restore {
    ~Restore() { kd_phone_interface::SetDataFactoryForTest(nullptr); }
  } restore;
  auto notic = std::make_shared<FrameNotic>();
  auto phone = std::static_pointer_cast<kd_phone_interface::CKDPhoneControl>(IKDPhoneInterface::CreateKDPhone());
  notic->phone = phone;
  kd_phone_interface::KdDataParam data;
  std::snprintf(data.userId, sizeof data.userId, "u");
  std::snprintf(data.accessKey, sizeof data.accessKey, "a");
  std::snprintf(data.secretKey, sizeof data.secretKey, "s");
  std::snprintf(data.padCode, sizeof data.padCode, "BENCH");
  kd_phone_interface::KdOutParam out;
  out.renderInWindow = false;
  out.outPixelFormat = codec_interface::PIX_FMT_BGRA;
  out.sdkPlaysAudio = false;
  out.decodeMode = 2;
  phone->Init(notic, &data, nullptr, nullptr, &out);
  phone->Start();
  // The play result starts delivery (the callback calls StartOut).
  layer->owner()->OnPlayNotic(0, "", 264, 2048, 30, 720, 1280, 1, 48000, 2);

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();

  std::vector<double> facade_ms, plain_ms;
  // Counts across passes, because the notic's frame count is not reset: the second pass over the
  // 120 packets waits for frames 121 to 240.
  long expected = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < aus.size(); ++i) {
      const auto t0 = Clock::now();
      layer->owner()->OnVideoNotic(i, 0, reinterpret_cast<const char*>(aus[i].data.data()),
                                   static_cast<int>(aus[i].data.size()));
      // Waiting for each frame before sending the next packet keeps queueing out of the latency.
      // It also requires one output frame per packet, with none held back for reordering.
      if (!notic->WaitFrames(++expected)) return state.SkipWithError("frame missing");
      facade_ms.push_back(std::chrono::duration<double, std::milli>(notic->last_frame - t0).count());

      const auto p0 = Clock::now();
      // The cast only satisfies the field's type. The packet has no reference-counted buffer, so
      // libavcodec copies the bytes on sending, and that copy is part of the plain time.
      pkt->data = const_cast<uint8_t*>(aus[i].data.data());
      pkt->size = static_cast<int>(aus[i].data.size());
      avcodec_send_packet(ctx, pkt);
      while (avcodec_receive_frame(ctx, frame) == 0) av_frame_unref(frame);
      plain_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p0).count());
    }
  }
  state.counters["facade_p50_ms"] = Percentile(facade_ms, 0.5);
  state.counters["plain_p50_ms"] = Percentile(plain_ms, 0.5);
  // A difference of two medians, not the median of the per-frame differences. The plain side drops
  // its frames without converting them to BGRA, so conversion falls into this figure.
  state.counters["above_plain_p50_ms"] = Percentile(facade_ms, 0.5) - Percentile(plain_ms, 0.5);
  state.counters["facade_p95_ms"] = Percentile(facade_ms, 0.95);
  phone->Uninit();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}
BENCHMARK(BM_FrameLatency)->Iterations(2)->Unit(benchmark::kMillisecond);

// CPU seconds of the process and of the threads named "Decode".
std::pair<double, double> CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // User plus system time of all the process's threads, including those that have ended.
  const double process = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  double decode = 0;
  const double tick = double(sysconf(_SC_CLK_TCK));
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string base = std::string("/proc/self/task/") + e->d_name;
      std::ifstream comm(base + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name != "Decode") continue;
      std::ifstream stat(base + "/stat");
      std::string line;
      std::getline(stat, line);
      // The thread name stands in parentheses and may itself hold spaces or parentheses, so
      // parsing starts after the last one. Skipping ") " lands on field 3, hence f starts at 3;
      // fields 14 and 15 are user and system time in clock ticks. At 100 ticks a second, 250 ticks
      // are 2.5 s.
      const auto close = line.rfind(')');
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      double utime = 0, stime = 0;
      for (int f = 3; rest >> field; ++f) {
        if (f == 14) utime = std::stod(field);
        if (f == 15) {
          stime = std::stod(field);
          break;
        }
      }
      decode += (utime + stime) / tick;
    }
    closedir(dir);
  }
  return {process, decode};
}

// Sixteen sessions in one process, each from a node of its own.
void BM_SimultaneousSessions(benchmark::State& state) {
  // Also indexes the nodes, so the argument must not exceed the 16 created below.
  const int kSessions = static_cast<int>(state.range(0));
  static Cloud cloud(16, 360, 640);
  std::vector<std::shared_ptr<FrameNotic>> notics;
  std::vector<std::shared_ptr<IKDPhoneInterface>> phones;
  for (int i = 0; i < kSessions; ++i) {
    // Each session's phone-connect names a node of its own.
    cloud.platform.SetStreamAddress("127.0.0.1", cloud.nodes[static_cast<size_t>(i)]->port());
    auto notic = std::make_shared<FrameNotic>();
    auto phone = Open(cloud, UniquePad("BENCH16-"), notic);
    if (!phone) return state.SkipWithError("session did not start");
    // Waiting here also keeps the order right: the session has its stream before the next round
    // changes the platform's address.
    if (!notic->WaitFrames(1)) {
      std::fprintf(stderr, "session %d: played %d frames %ld\n", i, int(notic->played), notic->frames);
      return state.SkipWithError("session did not play");
    }
    notics.push_back(notic);
    phones.push_back(phone);
  }
  double process = 0, decode = 0, wall = 0;
  long frames = 0;
  for (auto _ : state) {
    long f0 = 0;
    for (auto& n : notics) {
      // The frame counts keep changing while the sessions play, so each is read under its notic's
      // mutex.
      std::lock_guard<std::mutex> lock(n->mutex);
      f0 += n->frames;
    }
    const auto c0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));  // a measuring window, not a wait
    const auto c1 = CpuSeconds();
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    process += c1.first - c0.first;
    decode += c1.second - c0.second;
    long f1 = 0;
    for (auto& n : notics) {
      std::lock_guard<std::mutex> lock(n->mutex);
      f1 += n->frames;
    }
    frames += f1 - f0;
  }
  // Percent of one core: 8 CPU seconds over a 5 s window with 16 sessions give 100 * 8 / 5 / 16 =
  // 10. In the same way 2,400 frames give 30 fps per session.
  state.counters["process_cpu_pct_per_session"] = 100.0 * process / wall / kSessions;
  state.counters["decode_thread_cpu_pct_per_session"] = 100.0 * decode / wall / kSessions;
  state.counters["fps_per_session"] = double(frames) / wall / kSessions;
  for (auto& p : phones) p->Uninit();
}
// Real time is reported because the measuring thread mostly sleeps; its own CPU time would say
// nothing about the sessions.
BENCHMARK(BM_SimultaneousSessions)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
