// What handing frames to the program costs on top of decoding them.
//
//   frame_cost_bench [cost] [first] [late] [sessions N WxH] ...
//                                   (no argument: cost first late, then
//                                    sessions 32 360x640 and 4 1080x1920)
//
// cost      CPU time per frame of five paths over the same H.264 packets,
//           interleaved packet by packet (the order rotates): plain
//           libavcodec decode; plain decode plus one conversion to BGRA with
//           libyuv; the same with swscale; the SDK's StartOut path from the
//           data layer's video notice to the return of the program's
//           OnVideoNotic (CPU of the calling thread plus the session's
//           Decode thread); and a bare hand-over to another thread and back,
//           the part of the SDK's path that no single-thread decode has.
//           360x640, 720x1280 and 1080x1920; ratios per pass, median and
//           range over the passes.
// first     From the first video packet (handed over right after StartOut)
//           to the first OnVideoNotic, fresh sessions, wall clock.
// late      A cached session of 720x1280 at 30 fps against fake_cloud in
//           another process: frames of the first second after the first
//           picture that come one frame interval or more after their time.
// sessions  N sessions of WxH at 30 fps against fake_cloud in another
//           process: CPU of this process in cores (beside it, the same
//           stream decoded and converted on one thread at the same frame
//           rate), frames per second of the slowest session, resident memory
//           per session.
//
// The fakes run as build/bin/fake_cloud, found next to this program.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}
#include <libyuv/convert_argb.h>

#include "bench/common/cloud_process.h"
#include "bench/kd_phone_interface/counting_notic.h"
#include "sdk/kd_phone_interface/phone_control.h"
#include "sdk/kd_phone_interface/tests/fake_data_layer.h"
#include "testing/streams/streams.h"

namespace {

using Clock = std::chrono::steady_clock;
using kd_phone_interface::IKDPhoneInterface;
using vxbench::CloudProcess;
namespace cdc = codec_interface;

double Seconds(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
double ThreadCpu() { return Seconds(CLOCK_THREAD_CPUTIME_ID); }
// The CPU clock of another thread of this process, by its kernel id.
clockid_t ThreadClockOf(pid_t tid) { return clockid_t((~unsigned(tid)) << 3) | 6; }
double ProcessCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
double RssMb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

struct Summary {
  double median, lo, hi;
};
Summary Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0, 0};
  const size_t n = v.size();
  const double med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {med, v.front(), v.back()};
}
void PrintRatio(const char* name, const std::vector<double>& v) {
  const Summary s = Summarise(v);
  std::printf("  %-34s %.3f  [%.3f .. %.3f]\n", name, s.median, s.lo, s.hi);
}

const std::vector<streams::AccessUnit>& StreamOf(int w, int h, int frames = 90) {
  streams::VideoSpec spec;
  spec.width = w;
  spec.height = h;
  spec.fps = 30;
  spec.frames = frames;
  spec.gop = 60;
  spec.bitrate = w * h * 4;  // 0.9, 3.7 and 8.3 Mbit/s
  return streams::Video(spec);
}

// ---- the program's side ----

using Notic = bench_phone::CountingNotic;

// A session over the in-process data layer stand-in: the bench hands it the
// packets itself, as the data layer would.
struct LocalSession {
  std::shared_ptr<kdtest::FakeDataLayer> layer;
  std::shared_ptr<Notic> notic = std::make_shared<Notic>();
  std::shared_ptr<IKDPhoneInterface> phone;

  bool Open(int w, int h) {
    kd_phone_interface::SetDataFactoryForTest([this] { return layer = std::make_shared<kdtest::FakeDataLayer>(); });
    phone = IKDPhoneInterface::CreateKDPhone();
    notic->phone = phone;
    kd_phone_interface::KdDataParam data;
    std::snprintf(data.userId, sizeof data.userId, "u");
    std::snprintf(data.accessKey, sizeof data.accessKey, "a");
    std::snprintf(data.secretKey, sizeof data.secretKey, "s");
    std::snprintf(data.padCode, sizeof data.padCode, "BENCH");
    kd_phone_interface::KdOutParam out;
    out.renderInWindow = false;
    out.outPixelFormat = cdc::PIX_FMT_BGRA;
    out.sdkPlaysAudio = false;
    out.audioOff = true;
    out.decodeMode = 2;
    const bool ok = phone->Init(notic, &data, nullptr, nullptr, &out) == 0 && phone->Start() == 0;
    kd_phone_interface::SetDataFactoryForTest(nullptr);
    if (!ok) return false;
    // The play result; the callback answers it with StartOut.
    layer->owner()->OnPlayNotic(0, "", 264, w * h * 4, 30, w, h, 1, 48000, 2);
    return notic->WaitPlayed();
  }
  void Push(const streams::AccessUnit& au) {
    layer->owner()->OnVideoNotic(0, 0, reinterpret_cast<const char*>(au.data.data()), static_cast<int>(au.data.size()));
  }
  ~LocalSession() {
    if (phone) phone->Uninit();
  }
};

// Plain libavcodec with the SDK's decoder settings (one thread, low delay),
// optionally converting each picture to BGRA into one kept buffer.
class PlainPath {
 public:
  enum Convert { kNone, kLibyuv, kSwscale };
  // swscale's same-size converter writes up to 32 bytes past the picture.
  PlainPath(Convert convert, int w, int h) : convert_(convert), bgra_(size_t(w) * h * 4 + 64, 1) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx_, codec, nullptr);
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~PlainPath() {
    sws_freeContext(sws_);
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }
  void Run(const streams::AccessUnit& au) {
    pkt_->data = const_cast<uint8_t*>(au.data.data());
    pkt_->size = static_cast<int>(au.data.size());
    avcodec_send_packet(ctx_, pkt_);
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      const int w = frame_->width, h = frame_->height;
      uint8_t* dst = bgra_.data();
      if (convert_ == kLibyuv) {
        libyuv::I420ToARGB(frame_->data[0], frame_->linesize[0], frame_->data[1], frame_->linesize[1],
                           frame_->data[2], frame_->linesize[2], dst, w * 4, w, h);
      } else if (convert_ == kSwscale) {
        if (sws_ == nullptr)
          sws_ = sws_getContext(w, h, static_cast<AVPixelFormat>(frame_->format), w, h, AV_PIX_FMT_BGRA, SWS_LANCZOS,
                                nullptr, nullptr, nullptr);
        uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
        int lines[4] = {w * 4, 0, 0, 0};
        sws_scale(sws_, frame_->data, frame_->linesize, 0, h, planes, lines);
      }
      sink_ += convert_ == kNone ? frame_->data[0][0] : dst[0];
      av_frame_unref(frame_);
    }
  }

 private:
  Convert convert_;
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwsContext* sws_ = nullptr;
  std::vector<uint8_t> bgra_;
  unsigned sink_ = 0;
};

void PinToThisCpu(std::initializer_list<pid_t> tids) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(sched_getcpu(), &set);
  for (pid_t tid : tids) sched_setaffinity(tid, sizeof set, &set);
}

// Handing a unit of work to another thread and hearing back, as the SDK's
// path does once a frame (the data layer's thread to the Decode thread, the
// Decode thread to the program's waiting thread), with nothing done in
// between: what any decoding on a thread of its own costs beyond decoding.
class HandOver {
 public:
  HandOver() : thread_([this] { Run(); }) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return tid_ != 0; });
  }
  ~HandOver() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void RoundTrip() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++sent_;
    }
    cv_.notify_all();
    std::unique_lock<std::mutex> lock(back_mutex_);
    back_cv_.wait(lock, [&] { return done_ == sent_seen(); });
  }
  pid_t tid() const { return tid_; }

 private:
  long sent_seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  void Run() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tid_ = static_cast<pid_t>(syscall(SYS_gettid));
    }
    cv_.notify_all();
    long handled = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
      if (!cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return quit_ || sent_ > handled; })) continue;
      if (quit_) break;
      handled = sent_;
      lock.unlock();
      {
        std::lock_guard<std::mutex> back(back_mutex_);
        done_ = handled;
      }
      back_cv_.notify_all();
      lock.lock();
    }
  }
  std::mutex mutex_, back_mutex_;
  std::condition_variable cv_, back_cv_;
  long sent_ = 0, done_ = 0;
  bool quit_ = false;
  pid_t tid_ = 0;
  std::thread thread_;
};

void CostAt(int w, int h) {
  const auto& aus = StreamOf(w, h);
  LocalSession sdk;
  if (!sdk.Open(w, h)) {
    std::printf("%dx%d: the session did not open\n", w, h);
    return;
  }
  PlainPath plain(PlainPath::kNone, w, h), with_yuv(PlainPath::kLibyuv, w, h), with_sws(PlainPath::kSwscale, w, h);
  HandOver handover;
  constexpr int kPasses = 12;  // the first warms up and is not counted
  std::vector<double> r_sdk_plain, r_sdk_yuv, r_sdk_sws, r_yuv_plain, r_sws_plain, r_sdk_yuv_handover;
  std::vector<double> ms_plain, ms_yuv, ms_sws, ms_sdk, ms_handover;
  long expected = 0;
  double decode_clock_prev = -1;
  for (int pass = 0; pass < kPasses; ++pass) {
    double t_plain = 0, t_yuv = 0, t_sws = 0, t_sdk_caller = 0, t_handover_caller = 0;
    const double handover_start = Seconds(ThreadClockOf(handover.tid()));
    double decode_start = decode_clock_prev;
    for (size_t i = 0; i < aus.size(); ++i) {
      const auto& au = aus[i];
      for (int k = 0; k < 5; ++k) {
        switch ((k + int(i)) % 5) {
          case 4: {
            const double t0 = ThreadCpu();
            handover.RoundTrip();
            t_handover_caller += ThreadCpu() - t0;
            break;
          }
          case 0: {
            const double t0 = ThreadCpu();
            plain.Run(au);
            t_plain += ThreadCpu() - t0;
            break;
          }
          case 1: {
            const double t0 = ThreadCpu();
            with_yuv.Run(au);
            t_yuv += ThreadCpu() - t0;
            break;
          }
          case 2: {
            const double t0 = ThreadCpu();
            with_sws.Run(au);
            t_sws += ThreadCpu() - t0;
            break;
          }
          case 3: {
            const double t0 = ThreadCpu();
            sdk.Push(au);
            t_sdk_caller += ThreadCpu() - t0;
            if (!sdk.notic->WaitFrames(++expected)) {
              std::printf("%dx%d: frame %ld missing\n", w, h, expected);
              return;
            }
            if (decode_start < 0) {
              // The Decode thread's clock from its first frame on; that
              // frame is part of the warm-up pass. Every compared thread
              // runs on this thread's processor: they take turns, and none
              // pays for sharing a core with other work that another does not.
              PinToThisCpu({0, sdk.notic->decode_tid, handover.tid()});
              decode_start = Seconds(ThreadClockOf(sdk.notic->decode_tid));
            }
            break;
          }
        }
      }
    }
    // The Decode thread has returned from the pass's last callback; its
    // clock now, chained from pass to pass, holds every frame's whole work.
    const double decode_end = Seconds(ThreadClockOf(sdk.notic->decode_tid));
    const double t_sdk = t_sdk_caller + (decode_end - decode_start);
    const double t_handover = t_handover_caller + (Seconds(ThreadClockOf(handover.tid())) - handover_start);
    decode_clock_prev = decode_end;
    if (pass == 0) continue;
    const double n = double(aus.size());
    ms_plain.push_back(t_plain / n * 1e3);
    ms_yuv.push_back(t_yuv / n * 1e3);
    ms_sws.push_back(t_sws / n * 1e3);
    ms_sdk.push_back(t_sdk / n * 1e3);
    ms_handover.push_back(t_handover / n * 1e3);
    r_sdk_yuv_handover.push_back(t_sdk / (t_yuv + t_handover));
    r_sdk_plain.push_back(t_sdk / t_plain);
    r_sdk_yuv.push_back(t_sdk / t_yuv);
    r_sdk_sws.push_back(t_sdk / t_sws);
    r_yuv_plain.push_back(t_yuv / t_plain);
    r_sws_plain.push_back(t_sws / t_plain);
  }
  std::printf("%dx%d, %zu frames x %d passes, CPU ms per frame median [min .. max]:\n", w, h, aus.size(),
              kPasses - 1);
  for (auto [name, v] : {std::pair{"plain decode", &ms_plain}, {"decode + libyuv BGRA", &ms_yuv},
                         {"decode + swscale BGRA", &ms_sws}, {"SDK StartOut path", &ms_sdk},
                         {"thread hand-over alone", &ms_handover}}) {
    const Summary s = Summarise(*v);
    std::printf("  %-34s %.3f  [%.3f .. %.3f]\n", name, s.median, s.lo, s.hi);
  }
  std::printf(" ratios per pass, median [min .. max]:\n");
  PrintRatio("SDK / plain decode", r_sdk_plain);
  PrintRatio("SDK / (decode + libyuv BGRA)", r_sdk_yuv);
  PrintRatio("SDK / (decode + swscale BGRA)", r_sdk_sws);
  PrintRatio("SDK / (decode + libyuv + hand-over)", r_sdk_yuv_handover);
  PrintRatio("(decode + libyuv) / plain", r_yuv_plain);
  PrintRatio("(decode + swscale) / plain", r_sws_plain);
  std::fflush(stdout);
}

void FirstFrame(int w, int h, int repeats) {
  const auto& aus = StreamOf(w, h, 2);
  std::vector<double> ms;
  for (int r = 0; r < repeats; ++r) {
    LocalSession s;
    if (!s.Open(w, h)) return (void)std::printf("%dx%d: the session did not open\n", w, h);
    const auto t0 = Clock::now();
    s.Push(aus[0]);
    if (!s.notic->WaitFrames(1)) return (void)std::printf("%dx%d: no first frame\n", w, h);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // The first session pays for what the process does once (code and fresh
  // memory faulted in); it is shown on its own.
  const Summary s = Summarise(std::vector<double>(ms.begin() + 1, ms.end()));
  std::printf("first packet to first OnVideoNotic at %dx%d: this run's first session %.1f ms; the %d after it: median "
              "%.1f ms [%.1f .. %.1f]\n",
              w, h, ms[0], repeats - 1, s.median, s.lo, s.hi);
  std::fflush(stdout);
}

// ---- against fake_cloud in another process ----

std::shared_ptr<IKDPhoneInterface> OpenRemote(const CloudProcess& cloud, const std::string& pad,
                                              const std::shared_ptr<Notic>& notic) {
  kd_phone_interface::KdDataParam data;
  kd_phone_interface::KdSysParam sys;
  kd_phone_interface::KdOutParam out;
  vxbench::FillCloudSession(cloud, pad, data, sys, out);
  auto phone = IKDPhoneInterface::CreateKDPhone();
  notic->phone = phone;
  if (phone->Init(notic, &data, nullptr, &sys, &out) != 0 || phone->Start() != 0) {
    phone->Uninit();
    return nullptr;
  }
  return phone;
}

std::string UniquePad(const char* prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + std::to_string(getpid()) + "-" + std::to_string(n++) + "-" +
         std::to_string(Clock::now().time_since_epoch().count());
}

void LateFrames(int repeats) {
  CloudProcess cloud;
  if (!cloud.Start({"--size", "720x1280", "--fps", "30"})) return (void)std::printf("late: fake_cloud did not start\n");
  setenv("VANTORIX_CA_FILE", cloud.Get("ca_file").c_str(), 1);
  const std::string pad = UniquePad("BENCH-LATE-");
  {  // the first session fills the session cache
    auto notic = std::make_shared<Notic>();
    auto phone = OpenRemote(cloud, pad, notic);
    if (!phone || !notic->WaitFrames(1)) return (void)std::printf("late: the first session did not play\n");
    phone->Uninit();
  }
  const double interval_ms = 1000.0 / 30;
  std::vector<double> late_counts, worst;
  for (int r = 0; r < repeats; ++r) {
    auto notic = std::make_shared<Notic>();
    notic->record_times = true;
    auto phone = OpenRemote(cloud, pad, notic);
    if (!phone || !notic->WaitFrames(31)) return (void)std::printf("late: the cached session did not play\n");
    phone->Uninit();
    std::lock_guard<std::mutex> lock(notic->mutex);
    int late = 0;
    double most = 0;
    for (size_t k = 1; k <= 30; ++k) {
      const double behind =
          std::chrono::duration<double, std::milli>(notic->times[k] - notic->times[0]).count() - double(k) * interval_ms;
      most = std::max(most, behind);
      if (behind >= interval_ms) ++late;
    }
    late_counts.push_back(late);
    worst.push_back(most);
  }
  const Summary l = Summarise(late_counts), wst = Summarise(worst);
  std::printf("late: 720x1280 cached session, first second after the first picture (%d sessions):\n", repeats);
  std::printf("  frames one interval or more late  median %.0f [%.0f .. %.0f]\n", l.median, l.lo, l.hi);
  std::printf("  most behind its time (ms)         median %.1f [%.1f .. %.1f]\n", wst.median, wst.lo, wst.hi);
  std::fflush(stdout);
}

void Sessions(int count, int w, int h) {
  CloudProcess cloud;
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  if (!cloud.Start({"--size", size, "--fps", "30"})) return (void)std::printf("sessions: fake_cloud did not start\n");
  setenv("VANTORIX_CA_FILE", cloud.Get("ca_file").c_str(), 1);
  // Memory per session: what the sessions after the first add (the first
  // also pays for what the process sets up once).
  double rss_first = 0;
  std::vector<std::shared_ptr<Notic>> notics;
  std::vector<std::shared_ptr<IKDPhoneInterface>> phones;
  for (int i = 0; i < count; ++i) {
    auto notic = std::make_shared<Notic>();
    auto phone = OpenRemote(cloud, UniquePad("BENCH-WALL-"), notic);
    if (!phone || !notic->WaitFrames(1)) {
      std::printf("sessions: session %d of %d did not play\n", i + 1, count);
      for (auto& p : phones) p->Uninit();
      if (phone) phone->Uninit();
      return;
    }
    notics.push_back(notic);
    phones.push_back(phone);
    if (i == 0) {
      notic->WaitFrames(30);
      rss_first = RssMb();
    }
  }
  // Settle, then measure windows of 5 s (a measuring window, not a wait).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<double> cores, min_fps;
  double rss = 0;
  for (int window = 0; window < 3; ++window) {
    std::vector<long> f0;
    for (auto& n : notics) f0.push_back(n->Frames());
    const double c0 = ProcessCpu();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    cores.push_back((ProcessCpu() - c0) / wall);
    double least = 1e9;
    for (size_t i = 0; i < notics.size(); ++i) least = std::min(least, double(notics[i]->Frames() - f0[i]) / wall);
    min_fps.push_back(least);
    rss = std::max(rss, RssMb());
  }
  for (auto& p : phones) p->Uninit();
  // The floor: the same stream as fake_cloud sends it, decoded and converted
  // on this thread alone, at the wall's frame rate.
  streams::VideoSpec spec;
  spec.width = w;
  spec.height = h;
  spec.fps = 30;
  spec.frames = 60;
  spec.gop = 60;
  const auto& aus = streams::Video(spec);
  PlainPath floor_path(PlainPath::kLibyuv, w, h);
  std::vector<double> floor_cores;
  for (int pass = 0; pass < 6; ++pass) {
    const double t0 = ThreadCpu();
    for (const auto& au : aus) floor_path.Run(au);
    if (pass > 0) floor_cores.push_back((ThreadCpu() - t0) / double(aus.size()) * 30.0 * count);
  }
  const Summary c = Summarise(cores), f = Summarise(min_fps), fl = Summarise(floor_cores);
  std::printf("sessions: %d of %s at 30 fps, 3 windows of 5 s:\n", count, size.c_str());
  std::printf("  CPU of this process (cores)        median %.3f [%.3f .. %.3f]\n", c.median, c.lo, c.hi);
  std::printf("  plain decode + libyuv BGRA alone   median %.3f [%.3f .. %.3f]\n", fl.median, fl.lo, fl.hi);
  std::printf("  slowest session's frames/s         median %.1f [%.1f .. %.1f]\n", f.median, f.lo, f.hi);
  if (count > 1) std::printf("  resident memory per session (MB)   %.2f\n", (rss - rss_first) / (count - 1));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) args = {"cost", "first", "late", "sessions", "32", "360x640", "sessions", "4", "1080x1920"};
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "cost") {
      CostAt(360, 640);
      CostAt(720, 1280);
      CostAt(1080, 1920);
    } else if (args[i] == "first") {
      FirstFrame(1080, 1920, 12);
      FirstFrame(720, 1280, 12);
    } else if (args[i] == "late") {
      LateFrames(5);
    } else if (args[i] == "sessions" && i + 2 < args.size()) {
      int w = 0, h = 0;
      const int n = std::atoi(args[i + 1].c_str());
      if (std::sscanf(args[i + 2].c_str(), "%dx%d", &w, &h) != 2 || n < 1) return 2;
      Sessions(n, w, h);
      i += 2;
    } else {
      std::fprintf(stderr, "usage: frame_cost_bench [cost] [first] [late] [sessions N WxH]...\n");
      return 2;
    }
  }
  return 0;
}
