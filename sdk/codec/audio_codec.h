// The audio implementation of ICodecInterface: G.711 A-law and mu-law, Opus,
// Speex and AAC, each as encoder and decoder, resampling between the
// caller's PCM layout and the codec's.
#pragma once

#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

#include "sdk/codec/codec.h"

namespace codec_interface {

// Converts between encoded audio packets and PCM through one FFmpeg codec context, as an encoder
// or a decoder according to the CodecType passed to Init. Reset takes no type, so an instance
// stays with the codec it was initialised for. Encode accepts PCM of any length, which is why
// samples wait in FIFOs, one per layout, between calls.
class CFFMpegAudioCodec : public ICodecInterface {
 public:
  CFFMpegAudioCodec() = default;
  ~CFFMpegAudioCodec() override;

  int Init(CodecType type, CodecInitParam param) override;
  void UnInit() override;
  int Decode(const uint8_t* data, int size, COutParam& out) override;
  int Encode(const void* data, int size, COutParam& out) override;
  int Reset(CodecInitParam param) override;
  // Does nothing on purpose: the record carries a picture size and a video filter, neither of
  // which means anything for sound.
  void ResetDecodeEasyParam(const DecodeEasyParam&) override {}
  CodecType GetCodecType() override;

 private:
  int InitLocked(CodecType type, const CodecInitParam& param);
  void UnInitLocked();
  int InitCodec(CodecType type, const CodecInitParam& param);
  int SwrResamplingInit(int in_format, int work_samples);
  int CopyFrameWithReuse(size_t i, const AVFrame* src);
  int FillAVAudioFifo(AVAudioFifo*& fifo, int format, int channels, int n, uint8_t** samples);
  int SendWorkFrame(CAudioEncodeOutParam& out);
  int FillWorkFrame(const uint8_t* buf, int samples);

  std::mutex m_mutex;
  // -1 lies outside the named types but is a valid value, because CodecType is fixed to int.
  CodecType m_eType = static_cast<CodecType>(-1);
  bool m_bIsDecoder = false;
  bool m_bInitialised = false;
  bool m_bAdts = false;

  int m_nSrcSampleRate = 0;
  int m_nDstSampleRate = 0;
  int m_nSrcChannels = 0;
  int m_nDstChannels = 0;
  // -1 rather than 0 marks an unset format, since 0 is SAMPLE_FMT_U8.
  int m_nSrcFormat = -1;
  int m_nDstFormat = -1;

  const AVCodec* m_pCodec = nullptr;
  AVCodecContext* m_pCtx = nullptr;
  AVBSFContext* m_pBsf = nullptr;
  AVFrame* m_pFrame = nullptr;
  AVPacket* m_pPacket = nullptr;
  SwrContext* m_pSwr = nullptr;
  AVFrame* m_pSwrFrame = nullptr;
  int m_nSwrOutSamples = 0;
  AVAudioFifo* m_pFifo = nullptr;       // encoder: samples in the encoder's layout
  AVAudioFifo* m_pInputFifo = nullptr;  // encoder: samples in the input layout
  // Holds raw pointers: destroying or shrinking the vector does not free the frames.
  std::vector<AVFrame*> m_vecFrames;
  std::vector<AVPacket*> m_vecPackets;
  std::vector<uint8_t> m_vecSwrBuf;
  std::vector<uint8_t> m_vecInputBuf;
};

}  // namespace codec_interface
