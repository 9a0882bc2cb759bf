// The entry object of the control channel: owns the one WebSocket engine that
// all control connections of the process share, and registers one
// CChannelControl per session.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "sdk/channel_interface/channel_control.h"
#include "sdk/channel_interface/channel_interface.h"
#include "sdk/socket_interface/socket_interface.h"

namespace channel_interface {

class CChannelManager : public IChannelManagerInterface {
 public:
  CChannelManager() = default;
  ~CChannelManager() override;

  int Start(unsigned int fdLimit, int connectTimeoutMs) override;
  std::shared_ptr<IChannelInterface> AddChannelInterface(
      const char* userName, const char* url, const ChannelSysParam* sys,
      const ChannelVideoParam* video, const ChannelAudioParam* audio,
      const ChannelReconnectParam* reconnect, std::shared_ptr<IChannelInterfaceNotic> notic,
      void* user) override;
  void DelChannelInterface(std::shared_ptr<IChannelInterface> channel) override;
  uint64_t GetChannelCount() override;
  void Stop() override;

  // Before Start: settings of the engine (an extra trusted CA, for example).
  void SetWebsocketSettings(const socket_interface::WebsocketSettings& settings);
  // Before adding connections: the wall clock every new connection reads.
  void SetClock(WallClock clock);

 private:
  // Descriptors the engine keeps beyond the limit, for connections of
  // removed channels that are still closing when new ones are added.
  static constexpr unsigned int kClosingSpare = 16;

  // Takes one of the limit's places for a connection being added; false
  // when every place is held.
  bool ReservePlace();
  void ReleasePlace();

  std::shared_ptr<socket_interface::ISocketInterface> engine_;
  unsigned int engine_fd_limit_ = 0;  // what engine_ was created with
  std::atomic<int> state_{0};  // 0 stopped, 1 starting, 2 started, 3 stopping
  std::mutex mu_;              // guards the map, the limit and the places being added
  std::map<IChannelInterface*, std::shared_ptr<IChannelInterface>> channels_;
  unsigned int limit_ = 0;     // connections held at once; 0: no count of our own
  unsigned int adding_ = 0;    // places taken by adds still running
  socket_interface::WebsocketSettings settings_;
  WallClock clock_;
};

}  // namespace channel_interface
