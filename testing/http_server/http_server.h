// A loopback HTTP/HTTPS server for tests: binds 127.0.0.1 on a free port,
// answers from scripted routes, can be slow, stall or drop the connection,
// and records every request it received.
//
// Typical use:
//   vxtest::HttpServer server;                 // HTTPS with the test CA's
//   ASSERT_TRUE(server.Start());               // "localhost" certificate
//   server.Route("GET", "/hello", {200, "hi"});
//   ... client fetches server.Url("/hello") trusting GetTestCa().ca_file ...
//   ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(5)));
//
// Handlers run on the server's worker threads. Stop (or the destructor)
// releases stalled replies and returns once every worker has finished.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vxtest {

// What the server received.
struct HttpRequestRecord {
  std::string method;
  std::string path;    // without the query
  std::string query;   // raw text after '?', empty when none
  std::string body;
  std::multimap<std::string, std::string> headers;  // names as sent
  int remote_port = 0;

  // First value of a header, compared without regard to case; empty if absent.
  std::string Header(const std::string& name) const;
};

// What a streamed body (HttpReply::Stream) is given, on the server's worker.
struct StreamIo {
  // Sends a piece; false once the peer is gone (then stop writing).
  std::function<bool(const char* data, size_t size)> write;
  // True once the client has closed its end of the connection.
  std::function<bool()> peer_closed;
  // Waits up to `wait` for ReleaseStalled (one that came after the request
  // was recorded counts) or Stop; true when released or stopping.
  std::function<bool(std::chrono::milliseconds wait)> wait_release;
};

// How to answer one request.
struct HttpReply {
  HttpReply() = default;
  HttpReply(int status_code, std::string reply_body, std::string type = "application/json")
      : status(status_code), body(std::move(reply_body)), content_type(std::move(type)) {}
  // Builders for the faults: HttpReply(200, "x").Delay(500), .Stall(), .Drop().
  HttpReply& Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  HttpReply& Delay(int ms) {
    delay_ms = ms;
    return *this;
  }
  HttpReply& Stall() {
    stall = true;
    return *this;
  }
  HttpReply& Drop() {
    drop = true;
    return *this;
  }
  // The body is made while it is sent: `body` runs once and writes it in
  // pieces. A length of 0 or more is sent as Content-Length (the body must
  // write exactly that much); -1 sends it chunked, without a length.
  HttpReply& Stream(long long length, std::function<void(const StreamIo&)> body) {
    stream_length = length;
    stream = std::move(body);
    return *this;
  }

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;    // wait this long before answering (slow reply)
  bool stall = false;  // never answer until ReleaseStalled or Stop
  bool drop = false;   // close the connection without any reply
  long long stream_length = -1;
  std::function<void(const StreamIo&)> stream;
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequestRecord&)>;

  // tls: HTTPS with the given certificate and key (PEM files); empty paths
  // take the test CA's "localhost" certificate. Without tls, plain HTTP.
  explicit HttpServer(bool tls = true, std::string cert_file = "", std::string key_file = "");
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1 on a free port and serves on a thread of its own.
  // Returns once the socket listens; false when it could not.
  bool Start();
  void Stop();
  // The port Start tries first (0: any); when it is taken, any free one.
  void SetPreferredPort(int port) { preferred_port_ = port; }

  int port() const { return port_; }
  // "https://localhost:<port><path>" (or http), for host-name checks to pass.
  std::string Url(const std::string& path = "") const;
  // The same with 127.0.0.1 as host.
  std::string IpUrl(const std::string& path = "") const;

  // A fixed reply for every request to method and path.
  void Route(const std::string& method, const std::string& path, HttpReply reply);
  // Replies computed per request.
  void Route(const std::string& method, const std::string& path, Handler handler);
  // Each request takes the next reply of the list; the last one repeats.
  void Script(const std::string& method, const std::string& path, std::vector<HttpReply> replies);
  // Requests to unknown routes get this (404 with an empty body unless set).
  void SetDefault(HttpReply reply);
  // Requests to unknown routes are answered by this handler (a fixture that
  // routes by itself puts everything through one).
  void SetDefault(Handler handler);

  // Lets every stalled reply go (they then answer as scripted, without stall).
  void ReleaseStalled();

  std::vector<HttpRequestRecord> Requests() const;
  size_t RequestCount(const std::string& path = "") const;
  void ClearRequests();
  // Waits until at least n requests (to path, or to any path when empty)
  // have arrived; false when the time ran out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout, const std::string& path = "");

 private:
  struct Impl;
  HttpReply Answer(const HttpRequestRecord& record);
  // Hands a streamed body to the server library's response (an
  // httplib::Response, kept out of this header).
  void ServeStream(const HttpReply& reply, int remote_port, uint64_t generation, void* response);

  bool tls_;
  std::string cert_file_, key_file_;
  int port_ = 0;
  int preferred_port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t release_generation_ = 0;
  std::map<std::string, Handler> routes_;
  HttpReply default_reply_{404, "", "text/plain"};
  Handler default_handler_;
  std::vector<HttpRequestRecord> requests_;
};

// Cuts one loopback connection of this process (server port, peer port)
// without a reply, for fixtures that drop a request.
void ShutdownConnection(int server_port, int peer_port);
// True when the peer of that connection has closed it (or it is gone).
bool PeerClosedConnection(int server_port, int peer_port);

}  // namespace vxtest
