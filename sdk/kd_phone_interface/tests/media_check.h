// Checks on what redirection sends: the size in H.264 parameter sets, the
// pictures decoded from data units, Opus decoded back to PCM, and how much
// of a signal's energy sits at one frequency.
#pragma once

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sdk/codec/codec.h"

namespace kdtest {

// Luma size of the sequence parameter set that `sets` begins with (Annex B).
inline std::pair<int, int> SpsSize(const std::string& sets) {
  std::vector<uint8_t> bytes(sets.begin(), sets.end());
  codec_interface::h264_sps_data sps{};
  if (!codec_interface::ICodecInterface::H264DecodeSeqParameterSet(
          bytes.data(), static_cast<unsigned>(bytes.size()), sps))
    return {-1, -1};
  return {sps.width, sps.height};
}

// Sizes of the pictures decoded from H.264 units in order (the first
// carries its parameter sets in-band).
inline std::vector<std::pair<int, int>> DecodeH264Sizes(const std::vector<std::string>& units) {
  namespace cdc = codec_interface;
  auto dec = cdc::ICodecInterface::Create(cdc::AV_CODEC_TYPE_H264DEC);
  cdc::CodecInitParam p;
  std::memset(&p, 0, sizeof p);
  p.video.ePixelFormat = cdc::PIX_FMT_YUV420P;
  std::vector<std::pair<int, int>> sizes;
  if (dec->Init(cdc::AV_CODEC_TYPE_H264DEC, p) != 0) return sizes;
  for (const auto& u : units) {
    cdc::CVideoDecodeOutParam out;
    if (dec->Decode(reinterpret_cast<const uint8_t*>(u.data()), static_cast<int>(u.size()), out) > 0)
      sizes.emplace_back(out.nWidth, out.nHeight);
  }
  return sizes;
}

// Opus packets at 48000 Hz decoded to interleaved 16-bit PCM; empty when a
// packet does not decode.
inline std::vector<int16_t> DecodeOpus(const std::vector<std::string>& packets, int channels) {
  namespace cdc = codec_interface;
  auto dec = cdc::ICodecInterface::Create(cdc::AV_CODEC_TYPE_OPUSDEC);
  cdc::CodecInitParam p;
  std::memset(&p, 0, sizeof p);
  p.audio.nSrcSampleRate = p.audio.nDstSampleRate = 48000;
  p.audio.nSrcChannels = p.audio.nDstChannels = channels;
  p.audio.eSrcSampleFormat = cdc::SAMPLE_FMT_NONE;
  p.audio.eDstSampleFormat = cdc::SAMPLE_FMT_S16;
  std::vector<int16_t> pcm;
  if (dec->Init(cdc::AV_CODEC_TYPE_OPUSDEC, p) != 0) return {};
  for (const auto& pk : packets) {
    cdc::CAudioDecodeOutParam out;
    if (dec->Decode(reinterpret_cast<const uint8_t*>(pk.data()), static_cast<int>(pk.size()), out) < 0)
      return {};
    for (int i = 0; i < out.count; ++i) {
      const auto* s = reinterpret_cast<const int16_t*>(out.data[i].data);
      pcm.insert(pcm.end(), s, s + out.data[i].size / 2);
    }
  }
  return pcm;
}

// Share of the first channel's energy at `hz` (1 for a pure tone there,
// near 0 elsewhere), over whole 25 ms blocks.
inline double ToneShare(const std::vector<int16_t>& pcm, int channels, int rate, double hz) {
  const size_t frames = pcm.size() / static_cast<size_t>(channels);
  const size_t block = static_cast<size_t>(rate / 40);
  if (frames < block) return 0;
  const size_t n = frames - frames % block;
  double c = 0, s = 0, energy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double v = pcm[i * static_cast<size_t>(channels)];
    const double a = 2 * M_PI * hz * static_cast<double>(i) / rate;
    c += v * std::cos(a);
    s += v * std::sin(a);
    energy += v * v;
  }
  return energy == 0 ? 0 : 2 * (c * c + s * s) / (static_cast<double>(n) * energy);
}

}  // namespace kdtest
