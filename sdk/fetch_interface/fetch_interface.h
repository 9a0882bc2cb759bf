// Public interface of the SDK's HTTP client service: one engine runs every
// transfer and timer of its owner on a single event-loop thread named "Http".
//
// Threads: the engine's operations and the handles' setters may be called
// from any thread; every callback declared here (IHttpNotic, IHttpHandleNotic,
// ITimerHandleNotic and the completion callbacks) runs on the engine's loop
// thread, one at a time, and must return quickly.
//
// After Stop: waiting add operations get their completion callback with -1;
// transfers still running are taken out of the engine without OnHttpFinish;
// open timers are closed (OnTimerClose follows); OnHttpStop comes last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#define FETCH_INTERFACE_API __attribute__((visibility("default")))

namespace fetch_interface {

class IFetchInterface;
class IHttpHandleInterface;
class ITimerHandleInterface;

// Told once, on the loop thread, after the engine's loop has ended.
class FETCH_INTERFACE_API IHttpNotic {
 public:
  virtual void OnHttpStop(std::shared_ptr<IFetchInterface> engine, void* user) = 0;
  virtual ~IHttpNotic() = default;
};

// Completion of a queued request operation: (request, user, result 0 or -1).
using HttpReqCallback = std::function<void(std::shared_ptr<IHttpHandleInterface>, void*, int32_t)>;
// Completion of a queued timer operation: (timer, user, result 0 or -1).
using TimerReqCallback = std::function<void(std::shared_ptr<ITimerHandleInterface>, void*, int32_t)>;

class FETCH_INTERFACE_API IFetchInterface {
 public:
  IFetchInterface() = default;
  IFetchInterface(const IFetchInterface&) = default;
  IFetchInterface& operator=(const IFetchInterface&) = default;
  virtual ~IFetchInterface() = default;

  static std::shared_ptr<IFetchInterface> Create();

  // Prepares the loop and the transfer machinery. limits: HTTP/2 multiplexing
  // and connection caps; share: DNS, TLS sessions, connections and cookies
  // shared between transfers. -1 unless the engine is uninitialised.
  virtual int32_t Init(std::shared_ptr<IHttpNotic> notic, bool limits, bool share, void* user) = 0;
  // Starts the loop thread; with wait, returns once the loop runs.
  virtual int32_t Start(bool wait) = 0;
  // True as soon as the loop runs; false once timeout_ms has passed.
  virtual bool WaitRunning(int32_t timeout_ms) = 0;
  // Ends the loop and, unless called on the loop thread, waits for the thread.
  virtual int32_t Stop(bool async) = 0;
  // Starts the request's transfer. With async false on the loop thread the
  // operation runs at once and returns its result; otherwise it is queued
  // (0) or refused because the loop does not run (-1).
  virtual int32_t AddHttpReq(std::shared_ptr<IHttpHandleInterface> req, bool async,
                             HttpReqCallback cb, void* user) = 0;
  // Takes the transfer out (no OnHttpFinish follows) and resets the request.
  virtual int32_t DelHttpReq(std::shared_ptr<IHttpHandleInterface> req, bool async,
                             HttpReqCallback cb, void* user) = 0;
  virtual int32_t AddTimerReq(std::shared_ptr<ITimerHandleInterface> timer, bool async,
                              TimerReqCallback cb, void* user) = 0;
  // Stops and closes the timer; OnTimerClose follows on the loop thread.
  virtual int32_t DelTimerReq(std::shared_ptr<ITimerHandleInterface> timer, bool async,
                              TimerReqCallback cb, void* user) = 0;
};

enum HttpMethod : int32_t {
  HTTP_METHOD_GET = 0,
  HTTP_METHOD_POST = 1,
  HTTP_METHOD_UPLOAD = 2,     // PUT; the body is pulled through OnReadData
  HTTP_METHOD_WEBSOCKET = 3,  // not available: Init refuses it
};

// WebSocket frame types of OnRecvData and SendWebsocketData.
enum WebsocketFrameType : int32_t {
  WS_FRAME_OTHER = 0,
  WS_FRAME_TEXT = 1,
  WS_FRAME_BINARY = 2,
  WS_FRAME_CLOSE = 3,
};

// Per-transfer callbacks, all on the loop thread.
class FETCH_INTERFACE_API IHttpHandleNotic {
 public:
  virtual void OnRecvData(const char* data, size_t len, int32_t type, void* user) {
    (void)data, (void)len, (void)type, (void)user;
  }
  virtual void OnProgress(const char* tag, const char* url, int64_t dltotal, int64_t dlnow,
                          int64_t ultotal, int64_t ulnow, void* user) {
    (void)tag, (void)url, (void)dltotal, (void)dlnow, (void)ultotal, (void)ulnow, (void)user;
  }
  // Fills at most size * nitems bytes of buffer with upload data and returns
  // how many it wrote; 0 ends the upload.
  virtual size_t OnReadData(std::shared_ptr<IHttpHandleInterface> req, char* buffer, size_t size,
                            size_t nitems, void* user) {
    (void)req, (void)buffer, (void)size, (void)nitems, (void)user;
    return 0;
  }
  // result: 0 the transfer completed (whatever its HTTP status), -2 it failed
  // (no connection, time-out, TLS refusal, reply body over the limit).
  virtual void OnHttpFinish(std::shared_ptr<IHttpHandleInterface> req, int32_t result, void* user) {
    (void)req, (void)result, (void)user;
  }
  virtual ~IHttpHandleNotic() = default;
};

// Base of a caller's per-request context; the handle only stores it.
struct FETCH_INTERFACE_API HttpReqParam {
  virtual ~HttpReqParam() = default;
};

// One transfer. Setters belong between Init and AddHttpReq; getters after
// OnHttpFinish or inside the callbacks. From Init until DelHttpReq the handle
// keeps itself alive.
class FETCH_INTERFACE_API IHttpHandleInterface {
 public:
  IHttpHandleInterface() = default;
  IHttpHandleInterface(const IHttpHandleInterface&) = default;
  IHttpHandleInterface& operator=(const IHttpHandleInterface&) = default;
  virtual ~IHttpHandleInterface() = default;

  static std::shared_ptr<IHttpHandleInterface> Create();

  // Time-outs in milliseconds. If the resolver already knows the URL's host,
  // its IPv4 address is pinned for the transfer.
  virtual int32_t Init(const char* url, const char* tag, HttpMethod method,
                       std::shared_ptr<IHttpHandleNotic> notic, uint32_t connect_timeout_ms,
                       uint32_t timeout_ms, void* user) = 0;
  virtual int32_t Disconnect() = 0;
  virtual int32_t SetPostData(const std::string& data) = 0;
  virtual void SetContext(std::shared_ptr<HttpReqParam> context) = 0;
  virtual int32_t SendWebsocketData(std::shared_ptr<std::vector<uint8_t>> data, int32_t type,
                                    size_t* sent) = 0;
  virtual int32_t SetVerbose() = 0;
  virtual int32_t SetOutputFile(const char* path) = 0;
  virtual int32_t SetProgress(bool on) = 0;
  // The peer's certificate and host name are always checked, against the
  // system's CA store plus, when ca_path is given, that CA file (or CA folder).
  virtual int32_t SetSslVerify(const char* ca_path) = 0;
  virtual int32_t SetHeaders(const std::vector<std::string>& headers) = 0;
  // Upload of exactly size bytes; reads beyond it are cut off.
  virtual int32_t SetUpload(int64_t size) = 0;
  virtual void* GetUser() = 0;
  virtual const std::string& GetUrl() = 0;
  virtual const std::string& GetTag() = 0;
  virtual const std::string& GetResponseBody() = 0;
  // HTTP status of the last transfer, -1 when there is none.
  virtual int32_t GetResponseCode() = 0;
  virtual void GetPostData(std::string& data) = 0;
  virtual void GetContext(std::shared_ptr<HttpReqParam>& context) = 0;
  virtual void GetHeaders(std::vector<std::string>& headers) = 0;
  // A reply body beyond this many bytes fails the transfer with -2
  // (8 MiB unless set; data written to an output file is not counted).
  virtual void SetMaxResponseSize(uint64_t bytes) = 0;
};

// Timer callbacks, on the loop thread.
class FETCH_INTERFACE_API ITimerHandleNotic {
 public:
  virtual void OnTimer(std::shared_ptr<ITimerHandleInterface> timer, void* user) = 0;
  // Once, after the timer was closed (DelTimerReq, a failed start, or Stop of
  // the engine); the timer then no longer holds this object.
  virtual void OnTimerClose(std::shared_ptr<ITimerHandleInterface> timer, void* user) = 0;
  virtual ~ITimerHandleNotic() = default;
};

using TimerFunction = std::function<void(std::shared_ptr<ITimerHandleInterface>, void*)>;

// A millisecond timer on an engine's loop: fires after timeout, then every
// repeat (once when repeat is 0). Started by AddTimerReq, ended by DelTimerReq.
class FETCH_INTERFACE_API ITimerHandleInterface {
 public:
  ITimerHandleInterface() = default;
  ITimerHandleInterface(const ITimerHandleInterface&) = default;
  ITimerHandleInterface& operator=(const ITimerHandleInterface&) = default;
  virtual ~ITimerHandleInterface() = default;

  static std::shared_ptr<ITimerHandleInterface> Create(std::shared_ptr<ITimerHandleNotic> notic,
                                                       uint64_t timeout_ms, uint64_t repeat_ms,
                                                       void* user);
  static std::shared_ptr<ITimerHandleInterface> Create(TimerFunction on_timer,
                                                       TimerFunction on_close,
                                                       uint64_t timeout_ms, uint64_t repeat_ms,
                                                       void* user);

  // Stop keeps the timer open; Again restarts a repeating timer with a new
  // period from now. Both return -1 before the engine started the timer.
  // Off the loop thread they are queued and cb runs later with the result.
  virtual int32_t Stop(TimerReqCallback cb, void* user) = 0;
  virtual int32_t Again(TimerReqCallback cb, void* user) = 0;
};

}  // namespace fetch_interface
