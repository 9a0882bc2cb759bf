// The object-storage client: put-object uploads with temporary credentials,
// standing in for the storage vendor's SDK (not packaged here), under the
// names the program uses.
//
//   oss::InitializeSdk();                              // once per process
//   oss::ClientConfiguration conf;                     // TLS always verified
//   conf.caFile = ...;                                 // extra trusted CA
//   oss::OssClient client(endpoint, keyId, keySecret, securityToken, conf);
//   oss::PutObjectRequest request(bucket, key, stream);
//   auto outcome = client.PutObject(request);          // blocks the caller
//   if (!outcome.isSuccess()) log(outcome.error().Code(), outcome.error().Message());
//
// The request body is read from the request's stream in pieces while it is
// sent (from the stream's read position to its end), so a file is never held
// in memory. Every request carries Date, Content-Type, Content-Length, the
// security token header and the header signature
//   Authorization: OSS <keyId>:<Base64(HMAC-SHA1(keySecret, string-to-sign))>
// (see SignatureString). Addressing: "https://<bucket>.<endpoint>/<key>", or
// "https://<endpoint>/<bucket>/<key>" when the endpoint's host is an IP
// address; an endpoint without a scheme is https, and any other scheme than
// https is refused, since the security token travels in a header. The key is
// percent-encoded in the URL and sent as it stands (no dot-segment removal).
//
// Outcomes: a 2xx reply is a success; any other status takes Code and Message
// from the reply's <Error><Code/><Message/></Error> (else "HTTP <status>");
// a transport failure gives "TransportError" and libcurl's text; an aborted
// transfer gives "Aborted". Credentials never reach a log line.
//
// Threads: PutObject runs the transfer on the calling thread; a
// TransferControl may abort it from any other thread. The progress handler
// runs on the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

namespace oss {

// libcurl's process-wide set-up and release. InitializeSdk before the first
// client, from one thread; ShutdownSdk once no transfer runs any more. Both
// are counted, so pairs may nest.
void InitializeSdk();
void ShutdownSdk();

// Lets another thread end the running upload at once. Once aborted it stays
// aborted: every later PutObject under it ends as "Aborted" without sending.
class TransferControl {
 public:
  TransferControl() = default;
  TransferControl(const TransferControl&) = delete;
  TransferControl& operator=(const TransferControl&) = delete;

  // Any thread.
  void Abort();
  bool aborted() const { return aborted_.load(); }

 private:
  friend class OssClient;
  // Called by PutObject around its transfer; false when already aborted.
  bool Attach(void* multi);
  void Detach();

  std::atomic<bool> aborted_{false};
  std::mutex mutex_;
  void* multi_ = nullptr;  // the running transfer's multi handle
};

struct ClientConfiguration {
  // Peer and host name are always checked against the system store plus
  // this CA file (PEM); empty for the system store alone.
  std::string caFile;
  long connectTimeoutMs = 10000;
  // A transfer that moves no byte for this long fails.
  long requestTimeoutMs = 60000;
  // Optional; shared by whoever may need to abort.
  std::shared_ptr<TransferControl> control;
};

// (increment, transferred, total, userData): bytes sent since the last call,
// bytes sent so far and the whole body's size.
using TransferProgressHandler = std::function<void(size_t, int64_t, int64_t, void*)>;
struct TransferProgress {
  TransferProgressHandler Handler;
  void* UserData = nullptr;
};

class PutObjectRequest {
 public:
  PutObjectRequest(std::string bucket, std::string key, std::shared_ptr<std::iostream> content);

  void setTransferProgress(const TransferProgress& progress) { progress_ = progress; }
  const TransferProgress& TransferProgressValue() const { return progress_; }
  // "application/octet-stream" unless set.
  void setContentType(std::string type) { content_type_ = std::move(type); }
  const std::string& ContentType() const { return content_type_; }

  const std::string& Bucket() const { return bucket_; }
  const std::string& Key() const { return key_; }
  const std::shared_ptr<std::iostream>& Body() const { return content_; }

 private:
  std::string bucket_, key_;
  std::shared_ptr<std::iostream> content_;
  std::string content_type_ = "application/octet-stream";
  TransferProgress progress_;
};

class OssError {
 public:
  OssError() = default;
  OssError(std::string code, std::string message) : code_(std::move(code)), message_(std::move(message)) {}
  const std::string& Code() const { return code_; }
  const std::string& Message() const { return message_; }

 private:
  std::string code_, message_;
};

class PutObjectOutcome {
 public:
  PutObjectOutcome() = default;
  explicit PutObjectOutcome(int status) : success_(true), status_(status) {}
  PutObjectOutcome(int status, OssError error) : status_(status), error_(std::move(error)) {}
  bool isSuccess() const { return success_; }
  const OssError& error() const { return error_; }
  // The HTTP status; 0 when no reply came.
  int status() const { return status_; }

 private:
  bool success_ = false;
  int status_ = 0;
  OssError error_;
};

class OssClient {
 public:
  OssClient(std::string endpoint, std::string accessKeyId, std::string accessKeySecret, std::string securityToken,
            ClientConfiguration configuration);

  // Uploads the request's body under its bucket and key; blocks until the
  // store answered, the transfer failed or it was aborted.
  PutObjectOutcome PutObject(const PutObjectRequest& request) const;

  // The object's address under this client's endpoint; empty when the
  // endpoint is unusable (another scheme than https, no host).
  std::string ObjectUrl(const std::string& bucket, const std::string& key) const;

 private:
  std::string endpoint_, key_id_, key_secret_, token_;
  ClientConfiguration conf_;
};

// The text the signature is made of:
//   "PUT\n" + contentMd5 + "\n" + contentType + "\n" + date + "\n"
//   + "x-oss-security-token:" + token + "\n" + "/" + bucket + "/" + key
// (the token line is left out when there is no token).
std::string SignatureString(const std::string& contentMd5, const std::string& contentType, const std::string& date,
                            const std::string& token, const std::string& bucket, const std::string& key);
// Base64 of HMAC-SHA1(secret, text).
std::string Sign(const std::string& secret, const std::string& text);
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::time_t when);
// Every byte but A-Z a-z 0-9 - _ . ~ and "/" as %XX (upper-case hex).
std::string EncodeKey(const std::string& key);

}  // namespace oss
