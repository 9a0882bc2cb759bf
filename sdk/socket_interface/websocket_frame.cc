#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>

#include "sdk/base/base.h"
#include "sdk/socket_interface/library_close.h"
#include "sdk/socket_interface/socket_internal.h"

namespace socket_interface {
namespace {

// The loop thread usually answers within milliseconds, but a loaded machine
// (or a sanitizer build) can hold it back for most of a second.
constexpr auto kStartWait = std::chrono::seconds(10);

std::mutex g_hook_lock;
std::function<void()> g_start_hook;
std::function<void()> g_stop_signal_hook;

// The TLS library's state lives as long as the process. By default its first
// use registers an exit handler that frees its locks, error tables and
// providers, while loop threads of connections the program did not close
// may still be reading or writing TLS records. The first use decides, so this
// runs when the library is loaded, before anything here can use TLS.
__attribute__((constructor)) void KeepTlsStateForTheProcess() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// libwebsockets' own diagnostics go to the process log instead of stderr.
void LwsLogEmit(int level, const char* line) {
  size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
  base::LogWrite(level == LLL_ERR ? base::LOG_LEVEL_ERROR : base::LOG_LEVEL_WARN,
                 "[SOCKET_INTERFACE]lws: %.*s", static_cast<int>(n), line);
}

void RouteLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { lws_set_log_level(LLL_ERR | LLL_WARN, LwsLogEmit); });
}

bool IsLiteralAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::shared_ptr<ISocketInterface> ISocketInterface::Create(uint32_t fd_limit, int32_t connect_timeout_ms,
                                                           std::shared_ptr<IWebsocketNotic> notic,
                                                           void* user) {
  return Create(fd_limit, connect_timeout_ms, std::move(notic), user, WebsocketSettings{});
}

std::shared_ptr<ISocketInterface> ISocketInterface::Create(uint32_t fd_limit, int32_t connect_timeout_ms,
                                                           std::shared_ptr<IWebsocketNotic> notic,
                                                           void* user, const WebsocketSettings& settings) {
  return std::make_shared<CWebsocketFrame>(fd_limit, connect_timeout_ms, std::move(notic), user, settings);
}

CWebsocketFrame::CWebsocketFrame(uint32_t fd_limit, int32_t connect_timeout_ms,
                                 std::shared_ptr<IWebsocketNotic> notic, void* user,
                                 WebsocketSettings settings)
    : fd_limit_(fd_limit),
      callback_(notic),
      user_(user),
      connect_timeout_ms_(connect_timeout_ms),
      settings_(std::move(settings)) {
  if (settings_.ca_file.empty()) {
    const char* env = std::getenv("VANTORIX_CA_FILE");
    if (env != nullptr) settings_.ca_file = env;
  }
  foreign_loops_[0] = &loop_;
  protocols_[0].name = "ws";
  protocols_[0].callback = &CWebsocketFrame::ProtocolCallback;
  protocols_[0].per_session_data_size = 0;
  protocols_[0].rx_buffer_size = 65536;
  protocols_[0].id = 0;
  protocols_[0].user = nullptr;
  protocols_[0].tx_packet_size = 65536;
}

CWebsocketFrame::~CWebsocketFrame() {
  // Only reachable with a live thread object when the last reference went on
  // the loop thread itself, which must not wait for itself.
  if (loop_thread_.joinable()) {
    run_ = false;
    loop_thread_.detach();
  }
}

bool CWebsocketFrame::OnLoopThread() const { return loop_thread_id_.load() == base::GetTid(); }

void SetLoopStartHookForTest(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_hook_lock);
  g_start_hook = std::move(hook);
}

void SetStopSignalHookForTest(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_hook_lock);
  g_stop_signal_hook = std::move(hook);
}

// The library's context watches one descriptor of its own on our loop, the
// one other threads wake it through; right after the context is made it is
// the loop's only poll handle.
void CWebsocketFrame::NoteWakeUpDescriptor() {
  struct Found {
    int fd = -1;
    int polls = 0;
  } found;
  uv_walk(
      &loop_,
      [](uv_handle_t* handle, void* arg) {
        if (handle->type != UV_POLL) return;
        auto* f = static_cast<Found*>(arg);
        ++f->polls;
        uv_os_fd_t fd;
        if (uv_fileno(handle, &fd) == 0) f->fd = fd;
      },
      &found);
  wake_fd_ = found.polls == 1 && RouteLibraryCloses() ? found.fd : -1;
}

// The library closes its wake-up descriptor twice (see library_close.h): its
// first close is held back until the loop has run down.
void CWebsocketFrame::DestroyContext(lws_context* ctx) {
  destroying_ = ctx;
  HoldLibraryDescriptor(wake_fd_);
  lws_context_destroy(ctx);
}

int32_t CWebsocketFrame::Start() {
  int32_t expected = 0;
  if (!state_.compare_exchange_strong(expected, 1)) return -1;

  // A loop thread stopped from inside one of its own callbacks may still be
  // finishing; the loop must not be set up again under it.
  std::shared_future<void> previous;
  {
    std::lock_guard<std::mutex> lock(done_lock_);
    previous = loop_done_;
  }
  if (previous.valid() && previous.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (OnLoopThread()) {
      state_ = 0;
      return -1;
    }
    previous.wait();
  }

  RouteLibraryLog();
  {
    std::lock_guard<std::mutex> lock(oper_lock_);
    opers_.clear();
  }
  std::memset(&info_, 0, sizeof info_);
  info_.protocols = protocols_;
  info_.port = CONTEXT_PORT_NO_LISTEN;
  info_.gid = -1;
  info_.uid = -1;
  info_.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_SKIP_SERVER_CANONICAL_NAME |
                  LWS_SERVER_OPTION_LIBUV;
  info_.timeout_secs = static_cast<unsigned int>(connect_timeout_ms_ > 0 ? connect_timeout_ms_ / 1000 : 0);
  info_.user = this;
  info_.count_threads = 1;
  info_.fd_limit_per_thread = fd_limit_;
  info_.foreign_loops = foreign_loops_;
  // Tells us when a destroy has really completed (see FinishLoop).
  info_.pcontext = &destroying_;
  if (!settings_.ca_file.empty()) info_.client_ssl_ca_filepath = settings_.ca_file.c_str();

  if (uv_loop_init(&loop_) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[SOCKET_INTERFACE]uv_loop_init failed");
    return -1;
  }
  uv_async_init(&loop_, &stop_async_, &CWebsocketFrame::OnStopAsync);
  stop_async_.data = this;
  loop_ready_ = true;
  run_ = true;
  stop_requested_ = false;
  abandoned_ = false;
  destroying_ = nullptr;

  std::promise<bool> started;
  std::future<bool> answer = started.get_future();
  std::promise<void> done;
  {
    std::lock_guard<std::mutex> lock(done_lock_);
    loop_done_ = done.get_future().share();
  }
  try {
    loop_thread_ = std::thread(&CWebsocketFrame::FrameThreadFunc, shared_from_this(), std::move(started),
                               std::move(done));
  } catch (const std::system_error& e) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[SOCKET_INTERFACE]cannot create the loop thread: %s", e.what());
    ReleaseLoop();
    return -1;
  }

  if (answer.wait_for(kStartWait) == std::future_status::ready) {
    if (answer.get()) {
      state_ = 2;
      return 0;
    }
    loop_thread_.join();
    ReleaseLoop();
    return -1;
  }
  base::LogWrite(base::LOG_LEVEL_ERROR, "[SOCKET_INTERFACE]decode thread start timeout");
  // The thread may still create its context: make it give up, or stop it
  // the ordinary way if it already serves one.
  bool serving;
  {
    std::unique_lock<std::shared_mutex> lock(context_lock_);
    abandoned_ = true;
    serving = context_ != nullptr;
  }
  if (serving) SignalStop();
  loop_thread_.join();
  ReleaseLoop();
  return -1;
}

void CWebsocketFrame::ReleaseLoop() {
  if (!loop_ready_) return;
  if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&stop_async_))) {
    uv_close(reinterpret_cast<uv_handle_t*>(&stop_async_), nullptr);
  }
  for (int i = 0; i < 100 && uv_loop_alive(&loop_); ++i) uv_run(&loop_, UV_RUN_NOWAIT);
  uv_run(&loop_, UV_RUN_NOWAIT);  // close callbacks of handles that were closing
  if (uv_loop_close(&loop_) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[SOCKET_INTERFACE]loop still holds handles at release");
  }
  loop_ready_ = false;
}

void CWebsocketFrame::FrameThreadFunc(std::shared_ptr<CWebsocketFrame> self, std::promise<bool> started,
                                      std::promise<void> done) {
  base::SetThreadName("WS");
  self->loop_thread_id_ = base::GetTid();
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_lock);
    hook = g_start_hook;
  }
  if (hook) hook();
  lws_context* ctx;
  {
    std::unique_lock<std::shared_mutex> lock(self->context_lock_);
    if (self->abandoned_) {
      lock.unlock();
      started.set_value(false);
      done.set_value();
      return;
    }
    ctx = lws_create_context(&self->info_);
    self->context_ = ctx;
  }
  if (ctx == nullptr) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[SOCKET_INTERFACE]lws_create_context failed");
    started.set_value(false);
    done.set_value();
    return;
  }
  self->NoteWakeUpDescriptor();
  started.set_value(true);

  while (self->run_) lws_service(ctx, 20);

  self->FinishLoop();
  done.set_value();
  if (auto notic = self->callback_.lock()) notic->OnWebsocketStop(self, self->user_);
  base::LogWrite(base::LOG_LEVEL_INFO, "[SOCKET_INTERFACE][%p]FrameThreadFunc exit", static_cast<void*>(self.get()));
}

void CWebsocketFrame::FinishLoop() {
  // Normally the stop handler has destroyed the context; not when the start
  // was abandoned before the service ran.
  lws_context* ctx;
  {
    std::unique_lock<std::shared_mutex> lock(context_lock_);
    ctx = context_;
    context_ = nullptr;
  }
  if (ctx != nullptr) DestroyContext(ctx);
  if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&stop_async_))) {
    uv_close(reinterpret_cast<uv_handle_t*>(&stop_async_), nullptr);
  }
  // The library closes its loop handles asynchronously; once the loop has
  // run them down, a destroy that had to wait for them is finished by a
  // second call (the library clears destroying_ when it is complete).
  uv_run(&loop_, UV_RUN_DEFAULT);
  if (destroying_ != nullptr) {
    base::LogWrite(base::LOG_LEVEL_DEBUG, "[SOCKET_INTERFACE][%p]context destroy completes after the loop ran",
                   static_cast<void*>(this));
    lws_context_destroy(destroying_);
    uv_run(&loop_, UV_RUN_DEFAULT);
  }
  connections_.clear();
  timers_.clear();
  {
    // Operations queued after the stop handler ran are never carried out.
    std::lock_guard<std::mutex> lock(oper_lock_);
    opers_.clear();
  }
  if (uv_loop_close(&loop_) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[SOCKET_INTERFACE]loop still holds handles at exit");
  }
  ReleaseLibraryDescriptor(wake_fd_);
  wake_fd_ = -1;
  loop_ready_ = false;
}

void CWebsocketFrame::OnStopAsync(uv_async_t* handle) {
  auto* self = static_cast<CWebsocketFrame*>(handle->data);
  self->Drain(true);
  auto connections = std::move(self->connections_);
  self->connections_.clear();
  for (auto& entry : connections) entry.second->StopConnect();
  auto timers = std::move(self->timers_);
  self->timers_.clear();
  for (auto& entry : timers) entry.second->CloseOnLoop();
  if (!self->stop_requested_) return;
  // Only here does the loop learn that it ends: the async handle and the
  // loop are closed after this, so the stopping thread must be done with
  // its uv_async_send by now, and libuv makes sure it is.
  self->run_ = false;
  lws_context* ctx;
  {
    std::unique_lock<std::shared_mutex> lock(self->context_lock_);
    ctx = self->context_;
    self->context_ = nullptr;
  }
  // Destroyed without our lock held: the connections' last events reach
  // callers, who may call back into the engine.
  if (ctx != nullptr) self->DestroyContext(ctx);
  uv_close(reinterpret_cast<uv_handle_t*>(&self->stop_async_), nullptr);
}

void CWebsocketFrame::SignalStop() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_lock);
    hook = g_stop_signal_hook;
  }
  stop_requested_ = true;
  if (hook) hook();
  uv_async_send(&stop_async_);
}

int32_t CWebsocketFrame::StopAndUninit() {
  int32_t expected = 2;
  if (!state_.compare_exchange_strong(expected, 3)) return -1;
  SignalStop();
  if (loop_thread_.joinable()) {
    if (OnLoopThread()) {
      loop_thread_.detach();
    } else {
      loop_thread_.join();
    }
  }
  base::LogWrite(base::LOG_LEVEL_INFO, "[SOCKET_INTERFACE][%p]WebsocketFrame StopAndUninit", static_cast<void*>(this));
  state_ = 0;
  return 0;
}

int32_t CWebsocketFrame::AddWebsocket(std::shared_ptr<IWebsocketHandleInterface> handle) {
  if (!handle || state_ != 2) return -1;
  {
    std::shared_lock<std::shared_mutex> lock(context_lock_);
    if (context_ == nullptr) return -1;
  }
  auto h = std::dynamic_pointer_cast<CWebsocketHandle>(handle);
  if (!h) return -1;
  h->SetEngine(weak_from_this());
  std::string address = h->Address();
  if (h->state() != 2) {
    Queue(OPER_START_CONNECT, h);  // refused by StartConnect, which says why
    return 0;
  }
  if (IsLiteralAddress(address)) {
    base::LogWrite(base::LOG_LEVEL_DEBUG, "[SOCKET_INTERFACE]start connect with address[%s]", address.c_str());
    Queue(OPER_START_CONNECT, h);
    return 0;
  }
  auto resolver = resolver_interface::IResolverInterface::GetResolverInstance(3);
  if (!resolver) {
    Queue(OPER_START_CONNECT, h);  // the library resolves by itself
    return 0;
  }
  addrinfo hints{};
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  resolver_interface::AddrInfoList out;
  resolver->Resolve(address.c_str(), &hints, h, nullptr, &out);
  if (out) {
    base::LogWrite(base::LOG_LEVEL_DEBUG, "[SOCKET_INTERFACE]DnsResolution[%s] hit cache", address.c_str());
    Queue(OPER_START_CONNECT, h);
  }
  // On a miss the resolver's answer calls AddWebsocket again.
  return 0;
}

int32_t CWebsocketFrame::DelWebsocket(std::shared_ptr<IWebsocketHandleInterface> handle) {
  if (!handle || state_ != 2) return -1;
  auto h = std::dynamic_pointer_cast<CWebsocketHandle>(handle);
  if (!h) return -1;
  Queue(OPER_STOP_CONNECT, h);
  return 0;
}

int32_t CWebsocketFrame::AddTimer(std::shared_ptr<ITimerHandleInterface> timer) {
  if (!timer || state_ != 2) return -1;
  {
    std::shared_lock<std::shared_mutex> lock(context_lock_);
    if (context_ == nullptr) return -1;
  }
  auto t = std::dynamic_pointer_cast<CTimerHandle>(timer);
  if (!t) return -1;
  t->SetEngine(weak_from_this());
  Queue(OPER_START_TIMER, t);
  return 0;
}

int32_t CWebsocketFrame::DelTimer(std::shared_ptr<ITimerHandleInterface> timer) {
  if (!timer || state_ != 2) return -1;
  auto t = std::dynamic_pointer_cast<CTimerHandle>(timer);
  if (!t) return -1;
  Queue(OPER_DEL_TIMER, t);
  return 0;
}

int32_t CWebsocketFrame::AgainTimer(std::shared_ptr<CTimerHandle> timer) {
  if (!timer || state_ != 2) return -1;
  Queue(OPER_AGAIN_TIMER, timer);
  return 0;
}

int32_t CWebsocketFrame::WriteWebsocket(std::shared_ptr<CWebsocketHandle> handle) {
  if (!handle || state_ != 2) return -1;
  Queue(OPER_WRITE, handle);
  return 0;
}

void CWebsocketFrame::Queue(OperType type, std::shared_ptr<CBaseHandle> target) {
  {
    std::lock_guard<std::mutex> lock(oper_lock_);
    opers_.push_back(OperRecord{type, std::move(target), this});
  }
  std::shared_lock<std::shared_mutex> lock(context_lock_);
  if (context_ != nullptr) lws_cancel_service(context_);
}

void CWebsocketFrame::Drain(bool stopping) {
  for (;;) {
    OperRecord record;
    {
      std::lock_guard<std::mutex> lock(oper_lock_);
      if (opers_.empty()) return;
      record = std::move(opers_.front());
      opers_.pop_front();
    }
    if (stopping && record.type != OPER_STOP_CONNECT && record.type != OPER_DEL_TIMER) continue;
    HandleOper(record);
  }
}

void CWebsocketFrame::HandleOper(const OperRecord& record) {
  if (record.type != OPER_WRITE) {
    base::LogWrite(base::LOG_LEVEL_DEBUG, "[SOCKET_INTERFACE]HandleOperWebsocket[%d]", record.type);
  }
  switch (record.type) {
    case OPER_START_CONNECT: {
      auto h = std::static_pointer_cast<CWebsocketHandle>(record.target);
      if (h->StartConnect() == 0) connections_[h.get()] = h;
      break;
    }
    case OPER_STOP_CONNECT: {
      auto h = std::static_pointer_cast<CWebsocketHandle>(record.target);
      if (h->StopConnect() == 0) connections_.erase(h.get());
      break;
    }
    case OPER_START_TIMER: {
      auto t = std::static_pointer_cast<CTimerHandle>(record.target);
      if (t->StartOnLoop(&loop_) == 0) timers_[t.get()] = t;
      break;
    }
    case OPER_DEL_TIMER: {
      auto t = std::static_pointer_cast<CTimerHandle>(record.target);
      t->CloseOnLoop();
      timers_.erase(t.get());
      break;
    }
    case OPER_AGAIN_TIMER: {
      auto t = std::static_pointer_cast<CTimerHandle>(record.target);
      if (t->HasLoopTimer()) {
        t->RestartOnLoop(&loop_);
      } else if (t->StartOnLoop(&loop_) != 0) {
        break;
      }
      timers_[t.get()] = t;
      break;
    }
    case OPER_WRITE: {
      auto h = std::static_pointer_cast<CWebsocketHandle>(record.target);
      if (lws* wsi = h->Connection()) lws_callback_on_writable(wsi);
      break;
    }
    default:
      base::LogWrite(base::LOG_LEVEL_ERROR, "[SOCKET_INTERFACE]unknown OperType:%d", record.type);
      break;
  }
}

void CWebsocketFrame::ForgetConnection(CWebsocketHandle* handle) { connections_.erase(handle); }

int CWebsocketFrame::ProtocolCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
    case LWS_CALLBACK_CLIENT_RECEIVE:
    case LWS_CALLBACK_CLIENT_WRITEABLE:
    case LWS_CALLBACK_WSI_DESTROY:
    case LWS_CALLBACK_CLIENT_CLOSED: {
      if (user == nullptr) return 0;
      // A copy: the destroy event frees the pointer that user holds.
      std::shared_ptr<CWebsocketHandle> handle = *static_cast<std::shared_ptr<CWebsocketHandle>*>(user);
      if (!handle) return 0;
      int rc = handle->HandleEvent(wsi, reason, user, in, len);
      if (reason == LWS_CALLBACK_WSI_DESTROY) {
        auto* engine = static_cast<CWebsocketFrame*>(lws_context_user(lws_get_context(wsi)));
        if (engine) engine->ForgetConnection(handle.get());
      }
      // Only a receive or write may ask for the connection to be closed
      // (an oversized message, a close message).
      if ((reason == LWS_CALLBACK_CLIENT_RECEIVE || reason == LWS_CALLBACK_CLIENT_WRITEABLE) && rc < 0) return -1;
      return 0;
    }
    case LWS_CALLBACK_ADD_POLL_FD:
      // A connection's socket, just made (the library makes it without
      // close-on-exec): no program started later may inherit it.
      if (in != nullptr) base::SetCloseOnExec(static_cast<lws_pollargs*>(in)->fd);
      return 0;
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED: {
      auto* engine = static_cast<CWebsocketFrame*>(lws_context_user(lws_get_context(wsi)));
      if (engine) engine->Drain(false);
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace socket_interface
