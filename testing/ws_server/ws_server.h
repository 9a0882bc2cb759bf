// A scriptable WebSocket server on 127.0.0.1 for tests: plain (ws) or TLS
// (wss, with a certificate of the test CA). It binds port 0 and Start returns
// once it listens, so port() is known. It runs its own service thread; every
// callback of Options runs on that thread, one at a time.
//
// A test decides per upgrade request whether to accept it, and per connection
// what to send (text or binary, whole or in fragments) and when to close with
// which code; the server records every whole message it received and the
// close code the client sent. Tests wait for what they expect with WaitFor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vxtest {

class WsServer {
 public:
  struct Message {
    bool binary = false;
    std::string data;  // the whole message, fragments joined
    int fragments = 0;  // how many frames it came in
  };

  class Core;

  // One accepted connection. Every operation may be called from any thread;
  // sends and closes are carried out in order on the server thread and are
  // dropped once the connection is gone or the server has stopped.
  class Connection : public std::enable_shared_from_this<Connection> {
   public:
    int id() const { return id_; }                          // 1, 2, ... in order of acceptance
    const std::string& path() const { return path_; }       // the request path, e.g. "/ctrl?x=1"
    const std::string& subprotocol() const { return protocol_; }  // the one the server selected

    void SendText(std::string text);
    void SendBinary(std::string bytes);
    // Sends one message split into frames: the first sizes[0] bytes, then
    // sizes[1] bytes, ...; the last frame carries whatever remains.
    void SendFragmented(std::string data, bool binary, std::vector<size_t> sizes);
    // Sends a close frame with this code (and reason) and drops the connection.
    void Close(int code, std::string reason = "");

    std::vector<Message> Received() const;
    bool IsOpen() const;
    bool IsClosed() const;     // the connection has ended (either side)
    int PeerCloseCode() const;  // code of the client's close frame; 0 if none came

    Connection(int id, std::string path, std::string protocol, std::weak_ptr<Core> core);

   private:
    friend class Core;
    struct Out {
      int flags;  // lws write flags; -1: a close frame
      std::string data;
    };
    void Queue(std::vector<Out> items);

    const int id_;
    const std::string path_, protocol_;
    std::weak_ptr<Core> core_;
    void* wsi_ = nullptr;  // the library's connection; server thread only
    mutable std::mutex mutex_;
    std::vector<Out> out_;  // waiting frames, oldest first
    size_t out_head_ = 0;
    std::vector<Message> received_;
    std::string partial_;
    bool partial_binary_ = false;
    int partial_fragments_ = 0;
    bool open_ = false, closed_ = false;
    int peer_close_code_ = 0;
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  struct Options {
    bool tls = false;
    // The port to listen on when it is free (a port kept from run to run);
    // 0, or when it is taken: any free port.
    int port = 0;
    // TLS only; empty: the test CA's certificate for "localhost" and 127.0.0.1.
    std::string cert_file, key_file;
    // The subprotocols a client may ask for; lws selects the first one the
    // client offers, or the first of this list when the client offers none.
    std::vector<std::string> subprotocols{"ws"};
    // Sends every received message back, with its type, as one frame.
    bool echo = false;
    // Decides on each upgrade request; false refuses it. Empty: accept all.
    std::function<bool(const std::string& path, const std::string& subprotocol)> accept;
    std::function<void(const ConnectionPtr&)> on_open;
    std::function<void(const ConnectionPtr&, const Message&)> on_message;
    std::function<void(const ConnectionPtr&)> on_close;
  };

  explicit WsServer(Options options);
  WsServer() : WsServer(Options{}) {}
  ~WsServer();  // stops
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Listens on 127.0.0.1, port 0. False when the context or the listening
  // socket could not be made (within 10 s).
  bool Start();
  // Closes every connection and ends the service thread. Idempotent.
  void Stop();

  int port() const { return port_; }
  // "ws://127.0.0.1:<port><path>" (wss for a TLS server); host may be replaced, e.g. "localhost".
  std::string Url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;

  // Every accepted connection so far, in order of acceptance.
  std::vector<ConnectionPtr> Connections() const;
  // Upgrade requests refused through Options::accept.
  int RefusedCount() const;

  // Waits until pred() holds, re-checking after every server event; false at the deadline.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the n-th connection (1-based) to be open and returns it, or null.
  ConnectionPtr WaitForConnection(size_t n = 1,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  Options options_;
  std::shared_ptr<Core> core_;
  std::thread thread_;
  std::atomic<int> port_{0};
};

}  // namespace vxtest
