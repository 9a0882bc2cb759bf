/*
 * Serves HTTPS PUTs on loopback and judges each one from its headers before reading the body. The
 * handler installed by Start takes a verdict, an optional delay and an optional drop under mutex_,
 * then hashes the body piece by piece, stores the object if it was accepted, and appends a
 * PutRecord. Tests steer it through the fault counters and issued credentials, and follow it
 * through cv_, which is notified when a PUT begins, when it is recorded and when the store stops.
 * Handlers take mutex_ only for short steps, so a slow upload does not block the other methods.
 */
#include "testing/fake_object_store/fake_object_store.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <signal.h>

#include <cstdio>
#include <ctime>

#include "testing/http_server/http_server.h"
#include "testing/http_server/serve_loopback.h"
#include "testing/test_ca/test_ca.h"

namespace vxtest {

namespace {

// The limit itself passes: a Date 900 seconds off is accepted, 901 is refused.
constexpr int64_t kMaxSkewSeconds = 15 * 60;

std::string RandomText(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (unsigned char c : raw) out += kAlphabet[c % 62];
  return out;
}

std::string Base64(const unsigned char* data, size_t n) {
  // The extra byte is for the NUL that EVP_EncodeBlock appends. A 20-byte SHA-1 MAC gives 4 * 7 +
  // 1 = 29 bytes of room, and the resize cuts it to the 28 characters returned.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(len > 0 ? static_cast<size_t>(len) : 0);
  return out;
}

std::string HmacSha1Base64(const std::string& secret, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  return Base64(mac, len);
}

// Seconds since 1970 of an RFC 1123 date; -1 when it does not parse.
int64_t ParseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after "GMT" is refused too. timegm reads the fields as UTC whatever the local
  // time zone, so "Thu, 01 Jan 1970 00:15:00 GMT" gives 900.
  if (end == nullptr || *end != '\0') return -1;
  return static_cast<int64_t>(timegm(&tm));
}

std::string ErrorXml(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>" + code + "</Code>\n  <Message>" + message +
         "</Message>\n</Error>\n";
}

}  // namespace

// A non-null server means the store is started; Start resets it on failure so that it can be
// called again.
struct FakeObjectStore::Impl {
  std::unique_ptr<httplib::SSLServer> server;
};

FakeObjectStore::FakeObjectStore(std::string bucket) : bucket_(std::move(bucket)), impl_(new Impl) {}

FakeObjectStore::~FakeObjectStore() { Stop(); }

std::string FakeObjectStore::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FakeObjectStore::ca_file() const { return GetTestCa().ca_file; }

bool FakeObjectStore::Start() {
  if (impl_->server) return false;
  const TestCa& ca = GetTestCa();
  impl_->server = std::make_unique<httplib::SSLServer>(ca.server_cert.c_str(), ca.server_key.c_str());
  httplib::SSLServer& svr = *impl_->server;
  if (!svr.is_valid()) {
    impl_->server.reset();
    return false;
  }
  // A worker stays with its connection, delays included, so at most 8 connections are served at
  // once. The short keep-alive timeout frees workers from idle ones.
  svr.new_task_queue = [] { return new httplib::ThreadPool(8); };
  svr.set_keep_alive_timeout(1);
  svr.set_read_timeout(10, 0);
  svr.set_write_timeout(10, 0);

  svr.Put(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++started_;
    }
    cv_.notify_all();

    PutRecord record;
    // "/<bucket>/<key>", the path already percent-decoded.
    std::string path = req.path.size() > 1 ? req.path.substr(1) : "";
    // "/vantorix-files/userFile/x.apk" gives bucket "vantorix-files" and key "userFile/x.apk".
    // Without a second slash the whole path is the bucket and the key is empty.
    size_t slash = path.find('/');
    record.bucket = path.substr(0, slash);
    record.key = slash == std::string::npos ? "" : path.substr(slash + 1);

    Verdict verdict;
    bool drop = false;
    std::chrono::milliseconds delay{0};
    const std::string auth = req.get_header_value("Authorization");
    const std::string date = req.get_header_value("Date");
    const std::string token = req.get_header_value("x-oss-security-token");
    std::string key_id, signature;
    // "OSS STS.abc:xyz=" gives key id "STS.abc" and signature "xyz=". Any other form leaves both
    // empty, which is refused below as AccessDenied.
    if (auth.rfind("OSS ", 0) == 0 && auth.find(':') != std::string::npos) {
      key_id = auth.substr(4, auth.find(':') - 4);
      signature = auth.substr(auth.find(':') + 1);
    }
    record.access_key_id = key_id;
    {
      // One lock covers the whole decision, so parallel PUTs cannot use up the same scripted fault
      // and the issued iterator stays valid.
      std::lock_guard<std::mutex> lock(mutex_);
      auto issued = issued_.find(key_id);
      if (fail_count_ > 0) {
        --fail_count_;
        verdict = {403, fail_code_, "scripted failure"};
      } else if (key_id.empty() || signature.empty()) {
        verdict = {403, "AccessDenied", "no OSS signature in the Authorization header"};
      } else if (date.empty()) {
        verdict = {400, "MissingDateHeader", "the Date header is missing"};
      } else if (int64_t when = ParseHttpDate(date);
                 when < 0 || std::llabs(when - static_cast<int64_t>(std::time(nullptr))) > kMaxSkewSeconds) {
        verdict = {403, "RequestTimeTooSkewed", "the Date is not within 15 minutes of the store's time"};
      } else if (issued == issued_.end()) {
        verdict = {403, "InvalidAccessKeyId", "the access key id was not issued here"};
      } else if (issued->second.expired) {
        verdict = {403, "SecurityTokenExpired", "the security token has expired"};
      } else if (!req.has_header("x-oss-security-token") || token != issued->second.credentials.security_token) {
        verdict = {403, "InvalidSecurityToken", "the security token is missing or wrong"};
      } else {
        // The client must sign exactly this text. An absent Content-MD5 or Content-Type still
        // leaves its empty line, and the key is the percent-decoded one.
        std::string text = "PUT\n" + req.get_header_value("Content-MD5") + "\n" +
                           req.get_header_value("Content-Type") + "\n" + date + "\n" + "x-oss-security-token:" +
                           token + "\n" + "/" + record.bucket + "/" + record.key;
        if (HmacSha1Base64(issued->second.credentials.access_key_secret, text) != signature)
          verdict = {403, "SignatureDoesNotMatch", "the signature does not match"};
        else if (record.bucket != bucket_)
          verdict = {404, "NoSuchBucket", "the bucket does not exist"};
        else if (record.key.empty())
          verdict = {400, "InvalidObjectName", "the object key is empty"};
      }
      // Delay and drop are counted apart from the verdict. After FailNextPuts(1, code) and
      // DropNextPuts(2), the first PUT uses up one of each and is cut off, so its code is never
      // sent.
      if (slow_count_ > 0) {
        --slow_count_;
        delay = slow_delay_;
      }
      if (drop_count_ > 0) {
        --drop_count_;
        drop = true;
      }
    }
    if (delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Other notifications on cv_ do not end the delay; only its timeout or Stop does.
      cv_.wait_for(lock, delay, [this] { return stopping_; });
    }

    // The body in pieces: MD5 and size, bytes only when asked for.
    bool keep;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Decided once, before the first piece, so a KeepBytes call during the upload cannot leave a
      // partial copy.
      keep = keep_bytes_ && verdict.status == 200;
    }
    std::string bytes;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    // Refused bodies are read as well, so the client can finish sending and get its error reply.
    // Returning false ends the read, which lets Stop interrupt a large upload.
    bool complete = reader([&](const char* data, size_t n) {
      EVP_DigestUpdate(md, data, n);
      record.size += static_cast<int64_t>(n);
      if (keep) bytes.append(data, n);
      std::lock_guard<std::mutex> lock(mutex_);
      return !stopping_;
    });
    unsigned char digest[16];
    unsigned int digest_len = 0;
    EVP_DigestFinal_ex(md, digest, &digest_len);
    EVP_MD_CTX_free(md);

    bool stopping;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping = stopping_;
    }
    // Status 0 also covers uploads cut short by the client or by Stop. The early return skips the
    // second push_back, so the PUT is recorded once.
    if (drop || stopping || !complete) {
      // On record before the cut, so a client that saw the cut finds it.
      record.status = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        puts_.push_back(record);
      }
      cv_.notify_all();
      ShutdownConnection(port_, req.remote_port);
      return;
    } else {
      if (verdict.status == 200) {
        Object object;
        object.key = record.key;
        object.size = record.size;
        static const char kHex[] = "0123456789abcdef";
        for (unsigned i = 0; i < digest_len; ++i) {
          object.md5 += kHex[digest[i] >> 4];
          object.md5 += kHex[digest[i] & 15];
        }
        object.content_type = req.get_header_value("Content-Type");
        object.bytes = std::move(bytes);
        std::lock_guard<std::mutex> lock(mutex_);
        // A later PUT of the same key replaces the object. The ETag is looked up through
        // record.key because object has been moved from.
        objects_[object.key] = std::move(object);
        res.status = 200;
        res.set_header("ETag", "\"" + objects_[record.key].md5 + "\"");
      } else {
        res.status = verdict.status;
        res.set_content(ErrorXml(verdict.code, verdict.message), "application/xml");
      }
      record.status = verdict.status;
      record.error_code = verdict.status == 200 ? "" : verdict.code;
    }
    {
      // Recorded after the object is stored, so a test woken by WaitForPuts can fetch it. The
      // reply goes out only when the handler returns, so the client may not have it yet.
      std::lock_guard<std::mutex> lock(mutex_);
      puts_.push_back(record);
    }
    cv_.notify_all();
  });

  port_ = ServeOnLoopback(svr, &thread_, "fake object store", preferred_port_);
  if (port_ == 0) {
    impl_->server.reset();
    return false;
  }
  return true;
}

void FakeObjectStore::Stop() {
  if (!impl_->server) return;
  {
    // Set before the server stops, so that delayed and reading handlers give up instead of holding
    // up the join. mutex_ must be free during the join because handlers lock it. The flag is
    // cleared last, or a restarted store would cut off each PUT; objects, records and credentials
    // are kept.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  impl_->server->stop();
  if (thread_.joinable()) thread_.join();
  impl_->server.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
}

FakeObjectStore::Credentials FakeObjectStore::IssueCredentials() {
  Credentials c;
  c.access_key_id = "STS." + RandomText(20);
  c.access_key_secret = RandomText(30);
  c.security_token = RandomText(64);
  std::lock_guard<std::mutex> lock(mutex_);
  issued_[c.access_key_id] = Issued{c, false};
  return c;
}

void FakeObjectStore::ExpireCredentials() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries are marked, not erased, so their ids are answered SecurityTokenExpired and not
  // InvalidAccessKeyId. PUTs already judged are not affected.
  for (auto& [id, issued] : issued_) issued.expired = true;
}

void FakeObjectStore::FailNextPuts(int n, const std::string& code) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces what is left of an earlier call and does not add to it; 0 cancels the fault. The slow
  // and drop counters work the same way.
  fail_count_ = n;
  fail_code_ = code;
}

void FakeObjectStore::SlowNextPuts(int n, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  slow_count_ = n;
  slow_delay_ = delay;
}

void FakeObjectStore::DropNextPuts(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_count_ = n;
}

void FakeObjectStore::KeepBytes(bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  keep_bytes_ = keep;
}

bool FakeObjectStore::GetObject(const std::string& key, Object* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return false;
  // out may be null to test only whether the key exists.
  if (out) *out = it->second;
  return true;
}

std::vector<FakeObjectStore::Object> FakeObjectStore::Objects() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Object> out;
  for (const auto& [key, object] : objects_) out.push_back(object);
  return out;
}

std::vector<FakeObjectStore::PutRecord> FakeObjectStore::Puts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return puts_;
}

size_t FakeObjectStore::PutCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return puts_.size();
}

bool FakeObjectStore::WaitForPuts(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Refused and dropped PUTs count too, and the total is never reset: after one recorded PUT, wait
  // for the next with n = 2.
  return cv_.wait_for(lock, timeout, [&] { return puts_.size() >= n; });
}

bool FakeObjectStore::WaitForStartedPuts(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // started_ rises before the verdict and any delay, so a test can wait for a slowed PUT to begin
  // and then act while it is held.
  return cv_.wait_for(lock, timeout, [&] { return started_ >= n; });
}

}  // namespace vxtest
