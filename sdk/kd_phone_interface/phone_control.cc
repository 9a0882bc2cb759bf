// The session object: records, lifecycle and the data layer's notices.
#include "sdk/kd_phone_interface/phone_control.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "sdk/base/base.h"
#include "sdk/video_output/video_output.h"

namespace kd_phone_interface {

namespace kdi = kd_data_interface;

namespace {

// Taking the array by reference fixes its size at compile time. A text of 300 characters keeps its
// first 255, and the terminator lands in the last byte.
void CopyText(char (&dst)[256], const char* src) {
  // Bounded by the record's 256 bytes, always terminated.
  const size_t n = strnlen(src, sizeof(dst) - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// Gives the FFmpeg filter that turns the shown picture: 1 is a quarter turn counterclockwise, 3 a
// quarter turn clockwise, and 2 is made of two quarter turns. Any other value yields an empty
// filter, so the picture stays as it is.
const char* RotationFilter(int rotation) {
  switch (rotation) {
    case 1: return "transpose=2";
    case 2: return "transpose=2,transpose=2";
    case 3: return "transpose=1";
    default: return "";
  }
}

}  // namespace

CKDPhoneControl::CKDPhoneControl() = default;

CKDPhoneControl::~CKDPhoneControl() {
  // A session dropped without Uninit: let its threads run out on their own.
  // Both hold the session while they run, so this runs at the earliest on
  // one of them, after it has let go.
  video_quit_.store(true);
  video_queue_cv_.notify_all();
  start_decode_cv_.notify_all();
  // Destroying a std::thread that is still joinable ends the whole program, so the thread is
  // detached here; joining could mean waiting for itself.
  if (decode_thread_.joinable()) decode_thread_.detach();
  audio_stop_.store(true);
  audio_queue_cv_.notify_all();
  if (audio_thread_.joinable()) audio_thread_.detach();
}

// Hands out a counted reference taken under the lock. Callers use the layer after the unlock, and
// it stays alive for them even if Uninit clears data_ meanwhile.
std::shared_ptr<kdi::IKDInternalDataInterface> CKDPhoneControl::Data() {
  std::lock_guard<std::mutex> lock(records_mutex_);
  return data_;
}

// Empty before Init and after Uninit, so callers test it first. The program is called through the
// copy, with records_mutex_ already released.
std::shared_ptr<IKDPhoneNotic> CKDPhoneControl::Notic() {
  std::lock_guard<std::mutex> lock(records_mutex_);
  return notic_;
}

// Returns a copy of the text, as a later Init may replace tag_ while a caller is still logging
// with it.
std::string CKDPhoneControl::Tag() {
  std::lock_guard<std::mutex> lock(records_mutex_);
  return tag_;
}

std::shared_ptr<KdSysParam> CKDPhoneControl::SysParam() {
  std::lock_guard<std::mutex> lock(records_mutex_);
  return sys_param_;
}

// Only the pointer is copied under the lock; the record itself is shared. Fields that change
// during a session, such as audioOff, need records_mutex_ again.
std::shared_ptr<KdOutParam> CKDPhoneControl::OutParam() {
  std::lock_guard<std::mutex> lock(records_mutex_);
  return out_param_;
}

std::shared_ptr<KdAudioParam> CKDPhoneControl::AudioParam() {
  std::lock_guard<std::mutex> lock(records_mutex_);
  return audio_param_;
}

// The video record has a mutex of its own, apart from the one for the other records.
std::shared_ptr<KdVideoParam> CKDPhoneControl::VideoParam() {
  std::lock_guard<std::mutex> lock(video_param_mutex_);
  return video_param_;
}

// Returns 0 when there is no video record, as before Init and after Uninit.
int CKDPhoneControl::VideoFormat() {
  std::lock_guard<std::mutex> lock(video_param_mutex_);
  return video_param_ ? video_param_->format : 0;
}

void CKDPhoneControl::MarkTime(const char* name) {
  if (auto data = Data()) data->MarkTime(name, NowMs());
}

// The program is told in either case; record decides whether the data layer gets the code as well.
void CKDPhoneControl::ReportError(int code, bool record) {
  if (auto notic = Notic()) notic->OnError(code, GetErrorText(code));
  if (!record) return;
  if (auto data = Data()) data->PushStatus(0, 0, code, "", "");
}

// Checks the caller's records and keeps copies, so the caller may free its own after Init. The
// data record and tag are stored first, which gives the failure log in Init a tag even when the
// video record is refused.
int CKDPhoneControl::CheckAndCopyParams(std::shared_ptr<IKDPhoneNotic> notic, KdDataParam* data,
                                        KdVideoParam* video, KdSysParam* sys, KdOutParam* out) {
  if (data == nullptr) return -1;
  // All five texts and the receiver are required; playMode and inputMode are taken over unchecked.
  if (Empty(data->baseUrl) || Empty(data->userId) || Empty(data->accessKey) ||
      Empty(data->secretKey) || Empty(data->padCode) || !notic) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]Data param have empty value");
    return -1;
  }
  auto copy = std::make_shared<KdDataParam>();
  CopyText(copy->baseUrl, data->baseUrl);
  CopyText(copy->userId, data->userId);
  CopyText(copy->accessKey, data->accessKey);
  CopyText(copy->secretKey, data->secretKey);
  CopyText(copy->padCode, data->padCode);
  copy->playMode = data->playMode;
  copy->inputMode = data->inputMode;
  {
    std::lock_guard<std::mutex> lock(records_mutex_);
    data_param_ = copy;
    tag_ = copy->padCode;
  }
  // Keeps the mode as the program gave it, including 2, which Init replaces by 0 for the data
  // layer.
  input_mode_.store(copy->inputMode);

  if (video != nullptr) {
    // A bad video record is refused, not corrected: a width of 99 or an fps of 0 makes Init fail.
    if (video->width < 100 || video->height < 100 || video->fps == 0 || video->bitrate == 0) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]Phone param err");
      return -1;
    }
    std::lock_guard<std::mutex> lock(video_param_mutex_);
    video_param_ = std::make_shared<KdVideoParam>(*video);
  } else {
    std::lock_guard<std::mutex> lock(video_param_mutex_);
    // A null record means defaults. OnPlayNotic later overwrites them with what the phone really
    // sends.
    video_param_ = std::make_shared<KdVideoParam>();
    video_param_->format = kdi::KD_VIDEO_FORMAT_H264;
    video_param_->width = 720;
    video_param_->height = 1280;
    video_param_->fps = 30;
    video_param_->bitrate = 2048;
  }

  std::shared_ptr<KdSysParam> sys_copy;
  if (sys != nullptr) {
    if (sys->mouseDpi < 1 || sys->mouseDpi > 20) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]MouseDpi must in [1, 20]; use 10;");
      // Corrected in the caller's own record as well, so the program can see the value in use.
      sys->mouseDpi = 10;
    }
    sys_copy = std::make_shared<KdSysParam>(*sys);
  } else {
    sys_copy = std::make_shared<KdSysParam>();
  }
  auto out_copy = out != nullptr ? std::make_shared<KdOutParam>(*out) : std::make_shared<KdOutParam>();
  // Stored last, after every check has passed: a refused record never replaces the receiver.
  std::lock_guard<std::mutex> lock(records_mutex_);
  sys_param_ = sys_copy;
  out_param_ = out_copy;
  notic_ = std::move(notic);
  return 0;
}

int CKDPhoneControl::Init(std::shared_ptr<IKDPhoneNotic> notic, KdDataParam* data,
                          KdVideoParam* video, KdSysParam* sys, KdOutParam* out) {
  int expected = 0;
  // state_ goes 0 idle, 1 in Init, 2 ready, 3 in Uninit and back to 0. The exchange lets a single
  // caller through; a second Init gets -1 at once.
  if (!state_.compare_exchange_strong(expected, 1)) return -1;

  int result = -1;
  // Remembers whether the layer has taken the session, since only then does the cleanup below have
  // to call UnInit.
  bool data_initialised = false;
  // The loop runs once. Each break leads to the shared cleanup below with result still -1.
  do {
    if (CheckAndCopyParams(std::move(notic), data, video, sys, out) != 0) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]CheckParam failed");
      break;
    }
    const std::string tag = Tag();
    base::LogWrite(base::LOG_LEVEL_INFO, "[KD_PHONE_INTERFACE][%s][%p]KD Phone Begin Init",
                   tag.c_str(), static_cast<void*>(this));
    std::shared_ptr<kdi::IKDInternalDataInterface> layer;
    {
      std::lock_guard<std::mutex> lock(records_mutex_);
      if (!data_) data_ = CreateDataLayer();
      layer = data_;
    }
    if (!layer) break;
    layer->MarkTime("startInit", NowMs());

    auto out_param = OutParam();
    const int format = VideoFormat();
    // 0 prefers hardware and falls back to software, 1 insists on hardware, and any other value
    // skips the test. The choice is written back, so a 0 becomes 1 or 2 here and the record holds
    // a settled mode.
    if (out_param->decodeMode == 0 || out_param->decodeMode == 1) {
      // Only H264 and H265 are asked about; any other format passes as supported.
      bool supported = true;
      if (format == kdi::KD_VIDEO_FORMAT_H264 || format == kdi::KD_VIDEO_FORMAT_H265)
        supported = HardwareDecodeSupported(format);
      if (!supported) {
        if (out_param->decodeMode == 1) {
          base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]Hardware decode not support");
          break;
        }
        base::LogWrite(base::LOG_LEVEL_WARN,
                       "[KD_PHONE_INTERFACE]Hardware decode not support, use software decode");
        std::lock_guard<std::mutex> lock(records_mutex_);
        out_param_->decodeMode = 2;
      } else {
        std::lock_guard<std::mutex> lock(records_mutex_);
        out_param_->decodeMode = 1;
      }
    }

    auto sys_param = SysParam();
    kdi::KdDataSystemParam system;
    system.autoReconnect = sys_param->autoReconnect;
    system.wsConnectTimeout = static_cast<uint32_t>(sys_param->wsConnectTimeout);
    system.reconnectInterval = static_cast<uint32_t>(sys_param->reconnectInterval);
    system.useWss = sys_param->useWss;
    system.httpConnectTimeOut = static_cast<uint32_t>(sys_param->httpConnectTimeOut);
    system.httpReqTimeOut = static_cast<uint32_t>(sys_param->httpReqTimeOut);
    system.autoChangeIsp = sys_param->autoChangeIsp;

    std::shared_ptr<kdi::IKDDataInterfaceNotic> self;
    try {
      // Throws when no shared_ptr owns the session. It is caught here so that Init fails by its
      // return value instead of letting an exception out to the program.
      self = shared_from_this();
    } catch (const std::bad_weak_ptr&) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]session is not shared");
      break;
    }
    std::shared_ptr<KdDataParam> record;
    {
      std::lock_guard<std::mutex> lock(records_mutex_);
      record = data_param_;
    }
    // The layer is given a local copy, so video_param_mutex_ need not be held during its Init.
    KdVideoParam video_copy;
    {
      std::lock_guard<std::mutex> lock(video_param_mutex_);
      video_copy = *video_param_;
    }
    // The data layer is given 0 for input mode 2; other modes go through unchanged.
    const int mode = record->inputMode == 2 ? 0 : record->inputMode;
    if (layer->Init(record->userId, record->accessKey, record->secretKey, record->padCode,
                    record->playMode, self, &video_copy, &system, mode, record->baseUrl) != 0) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]Init data interface failed");
      break;
    }
    data_initialised = true;

    // Started after the layer's Init. If it fails, data_initialised is already true, so the layer
    // is closed again below.
    if (StartVideoDecodeThread() != 0) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE][%s][%p]KD Phone StartShow failed",
                     tag.c_str(), static_cast<void*>(this));
      break;
    }
    base::LogWrite(base::LOG_LEVEL_INFO, "[KD_PHONE_INTERFACE][%s][%p]KD Phone StartShow succ",
                   tag.c_str(), static_cast<void*>(this));
    layer->SetSdkVersion(kSdkVersionText);
    layer->MarkTime("endInit", NowMs());
    result = 0;
  } while (false);

  const std::string tag = Tag();
  if (result == 0) {
    state_.store(2);
    base::LogWrite(base::LOG_LEVEL_INFO, "[KD_PHONE_INTERFACE][%s][%p]KD Phone Init succ",
                   tag.c_str(), static_cast<void*>(this));
  } else {
    std::shared_ptr<kdi::IKDInternalDataInterface> layer;
    {
      std::lock_guard<std::mutex> lock(records_mutex_);
      // Taken out under the lock but closed outside it, because the layer's notices lock
      // records_mutex_ in Notic().
      layer.swap(data_);
    }
    // A data layer that took the session must let go of it again.
    if (layer && data_initialised) layer->UnInit();
    // Back to idle only after the layer is closed, so a new Init cannot overlap with the cleanup.
    state_.store(0);
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE][%s][%p]KD Phone Init failed",
                   tag.c_str(), static_cast<void*>(this));
  }
  return result;
}

// Asks the data layer to connect. A result of 0 does not mean that pictures are coming: playing_
// is set later, by OnPlayNotic.
int CKDPhoneControl::Start() {
  const std::string tag = Tag();
  base::LogWrite(base::LOG_LEVEL_INFO, "[KD_PHONE_INTERFACE][%s][%p]KD Phone Start", tag.c_str(),
                 static_cast<void*>(this));
  auto layer = Data();
  if (state_.load() != 2 || !layer || playing_.load()) return -1;
  layer->MarkTime("start", NowMs());
  const int result = layer->Start();
  if (result == 0) {
    base::LogWrite(base::LOG_LEVEL_INFO, "[KD_PHONE_INTERFACE][%s][%p]KD Phone Start succ",
                   tag.c_str(), static_cast<void*>(this));
  } else {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE][%s][%p]KD Phone Start failed",
                   tag.c_str(), static_cast<void*>(this));
  }
  return result;
}

// Ends one worker thread. The caller must have set the quit flag and woken the thread before, or
// the join would wait forever.
void CKDPhoneControl::StopThread(std::thread& thread, std::atomic<int32_t>& tid) {
  if (thread.joinable()) {
    // A thread cannot join itself: the program may end the session from
    // inside a frame or sound callback.
    if (tid.load() == base::GetTid())
      thread.detach();
    else
      thread.join();
  }
  thread = std::thread();
  // The system may give the same id to another thread later; a stale one could make a caller
  // detach where it should join.
  tid.store(0);
}

// The order matters: keys are released while the connection is open, the threads stop before the
// records go, and the receiver is cleared before the layer closes.
int CKDPhoneControl::Uninit() {
  const std::string tag = Tag();
  base::LogWrite(base::LOG_LEVEL_INFO, "[KD_PHONE_INTERFACE][%s][%p]KD Phone Begin Uninit",
                 tag.c_str(), static_cast<void*>(this));
  int expected = 2;
  // A failed exchange writes the current state into expected. The result is therefore 0 for an
  // idle session, 1 during Init and 3 while another Uninit is running.
  if (!state_.compare_exchange_strong(expected, 3)) return expected;

  auto layer = Data();
  std::vector<uint32_t> held;
  {
    std::lock_guard<std::mutex> lock(keys_mutex_);
    // Swapped out so that the sending below runs without keys_mutex_, and a key is released only
    // once.
    held.swap(pressed_keys_);
  }
  // Keys the program still holds down are released before the connection
  // closes, so none stays pressed on the phone.
  if (layer) {
    // Only the low byte is translated, so a stored 0x141 is released as key 0x41.
    for (uint32_t key : held)
      layer->SendInKeyReq(static_cast<int8_t>(GetAndroidKeyCodeWithWinKey(key & 0xFF)), false);
  }

  video_quit_.store(true);
  {
    // Looks empty but is needed: a thread may have tested the flag just before it was set and not
    // be waiting yet. Passing through the mutex makes sure it is either waiting or will see the
    // flag, so the wake-up is not lost.
    std::lock_guard<std::mutex> lock(video_queue_mutex_);
  }
  video_queue_cv_.notify_all();
  {
    // Same step for a decode thread that is still waiting for StartShow or StartOut.
    std::lock_guard<std::mutex> lock(start_decode_mutex_);
  }
  start_decode_cv_.notify_all();
  StopThread(decode_thread_, decode_tid_);

  audio_stop_.store(true);
  {
    // Same handshake for the sound thread, so its wake-up cannot be lost either.
    std::lock_guard<std::mutex> lock(audio_queue_mutex_);
  }
  audio_queue_cv_.notify_all();
  {
    std::lock_guard<std::mutex> lock(audio_control_mutex_);
    StopThread(audio_thread_, audio_tid_);
  }

  {
    std::lock_guard<std::mutex> lock(video_param_mutex_);
    video_param_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(records_mutex_);
    // With the receiver gone, notices that arrive while the layer closes find Notic() empty and do
    // nothing.
    notic_.reset();
    data_param_.reset();
  }
  if (layer) {
    // Called without records_mutex_, since a notice coming in meanwhile needs that mutex.
    layer->UnInit();
    std::lock_guard<std::mutex> lock(records_mutex_);
    if (data_ == layer) data_.reset();
  }
  layer.reset();
  {
    std::lock_guard<std::mutex> lock(video_queue_mutex_);
    // Pictures left in the queue belong to the closed connection and must not reach the decoder of
    // a later session.
    video_queue_.clear();
    video_skip_to_key_ = false;
  }
  playing_.store(false);
  // The captures hold the session as their receiver: let them go, so that
  // neither keeps the other alive.
  ReleaseRedirection();
  // Set last, so a new Init cannot start while this session is still being taken apart.
  state_.store(0);
  base::LogWrite(base::LOG_LEVEL_INFO, "[KD_PHONE_INTERFACE][%s][%p]KD Phone Uninit succ",
                 tag.c_str(), static_cast<void*>(this));
  return 0;
}

// Passed on only in state 2, so it is refused during Init and Uninit as well as on an idle
// session.
int CKDPhoneControl::UpdateAccessKey(const char* accessKey, const char* secretKey) {
  if (state_.load() != 2) return -1;
  auto layer = Data();
  if (!layer) return -1;
  return layer->UpdateAccessKey(accessKey, secretKey);
}

int CKDPhoneControl::ClearSessionCache() {
  if (state_.load() != 2) return -1;
  auto layer = Data();
  if (!layer) return -1;
  return layer->ClearSessionCache();
}

// May be called again and again: each call updates rectangle and rotation, while the first one
// with a window also starts decoding. It needs renderInWindow; StartOut is the way in without it.
int CKDPhoneControl::StartShow(HWND window, const int* rectangle, int rotation) {
  auto out = OutParam();
  if (!ReadyAndPlaying() || !out || !out->renderInWindow || rectangle == nullptr) return -1;
  const std::string tag = Tag();
  base::LogWrite(base::LOG_LEVEL_INFO, "[KD_PHONE_INTERFACE][%s][%p]KD Phone StartShow",
                 tag.c_str(), static_cast<void*>(this));
  {
    std::lock_guard<std::mutex> lock(display_mutex_);
    // Copies as many ints as display_rect_ holds, so the caller's array must have at least that
    // many.
    std::memcpy(display_rect_, rectangle, sizeof(display_rect_));
    if (rotation != display_rotation_) {
      display_rotation_ = rotation;
      // The lock order is display_mutex_ first, then decoder_mutex_; taking them the other way
      // round elsewhere could deadlock.
      std::lock_guard<std::mutex> dlock(decoder_mutex_);
      // A decoder that is already running gets the new turn at once, but only with output type 1.
      if (video_decoder_ && output_type_.load() == 1) {
        codec_interface::DecodeEasyParam p{};
        std::snprintf(p.szFilter, sizeof(p.szFilter), "%s", RotationFilter(rotation));
        video_decoder_->ResetDecodeEasyParam(p);
      }
    }
  }
  // With a window already set, or none given, the update above was all there was to do.
  if (window_.load() != nullptr || window == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(start_decode_mutex_);
    if (start_decode_.load()) {
      base::LogWrite(base::LOG_LEVEL_ERROR,
                     "[KD_PHONE_INTERFACE][%s][%p]decode thread have started", tag.c_str(),
                     static_cast<void*>(this));
      return -1;
    }
    // Window and output type are stored before start_decode_, so a decode thread that sees the
    // flag finds both in place.
    window_.store(window);
    // Choices 0 and 1 let the video output pick the type for this window; any other choice means
    // type 1.
    output_type_.store(out->outputChoice == 0 || out->outputChoice == 1
                           ? static_cast<int>(video_output_interface::IVideoOutputInterface::GetPlayerType(window))
                           : 1);
    start_decode_.store(true);
  }
  start_decode_cv_.notify_all();
  return 0;
}

// Starts decoding for a program that takes the pictures itself. It can succeed once per start; a
// second call finds start_decode_ set and gets -1.
int CKDPhoneControl::StartOut() {
  auto out = OutParam();
  if (!ReadyAndPlaying() || !out || out->renderInWindow) return -1;
  const std::string tag = Tag();
  base::LogWrite(base::LOG_LEVEL_INFO, "[KD_PHONE_INTERFACE][%s][%p]KD Phone StartOut",
                 tag.c_str(), static_cast<void*>(this));
  {
    std::lock_guard<std::mutex> lock(start_decode_mutex_);
    if (start_decode_.load()) {
      base::LogWrite(base::LOG_LEVEL_ERROR,
                     "[KD_PHONE_INTERFACE][%s][%p]decode thread have started", tag.c_str(),
                     static_cast<void*>(this));
      return -1;
    }
    start_decode_.store(true);
  }
  start_decode_cv_.notify_all();
  return 0;
}

// The size is kept in out_size_ and also given to a decoder that already exists. The two mutexes
// are taken in turn, not nested.
int CKDPhoneControl::SetOutSize(int width, int height) {
  auto out = OutParam();
  if (!ReadyAndPlaying() || !out || out->renderInWindow) return -1;
  codec_interface::DecodeEasyParam p{};
  p.nWidth = width;
  p.nHeight = height;
  {
    std::lock_guard<std::mutex> lock(out_size_mutex_);
    out_size_ = p;
  }
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  if (video_decoder_) video_decoder_->ResetDecodeEasyParam(p);
  return 0;
}

int CKDPhoneControl::SendPlayControl(bool playVideo, bool playAudio) {
  auto layer = Data();
  if (!ReadyAndPlaying() || !layer) return -1;
  // The phone is asked only when the video switch changes. If the request fails, sound and stored
  // state stay as they were.
  if (playVideo != video_enabled_.load()) {
    // The phone keeps sending sound; it is switched on and off in here.
    if (layer->SendPlayControlReq(playVideo, true) != 0) return -1;
    video_enabled_.store(playVideo);
    ++video_switches_;
    video_queue_cv_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(records_mutex_);
    if (out_param_) out_param_->audioOff = !playAudio;
  }
  SetAudioDecoding(playAudio);
  return 0;
}

// Takes over what the phone really sends. A zero side returns -1 with just a log line, while an
// unknown format is also reported to the program and the data layer.
int CKDPhoneControl::SetPlayVideoParam(int format, int bitrate, int fps, int width, int height) {
  if (width == 0 || height == 0) {
    base::LogWrite(base::LOG_LEVEL_WARN, "[KD_PHONE_INTERFACE]Get video size[%d*%d]; Do not play!",
                   width, height);
    return -1;
  }
  if (format != kdi::KD_VIDEO_FORMAT_H264 && format != kdi::KD_VIDEO_FORMAT_H265) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]unsupport video format[%d]!", format);
    if (auto notic = Notic())
      notic->OnError(KD_PHONE_VIDEO_FORMAT_UNSUPPORTED, GetErrorText(KD_PHONE_VIDEO_FORMAT_UNSUPPORTED));
    if (auto layer = Data()) layer->PushStatus(0, 0, KD_PHONE_VIDEO_FORMAT_UNSUPPORTED, "", "");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(video_param_mutex_);
    // The record may be gone, as Uninit clears it while notices can still come in.
    if (video_param_) {
      video_param_->format = format;
      video_param_->width = static_cast<uint16_t>(width);
      video_param_->height = static_cast<uint16_t>(height);
      video_param_->fps = static_cast<uint16_t>(fps);
      video_param_->bitrate = bitrate;
    }
  }
  // Clears any touch the phone may still hold from an earlier connection.
  if (auto layer = Data()) {
    const int zero = 0;
    layer->SendInTouchReq(3, &zero, &zero, 1);
  }
  base::LogWrite(base::LOG_LEVEL_INFO,
                 "[KD_PHONE_INTERFACE]Get video Format[%d] Bitrate[%d] Fps[%d] Size[%d*%d]!", format,
                 bitrate, fps, width, height);
  return 0;
}

int CKDPhoneControl::SetPlayAudioParam(int format, int sampleRate, int channels) {
  // A missing rate or channel count means 48000 Hz stereo, and the format is not checked then: 0,
  // 0, 0 is accepted.
  if (sampleRate == 0 || channels == 0) {
    sampleRate = 48000;
    channels = 2;
  } else if (format != 1) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]unsupport audio format[%d]!", format);
    if (auto notic = Notic())
      notic->OnError(KD_PHONE_AUDIO_FORMAT_UNSUPPORTED, GetErrorText(KD_PHONE_AUDIO_FORMAT_UNSUPPORTED));
    if (auto layer = Data()) layer->PushStatus(0, 0, KD_PHONE_AUDIO_FORMAT_UNSUPPORTED, "", "");
    return -1;
  }
  auto audio = std::make_shared<KdAudioParam>();
  audio->format = 1;
  audio->sampleRate = sampleRate;
  audio->channels = channels;
  {
    std::lock_guard<std::mutex> lock(records_mutex_);
    // The whole record is exchanged, never edited in place, so a reader holding the old one keeps
    // matching values. The old record is released after the unlock.
    audio_param_.swap(audio);
  }
  base::LogWrite(base::LOG_LEVEL_INFO, "[KD_PHONE_INTERFACE]Get audio Format[%d] samplerate[%d] Channel[%d];",
                 1, sampleRate, channels);
  return 0;
}

// ---- notices of the data layer ----

void CKDPhoneControl::OnError(int code, const char* text) {
  if (auto notic = Notic()) notic->OnError(code, text);
}

void CKDPhoneControl::OnCredentialNotic(char* accessKey, int accessKeySize, char* secretKey,
                                        int secretKeySize) {
  if (auto notic = Notic()) notic->OnCredentialNotic(accessKey, accessKeySize, secretKey, secretKeySize);
}

int CKDPhoneControl::OnChooseVideoFormat(const int* formats, int count) {
  auto notic = Notic();
  // Without a receiver the choice falls on H264.
  if (!notic) return kdi::KD_VIDEO_FORMAT_H264;
  // A negative count becomes 0, as the conversion to size_t would turn it into a huge number.
  return notic->OnChooseVideoFormat(formats, count < 0 ? 0 : static_cast<size_t>(count));
}

void CKDPhoneControl::OnPlayNotic(int code, const char* message, int videoCodec, int bitrate,
                                  int fps, int width, int height, int audioCodec, int sampleRate,
                                  int channels) {
  // A failed play request reaches the program as an error only; records and playing_ stay
  // unchanged.
  if (code != 0) {
    if (auto notic = Notic()) notic->OnError(code, message);
    return;
  }
  const int audio_result = SetPlayAudioParam(audioCodec, sampleRate, channels);
  if (auto out = OutParam()) {
    bool off;
    {
      // SendPlayControl writes audioOff under this mutex, so it is read under it too. The flag is
      // copied, and SetAudioDecoding runs after the unlock.
      std::lock_guard<std::mutex> lock(records_mutex_);
      off = out->audioOff;
    }
    SetAudioDecoding(!off);
  }
  const int video_result = SetPlayVideoParam(videoCodec, bitrate, fps, width, height);
  first_frame_.store(true);
  // Only usable video counts as playing. Start is refused while this is set, and Uninit clears it.
  if (video_result == 0) playing_.store(true);
  // Sent even when sound or video was refused; the two results tell the program which part works.
  if (auto notic = Notic())
    notic->OnPlayNotic(audio_result, video_result, sampleRate, channels, width, height, bitrate, fps,
                       phone_rotation_.load());
}

void CKDPhoneControl::OnMsgTransRes(int code, const char* service, const char* message) {
  if (auto notic = Notic()) notic->OnMsgTransRes(code, service, message);
}

void CKDPhoneControl::OnMsgTransReq(const char* service, const char* message) {
  if (auto notic = Notic()) notic->OnMsgTransReq(service, message);
}

void CKDPhoneControl::OnSensorNotic(int type, bool on) {
  if (auto notic = Notic()) notic->OnSensorNotic(type, on);
}

void CKDPhoneControl::OnClipboardNotic(const char* text) {
  if (auto notic = Notic()) notic->OnClipboardNotic(text);
}

void CKDPhoneControl::OnCursorNotic(int state) {
  text_input_active_.store(state != 0);
  if (auto notic = Notic()) notic->OnCursorNotic(state != 0);
}

void CKDPhoneControl::OnScreenNotic(int rotation, int fps, int bitrate, int width, int height) {
  // Kept because InitCameraEncoder picks the camera's turn from it and OnPlayNotic passes it on.
  // The program's notice takes the same values in another order.
  phone_rotation_.store(rotation);
  if (auto notic = Notic()) notic->OnScreenNotic(width, height, bitrate, fps, rotation);
}

void CKDPhoneControl::OnPlayControlRes(int code, const char* message) {
  if (auto notic = Notic()) notic->OnPlayControlRes(code, message);
}

void CKDPhoneControl::OnSetVideoParamRes(int code, const char* message, int fps, int bitrate,
                                         int width, int height) {
  // Only a confirmed change reaches the record. Width and height are passed to the program but not
  // stored here.
  if (code == 0) {
    std::lock_guard<std::mutex> lock(video_param_mutex_);
    if (video_param_) {
      video_param_->fps = static_cast<uint16_t>(fps);
      video_param_->bitrate = bitrate;
    }
  }
  if (auto notic = Notic()) notic->OnSetVideoParamRes(code, message, fps, bitrate, width, height);
}

void CKDPhoneControl::OnSetRotationRes(int code) {
  if (auto notic = Notic()) notic->OnSetRotationRes(code);
}

void CKDPhoneControl::OnIspListNotic(const kdi::IspEntry* entries, int count) {
  auto notic = Notic();
  if (!notic) return;
  // The program always gets an array of its own, even for an empty list.
  const int n = count > 0 && entries != nullptr ? count : 0;
  // One entry more than needed, so that data() is not null for an empty list: 3 entries give 4
  // slots and a count of 3. The array lives only until the notice returns.
  std::vector<IspEntry> items(static_cast<size_t>(n) + 1);
  for (int i = 0; i < n; ++i) items[static_cast<size_t>(i)] = entries[i];
  notic->OnIspListNotic(items.data(), n);
}

void CKDPhoneControl::OnIspChangeNotic(int ispCode) {
  if (auto notic = Notic()) notic->OnIspChangeNotic(ispCode);
}

void CKDPhoneControl::OnDelayNotic(int delay) {
  if (auto notic = Notic()) notic->OnDelayNotic(delay);
}

}  // namespace kd_phone_interface
