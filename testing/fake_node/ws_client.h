// A plain libwebsockets client for tests that talk to the fake node without
// the channel's own connection: it connects to 127.0.0.1 (ws or wss, checking
// the certificate against a given CA file), sends binary messages, and
// records every whole received message with its arrival time. It runs its own
// service thread; every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct lws;
struct lws_context;

namespace vxtest {

class WsClient {
 public:
  struct Message {
    std::string data;
    bool binary = false;
    std::chrono::steady_clock::time_point arrived;
  };

  // ca_file: trusted CA for wss (empty: the system store).
  explicit WsClient(std::string ca_file = "");
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects with subprotocol "ws"; waits until established or failed.
  bool Connect(int port, const std::string& path, bool tls,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void SendBinary(std::string data);
  void Close();

  std::vector<Message> Received();
  bool IsClosed();
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until pred holds over the received messages; false at the deadline.
  bool WaitFor(const std::function<bool(const std::vector<Message>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  static int Callback(lws* wsi, int reason, void* user, void* in, size_t len);
  int Handle(lws* wsi, int reason, void* in, size_t len);

  std::string ca_file_;
  lws_context* ctx_ = nullptr;
  lws* wsi_ = nullptr;  // service thread only
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> out_;
  std::vector<Message> received_;
  std::string partial_;
  bool established_ = false, failed_ = false, closed_ = false, close_ = false, stop_ = false;
  bool connect_ = false;
  int port_ = 0;
  bool tls_ = false;
  std::string path_;
};

}  // namespace vxtest
