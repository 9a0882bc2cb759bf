// A loopback test node that speaks the network quality test protocol on
// "/ws" (ws, or wss with the test CA's certificate): it answers the
// authentication request (accepting or refusing it, or not at all) and echoes
// probes, optionally holding each echo for a while, reporting a hold time,
// or dropping every n-th echo. It can refuse the WebSocket upgrade outright.
// It records what the client sent.
//
//   vxtest::ProbeNode::Options o;
//   o.drop_every = 2;                   // no echo for probes 1, 3, 5, ...
//   vxtest::ProbeNode node(o);
//   ASSERT_TRUE(node.Start());          // node.port() is known now
//
// The frames come from the tool library's generated tables, which its byte
// fixtures pin.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/ws_server/ws_server.h"

namespace vxtest {

class ProbeNode {
 public:
  struct Options {
    bool tls = false;
    // Refuses every upgrade request (the client sees a failed connection).
    bool refuse = false;
    // Replies to authentication requests; false leaves them unanswered.
    bool answer_auth = true;
    int32_t auth_code = 0;  // non-zero refuses the link
    std::string external_ip = "198.51.100.23";
    std::string location = "loopback-zone";
    std::string ipc_name = "probe-ipc";
    // Echoes probes at all.
    bool echo = true;
    // Holds every echo this long before sending it.
    int echo_delay_ms = 0;
    // The holdTime the echoes report.
    int32_t hold_time_ms = 0;
    // Drops the echo of every n-th probe: 2 drops seq 1, 3, 5, ...; 0 none.
    int drop_every = 0;
    // Called on the server thread for every probe before it is echoed; a
    // test may send extra raw messages on the connection here.
    std::function<void(const WsServer::ConnectionPtr&, int32_t seq)> on_probe;
  };

  struct AuthRecord {
    std::string sessionId;
    std::string instanceNo;
    uint64_t sendTime = 0;
  };
  struct ProbeRecord {
    int32_t seq = 0;
    std::string sessionId;
    int32_t lastRtt = 0;
    uint64_t sendTime = 0;
  };

  explicit ProbeNode(Options options);
  ProbeNode() : ProbeNode(Options{}) {}
  ~ProbeNode();
  ProbeNode(const ProbeNode&) = delete;
  ProbeNode& operator=(const ProbeNode&) = delete;

  bool Start();
  void Stop();
  int port() const { return server_.port(); }

  std::vector<AuthRecord> Auths() const;
  std::vector<ProbeRecord> Probes() const;
  int EchoesSent() const;
  // Messages that were no well-formed request of the protocol.
  int BadMessages() const;
  WsServer& server() { return server_; }

  // The reply and echo frames as the node sends them.
  static std::string AuthResFrame(int32_t code, const std::string& externalIp, const std::string& location,
                                  const std::string& ipcName);
  static std::string PingResFrame(int32_t seq, int64_t sendTime, int32_t holdTime);

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::weak_ptr<WsServer::Connection> connection;
    std::string frame;
  };

  void OnMessage(const WsServer::ConnectionPtr& c, const WsServer::Message& m);
  void DelayLoop();

  Options options_;
  WsServer server_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<AuthRecord> auths_;
  std::vector<ProbeRecord> probes_;
  int echoes_ = 0;
  int bad_ = 0;
  std::vector<Pending> pending_;  // held echoes, in order of due time
  bool stopping_ = false;
  std::thread delay_thread_;
};

// A TCP port on 127.0.0.1 that takes connections into its backlog and never
// answers them: a WebSocket client waiting for its handshake times out.
class SilentListener {
 public:
  SilentListener() = default;
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool Start();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vxtest
