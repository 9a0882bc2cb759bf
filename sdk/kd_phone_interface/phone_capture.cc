// Camera and microphone redirection: the phone asks for the PC's camera or
// microphone, the program attaches capture objects, and every captured
// buffer is encoded (H.264 turned and cropped to what the phone asked for,
// Opus for sound) and sent through the data layer, parameter message first.
#include <cstdio>
#include <cstring>

#include "sdk/base/base.h"
#include "sdk/kd_phone_interface/phone_control.h"

namespace kd_phone_interface {

namespace cdc = codec_interface;
namespace kdi = kd_data_interface;

namespace {

// InitMicEncoder encodes at this rate and SendMicParam announces it, so both must keep using the
// one constant or the phone is told a wrong rate.
constexpr int kMicEncodeRate = 48000;
constexpr int kMicBitRate = 64000;
constexpr int kMicFrameMs = 20;
constexpr int kDefaultMicRate = 8000;

// A range test: it holds only as long as no other kind of capture is numbered between YUY2 and
// MJPG.
bool IsCameraType(int type) { return type >= capture::CAPTURE_TYPE_YUY2 && type <= capture::CAPTURE_TYPE_MJPG; }
// 6 is PCM; 7 to 9 are sound that arrives already encoded.
bool IsMicType(int type) { return type >= capture::CAPTURE_TYPE_PCM && type <= 9; }

// A side equal to kMaxCameraSide still passes; zero and negative sides are refused here because
// the crop divides by them later.
bool CameraSizeAllowed(int width, int height) {
  return width > 0 && height > 0 && width <= kMaxCameraSide && height <= kMaxCameraSide;
}

}  // namespace

// Finds the largest centred part of the source that has the target's shape. A 1080x1920 source for
// a 640x480 target keeps its full width, takes 1080*480/640 = 810 rows and starts at row
// (1920-810)/2 = 555, which gives crop=1080:810:0:555. On -1 the text and both outputs are left
// untouched.
int BuildCropFilter(int sw, int sh, int tw, int th, char* text, size_t textSize, int& cropWidth,
                    int& cropHeight) {
  // Every size divides below: a zero would be a division by zero.
  if (sw <= 0 || sh <= 0 || tw <= 0 || th <= 0 || text == nullptr || textSize == 0) return -1;
  // 64 bits wide, because the product of two sides can pass the range of int.
  int64_t cw = 0, ch = 0, x = 0, y = 0;
  // The division is done in float: in whole numbers 4/3 and 1/1 would both be 1 and the wrong side
  // could be cut.
  if (static_cast<float>(tw) / static_cast<float>(th) > static_cast<float>(sw) / static_cast<float>(sh)) {
    cw = sw;
    ch = int64_t{sw} * th / tw;
    y = (sh - ch) / 2;
  } else {
    // The source is at least as wide in shape as the target, so the sides are cut. 1280x720 for a
    // 720x1280 target gives a width of 720*720/1280 = 405, starting at column 437.
    ch = sh;
    cw = int64_t{sh} * tw / th;
    x = (sw - cw) / 2;
  }
  // A target far wider or taller than the source rounds to an empty crop,
  // which no encoder takes.
  if (cw <= 0 || ch <= 0) return -1;
  std::snprintf(text, textSize, "crop=%lld:%lld:%lld:%lld", static_cast<long long>(cw),
                static_cast<long long>(ch), static_cast<long long>(x), static_cast<long long>(y));
  cropWidth = static_cast<int>(cw);
  cropHeight = static_cast<int>(ch);
  return 0;
}

// Fills the encoder record from the capture's format, the phone's request and the program's
// settings. On -1 the record is only partly filled and must not be used.
int BuildCameraFilter(int pixelFormat, int captureWidth, int captureHeight, int requestWidth,
                      int requestHeight, int facing, int phoneRotation,
                      const CameraEncodeParam& encode, cdc::CodecInitParam& param) {
  // Callers pass the record uninitialised, so whatever is not set below has to start as zero.
  std::memset(&param, 0, sizeof param);
  auto& v = param.video;
  v.ePixelFormat = pixelFormat;
  v.nDstWidth = requestWidth;
  v.nDstHeight = requestHeight;
  v.nBitRate = encode.bitrate;
  v.nFps = encode.fps;
  v.nGopSize = encode.gop;
  v.nSrcWidth = captureWidth;
  v.nSrcHeight = captureHeight;
  // Every transpose turns the picture by a quarter turn, so the crop works
  // on the turned picture.
  char crop[128];
  int cropWidth = 0, cropHeight = 0;
  // Height and width are swapped on purpose: a 1280x720 capture is 720x1280 once turned. A 640x480
  // request then crops 720x540 from row 370.
  if (BuildCropFilter(captureHeight, captureWidth, requestWidth, requestHeight, crop, sizeof crop,
                      cropWidth, cropHeight) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]camera crop refused [%d*%d]->[%d*%d]",
                   captureWidth, captureHeight, requestWidth, requestHeight);
    return -1;
  }
  // Rotations 1 and 3 are the sideways positions, the 90-270 of the log lines; any other value
  // counts as upright.
  const bool turned = phoneRotation == 1 || phoneRotation == 3;
  const bool front = facing != 0;
  // In FFmpeg's transpose filter 1 and 2 are plain quarter turns, clockwise and counterclockwise,
  // while 0 and 3 add a vertical flip. All four swap width and height, so the crop fits whichever
  // is chosen.
  const int transpose = turned ? (front ? 1 : 0) : (front ? 3 : 2);
  // Filters in a chain run from left to right, so the transpose has to stand before the crop.
  std::snprintf(v.szFilter, sizeof v.szFilter, "transpose=%d,%s", transpose, crop);
  if (turned) {
    base::LogWrite(base::LOG_LEVEL_DEBUG, front ? "[KD_PHONE_INTERFACE]camera front ; phone 90-270"
                                                : "[KD_PHONE_INTERFACE]camera back ; phone 90-270");
  } else if (front) {
    base::LogWrite(base::LOG_LEVEL_DEBUG, "[KD_PHONE_INTERFACE]camera front ; phone 0-180: AVFilterStr:%s",
                   v.szFilter);
  } else {
    base::LogWrite(base::LOG_LEVEL_DEBUG, "[KD_PHONE_INTERFACE]camera back ; phone 0-180; AVFilterStr:%s",
                   v.szFilter);
  }
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[KD_PHONE_INTERFACE]FilterStr:%s", v.szFilter);
  // The picture leaving the filter has the size of the crop, not of the request: 720x540 for a
  // 1280x720 capture and a 640x480 request, while nDstWidth and nDstHeight stay 640x480.
  v.nFilterOutWidth = cropWidth;
  v.nFilterOutHeight = cropHeight;
  return 0;
}

// ---- attaching captures ----

int CKDPhoneControl::SetCameraCapture(std::shared_ptr<capture::ICacpInterface> capture,
                                      const CameraEncodeParam* param) {
  if (!capture) return -1;
  // Empty when no shared_ptr owns the session. The capture takes its receiver as a shared_ptr, so
  // nothing can be attached then.
  std::shared_ptr<capture::ICaptureNotify> self = weak_from_this().lock();
  if (!self) return -1;
  // Declared before the lock so that it is destroyed after the unlock: if this is the last
  // reference, the old capture's destructor runs without camera_mutex_ held.
  std::shared_ptr<capture::ICacpInterface> old;
  std::lock_guard<std::mutex> lock(camera_mutex_);
  // The codecs were made for the old capture's format; the new stream is
  // announced afresh with its first packet.
  old = DetachCameraLocked();
  // A null param keeps the settings of an earlier call.
  if (param != nullptr) camera_param_ = *param;
  camera_ = std::move(capture);
  camera_->AddNotify(self);
  return 0;
}

// Works in the same order as SetCameraCapture: detach the old capture, store the new one, then
// register for its buffers, all under mic_mutex_.
int CKDPhoneControl::SetMicCapture(std::shared_ptr<capture::ICacpInterface> capture) {
  if (!capture) return -1;
  std::shared_ptr<capture::ICaptureNotify> self = weak_from_this().lock();
  if (!self) return -1;
  std::shared_ptr<capture::ICacpInterface> old;
  std::lock_guard<std::mutex> lock(mic_mutex_);
  old = DetachMicLocked();
  mic_ = std::move(capture);
  mic_->AddNotify(self);
  return 0;
}

// The caller must hold camera_mutex_. The capture is handed back instead of being released here,
// so that the caller can let go of it after unlocking. With nothing attached the result is null,
// and the codecs are cleared all the same.
std::shared_ptr<capture::ICacpInterface> CKDPhoneControl::DetachCameraLocked() {
  std::shared_ptr<capture::ICacpInterface> detached = std::move(camera_);
  camera_.reset();
  if (detached) {
    std::shared_ptr<capture::ICaptureNotify> self = weak_from_this().lock();
    if (self) detached->RemoveNotify(self);
  }
  // Without this reset SendCameraParam would take the next stream as already announced.
  camera_param_sent_ = false;
  if (camera_encoder_) camera_encoder_->UnInit();
  camera_encoder_.reset();
  if (camera_decoder_) camera_decoder_->UnInit();
  camera_decoder_.reset();
  camera_frame_.reset();
  return detached;
}

// The caller must hold mic_mutex_ and release the returned capture after it. mic_packet_ may stay,
// because MicPath resizes it to fit.
std::shared_ptr<capture::ICacpInterface> CKDPhoneControl::DetachMicLocked() {
  std::shared_ptr<capture::ICacpInterface> detached = std::move(mic_);
  mic_.reset();
  if (detached) {
    std::shared_ptr<capture::ICaptureNotify> self = weak_from_this().lock();
    if (self) detached->RemoveNotify(self);
  }
  mic_param_sent_ = false;
  if (mic_encoder_) mic_encoder_->UnInit();
  mic_encoder_.reset();
  return detached;
}

// The two mutexes are taken one after the other, never together. Clearing the active flags makes
// late buffers return at the top of CameraPath and MicPath.
void CKDPhoneControl::ReleaseRedirection() {
  std::shared_ptr<capture::ICacpInterface> camera, mic;
  {
    std::lock_guard<std::mutex> lock(camera_mutex_);
    camera_active_ = false;
    camera = DetachCameraLocked();
  }
  std::lock_guard<std::mutex> lock(mic_mutex_);
  mic_active_ = false;
  mic = DetachMicLocked();
}

// ---- the phone's requests ----

void CKDPhoneControl::OnCameraNotic(int type, bool open, int width, int height) {
  std::shared_ptr<capture::ICacpInterface> detached;
  {
    std::lock_guard<std::mutex> lock(camera_mutex_);
    // Only an open request is checked; a close must get through whatever size it carries.
    if (open && !CameraSizeAllowed(width, height)) {
      // The size comes from the phone; nothing is captured at a size that
      // cannot be cropped or encoded.
      base::LogWrite(base::LOG_LEVEL_ERROR,
                     "[KD_PHONE_INTERFACE]camera request refused: size[%d*%d] facing[%d]", width,
                     height, type);
      camera_active_ = false;
    } else {
      camera_active_ = open;
      // Only a close with a capture attached detaches. An open stores the request, which the
      // encoder and the parameter message read later.
      if (open || !camera_) {
        camera_facing_ = type;
        camera_width_ = width;
        camera_height_ = height;
      } else {
        detached = DetachCameraLocked();
        camera_width_ = 0;
        camera_height_ = 0;
      }
    }
  }
  // Called after the unlock, so the program may call SetCameraCapture from inside the notice
  // without locking camera_mutex_ twice.
  if (auto notic = Notic()) notic->OnCameraNotic(type, open, width, height);
}

void CKDPhoneControl::OnMicNotic(bool open, int samples) {
  int rate = samples;
  std::shared_ptr<capture::ICacpInterface> detached;
  {
    std::lock_guard<std::mutex> lock(mic_mutex_);
    mic_active_ = open;
    // An open with 0 samples becomes 8000, and both the stored rate and the program's notice carry
    // the replaced value. A close passes its number on unchanged.
    if (open && rate < 1) rate = kDefaultMicRate;
    if (!open && mic_) detached = DetachMicLocked();
    mic_sample_rate_ = rate;
  }
  if (auto notic = Notic()) notic->OnMicNotic(open, rate);
}

// ---- captured buffers ----

void CKDPhoneControl::OnCaptureData(std::shared_ptr<capture::ICacpInterface> capture,
                                    unsigned char* data, int length) {
  if (!capture || data == nullptr || length <= 0) return;
  // This reference keeps the layer alive for the whole buffer, even if Uninit drops the session's
  // own meanwhile.
  auto layer = Data();
  if (!layer) return;
  auto info = capture->GetCaptureInfo();
  if (!info) return;
  if (IsMicType(info->type)) {
    MicPath(capture, *info, data, length, layer);
  } else if (IsCameraType(info->type)) {
    CameraPath(capture, *info, data, length, layer);
  }
}

// Takes one buffer through decoding where needed, encoding and sending, with camera_mutex_ held
// throughout. A detach therefore waits for the buffer in hand and cannot release a codec that is
// in use.
void CKDPhoneControl::CameraPath(const std::shared_ptr<capture::ICacpInterface>& source,
                                 const capture::CaptureInfo& info, const uint8_t* data, int length,
                                 const std::shared_ptr<kdi::IKDInternalDataInterface>& layer) {
  std::lock_guard<std::mutex> lock(camera_mutex_);
  if (!camera_active_) return;
  // Only the attached capture feeds the encoder: a replaced one may still
  // deliver the buffer it was busy with, in another format.
  if (!camera_ || source != camera_) return;
  const uint8_t* frame = data;
  int frameLength = length;
  if (info.type == capture::CAPTURE_TYPE_H264 || info.type == capture::CAPTURE_TYPE_MJPG) {
    // Codecs are built by the first buffer that needs them, when the capture's format is known. A
    // failed build loses this buffer and is tried again with the next.
    if (!camera_decoder_ && InitCameraDecoder(info) != 0) return;
    cdc::CVideoDecodeOutParam decoded;
    const int got = camera_decoder_->Decode(data, length, decoded);
    // A decoder may take in data without giving out a picture yet; that ends this buffer without
    // an error.
    if (got < 1 || decoded.count < 1) return;
    cdc::PixelFormat format = cdc::PIX_FMT_NONE;
    const int size = cdc::ICodecInterface::ImageGetBufferSize(
        static_cast<cdc::PixelFormat>(decoded.eFormat), format, decoded.nWidth, decoded.nHeight);
    if (!camera_frame_) camera_frame_ = std::make_shared<std::vector<uint8_t>>();
    if (camera_frame_->size() != static_cast<size_t>(size)) camera_frame_->resize(static_cast<size_t>(size), 0);
    const int copied =
        size > 0 ? cdc::ICodecInterface::ImageCopyToBuffer(camera_frame_->data(), size, decoded, 0) : -1;
    if (copied != size || size <= 0) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]ImageCopyToBuffer get[%d]; bufsize[%d]",
                     copied, size);
      return;
    }
    // The pointer stays valid through the encoding, since camera_frame_ is changed only under the
    // lock held here.
    frame = camera_frame_->data();
    frameLength = size;
  }
  if (!camera_encoder_ && InitCameraEncoder(info) != 0) return;
  cdc::CVideoEncodeOutParam encoded;
  if (camera_encoder_->Encode(frame, frameLength, encoded) == -1) return;
  if (encoded.count < 1) return;
  // Until the parameter message has been accepted, packets are dropped instead of being sent ahead
  // of it.
  if (SendCameraParam(info, encoded.data[0].data, encoded.data[0].size, layer) != 0) return;
  for (int i = 0; i < encoded.count; ++i)
    layer->SendInCameraDataReq(encoded.data[i].data, static_cast<size_t>(encoded.data[i].size));
}

int CKDPhoneControl::SendCameraParam(const capture::CaptureInfo& info, const uint8_t* packet,
                                     int size, const std::shared_ptr<kdi::IKDInternalDataInterface>& layer) {
  if (camera_param_sent_) return 0;
  if (!IsCameraType(info.type) || packet == nullptr) return -1;
  int offset = 0;
  const char* bytes = reinterpret_cast<const char*>(packet);
  // The result is used as the length in bytes of the parameter sets, and offset as their start
  // inside the packet.
  const int sets = cdc::ICodecInterface::GetH264PpsSps(bytes, size, offset);
  if (sets <= 0) return -1;
  // The phone is told the size it asked for, not the capture's own. The flag is set only after a
  // successful send, so a failure is tried again with the next encoded buffer.
  if (layer->SendInCameraParamReq(264, camera_width_, camera_height_, bytes + offset, sets) != 0) return -1;
  camera_param_sent_ = true;
  return 0;
}

// Called with camera_mutex_ held. Size, facing and rotation are built into the filter here; later
// values reach the encoder only when a new one is built after a detach.
int CKDPhoneControl::InitCameraEncoder(const capture::CaptureInfo& info) {
  int format = cdc::PIX_FMT_NONE;
  switch (info.type) {
    case capture::CAPTURE_TYPE_YUY2: format = cdc::PIX_FMT_YUYV422; break;
    case capture::CAPTURE_TYPE_RGB24: format = cdc::PIX_FMT_RGB24; break;
    case capture::CAPTURE_TYPE_NV12: format = cdc::PIX_FMT_NV12; break;
    case capture::CAPTURE_TYPE_H264:
    // Compressed captures arrive here as decoded pictures, in the format InitCameraDecoder asks
    // for.
    case capture::CAPTURE_TYPE_MJPG: format = cdc::PIX_FMT_YUV420P; break;
    default:
      base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]unsupported CaptureType[%d]", info.type);
      return -1;
  }
  cdc::CodecInitParam param;
  auto fail = [&] {
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[KD_PHONE_INTERFACE]Init cpature video encodec [%d] [%d] [%d*%d]failed",
                   static_cast<int>(cdc::AV_CODEC_TYPE_H264ENC), format, info.width, info.height);
    return -1;
  };
  if (BuildCameraFilter(format, info.width, info.height, camera_width_, camera_height_,
                        camera_facing_, phone_rotation_.load(), camera_param_, param) != 0)
    return fail();
  auto encoder = cdc::ICodecInterface::Create(cdc::AV_CODEC_TYPE_H264ENC);
  if (!encoder || encoder->Init(cdc::AV_CODEC_TYPE_H264ENC, param) != 0) return fail();
  // Stored only after Init has worked, so a camera_encoder_ that is set is ready for use.
  camera_encoder_ = std::move(encoder);
  return 0;
}

// Only the two compressed picture types have a decoder. As with the encoder, the member is set
// after a successful Init and stays empty on failure.
int CKDPhoneControl::InitCameraDecoder(const capture::CaptureInfo& info) {
  cdc::CodecType type;
  if (info.type == capture::CAPTURE_TYPE_H264) {
    type = cdc::AV_CODEC_TYPE_H264DEC;
  } else if (info.type == capture::CAPTURE_TYPE_MJPG) {
    type = cdc::AV_CODEC_TYPE_MJPEGDEC;
  } else {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]unsupported decodec CaptureType[%d]",
                   info.type);
    return -1;
  }
  cdc::CodecInitParam param;
  std::memset(&param, 0, sizeof param);
  param.video.ePixelFormat = cdc::PIX_FMT_YUV420P;
  param.video.nSrcWidth = info.width;
  param.video.nSrcHeight = info.height;
  auto decoder = cdc::ICodecInterface::Create(type);
  if (!decoder || decoder->Init(type, param) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[KD_PHONE_INTERFACE]Init cpature video Decodec [%d] [%d] [%d*%d]failed",
                   static_cast<int>(type), static_cast<int>(cdc::PIX_FMT_YUV420P), info.width,
                   info.height);
    return -1;
  }
  camera_decoder_ = std::move(decoder);
  return 0;
}

// PCM goes through the Opus encoder; types 7 to 9 are passed on as they come. mic_mutex_ is held
// throughout and also protects mic_packet_.
void CKDPhoneControl::MicPath(const std::shared_ptr<capture::ICacpInterface>& source,
                              const capture::CaptureInfo& info, const uint8_t* data, int length,
                              const std::shared_ptr<kdi::IKDInternalDataInterface>& layer) {
  std::lock_guard<std::mutex> lock(mic_mutex_);
  if (!mic_active_) return;
  if (!mic_ || source != mic_) return;
  // Needs nothing from an encoded packet, unlike the camera's message, so it can go out before the
  // encoder exists.
  if (SendMicParam(info, layer) != 0) return;
  if (info.type != capture::CAPTURE_TYPE_PCM) {
    layer->SendInMicDataReq(data, static_cast<size_t>(length));
    return;
  }
  if (!mic_encoder_ && InitMicEncoder(info) != 0) return;
  cdc::CAudioEncodeOutParam encoded;
  if (mic_encoder_->Encode(data, length, encoded) == -1) return;
  for (int i = 0; i < encoded.count; ++i) {
    const auto& e = encoded.data[i];
    if (e.data == nullptr || e.size <= 0) continue;
    // Header and payload are joined into one message: 8 bytes of header and 120 of sound go out as
    // 128 bytes.
    if (e.header_size > 0) {
      const size_t total = static_cast<size_t>(e.header_size) + static_cast<size_t>(e.size);
      if (mic_packet_.size() != total) mic_packet_.resize(total);
      std::memcpy(mic_packet_.data(), e.header, static_cast<size_t>(e.header_size));
      std::memcpy(mic_packet_.data() + e.header_size, e.data, static_cast<size_t>(e.size));
      layer->SendInMicDataReq(mic_packet_.data(), mic_packet_.size());
    } else {
      layer->SendInMicDataReq(e.data, static_cast<size_t>(e.size));
    }
  }
}

int CKDPhoneControl::SendMicParam(const capture::CaptureInfo& info,
                                  const std::shared_ptr<kdi::IKDInternalDataInterface>& layer) {
  if (mic_param_sent_) return 0;
  int codec = 0, rate = 0;
  switch (info.type) {
    case 6:
    // PCM is announced like type 7 because MicPath encodes it at 48000 before sending. Types 8 and
    // 9 are not converted and are announced with the rate from the phone's request.
    case 7: codec = 1; rate = kMicEncodeRate; break;
    case 8: codec = 2; rate = mic_sample_rate_; break;
    case 9: codec = 3; rate = mic_sample_rate_; break;
    default: return -1;
  }
  if (layer->SendInMicParamReq(codec, rate, info.channels) != 0) return -1;
  mic_param_sent_ = true;
  return 0;
}

// Only 8, 16 and 32 bit samples are taken. On any other format mic_encoder_ stays empty and
// MicPath drops the buffer.
int CKDPhoneControl::InitMicEncoder(const capture::CaptureInfo& info) {
  int bits = 0, format = cdc::SAMPLE_FMT_NONE;
  switch (info.sampleFormat) {
    case 0: bits = 8; format = cdc::SAMPLE_FMT_U8; break;
    case 1: bits = 16; format = cdc::SAMPLE_FMT_S16; break;
    case 2: bits = 32; format = cdc::SAMPLE_FMT_S32; break;
    default:
      base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]unsupported SampleFormat[%d]",
                     info.sampleFormat);
      return -1;
  }
  cdc::CodecInitParam param;
  std::memset(&param, 0, sizeof param);
  auto& a = param.audio;
  a.nSrcSampleRate = info.sampleRate;
  a.nDstSampleRate = kMicEncodeRate;
  a.nSrcChannels = info.channels;
  // The channel count is not converted, so it matches the one SendMicParam has announced.
  a.nDstChannels = info.channels;
  a.nBitsPerSample = bits;
  a.nBitRate = kMicBitRate;
  a.eSrcSampleFormat = format;
  a.eDstSampleFormat = cdc::SAMPLE_FMT_NONE;
  // 20 ms at 48000 Hz makes 960 samples per channel in each frame.
  a.nFrameDuration = kMicFrameMs;
  auto encoder = cdc::ICodecInterface::Create(cdc::AV_CODEC_TYPE_OPUSENC);
  if (!encoder || encoder->Init(cdc::AV_CODEC_TYPE_OPUSENC, param) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[KD_PHONE_INTERFACE]Init cpature audio encodec[%d->%d] [%d %d %d]failed",
                   static_cast<int>(cdc::AV_CODEC_TYPE_OPUSENC), info.sampleRate, kMicEncodeRate,
                   info.channels, bits);
    return -1;
  }
  mic_encoder_ = std::move(encoder);
  return 0;
}

}  // namespace kd_phone_interface
