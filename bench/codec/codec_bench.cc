// Video decoding through our decoder against plain libavcodec on the same
// x264 zero-latency streams (720x1280 and 1080x1920, as phones send them).
//
// Each iteration decodes the whole stream from its first key frame. The
// "per_frame" counter is the time per picture; "delay_frames" is the most
// packets that were in the decoder without their picture having come out
// (0 means every picture leaves with the packet that completes it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "sdk/codec/codec.h"
#include "testing/streams/streams.h"

namespace {

const std::vector<streams::AccessUnit>& StreamOf(int width, int height) {
  streams::VideoSpec spec;
  spec.width = width;
  spec.height = height;
  spec.fps = 30;
  spec.frames = 90;
  spec.gop = 60;
  spec.bitrate = width * height * 4;  // about 3.7 and 8.3 Mbit/s
  return streams::Video(spec);
}

void SetCounters(benchmark::State& state, size_t frames, int delay) {
  state.counters["per_frame"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
  state.counters["delay_frames"] = delay;
}

void BM_OurDecoder(benchmark::State& state) {
  const auto& units = StreamOf(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto dec = codec_interface::ICodecInterface::Create(codec_interface::AV_CODEC_TYPE_H264DEC);
  codec_interface::CodecInitParam param{};
  if (dec->Init(codec_interface::AV_CODEC_TYPE_H264DEC, param) != 0) {
    state.SkipWithError("Init failed");
    return;
  }
  codec_interface::CVideoDecodeOutParam out;
  int delay = 0;
  for (auto _ : state) {
    int pending = 0;
    for (const auto& au : units) {
      const int n = dec->Decode(au.data.data(), static_cast<int>(au.data.size()), out);
      if (n < 0) {
        state.SkipWithError("Decode failed");
        return;
      }
      pending += 1 - n;
      delay = std::max(delay, pending);
      benchmark::DoNotOptimize(out.data[0].data[0]);
    }
  }
  SetCounters(state, units.size(), delay);
}

void BM_PlainLibavcodec(benchmark::State& state) {
  const auto& units = StreamOf(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // libavcodec's defaults: one thread, no parser, packets as they come.
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    state.SkipWithError("avcodec_open2 failed");
    return;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int delay = 0;
  for (auto _ : state) {
    int pending = 0;
    for (const auto& au : units) {
      pkt->data = const_cast<uint8_t*>(au.data.data());
      pkt->size = static_cast<int>(au.data.size());
      if (avcodec_send_packet(ctx, pkt) < 0) {
        state.SkipWithError("send failed");
        break;
      }
      ++pending;
      while (avcodec_receive_frame(ctx, frame) == 0) {
        --pending;
        benchmark::DoNotOptimize(frame->data[0]);
        av_frame_unref(frame);
      }
      delay = std::max(delay, pending);
    }
  }
  SetCounters(state, units.size(), delay);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}

}  // namespace

BENCHMARK(BM_OurDecoder)->Args({720, 1280})->Args({1080, 1920})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainLibavcodec)->Args({720, 1280})->Args({1080, 1920})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
