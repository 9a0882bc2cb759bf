// One blocking HTTP transfer over libcurl: a GET or a POST of a body with
// the caller's header lines, the reply body collected in memory (bounded,
// see setBodyLimit) or handed to a sink, optional download progress.
//
// Safe settings, whoever creates it:
//  * only http:// and https:// addresses are fetched (any other scheme
//    fails with CURLE_UNSUPPORTED_PROTOCOL);
//  * TLS peers and host names are verified against the system store plus
//    the extra CA file of AppConfig::getCaFile (VANTORIX_CA_FILE);
//  * redirects are not followed; their own body is the reply.
// The result is libcurl's code: 0 when the transfer completed, whatever the
// HTTP status (httpStatus() tells it); CURLE_FAILED_INIT when no handle
// could be made; CURLE_ABORTED_BY_CALLBACK after abortAll.
//
// Threads: one object, one transfer, on the thread that made it; the
// progress callbacks and the body sink run on that thread during the
// transfer. abortAll and TransferCancel::cancel may be called from any
// thread. curl_global_init must have run before the
// first transfer (the program does it before any thread starts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Ends one transfer from any thread: the transfer it is given to
// (CurlRequest::setCancel) stops at once with CURLE_ABORTED_BY_CALLBACK,
// and one that has not started yet never starts. Shared between the thread
// that cancels and the thread that transfers.
class TransferCancel {
 public:
  void cancel();
  bool cancelled() const;

 private:
  friend class CurlRequest;
  // False when already cancelled; otherwise cancel() wakes this transfer.
  bool Attach(void* multi);
  void Detach();

  mutable std::mutex mutex_;
  void* multi_ = nullptr;
  bool cancelled_ = false;
};

class CurlRequest {
 public:
  using ProgressCallback = std::function<void(int percent)>;
  // Received and expected byte counts (expected -1 while unknown), each
  // time the received count has grown.
  using ByteProgressCallback = std::function<void(long long received, long long total)>;
  // Takes the body piece by piece with the reply's HTTP status; false ends
  // the transfer (CURLE_WRITE_ERROR).
  using BodySink = std::function<bool(const char* data, size_t size, long status)>;

  // The user-agent line is kept but never sent (no User-Agent goes out).
  CurlRequest(const std::wstring& userAgent, ProgressCallback progress);
  ~CurlRequest();
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;

  // A total time-out of 0 sets none (see setStallTimeout and the others).
  int Get(const std::wstring& url, const std::vector<std::wstring>& headers, std::string& body,
          long connectTimeoutS, long totalTimeoutS);
  // A GET whose body goes to the sink instead of memory.
  int GetToSink(const std::wstring& url, const std::vector<std::wstring>& headers, BodySink sink,
                long connectTimeoutS, long totalTimeoutS);
  // Connect and total time-outs of 30 s; no total time-out under the rules
  // of a slow transfer (setStallTimeout and the others).
  int Post(const std::wstring& url, const std::vector<std::wstring>& headers, const std::string& data,
           std::string& body);

  // Set before the transfer.
  void setByteProgress(ByteProgressCallback progress) { byte_progress_ = std::move(progress); }
  void setCancel(std::shared_ptr<TransferCancel> cancel) { cancel_ = std::move(cancel); }
  // The rules of a transfer too large for a total time-out on a slow link,
  // in seconds (0: no such rule). Each ends the transfer as a time-out
  // (CURLE_OPERATION_TIMEDOUT, stalled() true):
  //  * the answer wait: a transfer whose answer has not begun (no byte of
  //    its body) this long after it began ends. The service may take long
  //    to take in a large request and work out its answer, and a request
  //    that sits whole in the socket buffers shows nothing of it, so no
  //    stall is looked for meanwhile;
  //  * the stall rule, once the answer has begun: a transfer that has moved
  //    (sent and received together) fewer than the floor's bytes over the
  //    last this many seconds ends. A sender that trickles a few bytes now
  //    and then cannot hold it open: what counts is the sum over the whole
  //    stretch, not a rate averaged over a few seconds;
  //  * the bound: the transfer ends once this long has passed since it
  //    began, however its bytes move.
  void setAnswerWait(long seconds) { answer_wait_s_ = seconds; }
  void setStallTimeout(long seconds) { stall_timeout_s_ = seconds; }
  void setTransferBound(long seconds) { bound_s_ = seconds; }
  static constexpr long long kDefaultStallFloor = 1024;
  void setStallFloor(long long bytes) { stall_floor_ = bytes; }
  bool stalled() const { return stalled_; }
  // Each time bytes have moved either way, on the transfer's thread (a
  // sign of life for whoever waits on the transfer).
  void setActivity(std::function<void()> activity) { activity_ = std::move(activity); }
  // The clock of those rules in ms (steady); tests put their own.
  void setClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

  // A body collected in memory is bounded: once a reply announces or
  // reaches more than this many bytes the transfer ends (CURLE_WRITE_ERROR
  // or CURLE_FILESIZE_EXCEEDED) and bodyTooLarge() is true; what arrived is
  // dropped. Bodies handed to a sink are bounded only when setSinkLimit
  // asks for it, in the same way (the sink sees no byte past the bound).
  static constexpr size_t kDefaultBodyLimit = size_t(8) << 20;
  void setBodyLimit(size_t bytes) { body_limit_ = bytes; }
  void setSinkLimit(size_t bytes) { sink_limit_ = bytes; }
  bool bodyTooLarge() const { return too_large_; }

  // The HTTP status of the last transfer (0 when none arrived).
  long httpStatus() const { return status_; }

  // Ends every running transfer at once (their result is
  // CURLE_ABORTED_BY_CALLBACK) and refuses every later one, until
  // allowTransfers. Part of the shutdown sequence.
  static void abortAll();
  static void allowTransfers();

  // The upload state of a POST and the read function that hands libcurl
  // the body in pieces of at most 4096 bytes.
  struct Upload {
    const std::string* data = nullptr;
    size_t offset = 0;
  };
  static size_t ReadBody(char* buffer, size_t size, size_t count, void* upload);

  // The progress rule: from the expected and received byte counts, the
  // percentage to report, or -1 when nothing is to be reported (unknown
  // total, or the same percentage as last time). Updates `last`.
  static int NextPercent(long long total, long long now, int& last);

 private:
  int Perform(void* easy, const std::wstring& url, const std::vector<std::wstring>& headers, std::string& body);
  static int OnProgress(void* self, long long dltotal, long long dlnow, long long ultotal, long long ulnow);
  static size_t ToSink(char* data, size_t size, size_t count, void* self);
  void EnableProgress(void* easy);
  // The rules of a slow transfer at one progress call: true when one ends
  // the transfer.
  bool SlowRules() const { return answer_wait_s_ > 0 || stall_timeout_s_ > 0 || bound_s_ > 0; }
  bool Overdue(long long received, long long sent);
  int64_t Now() const;
  // A GET handle with the two time limits and the progress hook; null when
  // libcurl cannot make one.
  void* NewGet(long connectTimeoutS, long totalTimeoutS);

  static size_t ToBody(char* data, size_t size, size_t count, void* self);

  long answer_wait_s_ = 0;
  long stall_timeout_s_ = 0;
  long bound_s_ = 0;
  long long stall_floor_ = kDefaultStallFloor;
  bool stalled_ = false;
  int64_t started_at_ = 0;
  // (time, bytes moved by then) since the answer began, a sample at most
  // every kSampleMs, none older than needed to look back one stall window.
  std::deque<std::pair<int64_t, long long>> moved_samples_;
  long long last_moved_ = 0;
  std::function<void()> activity_;
  std::function<int64_t()> clock_;
  size_t body_limit_ = kDefaultBodyLimit;
  size_t sink_limit_ = 0;  // 0: none
  size_t sunk_ = 0;        // bytes handed to the sink
  bool too_large_ = false;
  std::string* body_ = nullptr;  // during an in-memory transfer
  int last_percent_ = -1;
  long long last_received_ = 0;
  ByteProgressCallback byte_progress_;
  BodySink sink_;
  std::shared_ptr<TransferCancel> cancel_;
  void* easy_ = nullptr;  // during a transfer
  std::wstring user_agent_;
  ProgressCallback progress_;
  long status_ = 0;
};
