/*
 * Runs libcurl's multi interface on a libuv loop that has its own thread. libcurl says which
 * sockets to watch and when to wake it (HandleSocket, StartTimeout); the loop's polls and one
 * timer report back through curl_multi_socket_action, and CheckMultiInfo then collects finished
 * transfers. Operations are queued as records under state_mutex_ and executed on the loop by
 * OnReqAsync, or run at once for a synchronous call made on the loop thread. running_, guarded by
 * the same mutex, decides whether records are accepted. init_state_ goes 0, 1, 2 through Init and
 * 3, 0 through Uninit, so Start and Stop work only in state 2.
 */
#include "sdk/fetch_interface/http_frame.h"

#include <openssl/crypto.h>

#include <chrono>
#include <vector>

#include "sdk/base/base.h"
#include "sdk/fetch_interface/http_handle.h"
#include "sdk/fetch_interface/timer_handle.h"

namespace fetch_interface {

namespace {

using base::LOG_LEVEL_DEBUG;
using base::LOG_LEVEL_ERROR;

// The TLS library's state lives as long as the process. By default its first
// use registers an exit handler that frees its locks, error tables and
// providers, while engine threads (the statistics collector's, a session the
// program did not end) may still be in a TLS transfer. The first use decides,
// so this runs when the library is loaded, before anything here can use TLS.
__attribute__((constructor)) void KeepTlsStateForTheProcess() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// libcurl's global state is set up once and never torn down: engine threads
// (the statistics collector's, a session the program did not end) may still
// open handles while the process exits, and a libcurl cleaned up under them
// sets itself up again from scratch, on top of TLS and SSH libraries whose
// own exit handlers have already released their state.
void EnsureCurlGlobal() {
  // Initialisation of a local static is serialised by the language, so concurrent first calls of
  // Create still run curl_global_init once.
  static const bool ready = [] { return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; }();
  (void)ready;
}

// Takes a void pointer so that a timer, async, prepare or poll handle can be passed; libuv handle
// types all begin with the fields of uv_handle_t, which makes the cast valid.
bool IsClosing(const void* handle) {
  return uv_is_closing(reinterpret_cast<const uv_handle_t*>(handle)) != 0;
}

// Closes an engine handle that was initialised (its data is set) and is not
// already closing.
void CloseIfOpen(void* handle) {
  // Null data marks a handle that libuv never initialised, and uv_close must not see one. Closing
  // a handle twice is an error in libuv too, hence the second test.
  auto* h = reinterpret_cast<uv_handle_t*>(handle);
  if (h->data != nullptr && !uv_is_closing(h)) uv_close(h, nullptr);
}

}  // namespace

// Drops the query and fragment, which can carry tokens or personal data, before a URL is logged:
// "/list?id=7#top" becomes "/list".
std::string UrlForLog(const std::string& url) {
  size_t cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

// The engine has to be owned by a shared_ptr, because its operations and its thread call
// shared_from_this.
std::shared_ptr<IFetchInterface> IFetchInterface::Create() {
  EnsureCurlGlobal();
  return std::make_shared<CHttpFrame>();
}

// FrameThread holds a reference while it runs, so the last one may be released on that very
// thread. A join there would wait for itself, and destroying a joinable std::thread terminates the
// process, so the thread is detached.
CHttpFrame::~CHttpFrame() {
  bool had_thread;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    had_thread = thread_.joinable();
    if (had_thread) thread_.detach();
  }
  // Initialised but never run: nothing else will release the loop and the
  // transfer machinery.
  if (!had_thread && init_state_.load() == 2) Uninit();
  m_AsynOperReqList.clear();
  loop_.reset();
}

// The exchange from 0 to 1 claims the engine: a second or concurrent Init gets -1 and touches
// nothing.
int32_t CHttpFrame::Init(std::shared_ptr<IHttpNotic> notic, bool limits, bool share, void* user) {
  int32_t expected = 0;
  if (!init_state_.compare_exchange_strong(expected, 1)) return -1;

  // Undoes Init from whatever point it reached, since members not yet created are null and handles
  // not yet initialised have null data. State 0 afterwards lets the caller try Init again.
  auto fail = [this]() {
    if (share_ != nullptr) curl_share_cleanup(share_);
    share_ = nullptr;
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    ReleaseLoop();
    init_state_.store(0);
    return -1;
  };

  loop_ = std::shared_ptr<uv_loop_t>(new uv_loop_t{}, [](uv_loop_t* l) { delete l; });
  int r = uv_loop_init(loop_.get());
  if (r != 0) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]uv_loop_init failed", r, uv_strerror(r));
    // Dropped before fail(), because ReleaseLoop would otherwise run and close a loop that was
    // never initialised.
    loop_.reset();
    return fail();
  }
  // Zeroing clears data, which is set again only after each handle's init succeeds. If the stop
  // async fails, for example, ReleaseLoop closes just curl_timer_.
  stop_async_ = {};
  curl_timer_ = {};
  req_async_ = {};
  prepare_ = {};
  if ((r = uv_timer_init(loop_.get(), &curl_timer_)) != 0) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]uv_timer_init failed", r, uv_strerror(r));
    return fail();
  }
  curl_timer_.data = this;
  if ((r = uv_async_init(loop_.get(), &stop_async_, OnStopAsync)) != 0) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]Stop async init failed", r, uv_strerror(r));
    return fail();
  }
  stop_async_.data = this;
  if ((r = uv_async_init(loop_.get(), &req_async_, OnReqAsyncCb)) != 0) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]Req async init failed", r, uv_strerror(r));
    return fail();
  }
  req_async_.data = this;

  multi_ = curl_multi_init();
  if (multi_ == nullptr) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]curl_multi_init failed", -1, "no multi handle");
    return fail();
  }
  // The multi handle's wake-up socket pair is made without close-on-exec:
  // a program started later (the browser engine's helpers) would hold it.
  base::SetCloseOnExecOnAll();
  CURLMcode mc;
#define VX_MULTI_SET(opt, value, fatal)                                                       \
  if ((mc = curl_multi_setopt(multi_, opt, value)) != CURLM_OK) {                             \
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]curl_multi_setopt " #opt " failed", \
                   static_cast<int>(mc), curl_multi_strerror(mc));                            \
    if (fatal) return fail();                                                                 \
  }
  // These four are fatal: without the callbacks and their user pointer the loop would never learn
  // which sockets to watch or when to wake libcurl.
  VX_MULTI_SET(CURLMOPT_SOCKETFUNCTION, HandleSocket, true)
  VX_MULTI_SET(CURLMOPT_SOCKETDATA, this, true)
  VX_MULTI_SET(CURLMOPT_TIMERFUNCTION, StartTimeout, true)
  VX_MULTI_SET(CURLMOPT_TIMERDATA, this, true)
  if (limits) {
    // Tuning only, so an option libcurl refuses is logged and Init goes on. With two connections
    // per host, further transfers to that host share a multiplexed connection or wait inside
    // libcurl for a free one.
    VX_MULTI_SET(CURLMOPT_PIPELINING, 2L, false)
    VX_MULTI_SET(CURLMOPT_MAX_PIPELINE_LENGTH, 50L, false)
    VX_MULTI_SET(CURLMOPT_MAX_HOST_CONNECTIONS, 2L, false)
    VX_MULTI_SET(CURLMOPT_MAX_TOTAL_CONNECTIONS, 10L, false)
    VX_MULTI_SET(CURLMOPT_MAXCONNECTS, 4L, false)
  }
#undef VX_MULTI_SET

  if (share) {
    share_ = curl_share_init();
    // When no share handle can be made the engine still works, with share_ null and nothing
    // shared.
    if (share_ != nullptr) {
      CURLSHcode sc;
#define VX_SHARE_KIND(kind)                                                                   \
  if ((sc = curl_share_setopt(share_, CURLSHOPT_SHARE, kind)) != CURLSHE_OK)                  \
    base::LogWrite(LOG_LEVEL_ERROR,                                                           \
                   "[FETCH_INTERFACE]err[%d:%s]curl_share_setopt CURLSHOPT_SHARE " #kind " failed", \
                   static_cast<int>(sc), curl_share_strerror(sc));
      // A kind that this libcurl build cannot share is logged and skipped, while a failure to set
      // the lock callbacks below makes Init fail.
      VX_SHARE_KIND(CURL_LOCK_DATA_DNS)
      VX_SHARE_KIND(CURL_LOCK_DATA_SSL_SESSION)
      VX_SHARE_KIND(CURL_LOCK_DATA_CONNECT)
      VX_SHARE_KIND(CURL_LOCK_DATA_COOKIE)
#undef VX_SHARE_KIND
#define VX_SHARE_SET(opt, value)                                                              \
  if ((sc = curl_share_setopt(share_, opt, value)) != CURLSHE_OK) {                           \
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]curl_share_setopt " #opt " failed", \
                   static_cast<int>(sc), curl_share_strerror(sc));                            \
    return fail();                                                                            \
  }
      VX_SHARE_SET(CURLSHOPT_USERDATA, this)
      VX_SHARE_SET(CURLSHOPT_LOCKFUNC, OnShareLock)
      VX_SHARE_SET(CURLSHOPT_UNLOCKFUNC, OnShareUnLock)
#undef VX_SHARE_SET
    }
  }

  notic_ = std::move(notic);
  user_ = user;
  stopping_ = false;
  // Stored last, so that a thread which sees state 2 in Start also sees the loop, the multi handle
  // and notic_ complete.
  init_state_.store(2);
  return 0;
}

int32_t CHttpFrame::Start(bool wait) {
  if (init_state_.load() != 2) return -1;
  {
    // Held across the test and the creation, so two concurrent calls make one thread and the later
    // one returns 0.
    std::lock_guard<std::mutex> lock(thread_mutex_);
    if (thread_.joinable()) return 0;
    try {
      thread_ = std::thread(&CHttpFrame::FrameThread, this);
    } catch (const std::exception&) {
      base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]create FrameThread failed");
      return -1;
    }
  }
  if (wait) {
    std::unique_lock<std::mutex> lock(state_mutex_);
    // running_ is set by OnPrepare from inside the first loop iteration, not by the creation of
    // the thread. This wait has no time limit; WaitRunning is the bounded form.
    running_cv_.wait(lock, [this] { return running_; });
  }
  return 0;
}

bool CHttpFrame::WaitRunning(int32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(state_mutex_);
  // Zero or a negative timeout just tests the present state: -5 is treated as 0.
  return running_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
                              [this] { return running_; });
}

// The answer can be outdated as soon as the lock is released. It serves as an early refusal;
// Dispatch tests running_ again under the lock that also covers the queue.
bool CHttpFrame::IsRunning() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return running_;
}

// FrameThread stores its thread id before the loop runs and 0 when it is done, so 0 means that no
// loop thread exists.
bool CHttpFrame::IsLoopThread() const {
  int32_t tid = loop_tid_.load();
  return tid != 0 && tid == base::GetTid();
}

// Off the loop thread async makes no difference: the stop is signalled and the thread joined, so
// OnHttpStop and Uninit are over on return. On the loop thread async chooses between signalling
// and running OnStop at once, and the thread is detached because it cannot join itself.
int32_t CHttpFrame::Stop(bool async) {
  if (init_state_.load() != 2) return -1;
  bool on_loop = IsLoopThread();
  if (!on_loop || async) {
    // OnStop clears running_ under this mutex before it closes stop_async_, so while running_ is
    // true here the handle is still open for uv_async_send.
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!running_) return -1;
    int r = uv_async_send(&stop_async_);
    if (r != 0) {
      base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]uv_async_send failed while stop HttpFrame",
                     r, uv_strerror(r));
      return -1;
    }
  } else {
    if (!IsRunning()) return -1;
    OnStop();
  }
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    if (!thread_.joinable()) return 0;
    // Moved out under the lock but joined without it. A callback on the loop thread that calls
    // Stop takes thread_mutex_ too, and would deadlock against a join that held it. A second Stop
    // finds nothing joinable and returns 0.
    t = std::move(thread_);
  }
  if (on_loop) {
    t.detach();
  } else {
    t.join();
  }
  return 0;
}

// Test and insertion share one lock with OnStop, so an accepted record is either executed by
// OnReqAsync or handed to Discard. libuv may merge several sends into one wake-up, which is fine
// because OnReqAsync takes the whole list.
int32_t CHttpFrame::Dispatch(std::shared_ptr<AsynOperReq> req) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (!running_) return -1;
  m_AsynOperReqList.push_back(std::move(req));
  uv_async_send(&req_async_);
  return 0;
}

// Queues like Dispatch but has no result for the caller: when the loop is not running the record
// is logged and released, and its callback is not called from here.
void CHttpFrame::PostRecord(std::shared_ptr<AsynOperReq> req) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (!running_) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]loop stopped, operation[%d] dropped",
                   static_cast<int>(req->type));
    return;
  }
  m_AsynOperReqList.push_back(std::move(req));
  uv_async_send(&req_async_);
}

int32_t CHttpFrame::AddHttpReq(std::shared_ptr<IHttpHandleInterface> req, bool async,
                               HttpReqCallback cb, void* user) {
  auto handle = std::dynamic_pointer_cast<CHttpHandle>(req);
  // Null, or another implementation of the interface, fails the cast and is refused.
  if (!handle) return -1;
  if (!IsRunning()) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]Can not add http req now");
    return -1;
  }
  base::LogWrite(LOG_LEVEL_DEBUG, "[FETCH_INTERFACE]add http handle[%p] [%d]",
                 static_cast<void*>(handle.get()), async ? 1 : 0);
  handle->SetEngine(shared_from_this());
  auto rec = std::make_shared<AsynHttpReq>();
  rec->type = ASYN_OPER_ADD_REQ;
  rec->target = handle;
  rec->user = user;
  rec->cb = std::move(cb);
  // The direct path returns the operation's own result, whereas 0 from the queued path means only
  // that it was accepted; the outcome then comes through cb.
  if (IsLoopThread() && !async) return handle->Execute(rec, shared_from_this());
  int32_t r = Dispatch(rec);
  if (r != 0) base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]Can not add http req now");
  return r;
}

int32_t CHttpFrame::DelHttpReq(std::shared_ptr<IHttpHandleInterface> req, bool async,
                               HttpReqCallback cb, void* user) {
  auto handle = std::dynamic_pointer_cast<CHttpHandle>(req);
  if (!handle) return -1;
  auto rec = std::make_shared<AsynHttpReq>();
  rec->type = ASYN_OPER_DEL_REQ;
  rec->target = handle;
  rec->user = user;
  rec->cb = std::move(cb);
  // There is no IsRunning test before this, unlike in AddHttpReq, so a delete made on the loop
  // thread still works while the engine is stopping, for instance from OnHttpStop.
  if (IsLoopThread() && !async) return handle->Execute(rec, shared_from_this());
  if (Dispatch(rec) == 0) return 0;
  // The loop does not run, so nothing of the handle is in use there: a
  // request that was refused or left over is reset at once, or it would keep
  // itself alive for ever.
  if (handle->in_multi()) return -1;
  // With no loop to hand it to, the callback runs on the calling thread, before Reset.
  if (rec->cb) rec->cb(handle, user, 0);
  handle->Reset();
  return 0;
}

int32_t CHttpFrame::AddTimerReq(std::shared_ptr<ITimerHandleInterface> timer, bool async,
                                TimerReqCallback cb, void* user) {
  auto t = std::dynamic_pointer_cast<CTimerHandle>(timer);
  if (!t) return -1;
  bool direct = IsLoopThread() && !async;
  if (!IsRunning()) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]Can not add timer req now");
    return -1;
  }
  auto rec = std::make_shared<AsynTimerReq>();
  rec->type = ASYN_OPER_ADD_TIMER;
  rec->target = t;
  rec->user = user;
  rec->cb = std::move(cb);
  if (direct) return t->Execute(rec, shared_from_this());
  int32_t r = Dispatch(rec);
  if (r != 0) base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]Can not add timer req now");
  return r;
}

// Unlike DelHttpReq, a refused dispatch is final here and gives -1: OnStop closes the timers still
// in timers_ itself.
int32_t CHttpFrame::DelTimerReq(std::shared_ptr<ITimerHandleInterface> timer, bool async,
                                TimerReqCallback cb, void* user) {
  auto t = std::dynamic_pointer_cast<CTimerHandle>(timer);
  if (!t) return -1;
  auto rec = std::make_shared<AsynTimerReq>();
  rec->type = ASYN_OPER_DEL_TIMER;
  rec->target = t;
  rec->user = user;
  rec->cb = std::move(cb);
  if (IsLoopThread() && !async) return t->Execute(rec, shared_from_this());
  return Dispatch(rec);
}

void CHttpFrame::FrameThread() {
  // Keeps the engine alive until this function returns, even if the owner lets go of it in a
  // callback.
  std::shared_ptr<CHttpFrame> self = shared_from_this();
  base::LogWrite(LOG_LEVEL_DEBUG, "[FETCH_INTERFACE]FrameThread Start");
  base::SetThreadName("Http");
  // Set before the loop runs, so that IsLoopThread is already true in the first callback.
  loop_tid_.store(base::GetTid());
  uv_prepare_init(loop_.get(), &prepare_);
  prepare_.data = this;
  uv_prepare_start(&prepare_, OnPrepare);
  // Returns once no active handle is left. The two async handles keep an idle loop alive until
  // OnStop closes them.
  int r = uv_run(loop_.get(), UV_RUN_DEFAULT);
  if (r != 0) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]uv_run failed", r, uv_strerror(r));
    return;
  }
  size_t left;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    left = m_AsynOperReqList.size();
  }
  base::LogWrite(LOG_LEVEL_DEBUG, "[FETCH_INTERFACE]FrameThread Stop");
  base::LogWrite(LOG_LEVEL_DEBUG, "[FETCH_INTERFACE]m_AsynOperReqList size[%zu]", left);
  if (notic_) {
    // Moved out before the call, so the engine no longer holds the listener and a listener that
    // owns the engine forms no cycle. init_state_ is still 2 during OnHttpStop, so an Init made
    // from inside it is refused.
    auto notic = std::move(notic_);
    void* user = user_;
    notic_.reset();
    user_ = nullptr;
    notic->OnHttpStop(self, user);
  }
  // Requests their owners did not delete are reset here, so that no easy
  // handle outlives the engine's transfer machinery and none keeps itself
  // alive for ever.
  auto left_over = std::move(transfers_);
  transfers_.clear();
  for (const auto& h : left_over) h->Reset();
  left_over.clear();
  Uninit();
  // Cleared last, so that everything above, callbacks included, still counts as running on the
  // loop thread.
  loop_tid_.store(0);
}

void CHttpFrame::Uninit() {
  int32_t expected = 2;
  // Moving from 2 to 3 lets one caller do the teardown; any other returns at once.
  if (!init_state_.compare_exchange_strong(expected, 3)) return;
  if (share_ != nullptr) {
    // libcurl refuses to free a share that easy handles still use, so this belongs after the Reset
    // calls in FrameThread.
    CURLSHcode sc = curl_share_cleanup(share_);
    if (sc != CURLSHE_OK)
      base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]curl_share_cleanup failed",
                     static_cast<int>(sc), curl_share_strerror(sc));
    share_ = nullptr;
  }
  // Closing cached connections may still call HandleSocket, whose ClosePoll needs the loop, so the
  // multi handle goes before ReleaseLoop.
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  ReleaseLoop();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    m_AsynOperReqList.clear();
  }
  init_state_.store(0);
}

void CHttpFrame::ReleaseLoop() {
  if (!loop_) return;
  CloseIfOpen(&curl_timer_);
  CloseIfOpen(&stop_async_);
  CloseIfOpen(&req_async_);
  CloseIfOpen(&prepare_);
  // Let the close callbacks run, then the loop can be closed.
  uv_run(loop_.get(), UV_RUN_NOWAIT);
  // Fails with UV_EBUSY while a handle is still open, which is why the close callbacks are run
  // first.
  int r = uv_loop_close(loop_.get());
  if (r != 0)
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]uv_loop_close failed", r, uv_strerror(r));
  else
    loop_.reset();
  stop_async_ = {};
  curl_timer_ = {};
  req_async_ = {};
  prepare_ = {};
}

// Fires in the first loop iteration, which proves that the loop really runs, then stops itself
// because one notification is enough.
void CHttpFrame::OnPrepare(uv_prepare_t* h) {
  auto* self = static_cast<CHttpFrame*>(h->data);
  {
    std::lock_guard<std::mutex> lock(self->state_mutex_);
    self->running_ = true;
  }
  self->running_cv_.notify_all();
  uv_prepare_stop(h);
}

void CHttpFrame::OnStopAsync(uv_async_t* h) {
  auto* self = h != nullptr ? static_cast<CHttpFrame*>(h->data) : nullptr;
  if (self == nullptr) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]OnStop Get NULL rAsync or data");
    return;
  }
  self->OnStop();
}

// Shuts down on the loop thread in a fixed order: refuse new records, settle the queued ones, take
// out transfers, close polls and timers, then close the engine's own handles so that uv_run can
// return.
void CHttpFrame::OnStop() {
  base::LogWrite(LOG_LEVEL_DEBUG, "[FETCH_INTERFACE]%s", "fetch_interface::CHttpFrame::OnStop");
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // A stop signal may still arrive after Stop has already run this directly; the second pass
    // ends here.
    if (!running_ && stopping_) return;
    running_ = false;
    // Records that Discard accepts are dropped, the rest stay for OnReqAsync below. Discard runs
    // under state_mutex_, so it must not call Dispatch, PostRecord or IsRunning, which lock it
    // again.
    for (auto it = m_AsynOperReqList.begin(); it != m_AsynOperReqList.end();) {
      if ((*it)->target && (*it)->target->Discard(*it))
        it = m_AsynOperReqList.erase(it);
      else
        ++it;
    }
  }
  // Runs before stopping_ is set, so HandleSocket and StartTimeout still serve libcurl if one of
  // these records makes it call them.
  OnReqAsync();
  stopping_ = true;

  // End what is left, so that the loop can finish: a stalled transfer would
  // otherwise keep it (and a joining Stop) waiting for ever once the libcurl
  // timer is gone. No OnHttpFinish is made for these transfers.
  std::vector<std::shared_ptr<CHttpHandle>> running;
  // The handles stay in transfers_ after leaving the multi handle; FrameThread resets them once
  // the loop has ended.
  for (const auto& h : transfers_)
    if (h->in_multi()) running.push_back(h);
  for (const auto& h : running) {
    h->set_in_multi(false);
    CURLMcode mc = curl_multi_remove_handle(multi_, h->easy());
    if (mc != CURLM_OK)
      base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]curl_multi_remove_handle failed while OnStop",
                     static_cast<int>(mc), curl_multi_strerror(mc));
  }
  // A copy, because ClosePoll erases from polls_ during the walk.
  std::vector<CurlPollContext*> polls(polls_.begin(), polls_.end());
  for (auto* ctx : polls) {
    // Makes libcurl forget the context, so a later CURL_POLL_REMOVE for this socket arrives with a
    // null pointer and is ignored instead of reaching freed memory.
    curl_multi_assign(multi_, ctx->sock, nullptr);
    ClosePoll(ctx);
  }
  std::vector<CTimerHandle*> timers(timers_.begin(), timers_.end());
  for (auto* t : timers) t->CloseOnLoop();

  // uv_close on a handle already closing is an error, hence the test before each. With these
  // closed nothing keeps the loop alive.
  if (!IsClosing(&curl_timer_)) uv_close(reinterpret_cast<uv_handle_t*>(&curl_timer_), nullptr);
  if (!IsClosing(&stop_async_)) uv_close(reinterpret_cast<uv_handle_t*>(&stop_async_), nullptr);
  if (!IsClosing(&req_async_)) uv_close(reinterpret_cast<uv_handle_t*>(&req_async_), nullptr);
  if (!IsClosing(&prepare_)) uv_close(reinterpret_cast<uv_handle_t*>(&prepare_), nullptr);
}

void CHttpFrame::OnReqAsyncCb(uv_async_t* h) { static_cast<CHttpFrame*>(h->data)->OnReqAsync(); }

void CHttpFrame::OnReqAsync() {
  std::list<std::shared_ptr<AsynOperReq>> local;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // The list is swapped out and executed without the lock, so a callback can queue further
    // operations without deadlock; those land in the emptied list and trigger another wake-up.
    local.swap(m_AsynOperReqList);
  }
  auto self = shared_from_this();
  for (auto& rec : local)
    if (rec->target) rec->target->Execute(rec, self);
}

int CHttpFrame::HandleSocket(CURL* /*easy*/, curl_socket_t s, int action, void* userp, void* socketp) {
  auto* self = static_cast<CHttpFrame*>(userp);
  if (self == nullptr) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]HandleSocket get null userdata");
    return 0;
  }
  // Null on the first call for a socket. curl_multi_assign below stores the context in libcurl,
  // which passes it back on later calls.
  auto* ctx = static_cast<CurlPollContext*>(socketp);
  switch (action) {
    case CURL_POLL_IN:
    case CURL_POLL_OUT:
    case CURL_POLL_INOUT: {
      if (ctx == nullptr) {
        if (!self->loop_ || self->stopping_) return 0;
        // A socket libcurl did not open through us: the read end of its name
        // lookup's socket pair, made without close-on-exec, as is the other end.
        base::SetCloseOnExecOnAllIfLacking(s);
        ctx = new CurlPollContext{};
        ctx->sock = s;
        ctx->frame = self;
        int r = uv_poll_init_socket(self->loop_.get(), &ctx->poll, s);
        if (r != 0) {
          base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]uv_poll_init_socket failed", r,
                         uv_strerror(r));
          // libuv did not take the handle, so it is freed directly rather than through uv_close.
          delete ctx;
          return -1;
        }
        ctx->poll.data = ctx;
        self->polls_.insert(ctx);
      }
      CURLMcode mc = curl_multi_assign(self->multi_, s, ctx);
      if (mc != CURLM_OK) {
        base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]curl_multi_assign failed while OnHandleSocket",
                       static_cast<int>(mc), curl_multi_strerror(mc));
        return -1;
      }
      int events = 0;
      // CURL_POLL_IN gives readable, CURL_POLL_OUT writable, and CURL_POLL_INOUT passes both
      // tests.
      if (action != CURL_POLL_OUT) events |= UV_READABLE;
      if (action != CURL_POLL_IN) events |= UV_WRITABLE;
      // Starting a poll that is already active replaces its event mask, so a change from reading
      // to writing needs no stop first.
      uv_poll_start(&ctx->poll, events, CurlPerform);
      break;
    }
    case CURL_POLL_REMOVE:
      if (ctx != nullptr) {
        self->ClosePoll(ctx);
        curl_multi_assign(self->multi_, s, nullptr);
      }
      break;
    default:
      base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]HandleSocket Get default Action[%d]", action);
  }
  return 0;
}

// Ends the watch at once but leaves the memory to OnPollClose, since libuv uses the handle until
// its close callback. libuv also wants polling stopped before the descriptor is closed, which
// libcurl does after CURL_POLL_REMOVE.
void CHttpFrame::ClosePoll(CurlPollContext* ctx) {
  polls_.erase(ctx);
  uv_poll_stop(&ctx->poll);
  if (!IsClosing(&ctx->poll)) uv_close(reinterpret_cast<uv_handle_t*>(&ctx->poll), OnPollClose);
}

void CHttpFrame::OnPollClose(uv_handle_t* h) { delete static_cast<CurlPollContext*>(h->data); }

int CHttpFrame::StartTimeout(CURLM* /*multi*/, long timeout_ms, void* userp) {
  auto* self = static_cast<CHttpFrame*>(userp);
  if (self == nullptr) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]StartTimeout get null userdata");
    return 0;
  }
  if (self->stopping_ || IsClosing(&self->curl_timer_)) return 0;
  // libcurl keeps one deadline, and each call replaces the previous one; a negative value cancels
  // it. 250 arms a single shot in 250 ms and 0 becomes 1 ms. The work is left to OnTimeout because
  // libcurl must not be re-entered from this callback.
  if (timeout_ms < 0) {
    uv_timer_stop(&self->curl_timer_);
  } else {
    uv_timer_start(&self->curl_timer_, OnTimeout, timeout_ms == 0 ? 1 : static_cast<uint64_t>(timeout_ms), 0);
  }
  return 0;
}

void CHttpFrame::OnTimeout(uv_timer_t* h) {
  auto* self = static_cast<CHttpFrame*>(h->data);
  int running = 0;
  // Lets libcurl handle whatever has expired, which includes starting newly added transfers.
  CURLMcode mc = curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  if (mc != CURLM_OK)
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]curl_multi_socket_action failed while OnTimeout",
                   static_cast<int>(mc), curl_multi_strerror(mc));
  // A transfer can end by time-out without any socket event, so results are collected here as well
  // as in CurlPerform.
  self->CheckMultiInfo();
}

void CHttpFrame::CurlPerform(uv_poll_t* h, int status, int events) {
  auto* ctx = static_cast<CurlPollContext*>(h->data);
  CHttpFrame* self = ctx->frame;
  int flags = 0;
  if (events & UV_READABLE) flags |= CURL_CSELECT_IN;
  if (events & UV_WRITABLE) flags |= CURL_CSELECT_OUT;
  // A failed poll is passed on as a socket error, so that libcurl ends the transfer rather than
  // wait for an event.
  if (status < 0) flags |= CURL_CSELECT_ERR;
  int running = 0;
  // This may re-enter HandleSocket and close ctx, but the memory stays valid until OnPollClose
  // runs later in the loop.
  CURLMcode mc = curl_multi_socket_action(self->multi_, ctx->sock, flags, &running);
  if (mc != CURLM_OK)
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]curl_multi_socket_action failed while CurlPerform",
                   static_cast<int>(mc), curl_multi_strerror(mc));
  self->CheckMultiInfo();
}

void CHttpFrame::CheckMultiInfo() {
  int pending = 0;
  CURLMsg* msg;
  while (multi_ != nullptr && (msg = curl_multi_info_read(multi_, &pending)) != nullptr) {
    if (msg->msg != CURLMSG_DONE) {
      base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]CheckMultiInfo get default message[%d]",
                     static_cast<int>(msg->msg));
      continue;
    }
    // Copied first, because the message that msg points to does not survive
    // curl_multi_remove_handle.
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    CURLMcode mc = curl_multi_remove_handle(multi_, easy);
    if (mc != CURLM_OK)
      base::LogWrite(LOG_LEVEL_ERROR,
                     "[FETCH_INTERFACE]err[%d:%s]curl_multi_remove_handle failed while CheckMultiInfo",
                     static_cast<int>(mc), curl_multi_strerror(mc));
    // WebSocket transfers get no OnHttpFinish from here. Both spellings are compared because
    // libcurl may report the scheme in upper or lower case.
    char* scheme = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme != nullptr &&
        (std::string(scheme) == "ws" || std::string(scheme) == "wss" || std::string(scheme) == "WS" ||
         std::string(scheme) == "WSS"))
      continue;
    char* url = nullptr;
    CURLcode ec = curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    if (ec != CURLE_OK)
      base::LogWrite(LOG_LEVEL_ERROR,
                     "[FETCH_INTERFACE]err[%d:%s]curl_easy_getinfo CURLINFO_EFFECTIVE_URL failed while FinishHttpReq",
                     static_cast<int>(ec), curl_easy_strerror(ec));
    base::LogWrite(result == CURLE_OK ? LOG_LEVEL_DEBUG : LOG_LEVEL_ERROR,
                   "[FETCH_INTERFACE]%s DONE result[%d:%s]", UrlForLog(url ? url : "").c_str(),
                   static_cast<int>(result), curl_easy_strerror(result));
    FinishHttpReq(easy, result);
  }
}

void CHttpFrame::FinishHttpReq(CURL* easy, CURLcode result) {
  char* priv = nullptr;
  CURLcode ec = curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
  if (ec != CURLE_OK || priv == nullptr) {
    base::LogWrite(LOG_LEVEL_ERROR,
                   "[FETCH_INTERFACE]err[%d:%s]curl_easy_getinfo CURLINFO_PRIVATE failed while FinishHttpReq",
                   static_cast<int>(ec), curl_easy_strerror(ec));
    return;
  }
  // The private pointer leads to a shared_ptr; copying it keeps the handle alive even if
  // OnHttpFinish deletes the request.
  std::shared_ptr<CHttpHandle> handle = *reinterpret_cast<std::shared_ptr<CHttpHandle>*>(priv);
  if (!handle) return;
  // Cleared before the callback, so that code called from OnHttpFinish sees the request as out of
  // the multi handle.
  handle->set_in_multi(false);
  auto notic = handle->notic();
  if (notic) notic->OnHttpFinish(handle, result == CURLE_OK ? 0 : -2, handle->GetUser());
}

void CHttpFrame::OnShareLock(CURL* /*easy*/, curl_lock_data data, curl_lock_access /*access*/, void* userp) {
  auto* self = static_cast<CHttpFrame*>(userp);
  if (self == nullptr) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]OnShareLock get null userdata");
    return;
  }
  // Each kind of shared data has its own mutex, so a DNS lookup does not block cookies. The access
  // mode is ignored: shared access locks exclusively as well. The range test guards the array
  // index.
  if (data >= 0 && data < 8) self->share_locks_[data].lock();
}

void CHttpFrame::OnShareUnLock(CURL* /*easy*/, curl_lock_data data, void* userp) {
  auto* self = static_cast<CHttpFrame*>(userp);
  if (self == nullptr) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]OnShareUnLock get null userdata");
    return;
  }
  // Uses the same range test as OnShareLock, so a kind that was not locked is not unlocked either.
  if (data >= 0 && data < 8) self->share_locks_[data].unlock();
}

}  // namespace fetch_interface
