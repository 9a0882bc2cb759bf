// Media file reading, audio packing into files, and picture/sample
// transcoding.
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "sdk/codec/codec_internal.h"
#include "sdk/codec/media_module.h"

namespace codec_interface {

namespace {

// ---- file reading ----

class CFileParse : public IFileParseInterface {
 public:
  // Close does nothing on a reader that is not open, so this also suits an object whose Open
  // failed.
  ~CFileParse() override { Close(); }

  // Opens the file and picks one audio and one video stream. Audio is required, video optional.
  // Each failure closes what was opened and leaves m_bOpen false, so Open may be tried again; on a
  // reader that is already open it returns -1 until Close is called.
  int Open(const char* path) override {
    if (path == nullptr || m_bOpen) return -1;
    const MediaFunctions* lib = MediaLibrary();
    if (lib == nullptr) return -1;
    m_pLib = lib;
    AVFormatContext* fmt = nullptr;
    // On failure avformat_open_input frees the context itself, so this branch has nothing to
    // close, unlike those after it.
    int ret = lib->avformat_open_input(&fmt, path, nullptr, nullptr);
    if (ret < 0) {
      base::LogWrite(kLogError, "[CODE]avformat_open_input[%s] failed[%d]", path, ret);
      return -1;
    }
    ret = lib->avformat_find_stream_info(fmt, nullptr);
    if (ret < 0) {
      base::LogWrite(kLogError, "[CODE]avformat_find_stream_info[%s] failed[%d]", path, ret);
      lib->avformat_close_input(&fmt);
      return -1;
    }
    lib->av_dump_format(fmt, 0, path, 0);
    ret = lib->av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (ret < 0) {
      base::LogWrite(kLogError, "[CODE]Didn't find a audio stream in[%s] Res[%d]", path, ret);
      lib->avformat_close_input(&fmt);
      return -1;
    }
    m_nAudio = ret;
    ret = lib->av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    // A missing video stream is no error: the -1 makes GetVideoCodec and ReadVideoPacket return -1
    // later.
    m_nVideo = ret >= 0 ? ret : -1;
    m_pPacket = av_packet_alloc();
    if (m_pPacket == nullptr) {
      lib->avformat_close_input(&fmt);
      m_nAudio = m_nVideo = -1;
      return -1;
    }
    // The context moves into the member only after every step has succeeded; until then the local
    // pointer owns it and the error branches close it.
    m_pFmt = fmt;
    m_strPath = path;
    m_bOpen = true;
    return 0;
  }

  // Can be called repeatedly. Freeing the packet also invalidates the data pointers handed out by
  // the read methods.
  void Close() override {
    if (!m_bOpen) return;
    m_pLib->avformat_close_input(&m_pFmt);
    av_packet_free(&m_pPacket);
    m_nAudio = m_nVideo = -1;
    m_bOpen = false;
  }

  // Maps FFmpeg's codec id to this interface's own numbers. -1 stands both for a reader that is
  // not open and for a codec outside the list.
  int GetAudioCodec() override {
    if (!m_bOpen || m_nAudio < 0) return -1;
    switch (m_pFmt->streams[m_nAudio]->codecpar->codec_id) {
      case AV_CODEC_ID_AAC: return 0;
      case AV_CODEC_ID_PCM_ALAW: return 1;
      case AV_CODEC_ID_PCM_MULAW: return 2;
      case AV_CODEC_ID_OPUS: return 3;
      case AV_CODEC_ID_SPEEX: return 4;
      default: return -1;
    }
  }

  // Has its own numbering, separate from GetAudioCodec: 0 here is H.264, there AAC. -1 also covers
  // a file without video.
  int GetVideoCodec() override {
    if (!m_bOpen || m_nVideo < 0) return -1;
    switch (m_pFmt->streams[m_nVideo]->codecpar->codec_id) {
      case AV_CODEC_ID_H264: return 0;
      case AV_CODEC_ID_HEVC: return 1;
      default: return -1;
    }
  }

  // data points into the shared packet and holds only until the next read of either kind, or
  // Close; copy it to keep it. On failure the output arguments are left as they were.
  int ReadAudioPacket(uint8_t*& data, int& size, int& duration_ms) override {
    if (!m_bOpen || m_nAudio < 0) return -1;
    if (ReadStream(m_nAudio) != 0) return -1;
    const AVRational tb = m_pFmt->streams[m_nAudio]->time_base;
    data = m_pPacket->data;
    size = m_pPacket->size;
    // Converts from stream ticks to milliseconds and drops the fraction: 1024 ticks at 1/44100 are
    // 23.2 ms and give 23.
    duration_ms = static_cast<int>(static_cast<double>(tb.num) / tb.den * static_cast<double>(m_pPacket->duration) * 1000);
    return 0;
  }

  // Uses the same packet and file position as ReadAudioPacket, so the same lifetime applies to
  // data, and reading video also moves the audio position forward.
  int ReadVideoPacket(uint8_t*& data, int& size) override {
    if (!m_bOpen || m_nVideo < 0) return -1;
    if (ReadStream(m_nVideo) != 0) return -1;
    data = m_pPacket->data;
    size = m_pPacket->size;
    return 0;
  }

 private:
  // Reads ahead until a packet of the wanted stream turns up. Packets of other streams are
  // dropped, not queued, so a caller that mixes audio and video reads loses those lying in
  // between. End of file and a read error both return -1.
  int ReadStream(int index) {
    for (;;) {
      // The packet holds a reference to its payload; without this release each further read would
      // leak the previous one.
      av_packet_unref(m_pPacket);
      if (m_pLib->av_read_frame(m_pFmt, m_pPacket) < 0) return -1;
      if (m_pPacket->stream_index == index) return 0;
    }
  }

  bool m_bOpen = false;
  std::string m_strPath;
  int m_nAudio = -1;
  int m_nVideo = -1;
  AVFormatContext* m_pFmt = nullptr;
  // The one packet both read methods fill; owned from Open to Close.
  AVPacket* m_pPacket = nullptr;
  // The module's functions, set at the first open.
  const MediaFunctions* m_pLib = nullptr;
};

// ---- audio packing ----

void PutLe16(std::string& s, int v) {
  // Low byte first, whatever the machine's byte order: 0x0F00 is stored as 00 0F.
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void PutLe32(std::string& s, uint32_t v) {
  // 48000 is 0xBB80 and is stored as 80 BB 00 00.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Writes audio that is already encoded into a container file; nothing is encoded here. Init opens
// the muxer and writes the header, each WriteAudio adds one packet, and UnInit writes the trailer
// and closes the file. A non-null m_pFmt marks a file in progress.
class CPackAudio : public IPackAudio {
 public:
  explicit CPackAudio(AudioFilePackType type) : m_eType(type) {}
  // Finishing the file here too means a forgotten UnInit loses no data and
  // leaks no muxer.
  ~CPackAudio() override { UnInit(); }

  // packet_duration is the step between packets in time base ticks, requested below as one per
  // sample: 1920 at 48000 Hz is 40 ms. The path is overwritten if the file exists. Any failure
  // returns -1 with nothing left open.
  int Init(const char* path, int sample_rate, int channels, int packet_duration) override {
    if (path == nullptr) return -1;
    // Finishes a file still in progress; otherwise its context would leak and it would never get a
    // trailer.
    if (m_pFmt != nullptr) UnInit();
    m_strPath = path;
    m_nSampleRate = sample_rate;
    m_nChannels = channels;
    m_nDuration = packet_duration;
    m_nPts = 0;
    base::LogWrite(kLogDebug, "[CODE]初始化Ogg复用器: %s", path);
    const char* name = nullptr;
    switch (m_eType) {
      case AUDIO_FILE_PACK_OGG_OPUS: name = "ogg"; break;
      case AUDIO_FILE_PACK_MP4_OPUS:
      case AUDIO_FILE_PACK_MP4_AAC: name = "mp4"; break;
      case AUDIO_FILE_PACK_ADTS_AAC: name = "adts"; break;
      case AUDIO_FILE_PACK_MP3: name = "mp3"; break;
      default: name = nullptr; break;
    }
    const MediaFunctions* lib = MediaLibrary();
    if (lib == nullptr) return -1;
    m_pLib = lib;
    // The pointer is reset to null on failure because UnInit takes a non-null m_pFmt as a file
    // that needs a trailer.
    if (m_pLib->avformat_alloc_output_context2(&m_pFmt, nullptr, name, path) < 0 || m_pFmt == nullptr) {
      base::LogWrite(kLogError, "[CODE]avformat_alloc_output_context2 failed");
      m_pFmt = nullptr;
      return -1;
    }
    m_pStream = m_pLib->avformat_new_stream(m_pFmt, nullptr);
    if (m_pStream == nullptr) {
      base::LogWrite(kLogError, "[CODE]avformat_new_stream failed");
      Free();
      return -1;
    }
    // The fallback keeps a rate of zero or less from producing an invalid denominator.
    m_pStream->time_base = AVRational{1, sample_rate > 0 ? sample_rate : 48000};
    // Must come before the header is written, since the muxer reads the codec parameters and
    // extradata at that point.
    if (FillStreamParams() != 0) {
      base::LogWrite(kLogError, "[CODE]FillStreamParams failed");
      Free();
      return -1;
    }
    m_pPacket = av_packet_alloc();
    if (m_pPacket == nullptr) {
      base::LogWrite(kLogError, "[CODE]av_packet_alloc failed");
      Free();
      return -1;
    }
    // Formats flagged AVFMT_NOFILE do their own I/O and must not be given a file. Free applies the
    // same test before closing.
    if ((m_pFmt->oformat->flags & AVFMT_NOFILE) == 0) {
      if (m_pLib->avio_open(&m_pFmt->pb, path, AVIO_FLAG_WRITE) < 0) {
        base::LogWrite(kLogError, "[CODE]open file[%s] failed", path);
        Free();
        return -1;
      }
    }
    const int ret = m_pLib->avformat_write_header(m_pFmt, nullptr);
    if (ret < 0) {
      char text[1024];
      base::LogWrite(kLogError, "[CODE]avformat_write_header failed[%d]: %s", ret, AvErrorText(ret, text));
      // Free and not UnInit, here and in the branches above: a trailer may be written only after
      // the header succeeded.
      Free();
      return -1;
    }
    base::LogWrite(kLogDebug, "[CODE]Ogg文件初始化成功");
    return 0;
  }

  // Writing the trailer also flushes packets the muxer still holds for interleaving, so the file
  // is complete only after this call. A trailer error is logged, and everything is released all
  // the same. Without an open file it only logs.
  void UnInit() override {
    if (m_pFmt != nullptr) {
      const int ret = m_pLib->av_write_trailer(m_pFmt);
      if (ret < 0) {
        char text[1024];
        base::LogWrite(kLogError, "[CODE]av_write_trailer failed[%d]: %s", ret, AvErrorText(ret, text));
      }
      Free();
    }
    base::LogWrite(kLogDebug, "[CODE]Ogg文件已关闭");
  }

  // Takes one encoded packet per call, because each call advances the timestamp by one packet
  // duration. Returns -1 before a successful Init, for empty input or when the muxer refuses the
  // packet.
  int WriteAudio(const uint8_t* data, int size) override {
    if (m_pFmt == nullptr || m_pPacket == nullptr || data == nullptr || size <= 0) return -1;
    // av_new_packet resets the fields without freeing an old payload, so whatever is left must be
    // released first.
    av_packet_unref(m_pPacket);
    // The muxer may keep the packet: give it its own copy.
    if (av_new_packet(m_pPacket, size) < 0) return -1;
    std::memcpy(m_pPacket->data, data, static_cast<size_t>(size));
    m_pPacket->stream_index = m_pStream->index;
    // Audio packets are not reordered, so both timestamps are equal. With a duration of 1920 the
    // packets start at 0, 1920, 3840 and so on.
    m_pPacket->pts = m_pPacket->dts = m_nPts;
    m_pPacket->duration = m_nDuration;
    m_pPacket->time_base = m_pStream->time_base;
    // Marks each packet as one that can be decoded without earlier ones.
    m_pPacket->flags |= AV_PKT_FLAG_KEY;
    const int ret = m_pLib->av_interleaved_write_frame(m_pFmt, m_pPacket);
    if (ret < 0) {
      char text[1024];
      base::LogWrite(kLogError, "[CODE]av_interleaved_write_frame failed[%d]:%s", ret, AvErrorText(ret, text));
      return -1;
    }
    // Reached only after a successful write, so a refused packet leaves no gap in the timestamps.
    m_nPts += m_nDuration;
    return 0;
  }

 private:
  // Describes the stream to the muxer from the values Init stored, and builds the codec header for
  // the types that need one. Returns -1 for an unsupported channel count or file type, and Init
  // then gives up.
  int FillStreamParams() {
    AVCodecParameters* par = m_pStream->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->sample_rate = m_nSampleRate;
    uint64_t mask = 0;
    // Only counts with a fixed layout here are accepted, so 3 channels, for example, make Init
    // fail.
    switch (m_nChannels) {
      case 1: mask = AV_CH_LAYOUT_MONO; break;
      case 2: mask = AV_CH_LAYOUT_STEREO; break;
      case 6: mask = AV_CH_LAYOUT_5POINT1; break;
      case 8: mask = AV_CH_LAYOUT_7POINT1; break;
      default:
        base::LogWrite(kLogError, "[CODE]unsupport Channels: %d", m_nChannels);
        return -1;
    }
    av_channel_layout_from_mask(&par->ch_layout, mask);
    par->format = AV_SAMPLE_FMT_FLTP;
    std::string extra;
    const int pre_skip = m_nSampleRate * 3840 / 48000;
    switch (m_eType) {
      case AUDIO_FILE_PACK_OGG_OPUS:
        par->codec_id = AV_CODEC_ID_OPUS;
        // The header is put together byte by byte: 8 characters, version, channel count, 2 bytes
        // of pre-skip, 4 of sample rate, 2 of gain and 1 of mapping family, 19 in all.
        extra = "OpusHead";
        extra.push_back(1);
        extra.push_back(static_cast<char>(m_nChannels));
        PutLe16(extra, pre_skip);
        PutLe32(extra, static_cast<uint32_t>(m_nSampleRate));
        PutLe16(extra, 0);
        extra.push_back(0);
        break;
      case AUDIO_FILE_PACK_MP4_OPUS:
        par->codec_id = AV_CODEC_ID_OPUS;
        // The explicit length 4 is needed because the literal begins with zero bytes; without it
        // the string would end at the first one and come out empty.
        extra = std::string("\x00\x00\x00\x1D", 4) + "dOps";
        extra.push_back(0);
        extra.push_back(static_cast<char>(m_nChannels));
        PutLe16(extra, pre_skip);
        PutLe32(extra, static_cast<uint32_t>(m_nSampleRate));
        PutLe16(extra, 0);
        if (m_nChannels <= 2) {
          extra.push_back(0);
        } else {
          extra.push_back(1);
          extra.push_back(static_cast<char>(m_nChannels));
          extra.push_back(0);
          for (int i = 0; i < m_nChannels; ++i) extra.push_back(0);
        }
        break;
      case AUDIO_FILE_PACK_MP4_AAC: {
        par->codec_id = AV_CODEC_ID_AAC;
        static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000,  7350};
        // Index 3, which is 48000 in the table, remains when the rate is not listed. 44100 gives
        // index 4.
        int index = 3;
        for (int i = 0; i < 13; ++i)
          if (kRates[i] == m_nSampleRate) index = i;
        const int ch = m_nChannels & 0x0F;
        // object type 2 (5 bits), frequency index (4), channel config (4), zeros.
        const uint32_t bits = (2u << 19) | (static_cast<uint32_t>(index) << 15) | (static_cast<uint32_t>(ch) << 11);
        // The 24 bits go out high byte first. For 44100 Hz stereo they are 0x100000 | 0x20000 |
        // 0x1000 = 0x121000, stored as 12 10 00.
        extra.push_back(static_cast<char>((bits >> 16) & 0xFF));
        extra.push_back(static_cast<char>((bits >> 8) & 0xFF));
        extra.push_back(static_cast<char>(bits & 0xFF));
        break;
      }
      case AUDIO_FILE_PACK_ADTS_AAC: par->codec_id = AV_CODEC_ID_AAC; break;
      case AUDIO_FILE_PACK_MP3: par->codec_id = AV_CODEC_ID_MP3; break;
      default:
        base::LogWrite(kLogError, "[CODE]unsupport AudioFilePackType: %d", static_cast<int>(m_eType));
        return -1;
    }
    // The ADTS and MP3 types leave extra empty, so their streams get no extradata.
    if (!extra.empty()) {
      // FFmpeg frees this block together with the stream, so it must come from its own allocator.
      // The zeroed padding is there for bitstream readers that read past the end; extradata_size
      // does not include it.
      par->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (par->extradata == nullptr) return -1;
      std::memcpy(par->extradata, extra.data(), extra.size());
      par->extradata_size = static_cast<int>(extra.size());
    }
    return 0;
  }

  // Releases everything without writing a trailer, which suits both a failed Init and the end of
  // UnInit. It copes with members that were never set.
  void Free() {
    if (m_pFmt != nullptr) {
      // The file has to be closed while the context still exists, as freeing the context does not
      // close it.
      if ((m_pFmt->oformat->flags & AVFMT_NOFILE) == 0 && m_pFmt->pb != nullptr) m_pLib->avio_closep(&m_pFmt->pb);
      m_pLib->avformat_free_context(m_pFmt);
    }
    m_pFmt = nullptr;
    // The stream belongs to the context and went with it, so the pointer is only cleared.
    m_pStream = nullptr;
    av_packet_free(&m_pPacket);
  }

  AudioFilePackType m_eType;
  // The module's functions, set at the first Init.
  const MediaFunctions* m_pLib = nullptr;
  AVFormatContext* m_pFmt = nullptr;
  AVStream* m_pStream = nullptr;
  AVPacket* m_pPacket = nullptr;
  // Timestamp of the next packet; Init sets it back to 0 for each file.
  int64_t m_nPts = 0;
  int m_nDuration = 1920;
  int m_nSampleRate = 48000;
  int m_nChannels = 2;
  std::string m_strPath = "output.ogg";
};

// ---- transcoding ----

class CTransCoder : public ITransCoder {
 public:
  // Both calls accept null, so it does not matter which mode was set up, if any.
  ~CTransCoder() override {
    sws_freeContext(m_pSws);
    swr_free(&m_pSwr);
  }

  // Mode 0 scales and converts pictures: the A and B values are width and height. Mode 1 resamples
  // audio: A is the sample rate, B the channel count. Other modes return -1. Init may be repeated,
  // and after a failed one Transcode returns -1, because no context is left.
  int Init(int mode, TransCoderParam param) override {
    m_nMode = mode;
    m_param = param;
    // Both contexts are dropped whatever the new mode is, so a switch between pictures and audio
    // leaves nothing of the old setup behind.
    sws_freeContext(m_pSws);
    m_pSws = nullptr;
    swr_free(&m_pSwr);
    if (mode == 0) {
      m_nDstPix = GetPixelFormat(param.nDstFormat);
      const int src = GetPixelFormat(param.nSrcFormat);
      if (src < 0 || m_nDstPix < 0) {
        base::LogWrite(kLogError, "[CODE]GetPixelFormat failed:%d->%d", param.nSrcFormat, param.nDstFormat);
        return -1;
      }
      m_pSws = sws_getContext(param.nSrcA, param.nSrcB, static_cast<AVPixelFormat>(src), param.nDstA, param.nDstB,
                              static_cast<AVPixelFormat>(m_nDstPix), SWS_LANCZOS, nullptr, nullptr, nullptr);
      if (m_pSws == nullptr) {
        base::LogWrite(kLogError, "[CODE]sws_getContext failed:%d-%d %d  %d-%d %d", param.nSrcA, param.nSrcB, src,
                       param.nDstA, param.nDstB, m_nDstPix);
        return -1;
      }
      return 0;
    }
    if (mode == 1) {
      m_pSwr = swr_alloc();
      if (m_pSwr == nullptr) {
        base::LogWrite(kLogDebug, "[CODE]Could not allocate resampler context");
        return -1;
      }
      AVChannelLayout in_layout, out_layout;
      // The parameters carry only a channel count, so FFmpeg's default layout for it is assumed: 2
      // means stereo, 6 means 5.1.
      av_channel_layout_default(&in_layout, param.nSrcB);
      av_channel_layout_default(&out_layout, param.nDstB);
      m_nDstSample = ToAvSampleFormat(param.nDstFormat);
      // Kept beyond Init because Transcode copies it into each output frame.
      av_channel_layout_default(&m_dstLayout, param.nDstB);
      av_opt_set_chlayout(m_pSwr, "in_chlayout", &in_layout, 0);
      av_opt_set_int(m_pSwr, "in_sample_rate", param.nSrcA, 0);
      av_opt_set_sample_fmt(m_pSwr, "in_sample_fmt", static_cast<AVSampleFormat>(ToAvSampleFormat(param.nSrcFormat)),
                            0);
      av_opt_set_chlayout(m_pSwr, "out_chlayout", &out_layout, 0);
      av_opt_set_int(m_pSwr, "out_sample_rate", param.nDstA, 0);
      av_opt_set_sample_fmt(m_pSwr, "out_sample_fmt", static_cast<AVSampleFormat>(m_nDstSample), 0);
      // The options above take effect only through swr_init, so it comes last. The rates are
      // tested first, and Transcode relies on that when it divides by nSrcA.
      if (param.nSrcA <= 0 || param.nDstA <= 0 || swr_init(m_pSwr) < 0) {
        base::LogWrite(kLogDebug, "[CODE]Failed to initialize the resampling context");
        swr_free(&m_pSwr);
        return -1;
      }
      return 0;
    }
    return -1;
  }

  // Converts entry index of src into a new frame that becomes slot 0 of dst. dst must carry
  // OUTPARAM_FLAG_NOT_USE_CACHE and be the video or the audio class that fits the mode. It is
  // changed only after the conversion succeeded, so on -1 it keeps its old content.
  int Transcode(COutParam& src, int index, COutParam& dst) override {
    if (m_nMode == 0) {
      if (m_pSws == nullptr) return -1;
      if ((dst.flags & OUTPARAM_FLAG_NOT_USE_CACHE) == 0) {
        base::LogWrite(kLogError, "[CODE]TranscodeVideo Out Param Can not set OUTPARAM_FLAG_NOT_USE_CACHE flag");
        return -1;
      }
      // Gives null when dst is another class than this mode fills, and the call then returns -1.
      auto* vdst = dynamic_cast<CVideoDecodeOutParam*>(&dst);
      if (vdst == nullptr || index < 0 || index >= src.count || src.frames[index] == nullptr) return -1;
      const AVFrame* in = src.frames[index];
      // The scaler was made for one source size and format; another picture
      // would be read past its planes.
      if (in->width != m_param.nSrcA || in->height != m_param.nSrcB ||
          in->format != GetPixelFormat(m_param.nSrcFormat)) {
        base::LogWrite(kLogError, "[CODE]sws_scale get height[%d] is diff with [%d]", -1, m_param.nDstB);
        return -1;
      }
      AVFrame* out = av_frame_alloc();
      if (out == nullptr) return -1;
      out->format = m_nDstPix;
      out->width = m_param.nDstA;
      out->height = m_param.nDstB;
      // Alignment 1 asks for rows without padding.
      if (av_frame_get_buffer(out, 1) < 0) {
        av_frame_free(&out);
        return -1;
      }
      // The whole picture is passed as one slice from row 0, so the scaler must report the full
      // output height; any other value counts as failure.
      const int h = sws_scale(m_pSws, in->data, in->linesize, 0, in->height, out->data, out->linesize);
      if (h != m_param.nDstB) {
        base::LogWrite(kLogError, "[CODE]sws_scale get height[%d] is diff with [%d]", h, m_param.nDstB);
        av_frame_free(&out);
        return -1;
      }
      if (vdst->count > 0) vdst->Clear();  // an entry left in slot 0 would leak
      vdst->count = 1;
      vdst->frames[0] = out;
      for (int p = 0; p < 4; ++p) {
        // Only the pointers are copied. The pixels belong to frames[0] and go away with it.
        vdst->data[0].data[p] = out->data[p];
        vdst->data[0].linesize[p] = out->linesize[p];
      }
      vdst->eFormat = m_param.nDstFormat;
      vdst->nWidth = out->width;
      vdst->nHeight = out->height;
      return 0;
    }
    if (m_nMode == 1) {
      if (m_pSwr == nullptr) return -1;
      if ((dst.flags & OUTPARAM_FLAG_NOT_USE_CACHE) == 0) {
        base::LogWrite(kLogError, "[CODE]TranscodeAudio Out Param Can not set OUTPARAM_FLAG_NOT_USE_CACHE flag");
        return -1;
      }
      auto* adst = dynamic_cast<CAudioDecodeOutParam*>(&dst);
      if (adst == nullptr || index < 0 || index >= src.count || src.frames[index] == nullptr) return -1;
      const AVFrame* in = src.frames[index];
      AVFrame* out = av_frame_alloc();
      if (out == nullptr) return -1;
      out->format = m_nDstSample;
      out->sample_rate = m_param.nDstA;
      av_channel_layout_copy(&out->ch_layout, &m_dstLayout);
      // Rounds up so that the last partial sample has room: 1024 samples from 44100 to 48000 Hz
      // are 1114.6 and give 1115. The 64-bit product matters for long frames, as 48000 * 48000
      // already exceeds a 32-bit int.
      out->nb_samples = static_cast<int>((static_cast<int64_t>(in->nb_samples) * m_param.nDstA + m_param.nSrcA - 1) /
                                         m_param.nSrcA);
      if (av_frame_get_buffer(out, 0) < 0) {
        av_frame_free(&out);
        return -1;
      }
      // The resampler keeps some input back for its filter and returns it in later calls, so the
      // frames of one stream must go through the same object in order.
      const int got = swr_convert(m_pSwr, out->data, out->nb_samples, const_cast<const uint8_t**>(in->extended_data),
                                  in->nb_samples);
      if (got < 0) {
        base::LogWrite(kLogError, "[CODE]swr_convert failed");
        av_frame_free(&out);
        return -1;
      }
      // Releases the frame dst still holds before slot 0 is overwritten.
      if (adst->count > 0) adst->Clear();
      adst->count = 1;
      adst->frames[0] = out;
      adst->data[0].data = out->data[0];
      adst->data[0].size = out->linesize[0];
      return 0;
    }
    return -1;
  }

 private:
  // Accepts only the formats from PIX_FMT_BGRA to PIX_FMT_YUYV422, which depends on the order of
  // the enum. Callers test for a negative value, and that also catches AV_PIX_FMT_NONE.
  static int GetPixelFormat(int pixel_format) {
    if (pixel_format < PIX_FMT_BGRA || pixel_format > PIX_FMT_YUYV422) return -1;
    return ToAvPixelFormat(pixel_format);
  }

  // Stays -1 until Init is called, so Transcode refuses to run before that.
  int m_nMode = -1;
  // Kept so that Transcode can check each source picture against it and size the output.
  TransCoderParam m_param{};
  SwsContext* m_pSws = nullptr;
  SwrContext* m_pSwr = nullptr;
  int m_nDstPix = -1;
  int m_nDstSample = -1;
  AVChannelLayout m_dstLayout{};
};

}  // namespace

// The reader starts closed; until Open succeeds its other methods return -1 or do nothing.
std::shared_ptr<IFileParseInterface> IFileParseInterface::Create() { return std::make_shared<CFileParse>(); }

// The file type is fixed for the life of the object, while Init can be called again to write
// another file of that type.
std::shared_ptr<IPackAudio> IPackAudio::Create(AudioFilePackType type) { return std::make_shared<CPackAudio>(type); }

// The new object has no mode yet; Init must succeed before Transcode can be used.
std::shared_ptr<ITransCoder> ITransCoder::Create() { return std::make_shared<CTransCoder>(); }

}  // namespace codec_interface
