// An object store on loopback for upload tests: HTTPS with the test CA's
// certificate on 127.0.0.1, path-style "PUT /<bucket>/<key>", header
// signatures checked against temporary credentials that the store itself
// issued, and a record of every PUT.
//
//   vxtest::FakeObjectStore store;
//   ASSERT_TRUE(store.Start());
//   auto creds = store.IssueCredentials();       // what the STS route hands out
//   ... client uploads to store.endpoint() ("127.0.0.1:<port>"), store.bucket(),
//       trusting store.ca_file() ...
//   ASSERT_TRUE(store.WaitForPuts(1, std::chrono::seconds(5)));
//   vxtest::FakeObjectStore::Object obj;
//   ASSERT_TRUE(store.GetObject("userFile/x.apk", &obj));   // obj.size, obj.md5
//
// Checks of a PUT, in this order, each refused with 403 (400 for a missing
// Date, 404 for another bucket) and an XML body
// <Error><Code>...</Code><Message>...</Message></Error>:
//   scripted fault (FailNextPuts)          the fault's code
//   Authorization "OSS <id>:<signature>"   AccessDenied when missing or malformed
//   Date                                   MissingDateHeader / RequestTimeTooSkewed (more than 15 min off)
//   access key id issued here              InvalidAccessKeyId
//   credentials expired (ExpireCredentials) SecurityTokenExpired
//   x-oss-security-token equal to the key's token  InvalidSecurityToken
//   signature over the string to sign      SignatureDoesNotMatch
//   bucket                                 NoSuchBucket
// The body is read in pieces, so its MD5 and size are computed without
// keeping it (bytes are kept only after KeepBytes(true)). A refused PUT's
// body is read and dropped.
//
// Handlers run on the server's threads; every function here is thread-safe.
// Stop (or the destructor) ends slow PUTs and returns once all threads ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vxtest {

class FakeObjectStore {
 public:
  struct Credentials {
    std::string access_key_id;
    std::string access_key_secret;
    std::string security_token;
  };
  struct Object {
    std::string key;
    int64_t size = 0;
    std::string md5;  // 32 lower-case hex digits
    std::string content_type;
    std::string bytes;  // only with KeepBytes(true)
  };
  struct PutRecord {
    std::string bucket, key;  // key percent-decoded
    std::string access_key_id;
    int status = 0;          // what the store answered; 0 when the PUT was dropped
    std::string error_code;  // empty for a stored object
    int64_t size = 0;        // bytes received
  };

  explicit FakeObjectStore(std::string bucket = "vantorix-files");
  ~FakeObjectStore();
  FakeObjectStore(const FakeObjectStore&) = delete;
  FakeObjectStore& operator=(const FakeObjectStore&) = delete;

  bool Start();
  void Stop();
  // The port Start tries first (0: any); when it is taken, any free one.
  void SetPreferredPort(int port) { preferred_port_ = port; }
  int port() const { return port_; }
  // "127.0.0.1:<port>", the endpoint the service hands out.
  std::string endpoint() const;
  const std::string& bucket() const { return bucket_; }
  // The CA that signed the store's certificate.
  std::string ca_file() const;

  // New random credentials, accepted from now on.
  Credentials IssueCredentials();
  // Every credential issued so far is refused with SecurityTokenExpired
  // from now on; later ones are accepted.
  void ExpireCredentials();

  // --- faults ---
  // The next n PUTs are answered 403 with this code (InvalidAccessKeyId,
  // SecurityTokenExpired, ...).
  void FailNextPuts(int n, const std::string& code);
  // The next n PUTs wait this long (or until Stop) before their body is read.
  void SlowNextPuts(int n, std::chrono::milliseconds delay);
  // The next n PUTs are cut off without a reply once their body is read.
  void DropNextPuts(int n);
  // Keep each object's bytes (off by default: big uploads stay small here).
  void KeepBytes(bool keep);

  // --- what arrived ---
  bool GetObject(const std::string& key, Object* out) const;
  std::vector<Object> Objects() const;
  std::vector<PutRecord> Puts() const;
  size_t PutCount() const;
  // Waits until at least n PUTs were answered (or dropped).
  bool WaitForPuts(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until at least n PUTs have begun (their headers arrived).
  bool WaitForStartedPuts(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  struct Issued {
    Credentials credentials;
    bool expired = false;
  };
  struct Verdict {
    int status = 200;
    std::string code, message;
  };

  std::string bucket_;
  int port_ = 0;
  int preferred_port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool keep_bytes_ = false;
  std::map<std::string, Issued> issued_;  // by access key id
  int fail_count_ = 0;
  std::string fail_code_;
  int slow_count_ = 0;
  std::chrono::milliseconds slow_delay_{0};
  int drop_count_ = 0;
  size_t started_ = 0;
  std::map<std::string, Object> objects_;
  std::vector<PutRecord> puts_;
};

}  // namespace vxtest
