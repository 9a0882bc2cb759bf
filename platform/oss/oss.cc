/*
 * Uploads one object per call as an HTTPS PUT through libcurl and turns the result into an
 * outcome. PutObject builds the URL, measures the body stream, signs the request and then drives a
 * private multi handle on the calling thread until the transfer ends. The libcurl callbacks share
 * a Transfer on PutObject's stack. A TransferControl lets another thread stop the loop: it is
 * attached before the first transfer step and detached before the multi handle is freed.
 * InitializeSdk and ShutdownSdk count their callers around libcurl's global state, so uploads
 * belong between the two.
 */
#include "platform/oss/oss.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <istream>
#include <vector>

#include "sdk/base/base.h"
#include "sdk/base/curl_close_on_exec.h"

namespace oss {

namespace {

std::mutex g_init_mutex;
int g_init_count = 0;

// What the transfer's callbacks share.
struct Transfer {
  std::istream* body = nullptr;
  int64_t total = 0;
  // Bytes handed to libcurl so far; ReadBody keeps it at or below total.
  int64_t sent = 0;
  // Upload count at the last Handler call, from which Progress works out the next increment.
  int64_t reported = 0;
  bool read_failed = false;
  const TransferProgress* progress = nullptr;
  std::string reply;
};

// Read callback for libcurl. The request is capped at what is left of the announced length, so
// bytes added to the stream after it was measured are not sent. With total 10 and sent 8, a call
// for 16 bytes asks the stream for 2, and the next call returns 0, which tells libcurl the body is
// complete.
size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t want = size * count;
  int64_t left = t->total - t->sent;
  if (static_cast<int64_t>(want) > left) want = static_cast<size_t>(left);
  if (want == 0) return 0;
  t->body->read(buffer, static_cast<std::streamsize>(want));
  size_t got = static_cast<size_t>(t->body->gcount());
  // The length was announced: a stream that ends early cannot be sent.
  if (got == 0) {
    t->read_failed = true;
    return CURL_READFUNC_ABORT;
  }
  t->sent += static_cast<int64_t>(got);
  return got;
}

// Returns the full size even when the data is dropped, because libcurl treats a smaller number as
// a write error and fails the transfer. The limit is tested before the append, so the reply can
// pass 64 KiB by part of one chunk.
size_t KeepReply(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Error documents are small; anything longer is not read as one.
  if (t->reply.size() < 64 * 1024) t->reply.append(data, n);
  return n;
}

// libcurl reports running totals and may repeat one, while Handler gets the increment. Totals of
// 100, 100 and 250 give two calls, with 100 and 150. Handler runs inside PutObject's loop, so a
// slow one holds up the upload.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->progress && t->progress->Handler && ulnow > t->reported) {
    size_t increment = static_cast<size_t>(ulnow - t->reported);
    t->reported = ulnow;
    t->progress->Handler(increment, ulnow, t->total, t->progress->UserData);
  }
  // Any other ordinary value would make libcurl abort the transfer.
  return 0;
}

// Yields the text between the first open mark and the next close mark, or an empty string if
// either is absent. Entities are not decoded.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  size_t a = text.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  size_t b = text.find(close, a);
  if (b == std::string::npos) return "";
  return text.substr(a, b - a);
}

// Tells ObjectUrl when a bucket cannot be put in front of the host as a label. A leading bracket
// is taken as an IPv6 literal without parsing it.
bool IsIpHost(const std::string& host) {
  if (!host.empty() && host.front() == '[') return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

// Splits "[https://]host[:port][/...]" into host and port parts; false for
// another scheme or an empty host.
bool SplitEndpoint(const std::string& endpoint, std::string* host, std::string* port) {
  std::string rest = endpoint;
  size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    std::string name = rest.substr(0, scheme);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (name != "https") return false;
    rest = rest.substr(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return false;
  // A colon marks a port only after the closing bracket, since an IPv6 literal has colons of its
  // own. "[v6]:443" splits into "[v6]" and "443"; a bracketed host with no port stays whole.
  size_t colon = rest.rfind(':');
  size_t bracket = rest.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    *host = rest.substr(0, colon);
    *port = rest.substr(colon + 1);
  } else {
    *host = rest;
    port->clear();
  }
  if (host->empty()) return false;
  // These characters would end the authority or turn part of it into user info, so the URL would
  // point at another host.
  for (char c : rest)
    if (static_cast<unsigned char>(c) <= ' ' || c == '@' || c == '?' || c == '#') return false;
  return true;
}

}  // namespace

void InitializeSdk() {
  std::lock_guard<std::mutex> lock(g_init_mutex);
  if (g_init_count++ == 0) curl_global_init(CURL_GLOBAL_DEFAULT);
}

// Only the call that brings the count back to zero cleans up; surplus calls do nothing.
void ShutdownSdk() {
  std::lock_guard<std::mutex> lock(g_init_mutex);
  if (g_init_count > 0 && --g_init_count == 0) curl_global_cleanup();
}

// May be called from another thread. The flag is set under the same lock Attach takes, so an
// upload either sees it and does not start, or has already published its handle and gets woken.
void TransferControl::Abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_.store(true);
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

// Holds one multi handle at a time, so a control serves one upload at a time. After true, the
// caller must call Detach before freeing the handle.
bool TransferControl::Attach(void* multi) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (aborted_.load()) return false;
  multi_ = multi;
  return true;
}

void TransferControl::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  multi_ = nullptr;
}

PutObjectRequest::PutObjectRequest(std::string bucket, std::string key, std::shared_ptr<std::iostream> content)
    : bucket_(std::move(bucket)), key_(std::move(key)), content_(std::move(content)) {}

OssClient::OssClient(std::string endpoint, std::string accessKeyId, std::string accessKeySecret,
                     std::string securityToken, ClientConfiguration configuration)
    : endpoint_(std::move(endpoint)),
      key_id_(std::move(accessKeyId)),
      key_secret_(std::move(accessKeySecret)),
      token_(std::move(securityToken)),
      conf_(std::move(configuration)) {}

std::string OssClient::ObjectUrl(const std::string& bucket, const std::string& key) const {
  std::string host, port;
  if (!SplitEndpoint(endpoint_, &host, &port)) return "";
  std::string authority = port.empty() ? host : host + ":" + port;
  if (IsIpHost(host)) return "https://" + authority + "/" + EncodeKey(bucket) + "/" + EncodeKey(key);
  return "https://" + bucket + "." + authority + "/" + EncodeKey(key);
}

PutObjectOutcome OssClient::PutObject(const PutObjectRequest& request) const {
  const std::string url = ObjectUrl(request.Bucket(), request.Key());
  if (url.empty()) return PutObjectOutcome(0, OssError("InvalidEndpoint", "the endpoint is not an https address"));
  // A bucket name is one host label (virtual-host style) or one path piece.
  if (request.Bucket().empty() || request.Bucket().find_first_of("/.:@ ") != std::string::npos)
    return PutObjectOutcome(0, OssError("InvalidBucketName", "the bucket name is not valid"));
  if (request.Key().empty()) return PutObjectOutcome(0, OssError("InvalidObjectName", "the object key is empty"));
  std::iostream* body = request.Body().get();
  if (!body || !*body) return PutObjectOutcome(0, OssError("ValidateError", "the request body cannot be read"));

  // The body runs from the read position to the stream's end.
  Transfer t;
  t.body = body;
  // Seeking to the end and back gives the length: a 100-byte stream read up to 40 uploads 60
  // bytes. The stream must therefore be seekable, and it has to return to start because ReadBody
  // reads from the current position. A failed tellg gives -1, caught below.
  std::streampos start = body->tellg();
  body->seekg(0, std::ios::end);
  std::streampos end = body->tellg();
  body->seekg(start);
  if (start < 0 || end < start || !*body)
    return PutObjectOutcome(0, OssError("ValidateError", "the request body cannot be read"));
  t.total = static_cast<int64_t>(end - start);
  t.progress = &request.TransferProgressValue();

  // The same date string goes into the signature and the Date header. The server recomputes the
  // signature from the headers, so two separate clock readings could make them disagree.
  const std::string date = HttpDate(std::time(nullptr));
  const std::string signature =
      Sign(key_secret_, SignatureString("", request.ContentType(), date, token_, request.Bucket(), request.Key()));
  std::vector<std::string> lines = {
      "Date: " + date,
      "Content-Type: " + request.ContentType(),
      "Authorization: OSS " + key_id_ + ":" + signature,
      // The whole body follows at once; no wait for an interim reply.
      "Expect:",
  };
  if (!token_.empty()) lines.push_back("x-oss-security-token: " + token_);
  // A line break would end its header early and let the remainder pass as a further header.
  for (const std::string& line : lines)
    if (line.find_first_of("\r\n") != std::string::npos)
      return PutObjectOutcome(0, OssError("ValidateError", "a header value holds a line break"));

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return PutObjectOutcome(0, OssError("TransportError", "libcurl could not be set up"));
  }
  // The multi handle's wake-up socket pair is made without close-on-exec.
  base::SetCloseOnExecOnAll();
  // libcurl keeps a pointer to this list instead of copying it, so it is freed only after the
  // transfer has ended.
  curl_slist* headers = nullptr;
  for (const std::string& line : lines) headers = curl_slist_append(headers, line.c_str());
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  // Without this libcurl would collapse "/../" and "/./" inside a key, and the path sent would no
  // longer match the key that was signed.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.total));
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &ReadBody);
  curl_easy_setopt(easy, CURLOPT_READDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &KeepReply);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // Progress is not called unless this is switched off.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &base::OpenCloseOnExecSocket);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The extra CA takes the place of libcurl's bundle file while its CA
  // folder (the system store) stays, so both are trusted.
  if (!conf_.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, conf_.caFile.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, conf_.connectTimeoutMs);
  // Rounded up to whole seconds: 1500 ms becomes 2 and 500 ms becomes 1, where rounding down would
  // give 0 and disable the check. Zero or less means 60. This limits how long the transfer may
  // stay below one byte per second, not its total time, so a long upload that keeps moving is not
  // cut off.
  long stall_seconds = conf_.requestTimeoutMs > 0 ? (conf_.requestTimeoutMs + 999) / 1000 : 60;
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);

  TransferControl* control = conf_.control.get();
  // False from Attach means Abort came first; the loop is skipped and nothing is sent.
  bool aborted = control && !control->Attach(multi);
  CURLcode result = CURLE_OK;
  if (!aborted) {
    curl_multi_add_handle(multi, easy);
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      base::CloseOnExecWhileLookingUp(multi);
      // Tested before completion, so an abort noticed in the final round is reported as Aborted
      // even if the server has already accepted the object.
      if (control && control->aborted()) {
        aborted = true;
        break;
      }
      if (running == 0) {
        int queued = 0;
        // Stands as the result if no completion message is queued.
        result = CURLE_FAILED_INIT;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        break;
      }
      // Sleeps until there is socket activity, a wake-up from Abort, or one second has passed. A
      // wake-up sent just before this call is remembered and makes it return at once.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    // Has to precede curl_multi_cleanup, or Abort could wake a freed handle.
    if (control) control->Detach();
  }
  // Read before the easy handle is freed; stays 0 if no response arrived.
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);

  if (aborted) return PutObjectOutcome(0, OssError("Aborted", "the upload was stopped"));
  // Checked before the libcurl result, which would only say that a callback aborted.
  if (t.read_failed) return PutObjectOutcome(0, OssError("ValidateError", "the request body ended early"));
  if (result != CURLE_OK) {
    std::string text = error_text[0] ? error_text : curl_easy_strerror(result);
    return PutObjectOutcome(0, OssError("TransportError", text));
  }
  if (status >= 200 && status < 300) return PutObjectOutcome(static_cast<int>(status));
  // A reply without these elements, such as a proxy's page, gives a code like "HTTP 502" and an
  // empty message.
  std::string code = Between(t.reply, "<Code>", "</Code>");
  std::string message = Between(t.reply, "<Message>", "</Message>");
  if (code.empty()) code = "HTTP " + std::to_string(status);
  return PutObjectOutcome(static_cast<int>(status), OssError(code, message));
}

// Builds the text to be signed, whose fields and order must match what the server derives from the
// request. The key goes in raw, although the URL carries it encoded. An empty MD5 or content type
// still keeps its line; the token line is left out altogether, just as PutObject then omits its
// header.
std::string SignatureString(const std::string& contentMd5, const std::string& contentType, const std::string& date,
                            const std::string& token, const std::string& bucket, const std::string& key) {
  std::string text = "PUT\n" + contentMd5 + "\n" + contentType + "\n" + date + "\n";
  if (!token.empty()) text += "x-oss-security-token:" + token + "\n";
  text += "/" + bucket + "/" + key;
  return text;
}

// Base64 of an HMAC-SHA1, or an empty string if the HMAC fails.
std::string Sign(const std::string& secret, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &mac_len))
    return "";
  // The extra byte is for the terminating NUL that EVP_EncodeBlock writes. A 20-byte MAC needs 4 *
  // 7 + 1 = 29 bytes, and the resize then leaves 28 characters.
  std::string out(4 * ((mac_len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(mac_len));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Formats UTC with fixed English names, so the process locale has no effect. Time 0 gives "Thu, 01
// Jan 1970 00:00:00 GMT".
std::string HttpDate(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Percent-encodes byte by byte, so a space becomes "%20" and a two-byte UTF-8 character becomes
// two escapes. Slashes stay, keeping the key's path pieces. A percent sign is encoded too, so a
// key must not arrive already encoded.
std::string EncodeKey(const std::string& key) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would shift to a negative index into kHex.
  for (unsigned char c : key) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace oss
