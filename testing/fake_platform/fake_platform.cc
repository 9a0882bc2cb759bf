/*
 * Runs the platform's endpoints on an in-process server and lets a test choose their answers.
 * Start sends eight POST paths to Handle, which checks the signature, records the request and
 * looks for a scripted reply, then answers with a signature error, that reply or DefaultReply.
 * DefaultReply builds its JSON from the request body, the keys and the configured nodes and
 * session ids. Setters, handlers and the request queries share state under mutex_, so replies can
 * be changed while the server runs.
 */
#include "testing/fake_platform/fake_platform.h"

#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "testing/test_ca/test_ca.h"

namespace vxtest {

namespace {

// The fake computes signatures with OpenSSL directly, not with the client's
// helpers, so that a fault there cannot hide itself.
std::string Hex(const unsigned char* d, unsigned int n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // The high half of the byte goes first, so 0xA5 becomes "a5". The digits are lower case, and
    // CheckSignature compares the text exactly.
    out.push_back(kDigits[d[i] >> 4]);
    out.push_back(kDigits[d[i] & 15]);
  }
  return out;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

std::string HmacHex(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  static const unsigned char kEmpty = 0;
  // An empty key is passed as a valid pointer with length 0, so an empty secret still yields a
  // signature.
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data()),
       static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &n);
  return Hex(md, n);
}

std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

// Malformed JSON and JSON that is not an object both become {}, so "[1]" reads as a body without
// fields. DefaultReply can then look up members by name, which jsoncpp allows only on objects and
// null.
Json::Value ParseBody(const std::string& body) {
  Json::Value root;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  std::string errors;
  if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors) || !root.isObject())
    return Json::Value(Json::objectValue);
  return root;
}

Json::Value Ok(const Json::Value& data) {
  Json::Value root(Json::objectValue);
  root["code"] = 0;
  root["msg"] = "success";
  root["data"] = data;
  return root;
}

// The security-token path is in neither this list nor the SDK prefix, so Handle answers it without
// a signature check. A client needs that reply before it can sign the paths listed here.
bool IsStatSigned(const std::string& path) {
  return path == "/stat/message/collect" || path == "/stat/system/log-report-config" ||
         path == "/stat/message/get-link-check-info";
}

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
bool IsSdkSigned(const std::string& path) { return path.rfind("/sdk/instance/", 0) == 0; }

}  // namespace

FakePlatform::FakePlatform() : FakePlatform(Keys{}) {}

FakePlatform::FakePlatform(Keys keys) : keys_(std::move(keys)), server_(true) {}

// Stops the server while the mutex, scripts and records still exist. They are declared after
// server_ and so are destroyed before it, yet its handlers reach them through this.
FakePlatform::~FakePlatform() { Stop(); }

const std::string& FakePlatform::ca_file() const { return GetTestCa().ca_file; }

// The routes are added once the server has started, so clients should wait until this returns
// true. On failure no route is registered.
bool FakePlatform::Start() {
  server_.SetDefault(HttpReply(404, "", "text/plain"));
  if (!server_.Start()) return false;
  // Every platform path passes through the signature check and the script;
  // other paths get the server's default 404 and are not recorded.
  auto handler = [this](const HttpRequestRecord& r) { return Handle(r); };
  for (const char* path :
       {"/sdk/instance/phone-connect", "/sdk/instance/refresh-session", "/sdk/instance/phone-group-control-connect",
        "/sdk/instance/screenshot", "/stat/message/security-token", "/stat/message/collect",
        "/stat/system/log-report-config", "/stat/message/get-link-check-info"}) {
    server_.Route("POST", path, handler);
  }
  // Where the default log-report configuration sends uploads.
  server_.Route("PUT", "/upload/log", HttpReply(200, "", "text/plain"));
  return true;
}

void FakePlatform::Stop() { server_.Stop(); }

// A script of one reply. As the last entry repeats, it keeps answering until the path is scripted
// again or reset.
void FakePlatform::SetReply(const std::string& path, HttpReply reply) { Script(path, {std::move(reply)}); }

// The new list starts from its first reply, whatever the path answered before. An empty list
// counts as no script, and Handle then uses the default reply.
void FakePlatform::Script(const std::string& path, std::vector<HttpReply> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[path] = std::move(replies);
  positions_[path] = 0;
  // Without this, a flag left by an earlier ScriptThenDefault would stop the last reply from
  // repeating.
  then_default_.erase(path);
}

// With replies A and B, requests one and two get A and B. The third finds position 2 past the end
// and gets the default reply.
void FakePlatform::ScriptThenDefault(const std::string& path, std::vector<HttpReply> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[path] = std::move(replies);
  positions_[path] = 0;
  then_default_[path] = true;
}

void FakePlatform::ResetReply(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.erase(path);
  positions_.erase(path);
  then_default_.erase(path);
}

// The function is called while a reply is being built, on the thread that handles the request and
// without mutex_ held, so it may call back into this object. An empty function brings back the
// fixed session id.
void FakePlatform::SetSessionIdOf(std::function<std::string(const std::string& instance_no)> session_of) {
  std::lock_guard<std::mutex> lock(mutex_);
  session_of_ = std::move(session_of);
}

void FakePlatform::SetStreamAddress(const std::string& web_socket_domain, int web_socket_port) {
  std::lock_guard<std::mutex> lock(mutex_);
  ws_domain_ = web_socket_domain;
  ws_port_ = web_socket_port;
}

// The entry stays until another call for the same phone replaces it. Changing the general address
// does not affect it.
void FakePlatform::SetStreamAddress(const std::string& instance_no, const std::string& web_socket_domain,
                                    int web_socket_port) {
  std::lock_guard<std::mutex> lock(mutex_);
  pad_nodes_[instance_no] = {web_socket_domain, web_socket_port};
}

// The expected signature is the hex HMAC-SHA256 of the time stamp, "#" and the hex SHA-256 of the
// raw body. Parsing the body and writing it again before hashing could change its bytes and break
// the match. The time stamp must be present but is not compared with the clock. No lock is needed,
// as keys_ does not change after construction.
bool FakePlatform::CheckSignature(const HttpRequestRecord& r) const {
  const bool stat = IsStatSigned(r.path);
  const std::string& key = stat ? keys_.stat_access_key : keys_.access_key;
  const std::string& secret = stat ? keys_.stat_secret : keys_.secret_key;
  std::string time = r.Header("Platform-Request-DateTime");
  if (r.Header("Platform-Access-Key") != key || time.empty()) return false;
  return r.Header("Platform-Request-Signature") == HmacHex(secret, time + "#" + Sha256Hex(r.body));
}

HttpReply FakePlatform::Handle(const HttpRequestRecord& r) {
  Received rec;
  rec.http = r;
  rec.signed_request = !r.Header("Platform-Request-Signature").empty();
  const bool needs_signature = IsSdkSigned(r.path) || IsStatSigned(r.path);
  // Stays false on paths that need no signature, even when the request carries one.
  rec.signature_ok = needs_signature && CheckSignature(r);
  HttpReply reply;
  bool scripted = false;
  {
    // Recording the request and taking its script position happen under one lock, so simultaneous
    // requests to a path take successive replies.
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(rec);
    auto it = scripts_.find(r.path);
    if (it != scripts_.end() && !it->second.empty()) {
      size_t& pos = positions_[r.path];
      if (pos < it->second.size() || !then_default_[r.path]) {
        // The index is held at the last entry while pos keeps growing: a script of three serves
        // entries 0, 1, 2, 2 and so on.
        reply = it->second[std::min(pos, it->second.size() - 1)];
        scripted = true;
      }
      ++pos;
    }
  }
  // Waiters wake before the reply is returned, so WaitForRequests can finish before the client has
  // its answer.
  cv_.notify_all();
  if (needs_signature && !rec.signature_ok) {
    Json::Value root(Json::objectValue);
    root["code"] = kSignatureErrorCode;
    root["msg"] = "signature verification failed";
    root["data"] = Json::Value();
    return HttpReply(200, Compact(root));
  }
  // DefaultReply locks mutex_ itself, so it must be called after the block above has released it.
  return scripted ? reply : DefaultReply(r);
}

HttpReply FakePlatform::DefaultReply(const HttpRequestRecord& r) const {
  Json::Value req = ParseBody(r.body);
  std::string domain;
  int port;
  std::map<std::string, std::pair<std::string, int>> pad_nodes;
  std::function<std::string(const std::string&)> session_of;
  {
    // The settings are copied so that the JSON is built, and session_of called, without the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    domain = ws_domain_;
    port = ws_port_;
    pad_nodes = pad_nodes_;
    session_of = session_of_;
  }
  const std::string session = "fake-session-0001";
  auto sessionOf = [&](const std::string& instance) { return session_of ? session_of(instance) : session; };
  const std::string expiry = "4102444800000";  // 2100-01-01
  // The node of a phone: its own when one is named for it.
  auto nodeOf = [&](const std::string& instance) {
    auto it = pad_nodes.find(instance);
    return it != pad_nodes.end() ? it->second : std::make_pair(domain, port);
  };
  auto stream = [&](const std::string& instance) {
    // These names hide the outer domain and port, which nodeOf falls back on when the phone has no
    // node of its own.
    auto [domain, port] = nodeOf(instance);
    Json::Value s(Json::objectValue);
    s["tcpDomain"] = domain;
    s["tcpPort"] = port;
    s["udpDomain"] = domain;
    s["udpPort"] = port;
    s["webSocketDomain"] = domain;
    s["webSocketPort"] = port;
    return s;
  };
  auto connect = [&](const std::string& instance) {
    Json::Value d(Json::objectValue);
    d["sessionId"] = sessionOf(instance);
    d["instanceNo"] = instance;
    d["userId"] = req.get("userId", "").asString();
    d["appPackage"] = "";
    d["sessionSignExpireTime"] = expiry;
    d["sessionExpireTime"] = expiry;
    d["gCtrlNodeNo"] = "gctrl-1";
    d["preemption"] = true;
    d["streamInfo"] = stream(instance);
    d["streamStrategyList"] = Json::Value(Json::arrayValue);
    d["subStreamInfoList"] = Json::Value(Json::arrayValue);
    return d;
  };

  Json::Value root;
  if (r.path == "/sdk/instance/phone-connect") {
    root = Ok(connect(req.get("instanceNo", "").asString()));
  } else if (r.path == "/sdk/instance/refresh-session") {
    Json::Value d(Json::objectValue);
    // Echoes the session id from the request; session_of is not asked.
    d["sessionId"] = req.get("sessionId", "").asString();
    d["sessionSignExpireTime"] = expiry;
    root = Ok(d);
  } else if (r.path == "/sdk/instance/phone-group-control-connect") {
    Json::Value d(Json::objectValue);
    Json::Value ok(Json::arrayValue);
    // Each requested phone succeeds, in request order and with duplicates kept. A missing list
    // reads as null and gives an empty successList.
    for (const auto& n : req["instanceNos"]) ok.append(connect(n.asString()));
    d["successList"] = ok;
    d["failList"] = Json::Value(Json::arrayValue);
    d["idcServerNodeList"] = Json::Value(Json::arrayValue);
    root = Ok(d);
  } else if (r.path == "/sdk/instance/screenshot") {
    Json::Value list(Json::arrayValue);
    for (const auto& n : req["instanceNos"]) {
      Json::Value p(Json::objectValue);
      p["instanceNo"] = n.asString();
      // Start adds no route for these pictures. A test that downloads one has to add it through
      // http().
      p["picUrl"] = server_.Url("/pictures/" + n.asString() + ".png");
      list.append(p);
    }
    root = Ok(list);
  } else if (r.path == "/stat/message/security-token") {
    Json::Value d(Json::objectValue);
    d["accessKey"] = keys_.stat_access_key;
    d["accessSecretKey"] = WrappedStatSecret();
    root = Ok(d);
  } else if (r.path == "/stat/message/collect") {
    root = Ok(Json::Value());
  } else if (r.path == "/stat/system/log-report-config") {
    Json::Value d(Json::objectValue);
    d["logReportConfigId"] = "fake-log-config-1";
    Json::Value up(Json::objectValue);
    // Points back at this server, where Start registered a PUT route for the same path. Change
    // both together.
    up["url"] = server_.Url("/upload/log");
    up["method"] = "PUT";
    Json::Value h(Json::objectValue);
    h["key"] = "Content-Type";
    h["value"] = "application/octet-stream";
    // The absent member starts as null, and append turns it into an array.
    up["headers"].append(h);
    d["uploadConfig"] = up;
    root = Ok(d);
  } else if (r.path == "/stat/message/get-link-check-info") {
    Json::Value d(Json::objectValue);
    // Only the first phone of the list is described. A missing, empty or non-array list gives an
    // empty instance number.
    std::string instance = req["instanceNos"].isArray() && !req["instanceNos"].empty()
                               ? req["instanceNos"][0].asString()
                               : std::string();
    Json::Value info(Json::objectValue);
    info["instanceNo"] = instance;
    info["sessionId"] = sessionOf(instance);
    info["idcServerNodeNo"] = "idc-1";
    d["instanceInfoList"].append(info);
    auto [domain, port] = nodeOf(instance);
    Json::Value isp(Json::objectValue);
    isp["ispCode"] = "CHINA_MOBILE";
    isp["label"] = "cm";
    isp["udpDomain"] = domain;
    isp["udpPort"] = port;
    isp["webSocketDomain"] = domain;
    isp["webSocketPort"] = port;
    Json::Value check(Json::objectValue);
    // The same node number as in the instance entry above, so the two lists can be matched.
    check["idcServerNodeNo"] = "idc-1";
    check["ispInfoList"].append(isp);
    d["checkInfoList"].append(check);
    root = Ok(d);
  } else {
    // Handle is routed only for the paths above, so this answers direct callers that pass another
    // path.
    return HttpReply(404, "", "text/plain");
  }
  return HttpReply(200, Compact(root));
}

// Returns copies in the order of arrival, which later requests and ClearRequests leave untouched.
std::vector<FakePlatform::Received> FakePlatform::Requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path.empty()) return received_;
  std::vector<Received> out;
  for (const auto& r : received_)
    if (r.http.path == path) out.push_back(r);
  return out;
}

size_t FakePlatform::RequestCount(const std::string& path) const { return Requests(path).size(); }

// Counts everything recorded since the last ClearRequests, including requests that came before the
// call. After two requests, waiting for one more takes n = 3. Returns false if the count is not
// reached in time.
bool FakePlatform::WaitForRequests(size_t n, std::chrono::milliseconds timeout, const std::string& path) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& r : received_)
      if (path.empty() || r.http.path == path) ++count;
    return count >= n;
  });
}

// Script positions are kept, so a script under way goes on from its next reply.
void FakePlatform::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
}

}  // namespace vxtest
