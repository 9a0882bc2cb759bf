// The SDK's WebSocket client service: engines that each run one event-loop
// thread ("WS") serving WebSocket client connections (ws and wss) and
// millisecond timers. Callers create connection handles and timers on any
// thread and hand them to an engine; everything that touches a socket or a
// loop timer happens on the engine's loop thread, and every callback of a
// handle or timer arrives there, except the resolution states 5 and 6, which
// arrive on a resolver "DnsResolution" worker.
//
// Ownership: callers hold engines, handles and timers by shared pointer. A
// running engine keeps itself alive (its loop thread holds it) until
// StopAndUninit; a connected handle and a started timer are kept alive by the
// engine until their last event, so a caller may drop its own pointer early.
// Callback objects are held weakly: a callback whose object is gone is skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#define SOCKET_INTERFACE_API __attribute__((visibility("default")))

namespace socket_interface {

// What a handle reports through IWebsocketHandleNotic::OnState.
enum WebsocketState : int32_t {
  WEBSOCKET_CONNECTED = 0,        // the WebSocket handshake has completed
  WEBSOCKET_CLOSED = 1,           // an established connection has been closed
  WEBSOCKET_CONNECT_ERROR = 2,    // the connection could not be made
  WEBSOCKET_CONNECTING = 3,       // the socket is about to be connected
  WEBSOCKET_DESTROYED = 4,        // always the last event of a connection
  WEBSOCKET_RESOLVED = 5,         // the host was resolved; the connection starts now
  WEBSOCKET_RESOLVE_FAILED = 6,   // the host could not be resolved; nothing follows
};

// Message types of Send and OnRecv (OnRecv reports only text and binary).
enum WebsocketDataType : int32_t {
  WEBSOCKET_DATA_TEXT = 1,
  WEBSOCKET_DATA_BINARY = 2,
  WEBSOCKET_DATA_CLOSE = 3,  // the payload is the close reason; the connection closes with 1000
  WEBSOCKET_DATA_PING = 4,
  WEBSOCKET_DATA_PONG = 5,
};

class ISocketInterface;
class IWebsocketHandleInterface;
class ITimerHandleInterface;

// Engine settings beyond the factory's arguments.
struct WebsocketSettings {
  // An extra trusted CA (PEM) for wss, on top of the system store. Empty: the
  // file named by the environment variable VANTORIX_CA_FILE, if any.
  std::string ca_file;
  // Accept any server certificate and skip the host-name check. For tests
  // against servers without a usable certificate only; logged as a warning.
  bool insecure_tls = false;
  // A received message longer than this closes its connection with 1009.
  uint64_t max_message_size = 16ull * 1024 * 1024;
};

// Implemented by the owner of an engine.
class IWebsocketNotic {
 public:
  // Once, on the loop thread, after the loop has ended; the engine's last report.
  virtual void OnWebsocketStop(std::shared_ptr<ISocketInterface> engine, void* user) = 0;

 protected:
  ~IWebsocketNotic() = default;
};

class SOCKET_INTERFACE_API ISocketInterface {
 public:
  // A new engine in the stopped state; no thread, loop or context exists yet.
  // fd_limit: descriptors per loop thread; connect_timeout_ms: how long a
  // connection may take to be established (whole seconds are used).
  static std::shared_ptr<ISocketInterface> Create(uint32_t fd_limit, int32_t connect_timeout_ms,
                                                  std::shared_ptr<IWebsocketNotic> notic,
                                                  void* user);
  static std::shared_ptr<ISocketInterface> Create(uint32_t fd_limit, int32_t connect_timeout_ms,
                                                  std::shared_ptr<IWebsocketNotic> notic,
                                                  void* user, const WebsocketSettings& settings);

  // Starts the loop thread and returns once its context exists (at most about
  // a second). -1 unless stopped. After a failed start the engine is unusable.
  virtual int32_t Start() = 0;
  // Closes every connection (each ends with its destroyed state) and timer
  // (each reports OnTimerClose), ends the loop thread and reports
  // OnWebsocketStop; returns after all that, or at once when called on the
  // loop thread itself. -1 unless running. The engine can be started again.
  virtual int32_t StopAndUninit() = 0;
  // The operations below only queue work for the loop thread; they return -1
  // (and the handle or timer is not told) unless the engine is running.
  // AddWebsocket resolves the handle's host first unless it is a literal
  // address or already cached.
  virtual int32_t AddWebsocket(std::shared_ptr<IWebsocketHandleInterface> handle) = 0;
  virtual int32_t DelWebsocket(std::shared_ptr<IWebsocketHandleInterface> handle) = 0;
  virtual int32_t AddTimer(std::shared_ptr<ITimerHandleInterface> timer) = 0;
  virtual int32_t DelTimer(std::shared_ptr<ITimerHandleInterface> timer) = 0;
  virtual ~ISocketInterface() = default;

 protected:
  ISocketInterface() = default;
  ISocketInterface(const ISocketInterface&) = default;
  ISocketInterface& operator=(const ISocketInterface&) = default;
};

// Implemented by the user of a connection handle.
class IWebsocketHandleNotic {
 public:
  // One whole message, on the loop thread; data is valid during the call.
  virtual void OnRecv(std::shared_ptr<IWebsocketHandleInterface> handle, const uint8_t* data,
                      uint64_t len, WebsocketDataType type, void* user) = 0;
  // A state change (see WebsocketState for the thread).
  virtual void OnState(std::shared_ptr<IWebsocketHandleInterface> handle, WebsocketState state,
                       void* user) = 0;
  virtual ~IWebsocketHandleNotic() = default;
};

// One WebSocket client connection.
class SOCKET_INTERFACE_API IWebsocketHandleInterface {
 public:
  static std::shared_ptr<IWebsocketHandleInterface> Create();
  // Bytes a caller reserves in front of each payload sent with head room (16).
  static uint32_t GetSendDataBuffHeadLen();

  // Parses the URL ("ws://host[:port][/path]" or "wss://...") and keeps the
  // callback object (weakly) and the user pointer. -1 for a null or
  // unparsable URL or unless the handle is idle. Any thread.
  virtual int32_t Init(const char* url, std::shared_ptr<IWebsocketHandleNotic> notic,
                       void* user) = 0;
  // Has the engine close the connection and makes the handle idle again; the
  // connection's remaining events (closed, destroyed) are still reported.
  virtual int32_t Uninit() = 0;
  // Queues one message; any thread. With head_room the first 16 bytes of the
  // buffer are reserved for the library (the buffer must hold at least 16)
  // and the payload follows; the payload is then written without a copy.
  // -1 unless connected, or when 513 messages already wait. The caller must
  // not change the buffer after a successful Send.
  virtual int32_t Send(std::shared_ptr<std::vector<uint8_t>> buffer, int32_t type,
                       bool head_room) = 0;
  virtual ~IWebsocketHandleInterface() = default;

 protected:
  IWebsocketHandleInterface() = default;
  IWebsocketHandleInterface(const IWebsocketHandleInterface&) = default;
  IWebsocketHandleInterface& operator=(const IWebsocketHandleInterface&) = default;
};

// Implemented by the user of a timer; both calls on the engine's loop thread.
class ITimerHandleNotic {
 public:
  virtual void OnTimer(std::shared_ptr<ITimerHandleInterface> timer, void* user) = 0;
  // The timer's loop timer has been closed: after every Stop, DelTimer,
  // engine stop, or AddTimer of a running timer.
  virtual void OnTimerClose(std::shared_ptr<ITimerHandleInterface> timer, void* user) = 0;
  virtual ~ITimerHandleNotic() = default;
};

// A millisecond timer on an engine's loop: first expiry `timeout` after it
// is started (AddTimer) or restarted (Again), then every `repeat` (0: once).
class SOCKET_INTERFACE_API ITimerHandleInterface {
 public:
  static std::shared_ptr<ITimerHandleInterface> Create(std::shared_ptr<ITimerHandleNotic> notic,
                                                       uint64_t timeout_ms, uint64_t repeat_ms,
                                                       void* user);
  // Deletes the timer from its engine (queued; any thread). Nothing when it
  // was never added or its engine is gone.
  virtual void Stop() = 0;
  // Restarts the count-down (queued; any thread). Always 0.
  virtual int32_t Again() = 0;
  virtual ~ITimerHandleInterface() = default;

 protected:
  ITimerHandleInterface() = default;
  ITimerHandleInterface(const ITimerHandleInterface&) = default;
  ITimerHandleInterface& operator=(const ITimerHandleInterface&) = default;
};

}  // namespace socket_interface
