// Video decoding through our decoder against plain libavcodec on the same
// x264 zero-latency streams (720x1280 and 1080x1920, as phones send them).
//
// A card's picture: one 360x640 4:2:0 picture made into BGRA at the card's
// size (178x316) the decoder's way (each needed source row converted at full
// width, then the BGRA rows filtered to the card's width), against scaling
// the planes first and converting at the card's size, and against the
// same-size conversion that a plain session does. Compare CPU time within
// one run.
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

#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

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

constexpr int kSrcW = 360, kSrcH = 640, kCardW = 178, kCardH = 316;

struct I420 {
  std::vector<uint8_t> data = streams::PictureI420(kSrcW, kSrcH, 0);
  const uint8_t* y() const { return data.data(); }
  const uint8_t* u() const { return y() + kSrcW * kSrcH; }
  const uint8_t* v() const { return u() + (kSrcW / 2) * (kSrcH / 2); }
};

// The decoder as a card uses it: BGRA at the card's size, aspect kept.
void BM_CardPictureDecoderShrink(benchmark::State& state) {
  streams::VideoSpec spec;
  spec.width = kSrcW;
  spec.height = kSrcH;
  spec.frames = 30;
  spec.gop = 30;
  const auto& units = streams::Video(spec);
  auto dec = codec_interface::ICodecInterface::Create(codec_interface::AV_CODEC_TYPE_H264DEC);
  codec_interface::CodecInitParam param{};
  param.video.ePixelFormat = codec_interface::PIX_FMT_BGRA;
  param.video.nDstWidth = state.range(0) != 0 ? kCardW : 0;
  param.video.nDstHeight = state.range(0) != 0 ? 336 : 0;
  param.video.bKeepAspectRatio = true;
  if (dec->Init(codec_interface::AV_CODEC_TYPE_H264DEC, param) != 0) {
    state.SkipWithError("Init failed");
    return;
  }
  codec_interface::CVideoDecodeOutParam out;
  for (auto _ : state) {
    for (const auto& au : units) {
      if (dec->Decode(au.data.data(), static_cast<int>(au.data.size()), out) < 0) {
        state.SkipWithError("Decode failed");
        return;
      }
      benchmark::DoNotOptimize(out.data[0].data[0]);
    }
  }
  SetCounters(state, units.size(), 0);
  state.SetLabel(state.range(0) != 0 ? "178x316 BGRA" : "360x640 BGRA (plain)");
}

// The conversion alone, as the decoder's shrink does it: the rows it needs
// converted at full width, then filtered along.
void BM_CardShrinkRowsThenScale(benchmark::State& state) {
  const I420 src;
  std::vector<uint8_t> rows(size_t{kSrcW} * 4 * 16), out(size_t{kCardW} * kCardH * 4);
  for (auto _ : state) {
    for (int first = 0; first < kCardH; first += 16) {
      const int count = std::min(16, kCardH - first);
      for (int k = 0; k < count; ++k) {
        const int i = first + k;
        const int sy = std::min(kSrcH - 1, (2 * i + 1) * kSrcH / (2 * kCardH));
        libyuv::I420ToARGB(src.y() + sy * kSrcW, 0, src.u() + (sy / 2) * (kSrcW / 2), 0,
                           src.v() + (sy / 2) * (kSrcW / 2), 0, rows.data() + size_t{kSrcW} * 4 * k, kSrcW * 4, kSrcW,
                           1);
      }
      libyuv::ARGBScale(rows.data(), kSrcW * 4, kSrcW, count, out.data() + size_t{kCardW} * 4 * first, kCardW * 4,
                        kCardW, count, libyuv::kFilterLinear);
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// The other order: the planes scaled first, converted at the card's size
// (fewer pixels converted, but libyuv's plane scaler costs more than the
// conversion it saves).
void BM_CardShrinkPlanesThenConvert(benchmark::State& state) {
  const I420 src;
  constexpr int cw = (kCardW + 1) / 2, ch = (kCardH + 1) / 2;
  std::vector<uint8_t> planes(size_t{kCardW} * kCardH + 2 * size_t{cw} * ch), out(size_t{kCardW} * kCardH * 4);
  uint8_t* y = planes.data();
  uint8_t* u = y + kCardW * kCardH;
  uint8_t* v = u + cw * ch;
  for (auto _ : state) {
    libyuv::I420Scale(src.y(), kSrcW, src.u(), kSrcW / 2, src.v(), kSrcW / 2, kSrcW, kSrcH, y, kCardW, u, cw, v, cw,
                      kCardW, kCardH, libyuv::kFilterLinear);
    libyuv::I420ToARGB(y, kCardW, u, cw, v, cw, out.data(), kCardW * 4, kCardW, kCardH);
    benchmark::DoNotOptimize(out.data());
  }
}

// A plain session's conversion of the same picture at its own size.
void BM_SameSizeConvert(benchmark::State& state) {
  const I420 src;
  std::vector<uint8_t> out(size_t{kSrcW} * kSrcH * 4);
  for (auto _ : state) {
    libyuv::I420ToARGB(src.y(), kSrcW, src.u(), kSrcW / 2, src.v(), kSrcW / 2, out.data(), kSrcW * 4, kSrcW, kSrcH);
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(BM_CardShrinkRowsThenScale)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CardShrinkPlanesThenConvert)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SameSizeConvert)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CardPictureDecoderShrink)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurDecoder)->Args({720, 1280})->Args({1080, 1920})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainLibavcodec)->Args({720, 1280})->Args({1080, 1920})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
