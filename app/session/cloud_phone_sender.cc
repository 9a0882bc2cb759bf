/*
 * Runs a microphone and a camera capture together and passes their units to one external sender.
 * Both capture callbacks end in handOver, which calls the sender under mutex_. While start is
 * undecided, units wait on started_ and the audio header is set aside; when nothing runs, units
 * are dropped. start refuses to run without a sender.
 */
#include "app/session/cloud_phone_sender.h"

#include <iostream>
#include <utility>

CloudPhoneSender::CloudPhoneSender(std::unique_ptr<AudioBackend> audioBackend, std::string cameraSource)
    : audio_(std::move(audioBackend)) {
  camera_.setSourcePath(std::move(cameraSource));
}

// The captures must end before the members go: mutex_ and started_ are declared after them and so
// destroyed first, while the handlers still need both.
CloudPhoneSender::~CloudPhoneSender() { stop(); }

void CloudPhoneSender::setExternalSender(IDataSender* sender) {
  std::lock_guard<std::mutex> lock(mutex_);
  sender_ = sender;
}

std::string CloudPhoneSender::getLastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

bool CloudPhoneSender::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

bool CloudPhoneSender::init(int cameraIndex, int width, int height, int sampleRate, int channels) {
  if (!audio_.init(sampleRate, channels, kAudioBitrate)) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = "音频采集器初始化失败: " + audio_.getLastError();
    return false;
  }
  if (!camera_.init(cameraIndex, width, height, kVideoFps, kVideoBitrate)) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = "视频采集器初始化失败: " + camera_.getLastError();
    return false;
  }
  return true;
}

bool CloudPhoneSender::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ || starting_) {
      lastError_ = "发送器已经在运行";
      return false;
    }
    if (!sender_) {
      lastError_ = "未设置外部发送器，请先调用setExternalSender";
      return false;
    }
    starting_ = true;
    pendingHeader_.clear();
  }
  // The captures are started without our lock: the audio capture delivers
  // its header from inside its start, on this thread.
  auto fail = [this](std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = std::move(text);
    starting_ = false;
    pendingHeader_.clear();
    started_.notify_all();
    return false;
  };
  if (!audio_.start([this](int kind, const uint8_t* data, int size) { onAudioData(kind, data, size); }))
    return fail("启动音频采集失败: " + audio_.getLastError());
  if (!camera_.start([this](int kind, const uint8_t* data, int size) { onVideoData(kind, data, size); })) {
    // fail comes before audio_.stop() because an audio handler may be waiting in handOver, and it
    // returns only once starting_ is cleared.
    fail("启动视频采集失败: " + camera_.getLastError());
    audio_.stop();
    return false;
  }

  // running_ is set and the header sent under one lock, so units waiting in handOver reach the
  // sender only after it.
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = true;
  starting_ = false;
  // The receiving side needs the configuration before any unit.
  if (!pendingHeader_.empty() && sender_) {
    const int result = sender_->sendAudio(0, pendingHeader_.data(), static_cast<int>(pendingHeader_.size()));
    if (result != 0) std::cerr << "外部发送器音频发送失败，错误码: " << result << std::endl;
  }
  pendingHeader_.clear();
  started_.notify_all();
  return true;
}

void CloudPhoneSender::stop() {
  {
    // A hand-over holds this lock while it calls the sender, so once running_ is cleared none is
    // under way and later ones return early.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    running_ = false;
  }
  // Handlers waiting for the lock now find running clear and return, so the
  // capture threads can end.
  camera_.stop();
  audio_.stop();
}

void CloudPhoneSender::onAudioData(int kind, const uint8_t* data, int size) { handOver(true, kind, data, size); }

void CloudPhoneSender::onVideoData(int kind, const uint8_t* data, int size) { handOver(false, kind, data, size); }

void CloudPhoneSender::handOver(bool audio, int kind, const uint8_t* data, int size) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (starting_) {
    // Waiting here would block start's own thread, which alone can clear starting_. The bytes are
    // copied because they are sent after this call has returned.
    if (audio && kind == 0) {
      pendingHeader_.assign(data, data + size);
      return;
    }
    // The wait gives up the lock, which start needs to record its outcome. That outcome may be a
    // failure, so running_ is checked afterwards.
    started_.wait(lock, [this] { return !starting_; });
  }
  if (!running_ || !sender_) return;
  const int result = audio ? sender_->sendAudio(kind, data, size) : sender_->sendVideo(kind, data, size);
  if (result != 0) {
    std::cerr << (audio ? "外部发送器音频发送失败，错误码: " : "外部发送器视频发送失败，错误码: ") << result
              << std::endl;
  }
}
