/*
 * Encodes and decodes audio through FFmpeg, converting sample format, channel count and rate where
 * the two sides differ. InitLocked selects and opens the codec, then builds the work frame, packet
 * and, for encoding, the resampler; UnInitLocked undoes all of it, including a half-finished
 * setup. Decode sends one packet, drains the resulting frames, resamples them if needed and
 * publishes cached copies. Encode passes samples through an optional input FIFO, the resampler and
 * a frame-size FIFO, and SendWorkFrame collects the packets. The codec must be initialised before
 * either is used, and the helpers rely on their caller holding m_mutex.
 */
#include "sdk/codec/audio_codec.h"

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "sdk/codec/codec_internal.h"

namespace codec_interface {

namespace {

// The position in this table is the value written to the header's sampling frequency field, so the
// order must not change. 44100, for example, is index 4.
constexpr int kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// Rounds up for a non-negative a and a positive b. Converting 1024 samples from 44100 to 48000 Hz
// gives 1114.56, so the result is 1115.
int64_t CeilDiv(int64_t a, int64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

}  // namespace

// Fills the 7-byte ADTS header that goes in front of one AAC frame. `len` is the room in buf and
// `payload` the size of the AAC data without the header. Returns 7, or 0 with buf untouched when
// the room is too small or the rate is not in kAdtsRates.
int WriteADTSHeader(uint8_t* buf, int len, int payload, int sample_rate, int channels) {
  if (buf == nullptr || len < 7) {
    base::LogWrite(kLogError, "[CODE]ADTS Outbuf is full");
    return 0;
  }
  int index = -1;
  for (int i = 0; i < static_cast<int>(sizeof kAdtsRates / sizeof kAdtsRates[0]); ++i) {
    if (kAdtsRates[i] == sample_rate) index = i;
  }
  if (index < 0) {
    base::LogWrite(kLogError, "[CODE]WriteADTSHeader failed");
    return 0;
  }
  static constexpr int kChannelValue[] = {0, 1, 2, 3, 4, 5, 6, 8};
  const int c = (channels >= 0 && channels < 8) ? kChannelValue[channels] : 0;
  // The length field counts the header too and is 13 bits wide, spread over three bytes. A payload
  // of 200 gives 207: buf[3] gets 0 in its low bits, buf[4] gets 25, and the last three bits (7)
  // make buf[5] 0xFF.
  const int f = (payload + 7) & 0x1FFF;
  buf[0] = 0xFF;
  // Together with the byte before: the 12-bit sync word, MPEG-4, and no CRC, which is why the
  // header is 7 bytes and not 9.
  buf[1] = 0xF1;
  // 0x40 marks the AAC-LC profile. For 44100 Hz stereo this byte is 0x50, and the next one starts
  // with the two low channel bits, 0x80.
  buf[2] = static_cast<uint8_t>(0x40 | (index << 2) | (c >> 2));
  buf[3] = static_cast<uint8_t>(((c & 3) << 6) | (f >> 11));
  buf[4] = static_cast<uint8_t>((f >> 3) & 0xFF);
  buf[5] = static_cast<uint8_t>(((f & 7) << 5) | 0x1F);
  // With the low five bits of buf[5] this sets the buffer fullness field to all ones, meaning
  // variable bit rate. The two zero bits at the end announce a single AAC block.
  buf[6] = 0xFC;
  return 7;
}

CFFMpegAudioCodec::~CFFMpegAudioCodec() {
  std::lock_guard<std::mutex> lock(m_mutex);
  UnInitLocked();
}

// UnInitLocked leaves m_eType alone, so this still reports the last successfully opened type after
// UnInit.
CodecType CFFMpegAudioCodec::GetCodecType() { return m_eType; }

int CFFMpegAudioCodec::Init(CodecType type, CodecInitParam param) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return InitLocked(type, param);
}

// Closes the codec and opens the same type with new parameters. Buffered samples are discarded
// with the FIFOs, and if reopening fails the codec stays uninitialised.
int CFFMpegAudioCodec::Reset(CodecInitParam param) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const CodecType type = m_eType;
  UnInitLocked();
  return InitLocked(type, param);
}

// Picks the codec, fills in sample formats the caller left unset (-1) and allocates the context
// without opening it. Returns -1 on failure and leaves the cleanup to InitLocked.
int CFFMpegAudioCodec::InitCodec(CodecType type, const CodecInitParam& param) {
  const auto& a = param.audio;
  bool decoder = false;
  bool required_missing = false;
  int in_default = AV_SAMPLE_FMT_S16;
  int out_default = AV_SAMPLE_FMT_S16;
  switch (type) {
    case AV_CODEC_TYPE_ALAWENC:
    case AV_CODEC_TYPE_MULAWENC:
    case AV_CODEC_TYPE_SPEEXENC:
      // The G.711 encoders take 16-bit samples only.
      m_pCodec = avcodec_find_encoder(type == AV_CODEC_TYPE_ALAWENC    ? AV_CODEC_ID_PCM_ALAW
                                      : type == AV_CODEC_TYPE_MULAWENC ? AV_CODEC_ID_PCM_MULAW
                                                                       : AV_CODEC_ID_SPEEX);
      required_missing = a.eSrcSampleFormat < SAMPLE_FMT_U8 || a.eSrcSampleFormat > SAMPLE_FMT_DBL;
      break;
    case AV_CODEC_TYPE_ALAWDEC:
    case AV_CODEC_TYPE_MULAWDEC:
    case AV_CODEC_TYPE_SPEEXDEC:
      m_pCodec = avcodec_find_decoder(type == AV_CODEC_TYPE_ALAWDEC    ? AV_CODEC_ID_PCM_ALAW
                                      : type == AV_CODEC_TYPE_MULAWDEC ? AV_CODEC_ID_PCM_MULAW
                                                                       : AV_CODEC_ID_SPEEX);
      decoder = true;
      break;
    case AV_CODEC_TYPE_OPUSENC:
      m_pCodec = avcodec_find_encoder_by_name("libopus");
      if (m_pCodec == nullptr) {
        m_pCodec = avcodec_find_encoder(AV_CODEC_ID_OPUS);
        in_default = AV_SAMPLE_FMT_FLT;
      }
      break;
    case AV_CODEC_TYPE_OPUSDEC:
      // The libopus wrapper is preferred. FFmpeg's own Opus decoder delivers planar float, so the
      // default source format changes with the fallback.
      m_pCodec = avcodec_find_decoder_by_name("libopus");
      if (m_pCodec == nullptr) {
        m_pCodec = avcodec_find_decoder(AV_CODEC_ID_OPUS);
        in_default = out_default = AV_SAMPLE_FMT_FLTP;
      }
      decoder = true;
      break;
    case AV_CODEC_TYPE_AACENC: {
      // Only allocated here: the filter needs the parameters of the opened encoder, so InitLocked
      // initialises it after avcodec_open2.
      const AVBitStreamFilter* filter = av_bsf_get_by_name("aac_adtstoasc");
      if (filter == nullptr) {
        base::LogWrite(kLogError, "[CODE]av_bsf_get_by_name [%s] failed", "aac_adtstoasc");
      } else if (av_bsf_alloc(filter, &m_pBsf) < 0) {
        base::LogWrite(kLogError, "[CODE]av_bsf_alloc [%s] failed", "aac_adtstoasc");
      }
      if (m_pBsf == nullptr) {
        base::LogWrite(kLogError, "[CODE]InitBsfc [%s] failed", "aac_adtstoasc");
        return -1;
      }
      m_pCodec = avcodec_find_encoder(AV_CODEC_ID_AAC);
      out_default = AV_SAMPLE_FMT_FLTP;
      // Makes SendWorkFrame write an ADTS header for each packet, built after the filter has run.
      m_bAdts = true;
      break;
    }
    case AV_CODEC_TYPE_AACDEC:
      m_pCodec = avcodec_find_decoder(AV_CODEC_ID_AAC);
      in_default = AV_SAMPLE_FMT_FLTP;
      decoder = true;
      break;
    default:
      base::LogWrite(kLogError, "[CODE]Do not support type[%d]", static_cast<int>(type));
      return -1;
  }
  // The caller must name the format on its own side: the output for decoding, the input for
  // encoding. The codec's side may stay unset. An AAC encoder given S16 input and no destination
  // gets FLTP, and the mismatch makes InitLocked create a resampler.
  if (decoder) {
    required_missing = m_nDstFormat == -1;
  } else {
    required_missing = m_nSrcFormat == -1;
  }
  if (required_missing) {
    base::LogWrite(kLogError, decoder ? "[CODE]Audio decode must set eDstSampleFormat"
                                      : "[CODE]Audio encode must set eSrcSampleFormat");
    return -1;
  }
  if (m_nSrcFormat == -1) m_nSrcFormat = in_default;
  if (m_nDstFormat == -1) m_nDstFormat = out_default;
  m_bIsDecoder = decoder;
  if (m_pCodec == nullptr) {
    base::LogWrite(kLogDebug, "[CODE]Codec not found");
    return -1;
  }
  m_pCtx = avcodec_alloc_context3(m_pCodec);
  if (m_pCtx == nullptr) {
    base::LogWrite(kLogDebug, "[CODE]avcodec_alloc_context3 failed");
    return -1;
  }
  return 0;
}

// Each failure path runs UnInitLocked, so a failed call leaves nothing allocated and Init can be
// tried again.
int CFFMpegAudioCodec::InitLocked(CodecType type, const CodecInitParam& param) {
  // Initialising twice reports success but ignores the new parameters; Reset is the way to change
  // them.
  if (m_bInitialised) return 0;
  const auto& a = param.audio;
  m_nSrcFormat = ToAvSampleFormat(a.eSrcSampleFormat);
  m_nDstFormat = ToAvSampleFormat(a.eDstSampleFormat);
  m_nSrcSampleRate = a.nSrcSampleRate;
  m_nDstSampleRate = a.nDstSampleRate;
  m_nSrcChannels = a.nSrcChannels;
  m_nDstChannels = a.nDstChannels;
  if (InitCodec(type, param) != 0) {
    base::LogWrite(kLogError, "[CODE]InitCodec failed");
    UnInitLocked();
    return -1;
  }
  if (m_nSrcSampleRate <= 0 || m_nDstSampleRate <= 0 || m_nSrcChannels <= 0 || m_nDstChannels <= 0) {
    // Rates and channel counts divide and size buffers below.
    base::LogWrite(kLogError, "[CODE]InitCodec failed");
    UnInitLocked();
    return -1;
  }

  AVDictionary* opts = nullptr;
  m_pCtx->codec_type = AVMEDIA_TYPE_AUDIO;
  m_pCtx->sample_fmt = static_cast<AVSampleFormat>(m_nDstFormat);
  // A decoder is opened with the source rate and channels because conversion follows decoding. An
  // encoder gets the destination values because conversion comes first.
  if (m_bIsDecoder) {
    // Only a hint: the decoder may deliver another format, so Decode checks the format of each
    // frame.
    m_pCtx->request_sample_fmt = static_cast<AVSampleFormat>(m_nDstFormat);
    m_pCtx->sample_rate = m_nSrcSampleRate;
    av_channel_layout_default(&m_pCtx->ch_layout, m_nSrcChannels);
  } else {
    m_pCtx->bit_rate = a.nBitRate;
    m_pCtx->sample_rate = m_nDstSampleRate;
    m_pCtx->time_base = AVRational{1, m_nDstSampleRate};
    av_channel_layout_default(&m_pCtx->ch_layout, m_nDstChannels);
    const std::string duration = std::to_string(a.nFrameDuration != 0 ? a.nFrameDuration : 20);
    // Frame length in milliseconds, 20 when unset. An encoder without this option leaves the entry
    // in the dictionary, and opening still succeeds.
    av_dict_set(&opts, "frame_duration", duration.c_str(), 0);
  }
  int ret = avcodec_open2(m_pCtx, m_pCodec, &opts);
  // avcodec_open2 hands back the options it did not use, so the dictionary must be freed on
  // success and failure alike.
  av_dict_free(&opts);
  if (ret < 0) {
    base::LogWrite(kLogDebug, "[CODE]Could not open codec");
    UnInitLocked();
    return -1;
  }

  if (m_pBsf != nullptr) {
    // Must come after opening the encoder and before av_bsf_init, which reads par_in and
    // time_base_in.
    if (avcodec_parameters_from_context(m_pBsf->par_in, m_pCtx) < 0) {
      base::LogWrite(kLogError, "[CODE]avcodec_parameters_from_context failed");
      ret = -1;
    } else {
      m_pBsf->time_base_in = m_pCtx->time_base;
      if (av_bsf_init(m_pBsf) < 0) {
        base::LogWrite(kLogError, "[CODE]av_bsf_init failed");
        ret = -1;
      }
    }
    if (ret < 0) {
      base::LogWrite(kLogDebug, "[CODE]InitBsfc failed");
      UnInitLocked();
      return -1;
    }
  }

  m_pFrame = av_frame_alloc();
  if (m_pFrame == nullptr) {
    base::LogWrite(kLogDebug, "[CODE]Could not allocate audio frame");
    UnInitLocked();
    return -1;
  }
  // A decoder's frame is filled in by avcodec_receive_frame, so only the encoder prepares its
  // shape here.
  if (!m_bIsDecoder) {
    const bool variable = (m_pCodec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0;
    m_pFrame->nb_samples = variable ? 0 : m_pCtx->frame_size;
    m_pFrame->format = m_pCtx->sample_fmt;
    av_channel_layout_copy(&m_pFrame->ch_layout, &m_pCtx->ch_layout);
    if (m_nSrcFormat != m_nDstFormat || m_nSrcChannels != m_nDstChannels || m_nSrcSampleRate != m_nDstSampleRate) {
      // The encoder's input format is known up front, so its resampler is built now; a decoder
      // waits for its first real frame. 1024 is the working size when the encoder has no fixed
      // frame size.
      if (SwrResamplingInit(m_nSrcFormat, m_pCtx->frame_size > 0 ? m_pCtx->frame_size : 1024) != 0) {
        base::LogWrite(kLogError, "[CODE]SwrEncResamplingInit failed");
        UnInitLocked();
        return -1;
      }
    }
  }
  m_pPacket = av_packet_alloc();
  if (m_pPacket == nullptr) {
    UnInitLocked();
    return -1;
  }
  // Stored only on success, so a failed Init does not change the type a later Reset will use.
  m_eType = type;
  m_bInitialised = true;
  base::LogWrite(kLogInfo, "[CODE]audio codec init succ");
  return 0;
}

void CFFMpegAudioCodec::UnInit() {
  std::lock_guard<std::mutex> lock(m_mutex);
  UnInitLocked();
}

// Also works on a partly built object: the FFmpeg free functions used on pointer addresses accept
// null and reset the pointer. Cached frames and packets handed out earlier become invalid here,
// while clones keep their own reference.
void CFFMpegAudioCodec::UnInitLocked() {
  avcodec_free_context(&m_pCtx);
  av_frame_free(&m_pFrame);
  for (AVFrame*& f : m_vecFrames) av_frame_free(&f);
  m_vecFrames.clear();
  for (AVPacket*& p : m_vecPackets) av_packet_free(&p);
  m_vecPackets.clear();
  av_frame_free(&m_pSwrFrame);
  swr_free(&m_pSwr);
  av_bsf_free(&m_pBsf);
  if (m_pFifo != nullptr) av_audio_fifo_free(m_pFifo);
  // av_audio_fifo_free takes the pointer by value, so it has to be cleared by hand to prevent a
  // second free.
  m_pFifo = nullptr;
  if (m_pInputFifo != nullptr) av_audio_fifo_free(m_pInputFifo);
  m_pInputFifo = nullptr;
  av_packet_free(&m_pPacket);
  // Codec descriptors belong to FFmpeg and are not freed.
  m_pCodec = nullptr;
  m_nSrcFormat = m_nDstFormat = -1;
  m_nSrcSampleRate = m_nDstSampleRate = m_nSrcChannels = m_nDstChannels = 0;
  m_nSwrOutSamples = 0;
  m_bIsDecoder = false;
  m_bInitialised = false;
  m_bAdts = false;
  base::LogWrite(kLogInfo, "[CODE]audio codec uninit");
}

// Builds the resampler from in_format and the source settings to the destination settings, plus an
// output frame sized for work_samples input samples. in_format is a parameter because a decoder's
// real output can differ from m_nSrcFormat.
int CFFMpegAudioCodec::SwrResamplingInit(int in_format, int work_samples) {
  swr_free(&m_pSwr);
  AVChannelLayout in_layout, out_layout;
  av_channel_layout_default(&in_layout, m_nSrcChannels);
  av_channel_layout_default(&out_layout, m_nDstChannels);
  m_pSwr = swr_alloc();
  if (m_pSwr == nullptr) {
    base::LogWrite(kLogDebug, "[CODE]Could not allocate resampler context");
    return -1;
  }
  av_opt_set_chlayout(m_pSwr, "in_chlayout", &in_layout, 0);
  av_opt_set_int(m_pSwr, "in_sample_rate", m_nSrcSampleRate, 0);
  av_opt_set_sample_fmt(m_pSwr, "in_sample_fmt", static_cast<AVSampleFormat>(in_format), 0);
  av_opt_set_chlayout(m_pSwr, "out_chlayout", &out_layout, 0);
  av_opt_set_int(m_pSwr, "out_sample_rate", m_nDstSampleRate, 0);
  av_opt_set_sample_fmt(m_pSwr, "out_sample_fmt", static_cast<AVSampleFormat>(m_nDstFormat), 0);
  if (swr_init(m_pSwr) < 0) {
    base::LogWrite(kLogDebug, "[CODE]Failed to initialize the resampling context");
    // Leaves m_pSwr null, so the next Decode tries to build it again.
    swr_free(&m_pSwr);
    return -1;
  }
  av_frame_free(&m_pSwrFrame);
  m_pSwrFrame = av_frame_alloc();
  if (m_pSwrFrame == nullptr) return -1;
  m_nSwrOutSamples = static_cast<int>(CeilDiv(static_cast<int64_t>(work_samples) * m_nDstSampleRate, m_nSrcSampleRate));
  m_pSwrFrame->nb_samples = m_nSwrOutSamples;
  m_pSwrFrame->format = m_nDstFormat;
  m_pSwrFrame->sample_rate = m_nDstSampleRate;
  av_channel_layout_copy(&m_pSwrFrame->ch_layout, &out_layout);
  if (av_frame_get_buffer(m_pSwrFrame, 0) < 0) {
    av_frame_free(&m_pSwrFrame);
    return -1;
  }
  return 0;
}

// Deep-copies src into cache slot i. The slot's buffer is reused only if its format, sample count,
// rate and layout match and nobody else refers to it. A clone still held by a caller makes it
// non-writable, so the slot gets a new buffer and the clone's samples survive.
int CFFMpegAudioCodec::CopyFrameWithReuse(size_t i, const AVFrame* src) {
  if (m_vecFrames.size() < i + 1) m_vecFrames.resize(i + 1, nullptr);
  AVFrame*& f = m_vecFrames[i];
  if (f == nullptr) f = av_frame_alloc();
  if (f == nullptr) return -1;
  if (f->buf[0] == nullptr || f->format != src->format || f->nb_samples != src->nb_samples ||
      f->sample_rate != src->sample_rate || av_channel_layout_compare(&f->ch_layout, &src->ch_layout) != 0 ||
      av_frame_is_writable(f) == 0) {
    av_frame_unref(f);
    f->nb_samples = src->nb_samples;
    f->format = src->format;
    f->sample_rate = src->sample_rate;
    if (av_channel_layout_copy(&f->ch_layout, &src->ch_layout) < 0) return -1;
    if (av_frame_get_buffer(f, 0) < 0) return -1;
  }
  return av_frame_copy(f, src) < 0 ? -1 : 0;
}

// Decodes one packet and appends its frames to the entries already counted in `out`. Returns the
// total count, 0 when the codec does not accept the packet, or -1 on error.
int CFFMpegAudioCodec::Decode(const uint8_t* data, int size, COutParam& out_base) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_bInitialised || !m_bIsDecoder || data == nullptr || size <= 0) return -1;
  auto* out = dynamic_cast<CAudioDecodeOutParam*>(&out_base);
  if (out == nullptr) return -1;

  av_packet_unref(m_pPacket);
  m_pPacket->data = const_cast<uint8_t*>(data);
  m_pPacket->size = size;
  int ret = avcodec_send_packet(m_pCtx, m_pPacket);
  // The packet only borrows the caller's memory. FFmpeg copies data that has no reference-counted
  // buffer, so the pointer is dropped as soon as the send returns.
  m_pPacket->data = nullptr;
  m_pPacket->size = 0;
  if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
  if (ret < 0) {
    base::LogWrite(kLogError, "[CODE]audio avcodec_send_packet failed:%d", ret);
    return -1;
  }
  if (ret > 0) {
    base::LogWrite(kLogError, "[CODE]audio avcodec_send_packet failed");
    return -1;
  }
  // i numbers the frames received, not the entries published, so it runs ahead of the count when
  // the resampler holds samples back.
  for (size_t i = 0;; ++i) {
    ret = avcodec_receive_frame(m_pCtx, m_pFrame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return out->count;
    if (ret < 0) {
      base::LogWrite(kLogError, "[CODE]audio avcodec_receive_frame failed:%d", ret);
      return -1;
    }
    // Compares the frame itself as well as the settings, since a decoder may produce a format or
    // channel count other than the one configured.
    const bool convert = m_pFrame->format != m_nDstFormat || m_nDstChannels != m_nSrcChannels ||
                         m_nDstSampleRate != m_nSrcSampleRate ||
                         m_pFrame->ch_layout.nb_channels != m_nDstChannels;
    if (convert) {
      if (m_pSwr == nullptr && SwrResamplingInit(m_pFrame->format, m_pFrame->nb_samples) != 0) {
        base::LogWrite(kLogError, "[CODE]SwrResamplingInit failed");
        av_frame_unref(m_pFrame);
        return -1;
      }
      // Reached when an earlier SwrResamplingInit created the resampler but could not allocate its
      // frame.
      if (m_pSwrFrame == nullptr) {
        base::LogWrite(kLogError, "[CODE]m_pSwrFrame is null");
        av_frame_unref(m_pFrame);
        return -1;
      }
      // Room for everything this frame can produce, the resampler's own
      // buffered samples included.
      const int need = swr_get_out_samples(m_pSwr, m_pFrame->nb_samples);
      // Grows only, so a run of equal-sized frames allocates once.
      if (need > m_nSwrOutSamples) {
        av_frame_unref(m_pSwrFrame);
        m_pSwrFrame->nb_samples = need;
        m_pSwrFrame->format = m_nDstFormat;
        m_pSwrFrame->sample_rate = m_nDstSampleRate;
        av_channel_layout_default(&m_pSwrFrame->ch_layout, m_nDstChannels);
        if (av_frame_get_buffer(m_pSwrFrame, 0) < 0) {
          base::LogWrite(kLogError, "[CODE]m_pSwrFrame is null");
          av_frame_unref(m_pFrame);
          return -1;
        }
        m_nSwrOutSamples = need;
      }
      const int got = swr_convert(m_pSwr, m_pSwrFrame->data, m_nSwrOutSamples,
                                  const_cast<const uint8_t**>(m_pFrame->extended_data), m_pFrame->nb_samples);
      if (got < 0) {
        base::LogWrite(kLogError, "[CODE]swr_convert failed");
        av_frame_unref(m_pFrame);
        return -1;
      }
      // nb_samples is lowered to the converted count so that only valid samples are copied, then
      // restored to the full capacity for the next conversion.
      m_pSwrFrame->nb_samples = got;
      ret = got == 0 ? 1 : CopyFrameWithReuse(i, m_pSwrFrame);
      m_pSwrFrame->nb_samples = m_nSwrOutSamples;
    } else {
      ret = CopyFrameWithReuse(i, m_pFrame);
    }
    av_frame_unref(m_pFrame);
    if (ret < 0) {
      base::LogWrite(kLogError, "[CODE]CopyFrameWithReuse failed");
      return -1;
    }
    if (ret == 1) continue;  // the resampler kept every sample for now
    if (out->count >= kMaxOutEntries) return out->count;
    AVFrame* f = m_vecFrames[i];
    // With the flag set, the entry is a clone with its own reference. Otherwise it is the cache
    // slot itself, which a later Decode may overwrite and UnInit frees.
    AVFrame* entry = (out->flags & OUTPARAM_FLAG_NOT_USE_CACHE) != 0 ? av_frame_clone(f) : f;
    if (entry == nullptr) return -1;
    const int idx = out->count;
    out->frames[idx] = entry;
    out->data[idx].data = entry->data[0];
    const int bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(entry->format));
    const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(entry->format)) != 0;
    // Size in bytes of data[0]. For 1024 stereo samples, S16 gives 1024 * 2 * 2 = 4096 for all
    // channels, while FLTP gives 1024 * 4 = 4096 for the first plane alone.
    out->data[idx].size = entry->nb_samples * bps * (planar ? 1 : entry->ch_layout.nb_channels);
    out->count = idx + 1;
  }
}

// Appends n samples per channel, creating the FIFO on first use and growing it when short of room.
// `samples` holds one pointer per plane, or a single one for interleaved data.
int CFFMpegAudioCodec::FillAVAudioFifo(AVAudioFifo*& fifo, int format, int channels, int n, uint8_t** samples) {
  if (fifo == nullptr) {
    fifo = av_audio_fifo_alloc(static_cast<AVSampleFormat>(format), channels, n > 0 ? n : 1);
    if (fifo == nullptr) {
      base::LogWrite(kLogError, "[CODE]av_audio_fifo_alloc failed");
      return -1;
    }
  }
  if (av_audio_fifo_space(fifo) < n) {
    const int ret = av_audio_fifo_realloc(fifo, av_audio_fifo_size(fifo) + n);
    if (ret < 0) {
      base::LogWrite(kLogError, "[CODE]av_audio_fifo_realloc failed[%d]", ret);
      return -1;
    }
  }
  const int written = av_audio_fifo_write(fifo, reinterpret_cast<void**>(samples), n);
  // A short write counts as failure, since losing part of the block would shift the samples that
  // follow.
  if (written < n) {
    base::LogWrite(kLogError, "[CODE]av_audio_fifo_write failed[%d] samples_nums[%d]", written, n);
    return -1;
  }
  return 0;
}

// Copies `samples` samples in the encoder's layout (planes one after another
// for a planar format) into the work frame.
int CFFMpegAudioCodec::FillWorkFrame(const uint8_t* buf, int samples) {
  // The encoder may still hold a reference to the previous buffer, so each frame gets a new one
  // instead of overwriting it.
  av_frame_unref(m_pFrame);
  m_pFrame->nb_samples = samples;
  m_pFrame->format = m_pCtx->sample_fmt;
  m_pFrame->sample_rate = m_pCtx->sample_rate;
  av_channel_layout_copy(&m_pFrame->ch_layout, &m_pCtx->ch_layout);
  if (av_frame_get_buffer(m_pFrame, 0) < 0) return -1;
  const auto fmt = static_cast<AVSampleFormat>(m_pFrame->format);
  const int bps = av_get_bytes_per_sample(fmt);
  const int ch = m_pFrame->ch_layout.nb_channels;
  // Plane c starts at c * samples * bps, so the planes must be packed without gaps. With 1024
  // float samples the second plane begins at byte 4096.
  if (av_sample_fmt_is_planar(fmt) != 0) {
    for (int c = 0; c < ch; ++c) std::memcpy(m_pFrame->extended_data[c], buf + static_cast<size_t>(c) * samples * bps,
                                             static_cast<size_t>(samples) * bps);
  } else {
    std::memcpy(m_pFrame->data[0], buf, static_cast<size_t>(samples) * bps * ch);
  }
  return 0;
}

// Sends m_pFrame and appends every packet that comes out to `out`. The frame is released whatever
// the result, as the encoder keeps its own reference.
int CFFMpegAudioCodec::SendWorkFrame(CAudioEncodeOutParam& out) {
  int ret = avcodec_send_frame(m_pCtx, m_pFrame);
  av_frame_unref(m_pFrame);
  if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
  if (ret < 0) {
    base::LogWrite(kLogError, "[CODE]audio avcodec_send_frame failed:%d", ret);
    return -1;
  }
  for (;;) {
    // One slot beyond the last entry is kept as scratch space, so the encoder can still be polled
    // when `out` is full.
    const size_t slot = static_cast<size_t>(out.count < kMaxOutEntries ? out.count : kMaxOutEntries);
    if (m_vecPackets.size() < slot + 1) m_vecPackets.resize(slot + 1, nullptr);
    AVPacket*& pkt = m_vecPackets[slot];
    if (pkt == nullptr) pkt = av_packet_alloc();
    if (pkt == nullptr) return -1;
    av_packet_unref(pkt);
    ret = avcodec_receive_packet(m_pCtx, pkt);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return out.count;
    if (ret < 0) {
      base::LogWrite(kLogError, "[CODE]audio avcodec_receive_packet failed:%d", ret);
      return -1;
    }
    if (m_pBsf != nullptr) {
      // On success the filter takes over the packet's contents and the filtered data comes back
      // into the same slot. One packet in must give one packet out: even "need more input" is
      // treated as an error below.
      if (av_bsf_send_packet(m_pBsf, pkt) < 0) {
        base::LogWrite(kLogError, "[CODE]av_bsf_send_packet failed");
        base::LogWrite(kLogError, "[CODE]AvpktBsf failed");
        return -1;
      }
      if (av_bsf_receive_packet(m_pBsf, pkt) < 0) {
        base::LogWrite(kLogError, "[CODE]av_bsf_receive_packet failed");
        base::LogWrite(kLogError, "[CODE]AvpktBsf failed");
        return -1;
      }
    }
    if (out.count >= kMaxOutEntries) {
      av_packet_unref(pkt);
      return out.count;
    }
    // Same ownership rule as in Decode: a clone with the flag set, otherwise a cache slot reused
    // by a later Encode.
    AVPacket* entry = (out.flags & OUTPARAM_FLAG_NOT_USE_CACHE) != 0 ? av_packet_clone(pkt) : pkt;
    if (entry == nullptr) return -1;
    const int idx = out.count;
    out.packets[idx] = entry;
    out.data[idx].data = entry->data;
    out.data[idx].size = entry->size;
    // The header is kept beside the payload, not in front of it, and uses the size left after
    // filtering. header_size is 0 for codecs other than AAC.
    out.data[idx].header_size =
        m_bAdts ? WriteADTSHeader(out.data[idx].header, sizeof out.data[idx].header, entry->size,
                                  m_pCtx->sample_rate, m_pCtx->ch_layout.nb_channels)
                : 0;
    out.count = idx + 1;
  }
}

// Takes interleaved samples in the source format and appends finished packets to `out`. Returning
// an unchanged count is not an error: the samples may be waiting in a FIFO, the resampler or the
// encoder.
int CFFMpegAudioCodec::Encode(const void* data, int size, COutParam& out_base) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_bInitialised || m_bIsDecoder || data == nullptr || size <= 0) return -1;
  auto* out = dynamic_cast<CAudioEncodeOutParam*>(&out_base);
  if (out == nullptr) return -1;

  const int in_bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(m_nSrcFormat));
  // Samples per channel; a trailing partial sample is dropped. 3840 bytes of stereo S16 give 960.
  int n = size / (m_nSrcChannels * in_bps);
  if (n <= 0) return out->count;
  const uint8_t* input = static_cast<const uint8_t*>(data);

  // Input that does not convert to a whole number of output samples waits in
  // the input FIFO; once the FIFO holds something, everything goes through it
  // so that samples keep their order.
  if (m_nSrcSampleRate != m_nDstSampleRate &&
      ((static_cast<int64_t>(n) * m_nDstSampleRate) % m_nSrcSampleRate != 0 ||
       (m_pInputFifo != nullptr && av_audio_fifo_size(m_pInputFifo) > 0))) {
    uint8_t* planes[1] = {const_cast<uint8_t*>(input)};
    if (FillAVAudioFifo(m_pInputFifo, m_nSrcFormat, m_nSrcChannels, n, planes) != 0) {
      base::LogWrite(kLogError, "[CODE]FillAVAudioFifo failed");
      return -1;
    }
    const int64_t fifo = av_audio_fifo_size(m_pInputFifo);
    const int64_t whole = fifo * m_nDstSampleRate / m_nSrcSampleRate;
    // The fewest input samples that yield `whole` output samples. From 48000 to 16000 Hz, 1000
    // queued samples allow 333 outputs, so 999 are read and one stays. With only 2 queued, both
    // values are 0 and the call just waits for more.
    const int m = static_cast<int>(CeilDiv(whole * m_nSrcSampleRate, m_nDstSampleRate));
    if (m <= 0) return out->count;
    m_vecInputBuf.resize(static_cast<size_t>(m) * m_nSrcChannels * in_bps);
    uint8_t* dst[1] = {m_vecInputBuf.data()};
    const int got = av_audio_fifo_read(m_pInputFifo, reinterpret_cast<void**>(dst), m);
    if (got < m) {
      base::LogWrite(kLogError, "[CODE]av_audio_fifo_read failed[%d] get_samples_nums[%d]", got, m);
      return -1;
    }
    input = m_vecInputBuf.data();
    n = m;
  }

  const auto out_fmt = static_cast<AVSampleFormat>(m_pCtx->sample_fmt);
  const int out_ch = m_pCtx->ch_layout.nb_channels;
  const uint8_t* samples = input;
  int c = n;
  if (m_pSwr != nullptr) {
    const int k = static_cast<int>(CeilDiv(static_cast<int64_t>(n) * m_nDstSampleRate, m_nSrcSampleRate));
    // The second bound includes samples still buffered in the resampler, so the output cannot be
    // cut short for lack of room.
    const int cap = std::max(k, swr_get_out_samples(m_pSwr, n));
    // Alignment 1 packs the planes without padding, which the plane arithmetic below depends on.
    const int bytes = av_samples_get_buffer_size(nullptr, out_ch, cap, out_fmt, 1);
    if (bytes <= 0) return -1;
    m_vecSwrBuf.resize(static_cast<size_t>(bytes));
    uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
    av_samples_fill_arrays(planes, nullptr, m_vecSwrBuf.data(), out_ch, cap, out_fmt, 1);
    const uint8_t* in_planes[1] = {input};
    c = swr_convert(m_pSwr, planes, cap, in_planes, n);
    if (c < 0) {
      base::LogWrite(kLogError, "[CODE]swr_convert failed");
      return -1;
    }
    if (c == 0) return out->count;
    // Planes of the converted samples one after another, `c` samples each.
    if (av_sample_fmt_is_planar(out_fmt) != 0 && c < cap) {
      const int bps = av_get_bytes_per_sample(out_fmt);
      // The planes were laid out `cap` samples apart but are read `c` apart. With cap 1060, c 1024
      // and FLTP, plane 1 moves from byte 4240 to 4096. Plane 0 is already in place, and ascending
      // order never overwrites a plane that has yet to move. Source and target can overlap, hence
      // memmove.
      for (int p = 1; p < out_ch; ++p)
        std::memmove(m_vecSwrBuf.data() + static_cast<size_t>(p) * c * bps, planes[p], static_cast<size_t>(c) * bps);
    }
    samples = m_vecSwrBuf.data();
  }

  // Encoders without a fixed frame size accept any number of samples, so the block can be sent as
  // it is.
  const bool variable = (m_pCodec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0 || m_pCtx->frame_size == 0;
  if (variable || c == m_pCtx->frame_size) {
    if (FillWorkFrame(samples, c) != 0) {
      base::LogWrite(kLogError, "[CODE]avcodec_fill_audio_frame failed:%d", -1);
      return -1;
    }
    return SendWorkFrame(*out);
  }

  // Cut into the encoder's frame size; the remainder waits for the next call.
  uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
  // Only computes plane pointers into the packed samples; nothing is copied until the FIFO write.
  av_samples_fill_arrays(planes, nullptr, samples, out_ch, c, out_fmt, 1);
  if (FillAVAudioFifo(m_pFifo, out_fmt, out_ch, c, planes) != 0) {
    base::LogWrite(kLogError, "[CODE]FillAVAudioFifo failed");
    return -1;
  }
  const int frame_size = m_pCtx->frame_size;
  // With a frame size of 1024 and 1500 samples per call, the first call sends one frame and keeps
  // 476; the second has 1976, sends one and keeps 952.
  while (av_audio_fifo_size(m_pFifo) >= frame_size) {
    av_frame_unref(m_pFrame);
    m_pFrame->nb_samples = frame_size;
    m_pFrame->format = out_fmt;
    m_pFrame->sample_rate = m_pCtx->sample_rate;
    av_channel_layout_copy(&m_pFrame->ch_layout, &m_pCtx->ch_layout);
    // Needed on every pass, because SendWorkFrame has released the previous buffer.
    if (av_frame_get_buffer(m_pFrame, 0) < 0) return -1;
    const int got = av_audio_fifo_read(m_pFifo, reinterpret_cast<void**>(m_pFrame->extended_data), frame_size);
    if (got < frame_size) {
      base::LogWrite(kLogError, "[CODE]av_audio_fifo_read failed[%d] frame_size[%d]", got, frame_size);
      break;
    }
    // Each pass appends to the same `out`, so the final count covers all frames sent in this call.
    if (SendWorkFrame(*out) < 0) return -1;
  }
  return out->count;
}

}  // namespace codec_interface
