#include "app/backend/http_manager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <pthread.h>

#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/backend/curl_request.h"
#include "app/backend/download_pipe.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/hash_util.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/core/user_manager.h"
#include "platform/kit/nbase/framework_thread.h"

namespace {

const wchar_t kUserAgent[] = L"User-Agent:libcurl";
const wchar_t kJsonType[] = L"Content-Type: application/json; charset=utf-8";
const wchar_t kEmptyReply[] = L"数据返回为空";
const wchar_t kBadReply[] = L"服务器返回数据格式错误";
const wchar_t kNetworkError[] = L"网络好像出问题了，请重试";
const wchar_t kTokenExpired[] = L"登录已失效，请重新登录";
const wchar_t kImageFailed[] = L"图片下载失败";
const wchar_t kWriteFailed[] = L"写入文件失败";
const wchar_t kDigestFailed[] = L"安装包校验失败";
const wchar_t kSizeFailed[] = L"安装包大小与更新信息不符";

// Images are held whole before they are checked and written; API replies
// keep CurlRequest's own bound.
constexpr size_t kImageBodyLimit = size_t(32) << 20;

constexpr int kGeneralThreads[] = {kThreadHttp1, kThreadHttp2, kThreadHttp3, kThreadHttp5, kThreadHttp6};
constexpr int kDownloadThreads[] = {kThreadDownload1, kThreadDownload2};

std::wstring Format(const wchar_t* pattern, long long value) {
  wchar_t buffer[128];
  swprintf(buffer, 128, pattern, value);
  return buffer;
}

std::string Narrow(const std::wstring& text) { return wideToUtf8(text); }

// Hands a reply's body from the thread that receives it to the one that
// reads it, piece by piece and without a copy: the receiving side waits
// until the reader is done with a piece (asks for the next one) or has
// stopped reading, so that at most one piece is held at a time.
class PieceHandOver {
 public:
  // Receiving side; false once the reader has stopped (the transfer then
  // ends).
  bool Give(const char* data, size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!stopped_) {
      piece_ = std::string_view(data, size);
      given_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return (!given_ && !held_) || stopped_; });
    }
    if (stopped_) refused_ = true;
    return !stopped_;
  }
  // Receiving side: no more pieces come.
  void End() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  // Reading side: the next piece, the last one given back; false at the
  // end.
  bool Next(std::string_view* piece) {
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
    changed_.wait(lock, [this] { return given_ || ended_; });
    if (!given_) return false;
    *piece = piece_;
    given_ = false;
    held_ = true;
    return true;
  }
  // Reading side: no more pieces are taken.
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    held_ = false;
    changed_.notify_all();
  }
  // A piece was turned away: the reader stopped before the body ended.
  bool refused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string_view piece_;
  bool given_ = false;
  bool held_ = false;
  bool ended_ = false;
  bool stopped_ = false;
  bool refused_ = false;
};

// The reply envelope of a JSON document, or false when the body is no JSON
// object.
bool ReadDocument(const std::string& body, Json::Value* doc, HttpManager::ReplyEnvelope* envelope) {
  if (!parseJson(body, doc) || !doc->isObject()) return false;
  // Read through a const reference: a missing member must not be added to
  // the document the success callback receives.
  const Json::Value& root = *doc;
  const Json::Value& c = root["code"];
  using Code = HttpManager::ReplyEnvelope::Code;
  if (c.isNull()) {
    envelope->codeKind = Code::kAbsent;
  } else if (c.isInt()) {
    envelope->codeKind = Code::kWhole;
    envelope->code = c.asInt();
  } else {
    envelope->codeKind = Code::kOther;
  }
  const Json::Value& m = root["msg"];
  envelope->msg = m.isString() ? m.asString() : std::string();
  return true;
}

// The envelope's code, or false when it is not a whole number, or missing
// where codeRequired.
bool EnvelopeCode(const HttpManager::ReplyEnvelope& envelope, bool codeRequired, int* code) {
  using Code = HttpManager::ReplyEnvelope::Code;
  if (envelope.codeKind == Code::kOther) return false;
  if (envelope.codeKind == Code::kAbsent) {
    *code = 0;
    return !codeRequired;
  }
  *code = envelope.code;
  return true;
}

// Writes the body to a private temporary file beside the target and renames
// it over the target, so a reader never sees half a file.
bool WriteFileAtomically(const std::string& path, const std::string& body) {
  std::string temp = path + ".part-XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  fchmod(fd, 0644);
  size_t done = 0;
  while (done < body.size()) {
    ssize_t n = write(fd, body.data() + done, body.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  bool ok = done == body.size() && close(fd) == 0;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    if (!ok && done != body.size()) close(fd);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SameHex(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The temporary file a download streams into, beside its target; removed
// unless it is renamed over the target.
class PartFile {
 public:
  explicit PartFile(std::string target) : target_(std::move(target)) {}
  ~PartFile() { Discard(); }
  bool Open() {
    if (fd_ >= 0) return true;
    temp_ = target_ + ".part-XXXXXX";
    fd_ = mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0) {
      temp_.clear();
      return false;
    }
    fchmod(fd_, 0644);
    return true;
  }
  bool Write(const char* data, size_t size) { return Open() && WriteAll(fd_, data, size); }
  bool Commit() {
    if (!Open()) return false;
    bool ok = close(fd_) == 0;
    fd_ = -1;
    if (!ok || rename(temp_.c_str(), target_.c_str()) != 0) return false;
    temp_.clear();
    return true;
  }
  void Discard() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
  }

 private:
  std::string target_;
  std::string temp_;
  int fd_ = -1;
};

bool IsImage(const std::string& body) {
  if (body.size() < 4) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(body.data());
  if (b[0] == 0x89 && b[1] == 0x50 && b[2] == 0x4E && b[3] == 0x47) return true;
  return b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF && (b[3] == 0xE0 || b[3] == 0xE1);
}

}  // namespace

HttpManager* HttpManager::GetInstance() {
  // Never destroyed: workers may still finish a transfer while the process
  // exits.
  static HttpManager* instance = new HttpManager;
  return instance;
}

int HttpManager::select_http_thread(const std::wstring& url, bool ownThread) {
  if (ownThread) return kThreadHttp4;
  std::string u = Narrow(url);
  if (u.find("/api/user/login") != std::string::npos) return kThreadHttpLogin;
  if (u.find("/api/userEquipment/list") != std::string::npos) return kThreadHttpPadList;
  // The phones' keys and sessions follow a list on its thread: the cards
  // wait for them, while the general threads may still be busy with the
  // start-up requests sent beside the list.
  if (u.find("/api/padManage/getSecurityToken") != std::string::npos ||
      u.find("/api/baidu/vcBaiduPadManage/getSecurityToken") != std::string::npos)
    return kThreadHttpPadList;
  if (u.find("/api/userEquipment/getEquipmentOperateInfo") != std::string::npos) return kThreadHttpOperateInfo;
  if (u.find("/api/userEquipment/getEquipmentPermissionsStatus") != std::string::npos) return kThreadHttpPermissions;
  return kGeneralThreads[general_counter_.fetch_add(1) % 5];
}

size_t HttpManager::replyLimit(const std::wstring& url) {
  if (Narrow(url).find("/api/userEquipment/list") != std::string::npos) return kPadListReplyLimit;
  return CurlRequest::kDefaultBodyLimit;
}

bool HttpManager::slowTransfer(const std::wstring& url) {
  const std::string u = Narrow(url);
  return u.find("/api/userEquipment/list") != std::string::npos ||
         u.find("/api/padManage/getSecurityToken") != std::string::npos ||
         u.find("/api/baidu/vcBaiduPadManage/getSecurityToken") != std::string::npos;
}

void HttpManager::setSlowTransferClockForTesting(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> lock(clock_mutex_);
  slow_clock_ = std::move(clock);
}

namespace {

constexpr long kConnectTimeoutS = 30;
constexpr long kTotalTimeoutS = 30;

}  // namespace

long HttpManager::ApplyTimeouts(CurlRequest& request, const std::wstring& url) {
  if (!slowTransfer(url)) return kTotalTimeoutS;
  request.setAnswerWait(kSlowAnswerWaitS);
  request.setStallTimeout(kSlowStallS);
  request.setTransferBound(kSlowBoundS);
  std::lock_guard<std::mutex> lock(clock_mutex_);
  if (slow_clock_) request.setClock(slow_clock_);
  return 0;
}

int HttpManager::select_download_thread() { return kDownloadThreads[download_counter_.fetch_add(1) % 2]; }

std::vector<std::wstring> HttpManager::add_common_headers() const {
  int64_t userId = 0;
  std::string token;
  {
    auto lock = UserManager::getInstance().lock();
    userId = UserManager::getInstance().getUserInfo().userId;
    token = UserManager::getInstance().getUserInfo().token;
  }
  const AppConfig& config = AppConfig::getInstance();
  return {kJsonType,
          Format(L"userId:%lld", userId),
          L"token:" + utf8ToWide(token),
          Format(L"pcVersion:%lld", config.getVersionCode()),
          L"clientType:" + config.getClientType(),
          L"channel:" + config.getChannel(),
          L"supplierType:0",
          L"terminalType:win"};
}

std::vector<std::wstring> HttpManager::PlainHeaders(const wchar_t* contentType) const {
  const AppConfig& config = AppConfig::getInstance();
  std::vector<std::wstring> lines;
  if (contentType) lines.push_back(contentType);
  lines.push_back(L"clientType: " + config.getClientType());
  lines.push_back(L"channel: " + config.getChannel());
  lines.push_back(Format(L"pcVersion: %lld", config.getVersionCode()));
  return lines;
}

void HttpManager::Post(int thread, std::function<void()> work) {
  if (stopped_.load()) return;
  // Checked when the closure starts, and not held while it runs: a weak
  // callback would keep the flag alive for the whole transfer, so that a
  // cancelAll during a running transfer could not drop the closures queued
  // behind it.
  std::weak_ptr<nbase::WeakFlag> flag = GetWeakFlag();
  nbase::ThreadManager::PostTask(thread, [flag, work = std::move(work)] {
    if (!flag.expired()) work();
  });
}

void HttpManager::cancelAll() { ResetWeakFlag(); }

void HttpManager::stop() {
  stopped_.store(true);
  cancelAll();
  CurlRequest::abortAll();
}

void HttpManager::resetForTesting() {
  cancelAll();
  stopped_.store(false);
  CurlRequest::allowTransfers();
  general_counter_.store(0);
  download_counter_.store(0);
  UserManager::getInstance().setTokenExpired(false);
  UserManager::getInstance().resetNetworkError(false);
  setSlowTransferClockForTesting(nullptr);
}

void HttpManager::NetworkFailure(const std::wstring& url, int result, bool alwaysLog) {
  bool first = UserManager::getInstance().tryMarkNetworkError();
  if (first || alwaysLog) LogInfo("http fail url={} ret={}", Narrow(url), result);
  if (first) EventBus<std::wstring>::getInstance().postEvent(EVENT_NETWORK_ERROR, kNetworkError);
}

void HttpManager::HandleReply(Envelope kind, const std::wstring& url, const CurlRequest& request, int result,
                              const std::string& reply, const SuccessCallback& onOk, const ErrorCallback& onError,
                              const std::function<void(int)>& onFailed) {
  Json::Value doc;
  HandleReply(
      kind, url, request, result, reply,
      [&doc](const std::string& body, ReplyEnvelope* envelope) { return ReadDocument(body, &doc, envelope); },
      [&doc, &onOk] {
        if (onOk) onOk(doc);
      },
      onError, onFailed);
}

void HttpManager::HandleReply(Envelope kind, const std::wstring& url, const CurlRequest& request, int result,
                              const std::string& reply, const ReplyReader& read, const std::function<void()>& onOk,
                              const ErrorCallback& onError, const std::function<void(int)>& onFailed) {
  if (stopped_.load()) return;
  UserManager& users = UserManager::getInstance();
  if (users.isTokenExpired()) return;
  // A reply is never dropped silently: whatever came back that is not a
  // well-formed envelope reaches the caller as a format error, so that a
  // window waiting on it can take its busy cover down.
  if (request.bodyTooLarge()) {
    LogInfo("JSON 解析失败 url={} (reply larger than {} bytes)", Narrow(url), replyLimit(url));
    if (onError) onError(-2, kBadReply);
    return;
  }
  if (result != 0) {
    NetworkFailure(url, result, kind == Envelope::kSync);
    if (onFailed) onFailed(result);
    return;
  }
  // The service answers again: a network error still told is taken back
  // (the main window closes its box and lowers the latch).
  if (users.isNetworkErrorLatched())
    EventBus<std::wstring>::getInstance().postEvent(EVENT_NETWORK_RECOVERED, std::wstring());
  // The service answers a refused request (a wrong captcha, an expired
  // session) with a 4xx or 5xx status and its own envelope, whose code and
  // message count as with a 200. Under such a status only a body with a
  // "code" of its own is that envelope: the error pages of web frameworks
  // and gateways are JSON objects without one, and reading them as code 0
  // would report a failed request as a success.
  const long status = request.httpStatus();
  const bool errorStatus = status < 200 || status >= 300;
  if (errorStatus) LogInfo("url {} status={}", Narrow(url), status);
  if (reply.empty()) {
    if (kind == Envelope::kPostToken) LogInfo("url fail {} ", Narrow(url));
    if (onError) onError(-1, kEmptyReply);
    return;
  }
  ReplyEnvelope envelope;
  const bool ok = read(reply, &envelope);
  int code = 0;
  if (ok && kind == Envelope::kSync && EnvelopeCode(envelope, errorStatus, &code))
    LogInfo("{}", redactSecrets(reply));
  HandleEnvelope(kind, url, ok, envelope, errorStatus, onOk, onError);
}

void HttpManager::HandleEnvelope(Envelope kind, const std::wstring& url, bool ok, const ReplyEnvelope& envelope,
                                 bool errorStatus, const std::function<void()>& onOk, const ErrorCallback& onError) {
  UserManager& users = UserManager::getInstance();
  int code = 0;
  if (!ok || !EnvelopeCode(envelope, errorStatus, &code)) {
    LogInfo("JSON 解析失败 url={}", Narrow(url));
    if (onError) onError(-2, kBadReply);
    return;
  }
  bool success = code == 200 || (kind != Envelope::kPlain && code == 0) ||
                 (code == 1026 && (kind == Envelope::kPostToken || kind == Envelope::kSync));
  if (success) {
    if (onOk) onOk();
    return;
  }
  if (code == 2017 && kind != Envelope::kPlain) {
    // Only the reply that marked the session raises the event.
    if (!users.setTokenExpired(true))
      EventBus<std::wstring>::getInstance().postEvent(EVENT_TOKEN_EXPIRE, kTokenExpired);
    return;
  }
  LogInfo("url fail {} msg={}", Narrow(url), envelope.msg);
  if (onError) onError(code, utf8ToWide(envelope.msg));
}

void HttpManager::http_post_token(const std::wstring& url, const std::string& body, SuccessCallback onOk,
                                  ErrorCallback onError, bool ownThread, TransferWatch watch) {
  int thread = select_http_thread(url, ownThread);
  Post(thread, [this, url, body, onOk = std::move(onOk), onError = std::move(onError), watch = std::move(watch)] {
    CurlRequest request(kUserAgent, nullptr);
    request.setBodyLimit(replyLimit(url));
    // A post keeps its own total time-out of 30 s outside the slow rules.
    ApplyTimeouts(request, url);
    if (watch.onActivity) request.setActivity(watch.onActivity);
    std::string reply;
    int result = request.Post(url, add_common_headers(), body, reply);
    LogInfo("url {}", Narrow(url));
    LogInfo("data ={}", loggableJson(body));
    LogInfo("respData ={}", loggableJson(reply));
    HandleReply(Envelope::kPostToken, url, request, result, reply, onOk, onError, watch.onFailed);
  });
}

void HttpManager::http_get_token(const std::wstring& url, SuccessCallback onOk, ErrorCallback onError,
                                 bool ownThread) {
  int thread = select_http_thread(url, ownThread);
  Post(thread, [this, url, onOk = std::move(onOk), onError = std::move(onError)] {
    CurlRequest request(kUserAgent, nullptr);
    request.setBodyLimit(replyLimit(url));
    std::string reply;
    const long total = ApplyTimeouts(request, url);
    int result = request.Get(url, add_common_headers(), reply, kConnectTimeoutS, total);
    HandleReply(Envelope::kGetToken, url, request, result, reply, onOk, onError);
  });
}

void HttpManager::http_get_token_read(const std::wstring& url, StreamReader read, std::function<void()> onOk,
                                      ErrorCallback onError, bool ownThread, TransferWatch watch) {
  int thread = select_http_thread(url, ownThread);
  Post(thread, [this, url, read = std::move(read), onOk = std::move(onOk), onError = std::move(onError),
                watch = std::move(watch)] { GetStreamed(url, read, onOk, onError, watch); });
}

void HttpManager::GetStreamed(const std::wstring& url, const StreamReader& read, const std::function<void()>& onOk,
                              const ErrorCallback& onError, const TransferWatch& watch) {
  CurlRequest request(kUserAgent, nullptr);
  request.setSinkLimit(replyLimit(url));
  if (watch.onActivity) request.setActivity(watch.onActivity);
  const long total = ApplyTimeouts(request, url);
  const std::vector<std::wstring> headers = add_common_headers();
  PieceHandOver pieces;
  int result = CURLE_FAILED_INIT;
  size_t received = 0;
  // The transfer runs on a thread of its own for as long as it lasts, so
  // that the reader here can take each piece as it arrives (and end the
  // transfer by refusing one).
  std::thread transfer;
  try {
    transfer = std::thread([&] {
      pthread_setname_np(pthread_self(), "http reply body");
      result = request.GetToSink(
          url, headers,
          [&](const char* data, size_t size, long) {
            received += size;
            return pieces.Give(data, size);
          },
          kConnectTimeoutS, total);
      pieces.End();
    });
  } catch (const std::system_error&) {
    pieces.End();
  }
  ReplyEnvelope envelope;
  bool ok = false;
  {
    // However the reader leaves (an exception included), the transfer is
    // let go and waited for.
    struct Joined {
      PieceHandOver& pieces;
      std::thread& transfer;
      ~Joined() {
        pieces.Stop();
        if (transfer.joinable()) transfer.join();
      }
    } joined{pieces, transfer};
    ok = read([&pieces](std::string_view* piece) { return pieces.Next(piece); }, &envelope);
  }

  if (stopped_.load()) return;
  if (UserManager::getInstance().isTokenExpired()) return;
  if (request.bodyTooLarge()) {
    LogInfo("JSON 解析失败 url={} (reply larger than {} bytes)", Narrow(url), replyLimit(url));
    if (onError) onError(-2, kBadReply);
    return;
  }
  // Refused while it arrived: the transfer was ended here, not by the
  // network.
  const bool cut = pieces.refused();
  if (cut && !ok) {
    LogInfo("JSON 解析失败 url={} (refused after {} bytes)", Narrow(url), received);
    if (onError) onError(-2, kBadReply);
    return;
  }
  if (result != 0 && !cut) {
    NetworkFailure(url, result, false);
    if (watch.onFailed) watch.onFailed(result);
    return;
  }
  const long status = request.httpStatus();
  const bool errorStatus = status < 200 || status >= 300;
  if (errorStatus) LogInfo("url {} status={}", Narrow(url), status);
  if (received == 0) {
    if (onError) onError(-1, kEmptyReply);
    return;
  }
  HandleEnvelope(Envelope::kGetToken, url, ok, envelope, errorStatus, onOk, onError);
}

void HttpManager::http_post(const std::wstring& url, const std::string& body, SuccessCallback onOk,
                            ErrorCallback onError, bool ownThread) {
  int thread = select_http_thread(url, ownThread);
  Post(thread, [this, url, body, onOk = std::move(onOk), onError = std::move(onError)] {
    std::vector<std::wstring> headers = PlainHeaders(nullptr);
    headers.insert(headers.begin(), {kJsonType, Format(L"Content-Length: %lld", static_cast<long long>(body.size()))});
    CurlRequest request(kUserAgent, nullptr);
    request.setBodyLimit(replyLimit(url));
    std::string reply;
    int result = request.Post(url, headers, body, reply);
    HandleReply(Envelope::kPlain, url, request, result, reply, onOk, onError);
  });
}

void HttpManager::http_post_protobuf(const std::wstring& url, const std::string& message, SuccessCallback,
                                     ErrorCallback) {
  int thread = kGeneralThreads[general_counter_.fetch_add(1) % 5];
  Post(thread, [url, message] {
    std::vector<std::wstring> headers = {L"Content-Type: application/x-protobuf; charset=utf-8",
                                         L"appId: vexa-cloud-phone"};
    const AppConfig& config = AppConfig::getInstance();
    headers.push_back(L"clientType: " + config.getClientType());
    headers.push_back(L"channel: " + config.getChannel());
    headers.push_back(Format(L"pcVersion: %lld", config.getVersionCode()));
    LogInfo("url {}", Narrow(url));
    CurlRequest request(kUserAgent, nullptr);
    std::string reply;
    request.Post(url, headers, message, reply);
  });
}

void HttpManager::DownloadImage(const std::wstring& url, const std::wstring& path, const DoneCallback& onDone,
                                const ErrorCallback& onError) {
  LogInfo("url {}", Narrow(url));
  CurlRequest request(kUserAgent, nullptr);
  request.setBodyLimit(kImageBodyLimit);
  std::string body;
  int result = request.Get(url, PlainHeaders(kJsonType), body, 30, 30);
  if (stopped_.load() || UserManager::getInstance().isTokenExpired()) return;
  if (request.bodyTooLarge()) {
    LogInfo("image at {} is larger than {} bytes", Narrow(url), kImageBodyLimit);
    if (onError) onError(0, kImageFailed);
    return;
  }
  if (result != 0) {
    // The control that asked shows no picture either way, and may ask again.
    LogInfo("image download {} failed ret={}", Narrow(url), result);
    if (onError) onError(0, kImageFailed);
    return;
  }
  long status = request.httpStatus();
  if (status < 200 || status >= 300 || !IsImage(body)) {
    if (onError) onError(0, kImageFailed);
    return;
  }
  if (!WriteFileAtomically(Narrow(path), body)) return;
  if (onDone) onDone(path);
}

void HttpManager::DownloadFile(const FileDownload& d) {
  auto live = [this, &d] {
    return !stopped_.load() && !UserManager::getInstance().isTokenExpired() && !(d.cancel && d.cancel->cancelled());
  };
  if (!live()) return;
  LogInfo("url {}", Narrow(d.url));
  const bool checkDigest = !d.expectedMd5.empty();
  const bool checkSize = d.expectedSize > 0;
  const bool verify = checkDigest || checkSize;
  ProgressCallback percent;
  if (d.onPercent)
    percent = [&](int p) {
      if (live()) d.onPercent(p);
    };
  CurlRequest request(kUserAgent, percent);
  request.setCancel(d.cancel);
  if (d.onBytes)
    request.setByteProgress([&](long long received, long long total) {
      if (!live()) return;
      int p = total > 0 ? static_cast<int>(received * 100 / total) : -1;
      d.onBytes(p, received, total);
    });
  PartFile part(Narrow(d.path));
  // The file is written and digested on the pipe's own thread while this
  // one keeps reading the socket.
  DownloadPipe pipe([&part](const char* data, size_t size) { return part.Write(data, size); }, checkDigest);
  bool writeFailed = false;
  int64_t received = 0;
  bool tooLong = false;
  auto sink = [&](const char* data, size_t size, long status) {
    // An error page is read and dropped.
    if (status < 200 || status >= 300) return true;
    received += static_cast<int64_t>(size);
    if (checkSize && received > d.expectedSize) {
      // Longer than announced: no need to fetch the rest to refuse it.
      tooLong = true;
      return false;
    }
    if (!pipe.put(data, size)) {
      writeFailed = true;
      return false;
    }
    return true;
  };
  int result = request.GetToSink(d.url, PlainHeaders(L"Content-Type: application/octet-stream"), sink, 30, 300);
  if (!live()) return;
  auto sizeFailed = [&] {
    LogInfo("download {} gave {}{} bytes where {} were announced", Narrow(d.url), tooLong ? "more than " : "",
            received, d.expectedSize);
    if (d.onFail) d.onFail(kSizeMismatch, kSizeFailed);
  };
  if (tooLong) return sizeFailed();
  if (!writeFailed && result == 0 && !pipe.finish()) writeFailed = true;
  if (writeFailed) {
    if (d.onFail) d.onFail(-1, kWriteFailed);
    return;
  }
  if (result != 0) {
    // Refused, cut short or timed out: the caller is told at once, not left
    // waiting for a file that is not coming.
    LogInfo("download {} failed ret={}", Narrow(d.url), result);
    if (d.onFail) d.onFail(-1, kNetworkError);
    return;
  }
  long status = request.httpStatus();
  if (verify ? status != 200 : (status < 200 || status >= 300)) {
    if (d.onFail) d.onFail(static_cast<int>(status), Format(L"HTTP %lld", status));
    return;
  }
  if (checkSize && received != d.expectedSize) return sizeFailed();
  if (checkDigest) {
    std::string got = pipe.digestHex();
    if (!SameHex(got, d.expectedMd5)) {
      LogInfo("download digest {} differs from the expected {}", got, d.expectedMd5);
      if (d.onFail) d.onFail(kDigestMismatch, kDigestFailed);
      return;
    }
  }
  if (!part.Commit()) {
    if (d.onFail) d.onFail(-1, kWriteFailed);
    return;
  }
  if (d.onDone && live()) d.onDone(d.path);
}

void HttpManager::http_download_image(const std::wstring& url, const std::wstring& path, DoneCallback onDone,
                                      ErrorCallback onError) {
  Post(select_download_thread(), [this, url, path, onDone = std::move(onDone), onError = std::move(onError)] {
    DownloadImage(url, path, onDone, onError);
  });
}

void HttpManager::http_download_file(const std::wstring& url, const std::wstring& path, ProgressCallback onProgress,
                                     DoneCallback onDone, ErrorCallback onFail) {
  FileDownload d;
  d.url = url;
  d.path = path;
  d.onPercent = std::move(onProgress);
  d.onDone = std::move(onDone);
  d.onFail = std::move(onFail);
  http_download_file(std::move(d));
}

void HttpManager::http_download_file(FileDownload download) {
  Post(select_download_thread(), [this, d = std::move(download)] { DownloadFile(d); });
}

void HttpManager::http_post_token_sync_headers(const std::wstring& url, const std::string& body,
                                               const std::vector<std::wstring>& headers, SuccessCallback onOk,
                                               ErrorCallback onError) {
  if (stopped_.load()) return;
  LogInfo("url {}", Narrow(url));
  CurlRequest request(kUserAgent, nullptr);
  request.setBodyLimit(replyLimit(url));
  std::string reply;
  int result = request.Post(url, headers.empty() ? add_common_headers() : headers, body, reply);
  HandleReply(Envelope::kSync, url, request, result, reply, onOk, onError);
}

void HttpManager::http_post_token_sync(const std::wstring& url, const std::string& body, SuccessCallback onOk,
                                       ErrorCallback onError) {
  http_post_token_sync_headers(url, body, {}, std::move(onOk), std::move(onError));
}
