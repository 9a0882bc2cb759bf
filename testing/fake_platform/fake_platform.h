// A loopback HTTPS fake of the platform API (SDK service and statistics
// service on one port). Every signed request is checked against the raw body
// it carried; a wrong or missing signature is answered as the service does
// (HTTP 200, code kSignatureErrorCode) and never reaches the scripted reply.
// Each path answers from a scripted table: a sound reply by default, or what
// a test sets (codes, delays, malformed bodies, HTTP errors, dropped
// connections). Every request is recorded with the outcome of its check.
//
//   vxtest::FakePlatform platform;
//   ASSERT_TRUE(platform.Start());
//   gate->SetCaFile(platform.ca_file().c_str());
//   gate->Init(platform.BaseUrl().c_str(), "user", platform.access_key().c_str(),
//              platform.secret_key().c_str(), "1.20.0", notic,
//              platform.BaseUrl().c_str(), 2000, 5000, true);
//   platform.SetReply("/sdk/instance/phone-connect", vxtest::HttpReply(500, ""));
//
// The security-token reply hands out the statistics pair with its secret
// wrapped in 3 leading and 5 trailing characters, as the service does;
// statistics requests must be signed with the unwrapped secret.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http_server/http_server.h"

namespace vxtest {

class FakePlatform {
 public:
  static constexpr int kSignatureErrorCode = 401001;

  struct Keys {
    std::string access_key = "fake-access-key";
    std::string secret_key = "fake-secret-key";
    std::string stat_access_key = "fake-stat-key";
    std::string stat_secret = "fake-stat-secret-0001";  // what signs statistics requests
  };

  // What the fake received, with its signature check.
  struct Received {
    HttpRequestRecord http;
    bool signed_request = false;  // carried a signature header
    bool signature_ok = false;    // it matched the body, time stamp and key
  };

  FakePlatform();
  explicit FakePlatform(Keys keys);
  ~FakePlatform();

  bool Start();
  void Stop();

  // "https://localhost:<port>": the base address of both services.
  std::string BaseUrl() const { return server_.Url(); }
  const std::string& ca_file() const;
  const std::string& access_key() const { return keys_.access_key; }
  const std::string& secret_key() const { return keys_.secret_key; }
  const Keys& keys() const { return keys_; }
  // The secret as the security-token reply carries it.
  std::string WrappedStatSecret() const { return "k9#" + keys_.stat_secret + "x7!q@"; }

  // Replaces the answer of a path (signature checks still come first).
  void SetReply(const std::string& path, HttpReply reply);
  // Each request to path takes the next reply; the last one repeats.
  void Script(const std::string& path, std::vector<HttpReply> replies);
  // Each request to path takes the next reply; once they are used up, the
  // sound default answers again (a platform that refuses a few times).
  void ScriptThenDefault(const std::string& path, std::vector<HttpReply> replies);
  // Back to the sound default reply of path.
  void ResetReply(const std::string& path);
  // The phone node that the default phone-connect and refresh replies name
  // (127.0.0.1 and port 0 unless set).
  void SetStreamAddress(const std::string& web_socket_domain, int web_socket_port);
  // The node of one phone (by its pad code, the request's "instanceNo"):
  // it overrides the address above for that phone.
  void SetStreamAddress(const std::string& instance_no, const std::string& web_socket_domain,
                        int web_socket_port);
  // The session id the default phone-connect replies hand out for a phone
  // (by its pad code); unset, every phone gets "fake-session-0001".
  void SetSessionIdOf(std::function<std::string(const std::string& instance_no)> session_of);
  // The sound default reply of a path (code 0 and a full "data"), given the
  // request it answers; 404 for paths the platform does not have.
  HttpReply DefaultReply(const HttpRequestRecord& r) const;

  std::vector<Received> Requests(const std::string& path = "") const;
  size_t RequestCount(const std::string& path = "") const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout, const std::string& path = "");
  void ClearRequests();

  // The underlying server (for ReleaseStalled and the like).
  HttpServer& http() { return server_; }

 private:
  HttpReply Handle(const HttpRequestRecord& r);
  bool CheckSignature(const HttpRequestRecord& r) const;

  Keys keys_;
  HttpServer server_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string ws_domain_ = "127.0.0.1";
  int ws_port_ = 0;
  std::map<std::string, std::pair<std::string, int>> pad_nodes_;  // by instanceNo
  std::function<std::string(const std::string&)> session_of_;
  std::map<std::string, std::vector<HttpReply>> scripts_;
  std::map<std::string, size_t> positions_;
  std::map<std::string, bool> then_default_;
  std::vector<Received> received_;
};

}  // namespace vxtest
