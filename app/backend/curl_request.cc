/*
 * Runs one blocking HTTP transfer that other threads can break off. Get, GetToSink and Post
 * prepare an easy handle and pass it to Perform, which sets the common options and drives it on a
 * private multi handle. Meanwhile libcurl calls OnProgress for cancellation, time rules and
 * progress, and ToBody or ToSink with the reply. These end the transfer through their return
 * values and leave the reason in stalled_ or too_large_, from which Perform settles the outcome.
 */
#include "app/backend/curl_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "app/core/app_config.h"
#include "app/core/text_util.h"
#include "sdk/base/base.h"
#include "sdk/base/curl_close_on_exec.h"

namespace {

constexpr size_t kUploadPiece = 4096;
// The stall rule's samples of the bytes moved: one at most this often.
constexpr int64_t kSampleMs = 250;

// Every transfer runs on a multi handle of its own, so that abortAll can
// wake its wait at once (curl_multi_wakeup) instead of at the next
// progress call.
std::mutex g_mutex;
// Holds a multi handle only while it is alive: Perform erases it under g_mutex before
// curl_multi_cleanup, so abortAll cannot wake a freed one.
std::set<CURLM*> g_running;
bool g_aborted = false;

size_t DropHeader(char*, size_t size, size_t count, void*) { return size * count; }

bool Aborted() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_aborted;
}

}  // namespace

void TransferCancel::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool TransferCancel::cancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

// Testing the flag and storing the handle under one lock leaves no gap: a cancel() comes either
// before, and the transfer is refused, or after, and finds a handle to wake.
bool TransferCancel::Attach(void* multi) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return false;
  multi_ = multi;
  return true;
}

void TransferCancel::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  multi_ = nullptr;
}

CurlRequest::CurlRequest(const std::wstring& userAgent, ProgressCallback progress)
    : user_agent_(userAgent), progress_(std::move(progress)) {}

CurlRequest::~CurlRequest() = default;

void CurlRequest::abortAll() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Set under the lock that Perform takes to register, so a transfer either sees the flag and does
  // not start or is already in g_running and gets woken.
  g_aborted = true;
  for (CURLM* multi : g_running) curl_multi_wakeup(multi);
}

void CurlRequest::allowTransfers() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_aborted = false;
}

size_t CurlRequest::ReadBody(char* buffer, size_t size, size_t count, void* state) {
  auto* upload = static_cast<Upload*>(state);
  size_t room = std::min(size * count, kUploadPiece);
  size_t left = upload->data->size() - upload->offset;
  // A body of 10000 bytes read into 16384-byte buffers goes out as 4096, 4096 and 1808 bytes; a
  // further call returns 0, which libcurl takes as the end.
  size_t n = std::min(room, left);
  if (n > 0) {
    std::copy_n(upload->data->data() + upload->offset, n, buffer);
    upload->offset += n;
  }
  return n;
}

int CurlRequest::NextPercent(long long total, long long now, int& last) {
  if (total <= 0) return -1;
  // The fraction is cut off: 1000 of 3000 bytes gives 33, and 1010 gives 33 again, so that call
  // returns -1.
  int p = static_cast<int>(static_cast<double>(now) / static_cast<double>(total) * 100.0);
  if (p == last) return -1;
  last = p;
  return p;
}

int64_t CurlRequest::Now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The bound comes first because it holds in both phases; whether body bytes have arrived then
// decides between the answer wait and the stall rule.
bool CurlRequest::Overdue(long long received, long long sent) {
  const int64_t now = Now();
  if (bound_s_ > 0 && now - started_at_ >= static_cast<int64_t>(bound_s_) * 1000) return true;
  // Before the answer's first byte the service takes in the request and
  // works out its answer: the wait for it has its own limit.
  if (received == 0) return answer_wait_s_ > 0 && now - started_at_ >= static_cast<int64_t>(answer_wait_s_) * 1000;
  if (stall_timeout_s_ <= 0) return false;
  const long long moved = received + sent;
  // Sampling begins with the first body byte, so the wait for the answer is in no stall window.
  // Bytes uploaded before are part of the first sample and cancel out in the difference.
  if (moved_samples_.empty() || now - moved_samples_.back().first >= kSampleMs)
    moved_samples_.emplace_back(now, moved);
  // The latest sample at least one window old: what moved since then moved
  // within a stretch of at least the window.
  const int64_t windowMs = static_cast<int64_t>(stall_timeout_s_) * 1000;
  while (moved_samples_.size() >= 2 && now - moved_samples_[1].first >= windowMs) moved_samples_.pop_front();
  // No verdict until the oldest kept sample is a whole window old. With 60 s and a floor of 1024,
  // 5000 bytes moved at 0 ms and 5900 at 60000 ms differ by 900, which ends the transfer.
  if (now - moved_samples_.front().first < windowMs) return false;
  return moved - moved_samples_.front().second < stall_floor_;
}

// A non-zero return makes libcurl end with CURLE_ABORTED_BY_CALLBACK. Cancellation is looked at
// first and returns without setting stalled_, so Perform can tell it from a broken time rule,
// which it reports as a time-out.
int CurlRequest::OnProgress(void* self, long long dltotal, long long dlnow, long long, long long ulnow) {
  auto* request = static_cast<CurlRequest*>(self);
  if (request->cancel_ && request->cancel_->cancelled()) return 1;
  const long long moved = dlnow + ulnow;
  if (request->activity_ && moved > request->last_moved_) request->activity_();
  request->last_moved_ = std::max(request->last_moved_, moved);
  if (request->SlowRules() && request->Overdue(dlnow, ulnow)) {
    request->stalled_ = true;
    return 1;
  }
  if (request->progress_) {
    int p = NextPercent(dltotal, dlnow, request->last_percent_);
    if (p >= 0) request->progress_(p);
  }
  if (request->byte_progress_ && dlnow > request->last_received_) {
    request->last_received_ = dlnow;
    request->byte_progress_(dlnow, dltotal > 0 ? dltotal : -1);
  }
  return 0;
}

size_t CurlRequest::ToBody(char* data, size_t size, size_t count, void* self) {
  auto* request = static_cast<CurlRequest*>(self);
  const size_t n = size * count;
  if (request->body_->size() + n > request->body_limit_) {
    // Ending here keeps a huge or endless reply from growing the process;
    // what arrived so far is of no use.
    request->too_large_ = true;
    std::string().swap(*request->body_);
    return 0;
  }
  std::string& body = *request->body_;
  // With a bound of 8 MiB and a full capacity of 5 MiB, doubling would ask for 10 MiB and is held
  // to 8. The limit test above ensures that this piece still fits.
  if (body.size() + n > body.capacity()) {
    // Grown by doubling as append would, but never past the bound: a
    // body near it must not take twice its size.
    body.reserve(std::min(std::max(body.capacity() * 2, body.size() + n), request->body_limit_));
  }
  body.append(data, n);
  return n;
}

size_t CurlRequest::ToSink(char* data, size_t size, size_t count, void* self) {
  auto* request = static_cast<CurlRequest*>(self);
  if (request->sink_limit_ > 0) {
    // Counted before the hand-over, so a piece that crosses the limit is refused whole: with a
    // limit of 1000 and 900 taken, a piece of 200 makes 1100 and is not passed on.
    request->sunk_ += size * count;
    if (request->sunk_ > request->sink_limit_) {
      request->too_large_ = true;
      return 0;
    }
  }
  long status = 0;
  curl_easy_getinfo(static_cast<CURL*>(request->easy_), CURLINFO_RESPONSE_CODE, &status);
  // Anything but the whole piece makes libcurl end with CURLE_WRITE_ERROR.
  return request->sink_(data, size * count, status) ? size * count : 0;
}

void CurlRequest::EnableProgress(void* handle) {
  CURL* easy = static_cast<CURL*>(handle);
  if (!progress_ && !byte_progress_ && !cancel_ && !activity_ && !SlowRules()) return;
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &CurlRequest::OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
}

void* CurlRequest::NewGet(long connectTimeoutS, long totalTimeoutS) {
  CURL* easy = curl_easy_init();
  if (!easy) return nullptr;
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connectTimeoutS);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, totalTimeoutS);
  EnableProgress(easy);
  return easy;
}

int CurlRequest::Get(const std::wstring& url, const std::vector<std::wstring>& headers, std::string& body,
                     long connectTimeoutS, long totalTimeoutS) {
  void* easy = NewGet(connectTimeoutS, totalTimeoutS);
  if (!easy) return CURLE_FAILED_INIT;
  return Perform(easy, url, headers, body);
}

int CurlRequest::GetToSink(const std::wstring& url, const std::vector<std::wstring>& headers, BodySink sink,
                           long connectTimeoutS, long totalTimeoutS) {
  void* easy = NewGet(connectTimeoutS, totalTimeoutS);
  if (!easy) return CURLE_FAILED_INIT;
  // Perform chooses ToSink or ToBody by whether sink_ is set; clearing it afterwards lets a later
  // Get on this object collect in memory again.
  sink_ = std::move(sink);
  std::string unused;
  int result = Perform(easy, url, headers, unused);
  sink_ = nullptr;
  return result;
}

int CurlRequest::Post(const std::wstring& url, const std::vector<std::wstring>& headers, const std::string& data,
                      std::string& body) {
  CURL* easy = curl_easy_init();
  if (!easy) return CURLE_FAILED_INIT;
  Upload upload{&data, 0};
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
  // 0 switches libcurl's total time-out off and leaves the limits to Overdue; otherwise a large
  // upload that still moves would be cut at 30 s.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, SlowRules() ? 0L : 30L);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &CurlRequest::ReadBody);
  curl_easy_setopt(easy, CURLOPT_READDATA, &upload);
  // The percentage callback reports downloads of a GET only.
  ProgressCallback percent = std::move(progress_);
  EnableProgress(easy);
  int result = Perform(easy, url, headers, body);
  progress_ = std::move(percent);
  return result;
}

// Takes over the easy handle and frees it, so callers must not touch it afterwards. The multi
// handle is registered for abortAll first, then with the cancel object, and is withdrawn from both
// before its cleanup.
int CurlRequest::Perform(void* handle, const std::wstring& url, const std::vector<std::wstring>& headers,
                         std::string& body) {
  CURL* easy = static_cast<CURL*>(handle);
  status_ = 0;
  too_large_ = false;
  std::string url8 = wideToUtf8(url);
  curl_easy_setopt(easy, CURLOPT_URL, url8.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  easy_ = easy;
  last_received_ = 0;
  last_moved_ = 0;
  stalled_ = false;
  moved_samples_.clear();
  if (SlowRules()) started_at_ = Now();
  if (sink_) {
    sunk_ = 0;
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlRequest::ToSink);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (sink_limit_ > 0)
      curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink_limit_));
  } else {
    body_ = &body;
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlRequest::ToBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // A reply that announces its length fails before any of it is read.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body_limit_));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &DropHeader);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &base::OpenCloseOnExecSocket);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The extra CA replaces libcurl's bundle file while its CA folder (the
  // system store) stays, so both are trusted.
  std::string ca = AppConfig::getInstance().getCaFile();
  if (!ca.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());

  curl_slist* list = nullptr;
  for (const std::wstring& line : headers) list = curl_slist_append(list, wideToUtf8(line).c_str());
  // libcurl keeps this pointer without copying the list, so the list is freed only after the easy
  // handle is gone.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  int result = CURLE_OK;
  CURLM* multi = curl_multi_init();
  // Its wake-up socket pair is made without close-on-exec.
  if (multi) base::SetCloseOnExecOnAll();
  bool registered = false;
  if (!multi) {
    result = CURLE_FAILED_INIT;
  } else {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_aborted) {
      result = CURLE_ABORTED_BY_CALLBACK;
    } else {
      g_running.insert(multi);
      registered = true;
    }
  }
  if (registered && cancel_ && !cancel_->Attach(multi)) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_running.erase(multi);
    registered = false;
    result = CURLE_ABORTED_BY_CALLBACK;
  }
  if (registered) {
    curl_multi_add_handle(multi, easy);
    int running = 1;
    bool done = false;
    while (!done) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      base::CloseOnExecWhileLookingUp(multi);
      if (running == 0) {
        done = true;
        break;
      }
      // A wake-up sent before the wait starts still ends it at once. The limit of 1000 ms brings
      // the loop back to curl_multi_perform, and so to OnProgress, even when nothing arrives.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (Aborted() || (cancel_ && cancel_->cancelled())) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
    }
    if (done) {
      int queued = 0;
      // curl_multi_perform tells only how the multi handle fares; the transfer's own code is in
      // this message, which has to be read before the easy handle is removed.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }
    if (cancel_) cancel_->Detach();
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_running.erase(multi);
    }
    curl_multi_remove_handle(multi, easy);
  }
  if (multi) curl_multi_cleanup(multi);
  long status = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) status_ = status;
  // libcurl can give this code from the announced length alone, before ToBody or ToSink has seen a
  // byte and could set the flag.
  if (result == CURLE_FILESIZE_EXCEEDED) too_large_ = true;
  // Ended by a rule of a slow transfer: told as libcurl tells a time-out.
  if (stalled_ && result == CURLE_ABORTED_BY_CALLBACK) result = CURLE_OPERATION_TIMEDOUT;
  if (too_large_) body.clear();
  curl_easy_cleanup(easy);
  easy_ = nullptr;
  body_ = nullptr;
  curl_slist_free_all(list);
  return result;
}
