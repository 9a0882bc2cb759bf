// Public interface of the codec library: video and audio codecs over FFmpeg,
// parameter-set parsing, the hardware-decode probe and image copies, media
// file reading, audio packing and transcoding.
//
// Results are integers (0 or a count on success, -1 on failure) or bool; no
// exception leaves the library. Every codec object serialises its own
// operations; different objects run in parallel. Static operations may be
// called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#define CODEC_API __attribute__((visibility("default")))

// FFmpeg objects appear in the output records only as opaque pointers.
struct AVPacket;
struct AVFrame;

namespace codec_interface {

// Every enum of this interface is an int: callers hand over values read from
// elsewhere, which the operations refuse or ignore when they name nothing
// (an unknown device, pixel format or pack type), and a codec not yet
// initialised reports the type -1. Fixed to int, all of these are values of
// the type.
enum CodecType : int {
  AV_CODEC_TYPE_H264ENC = 0,
  AV_CODEC_TYPE_H264DEC = 1,
  AV_CODEC_TYPE_HEVCENC = 2,
  AV_CODEC_TYPE_HEVCDEC = 3,
  AV_CODEC_TYPE_HEVCDEC_DXVA2 = 4,
  AV_CODEC_TYPE_HEVCDEC_D3D12VA = 5,
  AV_CODEC_TYPE_HEVCDEC_D3D11VA = 6,
  AV_CODEC_TYPE_H264DEC_DXVA2 = 7,
  AV_CODEC_TYPE_H264DEC_D3D12VA = 8,
  AV_CODEC_TYPE_H264DEC_D3D11VA = 9,
  AV_CODEC_TYPE_MJPEGDEC = 10,
  AV_CODEC_TYPE_H264DEC_MEDIACODEC = 11,
  AV_CODEC_TYPE_H264DEC_VIDEOTOOLBOX = 12,
  AV_CODEC_TYPE_HEVCDEC_VIDEOTOOLBOX = 13,
  AV_CODEC_TYPE_BMPENC = 14,
  // 15 is reserved: Create makes an audio codec whose Init refuses it.
  AV_CODEC_TYPE_ALAWENC = 16,
  AV_CODEC_TYPE_ALAWDEC = 17,
  AV_CODEC_TYPE_MULAWENC = 18,
  AV_CODEC_TYPE_MULAWDEC = 19,
  AV_CODEC_TYPE_OPUSENC = 20,
  AV_CODEC_TYPE_OPUSDEC = 21,
  AV_CODEC_TYPE_SPEEXENC = 22,
  AV_CODEC_TYPE_SPEEXDEC = 23,
  AV_CODEC_TYPE_AACENC = 24,
  AV_CODEC_TYPE_AACDEC = 25,
};

enum HardwareDecoderType : int {
  HW_DECODER_DXVA2 = 0,
  HW_DECODER_D3D12VA = 1,
  HW_DECODER_D3D11VA = 2,
  HW_DECODER_VIDEOTOOLBOX = 3,
};

enum PixelFormat : int {
  PIX_FMT_NONE = 0,
  PIX_FMT_BGRA = 1,
  PIX_FMT_RGB24 = 2,
  PIX_FMT_RGBA = 3,
  PIX_FMT_YUV420P = 4,
  PIX_FMT_NV12 = 5,
  PIX_FMT_YUVJ420P = 6,
  PIX_FMT_YUYV422 = 7,
  PIX_FMT_DXVA2 = 8,
  PIX_FMT_D3D12VA = 9,
  PIX_FMT_D3D11VA = 10,
  PIX_FMT_VIDEOTOOLBOX = 11,
};

enum SampleFormat : int {
  SAMPLE_FMT_NONE = -1,
  SAMPLE_FMT_U8 = 0,
  SAMPLE_FMT_S16 = 1,
  SAMPLE_FMT_S32 = 2,
  SAMPLE_FMT_FLT = 3,
  SAMPLE_FMT_DBL = 4,
};

enum AudioFilePackType : int {
  AUDIO_FILE_PACK_OGG_OPUS = 0,
  AUDIO_FILE_PACK_MP4_OPUS = 1,
  AUDIO_FILE_PACK_MP4_AAC = 2,
  AUDIO_FILE_PACK_ADTS_AAC = 3,
  AUDIO_FILE_PACK_MP3 = 4,
};

// Handed to Init and Reset by value. Callers zero the whole record and fill
// what they need; a zero means "not given". The video and audio parts share
// storage: a video codec reads `video`, an audio codec reads `audio`.
struct CodecInitParam {
  union {
    struct {
      int ePixelFormat;  // decoder: output format (0 = as decoded); encoder: raw input format
      int nDstWidth;     // 0 = source width
      int nDstHeight;    // 0 = source height
      bool bKeepAspectRatio;
      int nBitRate;
      int nFps;
      int nGopSize;
      int nSrcWidth;   // decoder: declared stream width; encoder: input width
      int nSrcHeight;  // decoder: declared stream height; encoder: input height
      char szFilter[256];  // FFmpeg filter-graph text, e.g. "transpose=1"; empty = none
      int nFilterOutWidth;
      int nFilterOutHeight;
      void* pHwDeviceCtx;  // a device from CreateVideoHwDeviceCtx to share, or null
      int nCommandQueueCount;
      int nAdapterIndex;
    } video;
    struct {
      int nSrcSampleRate;
      int nDstSampleRate;
      int nSrcChannels;
      int nDstChannels;
      int nBitsPerSample;
      int nBitRate;
      int eSrcSampleFormat;  // SampleFormat; required for encoders
      int eDstSampleFormat;  // SampleFormat; required for decoders
      int nFrameDuration;    // Opus encoder, milliseconds; 0 = 20
    } audio;
  };
};

// Output size and filter of a running video decoder (0 x 0 = source size).
struct DecodeEasyParam {
  int nWidth;
  int nHeight;
  char szFilter[256];
};

struct VideoDecOutData {
  uint8_t* data[4] = {};
  int linesize[4] = {};
};

struct VideoEncOutData {
  uint8_t* data = nullptr;
  int size = 0;
};

struct AudioDecOutData {
  uint8_t* data = nullptr;  // the first (or only) sample plane
  int size = 0;             // bytes of that plane
};

struct AudioEncOutData {
  uint8_t header[8] = {};
  int header_size = 0;  // 7 when an ADTS header was written, else 0
  uint8_t* data = nullptr;
  int size = 0;
};

constexpr unsigned int OUTPARAM_FLAG_NOT_USE_CACHE = 1;
constexpr int kMaxOutEntries = 20;

// The output of every decode, encode and conversion call; entries 0 to
// count-1 are valid.
//
// Without OUTPARAM_FLAG_NOT_USE_CACHE (the cache mode) the entries point at
// the codec's own reusable objects: valid until the next call on the same
// codec, and the record must not outlive the codec. With the flag every entry
// is a new reference owned by the record. Records are move-only, so that two
// records never release the same references.
class CODEC_API COutParam {
 public:
  explicit COutParam(unsigned int flags = 0);
  virtual ~COutParam();
  COutParam(const COutParam&) = delete;
  COutParam& operator=(const COutParam&) = delete;
  COutParam(COutParam&& other) noexcept;
  COutParam& operator=(COutParam&& other) noexcept;

  // Releases the entries below count as the flag says; count becomes 0.
  virtual void Clear();

  AVPacket* packets[kMaxOutEntries] = {};
  AVFrame* frames[kMaxOutEntries] = {};
  int count = 0;
  unsigned int flags = 0;
};

class CODEC_API CVideoDecodeOutParam : public COutParam {
 public:
  explicit CVideoDecodeOutParam(unsigned int flags = 0) : COutParam(flags) {}
  CVideoDecodeOutParam(CVideoDecodeOutParam&&) noexcept = default;
  CVideoDecodeOutParam& operator=(CVideoDecodeOutParam&&) noexcept = default;
  int nWidth = 0;
  int nHeight = 0;
  int eFormat = PIX_FMT_NONE;
  VideoDecOutData data[kMaxOutEntries];
};

class CODEC_API CVideoEncodeOutParam : public COutParam {
 public:
  explicit CVideoEncodeOutParam(unsigned int flags = 0) : COutParam(flags) {}
  CVideoEncodeOutParam(CVideoEncodeOutParam&&) noexcept = default;
  CVideoEncodeOutParam& operator=(CVideoEncodeOutParam&&) noexcept = default;
  int nWidth = 0;
  int nHeight = 0;
  VideoEncOutData data[kMaxOutEntries];
};

class CODEC_API CAudioEncodeOutParam : public COutParam {
 public:
  explicit CAudioEncodeOutParam(unsigned int flags = 0) : COutParam(flags) {}
  CAudioEncodeOutParam(CAudioEncodeOutParam&&) noexcept = default;
  CAudioEncodeOutParam& operator=(CAudioEncodeOutParam&&) noexcept = default;
  AudioEncOutData data[kMaxOutEntries];
};

class CODEC_API CAudioDecodeOutParam : public COutParam {
 public:
  explicit CAudioDecodeOutParam(unsigned int flags = 0) : COutParam(flags) {}
  CAudioDecodeOutParam(CAudioDecodeOutParam&&) noexcept = default;
  CAudioDecodeOutParam& operator=(CAudioDecodeOutParam&&) noexcept = default;
  AudioDecOutData data[kMaxOutEntries];
};

// Results of the parameter-set decoders; sizes are the displayed luma size.
struct h264_sps_data {
  int width;
  int height;
  int profile_idc;
  int level_idc;
};

struct h265_sps_data_t {
  int width;
  int height;
  int nal_unit_type;
  int nuh_temporal_id_plus1;
  int general_profile_space;
  int general_profile_idc;
  int reserved;
  int chroma_format_idc;
};

// One codec instance, held by shared pointer.
class CODEC_API ICodecInterface {
 public:
  // 0 on success or when already initialised, -1 on failure (the object is
  // then uninitialised again).
  virtual int Init(CodecType type, CodecInitParam param) = 0;
  virtual void UnInit() = 0;
  // Video: one Annex B access unit into a CVideoDecodeOutParam (count reset
  // first). Audio: one packet appended to a CAudioDecodeOutParam. Returns the
  // number of entries, 0 when more input is needed, -1 on failure.
  virtual int Decode(const uint8_t* data, int size, COutParam& out) = 0;
  // Video: one raw picture into a CVideoEncodeOutParam. Audio: PCM of any
  // length appended to a CAudioEncodeOutParam. Entries or -1.
  virtual int Encode(const void* data, int size, COutParam& out) = 0;
  virtual int Reset(CodecInitParam param) = 0;
  // Takes effect at the next decoded picture; callable from any thread while
  // a decode runs.
  virtual void ResetDecodeEasyParam(const DecodeEasyParam& p) = 0;
  virtual CodecType GetCodecType() = 0;
  virtual ~ICodecInterface() = default;
  // Video decoders: makes ready, before the first picture arrives, what the
  // output stage needs for pictures of width x height (the conversion and
  // its buffer, with its pages touched), so the first picture does not pay
  // for it. 0 when ready or when nothing needs preparing, -1 when the codec
  // cannot (not an initialised software decoder, or a size below 1).
  virtual int PrepareOutput(int width, int height) {
    (void)width;
    (void)height;
    return -1;
  }

  // Never null: a video codec for 14 and below, an audio codec otherwise.
  static std::shared_ptr<ICodecInterface> Create(CodecType type);
  static void Prepare(HardwareDecoderType type, unsigned int adapter);
  static bool CheckHardwareDecode(CodecType type, unsigned int adapter);
  static void* CreateVideoHwDeviceCtx(CodecType type, unsigned int command_queue_count, unsigned int adapter,
                                      void** native_ctx);
  static void ReleaseVideoHwDeviceCtx(void** ctx);
  static int ImageGetBufferSize(PixelFormat in, PixelFormat& out, int width, int height);
  static int ImageCopyToBuffer(uint8_t* dst, int dst_size, CVideoDecodeOutParam& src, int index);
  // When entry `index` already lies in memory exactly as ImageCopyToBuffer
  // would write it (planes packed one after another in one buffer, rows
  // without padding), points `data` at it and returns its byte count, so a
  // caller can hand the picture on without copying it; else -1 and `data`
  // is null. The bytes stay valid as long as the entry does.
  static int ImagePackedData(const CVideoDecodeOutParam& src, int index, const uint8_t*& data);
  static int ImageHwCopyToMemory(CVideoDecodeOutParam& dst, CVideoDecodeOutParam& src, int index);
  static bool H264DecodeSeqParameterSet(uint8_t* data, unsigned int size, h264_sps_data& sps);
  static bool H265DecodeSeqParameterSet(uint8_t* data, unsigned int size, h265_sps_data_t& sps);
  static int GetH264PpsSps(const char* data, int size, int& offset);
  static int GetH265Sps(const char* data, int size, int& offset);
  static void GetAspectRatio(int width, int height, unsigned int& num, unsigned int& den);
};

// ---- media files, audio packing, transcoding ----

class CODEC_API IFileParseInterface {
 public:
  virtual int Open(const char* path) = 0;
  virtual void Close() = 0;
  // AAC 0, A-law 1, mu-law 2, Opus 3, Speex 4; -1 otherwise or when closed.
  virtual int GetAudioCodec() = 0;
  // H.264 0, H.265 1; -1 otherwise.
  virtual int GetVideoCodec() = 0;
  // The data stays valid until the next read or Close. 0, or -1 at the end.
  virtual int ReadAudioPacket(uint8_t*& data, int& size, int& duration_ms) = 0;
  virtual int ReadVideoPacket(uint8_t*& data, int& size) = 0;
  virtual ~IFileParseInterface() = default;

  static std::shared_ptr<IFileParseInterface> Create();
};

class CODEC_API IPackAudio {
 public:
  virtual int Init(const char* path, int sample_rate, int channels, int packet_duration) = 0;
  // Writes the trailer and closes the file; call before dropping the object.
  virtual void UnInit() = 0;
  virtual int WriteAudio(const uint8_t* data, int size) = 0;
  virtual ~IPackAudio() = default;

  static std::shared_ptr<IPackAudio> Create(AudioFilePackType type);
};

// Video mode (0): formats are PixelFormat, A x B is width x height.
// Audio mode (1): formats are SampleFormat, A is the rate, B the channels.
struct TransCoderParam {
  int nSrcFormat;
  int nSrcA;
  int nSrcB;
  int nDstFormat;
  int nDstA;
  int nDstB;
};

class CODEC_API ITransCoder {
 public:
  virtual int Init(int mode, TransCoderParam param) = 0;
  // dst must carry OUTPARAM_FLAG_NOT_USE_CACHE; it is overwritten, not
  // cleared, so callers clear it first.
  virtual int Transcode(COutParam& src, int index, COutParam& dst) = 0;
  virtual ~ITransCoder() = default;

  static std::shared_ptr<ITransCoder> Create();
};

}  // namespace codec_interface
