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
#include "testing/streams/streams.h"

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

using streams::ToneShare;

}  // namespace kdtest
