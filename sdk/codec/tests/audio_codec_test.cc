// Audio codecs: round trips of a tone through each codec, ADTS framing,
// frame cutting and resampling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "sdk/codec/codec.h"
#include "sdk/codec/codec_internal.h"
#include "testing/streams/streams.h"

namespace codec_interface {
namespace {

// Sends generated tones through the audio encoders and decoders and checks packet counts, sizes,
// headers and sound quality. The settings built here use SAMPLE_FMT_NONE for the compressed side:
// the target of an encoder, the source of a decoder. RoundTrip feeds PCM to an encoder and its
// packets straight to a decoder, Collect joins the decoded entries, and BestSnr scores the result
// against the tone. Loops that decode packet by packet clear the output record first, so that
// Collect sees only the entries of the latest call.
CodecInitParam AudioParam(int src_rate, int dst_rate, int src_ch, int dst_ch, int src_fmt, int dst_fmt,
                          int bitrate = 64000) {
  CodecInitParam p{};
  p.audio.nSrcSampleRate = src_rate;
  p.audio.nDstSampleRate = dst_rate;
  p.audio.nSrcChannels = src_ch;
  p.audio.nDstChannels = dst_ch;
  p.audio.eSrcSampleFormat = src_fmt;
  p.audio.eDstSampleFormat = dst_fmt;
  p.audio.nBitRate = bitrate;
  return p;
}

// Best signal-to-noise ratio (dB) of `got` against `ref` (first channel of
// interleaved S16) over lags 0..max_lag, on a middle stretch of the signal.
double BestSnr(const std::vector<int16_t>& ref, int ref_ch, const std::vector<int16_t>& got, int got_ch,
               int max_lag) {
  const size_t ref_n = ref.size() / ref_ch;
  const size_t got_n = got.size() / got_ch;
  // Counted in samples per channel; skipping the first 2048 keeps a codec's start-up out of the
  // score.
  const size_t start = 2048, len = 8192;
  // Too little sound scores -100, so a decoder that loses most of its output fails the quality
  // check instead of reading past the end.
  if (got_n < start + len + max_lag || ref_n < start + len) return -100;
  double best = -100;
  // Codecs delay their output, so the decoded signal is tried at each later position and the best
  // match counts. It is never tried earlier than the reference.
  for (int lag = 0; lag <= max_lag; ++lag) {
    double sig = 0, err = 0;
    for (size_t i = start; i < start + len; ++i) {
      const double r = ref[i * ref_ch];
      const double g = got[(i + lag) * got_ch];
      sig += r * r;
      err += (r - g) * (r - g);
    }
    // The floor on err avoids a division by zero on an exact match. 30 dB means noise at a
    // thousandth of the signal's energy.
    best = std::max(best, 10 * std::log10(sig / std::max(err, 1e-9)));
  }
  return best;
}

std::vector<int16_t> Collect(const CAudioDecodeOutParam& out) {
  std::vector<int16_t> pcm;
  for (int i = 0; i < out.count; ++i) {
    // Holds for S16 output only. Sizes are in bytes, so 3840 of them give 1920 values.
    const auto* s = reinterpret_cast<const int16_t*>(out.data[i].data);
    pcm.insert(pcm.end(), s, s + out.data[i].size / 2);
  }
  return pcm;
}

// Encodes `pcm` in chunks of `chunk` samples per channel, then decodes every
// packet (AAC: header and payload joined) with the matching decoder.
std::vector<int16_t> RoundTrip(CodecType enc_type, CodecType dec_type, int rate, int channels,
                               const std::vector<int16_t>& pcm, int chunk, int bitrate, bool join_header,
                               int* packets_out = nullptr) {
  auto enc = ICodecInterface::Create(enc_type);
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
  EXPECT_EQ(enc->Init(enc_type, AudioParam(rate, rate, channels, channels, SAMPLE_FMT_S16, SAMPLE_FMT_NONE, bitrate)),
            0);
  auto dec = ICodecInterface::Create(dec_type);
  EXPECT_EQ(dec->Init(dec_type, AudioParam(rate, rate, channels, channels, SAMPLE_FMT_NONE, SAMPLE_FMT_S16)), 0);
  std::vector<int16_t> decoded;
  int packets = 0;
  CAudioEncodeOutParam eout;
  CAudioDecodeOutParam dout;
  // pos counts interleaved values, so a step is chunk times channels; the last chunk may be
  // shorter.
  for (size_t pos = 0; pos < pcm.size(); pos += static_cast<size_t>(chunk) * channels) {
    const size_t n = std::min(pcm.size() - pos, static_cast<size_t>(chunk) * channels);
    eout.Clear();
    EXPECT_GE(enc->Encode(&pcm[pos], static_cast<int>(n * 2), eout), 0);
    for (int i = 0; i < eout.count; ++i) {
      ++packets;
      // Without join_header the range is empty and the unit starts with the payload.
      std::vector<uint8_t> unit(eout.data[i].header, eout.data[i].header + (join_header ? eout.data[i].header_size : 0));
      unit.insert(unit.end(), eout.data[i].data, eout.data[i].data + eout.data[i].size);
      dout.Clear();
      EXPECT_GE(dec->Decode(unit.data(), static_cast<int>(unit.size()), dout), 0);
      const auto got = Collect(dout);
      decoded.insert(decoded.end(), got.begin(), got.end());
    }
  }
  // The encoder is not flushed, so the decoded sound may end before the input does; BestSnr looks
  // at a middle stretch only.
  if (packets_out != nullptr) *packets_out = packets;
  return decoded;
}

// Chunks need not match a codec's frame: 480 samples are half an Opus frame of 960, and 1000 do
// not divide into AAC frames of 1024. Encoders must therefore carry samples over from call to
// call.
TEST(AudioCodec, EachCodecRoundTripsATone) {
  struct Case {
    const char* name;
    CodecType enc, dec;
    int rate, channels, chunk, bitrate;
    bool join_header;
    double min_snr;
  } cases[] = {
      {"alaw", AV_CODEC_TYPE_ALAWENC, AV_CODEC_TYPE_ALAWDEC, 8000, 1, 160, 0, false, 30},
      {"mulaw", AV_CODEC_TYPE_MULAWENC, AV_CODEC_TYPE_MULAWDEC, 8000, 1, 160, 0, false, 30},
      {"opus", AV_CODEC_TYPE_OPUSENC, AV_CODEC_TYPE_OPUSDEC, 48000, 2, 480, 64000, false, 15},
      {"speex", AV_CODEC_TYPE_SPEEXENC, AV_CODEC_TYPE_SPEEXDEC, 16000, 1, 320, 0, false, 6},
      {"aac", AV_CODEC_TYPE_AACENC, AV_CODEC_TYPE_AACDEC, 44100, 2, 1000, 128000, true, 15},
  };
  for (const auto& c : cases) {
    streams::ToneSpec tone;
    tone.sample_rate = c.rate;
    tone.channels = c.channels;
    // Long enough for the lag search even at 8 kHz: 20000 samples, where BestSnr needs 2048 + 8192
    // + 3000 = 13240.
    tone.duration_ms = 2500;
    tone.frequency = c.rate == 8000 ? 400 : 440;
    const auto& pcm = streams::TonePcm(tone);
    const auto decoded = RoundTrip(c.enc, c.dec, c.rate, c.channels, pcm, c.chunk, c.bitrate, c.join_header);
    EXPECT_GT(BestSnr(pcm, c.channels, decoded, c.channels, 3000), c.min_snr) << c.name;
  }
}

TEST(AudioCodec, OpusPacketsDecodeToOneEntryOf3840Bytes) {
  streams::ToneSpec tone;
  const auto& stream = streams::ToneOpus(tone);
  auto dec = ICodecInterface::Create(AV_CODEC_TYPE_OPUSDEC);
  ASSERT_EQ(dec->Init(AV_CODEC_TYPE_OPUSDEC, AudioParam(48000, 48000, 2, 2, SAMPLE_FMT_NONE, SAMPLE_FMT_S16)), 0);
  CAudioDecodeOutParam out;
  std::vector<int16_t> pcm;
  for (const auto& p : stream.packets) {
    out.Clear();
    ASSERT_EQ(dec->Decode(p.data.data(), static_cast<int>(p.data.size()), out), 1);
    // One 20 ms packet: 960 samples * 2 channels * 2 bytes.
    ASSERT_EQ(out.data[0].size, 3840);
    const auto got = Collect(out);
    pcm.insert(pcm.end(), got.begin(), got.end());
  }
  EXPECT_GT(BestSnr(streams::TonePcm(tone), 2, pcm, 2, 1000), 15.0);
}

TEST(AudioCodec, AacDecodesAdtsAndResamplesToTheCallersLayout) {
  streams::ToneSpec tone;  // 48 kHz stereo
  const auto& adts = streams::ToneAacAdts(tone);
  auto dec = ICodecInterface::Create(AV_CODEC_TYPE_AACDEC);
  // Mono 16 kHz out of a 48 kHz stereo stream.
  ASSERT_EQ(dec->Init(AV_CODEC_TYPE_AACDEC, AudioParam(48000, 16000, 2, 1, SAMPLE_FMT_NONE, SAMPLE_FMT_S16)), 0);
  CAudioDecodeOutParam out;
  std::vector<int16_t> pcm;
  for (const auto& p : adts.packets) {
    out.Clear();
    ASSERT_GE(dec->Decode(p.data.data(), static_cast<int>(p.data.size()), out), 0);
    const auto got = Collect(out);
    pcm.insert(pcm.end(), got.begin(), got.end());
  }
  // The reference is the same tone generated directly at 16 kHz mono, so samples can be compared
  // one to one.
  streams::ToneSpec ref = tone;
  ref.sample_rate = 16000;
  ref.channels = 1;
  // One second at 16 kHz; anything from 14400 to 17600 samples passes, which leaves room for codec
  // delay.
  EXPECT_NEAR(static_cast<double>(pcm.size()), 16000.0, 16000 * 0.1);
  EXPECT_GT(BestSnr(streams::TonePcm(ref), 1, pcm, 1, 1000), 12.0);
}

TEST(AudioCodec, AacOutputCarriesValidAdtsHeaders) {
  streams::ToneSpec tone;
  tone.sample_rate = 44100;
  const auto& pcm = streams::TonePcm(tone);
  auto enc = ICodecInterface::Create(AV_CODEC_TYPE_AACENC);
  ASSERT_EQ(enc->Init(AV_CODEC_TYPE_AACENC, AudioParam(44100, 44100, 2, 2, SAMPLE_FMT_S16, SAMPLE_FMT_NONE, 128000)),
            0);
  CAudioEncodeOutParam out;
  int packets = 0;
  // 2048 values are 1024 stereo samples, one AAC frame per call.
  for (size_t pos = 0; pos < pcm.size(); pos += 2048) {
    out.Clear();
    ASSERT_GE(enc->Encode(&pcm[pos], static_cast<int>(std::min<size_t>(2048, pcm.size() - pos) * 2), out), 0);
    for (int i = 0; i < out.count; ++i, ++packets) {
      const auto& e = out.data[i];
      ASSERT_EQ(e.header_size, 7);
      EXPECT_EQ(e.header[0], 0xFF);
      EXPECT_EQ(e.header[1], 0xF1);                   // MPEG-4, no CRC
      EXPECT_EQ(e.header[2], 0x40 | (4 << 2) | 0);    // AAC LC, 44.1 kHz, channel bits 0..
      EXPECT_EQ(e.header[3] >> 6, 2);                 // .. stereo
      // The 13-bit frame length is spread as 2, 8 and 3 bits over three bytes, and it counts the 7
      // header bytes.
      const int len = ((e.header[3] & 3) << 11) | (e.header[4] << 3) | (e.header[5] >> 5);
      EXPECT_EQ(len, e.size + 7);
      // The buffer fullness field is all ones: five bits here and six at the top of the next byte,
      // whose last two bits are 0.
      EXPECT_EQ(e.header[5] & 0x1F, 0x1F);
      EXPECT_EQ(e.header[6], 0xFC);
      ASSERT_GT(e.size, 0);
      EXPECT_NE((e.data[0] << 4 | e.data[1] >> 4), 0xFFF);  // payload without a second header
    }
  }
  // A second of sound makes about 43 frames (44100 / 1024); the lower bound allows for samples
  // still held in the encoder.
  EXPECT_GE(packets, 40);
}

TEST(AudioCodec, AdtsHeaderWriterByHand) {
  uint8_t h[8] = {};
  ASSERT_EQ(WriteADTSHeader(h, 8, 371, 44100, 2), 7);
  // The length is 371 + 7 = 378: its top two bits are 0, the middle eight are 0x2F, and the low
  // three (2) give 0x40 | 0x1F = 0x5F. The 0x80 is the channel count 2 in the top bits.
  const uint8_t want[7] = {0xFF, 0xF1, 0x50, 0x80, 0x2F, 0x5F, 0xFC};
  EXPECT_EQ(std::memcmp(h, want, 7), 0);
  // A buffer shorter than the header and a rate that ADTS has no index for both give 0.
  EXPECT_EQ(WriteADTSHeader(h, 6, 371, 44100, 2), 0);
  EXPECT_EQ(WriteADTSHeader(h, 8, 371, 45000, 2), 0);
}

TEST(AudioCodec, OpusEncoderCutsFramesAndKeepsTheRemainder) {
  auto enc = ICodecInterface::Create(AV_CODEC_TYPE_OPUSENC);
  ASSERT_EQ(enc->Init(AV_CODEC_TYPE_OPUSENC, AudioParam(48000, 48000, 2, 2, SAMPLE_FMT_S16, SAMPLE_FMT_NONE)), 0);
  streams::ToneSpec tone;
  const auto& pcm = streams::TonePcm(tone);
  CAudioEncodeOutParam out;
  // 40 ms: two frames of 960 samples.
  EXPECT_EQ(enc->Encode(pcm.data(), 1920 * 2 * 2, out), 2);
  out.Clear();
  // 30 ms: one frame, 480 samples wait; 10 ms more completes the next frame.
  EXPECT_EQ(enc->Encode(&pcm[1920 * 2], 1440 * 2 * 2, out), 1);
  out.Clear();
  // Starts at sample 1920 + 1440 = 3360, right after the previous call. The 480 samples that
  // waited and these 480 make one frame of 960.
  EXPECT_EQ(enc->Encode(&pcm[3360 * 2], 480 * 2 * 2, out), 1);
  out.Clear();
  // Not a decoder.
  CAudioDecodeOutParam dout;
  EXPECT_EQ(enc->Decode(out.data[0].data, 10, dout), -1);
}

TEST(AudioCodec, MicrophoneRateIsResampledForTheEncoder) {
  // 44.1 kHz chunks into a 48 kHz Opus encoder; 441-sample chunks convert
  // whole, 440-sample chunks wait in the input FIFO in part. Either way one
  // second of sound gives about 50 packets and a tone that decodes back.
  for (int chunk : {441, 440}) {
    streams::ToneSpec tone;
    tone.sample_rate = 44100;
    tone.duration_ms = 1000;
    const auto& pcm = streams::TonePcm(tone);
    auto enc = ICodecInterface::Create(AV_CODEC_TYPE_OPUSENC);
    ASSERT_EQ(enc->Init(AV_CODEC_TYPE_OPUSENC, AudioParam(44100, 48000, 2, 2, SAMPLE_FMT_S16, SAMPLE_FMT_NONE)), 0);
    auto dec = ICodecInterface::Create(AV_CODEC_TYPE_OPUSDEC);
    ASSERT_EQ(dec->Init(AV_CODEC_TYPE_OPUSDEC, AudioParam(48000, 48000, 2, 2, SAMPLE_FMT_NONE, SAMPLE_FMT_S16)), 0);
    CAudioEncodeOutParam out;
    CAudioDecodeOutParam dout;
    int packets = 0;
    std::vector<int16_t> decoded;
    // An incomplete last chunk is left out.
    for (size_t pos = 0; pos + chunk * 2 <= pcm.size(); pos += chunk * 2) {
      out.Clear();
      ASSERT_GE(enc->Encode(&pcm[pos], chunk * 2 * 2, out), 0);
      for (int i = 0; i < out.count; ++i, ++packets) {
        dout.Clear();
        ASSERT_EQ(dec->Decode(out.data[i].data, out.data[i].size, dout), 1);
        const auto got = Collect(dout);
        decoded.insert(decoded.end(), got.begin(), got.end());
      }
    }
    // 100 chunks of 441 become 48000 samples, or 50 frames of 960. 100 chunks of 440 become about
    // 47891, which fill only 49, hence the tolerance of 1.
    EXPECT_NEAR(packets, 50, 1) << chunk;
    streams::ToneSpec ref = tone;
    // The decoder delivers 48 kHz, so the reference must have that rate and not the microphone's.
    ref.sample_rate = 48000;
    EXPECT_GT(BestSnr(streams::TonePcm(ref), 2, decoded, 2, 2000), 12.0) << chunk;
  }
}

TEST(AudioCodec, FullRecordTakesNoMoreEntries) {
  streams::ToneSpec tone;
  const auto& stream = streams::ToneOpus(tone);
  auto dec = ICodecInterface::Create(AV_CODEC_TYPE_OPUSDEC);
  ASSERT_EQ(dec->Init(AV_CODEC_TYPE_OPUSDEC, AudioParam(48000, 48000, 2, 2, SAMPLE_FMT_NONE, SAMPLE_FMT_S16)), 0);
  // The record is deliberately not cleared in the loop, so the return value, the total number of
  // entries, grows by one per packet.
  CAudioDecodeOutParam out(OUTPARAM_FLAG_NOT_USE_CACHE);
  for (int i = 0; i < 20; ++i) {
    const auto& p = stream.packets[i].data;
    ASSERT_EQ(dec->Decode(p.data(), static_cast<int>(p.size()), out), i + 1);  // appends
  }
  const auto& p = stream.packets[20].data;
  // A full record is no error: the call returns the unchanged count of 20. The stream must hold at
  // least 21 packets for this step.
  EXPECT_EQ(dec->Decode(p.data(), static_cast<int>(p.size()), out), 20);
  EXPECT_EQ(out.count, 20);
}

TEST(AudioCodec, InitNeedsTheRequiredFormat) {
  auto enc = ICodecInterface::Create(AV_CODEC_TYPE_OPUSENC);
  // An encoder needs a source format and a decoder a target format; NONE in that place makes Init
  // fail, whatever the other side says. The target value 7 is refused as well.
  EXPECT_EQ(enc->Init(AV_CODEC_TYPE_OPUSENC, AudioParam(48000, 48000, 2, 2, SAMPLE_FMT_NONE, SAMPLE_FMT_S16)), -1);
  auto dec = ICodecInterface::Create(AV_CODEC_TYPE_AACDEC);
  EXPECT_EQ(dec->Init(AV_CODEC_TYPE_AACDEC, AudioParam(48000, 48000, 2, 2, SAMPLE_FMT_S16, SAMPLE_FMT_NONE)), -1);
  EXPECT_EQ(dec->Init(AV_CODEC_TYPE_AACDEC, AudioParam(48000, 48000, 2, 2, SAMPLE_FMT_NONE, 7)), -1);
  // After a failed Init the object reports no codec type.
  EXPECT_EQ(dec->GetCodecType(), -1);
}

}  // namespace
}  // namespace codec_interface
