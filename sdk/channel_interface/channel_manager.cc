/*
 * Admits control connections to a shared engine only while the manager is started and below its
 * limit. Start claims the state, then creates or reuses the engine. Adding a connection reserves a
 * place, probes for a descriptor, initialises the connection and enters it in the map, and a
 * refusal after the reservation gives the place back. Stop shuts the connections down before the
 * engine they run on. The mutex covers the map and the counts, while the atomic state decides
 * which calls may proceed.
 */
#include "sdk/channel_interface/channel_manager.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "sdk/base/base.h"

namespace channel_interface {

namespace {

// Whether the process can still open the socket a new connection needs. The
// engine opens it later on its loop thread, where running out of descriptors
// would only show as a connection failing again and again.
bool DescriptorLeft() {
  // The probe is closed at once, so success describes this moment and holds no descriptor for the
  // connection.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    ::close(probe);
    return true;
  }
  // Saved before the log call, which may itself change errno.
  const int err = errno;
  if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]no descriptor left for a connection: %s",
                   std::strerror(err));
    return false;
  }
  return true;  // other refusals are the connection's own to report
}

}  // namespace

std::shared_ptr<IChannelManagerInterface> IChannelManagerInterface::Create() {
  return std::make_shared<CChannelManager>();
}

CChannelManager::~CChannelManager() { Stop(); }

void CChannelManager::SetWebsocketSettings(const socket_interface::WebsocketSettings& settings) {
  settings_ = settings;
}

void CChannelManager::SetClock(WallClock clock) { clock_ = std::move(clock); }

int CChannelManager::Start(unsigned int fdLimit, int connectTimeoutMs) {
  int expected = 0;
  // Only one caller can move 0 to 1; a second Start, whether concurrent or after a successful one,
  // gets -1 and changes nothing.
  if (!state_.compare_exchange_strong(expected, 1)) return -1;
  if (connectTimeoutMs < 1000 || connectTimeoutMs > 30000) {
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[CHANNEL_INTERFACE]ConnectTimeOut[%d] param is illegal(%d,%d)",
                   connectTimeoutMs, 1000, 30000);
    state_ = 0;
    return -1;
  }
  // A limit of 0 is passed on as 0 and gets no spare; a limit of 10 gives the engine 26.
  const unsigned int engineLimit = fdLimit == 0 ? 0 : fdLimit + kClosingSpare;
  // Stop leaves the engine object in place, so a later Start with the same limit uses it again.
  if (engine_ && engine_fd_limit_ != engineLimit) engine_.reset();  // started again with another limit
  if (!engine_) {
    engine_ = socket_interface::ISocketInterface::Create(engineLimit, connectTimeoutMs, nullptr,
                                                         nullptr, settings_);
    engine_fd_limit_ = engineLimit;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    limit_ = fdLimit;
  }
  if (!engine_ || engine_->Start() != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]Start socket interface failed");
    // Dropping the engine that failed makes the next Start create a new one.
    engine_.reset();
    state_ = 0;
    return -1;
  }
  state_ = 2;
  return 0;
}

std::shared_ptr<IChannelInterface> CChannelManager::AddChannelInterface(
    const char* userName, const char* url, const ChannelSysParam* sys,
    const ChannelVideoParam* video, const ChannelAudioParam* audio,
    const ChannelReconnectParam* reconnect, std::shared_ptr<IChannelInterfaceNotic> notic,
    void* user) {
  if (state_ != 2) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]%s failed: WS Manager do not started",
                   "channel_interface::CChannelManager::AddChannelInterface");
    return nullptr;
  }
  if (!ReservePlace()) return nullptr;
  if (!DescriptorLeft()) {
    ReleasePlace();
    return nullptr;
  }
  auto channel = std::make_shared<CChannelControl>(engine_, clock_);
  if (channel->Init(userName, url, sys, video, audio, reconnect, std::move(notic), user) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]channel interface init failed");
    ReleasePlace();
    return nullptr;
  }
  std::shared_ptr<IChannelInterface> face = channel;
  std::lock_guard<std::mutex> lock(mu_);
  // The reserved place becomes a map entry under one lock, so a concurrent ReservePlace never sees
  // the connection counted twice or not at all.
  --adding_;
  channels_[face.get()] = face;
  return face;
}

bool CChannelManager::ReservePlace() {
  std::lock_guard<std::mutex> lock(mu_);
  // Adds still running count as held. With a limit of 2, one registered channel and one add in
  // progress give 1 + 1 >= 2, so a third caller is refused.
  if (limit_ != 0 && channels_.size() + adding_ >= limit_) {
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[CHANNEL_INTERFACE]%u connections held, the limit; no connection added", limit_);
    return false;
  }
  ++adding_;
  return true;
}

void CChannelManager::ReleasePlace() {
  std::lock_guard<std::mutex> lock(mu_);
  --adding_;
}

void CChannelManager::DelChannelInterface(std::shared_ptr<IChannelInterface> channel) {
  if (state_ != 2) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CHANNEL_INTERFACE]%s failed: WS Manager do not started",
                   "channel_interface::CChannelManager::DelChannelInterface");
    return;
  }
  if (!channel) return;
  // UnInit runs before the lock is taken, and the caller's shared_ptr keeps the object alive past
  // the erase. Erasing a channel that is not in the map does nothing.
  if (auto* control = dynamic_cast<CChannelControl*>(channel.get())) control->UnInit();
  std::lock_guard<std::mutex> lock(mu_);
  channels_.erase(channel.get());
}

uint64_t CChannelManager::GetChannelCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return channels_.size();
}

void CChannelManager::Stop() {
  int expected = 2;
  // Only a started manager stops, so a second call, or the destructor after an explicit Stop,
  // returns here.
  if (!state_.compare_exchange_strong(expected, 3)) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [key, channel] : channels_)
      if (auto* control = dynamic_cast<CChannelControl*>(channel.get())) control->UnInit();
    channels_.clear();
  }
  if (engine_) engine_->StopAndUninit();
  state_ = 0;
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[CHANNEL_INTERFACE]ws manager stoped");
}

}  // namespace channel_interface
