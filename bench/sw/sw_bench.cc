// The player's cost per picture of a 720x1280 stream (decode on its thread
// and conversion into the display's buffer) against the baseline: plain
// libavcodec decode plus one sws_scale to BGRA of the same units.
//
// Both are CPU time of the thread doing the work: the player's decode thread
// (its clock read from inside the display) and this thread for the baseline.
// The two paths take turns, round after round: the node streams the loop of
// pictures to the player (resumed at its key unit), the stream is paused,
// then the baseline decodes and converts the same loop. Reported: median
// per-picture cost of each, and the median, lowest and highest ratio of the
// rounds. The target is a ratio of at most 1.2.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "platform/sw/sw.h"
#include "testing/streams/streams.h"
#include "testing/sw_node/sw_node.h"
#include "testing/test_ca/test_ca.h"

namespace {

constexpr int kWidth = 720, kHeight = 1280, kPictures = 60, kRounds = 7;

double CpuMs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

class CountingDisplay : public VideoDisplayWinBase {
 public:
  void onFrameReady() override {
    if (!have_clock_) {
      pthread_getcpuclockid(pthread_self(), &clock_);
      have_clock_ = true;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  bool WaitCount(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= n; });
  }
  double DecoderCpuMs() { return have_clock_ ? CpuMs(clock_) : 0.0; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  std::atomic<bool> have_clock_{false};
  clockid_t clock_{};
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_PlayerAgainstDecodeAndScale(benchmark::State& state) {
  SWRuntime::getInstance()->setCaFile(vxtest::GetTestCa().ca_file.c_str());
  SWRuntime::getInstance()->init(1, "/tmp");
  vxtest::SwNode::Options o;
  o.width = kWidth;
  o.height = kHeight;
  o.fps = 60;
  o.frames = kPictures;
  vxtest::SwNode node(o);
  if (!node.Start()) return state.SkipWithError("node did not start");
  streams::VideoSpec spec;
  spec.width = kWidth;
  spec.height = kHeight;
  spec.fps = 60;
  spec.frames = kPictures;
  spec.gop = kPictures;
  const auto& units = streams::Video(spec);

  CountingDisplay display;
  display.setDstFormat(-1, kWidth, kHeight, 0);
  SWDataSourceListener listener;
  auto player = std::make_shared<SWPlayer>();
  player->setDisplay(&display);
  auto source = std::make_shared<SWDataSource>(player->getId(), &listener);
  player->setDataSource(source);
  const std::string session = node.IssueSession("BENCH");
  source->setLoginParams(node.ip().c_str(), static_cast<unsigned short>(node.port()), 1, session.c_str(), "BENCH", 0);
  source->setPlayParams("", -1, 0, 0, 0, 0, 0, 0, -1, -1, 0, 2, 0);
  if (player->start() != 0 || !display.WaitCount(1)) return state.SkipWithError("player did not start");
  const int conn = node.LoggedIn().at(0);
  source->screenCast(0);
  node.WaitFor([&] { return node.Stream(conn).paused; });

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<uint8_t> bgra(static_cast<size_t>(kWidth) * kHeight * 4);
  SwsContext* sws = nullptr;
  clockid_t self_clock;
  pthread_getcpuclockid(pthread_self(), &self_clock);

  std::vector<double> player_ms, plain_ms, ratio;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // The player's turn.
      const int before = display.Count();
      const double cpu0 = display.DecoderCpuMs();
      source->screenCast(3);
      if (!display.WaitCount(before + kPictures)) return state.SkipWithError("pictures stopped");
      const double cpu1 = display.DecoderCpuMs();
      const int shown = display.Count() - before;
      source->screenCast(0);
      node.WaitFor([&] { return node.Stream(conn).paused; });
      player_ms.push_back((cpu1 - cpu0) / shown);

      // The baseline's turn, on the same units.
      const double b0 = CpuMs(self_clock);
      int pictures = 0;
      for (const auto& au : units) {
        pkt->data = const_cast<uint8_t*>(au.data.data());
        pkt->size = static_cast<int>(au.data.size());
        if (avcodec_send_packet(ctx, pkt) < 0) continue;
        while (avcodec_receive_frame(ctx, frame) == 0) {
          sws = sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                     kWidth, kHeight, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
          uint8_t* dst[4] = {bgra.data(), nullptr, nullptr, nullptr};
          int stride[4] = {kWidth * 4, 0, 0, 0};
          sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
          benchmark::DoNotOptimize(bgra.data());
          av_frame_unref(frame);
          ++pictures;
        }
      }
      plain_ms.push_back((CpuMs(self_clock) - b0) / std::max(1, pictures));
      ratio.push_back(player_ms.back() / plain_ms.back());
    }
  }
  state.counters["player_ms"] = Median(player_ms);
  state.counters["plain_ms"] = Median(plain_ms);
  state.counters["ratio_median"] = Median(ratio);
  state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
  std::printf("per picture: player %.3f ms, decode+scale %.3f ms; ratio median %.3f (%.3f .. %.3f) over %zu rounds\n",
              Median(player_ms), Median(plain_ms), Median(ratio), state.counters["ratio_min"].value,
              state.counters["ratio_max"].value, ratio.size());
  player->stop();
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}

}  // namespace

BENCHMARK(BM_PlayerAgainstDecodeAndScale)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
