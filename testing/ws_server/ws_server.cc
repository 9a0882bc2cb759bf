/*
 * Runs a libwebsockets server on one service thread while other threads script it and look at the
 * results. A send puts frames into the connection's queue, enters the connection in a shared set
 * and interrupts the service wait; the service thread then requests a writeable callback and
 * writes one frame in each. Received pieces are joined into messages, stored under the
 * connection's mutex and followed by a notification that makes waiting tests check their condition
 * again. Start has to come first, since it creates the shared state and the thread.
 */
#include "testing/ws_server/ws_server.h"

#include <libwebsockets.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <set>

#include "testing/test_ca/test_ca.h"

namespace vxtest {

// State shared between the server object, its connections and the service
// thread. Connections keep only a weak reference, so a connection held by a
// test after the server is gone just drops what it is asked to send.
class WsServer::Core {
 public:
  explicit Core(Options o) : options(std::move(o)) {}

  static int Callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
  int Handle(lws* wsi, lws_callback_reasons reason, void* in, size_t len);
  static void Run(std::shared_ptr<Core> core, std::promise<int> listening);

  // Any thread: has the service thread ask for a writeable callback.
  void Wake(ConnectionPtr conn) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      wanting.insert(std::move(conn));
    }
    // Follows the insert, so the service thread finds the connection when the cancel event makes
    // it empty the set. Several sends before that leave one entry; their frames wait in the
    // connection's own queue.
    CancelService();
  }
  void CancelService() {
    std::lock_guard<std::mutex> lock(context_mutex);
    // Null until Run has created the context and again before Run destroys it. Holding the mutex
    // across the call keeps the context alive until the call returns.
    if (context) lws_cancel_service(context);
  }
  void Notify() {
    // Taking the mutex closes the gap between a waiter finding its condition false and going to
    // sleep; a notification in that gap would be lost.
    std::lock_guard<std::mutex> lock(event_mutex);
    event_cv.notify_all();
  }

  const Options options;
  std::vector<lws_protocols> protocols;
  // Handed to each new connection. A strong pointer there would form a cycle, as connections below
  // owns them.
  std::weak_ptr<Core> weak_self;
  std::mutex mutex;  // guards wanting, connections, refused, next_id
  std::set<ConnectionPtr> wanting;
  // Only ever appended to, so closed connections stay and an index keeps naming the same
  // connection.
  std::vector<ConnectionPtr> connections;
  int refused = 0;
  int next_id = 1;
  std::map<lws*, ConnectionPtr> live;  // service thread only
  std::mutex context_mutex;            // guards context against its destruction
  lws_context* context = nullptr;
  std::atomic<bool> stop{false};
  std::mutex event_mutex;
  std::condition_variable event_cv;
};

// ------------------------------------------------------------- Connection

WsServer::Connection::Connection(int id, std::string path, std::string protocol,
                                 std::weak_ptr<Core> core)
    : id_(id), path_(std::move(path)), protocol_(std::move(protocol)), core_(std::move(core)) {}

// Appends all items under one lock, so frames of a fragmented message are never interleaved with
// another thread's sends. The lock is released before Wake, which takes the core's mutex.
void WsServer::Connection::Queue(std::vector<Out> items) {
  auto core = core_.lock();
  if (!core) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    for (auto& item : items) out_.push_back(std::move(item));
  }
  core->Wake(shared_from_this());
}

void WsServer::Connection::SendText(std::string text) { Queue({{LWS_WRITE_TEXT, std::move(text)}}); }

void WsServer::Connection::SendBinary(std::string bytes) {
  Queue({{LWS_WRITE_BINARY, std::move(bytes)}});
}

// Ten bytes with sizes {3, 4} give frames of 3, 4 and 3 bytes: the first carries the text or
// binary type, the others are continuations, and only the last is marked final. Sizes beyond the
// data are clamped, so 5 bytes with {3, 4} give 3, 2 and an empty final frame. Empty sizes give
// one ordinary frame.
void WsServer::Connection::SendFragmented(std::string data, bool binary, std::vector<size_t> sizes) {
  std::vector<Out> frames;
  const int initial = binary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT;
  size_t pos = 0;
  for (size_t i = 0; i <= sizes.size(); ++i) {
    bool last = i == sizes.size();
    size_t n = last ? data.size() - pos : std::min(sizes[i], data.size() - pos);
    frames.push_back({lws_write_ws_flags(initial, i == 0, last), data.substr(pos, n)});
    pos += n;
  }
  Queue(std::move(frames));
}

// Builds a close frame's body: the code in two bytes, high byte first, then the reason. Code 1000
// becomes 0x03 0xE8. Going through the queue lets frames sent earlier leave first.
void WsServer::Connection::Close(int code, std::string reason) {
  std::string payload;
  payload.push_back(static_cast<char>((code >> 8) & 0xff));
  payload.push_back(static_cast<char>(code & 0xff));
  payload += reason;
  Queue({{-1, std::move(payload)}});
}

std::vector<WsServer::Message> WsServer::Connection::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool WsServer::Connection::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_ && !closed_;
}

bool WsServer::Connection::IsClosed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

int WsServer::Connection::PeerCloseCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peer_close_code_;
}

// ------------------------------------------------------------- service thread

namespace {

// Returns an empty string when the header is absent or cannot be copied. The extra byte is for the
// terminating NUL that lws_hdr_copy writes.
std::string Header(lws* wsi, lws_token_indexes token) {
  int n = lws_hdr_total_length(wsi, token);
  if (n <= 0) return {};
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  if (lws_hdr_copy(wsi, buf.data(), n + 1, token) < 0) return {};
  return buf.data();
}

}  // namespace

// The library takes a plain function pointer, so the Core is found through the context's user
// pointer, which Run sets.
int WsServer::Core::Callback(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
  lws_context* ctx = lws_get_context(wsi);
  auto* core = ctx ? static_cast<Core*>(lws_context_user(ctx)) : nullptr;
  if (core == nullptr) return 0;
  return core->Handle(wsi, reason, in, len);
}

// Runs on the service thread only; a nonzero result makes the library drop the connection. No
// mutex is held while an Options callback or Notify runs, so callbacks may send or query the
// server without deadlock.
int WsServer::Core::Handle(lws* wsi, lws_callback_reasons reason, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
      std::string path = Header(wsi, WSI_TOKEN_GET_URI);
      std::string args = Header(wsi, WSI_TOKEN_HTTP_URI_ARGS);
      if (!args.empty()) path += "?" + args;
      const lws_protocols* p = lws_get_protocol(wsi);
      std::string protocol = p && p->name ? p->name : "";
      if (options.accept && !options.accept(path, protocol)) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          ++refused;
        }
        Notify();
        return 1;
      }
      int id;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Taken after the accept decision, so a refused request uses up no number.
        id = next_id++;
      }
      auto conn = std::make_shared<Connection>(id, path, protocol, weak_self);
      conn->wsi_ = wsi;
      live[wsi] = conn;  // a refused or failed earlier wsi at this address is replaced
      return 0;
    }
    case LWS_CALLBACK_ESTABLISHED: {
      auto it = live.find(wsi);
      if (it == live.end()) return -1;
      ConnectionPtr conn = it->second;
      {
        std::lock_guard<std::mutex> lock(conn->mutex_);
        // Set before the connection is published in connections, so a test that finds it there
        // never sees it as not yet opened.
        conn->open_ = true;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        connections.push_back(conn);
      }
      if (options.on_open) options.on_open(conn);
      Notify();
      return 0;
    }
    case LWS_CALLBACK_RECEIVE: {
      auto it = live.find(wsi);
      if (it == live.end()) return 0;
      ConnectionPtr conn = it->second;
      bool complete = false;
      Message done;
      {
        std::lock_guard<std::mutex> lock(conn->mutex_);
        // For a message of two frames whose first arrives in two pieces, the count stays 0 after
        // piece one, becomes 1 after piece two, and 2 with the final frame, which completes the
        // message.
        if (lws_is_first_fragment(wsi)) {
          conn->partial_.clear();
          conn->partial_fragments_ = 0;
          conn->partial_binary_ = lws_frame_is_binary(wsi) != 0;
        }
        conn->partial_.append(static_cast<const char*>(in), len);
        // lws may hand one frame over in several pieces; count frames, not pieces.
        bool frame_done = lws_remaining_packet_payload(wsi) == 0;
        if (frame_done) ++conn->partial_fragments_;
        if (frame_done && lws_is_final_fragment(wsi)) {
          done.binary = conn->partial_binary_;
          done.data = std::move(conn->partial_);
          done.fragments = conn->partial_fragments_;
          // A moved-from string has no guaranteed content, so it is emptied explicitly.
          conn->partial_.clear();
          conn->received_.push_back(done);
          complete = true;
        }
      }
      if (complete) {
        if (options.on_message) options.on_message(conn, done);
        // Queued after on_message, so anything that callback sends on this connection goes out
        // before the echo. Queue locks the connection's mutex, which must be free by now.
        if (options.echo) conn->Queue({{done.binary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT, done.data}});
        Notify();
      }
      return 0;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
      auto it = live.find(wsi);
      if (it == live.end()) return 0;
      ConnectionPtr conn = it->second;
      Connection::Out item;
      bool more = false;
      {
        std::lock_guard<std::mutex> lock(conn->mutex_);
        if (conn->out_head_ >= conn->out_.size()) return 0;
        // Advancing an index avoids shifting the vector for each frame; the storage is cleared
        // once the last one is taken.
        item = std::move(conn->out_[conn->out_head_++]);
        more = conn->out_head_ < conn->out_.size();
        if (!more) {
          conn->out_.clear();
          conn->out_head_ = 0;
        }
      }
      if (item.flags == -1) {
        // The unsigned casts matter where char is signed: 0xE8 would become -24 and spoil the
        // result, instead of 0x03 0xE8 giving 1000. Close always supplies these two bytes.
        int code = (static_cast<unsigned char>(item.data[0]) << 8) |
                   static_cast<unsigned char>(item.data[1]);
        lws_close_reason(wsi, static_cast<lws_close_status>(code),
                         reinterpret_cast<unsigned char*>(item.data.data() + 2), item.data.size() - 2);
        // lws_close_reason only stores the code and reason; returning -1 makes the library send
        // them and close.
        return -1;
      }
      // lws_write puts the frame header into the LWS_PRE bytes in front of the payload, so they
      // must belong to the buffer.
      std::vector<unsigned char> buf(LWS_PRE + item.data.size());
      std::memcpy(buf.data() + LWS_PRE, item.data.data(), item.data.size());
      int n = lws_write(wsi, buf.data() + LWS_PRE, item.data.size(),
                        static_cast<lws_write_protocol>(item.flags));
      if (n < static_cast<int>(item.data.size())) return -1;
      // One write per writeable callback is the library's rule, so the next frame needs a new
      // request.
      if (more) lws_callback_on_writable(wsi);
      return 0;
    }
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE: {
      auto it = live.find(wsi);
      // A close frame may have no body; the recorded code then stays 0.
      if (it != live.end() && len >= 2) {
        const auto* p = static_cast<const unsigned char*>(in);
        std::lock_guard<std::mutex> lock(it->second->mutex_);
        it->second->peer_close_code_ = (p[0] << 8) | p[1];
      }
      return 0;
    }
    case LWS_CALLBACK_CLOSED: {
      auto it = live.find(wsi);
      if (it == live.end()) return 0;
      ConnectionPtr conn = it->second;
      live.erase(it);
      {
        std::lock_guard<std::mutex> lock(conn->mutex_);
        conn->closed_ = true;
        conn->out_.clear();
        conn->out_head_ = 0;
      }
      // A sender that passed the closed_ check just before may still enter the connection in
      // wanting after the erase below; the null pointer makes the cancel event skip it.
      conn->wsi_ = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex);
        wanting.erase(conn);
      }
      if (options.on_close) options.on_close(conn);
      Notify();
      return 0;
    }
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED: {
      std::set<ConnectionPtr> now;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Swapping empties the set in one step and frees the mutex before the library calls. Later
        // arrivals land in the fresh set and bring their own cancel.
        now.swap(wanting);
      }
      for (const ConnectionPtr& conn : now) {
        if (conn->wsi_) lws_callback_on_writable(static_cast<lws*>(conn->wsi_));
      }
      return 0;
    }
    default:
      return 0;
  }
}

// Owns a reference to the Core, so the state outlives the thread's use of it. The promise is
// fulfilled once on either path, with the port or -1.
void WsServer::Core::Run(std::shared_ptr<Core> core, std::promise<int> listening) {
  for (const std::string& name : core->options.subprotocols) {
    lws_protocols p{};
    // Borrowed from options, which is const and lives as long as the Core, so the pointer stays
    // valid for the context.
    p.name = name.c_str();
    p.callback = &Core::Callback;
    p.rx_buffer_size = 65536;
    core->protocols.push_back(p);
  }
  core->protocols.push_back(lws_protocols{});  // terminator

  std::string cert = core->options.cert_file, key = core->options.key_file;
  if (core->options.tls && cert.empty()) {
    cert = GetTestCa().server_cert;
    key = GetTestCa().server_key;
  }

  lws_context_creation_info info{};
  const int preferred = core->options.port > 0 && core->options.port < 65536 ? core->options.port : 0;
  info.port = preferred;
  info.iface = "127.0.0.1";
  // Taken after the last push_back, since growth could move the array.
  info.protocols = core->protocols.data();
  info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
  info.vhost_name = "vx_test";
  info.user = core.get();
  info.gid = -1;
  info.uid = -1;
  if (core->options.tls) {
    // A server has no use for the system's CA store.
    info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_DISABLE_OS_CA_CERTS;
    info.ssl_cert_filepath = cert.c_str();
    info.ssl_private_key_filepath = key.c_str();
  }
  // The preferred port first; when it is taken, any free port.
  lws_context* ctx = nullptr;
  int port = -1;
  // With a preferred port, attempt 0 tries it and attempt 1 falls back to port 0, letting the
  // system choose; without one, only attempt 1 runs. A context that reports no listening port is
  // destroyed before the next try.
  for (int attempt = preferred > 0 ? 0 : 1; attempt < 2 && port <= 0; ++attempt) {
    info.port = attempt == 0 ? preferred : 0;
    ctx = lws_create_context(&info);
    if (ctx == nullptr) continue;
    lws_vhost* vhost = lws_get_vhost_by_name(ctx, "vx_test");
    port = vhost ? lws_get_vhost_listen_port(vhost) : -1;
    if (port <= 0) {
      lws_context_destroy(ctx);
      ctx = nullptr;
    }
  }
  if (ctx == nullptr) {
    listening.set_value(-1);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(core->context_mutex);
    // Published before the promise is fulfilled, so once Start has succeeded, Stop and Wake have a
    // context to interrupt.
    core->context = ctx;
  }
  listening.set_value(port);

  while (!core->stop) lws_service(ctx, 0);

  {
    std::lock_guard<std::mutex> lock(core->context_mutex);
    // Cleared before the destruction, so that CancelService on another thread cannot reach a dying
    // context.
    core->context = nullptr;
  }
  lws_context_destroy(ctx);  // closes what is left; their close callbacks run here
  core->live.clear();
  core->Notify();
}

// ------------------------------------------------------------- WsServer

WsServer::WsServer(Options options) : options_(std::move(options)) {}

WsServer::~WsServer() { Stop(); }

bool WsServer::Start() {
  if (core_) return port_ > 0;
  core_ = std::make_shared<Core>(options_);
  // Set before the thread starts, because the service thread reads it without a lock.
  core_->weak_self = core_;
  std::promise<int> listening;
  std::future<int> result = listening.get_future();
  thread_ = std::thread(&Core::Run, core_, std::move(listening));
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    Stop();
    return false;
  }
  int port = result.get();
  if (port <= 0) {
    Stop();
    return false;
  }
  port_ = port;
  return true;
}

// The flag is set before the cancel, so the loop sees it when the wait returns. Must not be called
// from an Options callback, which runs on the very thread joined here. core_ is kept, so recorded
// connections and counts remain readable.
void WsServer::Stop() {
  if (!core_) return;
  core_->stop = true;
  core_->CancelService();
  if (thread_.joinable()) thread_.join();
}

std::string WsServer::Url(const std::string& path, const std::string& host) const {
  return std::string(options_.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + path;
}

std::vector<WsServer::ConnectionPtr> WsServer::Connections() const {
  if (!core_) return {};
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->connections;
}

int WsServer::RefusedCount() const {
  if (!core_) return 0;
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->refused;
}

// pred runs on the calling thread with event_mutex held, so it must not call WaitFor itself, and a
// slow one delays the service thread in Notify. Reading server or connection state in it is fine.
// Before Start there are no events, so it is evaluated once.
bool WsServer::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  if (!core_) return pred();
  std::unique_lock<std::mutex> lock(core_->event_mutex);
  return core_->event_cv.wait_for(lock, timeout, pred);
}

WsServer::ConnectionPtr WsServer::WaitForConnection(size_t n, std::chrono::milliseconds timeout) {
  ConnectionPtr found;
  WaitFor(
      [&] {
        auto all = Connections();
        if (all.size() < n) return false;
        // Assigned only when the condition holds, so a timeout returns null. For n = 2 the wait
        // lasts until two connections are recorded, then index 1 is taken.
        found = all[n - 1];
        return true;
      },
      timeout);
  return found;
}

}  // namespace vxtest
