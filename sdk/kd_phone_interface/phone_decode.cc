// The session's "Decode" and "AudioDecode" threads with their packet queues
// and pools: encoded media in from the data layer, pictures and sound out to
// the program or to the SDK's outputs.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>

#include "sdk/audio_output/audio_output.h"
#include "sdk/base/base.h"
#include "sdk/kd_phone_interface/phone_control.h"
#include "sdk/video_output/video_output.h"

namespace kd_phone_interface {

namespace kdi = kd_data_interface;
using codec_interface::CodecType;
using codec_interface::ICodecInterface;

namespace {

// Upper limit on one sleep of either thread. A stop flag can be set without holding the mutex a
// thread waits on, so a notification may fall between its test and its sleep; the thread then
// looks again after at most this round instead of hanging.
constexpr auto kWaitRound = std::chrono::milliseconds(200);
// Used twice in a start: for a former thread to end, and then for the new one to report its id.
constexpr auto kThreadStartTimeout = std::chrono::milliseconds(5000);

// Only reserves capacity and leaves the size at zero. The receivers fill the buffer with assign,
// which then needs no further allocation.
BuffPtr MakeBuff(size_t length) {
  auto b = std::make_shared<Buff>();
  b->data.reserve(length);
  return b;
}

// Audio outputs open in the whole process.
std::mutex g_audio_output_mutex;
// Guarded by the mutex above. OpenAudioOutput counts an output after it has started playing, and
// RunAudioDecode takes it off again after stopping it.
int g_audio_output_count = 0;

bool StartCode4(const uint8_t* d, size_t n) { return n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1; }
bool StartCode3(const uint8_t* d, size_t n) { return n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1; }

// Whether the unit at d is of H.265 type `nal` behind a 3- or 4-byte start code.
bool H265UnitIs(const uint8_t* d, size_t n, int nal) {
  // The length test asks for the start code plus the two-byte H.265 unit header. The type is in
  // bits 1 to 6 of the first header byte: 0x40 gives 32 (VPS), 0x42 gives 33 (SPS).
  if (n >= 6 && StartCode4(d, n)) return ((d[4] >> 1) & 0x3F) == nal;
  if (n >= 5 && StartCode3(d, n)) return ((d[3] >> 1) & 0x3F) == nal;
  return false;
}

}  // namespace

// ---- pools and packet tests ----

BuffPtr BuffQueue::PopOrCreate(const std::function<BuffPtr(size_t)>& factory, size_t length) {
  {
    // The lock covers only the queue, so the factory allocates without holding up other users of
    // the pool. The length matters only for a new buffer: a pooled one comes back with its old
    // type and bytes, and the caller must overwrite both.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.empty()) {
      BuffPtr b = std::move(queue_.front());
      queue_.pop_front();
      return b;
    }
  }
  return factory(length);
}

// The callback runs before the lock is taken, so it may use this queue itself.
void BuffQueue::Push(BuffPtr buffer, const std::function<void(const BuffPtr&)>& callback) {
  if (callback) callback(buffer);
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(buffer));
}

// Here the callback runs with the lock held, unlike in Push. It must not call into the same queue,
// as the mutex is not recursive and the thread would block on itself.
void BuffQueue::Clear(const std::function<void(const BuffPtr&)>& callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (callback)
    for (const auto& b : queue_) callback(b);
  queue_.clear();
}

size_t BuffQueue::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

// Looks only at the unit the packet begins with: an SPS for H.264 (0x67 & 0x1F is 7), a VPS for
// H.265 (32). A parameter set behind some other unit is not found here; IsKeyPacket still sees it,
// but the packet then gets type 1 and cannot trigger a size check.
bool IsParameterSetPacket(int videoFormat, const uint8_t* d, size_t n) {
  if (d == nullptr) return false;
  if (videoFormat == kdi::KD_VIDEO_FORMAT_H264) {
    if (n >= 5 && StartCode4(d, n)) return (d[4] & 0x1F) == 7;
    if (n >= 4 && StartCode3(d, n)) return (d[3] & 0x1F) == 7;
    return false;
  }
  if (videoFormat == kdi::KD_VIDEO_FORMAT_H265) return H265UnitIs(d, n, 32);
  return false;
}

// Walks the units until one decides the answer. Units that say nothing are passed over: in H.264 a
// delimiter 0x09 is type 9 and is skipped, and a following 0x65 is type 5, an IDR picture, so the
// packet is key. With no deciding unit the answer is false.
bool IsKeyPacket(int videoFormat, const uint8_t* d, size_t n) {
  if (d == nullptr) return false;
  const bool h265 = videoFormat == kdi::KD_VIDEO_FORMAT_H265;
  if (!h265 && videoFormat != kdi::KD_VIDEO_FORMAT_H264) return false;
  // The bound guarantees that the header byte at i + 3 exists, and packets under four bytes never
  // enter the loop. A 4-byte start code needs no case of its own, since its last three bytes match
  // the 3-byte one.
  for (size_t i = 0; i + 3 < n; ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
    const uint8_t header = d[i + 3];
    if (h265) {
      const int type = (header >> 1) & 0x3f;
      if ((type >= 16 && type <= 21) || (type >= 32 && type <= 34)) return true;  // IRAP, VPS, SPS, PPS
      // Stopping at the first ordinary slice also saves scanning the rest of a picture that cannot
      // be key.
      if (type <= 9) return false;                                                // another picture
    } else {
      const int type = header & 0x1f;
      if (type == 5 || type == 7 || type == 8) return true;  // IDR, SPS, PPS
      if (type == 1) return false;                         // another picture
    }
    // Together with the loop's own step this continues at the header byte, just behind the start
    // code.
    i += 2;
  }
  return false;
}

// Only decodeMode 1 selects hardware decoding; any other value means software. An unknown format
// falls back to software H.264 even in mode 1.
CodecType ChooseVideoCodecType(int videoFormat, int decodeMode) {
  if (videoFormat == kdi::KD_VIDEO_FORMAT_H264)
    return decodeMode == 1 ? codec_interface::AV_CODEC_TYPE_H264DEC_DXVA2
                           : codec_interface::AV_CODEC_TYPE_H264DEC;
  if (videoFormat == kdi::KD_VIDEO_FORMAT_H265)
    return decodeMode == 1 ? codec_interface::AV_CODEC_TYPE_HEVCDEC_DXVA2
                           : codec_interface::AV_CODEC_TYPE_HEVCDEC;
  base::LogWrite(base::LOG_LEVEL_ERROR,
                 "[KD_PHONE_INTERFACE]DecodeThread Unknow VideoFormat[%d] Choose[AV_CODEC_TYPE_H264DEC]",
                 videoFormat);
  return codec_interface::AV_CODEC_TYPE_H264DEC;
}

// ---- receiving ----

void CKDPhoneControl::OnVideoNotic(uint64_t, uint64_t, const char* data, int length) {
  // With video off, packets are refused before a buffer is taken. Those already queued are
  // recycled by the Decode thread.
  if (!video_enabled_.load() || data == nullptr || length <= 0) return;
  const auto* d = reinterpret_cast<const uint8_t*>(data);
  const bool ps = IsParameterSetPacket(VideoFormat(), d, static_cast<size_t>(length));
  const bool key = ps || IsKeyPacket(VideoFormat(), d, static_cast<size_t>(length));
  // The type set below must match the pool chosen here, because DropQueuedVideo and
  // DecodeVideoPackets pick the pool to return a buffer to from its type. Type 0 is also what
  // makes CheckVideoSizeChange look into a packet.
  BuffQueue& pool = ps ? pool_param_sets_ : pool_video_;
  BuffPtr b = pool.PopOrCreate(MakeBuff, static_cast<size_t>(length));
  b->type = ps ? 0 : 1;
  // Copied before the queue is locked, so the Decode thread does not wait for the copy.
  b->data.assign(d, d + length);
  {
    std::lock_guard<std::mutex> lock(video_queue_mutex_);
    // This many waiting means decoding fell behind, and the picture would
    // only lag further: what waits goes. A key packet starts afresh;
    // anything else waits for one, as it cannot be decoded without the
    // pictures dropped.
    if (!key && (video_skip_to_key_ || video_queue_.size() >= kMaxQueuedVideoPackets)) {
      // The 1 counts the packet in hand, which never entered the queue: with 5 waiting the log
      // says 6. Packets skipped after that return to the pool without a log line, as the flag is
      // already set.
      if (!video_skip_to_key_) DropQueuedVideo(1);
      video_skip_to_key_ = true;
      pool.Push(std::move(b));
      return;
    }
    // A key packet is kept even when the queue is full, so only the waiting ones are counted as
    // dropped.
    if (video_queue_.size() >= kMaxQueuedVideoPackets) DropQueuedVideo(0);
    video_skip_to_key_ = false;
    video_queue_.push_back(std::move(b));
  }
  video_queue_cv_.notify_all();
}

// The caller must hold video_queue_mutex_. The pools lock their own mutex inside, so the order is
// queue first and pool second, as in RunDecode; taking them the other way round could deadlock.
void CKDPhoneControl::DropQueuedVideo(size_t more) {
  base::LogWrite(base::LOG_LEVEL_WARN, "[KD_PHONE_INTERFACE]decoding falls behind: %zu packets dropped",
                 video_queue_.size() + more);
  for (auto& dropped : video_queue_) (dropped->type == 0 ? pool_param_sets_ : pool_video_).Push(std::move(dropped));
  video_queue_.clear();
}

void CKDPhoneControl::OnAudioNotic(const char* data, int length) {
  if (data == nullptr || length <= 0) return;
  {
    std::lock_guard<std::mutex> lock(records_mutex_);
    // Sound is refused until the out parameters exist, and when they switch it off.
    if (!out_param_ || out_param_->audioOff) return;
  }
  const auto* d = reinterpret_cast<const uint8_t*>(data);
  BuffPtr b = pool_audio_.PopOrCreate(MakeBuff, static_cast<size_t>(length));
  // DecodeAudioPackets accepts no other type than 2.
  b->type = 2;
  b->data.assign(d, d + length);
  {
    std::lock_guard<std::mutex> lock(audio_queue_mutex_);
    audio_queue_.push_back(std::move(b));
  }
  audio_queue_cv_.notify_all();
}

// ---- thread start and stop ----

bool CKDPhoneControl::WaitThreadsEnded(const int& running) {
  // The counter comes by reference, so each wake-up tests its live value, which ThreadMain changes
  // under this same mutex. False means that the former thread still ran when the timeout passed.
  std::unique_lock<std::mutex> lock(threads_mutex_);
  return threads_cv_.wait_for(lock, kThreadStartTimeout, [&] { return running == 0; });
}

namespace {

// Starts a decode thread and waits until it has named itself. A thread that
// reports no id has failed and is joined; one that does not report in time is
// woken through `wake` and joined. Either way the result is -1.
template <typename Record, typename Self, typename Entry>
int LaunchDecodeThread(std::thread& thread, std::atomic<int32_t>& tid, Entry entry,
                       std::shared_ptr<Self> self, const std::function<void()>& wake,
                       const char* timeout_line) {
  if (!self) return -1;  // only a session owned by a shared pointer runs threads
  auto record = std::make_unique<Record>();
  record->self = std::move(self);
  // The future has to be taken before the record is moved into the new thread, for afterwards this
  // side no longer has the promise.
  auto started = record->started.get_future();
  try {
    thread = std::thread(entry, std::move(record));
  } catch (const std::system_error&) {
    return -1;
  }
  if (started.wait_for(kThreadStartTimeout) == std::future_status::ready) {
    const int id = started.get();
    // The id is stored before it is judged, so a failed start leaves 0 here.
    tid.store(id);
    if (id != 0) return 0;
    thread.join();
    thread = std::thread();
    return -1;
  }
  base::LogWrite(base::LOG_LEVEL_ERROR, "%s", timeout_line);
  // The thread may still be starting, so it must see its stop flag before the join; without the
  // wake-up the join could wait for a thread that is itself waiting for packets or for the start
  // of decoding.
  wake();
  thread.join();
  thread = std::thread();
  return -1;
}

}  // namespace

int CKDPhoneControl::StartVideoDecodeThread() {
  // A handle left from an earlier run must be ended first: assigning a new thread to a std::thread
  // that is still joinable terminates the program.
  if (decode_thread_.joinable()) StopThread(decode_thread_, decode_tid_);
  static const char kTimeout[] = "[KD_PHONE_INTERFACE]decode thread start timeout";
  // Never two Decode threads on one queue: one let go from inside a
  // callback must have ended first.
  if (!WaitThreadsEnded(decode_running_)) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "%s", kTimeout);
    return -1;
  }
  // Cleared only after the former thread has ended. Cleared earlier, a thread that had not yet
  // noticed its stop would read false and run on beside the new one.
  video_quit_.store(false);
  return LaunchDecodeThread<ThreadRecord>(
      decode_thread_, decode_tid_, &CKDPhoneControl::DecodeThread, weak_from_this().lock(),
      [this] {
        // The flag goes first, then both conditions are signalled, as the thread may be waiting
        // either for packets or for the start of decoding.
        video_quit_.store(true);
        video_queue_cv_.notify_all();
        start_decode_cv_.notify_all();
      },
      kTimeout);
}

int CKDPhoneControl::StartAudioDecodeThread() {
  static const char kTimeout[] = "[KD_PHONE_INTERFACE]audio decode thread start timeout";
  if (!WaitThreadsEnded(audio_running_)) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "%s", kTimeout);
    return -1;
  }
  // As with video, the stop flag may be lowered only when no former AudioDecode thread is left to
  // miss it.
  audio_stop_.store(false);
  return LaunchDecodeThread<ThreadRecord>(
      audio_thread_, audio_tid_, &CKDPhoneControl::AudioDecodeThread, weak_from_this().lock(),
      [this] {
        audio_stop_.store(true);
        audio_queue_cv_.notify_all();
      },
      kTimeout);
}

// The control mutex is held throughout, so switching on, switching off and AudioThreadRunning take
// turns. Switching on twice keeps the running thread and returns 0; switching off without a thread
// also returns 0.
int CKDPhoneControl::SetAudioDecoding(bool on) {
  std::lock_guard<std::mutex> lock(audio_control_mutex_);
  if (!on) {
    audio_stop_.store(true);
    {
      // Taking and releasing this mutex is enough: the thread tests the stop flag under it, so
      // afterwards it either has yet to test and will see the flag, or is already waiting and gets
      // the notification below.
      std::lock_guard<std::mutex> qlock(audio_queue_mutex_);
    }
    audio_queue_cv_.notify_all();
    // From the AudioDecode thread itself (a call made inside OnAudioNotic)
    // the thread is let go instead of joined.
    StopThread(audio_thread_, audio_tid_);
    return 0;
  }
  if (audio_thread_.joinable()) {
    // A joinable handle with the stop flag up belongs to a thread that is ending or has ended. It
    // is finished off below before a new one starts.
    if (!audio_stop_.load()) return 0;
    audio_queue_cv_.notify_all();
    StopThread(audio_thread_, audio_tid_);
  }
  return StartAudioDecodeThread();
}

bool CKDPhoneControl::AudioThreadRunning() {
  std::lock_guard<std::mutex> lock(audio_control_mutex_);
  // A std::thread stays joinable after its body has returned, so the handle alone does not prove
  // that the thread is at work; the stop flag has to be asked too.
  return audio_thread_.joinable() && !audio_stop_.load();
}

// Shared frame of both threads; the member pointers choose the counter and the body. The body gets
// the record and reports the id through it, while the reference kept here outlives the body.
void CKDPhoneControl::ThreadMain(std::unique_ptr<ThreadRecord> record, int CKDPhoneControl::*running,
                                 void (CKDPhoneControl::*body)(std::unique_ptr<ThreadRecord>)) {
  // Holds the session until the thread ends. The running count lets a new
  // start wait for a thread that was let go from inside a callback.
  std::shared_ptr<CKDPhoneControl> self = record->self;
  {
    std::lock_guard<std::mutex> lock(self->threads_mutex_);
    // Counted before the body reports its id, so once a start has succeeded the thread is already
    // visible to WaitThreadsEnded.
    ++((*self).*running);
  }
  ((*self).*body)(std::move(record));
  {
    std::lock_guard<std::mutex> lock(self->threads_mutex_);
    --((*self).*running);
  }
  // Still reached through self, which is released only when this function returns. The session
  // thus exists for this call even if all other owners have let go of it.
  self->threads_cv_.notify_all();
}

void CKDPhoneControl::DecodeThread(std::unique_ptr<ThreadRecord> record) {
  ThreadMain(std::move(record), &CKDPhoneControl::decode_running_, &CKDPhoneControl::RunDecode);
}

void CKDPhoneControl::AudioDecodeThread(std::unique_ptr<ThreadRecord> record) {
  ThreadMain(std::move(record), &CKDPhoneControl::audio_running_, &CKDPhoneControl::RunAudioDecode);
}

// ---- video ----

int CKDPhoneControl::CreateHwDeviceAndWaitStartDecode(const std::shared_ptr<KdOutParam>& out,
                                                      CodecType& type, void*& device) {
  // Returns 0 once decoding may begin and -1 when the thread should quit. In the second case no
  // device is left to the caller.
  device = nullptr;
  const bool hardware = out->decodeMode == 1;
  if (hardware) {
    type = ChooseVideoCodecType(VideoFormat(), 1);
    // Made before the wait, so that its cost falls into the time spent waiting for the start and
    // not into the delay of the first picture.
    device = ICodecInterface::CreateVideoHwDeviceCtx(type, 0, 0, nullptr);
  }
  {
    std::unique_lock<std::mutex> lock(start_decode_mutex_);
    while (!start_decode_.load() && !video_quit_.load()) start_decode_cv_.wait_for(lock, kWaitRound);
    // Quit wins if both flags are up. The start flag is lowered as well, otherwise the next Decode
    // thread would pass this wait at once.
    if (video_quit_.load()) {
      start_decode_.store(false);
      if (device != nullptr) ICodecInterface::ReleaseVideoHwDeviceCtx(&device);
      return -1;
    }
  }
  const std::string tag = Tag();
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[KD_PHONE_INTERFACE][%s][%p]BeginDecode", tag.c_str(),
                 static_cast<void*>(this));
  if (hardware) {
    // The play result may have changed the format since the thread began.
    const CodecType now = ChooseVideoCodecType(VideoFormat(), 1);
    // A device context is made for one codec type. If the wait began as H.264 and the play result
    // then says H.265, the types differ, and the first context is exchanged for an HEVC one.
    if (now != type && device != nullptr) {
      ICodecInterface::ReleaseVideoHwDeviceCtx(&device);
      type = now;
      device = ICodecInterface::CreateVideoHwDeviceCtx(type, 0, 0, nullptr);
    }
  }
  return 0;
}

bool CKDPhoneControl::CheckVideoSizeChange(const BuffPtr& packet, int& width, int& height,
                                           bool& announce) {
  // RunDecode calls this under video_queue_mutex_ with the packet still at the front of the queue.
  // True means the decoder must be rebuilt for the new width and height. On false, both values
  // stay as they were, which includes packets that cannot be parsed.
  if (packet->type != 0) return false;
  const int format = VideoFormat();
  uint8_t* d = packet->data.data();
  const size_t n = packet->data.size();
  int w = 0, h = 0;
  if (format == kdi::KD_VIDEO_FORMAT_H264) {
    if (!IsParameterSetPacket(format, d, n)) return false;
    codec_interface::h264_sps_data sps{};
    if (!ICodecInterface::H264DecodeSeqParameterSet(d, static_cast<unsigned>(n), sps) || sps.width == 0)
      return false;
    w = sps.width;
    h = sps.height;
  } else if (format == kdi::KD_VIDEO_FORMAT_H265) {
    if (!IsParameterSetPacket(format, d, n)) return false;
    int offset = 0;
    // The packet begins with a VPS, so the SPS that carries the size lies further in. The returned
    // offset is checked to be inside the packet and on a unit of type 33 before anything is parsed
    // there.
    const int length = ICodecInterface::GetH265Sps(reinterpret_cast<const char*>(d), static_cast<int>(n), offset);
    if (length < 0 || offset < 0 || static_cast<size_t>(offset) >= n) return false;
    if (!H265UnitIs(d + offset, n - static_cast<size_t>(offset), 33)) return false;
    codec_interface::h265_sps_data_t sps{};
    if (!ICodecInterface::H265DecodeSeqParameterSet(d + offset, static_cast<unsigned>(n - static_cast<size_t>(offset)), sps) ||
        sps.width == 0)
      return false;
    w = sps.width;
    h = sps.height;
  } else {
    return false;
  }
  // Streams repeat their parameter sets, and a repeat must not cost a rebuild: 1920*1080 after
  // 1920*1080 returns false, while 1080*1920 goes on.
  if (w == 0 || h == 0 || (w == width && h == height)) return false;
  {
    std::lock_guard<std::mutex> lock(video_param_mutex_);
    // A new size for the decoder is not always news to the program. After video was off, width and
    // height are 0, so a set of 1920*1080 returns true; if the stored parameters already say
    // 1920*1080, nothing is announced.
    if (video_param_ && (video_param_->width != w || video_param_->height != h)) {
      base::LogWrite(base::LOG_LEVEL_INFO, "[KD_PHONE_INTERFACE]video change size[%d*%d]-->[%d*%d]",
                     static_cast<int>(video_param_->width), static_cast<int>(video_param_->height), w, h);
      video_param_->width = static_cast<uint16_t>(w);
      video_param_->height = static_cast<uint16_t>(h);
      // The program hears of it once the queue is unlocked.
      announce = true;
    }
  }
  width = w;
  height = h;
  return true;
}

int CKDPhoneControl::InitVideoDecoder(void* device) {
  auto out = OutParam();
  auto video = VideoParam();
  if (!out || !video) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]OutParam or VideoParam is nullptr");
    return -1;
  }
  const CodecType type = ChooseVideoCodecType(VideoFormat(), out->decodeMode);
  // Output type, rotation and size are copied one after another, each under its own lock, and only
  // the copies are used below. No two of these locks are held together, and none during Init.
  const int output_type = output_type_.load();
  int rotation;
  {
    std::lock_guard<std::mutex> lock(display_mutex_);
    rotation = display_rotation_;
  }
  codec_interface::DecodeEasyParam size;
  {
    std::lock_guard<std::mutex> lock(out_size_mutex_);
    size = out_size_;
  }
  codec_interface::CodecInitParam param;
  std::memset(&param, 0, sizeof(param));
  // Pictures for the program use the format it asked for. For a window, DXVA2 surfaces are
  // produced only with hardware decoding and output type 0, else YUV420P; StartVideoOutput uses
  // the same condition for its frame type, and the two must stay in step.
  if (!out->renderInWindow)
    param.video.ePixelFormat = out->outPixelFormat;
  else
    param.video.ePixelFormat = out->decodeMode == 1 && output_type == 0 ? codec_interface::PIX_FMT_DXVA2
                                                                        : codec_interface::PIX_FMT_YUV420P;
  // Unless both sides are given, the fields keep the zeros from the memset.
  if (size.nWidth != 0 && size.nHeight != 0) {
    param.video.nDstWidth = size.nWidth;
    param.video.nDstHeight = size.nHeight;
  }
  param.video.bKeepAspectRatio = true;
  param.video.pHwDeviceCtx = device;
  // Output type 1 gets its pictures already turned by the decoder, while for type 0 the rotation
  // goes to ShowFrame, so a picture is not turned twice. In FFmpeg's filter syntax transpose=2 is
  // a quarter turn counterclockwise and transpose=1 clockwise: 1 gives 90, 2 gives 180 and 3 gives
  // 270 degrees counterclockwise.
  if (output_type == 1 && rotation != 0) {
    const char* filter = rotation == 1 ? "transpose=2" : rotation == 2 ? "transpose=2,transpose=2"
                                                       : rotation == 3 ? "transpose=1" : "";
    std::snprintf(param.video.szFilter, sizeof(param.video.szFilter), "%s", filter);
  }
  std::shared_ptr<ICodecInterface> decoder;
  {
    std::lock_guard<std::mutex> lock(decoder_mutex_);
    // The local reference keeps the decoder alive, so Init can run without the lock.
    if (!video_decoder_) video_decoder_ = ICodecInterface::Create(type);
    decoder = video_decoder_;
  }
  if (decoder->Init(type, param) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[KD_PHONE_INTERFACE]VideoCodec Init failed; UnInit KD phone interface!");
    {
      // A decoder that failed to initialise must not stay in the member, where DecodeVideoPackets
      // would pick it up.
      std::lock_guard<std::mutex> lock(decoder_mutex_);
      video_decoder_.reset();
    }
    ReportError(KD_PHONE_VIDEO_DECODE_INIT_FAILED);
    return -1;
  }
  return 0;
}

int CKDPhoneControl::StartVideoOutput() {
  auto out = OutParam();
  auto video = VideoParam();
  if (!out || !video) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]VideoParam or OutParam is nullptr");
    return -1;
  }
  int w, h;
  {
    // CheckVideoSizeChange writes these two fields under the same mutex, so the pair read here
    // belongs together.
    std::lock_guard<std::mutex> lock(video_param_mutex_);
    w = video->width;
    h = video->height;
  }
  {
    std::lock_guard<std::mutex> lock(decoder_mutex_);
    // An output that is already there is kept as it is.
    if (video_output_) return 0;
  }
  const int output_type = output_type_.load();
  auto output = video_output_interface::IVideoOutputInterface::CreateVideoOutput(
      static_cast<video_output_interface::ENUM_VIDEO_OUTPUT_TYPE>(output_type));
  const int frame_type = out->decodeMode == 1 && output_type == 0 ? 6 : 3;
  // Started before it is stored in the member, so whoever reads video_output_ finds only an output
  // whose Start succeeded.
  if (!output || output->Start(frame_type, window_.load(), w, h) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]Video start play failed");
    ReportError(KD_PHONE_VIDEO_PLAY_FAILED);
    return -1;
  }
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  video_output_ = std::move(output);
  return 0;
}

// Reuses the memory only for exactly the same size, and returns null for size 0. The old block is
// freed before the new one is allocated, so two pictures' worth is never held at once, and size_
// is set last, so a failed allocation leaves the buffer empty. The bytes returned are old or
// undefined.
uint8_t* FrameBuffer::Get(size_t size) {
  if (size != size_) {
    data_.reset();
    size_ = 0;
    if (size == 0) return nullptr;
    data_.reset(new uint8_t[size]);  // default-initialised: no zero fill
    size_ = size;
  }
  return data_.get();
}

void FrameBuffer::Release() {
  data_.reset();
  size_ = 0;
}

void CKDPhoneControl::DeliverFrames(codec_interface::CVideoDecodeOutParam& result, const KdOutParam& out,
                                    FrameBuffer& frame) {
  auto notic = Notic();
  if (!notic) return;
  codec_interface::PixelFormat actual = codec_interface::PIX_FMT_NONE;
  // The expected byte count for the program's format at this picture size. It decides below
  // whether the in-place bytes or the copy are complete; a picture of any other length is logged
  // and not delivered.
  const int size = ICodecInterface::ImageGetBufferSize(static_cast<codec_interface::PixelFormat>(out.outPixelFormat),
                                                       actual, result.nWidth, result.nHeight);
  if (size <= 0) return;
  for (int i = 0; i < result.count; ++i) {
    // A converted picture already lies in the decoder's buffer as the
    // program receives it: handed over in place, not copied. The decoder
    // writes that buffer again only in its next decode, on this thread,
    // after the callback has returned.
    const uint8_t* bytes = nullptr;
    int got = ICodecInterface::ImagePackedData(result, i, bytes);
    if (got != size) {
      uint8_t* copy = frame.Get(static_cast<size_t>(size));
      got = ICodecInterface::ImageCopyToBuffer(copy, size, result, i);
      bytes = copy;
    }
    if (got == size) {
      notic->OnVideoNotic(result.nWidth, result.nHeight, reinterpret_cast<const char*>(bytes), size);
    } else {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]ImageCopyToBuffer get[%d]; bufsize[%d]", got, size);
    }
    // The callback may have asked the session to stop, in which case the remaining pictures are
    // not delivered.
    if (video_quit_.load()) break;
  }
}

void CKDPhoneControl::DecodeVideoPackets(std::deque<BuffPtr>& batch, FrameBuffer& frame) {
  auto out = OutParam();
  if (!out) {
    // The packets are freed here instead of going back to the pools.
    batch.clear();
    return;
  }
  std::shared_ptr<ICodecInterface> decoder;
  std::shared_ptr<video_output_interface::IVideoOutputInterface> output;
  {
    // Copies of both references are taken for the whole batch, so the decoder and output stay
    // alive while no lock is held.
    std::lock_guard<std::mutex> lock(decoder_mutex_);
    decoder = video_decoder_;
    output = video_output_;
  }
  // On quit the rest stays in the batch, and RunDecode clears it.
  while (!batch.empty() && !video_quit_.load()) {
    BuffPtr packet = std::move(batch.front());
    batch.pop_front();
    if (packet->type != 0 && packet->type != 1) continue;
    // Without a decoder, as when video is off, the packet goes straight to its pool. A packet that
    // fails to decode is recycled in the same way.
    if (decoder) {
      const bool first = first_frame_.load();
      if (first) MarkTime("startDecode");
      codec_interface::CVideoDecodeOutParam result;
      const int r = decoder->Decode(packet->data.data(), static_cast<int>(packet->data.size()), result);
      if (first) MarkTime("endDecode");
      if (r >= 0) {
        if (!out->renderInWindow) {
          DeliverFrames(result, *out, frame);
        } else if (output) {
          for (int i = 0; i < result.count; ++i) {
            video_output_interface::RECT rect;
            int rotation;
            {
              // Read for each picture, so a changed rectangle or rotation takes effect with the
              // next one. The lock is released before ShowFrame.
              std::lock_guard<std::mutex> lock(display_mutex_);
              rect = {display_rect_[0], display_rect_[1], display_rect_[2], display_rect_[3]};
              rotation = output_type_.load() == 0 ? display_rotation_ : 0;
            }
            output->ShowFrame(result.data[i].data, result.data[i].linesize, 4, result.nWidth,
                              result.nHeight, &rect, rotation);
          }
        }
        // The first picture of a play is reported once it was handed over.
        if (r > 0 && first_frame_.exchange(false)) {
          MarkTime("endPlay");
          if (auto layer = Data()) layer->PushStatus(1, 2, 0, "", "");
        }
      }
    }
    (packet->type == 0 ? pool_param_sets_ : pool_video_).Push(std::move(packet));
  }
}

// Each round of the outer loop builds a decoder for the current size, if video is on and the size
// is known. The inner loops then feed it packets until the size changes, video is switched or the
// thread must quit; after that the decoder and output are taken down. A change begins another
// round, while a quit or a failed start of either goes to the final cleanup.
void CKDPhoneControl::RunDecode(std::unique_ptr<ThreadRecord> record) {
  base::SetThreadName("Decode");
  auto out = OutParam();
  auto video = VideoParam();
  if (!out || !video) {
    // An id of 0 tells LaunchDecodeThread that the start failed, and it joins this thread.
    record->started.set_value(0);
    return;
  }
  record->started.set_value(base::GetTid());
  // The record has done its work, and ThreadMain holds its own reference to the session.
  record.reset();
  const std::string tag = Tag();
  void* self_address = static_cast<void*>(this);
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[KD_PHONE_INTERFACE][%s][%p]DecodeThread Start", tag.c_str(),
                 self_address);

  CodecType type = codec_interface::AV_CODEC_TYPE_H264DEC;
  void* device = nullptr;
  if (CreateHwDeviceAndWaitStartDecode(out, type, device) != 0) {
    base::LogWrite(base::LOG_LEVEL_DEBUG,
                   "[KD_PHONE_INTERFACE][%s][%p]CreateHwDeviceAndWaitStartDecode failed; DecodeThread Stop",
                   tag.c_str(), self_address);
    return;
  }

  // When set, the next pass looks at the queue straight away instead of waiting first. That suits
  // the start, and a size change, where the packet that caused it is still queued.
  bool restart = true;
  // The count is read before the flag, so a switch counted after this line shows up as a
  // difference in the loop, and the flag is then read again.
  uint32_t switches = video_switches_.load();
  bool enabled = video_enabled_.load();
  int width = 0, height = 0;
  std::deque<BuffPtr> batch;
  FrameBuffer frame;
  // Warm start: the play result gave the stream's size, so the decoder, its
  // output and the conversion buffer are made now, before the first packet,
  // and the first picture does not pay for them. Until a parameter set
  // begins the stream, packets are recycled without decoding, as they are
  // before a decoder exists; one of another size rebuilds as usual.
  bool awaiting_parameter_set = false;
  if (enabled) {
    std::lock_guard<std::mutex> lock(video_param_mutex_);
    if (video_param_ && video_param_->width != 0 && video_param_->height != 0) {
      width = video_param_->width;
      height = video_param_->height;
      // Example: the play result says 1920*1080 and the decoder is built. Packets of type 1 are
      // recycled until a type 0 packet arrives; with the same size it is decoded at once and ends
      // the waiting, with another size it first causes a rebuild.
      awaiting_parameter_set = true;
    }
  }
  for (;;) {
    if (enabled && width != 0 && height != 0) {
      if (InitVideoDecoder(device) != 0) break;
      if (out->renderInWindow && StartVideoOutput() != 0) break;
      std::shared_ptr<ICodecInterface> decoder;
      {
        std::lock_guard<std::mutex> dlock(decoder_mutex_);
        decoder = video_decoder_;
      }
      if (decoder) decoder->PrepareOutput(width, height);
    } else {
      // Zero makes the next parameter set count as a change, whatever its size. That is how the
      // decoder is built after video is switched on again, or when the play result gave no size.
      width = height = 0;
    }
    bool changed = false;
    bool announce = false;
    std::unique_lock<std::mutex> lock(video_queue_mutex_);
    while (!video_quit_.load()) {
      if (changed) break;
      // Marked as a change even though the size may be the same: the decoder and output are taken
      // down, and the next round builds them again or goes without, according to the flag.
      if (video_switches_.load() != switches) {
        switches = video_switches_.load();
        enabled = video_enabled_.load();
        changed = true;
        restart = true;
        break;
      }
      if (!restart) {
        if (!video_queue_cv_.wait_for(lock, kWaitRound, [&] {
              return video_quit_.load() || !video_queue_.empty() || video_switches_.load() != switches;
            }))
          continue;
        if (video_quit_.load()) break;
        // The test at the top of the loop deals with the switch, before a packet is taken.
        if (video_switches_.load() != switches) continue;
      } else {
        restart = false;
      }
      if (video_queue_.empty()) continue;
      for (;;) {
        while (!video_queue_.empty()) {
          // With video off there is no decoder to make: packets are only
          // recycled, never taken for a new size.
          if (enabled && CheckVideoSizeChange(video_queue_.front(), width, height, announce)) {
            changed = true;
            restart = true;
            // Packets gathered in this pass for the old size are given up, so the call below gets
            // an empty batch.
            batch.clear();
            break;
          }
          BuffPtr packet = std::move(video_queue_.front());
          video_queue_.pop_front();
          if (awaiting_parameter_set && packet->type != 0) {
            pool_video_.Push(std::move(packet));
            continue;
          }
          awaiting_parameter_set = false;
          batch.push_back(std::move(packet));
        }
        // Decoding runs unlocked, so OnVideoNotic can go on queueing. What arrives meanwhile is
        // picked up by the next turn of this loop without a wait.
        lock.unlock();
        DecodeVideoPackets(batch, frame);
        lock.lock();
        // A switch of video off or on is handled at the top before any
        // further packet is taken.
        if (changed || video_queue_.empty() || video_quit_.load() ||
            video_switches_.load() != switches)
          break;
      }
    }
    lock.unlock();
    if (announce) {
      if (auto notic = Notic()) notic->OnVideoSizeChange(width, height);
    }
    std::shared_ptr<ICodecInterface> decoder;
    std::shared_ptr<video_output_interface::IVideoOutputInterface> output;
    {
      std::lock_guard<std::mutex> dlock(decoder_mutex_);
      // Swapped out under the lock and shut down outside it, so others find either a usable object
      // or none and do not wait for UnInit or Stop.
      decoder.swap(video_decoder_);
      output.swap(video_output_);
    }
    if (decoder) decoder->UnInit();
    if (output) output->Stop();
    batch.clear();
    // Without a change the inner loop can only have ended by quitting.
    if (!changed || video_quit_.load()) break;
  }

  {
    std::lock_guard<std::mutex> lock(video_queue_mutex_);
    video_queue_.clear();
    // The queue is empty again, so the next Decode thread must not inherit a wait for a key
    // packet.
    video_skip_to_key_ = false;
  }
  if (device != nullptr) ICodecInterface::ReleaseVideoHwDeviceCtx(&device);
  pool_param_sets_.Clear();
  pool_video_.Clear();
  frame.Release();
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[KD_PHONE_INTERFACE][%s][%p]DecodeThread Stop", tag.c_str(),
                 self_address);
  std::lock_guard<std::mutex> lock(start_decode_mutex_);
  // Lowered last, so the next Decode thread waits until a new start is signalled.
  start_decode_.store(false);
}

// ---- audio ----

std::shared_ptr<ICodecInterface> CKDPhoneControl::CreateAudioDecoder() {
  auto audio = AudioParam();
  if (!audio) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]AudioParam is nullptr");
    return nullptr;
  }
  auto decoder = ICodecInterface::Create(codec_interface::AV_CODEC_TYPE_OPUSDEC);
  codec_interface::CodecInitParam param;
  std::memset(&param, 0, sizeof(param));
  // Source and destination agree in rate and channels; only the sample format is fixed, to signed
  // 16 bit.
  param.audio.nSrcSampleRate = audio->sampleRate;
  param.audio.nDstSampleRate = audio->sampleRate;
  param.audio.nSrcChannels = audio->channels;
  param.audio.nDstChannels = audio->channels;
  param.audio.eSrcSampleFormat = codec_interface::SAMPLE_FMT_NONE;
  param.audio.eDstSampleFormat = codec_interface::SAMPLE_FMT_S16;
  // On failure the thread goes on without a decoder, and DecodeAudioPackets merely recycles the
  // packets.
  if (!decoder || decoder->Init(codec_interface::AV_CODEC_TYPE_OPUSDEC, param) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]AudioCodec Init failed");
    ReportError(KD_PHONE_AUDIO_DECODE_INIT_FAILED);
    return nullptr;
  }
  return decoder;
}

std::shared_ptr<audio_output_interface::IAudioOutputInterface> CKDPhoneControl::OpenAudioOutput() {
  auto audio = AudioParam();
  auto out = OutParam();
  if (!audio || !out) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]AudioParam or OutParam is nullptr");
    return nullptr;
  }
  // Held from the test of the count until it is raised, so two sessions opening at the same moment
  // cannot both pass on the same count.
  std::lock_guard<std::mutex> lock(g_audio_output_mutex);
  if (g_audio_output_count > kMaxAudioOutputs) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]AudioOutput more than [%d] ",
                   kMaxAudioOutputs);
    return nullptr;
  }
  auto output = audio_output_interface::IAudioOutputInterface::CreateAudioOutput();
  const int init = output ? output->Init(static_cast<uint8_t>(audio->channels), 1920, audio->sampleRate, 3,
                                         out->audioMaxBlocks, out->audioPrebufferBlocks)
                          : -1;
  if (init != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_PHONE_INTERFACE]AudioOut Init failed (%d)", init);
    // A machine without a playback device is told to the program, which
    // plays on without sound, but it is no fault of the session: no error
    // record (with the log file behind it) goes to the statistics service.
    ReportError(KD_PHONE_AUDIO_PLAY_FAILED,
                init != audio_output_interface::IAudioOutputInterface::kNoPlaybackDevice);
    return nullptr;
  }
  output->Play();
  // Raised only when an output is returned, which matches RunAudioDecode lowering it only when it
  // holds one.
  ++g_audio_output_count;
  return output;
}

void CKDPhoneControl::DecodeAudioPackets(
    std::deque<BuffPtr>& batch, const std::shared_ptr<ICodecInterface>& decoder,
    const std::shared_ptr<audio_output_interface::IAudioOutputInterface>& output) {
  auto out = OutParam();
  if (!out) {
    batch.clear();
    return;
  }
  while (!batch.empty() && !audio_stop_.load()) {
    BuffPtr packet = std::move(batch.front());
    batch.pop_front();
    if (packet->type != 2) continue;
    if (decoder) {
      codec_interface::CAudioDecodeOutParam result;
      const int r = decoder->Decode(packet->data.data(), static_cast<int>(packet->data.size()), result);
      if (r >= 0) {
        if (out->sdkPlaysAudio) {
          // If no output could be opened, the decoded sound is dropped here, and it does not go to
          // the program instead.
          if (output) output->PushPcm(&result);
        } else {
          // Fetched for each packet, so a changed receiver or changed audio parameters apply from
          // the next packet on.
          auto notic = Notic();
          auto audio = AudioParam();
          if (notic && audio) {
            for (int i = 0; i < result.count; ++i)
              notic->OnAudioNotic(1, audio->sampleRate, audio->channels,
                                  reinterpret_cast<const char*>(result.data[i].data), result.data[i].size);
          }
        }
      }
    }
    pool_audio_.Push(std::move(packet));
  }
}

void CKDPhoneControl::RunAudioDecode(std::unique_ptr<ThreadRecord> record) {
  base::SetThreadName("AudioDecode");
  auto out = OutParam();
  auto video = VideoParam();
  if (!out || !video) {
    record->started.set_value(0);
    return;
  }
  record->started.set_value(base::GetTid());
  record.reset();
  const std::string tag = Tag();
  void* self_address = static_cast<void*>(this);
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[KD_PHONE_INTERFACE][%s][%p]AudioDecodeThread Start",
                 tag.c_str(), self_address);
  // Both the decoder and the output may be null. The thread runs all the same, so that
  // OnAudioNotic's packets are taken off the queue and do not pile up.
  auto decoder = CreateAudioDecoder();
  std::shared_ptr<audio_output_interface::IAudioOutputInterface> output;
  if (out->sdkPlaysAudio) output = OpenAudioOutput();

  std::deque<BuffPtr> batch;
  while (!audio_stop_.load()) {
    std::unique_lock<std::mutex> lock(audio_queue_mutex_);
    if (!audio_queue_cv_.wait_for(lock, kWaitRound,
                                  [&] { return audio_stop_.load() || !audio_queue_.empty(); }))
      continue;
    if (audio_stop_.load()) break;
    while (!audio_queue_.empty()) {
      // Everything waiting is moved out in one step and decoded unlocked, so the receiver is held
      // up only for the move. Sound that arrives meanwhile is taken by the next turn.
      batch.insert(batch.end(), std::make_move_iterator(audio_queue_.begin()),
                   std::make_move_iterator(audio_queue_.end()));
      audio_queue_.clear();
      lock.unlock();
      DecodeAudioPackets(batch, decoder, output);
      // Only a stop in the middle of a batch leaves packets here.
      batch.clear();
      lock.lock();
      if (audio_stop_.load()) break;
    }
  }

  if (decoder) decoder->UnInit();
  decoder.reset();
  if (output) {
    output->Stop();
    output.reset();
    // The place is given back only after the output has stopped and this reference is gone, so the
    // count does not fall while the device is still playing.
    std::lock_guard<std::mutex> lock(g_audio_output_mutex);
    --g_audio_output_count;
  }
  {
    std::lock_guard<std::mutex> lock(audio_queue_mutex_);
    // Packets that came too late are dropped here, so a later AudioDecode thread does not begin
    // with old sound.
    audio_queue_.clear();
  }
  pool_audio_.Clear();
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[KD_PHONE_INTERFACE][%s][%p]AudioDecodeThread Stop",
                 tag.c_str(), self_address);
}

}  // namespace kd_phone_interface
