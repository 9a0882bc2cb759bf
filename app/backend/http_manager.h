// The program's one gateway to the service's REST API and to plain
// downloads.
//
// Every asynchronous call copies what it is given into a closure, picks a
// numbered worker thread for it and returns at once; on that thread it makes
// one transfer (CurlRequest), reads the reply envelope {"code","msg","data"}
// and calls the caller's success or error callback there. Callers that touch
// a window post onward to thread 0 themselves.
//
// Routing (on the posting thread): the own-thread flag goes to 5; URLs
// containing "/api/user/login" to 9, "/api/userEquipment/list" to 10,
// "/api/userEquipment/getEquipmentOperateInfo" to 8,
// "/api/userEquipment/getEquipmentPermissionsStatus" to 11; everything else,
// and every protobuf post, takes the next of 2, 3, 4, 6, 7 in turn. Downloads
// alternate between 12 and 13.
//
// Replies of the session variants (http_post_token, http_get_token, the two
// synchronous posts): once the session is marked expired nothing more is
// called; a failed transfer calls neither reply callback (only a
// TransferWatch's onFailed) and raises "EVENT_NETWORK_ERROR"
// once per network-error latch (UserManager::tryMarkNetworkError). A
// readable envelope counts whatever the HTTP status; under a status outside
// 2xx only a JSON object with a whole-number "code" is one.
// A body larger than its bound (replyLimit), or one that is not a JSON
// object or whose "code" is present but not a whole number, or missing
// under a status outside 2xx, gives
// (-2, "服务器返回数据格式错误") (every variant: such a reply is never
// silent); an empty body gives (-1, "数据返回为空"); under a 2xx status a
// missing "code" reads as 0; code 200 and 0 (and 1026 but
// for http_get_token) reach the success callback with the whole document;
// 2017 marks the session expired and raises "EVENT_TOKEN_EXPIRE" once;
// any other code gives (code, msg). http_post (requests made before
// sign-in) sends no user id or token and succeeds on 200 only; its bad
// replies are reported as for the session variants.
//
// Downloads fail on a status outside 2xx (image: (0, "图片下载失败"), also for
// an image larger than 32 MiB, which is never held whole; file:
// (status, "HTTP <status>")) and then write nothing. A transfer that fails
// (refused, TLS refused, cut short, timed out) fails too: image
// (0, "图片下载失败"), file (-1, "网络好像出问题了，请重试"); neither touches the
// network-error latch. Bodies are written to
// a temporary file beside the target and renamed over it. A file download
// streams its body to that temporary file as it arrives (memory stays
// small whatever the size); it may carry a cancel handle of its own, an
// expected size and an expected MD5 (see FileDownload).
//
// Bodies reach the log only through redactSecrets. After stop() no transfer
// runs and no callback is called; cancelAll() drops every request posted
// and not yet started.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kit/nbase/callback.h"

class CurlRequest;
class TransferCancel;

class HttpManager : public virtual nbase::SupportWeakCallback {
 public:
  // What a reply's own reader found in its envelope: "code" absent (or
  // null), a whole number, or anything else; "msg" when it is a text.
  struct ReplyEnvelope {
    enum class Code { kAbsent, kWhole, kOther };
    Code codeKind = Code::kAbsent;
    int code = 0;
    std::string msg;
  };
  // Reads a whole body into the caller's own value and its envelope; false
  // when the body is no JSON object (every text parseJson refuses is
  // refused). Runs on the worker, just before the success callback.
  using ReplyReader = std::function<bool(const std::string& body, ReplyEnvelope* envelope)>;
  // The body of a reply as it arrives: each call gives the next piece,
  // which stays valid until the next call; false once the body has ended
  // (or the transfer has failed).
  using ReplyPieces = std::function<bool(std::string_view* piece)>;
  // Reads a body piece by piece, as it arrives, into the caller's own value
  // and its envelope; false when it is no JSON object, or not one the
  // caller takes. Runs on the worker during the transfer; returning false
  // before the body has ended ends the transfer there.
  using StreamReader = std::function<bool(const ReplyPieces& next, ReplyEnvelope* envelope)>;
  using SuccessCallback = std::function<void(const Json::Value& reply)>;
  using ErrorCallback = std::function<void(int code, const std::wstring& message)>;
  using ProgressCallback = std::function<void(int percent)>;
  using DoneCallback = std::function<void(const std::wstring& path)>;
  // percent: whole percent received of the total, -1 while the total is
  // unknown; total: -1 while unknown.
  using BytesCallback = std::function<void(int percent, int64_t received, int64_t total)>;

  // One file download. Every callback runs on the download thread.
  struct FileDownload {
    std::wstring url;
    std::wstring path;
    ProgressCallback onPercent;  // each time the whole percentage changes (total known)
    BytesCallback onBytes;       // each time the received byte count grows
    DoneCallback onDone;
    ErrorCallback onFail;
    // Ends this download alone: a transfer running stops at once, a queued
    // one never starts, and none of its callbacks runs afterwards.
    std::shared_ptr<TransferCancel> cancel;
    // When set: only HTTP 200 counts, and the file is kept only when the
    // MD5 of the body equals it (any case); otherwise nothing is kept and
    // onFail(kDigestMismatch, "安装包校验失败").
    std::string expectedMd5;
    // When above 0: only HTTP 200 counts, the transfer ends as soon as the
    // body grows past this many bytes, and the file is kept only when the
    // body has exactly this many; otherwise nothing is kept and
    // onFail(kSizeMismatch, "安装包大小与更新信息不符"). Checked before the MD5.
    int64_t expectedSize = 0;
  };
  static constexpr int kDigestMismatch = -3;
  static constexpr int kSizeMismatch = -4;

  // Made on first use, never destroyed.
  static HttpManager* GetInstance();

  // Bytes moved either way by a transfer under way, on its worker (a sign
  // of life for a caller that waits on a long one).
  using ActivityCallback = std::function<void()>;
  // What a caller that waits on a long request may follow beyond its
  // reply, on the worker: a sign of life each time bytes move either way,
  // and the end of a transfer that failed (refused, cut short, timed out:
  // libcurl's code), which reaches neither reply callback (the
  // network-error event tells the user).
  struct TransferWatch {
    ActivityCallback onActivity;
    std::function<void(int result)> onFailed;
  };

  void http_post_token(const std::wstring& url, const std::string& body, SuccessCallback onOk, ErrorCallback onError,
                       bool ownThread = false, TransferWatch watch = {});
  void http_get_token(const std::wstring& url, SuccessCallback onOk, ErrorCallback onError, bool ownThread = false);
  // As http_get_token, but the body is read by `read` as it arrives instead
  // of into a JSON document, and is never held whole: a reply of a hundred
  // megabytes is read once, into what the caller keeps. Its bound is
  // replyLimit's as for the others (a reply announcing more is refused
  // before any of it is read), and a reply `read` refuses ends its
  // transfer at once; both give (-2, "服务器返回数据格式错误"). The envelope's
  // codes count as for http_get_token; onOk then finds the value where
  // `read` put it.
  void http_get_token_read(const std::wstring& url, StreamReader read, std::function<void()> onOk,
                           ErrorCallback onError, bool ownThread = false, TransferWatch watch = {});
  void http_post(const std::wstring& url, const std::string& body, SuccessCallback onOk, ErrorCallback onError,
                 bool ownThread = false);
  // The reply is ignored and no callback is ever called.
  void http_post_protobuf(const std::wstring& url, const std::string& message, SuccessCallback onOk,
                          ErrorCallback onError);
  void http_download_image(const std::wstring& url, const std::wstring& path, DoneCallback onDone,
                           ErrorCallback onError);
  void http_download_file(const std::wstring& url, const std::wstring& path, ProgressCallback onProgress,
                          DoneCallback onDone, ErrorCallback onFail);
  void http_download_file(FileDownload download);
  // On the calling thread; callbacks run before they return. An empty
  // header list means the session headers.
  void http_post_token_sync_headers(const std::wstring& url, const std::string& body,
                                    const std::vector<std::wstring>& headers, SuccessCallback onOk,
                                    ErrorCallback onError);
  void http_post_token_sync(const std::wstring& url, const std::string& body, SuccessCallback onOk,
                            ErrorCallback onError);

  // Every request posted and not yet started is dropped, for all callers; a
  // running transfer goes on and still calls back.
  void cancelAll();
  // Shutdown: running transfers end at once, queued ones are dropped, later
  // calls are ignored, and no callback follows.
  void stop();
  bool isStopped() const { return stopped_.load(); }

  // The most a JSON reply may hold before it is dropped as a format error.
  // The phone list comes whole in one reply and is read as it arrives
  // (http_get_token_read), never held: 100,000 phones with every field
  // filled take about 115 MB, and the most the program is built for
  // (200,000) about twice that, so its bound is larger; every other reply
  // keeps CurlRequest's own.
  static constexpr size_t kPadListReplyLimit = size_t(256) << 20;
  static size_t replyLimit(const std::wstring& url);
  // The same list takes longer than a total time-out allows on an ordinary
  // link (115 MB at 20 Mbit/s: 46 s), and so do the keys and sessions
  // requested for its phones (a 1 MB request for a large account's keys,
  // 8 MB of session data back; the service may need a minute to take in
  // such a request and work out its answer). Their transfers have no total
  // time-out of 30 s but the rules of a slow transfer
  // (CurlRequest::setAnswerWait and the others): up to kSlowAnswerWaitS
  // for the answer to begin, then an end once they move under
  // CurlRequest's floor of bytes over kSlowStallS, and an end after
  // kSlowBoundS in all. Every other request keeps its total time-out of
  // 30 s.
  static constexpr long kSlowAnswerWaitS = 120;
  static constexpr long kSlowStallS = 30;
  static constexpr long kSlowBoundS = 600;
  static bool slowTransfer(const std::wstring& url);
  // The clock (ms, steady) of those rules for the requests that start from
  // now on; null: the steady clock (tests).
  void setSlowTransferClockForTesting(std::function<int64_t()> clock);

  // The routing rule; advances the rotation counter it uses.
  int select_http_thread(const std::wstring& url, bool ownThread);
  int select_download_thread();
  // The session header lines as they are sent.
  std::vector<std::wstring> add_common_headers() const;

  // Back to a fresh process: counters at 0, not stopped, transfers allowed,
  // session flags cleared, the steady clock (tests).
  void resetForTesting();

 private:
  HttpManager() = default;
  enum class Envelope { kPostToken, kGetToken, kPlain, kSync };
  void Post(int thread, std::function<void()> work);
  // onFailed: told of a failed transfer after the network-error event.
  void HandleReply(Envelope kind, const std::wstring& url, const CurlRequest& request, int result,
                   const std::string& reply, const SuccessCallback& onOk, const ErrorCallback& onError,
                   const std::function<void(int)>& onFailed = nullptr);
  void HandleReply(Envelope kind, const std::wstring& url, const CurlRequest& request, int result,
                   const std::string& reply, const ReplyReader& read, const std::function<void()>& onOk,
                   const ErrorCallback& onError, const std::function<void(int)>& onFailed = nullptr);
  // The envelope's codes once a reply has been read (ok: it was one).
  void HandleEnvelope(Envelope kind, const std::wstring& url, bool ok, const ReplyEnvelope& envelope,
                      bool errorStatus, const std::function<void()>& onOk, const ErrorCallback& onError);
  void GetStreamed(const std::wstring& url, const StreamReader& read, const std::function<void()>& onOk,
                   const ErrorCallback& onError, const TransferWatch& watch);
  // The time-outs of a request to `url`: the rules of a slow transfer set
  // on it where they hold, and the total time-out that goes with them
  // (none there).
  long ApplyTimeouts(CurlRequest& request, const std::wstring& url);
  void NetworkFailure(const std::wstring& url, int result, bool alwaysLog);
  void DownloadFile(const FileDownload& download);
  void DownloadImage(const std::wstring& url, const std::wstring& path, const DoneCallback& onDone,
                     const ErrorCallback& onError);
  std::vector<std::wstring> PlainHeaders(const wchar_t* contentType) const;

  std::atomic<uint64_t> general_counter_{0};
  std::atomic<uint64_t> download_counter_{0};
  std::atomic<bool> stopped_{false};
  std::mutex clock_mutex_;
  std::function<int64_t()> slow_clock_;
};
