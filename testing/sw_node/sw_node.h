// A supplier-"1" phone node on 127.0.0.1 for tests: it speaks the player's
// wire (platform/sw/wire.h, pinned by its byte fixtures) over the loopback
// WebSocket fixture with TLS and the test CA, on port 0.
//
// Out of the box it behaves as a node would: a login whose session id was
// issued for its pad (IssueSession) is answered with code 0, any other with
// the refusal code; after a good login it tells the stream's size ("video")
// and streams H.264 access units of the synthetic picture (testing/streams)
// at the size and rate the login asked for (play ints 1, 2 and 3, else level
// ints 2, 3 and 6, else the node's own), tells a new size at once and
// restarts at a key unit with it on a "level" message, stops the video on screenCast(0) and resumes it
// (from a key unit) on any other mode, and echoes each ping as a pong.
//
// Every text message is recorded, decoded, and every redirected media unit;
// tests wait on the record with deadlines. Notices, disconnects with a code,
// dropped connections, refused logins and refused connections are scripted
// at run time. Streams end by themselves after Options::max_stream_ms, and
// everything stops with Stop or the destructor.
//
// Threads: the WebSocket fixture's service thread handles received messages;
// one node thread encodes (once per size) and paces the streams. Every public
// operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sw/wire.h"
#include "testing/ws_server/ws_server.h"

namespace vxtest {

class SwNode {
 public:
  struct Options {
    // The stream when the login asks for no size or rate.
    int width = 720;
    int height = 1280;
    int fps = 20;
    int frames = 30;  // length of the picture loop (one key unit at its start)
    // Logins must name a session issued for their pad.
    bool check_sessions = true;
    int refuse_code = 0x30005;  // answer to a login with an unknown session
    int max_stream_ms = 60000;
    // The port to listen on when it is free; 0 (or taken): any free port.
    int port = 0;
    // The number drawn in a phone's picture, by its pad code (0 .. 99; -1
    // none). Unset: no number.
    std::function<int(const std::string& pad_code)> number_of;
    // Empty: the test CA's certificate for "localhost" and 127.0.0.1.
    std::string cert_file, key_file;
    // The one session id IssueSession hands out for a pad, the same in every
    // node made with it (a node started again still knows a session the
    // last one issued, once issued again). Unset: a new id each time.
    std::function<std::string(const std::string& pad_code)> session_of;
  };

  // One text message received.
  struct Record {
    int connection = 0;
    swwire::Message message;
    std::string text;
  };
  // One redirected media unit received.
  struct MediaRecord {
    int connection = 0;
    uint8_t tag = 0;
    uint32_t kind = 0;
    std::string data;
  };
  // A connection's stream as the node plays it.
  struct StreamState {
    bool logged_in = false;
    std::string pad_code;
    int width = 0, height = 0, fps = 0;
    bool paused = false;
    int units_sent = 0;
  };

  explicit SwNode(Options options);
  SwNode() : SwNode(Options{}) {}
  ~SwNode();
  SwNode(const SwNode&) = delete;
  SwNode& operator=(const SwNode&) = delete;

  bool Start();
  void Stop();
  int port() const { return server_ ? server_->port() : 0; }
  std::string ip() const { return "127.0.0.1"; }

  // A new session id for a pad; every id issued stays valid.
  std::string IssueSession(const std::string& pad_code);

  // ---- scripting ----
  // Non-zero: the next logins are refused with this code; 0 accepts again.
  void SetRefuseLogins(int code);
  // false: upgrade requests are refused, so connecting fails.
  void SetAcceptConnections(bool accept);
  // Each returns false when the connection is not open.
  bool SendText(int connection, const std::string& text);
  bool SendDelay(int connection, int delay_ms);
  bool SendClipboard(int connection, const std::string& content);
  bool SendRotation(int connection, int rotation);
  // Sends the disconnect notice with the code, then closes.
  bool Disconnect(int connection, int code);
  // Closes without a notice.
  bool Drop(int connection);

  // ---- records ----
  std::vector<Record> Received() const;
  std::vector<Record> Received(const std::string& type) const;
  std::vector<MediaRecord> Media() const;
  StreamState Stream(int connection) const;
  // Connections logged in so far, in order (ids).
  std::vector<int> LoggedIn() const;
  int RefusedLogins() const;
  bool IsOpen(int connection) const;
  // Waits until pred holds, re-checked after each node event; false at the deadline.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Conn;
  void OnMessage(const WsServer::ConnectionPtr& c, const WsServer::Message& m);
  void OnClose(const WsServer::ConnectionPtr& c);
  std::shared_ptr<Conn> Find(int connection) const;
  void Run();
  void Notify();

  Options options_;
  std::unique_ptr<WsServer> server_;

  mutable std::mutex mu_;
  std::condition_variable cv_;       // wakes the stream thread
  std::mutex event_mu_;
  std::condition_variable event_cv_;  // wakes waiters (under event_mu_)
  std::map<int, std::shared_ptr<Conn>> conns_;
  std::map<std::string, std::set<std::string>> sessions_;
  std::vector<Record> received_;
  std::vector<MediaRecord> media_;
  std::vector<int> logged_in_;
  int refuse_code_ = 0;
  int refused_ = 0;
  bool accept_ = true;
  uint64_t session_counter_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vxtest
