// CURLOPT_SSL_ENABLE_NPN is kept for servers that still negotiate that way;
// newer libcurl marks it deprecated.
#define CURL_DISABLE_DEPRECATION 1

#include "sdk/fetch_interface/http_handle.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sdk/base/base.h"
#include "sdk/base/curl_close_on_exec.h"
#include "sdk/resolver/resolver.h"

namespace fetch_interface {

namespace {

using base::LOG_LEVEL_DEBUG;
using base::LOG_LEVEL_ERROR;
using base::LOG_LEVEL_INFO;
using base::LOG_LEVEL_WARN;

// Used for options whose value is a pointer or a secret-bearing list. Only the option name and
// libcurl's error text reach the log.
void LogSetFailed(CURLcode c, const char* option) {
  base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]curl set %s failed", static_cast<int>(c),
                 curl_easy_strerror(c), option);
}

void LogSetFailed(CURLcode c, const char* option, long value) {
  base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]curl set %s[%ld] failed", static_cast<int>(c),
                 curl_easy_strerror(c), option, value);
}

// The value is logged as given and must be non-null, so a caller strips secrets first, as Init
// does by passing its URL through UrlForLog.
void LogSetFailed(CURLcode c, const char* option, const char* value) {
  base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]curl set %s[%s] failed", static_cast<int>(c),
                 curl_easy_strerror(c), option, value);
}

// Callbacks get the address of the heap cell self_ rather than the handle itself. The pointer
// returned adds no reference: the cell is what keeps the handle alive while libcurl can still call
// back.
CHttpHandle* FromCell(void* userp) {
  auto* cell = static_cast<std::shared_ptr<CHttpHandle>*>(userp);
  return cell != nullptr ? cell->get() : nullptr;
}

}  // namespace

// The object must be owned by a shared_ptr, because Init, Disconnect, Execute and Discard all call
// shared_from_this, which throws when there is no owner.
std::shared_ptr<IHttpHandleInterface> IHttpHandleInterface::Create() {
  return std::make_shared<CHttpHandle>();
}

// An initialised handle holds a reference to itself through self_, so destruction normally comes
// after Reset has dropped that cell and stored state 0. The call then finds nothing left to do.
CHttpHandle::~CHttpHandle() { Reset(); }

bool CHttpHandle::HostAndPort(const std::string& url, std::string& host, std::string& port) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool ok = false;
  char* h = nullptr;
  char* p = nullptr;
  char* scheme = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr && *h != '\0') {
    host = h;
    // Asked without flags, libcurl reports a port only when the URL spells one out. Otherwise the
    // scheme decides below.
    if (curl_url_get(u, CURLUPART_PORT, &p, 0) == CURLUE_OK && p != nullptr) {
      port = p;
      ok = true;
    } else if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
      std::string s = scheme;
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      if (s == "http" || s == "ws") port = "80";
      else if (s == "https" || s == "wss") port = "443";
      else if (s == "ftp") port = "21";
      else if (s == "ssh") port = "22";
      else if (s == "telnet") port = "23";
      else port.clear();
      ok = true;
    }
  }
  // The strings belong to libcurl's allocator and go back through curl_free, which accepts null
  // for the parts that were not fetched.
  curl_free(h);
  curl_free(p);
  curl_free(scheme);
  curl_url_cleanup(u);
  return ok;
}

// Moves init_state_ from 0 (idle) through 1 (being set up) to 2 (ready). Each failure after the
// exchange puts it back to 0, so the same object can be tried again. On success the handle owns
// itself until Reset, so dropping the last outside reference does not destroy it.
int32_t CHttpHandle::Init(const char* url, const char* tag, HttpMethod method,
                          std::shared_ptr<IHttpHandleNotic> notic, uint32_t connect_timeout_ms,
                          uint32_t timeout_ms, void* user) {
  if (url == nullptr) return -1;
  int32_t expected = 0;
  // Only one caller can win the step from 0 to 1. A second Init on a handle that is ready, being
  // set up or being reset gets -1 and touches nothing.
  if (!init_state_.compare_exchange_strong(expected, 1)) return -1;
  if (method == HTTP_METHOD_WEBSOCKET) {
    // The system's libcurl has no WebSocket support.
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]websocket over http is not supported");
    init_state_.store(0);
    return -1;
  }
  easy_ = curl_easy_init();
  if (easy_ == nullptr) {
    init_state_.store(0);
    return -1;
  }
  // Connections are made close-on-exec, so that no program started later
  // inherits them.
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &base::OpenCloseOnExecSocket);
  // A deliberate reference cycle: the handle owns the cell and the cell owns the handle. It keeps
  // the object alive for libcurl, which knows only a raw pointer, and it is broken by fail or
  // Reset alone.
  self_ = new std::shared_ptr<CHttpHandle>(shared_from_this());

  // Undoes the setup from the point where both easy_ and self_ exist. The easy handle goes before
  // the cell, since its options point at the cell. The moved-out reference in keep outlives the
  // last member access, the store of state 0.
  auto fail = [this]() {
    curl_slist_free_all(resolve_list_);
    resolve_list_ = nullptr;
    resolve_entry_.clear();
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
    std::shared_ptr<CHttpHandle> keep = std::move(*self_);
    delete self_;
    self_ = nullptr;
    init_state_.store(0);
    return -1;
  };

  CURLcode c;
  if ((c = curl_easy_setopt(easy_, CURLOPT_URL, url)) != CURLE_OK) {
    LogSetFailed(c, "CURLOPT_URL", UrlForLog(url).c_str());
    return fail();
  }

  // A host the resolver already knows is pinned to its IPv4 address, which
  // saves this transfer its own lookup. A miss only warms the cache.
  std::string host, port;
  if (HostAndPort(url, host, port)) {
    auto resolver = resolver_interface::IResolverInterface::GetResolverInstance(3);
    if (resolver) {
      addrinfo hints{};
      hints.ai_flags = AI_ADDRCONFIG;
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      resolver_interface::AddrInfoList answer;
      if (resolver->Resolve(host.c_str(), &hints, nullptr, nullptr, &answer) == 0 && answer) {
        std::string ipv4, ipv6;
        resolver_interface::IResolverInterface::Parse(answer.get(), ipv4, ipv6);
        if (!ipv4.empty()) {
          std::string entry = host + ":" + port + ":" + ipv4;
          // libcurl does not copy the list, so it stays in resolve_list_ until fail or Reset frees
          // it.
          resolve_list_ = curl_slist_append(resolve_list_, entry.c_str());
          if ((c = curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_list_)) != CURLE_OK) {
            LogSetFailed(c, "CURLOPT_RESOLVE", entry.c_str());
            return fail();
          }
          resolve_entry_ = entry;
        }
      }
    }
  }

// Sets one option, or logs it by name and leaves Init through fail. The optional third argument
// picks the LogSetFailed overload that also prints a value. Pointer options leave it out.
#define VX_SET(opt, value, ...)                                  \
  if ((c = curl_easy_setopt(easy_, opt, value)) != CURLE_OK) {   \
    LogSetFailed(c, #opt __VA_OPT__(, ) __VA_ARGS__);            \
    return fail();                                               \
  }
  // Without NOSIGNAL libcurl may use signals for timeouts, which is unsafe in a threaded process.
  // Of the two timeouts that follow, 0 means no limit for the whole transfer, but libcurl's
  // built-in default for the connect phase.
  VX_SET(CURLOPT_NOSIGNAL, 1L, 1L)
  VX_SET(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms), static_cast<long>(timeout_ms))
  VX_SET(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_ms), static_cast<long>(connect_timeout_ms))
  VX_SET(CURLOPT_PRIVATE, static_cast<void*>(self_))
  VX_SET(CURLOPT_WRITEFUNCTION, WriteCallback)
  VX_SET(CURLOPT_WRITEDATA, static_cast<void*>(self_))
  // Every handle reads through the callback, so a POST without a body or an
  // upload without SetUpload never makes libcurl read the cell as a FILE.
  VX_SET(CURLOPT_READFUNCTION, ReadCallback)
  VX_SET(CURLOPT_READDATA, static_cast<void*>(self_))
  VX_SET(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS))
  VX_SET(CURLOPT_SSL_ENABLE_ALPN, 1L)
  VX_SET(CURLOPT_SSL_ENABLE_NPN, 1L)
  VX_SET(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3))
  if (method == HTTP_METHOD_POST) {
    // The body comes later from SetPostData. Until POSTFIELDS is set, libcurl asks ReadCallback
    // for it.
    VX_SET(CURLOPT_POST, 1L, 1L)
  } else if (method == HTTP_METHOD_GET) {
    VX_SET(CURLOPT_HTTPGET, 1L, 1L)
  } else if (method == HTTP_METHOD_UPLOAD) {
    // Over HTTP this makes the request a PUT whose body is pulled through ReadCallback.
    VX_SET(CURLOPT_UPLOAD, 1L, 1L)
  }
#undef VX_SET

  tag_ = tag != nullptr ? tag : "";
  url_ = url;
  method_ = method;
  notic_ = std::move(notic);
  user_ = user;
  received_ = 0;
  uploaded_ = 0;
  // A negative size means that none was announced, and ReadCallback then applies no cap.
  upload_size_ = -1;
  // Stored last, so that a thread that sees state 2 also sees the fields written above.
  init_state_.store(2);
  return 0;
}

// Frees everything Init and the setters attached and returns the handle to state 0. The step from
// 2 to 3 lets one caller through, so repeated calls are harmless. A handle still in the multi must
// be taken out first, as the delete branch of Execute does.
void CHttpHandle::Reset() {
  int32_t expected = 2;
  if (!init_state_.compare_exchange_strong(expected, 3)) return;
  curl_slist_free_all(header_list_);
  header_list_ = nullptr;
  curl_slist_free_all(resolve_list_);
  resolve_list_ = nullptr;
  resolve_entry_.clear();
  // The easy handle still refers to the cell through its private data and callback data, so it is
  // cleaned up before the cell is deleted below.
  curl_easy_cleanup(easy_);
  easy_ = nullptr;
  if (output_file_ != nullptr) fclose(output_file_);
  output_file_ = nullptr;
  in_multi_ = false;
  notic_.reset();
  // The cell may hold the last reference to this handle: release it last.
  std::shared_ptr<CHttpHandle> keep;
  if (self_ != nullptr) {
    keep = std::move(*self_);
    delete self_;
    self_ = nullptr;
  }
  init_state_.store(0);
}

// Works only on a handle made for POST. An empty string is a valid body of length 0.
int32_t CHttpHandle::SetPostData(const std::string& data) {
  if (!Initialised() || method_ != HTTP_METHOD_POST) return -1;
  // CURLOPT_POSTFIELDS keeps the pointer and does not copy, so the body must live in the handle.
  // post_data_ must not change while a transfer is using it.
  post_data_ = data;
  // The explicit size lets the body contain zero bytes. Without it libcurl would measure the text
  // with strlen.
  CURLcode c = curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_data_.size()));
  if (c == CURLE_OK) c = curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, post_data_.c_str());
  if (c != CURLE_OK) {
    // The body may carry secrets: log its length only.
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]curl set CURLOPT_POSTFIELDS[%zu bytes] failed",
                   static_cast<int>(c), curl_easy_strerror(c), post_data_.size());
    return -1;
  }
  return 0;
}

void CHttpHandle::SetContext(std::shared_ptr<HttpReqParam> context) { context_ = std::move(context); }

int32_t CHttpHandle::SendWebsocketData(std::shared_ptr<std::vector<uint8_t>> data, int32_t type, size_t* sent) {
  (void)data;
  if (type < WS_FRAME_TEXT || type > WS_FRAME_CLOSE) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]unknow websocket type[%d]", type);
    return -1;
  }
  if (sent != nullptr) *sent = 0;
  // No handle is ever initialised in WebSocket mode (see Init).
  return -1;
}

int32_t CHttpHandle::SetVerbose() {
  if (!Initialised()) return -1;
  CURLcode c;
  if ((c = curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L)) != CURLE_OK) {
    LogSetFailed(c, "CURLOPT_VERBOSE", 1L);
    return -1;
  }
  // Without a debug function libcurl would print its trace, headers included, to stderr.
  // DebugCallback sends it to the log in reduced form.
  if ((c = curl_easy_setopt(easy_, CURLOPT_DEBUGFUNCTION, DebugCallback)) != CURLE_OK) {
    LogSetFailed(c, "CURLOPT_DEBUGFUNCTION");
    return -1;
  }
  if ((c = curl_easy_setopt(easy_, CURLOPT_DEBUGDATA, static_cast<void*>(self_))) != CURLE_OK) {
    LogSetFailed(c, "CURLOPT_DEBUGDATA");
    return -1;
  }
  return 0;
}

int32_t CHttpHandle::SetOutputFile(const char* path) {
  if (init_state_.load() != 2 || path == nullptr) return -1;
  // The old file is closed before the new one is opened, so after a failed open there is no output
  // file and WriteCallback collects the reply in body_.
  if (output_file_ != nullptr) fclose(output_file_);
  // "w" empties an existing file, and "e" opens it close-on-exec, so programs started later do not
  // inherit it.
  output_file_ = fopen(path, "wbe");
  if (output_file_ == nullptr) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]Open file[%s] failed[%d]", path, errno);
    return -1;
  }
  output_path_ = path;
  return 0;
}

int32_t CHttpHandle::SetProgress(bool on) {
  if (!Initialised()) return -1;
  CURLcode c;
  if (!on) {
    if ((c = curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 1L)) != CURLE_OK) {
      LogSetFailed(c, "CURLOPT_NOPROGRESS", 1L);
      return -1;
    }
    return 0;
  }
  // libcurl leaves progress reports off by default, and the callback set below is called only
  // while NOPROGRESS is 0.
  if ((c = curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L)) != CURLE_OK) {
    LogSetFailed(c, "CURLOPT_NOPROGRESS", 0L);
    return -1;
  }
  if ((c = curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, ProgressCallback)) != CURLE_OK) {
    LogSetFailed(c, "CURLOPT_PROGRESSFUNCTION", 0L);
    return -1;
  }
  if ((c = curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, static_cast<void*>(self_))) != CURLE_OK) {
    LogSetFailed(c, "CURLOPT_PROGRESSDATA", 0L);
    return -1;
  }
  return 0;
}

int32_t CHttpHandle::SetSslVerify(const char* ca_path) {
  if (!Initialised()) return -1;
  CURLcode c;
  if ((c = curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L)) != CURLE_OK) {
    LogSetFailed(c, "CURLOPT_SSL_VERIFYPEER", 1L);
    return -1;
  }
  // The value 2 requires the certificate to match the host name, in addition to the chain check of
  // VERIFYPEER.
  if ((c = curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L)) != CURLE_OK) {
    LogSetFailed(c, "CURLOPT_SSL_VERIFYHOST", 2L);
    return -1;
  }
  // With no path given, verification is on and uses libcurl's configured CA store.
  if (ca_path == nullptr || *ca_path == '\0') return 0;
  // A CA file is added as CAINFO while libcurl's CA folder (the system store)
  // stays in place, so both are trusted; a folder is set as the CA folder.
  struct stat st {};
  // A path that stat cannot read is treated as a file and goes to CAINFO.
  if (stat(ca_path, &st) == 0 && S_ISDIR(st.st_mode)) {
    if ((c = curl_easy_setopt(easy_, CURLOPT_CAPATH, ca_path)) != CURLE_OK) {
      LogSetFailed(c, "CURLOPT_CAPATH", ca_path);
      return -1;
    }
  } else {
    if ((c = curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_path)) != CURLE_OK) {
      LogSetFailed(c, "CURLOPT_CAINFO", ca_path);
      return -1;
    }
  }
  return 0;
}

int32_t CHttpHandle::SetHeaders(const std::vector<std::string>& headers) {
  if (!Initialised()) return -1;
  // Lets headers_ itself be passed in without a self-assignment.
  if (&headers != &headers_) headers_ = headers;
  for (const auto& line : headers_) {
    // libcurl sends header lines verbatim: a line break would smuggle in
    // further headers.
    if (line.find_first_of("\r\n") != std::string::npos) {
      base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]header line with a line break refused");
      continue;
    }
    // On failure curl_slist_append returns null and leaves the old list intact. Assigning the
    // result straight to header_list_ would lose the lines already there.
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (next != nullptr) header_list_ = next;
  }
  // Reached with no list when no line was given or none was accepted. One good line is enough for
  // success, even if others were refused.
  if (header_list_ == nullptr) return -1;
  // libcurl keeps only the pointer, so the list must last as long as the transfer. Reset frees it.
  CURLcode c = curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
  if (c != CURLE_OK) {
    LogSetFailed(c, "CURLOPT_HTTPHEADER");
    return -1;
  }
  return 0;
}

// A size of -1 tells libcurl that the length is unknown and switches off the cap in ReadCallback.
int32_t CHttpHandle::SetUpload(int64_t size) {
  if (!Initialised() || method_ != HTTP_METHOD_UPLOAD) return -1;
  CURLcode c;
  if ((c = curl_easy_setopt(easy_, CURLOPT_READFUNCTION, ReadCallback)) != CURLE_OK) {
    LogSetFailed(c, "CURLOPT_READFUNCTION");
    return -1;
  }
  if ((c = curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size))) != CURLE_OK) {
    LogSetFailed(c, "CURLOPT_INFILESIZE_LARGE");
    return -1;
  }
  upload_size_ = size;
  uploaded_ = 0;
  return 0;
}

// Gives 0 while no response has arrived and -1 once Reset has released the easy handle, so read
// the code before the delete request has run.
int32_t CHttpHandle::GetResponseCode() {
  if (easy_ == nullptr) return -1;
  long code = 0;
  CURLcode c = curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  if (c != CURLE_OK) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]curl_easy_getinfo CURLINFO_RESPONSE_CODE failed",
                   static_cast<int>(c), curl_easy_strerror(c));
    return -1;
  }
  return static_cast<int32_t>(code);
}

// Must run on the loop thread, since a multi handle may not be used from two threads at once. A
// handle that is not in the multi counts as success.
int32_t CHttpHandle::RemoveFromMulti(CHttpFrame* engine, const char* when) {
  if (!in_multi_ || engine == nullptr || engine->multi() == nullptr) return 0;
  // Cleared before the call, so a failed removal is not tried again and a later call returns 0.
  in_multi_ = false;
  CURLMcode mc = curl_multi_remove_handle(engine->multi(), easy_);
  if (mc != CURLM_OK) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]curl_multi_remove_handle failed while %s",
                   static_cast<int>(mc), curl_multi_strerror(mc), when);
    return -1;
  }
  return 0;
}

// On another thread the 0 returned means only that the request was queued. On the loop thread the
// result is that of the removal itself.
int32_t CHttpHandle::Disconnect() {
  auto engine = engine_.load();
  if (!Initialised() || !engine || !engine->IsRunning()) return -1;
  base::LogWrite(LOG_LEVEL_INFO, "[FETCH_INTERFACE]disconnect web socket");
  if (!engine->IsLoopThread()) {
    auto rec = std::make_shared<AsynHttpReq>();
    rec->type = ASYN_OPER_DISCONNECT_REQ;
    rec->target = shared_from_this();
    engine->PostRecord(rec);
    return 0;
  }
  return RemoveFromMulti(engine.get(), "DelHttpReq");
}

// Runs queued records on the loop thread. Adding puts the easy handle into the multi, deleting
// takes it out and resets it, and disconnecting only takes it out. Records that carry no HTTP
// callback type are ignored with 0.
int32_t CHttpHandle::Execute(std::shared_ptr<AsynOperReq> req, std::shared_ptr<CHttpFrame> engine) {
  auto* rec = dynamic_cast<AsynHttpReq*>(req.get());
  if (rec == nullptr || !engine) return 0;
  // Keeps the object alive through the callback and through Reset, which gives up the handle's own
  // reference.
  auto self = shared_from_this();
  switch (req->type) {
    case ASYN_OPER_ADD_REQ: {
      int32_t result = -1;
      // A handle already in the multi is refused, so adding it twice answers -1 and leaves the
      // running transfer alone.
      if (Initialised() && !in_multi_ && engine->multi() != nullptr) {
        if (engine->share() != nullptr) {
          curl_easy_setopt(easy_, CURLOPT_SHARE, engine->share());
          // Limits how long shared connections are reused: one older than 300 seconds is not
          // picked for a new transfer. Looked-up addresses stay cached for 1800 seconds, and
          // keepalive probes start after 30 idle seconds.
          curl_easy_setopt(easy_, CURLOPT_MAXLIFETIME_CONN, 300L);
          curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
          curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, 30L);
          curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, 30L);
          curl_easy_setopt(easy_, CURLOPT_DNS_CACHE_TIMEOUT, 1800L);
        }
        received_ = 0;
        uploaded_ = 0;
        CURLMcode mc = curl_multi_add_handle(engine->multi(), easy_);
        if (mc != CURLM_OK) {
          base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]err[%d:%s]curl_multi_add_handle failed while AddHttpReq",
                         static_cast<int>(mc), curl_multi_strerror(mc));
        } else {
          in_multi_ = true;
          engine->TrackTransfer(self);
          result = 0;
        }
      }
      // The callback is told the outcome on failure too, and a result of 0 means that the transfer
      // was started, not that it finished.
      if (rec->cb) rec->cb(self, rec->user, result);
      return result;
    }
    case ASYN_OPER_DEL_REQ: {
      int32_t result = RemoveFromMulti(engine.get(), "DelHttpReq");
      // Called before Reset, so the callback can still read the response code and other results
      // from the handle.
      if (rec->cb) rec->cb(self, rec->user, result);
      // Reset runs even when the removal failed, and the engine's reference is dropped just before
      // it. The local self carries the object to the end of this branch.
      engine->UntrackTransfer(self);
      Reset();
      return result;
    }
    case ASYN_OPER_DISCONNECT_REQ:
      // The handle stays initialised and tracked by the engine. A delete request is still needed
      // to release it.
      RemoveFromMulti(engine.get(), "DelHttpReq");
      return 0;
    default:
      return 0;
  }
}

// Answers an add that will not be carried out. Other records return false and stay in the list for
// the engine to handle.
bool CHttpHandle::Discard(std::shared_ptr<AsynOperReq> req) {
  if (req->type != ASYN_OPER_ADD_REQ) return false;
  auto* rec = dynamic_cast<AsynHttpReq*>(req.get());
  if (rec != nullptr && rec->cb) rec->cb(shared_from_this(), rec->user, -1);
  // Added from another thread just as the engine stops: the transfer never
  // reached the loop, and nothing else would reset it, so it would hold
  // itself (and whatever its owner left in it) for ever.
  if (!in_multi_) Reset();
  return true;
}

// Returning anything but the number of bytes offered makes libcurl end the transfer with a write
// error. libcurl passes a size of 1, so nmemb equals the byte count.
size_t CHttpHandle::WriteCallback(char* data, size_t size, size_t nmemb, void* userp) {
  CHttpHandle* self = FromCell(userp);
  if (self == nullptr) return 0;
  size_t len = size * nmemb;
  if (self->output_file_ != nullptr) {
    // A short write, for instance on a full disk, returns 0 and ends the transfer. Replies sent to
    // a file bypass received_ and the max_body_ limit.
    return fwrite(data, 1, len, self->output_file_) == len ? nmemb : 0;
  }
  // A reply beyond the limit ends the transfer with a write error, which the
  // engine reports as a failed transfer.
  if (self->received_ + len > self->max_body_) {
    base::LogWrite(LOG_LEVEL_ERROR, "[FETCH_INTERFACE]%s reply body over the limit[%llu]",
                   UrlForLog(self->url_).c_str(), static_cast<unsigned long long>(self->max_body_));
    return 0;
  }
  // With a limit of 1000 and 900 bytes received, a chunk of 100 is still taken. One of 101 is
  // refused whole, and body_ keeps its 900 bytes.
  self->received_ += len;
  self->body_.append(data, len);
  return nmemb;
}

size_t CHttpHandle::ReadCallback(char* buffer, size_t size, size_t nitems, void* userp) {
  CHttpHandle* self = FromCell(userp);
  // A return of 0 would mean a normal end of the body, so a missing handle must abort explicitly.
  if (self == nullptr) return CURL_READFUNC_ABORT;
  size_t room = size * nitems;
  if (self->upload_size_ >= 0) {
    // Never send more than the announced size: a file that grew since would
    // otherwise corrupt the request.
    int64_t left = self->upload_size_ - self->uploaded_;
    // With 10 bytes announced and 8 sent, left is 2, so at most 2 are requested however large the
    // buffer is. The next call finds 0 left and ends the body.
    if (left <= 0) return 0;
    room = std::min<size_t>(room, static_cast<size_t>(left));
  }
  // The local copy keeps the receiver alive during the call, even if notic_ is released meanwhile.
  auto notic = self->notic_;
  if (!notic || room == 0) return 0;
  size_t n = notic->OnReadData(self->shared_from_this(), buffer, 1, room, self->user_);
  // Both codes are large numbers, so they must be passed on before the clamp below, which would
  // turn them into a byte count.
  if (n == CURL_READFUNC_ABORT || n == CURL_READFUNC_PAUSE) return n;
  // Keeps a receiver that reports more than it was offered from pushing uploaded_ past the
  // announced size.
  n = std::min(n, room);
  self->uploaded_ += static_cast<int64_t>(n);
  return n;
}

// Always returns 0, because any other ordinary value would make libcurl abort the transfer. The
// receiver can watch progress but cannot cancel from here.
int CHttpHandle::ProgressCallback(void* userp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                                  curl_off_t ulnow) {
  CHttpHandle* self = FromCell(userp);
  if (self == nullptr) return 0;
  auto notic = self->notic_;
  if (notic) notic->OnProgress(self->tag_.c_str(), self->url_.c_str(), dltotal, dlnow, ultotal, ulnow, self->user_);
  return 0;
}

int CHttpHandle::DebugCallback(CURL* /*easy*/, curl_infotype type, char* data, size_t size, void* userp) {
  // Headers and bodies carry access keys, signatures and tokens: apart from
  // libcurl's own text, only their sizes are logged.
  switch (type) {
    case CURLINFO_TEXT:
      // The text is not zero-terminated, so the precision limits the print to the size given.
      base::LogWrite(LOG_LEVEL_DEBUG, "[FETCH_INTERFACE][TEXT][%zu]%.*s", size, static_cast<int>(size), data);
      break;
    case CURLINFO_HEADER_IN:
      base::LogWrite(LOG_LEVEL_DEBUG, "[FETCH_INTERFACE][HEADER_IN][%zu]", size);
      break;
    case CURLINFO_HEADER_OUT:
      base::LogWrite(LOG_LEVEL_DEBUG, "[FETCH_INTERFACE][HEADER_OUT][%zu] [%p]", size, userp);
      break;
    case CURLINFO_DATA_IN:
      base::LogWrite(LOG_LEVEL_DEBUG, "[FETCH_INTERFACE][DATA_IN][%zu]", size);
      break;
    case CURLINFO_DATA_OUT:
      base::LogWrite(LOG_LEVEL_DEBUG, "[FETCH_INTERFACE][DATA_OUT][%zu]", size);
      break;
    case CURLINFO_SSL_DATA_IN:
      base::LogWrite(LOG_LEVEL_DEBUG, "[FETCH_INTERFACE][SSL_DATA_IN][%zu]", size);
      break;
    case CURLINFO_SSL_DATA_OUT:
      base::LogWrite(LOG_LEVEL_DEBUG, "[FETCH_INTERFACE][SSL_DATA_OUT][%zu]", size);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace fetch_interface
