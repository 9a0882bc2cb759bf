/*
 * Runs one libwebsockets client connection on a private service thread, while test threads talk to
 * it through state guarded by mu_. Connect, SendBinary and Close record a request (connect_, out_,
 * close_) and call lws_cancel_service, which wakes the thread so that Handle makes the
 * connection's lws calls there. Results come back as established_, failed_, closed_ and received_,
 * and each change notifies cv_ for the waiting methods.
 */
#include "testing/fake_node/ws_client.h"

#include <libwebsockets.h>

#include <cstring>

namespace vxtest {

WsClient::WsClient(std::string ca_file) : ca_file_(std::move(ca_file)) {
  lws_set_log_level(LLL_ERR | LLL_WARN, nullptr);
  // lws uses this array for the life of a context, so it is static and shared by all clients. The
  // zeroed second entry ends the list. The callback captures nothing and finds its object through
  // info.user.
  static lws_protocols protocols[2] = {};
  protocols[0].name = "ws";
  protocols[0].callback = [](lws* wsi, lws_callback_reasons reason, void* user, void* in,
                             size_t len) { return WsClient::Callback(wsi, reason, user, in, len); };
  protocols[0].rx_buffer_size = 1 << 16;
  lws_context_creation_info info{};
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = protocols;
  info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
  info.user = this;
  info.gid = info.uid = -1;
  info.timeout_secs = 5;
  if (!ca_file_.empty()) info.client_ssl_ca_filepath = ca_file_.c_str();
  ctx_ = lws_create_context(&info);
  if (ctx_) {
    thread_ = std::thread([this] {
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (stop_) break;
        }
        lws_service(ctx_, 0);
      }
    });
  }
}

WsClient::~WsClient() {
  {
    // stop_ is set before the wake-up, or the thread could go back to waiting without seeing it.
    // The context outlives the join because the thread uses it until then.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  if (ctx_) lws_cancel_service(ctx_);
  if (thread_.joinable()) thread_.join();
  if (ctx_) lws_context_destroy(ctx_);
}

bool WsClient::Connect(int port, const std::string& path, bool tls,
                       std::chrono::milliseconds timeout) {
  if (!ctx_) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    port_ = port;
    path_ = path;
    tls_ = tls;
    connect_ = true;
  }
  lws_cancel_service(ctx_);
  std::unique_lock<std::mutex> lock(mu_);
  // A timeout returns false but does not cancel the attempt. Nothing sets established_ or failed_
  // back to false, so use one object per connection.
  cv_.wait_for(lock, timeout, [&] { return established_ || failed_; });
  return established_;
}

void WsClient::SendBinary(std::string data) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    out_.push_back(std::move(data));
  }
  if (ctx_) lws_cancel_service(ctx_);
}

void WsClient::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    close_ = true;
  }
  if (ctx_) lws_cancel_service(ctx_);
}

std::vector<WsClient::Message> WsClient::Received() {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

bool WsClient::IsClosed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

bool WsClient::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

bool WsClient::WaitFor(const std::function<bool(const std::vector<Message>&)>& pred,
                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // pred runs with mu_ held, so it must not call this object's public methods, which lock mu_
  // again.
  return cv_.wait_for(lock, timeout, [&] { return pred(received_); });
}

int WsClient::Callback(lws* wsi, int reason, void*, void* in, size_t len) {
  auto* self = static_cast<WsClient*>(lws_context_user(lws_get_context(wsi)));
  return self ? self->Handle(wsi, reason, in, len) : 0;
}

// Service thread only.
int WsClient::Handle(lws* wsi, int reason, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED: {
      bool connect = false, writable = false;
      {
        // Copies the flags so that mu_ is free during the lws calls below:
        // lws_client_connect_via_info can report CLIENT_CONNECTION_ERROR before it returns, and
        // that case locks mu_ itself.
        std::lock_guard<std::mutex> lock(mu_);
        connect = connect_ && !wsi_;
        connect_ = false;
        writable = !out_.empty() || close_;
      }
      if (connect) {
        lws_client_connect_info ci{};
        ci.context = ctx_;
        ci.address = "127.0.0.1";
        ci.port = port_;
        ci.path = path_.c_str();
        ci.host = tls_ ? "localhost" : "127.0.0.1";
        ci.origin = ci.host;
        ci.protocol = "ws";
        ci.ssl_connection = tls_ ? LCCSCF_USE_SSL : 0;
        ci.pwsi = &wsi_;
        if (!lws_client_connect_via_info(&ci)) {
          std::lock_guard<std::mutex> lock(mu_);
          failed_ = true;
          cv_.notify_all();
        }
      }
      if (writable && wsi_) lws_callback_on_writable(wsi_);
      break;
    }
    case LWS_CALLBACK_CLIENT_ESTABLISHED: {
      std::lock_guard<std::mutex> lock(mu_);
      established_ = true;
      cv_.notify_all();
      if (!out_.empty()) lws_callback_on_writable(wsi);
      break;
    }
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
      std::lock_guard<std::mutex> lock(mu_);
      failed_ = true;
      closed_ = true;
      wsi_ = nullptr;
      cv_.notify_all();
      break;
    }
    case LWS_CALLBACK_CLIENT_RECEIVE: {
      std::lock_guard<std::mutex> lock(mu_);
      if (lws_is_first_fragment(wsi)) partial_.clear();
      partial_.append(static_cast<const char*>(in), len);
      // A message can span several frames, and a frame several callbacks. If a 100-byte final
      // frame comes as 60 and then 40 bytes, the first call still has 40 remaining and only the
      // second stores the message.
      if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
        received_.push_back(
            Message{std::move(partial_), lws_frame_is_binary(wsi) != 0, std::chrono::steady_clock::now()});
        partial_.clear();
        cv_.notify_all();
      }
      break;
    }
    case LWS_CALLBACK_CLIENT_WRITEABLE: {
      std::string data;
      bool more = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Queued messages go out before the close. With two queued and close_ set, two callbacks
        // send one each and ask for another; the third finds out_ empty and returns -1, which
        // makes lws close the connection.
        if (close_ && out_.empty()) {
          lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
          return -1;
        }
        if (out_.empty()) break;
        data = std::move(out_.front());
        out_.pop_front();
        more = !out_.empty() || close_;
      }
      // lws_write puts the frame header into the LWS_PRE bytes before the payload, so the buffer
      // must include them.
      std::vector<unsigned char> buf(LWS_PRE + data.size());
      std::memcpy(buf.data() + LWS_PRE, data.data(), data.size());
      lws_write(wsi, buf.data() + LWS_PRE, data.size(), LWS_WRITE_BINARY);
      if (more) lws_callback_on_writable(wsi);
      break;
    }
    case LWS_CALLBACK_CLIENT_CLOSED: {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      wsi_ = nullptr;
      cv_.notify_all();
      break;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace vxtest
