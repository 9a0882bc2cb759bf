// The video implementation of ICodecInterface: decoding with low delay (one
// decode thread, no reordering wait), output scaling, filter graphs, and
// encoding of raw pictures.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libswscale/swscale.h>
}

#include "sdk/codec/codec.h"

namespace codec_interface {

struct MediaFunctions;

class CFFMpegVideoCodec : public ICodecInterface {
 public:
  CFFMpegVideoCodec() = default;
  ~CFFMpegVideoCodec() override;

  int Init(CodecType type, CodecInitParam param) override;
  void UnInit() override;
  int Decode(const uint8_t* data, int size, COutParam& out) override;
  int Encode(const void* data, int size, COutParam& out) override;
  int Reset(CodecInitParam param) override;
  void ResetDecodeEasyParam(const DecodeEasyParam& p) override;
  CodecType GetCodecType() override;
  int PrepareOutput(int width, int height) override;

 private:
  void UnInitLocked();
  void FreeContext();
  int AttachHwDevice(void* shared_device, const char* where);
  int DecodeChangeSize();
  // Receives every ready picture into out (up to the record's capacity).
  // Sets need_rebuild when the stream size changed and the context was rebuilt.
  int ReceivePictures(CVideoDecodeOutParam& out, bool& rebuilt);
  int OutPutFrame(AVFrame* decoded, CVideoDecodeOutParam& out);
  AVFrame* FilterPicture(AVFrame* picture);
  int InitFilter(int width, int height, int format);
  void FreeFilter();
  int SwsCtxInit(int src_w, int src_h, int src_fmt, int dst_w, int dst_h, int dst_fmt);
  void FreeSws();
  // The decoder's conversion of pictures of src into the requested size and
  // format: made once, kept until the request or the stream changes (FreeSws).
  int PrepareConversion(int src_w, int src_h, int src_fmt, int target_fmt);
  // Makes `frame` a picture of the conversion's output in the kept buffer.
  int AttachOutputBuffer(AVFrame* frame);
  AVBufferRef* OutputBuffer(int size);
  void Append(AVFrame* picture, CVideoDecodeOutParam& out);
  int InitEncode(const CodecInitParam& param);
  AVDictionary* EncoderOptions() const;

  std::mutex m_mutex;
  CodecType m_eType = static_cast<CodecType>(-1);
  bool m_bIsDecoder = true;
  bool m_bInitialised = false;

  int m_nReqWidth = 0;
  int m_nReqHeight = 0;
  bool m_bKeepAspect = false;
  int m_nOutFormat = -1;
  int m_nHwFormat = -1;
  std::string m_strFilter;
  int m_nCommandQueueCount = 0;
  int m_nAdapterIndex = 0;

  int m_nSrcWidth = 0;
  int m_nSrcHeight = 0;
  bool m_bSrcDeclared = false;
  int m_nOutWidth = 0;
  int m_nOutHeight = 0;

  const AVCodec* m_pCodec = nullptr;
  AVCodecContext* m_pCtx = nullptr;
  AVBufferRef* m_pSharedHwDevice = nullptr;
  SwsContext* m_pSws = nullptr;
  int m_nSwsSrcW = 0, m_nSwsSrcH = 0, m_nSwsSrcFmt = -1;
  int m_nSwsDstW = 0, m_nSwsDstH = 0, m_nSwsDstFmt = -1;
  // Decoder conversion state: ready for the m_nSws* sizes and formats, done
  // by libyuv (same size, a pairing it has) or else by m_pSws.
  bool m_bConvReady = false;
  bool m_bConvLibyuv = false;
  // The source rows a libyuv shrink converts before scaling them along.
  std::vector<uint8_t> m_shrinkRows;
  // Converted pictures are written straight into this one buffer, planes
  // packed as the image copy lays them out, and it is reused for every
  // picture while nobody else holds it (an owned record may keep one).
  AVBufferRef* m_pConvBuf = nullptr;
  // The filter functions, from the module loaded at the first graph built.
  const MediaFunctions* m_pMedia = nullptr;
  AVFilterGraph* m_pGraph = nullptr;
  AVFilterContext* m_pSrcFilter = nullptr;
  AVFilterContext* m_pSinkFilter = nullptr;
  int m_nGraphW = 0, m_nGraphH = 0, m_nGraphFmt = -1;
  AVPacket* m_pPacket = nullptr;
  AVFrame* m_pDecoded = nullptr;
  AVFrame* m_pDownload = nullptr;
  AVFrame* m_pScaled = nullptr;
  AVFrame* m_pFilterOut = nullptr;
  AVFrame* m_pOutFrame = nullptr;
  // One reusable frame per entry position of a cache-mode record.
  AVFrame* m_pEntryFrames[kMaxOutEntries] = {};

  // Encoder.
  uint8_t* m_pInputBuf = nullptr;
  int m_nInputBufSize = 0;
  AVFrame* m_pEncFrame = nullptr;
  int m_nScaleSrcWidth = 0;
  int m_nScaleSrcHeight = 0;
  int m_nScaleSrcFormat = -1;
  std::atomic<int64_t> m_nFrameCounter{0};

  std::mutex m_mutexEasy;
  bool m_bEasyPending = false;
  int m_nEasyWidth = 0;
  int m_nEasyHeight = 0;
  char m_szEasyFilter[256] = {};
};

}  // namespace codec_interface
