// The player: H.264 decode on its own thread and delivery into the display.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "platform/sw/sw_internal.h"
#include "sdk/base/base.h"

using sw_internal::Log;

namespace sw_internal {
namespace {

// Units waiting beyond this (about a second of pictures) mean decoding
// cannot keep up: the backlog is dropped and decoding resumes at the next
// key unit, so the picture never lags its phone by more.
constexpr size_t kMaxQueuedUnits = 30;

// An IDR slice or a sequence parameter set starts a unit that decodes alone.
bool IsKeyUnit(const uint8_t* data, size_t length) {
  // Walks the start codes (00 00 01); the bound keeps data[i + 3] readable, so fewer than four
  // bytes are not a key unit. A four-byte start code matches from its second zero.
  for (size_t i = 0; i + 3 < length; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      // The low five bits are the NAL type: 0x67 gives 7 and 0x65 gives 5, while 0x41 gives 1, an
      // ordinary slice that settles the answer. Other types, such as 6 or 9, are passed over.
      const int type = data[i + 3] & 0x1f;
      if (type == 5 || type == 7) return true;
      if (type == 1) return false;
      // With the loop's own step this lands on the header byte: a match at 0 continues at 3.
      i += 2;
    }
  }
  return false;
}

}  // namespace

PlayerCore::PlayerCore(unsigned player_id) : id(player_id) {}

PlayerCore::~PlayerCore() {
  // Destroying a joinable std::thread ends the process. The thread's lambda holds a reference to
  // this core, so the last one may go on the decode thread itself, which cannot join itself.
  if (thread_.joinable()) thread_.detach();
}

void PlayerCore::OnVideoUnit(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!started || stopped) return;
  // With 30 units waiting, the next one empties the queue and then faces the key test itself: it
  // is queued only if it is a key unit.
  if (queue_.size() >= kMaxQueuedUnits) {
    Log(base::LOG_LEVEL_WARN, "player %u: decoding falls behind, %zu units dropped", id, queue_.size());
    queue_.clear();
    need_key_ = true;
  }
  if (need_key_) {
    if (!IsKeyUnit(data, length)) return;
    need_key_ = false;
  }
  queue_.emplace_back(reinterpret_cast<const char*>(data), length);
  cv_.notify_one();
}

void PlayerCore::OnRotation(int rotation) {
  std::lock_guard<std::recursive_mutex> lock(display_mutex);
  if (display != nullptr) display->onScreenRotation(rotation);
}

int PlayerCore::SetDisplay(VideoDisplay* d) {
  // Taking the delivery lock waits for a delivery into the old display.
  std::lock_guard<std::recursive_mutex> lock(display_mutex);
  // The display is not owned; its owner must detach it here before destroying it while pictures
  // may still come.
  display = d;
  if (d != nullptr) d->setLogId(id);
  return 0;
}

int PlayerCore::Start() {
  std::shared_ptr<SWDataSource> src;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (started || stopped || !source) return -1;
    // A failure here comes before started is set, so the player can be started again later.
    if (!SWRuntime::getInstance()->ensureRunning()) {
      Log(base::LOG_LEVEL_ERROR, "player %u: the runtime is not running", id);
      return -1;
    }
    started = true;
    src = source;
  }
  try {
    // The captured reference keeps this core alive until DecodeLoop returns.
    thread_ = std::thread([self = shared_from_this()] { self->DecodeLoop(); });
  } catch (const std::system_error& e) {
    Log(base::LOG_LEVEL_ERROR, "player %u: no decode thread: %s", id, e.what());
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    return -1;
  }
  // The sink is set before the connection starts, so the first units have somewhere to go. It is
  // weak because this core already owns the source. If the source fails to start, Stop is still
  // needed to end the decode thread.
  src->core()->SetSink(weak_from_this());
  return src->core()->Start();
}

int PlayerCore::Stop() {
  std::shared_ptr<SWDataSource> src;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Only the first call does the work; a later one returns at once, without waiting for the
    // thread to end.
    if (stopped) return 0;
    stopped = true;
    src = source;
    queue_.clear();
    cv_.notify_all();
  }
  // Done without the mutex, which the decode loop must take again to see stopped and let the join
  // finish.
  if (src) src->core()->Stop();
  if (thread_.joinable()) {
    if (std::this_thread::get_id() == thread_id_.load()) {
      thread_.detach();  // stopped from inside a delivery: the loop ends after it
    } else {
      thread_.join();
    }
  }
  Log(base::LOG_LEVEL_INFO, "player %u: stopped", id);
  return 0;
}

void PlayerCore::DecodeLoop() {
  thread_id_ = std::this_thread::get_id();
  base::SetThreadName("SWDecode");
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  if (ctx != nullptr) {
    // Frame threading would hold pictures back, so one thread is used to keep the delay low.
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  }
  if (ctx == nullptr || avcodec_open2(ctx, codec, nullptr) < 0) {
    Log(base::LOG_LEVEL_ERROR, "player %u: no H.264 decoder", id);
    avcodec_free_context(&ctx);
    return;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::string unit;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      cv_.wait(lock, [&] { return stopped || !queue_.empty(); });
      // Tested before the queue, so units still waiting at a stop are not decoded.
      if (stopped) break;
      unit = std::move(queue_.front());
      queue_.pop_front();
    }
    packet->data = reinterpret_cast<uint8_t*>(unit.data());
    packet->size = static_cast<int>(unit.size());
    if (avcodec_send_packet(ctx, packet) < 0) continue;
    // One unit may yield no picture or several; this drains whatever is ready.
    while (avcodec_receive_frame(ctx, frame) == 0) {
      SWPicture picture{frame->format, frame->width, frame->height, {}, {}};
      for (int i = 0; i < 4; ++i) {
        // The planes are borrowed from the frame and last only until av_frame_unref, so render
        // must finish with them before it returns.
        picture.data[i] = frame->data[i];
        picture.linesize[i] = frame->linesize[i];
      }
      {
        // Held over both calls, so SetDisplay on another thread cannot swap the display between
        // them; being recursive, it still lets onFrameReady change the display.
        std::lock_guard<std::recursive_mutex> lock(display_mutex);
        if (display != nullptr && display->render(picture) == 0) display->onFrameReady();
      }
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
}

}  // namespace sw_internal

SWPlayer::SWPlayer()
    : core_(std::make_shared<sw_internal::PlayerCore>(SWRuntime::getInstance()->impl()->next_player_id++)) {}

// After a stop from inside a delivery, the detached thread's own reference keeps the core alive
// past this object.
SWPlayer::~SWPlayer() { core_->Stop(); }

int SWPlayer::setDisplay(VideoDisplay* display) { return core_->SetDisplay(display); }

unsigned SWPlayer::getId() const { return core_->id; }

int SWPlayer::setDataSource(std::shared_ptr<SWDataSource> source) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  // Nothing clears started, so the source stays fixed even after a stop. A null source is accepted
  // here, but then start returns -1.
  if (core_->started) return -1;
  core_->source = std::move(source);
  return 0;
}

std::shared_ptr<SWDataSource> SWPlayer::getDataSource() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->source;
}

int SWPlayer::enableHWaccel() {
  Log(base::LOG_LEVEL_DEBUG, "player %u: decoding in software", core_->id);
  return 0;
}

int SWPlayer::start() { return core_->Start(); }

int SWPlayer::stop() { return core_->Stop(); }

int SWPlayer::changeDisplay(VideoDisplay* display) { return core_->SetDisplay(display); }
