/*
 * Drives one client WebSocket connection, from parsing its URL to reporting its end. Callers'
 * threads prepare the handle and queue messages; the engine's loop thread connects, writes the
 * queue one message per writeable event, and joins received pieces into whole messages. state_
 * goes 0, 1, 2 through Init and 3, 0 through Uninit, and sending and connecting need 2. mutex_
 * guards the settings made by Init, while send_lock_ guards the queue together with the clearing
 * of connection_. A handle can connect again once its previous connection has been destroyed.
 */
#include <algorithm>
#include <cstring>

#include "sdk/base/base.h"
#include "sdk/socket_interface/socket_internal.h"

namespace socket_interface {

static_assert(LWS_PRE == 16, "the head room callers reserve must match the library's");

namespace {
// The library's opcode for a close frame, left out of its public enum.
constexpr auto kWriteClose = static_cast<lws_write_protocol>(4);

// Log arguments pass through here because a null pointer for %s is undefined behaviour.
const char* OrNull(const char* s) { return s ? s : "null"; }
}  // namespace

std::shared_ptr<IWebsocketHandleInterface> IWebsocketHandleInterface::Create() {
  return std::make_shared<CWebsocketHandle>();
}

// A caller that leaves this many spare bytes before its payload can pass head_room to Send, which
// spares the copy OnWriteable makes otherwise.
uint32_t IWebsocketHandleInterface::GetSendDataBuffHeadLen() { return LWS_PRE; }

CWebsocketHandle::~CWebsocketHandle() = default;

// The step from 0 to 1 claims the handle, so a second or concurrent Init gets -1 and changes
// nothing. A URL that does not parse puts the state back to 0, and Init may be tried again.
int32_t CWebsocketHandle::Init(const char* url, std::shared_ptr<IWebsocketHandleNotic> notic, void* user) {
  if (url == nullptr) return -1;
  int32_t expected = 0;
  if (!state_.compare_exchange_strong(expected, 1)) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  // lws_parse_uri cuts its input up in place and returns pointers into it. It therefore gets a
  // private copy, terminating zero included, that must live as long as m_ClientConnectInfo points
  // into it.
  url_buffer_.assign(url, url + std::strlen(url) + 1);
  std::memset(&m_ClientConnectInfo, 0, sizeof m_ClientConnectInfo);
  const char* scheme = nullptr;
  const char* address = nullptr;
  const char* path = nullptr;
  int port = 0;
  // The parser takes a text without "://" for a bare host; a URL here must name its scheme.
  if (std::strstr(url, "://") == nullptr ||
      lws_parse_uri(url_buffer_.data(), &scheme, &address, &port, &path) != 0 || address == nullptr ||
      *address == '\0' || scheme == nullptr || path == nullptr) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[SOCKET_INTERFACE]Parse url [%s] failed", url);
    state_ = 0;
    return -1;
  }
  if (path[0] != '/') {
    path_ = std::string("/") + path;
    m_ClientConnectInfo.path = path_.c_str();
  } else {
    m_ClientConnectInfo.path = path;
  }
  m_ClientConnectInfo.address = address;
  m_ClientConnectInfo.port = port;
  // Verified TLS only; the engine's insecure setting may relax it at connect time.
  bool tls = std::strcmp(scheme, "https") == 0 || std::strcmp(scheme, "wss") == 0;
  m_ClientConnectInfo.ssl_connection = tls ? LCCSCF_USE_SSL : 0;
  base::LogWrite(base::LOG_LEVEL_DEBUG,
                 "[SOCKET_INTERFACE][%p]WebsocketHandle init with[%s][%s] m_ClientConnectInfo.ssl_connection[%d]",
                 static_cast<void*>(this), address, scheme, m_ClientConnectInfo.ssl_connection);
  std::memset(&retry_policy_, 0, sizeof retry_policy_);
  m_ClientConnectInfo.host = address;
  m_ClientConnectInfo.origin = address;
  m_ClientConnectInfo.pwsi = &pwsi_;
  m_ClientConnectInfo.protocol = "ws";
  m_ClientConnectInfo.retry_and_idle_policy = &retry_policy_;
  url_ = url;
  address_ = address;
  callback_ = notic;
  user_ = user;
  // Set last, since Send and StartConnect take 2 to mean that all the fields above are filled in.
  state_ = 2;
  return 0;
}

// Works only on a handle that Init has made ready. The stop is merely queued with the engine, so
// the connection can outlive this call, and its last states are still reported from the loop
// thread.
int32_t CWebsocketHandle::Uninit() {
  int32_t expected = 2;
  if (!state_.compare_exchange_strong(expected, 3)) return -1;
  if (auto engine = Engine()) engine->DelWebsocket(shared_from_this());
  state_ = 0;
  return 0;
}

// A return of 0 means queued, not sent. The vector is shared rather than copied here, so the
// caller must leave its bytes alone until they are written. With head room the payload starts
// after the spare bytes: a vector of 116 bytes gives 100 bytes of payload at offset 16.
int32_t CWebsocketHandle::Send(std::shared_ptr<std::vector<uint8_t>> buffer, int32_t type, bool head_room) {
  if (state_ != 2 || connection_.load() == nullptr) return -1;
  if (!buffer || (head_room && buffer->size() < LWS_PRE)) return -1;
  auto item = std::make_shared<SendBuffer>();
  item->type = type;
  item->head_room = head_room;
  item->payload = buffer->data() + (head_room ? LWS_PRE : 0);
  item->length = buffer->size() - (head_room ? LWS_PRE : 0);
  item->buffer = std::move(buffer);
  bool full;
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    // Checked again under the lock that the destroy event empties the queue
    // under: a buffer queued after that would stay behind and go out first
    // on the handle's next connection.
    if (connection_.load() == nullptr) return -1;
    full = send_queue_.size() > kMaxQueued;
    if (!full) send_queue_.push_back(std::move(item));
  }
  if (full) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[SOCKET_INTERFACE]Send buffer queue is full");
    return -1;
  }
  // The library's connection calls belong to the loop thread, so this only queues a request there
  // for a writeable event, in which OnWriteable takes the message.
  if (auto engine = Engine()) engine->WriteWebsocket(shared_from_this());
  return 0;
}

// The resolver's answer to a lookup begun by AddWebsocket. A failed lookup, or an engine that is
// gone, ends the attempt here with only the resolve failure reported, as no connection was ever
// made.
void CWebsocketHandle::OnResolverNotic(const char* host, resolver_interface::AddrInfoList result, void*) {
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[SOCKET_INTERFACE][TimeConsumingFlag] OnResolverNotic[%s]; Begin AddWebsocket",
                 host);
  if (!result) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[SOCKET_INTERFACE]OnResolverNotic[%s] failed", host);
    ReportState(WEBSOCKET_RESOLVE_FAILED);
    return;
  }
  auto engine = Engine();
  if (!engine) {
    ReportState(WEBSOCKET_RESOLVE_FAILED);
    return;
  }
  // Reported before the engine is called, so that the caller sees this state ahead of the
  // connecting state, which comes from the loop thread.
  ReportState(WEBSOCKET_RESOLVED);
  engine->AddWebsocket(shared_from_this());
}

void CWebsocketHandle::SetEngine(std::weak_ptr<CWebsocketFrame> engine) {
  std::lock_guard<std::mutex> lock(mutex_);
  engine_ = std::move(engine);
}

// The handle keeps only a weak reference because the engine's connection table owns handles; a
// strong one would form a cycle. The result is null once the engine is gone, so each caller tests
// it.
std::shared_ptr<CWebsocketFrame> CWebsocketHandle::Engine() {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_.lock();
}

std::string CWebsocketHandle::Address() {
  std::lock_guard<std::mutex> lock(mutex_);
  return address_;
}

// The copy is shallow: its strings still point into this handle's buffers and last only until the
// next Init.
lws_client_connect_info CWebsocketHandle::ConnectInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  return m_ClientConnectInfo;
}

std::string CWebsocketHandle::Path() {
  std::lock_guard<std::mutex> lock(mutex_);
  return m_ClientConnectInfo.path ? m_ClientConnectInfo.path : "";
}

// Counts the message being written too, since OnWriteable removes it only when all of it has gone
// out.
size_t CWebsocketHandle::QueuedCount() {
  std::lock_guard<std::mutex> lock(send_lock_);
  return send_queue_.size();
}

// The callback is fetched under the lock but called without it, because the caller may call Send
// or Uninit from inside, and both take mutex_ again through Engine. If the notice object no longer
// exists, the report is dropped.
void CWebsocketHandle::ReportState(WebsocketState state) {
  std::shared_ptr<IWebsocketHandleNotic> callback;
  void* user;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = callback_.lock();
    user = user_;
  }
  if (callback) callback->OnState(shared_from_this(), state, user);
}

// The data is valid only during the callback: it lies in the library's buffer or in
// receive_buffer_, which is reused afterwards.
void CWebsocketHandle::ReportRecv(const uint8_t* data, uint64_t len, WebsocketDataType type) {
  std::shared_ptr<IWebsocketHandleNotic> callback;
  void* user;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = callback_.lock();
    user = user_;
  }
  if (callback) callback->OnRecv(shared_from_this(), data, len, type, user);
}

// Returns 0 even without a connection, so that the engine drops its table entry either way. A live
// connection goes on until its destroy event, and the holder made in StartConnect keeps the handle
// alive until then.
int32_t CWebsocketHandle::StopConnect() {
  lws* wsi = connection_.load();
  if (wsi == nullptr) return 0;
  // Whatever stage the connection is in, the library closes it at its next chance.
  lws_set_timeout(wsi, PENDING_TIMEOUT_AWAITING_CONNECT_RESPONSE, LWS_TO_KILL_ASYNC);
  // The asynchronous kill leaves the closing to the service loop, so wsi remains valid for the
  // calls that follow.
  lws_set_timeout(wsi, PENDING_TIMEOUT_ESTABLISH_WITH_SERVER, LWS_TO_KILL_ASYNC);
  lws_set_timeout(wsi, PENDING_TIMEOUT_SENT_CLIENT_HANDSHAKE, LWS_TO_KILL_ASYNC);
  closing_ = true;
  lws_callback_on_writable(wsi);
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[SOCKET_INTERFACE][%p]StopConnect[%s]", static_cast<void*>(this),
                 active_url_.c_str());
  return 0;
}

// Runs on the loop thread. The engine enters the handle in its table only on 0, so every path that
// leaves no new connection returns -1.
int32_t CWebsocketHandle::StartConnect() {
  if (state_ != 2) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[SOCKET_INTERFACE]Websocket handle is not inited");
    return -1;
  }
  lws_client_connect_info info;
  std::string address, path, url;
  std::shared_ptr<CWebsocketFrame> engine;
  {
    // Everything needed is copied under one lock, so a concurrent Init cannot mix the strings of
    // two URLs.
    std::lock_guard<std::mutex> lock(mutex_);
    info = m_ClientConnectInfo;
    address = address_;
    path = info.path ? info.path : "/";
    url = url_;
    engine = engine_.lock();
  }
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[SOCKET_INTERFACE][%p]Begin StartConnect[%s:%d]", static_cast<void*>(this),
                 address.c_str(), info.port);
  if (!engine) {
    base::LogWrite(base::LOG_LEVEL_DEBUG, "[SOCKET_INTERFACE][%p]pFrame if nullptr; Begin StartConnect[%s] failed",
                   static_cast<void*>(this), address.c_str());
    ReportState(WEBSOCKET_CONNECT_ERROR);
    return -1;
  }
  // connection_ is set from the start of an attempt until its destroy event; a second attempt
  // would overwrite the pointers that belong to the first.
  if (connection_.load() != nullptr) {
    base::LogWrite(base::LOG_LEVEL_WARN, "[SOCKET_INTERFACE][%p]StartConnect[%s] while connected, ignored",
                   static_cast<void*>(this), address.c_str());
    return -1;
  }
  // The strings live in this frame for the call; the library copies them.
  info.context = engine->context();
  info.address = address.c_str();
  info.host = address.c_str();
  info.origin = address.c_str();
  info.path = path.c_str();
  info.protocol = "ws";
  info.pwsi = &pwsi_;
  info.retry_and_idle_policy = &retry_policy_;
  if ((info.ssl_connection & LCCSCF_USE_SSL) && engine->settings().insecure_tls) {
    // Only the local copy is relaxed; the stored connect info keeps full checking for a later
    // connect through another engine.
    info.ssl_connection |= LCCSCF_ALLOW_SELFSIGNED | LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK | LCCSCF_ALLOW_INSECURE;
    base::LogWrite(base::LOG_LEVEL_WARN, "[SOCKET_INTERFACE]%s: server certificate is not checked (insecure setting)",
                   url.c_str());
  }
  active_url_ = url;
  // The library carries this heap-held reference as its user pointer, and ProtocolCallback reads
  // the handle from it. It keeps the handle alive for the connection's lifetime. OnDestroyed
  // deletes it, or the failure path below if the library never got that far.
  auto* holder = new std::shared_ptr<CWebsocketHandle>(shared_from_this());
  userdata_ = holder;
  info.userdata = holder;
  pwsi_ = nullptr;
  // Leftovers of an earlier connection must go. pending_close_ matters most: OnDestroyed does not
  // reset it, and a stale code would close the new connection at its first writeable event.
  receive_buffer_.clear();
  closing_ = false;
  pending_close_ = 0;

  // This library release has no callback of its own for the moment the
  // socket connect begins; it begins inside the call below.
  base::LogWrite(base::LOG_LEVEL_DEBUG, "[SOCKET_INTERFACE]%s connect connecting", url.c_str());
  ReportState(WEBSOCKET_CONNECTING);
  lws* wsi = lws_client_connect_via_info(&info);
  bool alive = userdata_ == holder;  // false when the library already destroyed it
  if (wsi != nullptr && alive) {
    base::LogWrite(base::LOG_LEVEL_DEBUG,
                   "[SOCKET_INTERFACE][%p] lws_client_connect_via_info ok, wsi=%p sock=%d addr=%s host=%s port:%d",
                   static_cast<void*>(this), static_cast<void*>(wsi), static_cast<int>(lws_get_socket_fd(wsi)),
                   OrNull(info.address), OrNull(info.host), info.port);
    // From here on Send accepts messages, although the handshake may still be under way.
    connection_ = wsi;
    base::LogWrite(base::LOG_LEVEL_DEBUG, "[SOCKET_INTERFACE][%p]StartConnect Finished[%s]", static_cast<void*>(this),
                   address.c_str());
    return 0;
  }
  base::LogWrite(base::LOG_LEVEL_ERROR,
                 "[SOCKET_INTERFACE][%p] lws_client_connect_via_info returned NULL for %s:%d (addr=%s, host=%s)",
                 static_cast<void*>(this), OrNull(info.address), info.port, OrNull(info.address), OrNull(info.host));
  // A connection that failed at once ends like any other failed connection:
  // error, then destroyed, and the engine does not keep it.
  if (alive) {
    // When the library has already destroyed the connection inside the call, HandleEvent has freed
    // the holder and reported the end, so doing it here again would be a double delete and a
    // second report.
    userdata_ = nullptr;
    delete holder;
    ReportState(WEBSOCKET_CONNECT_ERROR);
    ReportState(WEBSOCKET_DESTROYED);
  }
  return -1;
}

// Called on the loop thread by ProtocolCallback, which heeds a negative result only for receive
// and writeable events. An established connection normally ends with closed and then destroyed, a
// failed one with error and then destroyed.
int CWebsocketHandle::HandleEvent(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      base::LogWrite(base::LOG_LEVEL_DEBUG, "[SOCKET_INTERFACE][TimeConsumingFlag]%s connect succ", active_url_.c_str());
      lws_set_timeout(wsi, PENDING_TIMEOUT_CLIENT_CONN_IDLE, 0);
      ReportState(WEBSOCKET_CONNECTED);
      return 0;
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      // The detail comes with a length and need not end in a zero, hence the bounded format.
      if (in != nullptr && len != 0) {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[SOCKET_INTERFACE]%s connect error, detail: %.*s", active_url_.c_str(),
                       static_cast<int>(len), static_cast<const char*>(in));
      } else {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[SOCKET_INTERFACE][%p] %s connection error, no detail provided",
                       static_cast<void*>(this), active_url_.c_str());
      }
      ReportState(WEBSOCKET_CONNECT_ERROR);
      return 0;
    case LWS_CALLBACK_CLIENT_CLOSED:
      base::LogWrite(base::LOG_LEVEL_DEBUG, "[SOCKET_INTERFACE]%s connect closed", active_url_.c_str());
      ReportState(WEBSOCKET_CLOSED);
      return 0;
    case LWS_CALLBACK_WSI_DESTROY:
      base::LogWrite(base::LOG_LEVEL_DEBUG, "[SOCKET_INTERFACE]%s connect wsi destory", active_url_.c_str());
      OnDestroyed(user);
      ReportState(WEBSOCKET_DESTROYED);
      return 0;
    case LWS_CALLBACK_CLIENT_RECEIVE:
      return OnReceive(wsi, in, len);
    case LWS_CALLBACK_CLIENT_WRITEABLE:
      return OnWriteable(wsi);
    default:
      return 0;
  }
}

void CWebsocketHandle::OnDestroyed(void* user) {
  // Cleared before the destroyed state is reported: from then on the handle
  // has no connection and Send refuses.
  auto* holder = static_cast<std::shared_ptr<CWebsocketHandle>*>(user);
  if (userdata_ == holder) userdata_ = nullptr;
  delete holder;  // the caller of HandleEvent still holds the handle
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    connection_ = nullptr;
    // Messages still waiting are dropped without a report to the caller.
    send_queue_.clear();
  }
  receive_buffer_.clear();
  // clear alone would keep the capacity, leaving an idle handle holding the memory of its largest
  // message.
  receive_buffer_.shrink_to_fit();
  pwsi_ = nullptr;
  closing_ = false;
}

// A message can arrive in several calls. If a frame of 100 bytes comes as 60 and 40, the first
// call stores 60 with 40 remaining, and the second appends 40, finds nothing remaining and reports
// 100.
int CWebsocketHandle::OnReceive(lws* wsi, void* in, size_t len) {
  const bool first = lws_is_first_fragment(wsi) != 0;
  // Both tests are needed: each piece of the last frame counts as final, and the remaining payload
  // also reaches zero at the end of every earlier frame.
  const bool complete = lws_is_final_fragment(wsi) != 0 && lws_remaining_packet_payload(wsi) == 0;
  uint64_t limit = 0;
  if (auto engine = Engine()) limit = engine->settings().max_message_size;
  if (first) {
    receive_buffer_.clear();
    // Continuation frames do not name a type, so the one from the first frame is kept for the
    // whole message.
    receive_binary_ = lws_frame_is_binary(wsi) != 0;
  }
  const auto type = receive_binary_ ? WEBSOCKET_DATA_BINARY : WEBSOCKET_DATA_TEXT;
  if (pending_close_ != 0) return 0;  // closing: the rest is dropped
  // Tested before the append, so the buffer cannot outgrow the limit. With a limit of 1000 and 900
  // bytes held, 100 more pass and 101 do not. A limit of 0, also used when the engine is gone,
  // means no limit.
  if (limit != 0 && receive_buffer_.size() + len > limit) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[SOCKET_INTERFACE]%s message longer than %llu bytes, closing",
                   active_url_.c_str(), static_cast<unsigned long long>(limit));
    receive_buffer_.clear();
    receive_buffer_.shrink_to_fit();
    pending_close_ = LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE;
    // The close frame is not sent from here; the writeable event requested now finds
    // pending_close_ and sends it.
    lws_callback_on_writable(wsi);
    return 0;
  }
  if (first && complete) {
    // A message in one piece goes to the caller straight from the library's buffer.
    ReportRecv(static_cast<const uint8_t*>(in), len, type);
    return 0;
  }
  const auto* bytes = static_cast<const uint8_t*>(in);
  receive_buffer_.insert(receive_buffer_.end(), bytes, bytes + len);
  if (complete) {
    ReportRecv(receive_buffer_.data(), receive_buffer_.size(), type);
    receive_buffer_.clear();  // keeps its capacity for the next joined message
  }
  return 0;
}

// Returns -1 in every case, which OnWriteable passes on so that the library drops the connection.
int CWebsocketHandle::WriteCloseFrame(lws* wsi, int code, const uint8_t* reason, size_t len) {
  // The close frame is written here, and the connection then dropped: a
  // close requested from a writeable callback would otherwise leave without
  // one, since the library takes a failing writeable callback for a dead socket.
  len = std::min<size_t>(len, 123);
  // A control frame carries at most 125 bytes, and the code takes two, so a reason of 200 bytes is
  // cut to 123.
  std::vector<uint8_t> frame(LWS_PRE + 2 + len);
  // The code goes out high byte first: 1000 is 0x03E8 and becomes 0x03, 0xE8.
  frame[LWS_PRE] = static_cast<uint8_t>((code >> 8) & 0xff);
  frame[LWS_PRE + 1] = static_cast<uint8_t>(code & 0xff);
  if (len) std::memcpy(frame.data() + LWS_PRE + 2, reason, len);
  lws_write(wsi, frame.data() + LWS_PRE, 2 + len, kWriteClose);
  return -1;
}

// Writes at most one queued message per event, since the library expects a single write for each
// writeable callback.
int CWebsocketHandle::OnWriteable(lws* wsi) {
  // The first writeable event after StopConnect sends nothing and leaves the closing to the
  // timeouts set there.
  if (closing_) {
    closing_ = false;
    return 0;
  }
  // Comes before the queue, so messages still waiting are not sent once a close is pending.
  if (pending_close_ != 0) return WriteCloseFrame(wsi, pending_close_, nullptr, 0);
  std::shared_ptr<SendBuffer> item;
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    if (send_queue_.empty()) return 0;
    // Only looked at, not removed: the item stays in front until it is fully written, and this
    // reference keeps it alive while the lock is released.
    item = send_queue_.front();
  }
  lws_write_protocol protocol;
  switch (item->type) {
    case WEBSOCKET_DATA_TEXT:
      protocol = LWS_WRITE_TEXT;
      break;
    case WEBSOCKET_DATA_BINARY:
      protocol = LWS_WRITE_BINARY;
      break;
    case WEBSOCKET_DATA_PING:
      protocol = LWS_WRITE_PING;
      break;
    case WEBSOCKET_DATA_PONG:
      protocol = LWS_WRITE_PONG;
      break;
    case WEBSOCKET_DATA_CLOSE: {
      // The payload is the close reason; nothing queued behind it is written.
      {
        std::lock_guard<std::mutex> lock(send_lock_);
        // item still holds the buffer, so its payload remains valid for the close frame after the
        // queue is emptied.
        send_queue_.clear();
      }
      return WriteCloseFrame(wsi, LWS_CLOSE_STATUS_NORMAL, item->payload, static_cast<size_t>(item->length));
    }
    default: {
      base::LogWrite(base::LOG_LEVEL_WARN, "[SOCKET_INTERFACE]unknown buffer type[%d]", item->type);
      std::lock_guard<std::mutex> lock(send_lock_);
      // A type that cannot be sent is removed, or it would block everything queued behind it.
      if (!send_queue_.empty() && send_queue_.front() == item) send_queue_.pop_front();
      return 0;
    }
  }
  // lws_write puts the frame header into the bytes just before the payload, which must therefore
  // belong to the buffer. Setting head_room afterwards prevents a second copy if the item is
  // written again.
  if (!item->head_room) {
    auto copy = std::make_shared<std::vector<uint8_t>>(item->length + LWS_PRE);
    if (item->length) std::memcpy(copy->data() + LWS_PRE, item->payload, static_cast<size_t>(item->length));
    item->buffer = copy;
    item->payload = copy->data() + LWS_PRE;
    item->head_room = true;
  }
  int written = lws_write(wsi, item->payload, static_cast<size_t>(item->length), protocol);
  if (written < 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[SOCKET_INTERFACE]%s connect write error", active_url_.c_str());
    return 0;
  }
  if (static_cast<uint64_t>(written) < item->length) {
    item->payload += written;
    item->length -= static_cast<uint64_t>(written);
    lws_callback_on_writable(wsi);
    base::LogWrite(base::LOG_LEVEL_DEBUG, "[SOCKET_INTERFACE]Continue write");
    return 0;
  }
  bool more;
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    if (!send_queue_.empty() && send_queue_.front() == item) send_queue_.pop_front();
    more = !send_queue_.empty();
  }
  // One request brings one writeable event, so without this the remaining messages would wait
  // until something else asked for one.
  if (more) lws_callback_on_writable(wsi);
  return 0;
}

}  // namespace socket_interface
