/*
 * Sends the client's HTTP requests through the fetch engine and turns the replies into typed
 * callbacks on the notic. A call builds its body and headers, gets a handle from OpenHandle and
 * passes it to Submit, which enters it in pending_requests_. The engine reports back through
 * Proxy; OnHttpFinish finds the entry, parses, resends or delivers, then removes it. state_ goes
 * from 0 through 1 (starting) to 2 (running) and through 3 (stopping) back to 0, and requests pass
 * only at 2. Settings, engine, notic and table have a mutex each and are copied out, so the notic
 * is called without these locks held.
 */
#include "sdk/gate_interface/gate_control.h"

#include <chrono>
#include <cstdlib>

#include "sdk/base/base.h"
#include "sdk/gate_interface/messages.h"

namespace gate_interface {

using base::LOG_LEVEL_DEBUG;
using base::LOG_LEVEL_ERROR;
using base::LOG_LEVEL_WARN;
using fetch_interface::HttpReqParam;
using fetch_interface::IFetchInterface;
using fetch_interface::IHttpHandleInterface;

// Used when neither SetStatBaseUrl nor the environment names another base URL.
const char kDefaultStatBaseUrl[] = "https://stat.vantorix.cloud";

namespace {

std::mutex g_stat_url_mutex;
// The process's setting; empty: none. Never destroyed: the statistics
// collector's thread may still read it while the process's statics go.
std::string& StatUrl() {
  // Created on first use. Callers get a reference, so they must hold g_stat_url_mutex for as long
  // as they use it.
  static auto* url = new std::string;
  return *url;
}

// Indexed by request type: inserting, removing or moving an entry changes the path of other types.
const char* const kPaths[] = {
    "/sdk/instance/phone-connect",
    "/sdk/instance/refresh-session",
    "/stat/message/security-token",
    "/stat/message/collect",
    "/sdk/instance/phone-group-control-connect",
    "/sdk/instance/screenshot",
    "",
    "/stat/system/log-report-config",
    "",
    "/stat/message/get-link-check-info",
};

// The process-wide statistics key pair.
struct StatKeyPair {
  std::mutex mutex;
  // True once a pair was accepted; from then on SetStatMessageSecurityToken ignores further pairs.
  bool set = false;
  std::string key;
  std::string secret;
};

StatKeyPair& StatPair() {
  static StatKeyPair* pair = new StatKeyPair;  // never destroyed: Http threads may outlive exit
  return *pair;
}

bool StatPairReady() {
  StatKeyPair& p = StatPair();
  std::lock_guard<std::mutex> lock(p.mutex);
  return !p.key.empty() && !p.secret.empty();
}

// Wall-clock time, not a steady clock, because the value is sent to the service in a request
// header.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Logged URLs lose their query: presigned URLs carry credentials there.
std::string ForLog(const std::string& url) {
  // Cuts at whichever of the two marks comes first: "host/a?x=1#b" is logged as "host/a".
  size_t cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

// The signature is computed from the body and the same time that goes into the date header, so
// neither may change after this call.
std::vector<std::string> SignedHeaders(const std::string& key, const std::string& secret, const std::string& body,
                                       int64_t time_ms) {
  return {"Content-Type: application/json", "Platform-Access-Key: " + key,
          "Platform-Request-DateTime: " + std::to_string(time_ms),
          "Platform-Request-Signature: " + SignRequest(secret, body, time_ms)};
}

}  // namespace

const char* GatePath(int32_t type) {
  // The ten entries make 0 to 9 valid; other values, negative ones included, give an empty path
  // instead of reading outside the table.
  return type >= 0 && type < static_cast<int32_t>(std::size(kPaths)) ? kPaths[type] : "";
}

// Copies both halves under one lock, so a caller cannot end up with the key of one pair and the
// secret of another.
void GetStatKeyPair(std::string& key, std::string& secret) {
  StatKeyPair& p = StatPair();
  std::lock_guard<std::mutex> lock(p.mutex);
  key = p.key;
  secret = p.secret;
}

void ResetStatKeyPairForTest() {
  StatKeyPair& p = StatPair();
  std::lock_guard<std::mutex> lock(p.mutex);
  // Clearing the flag as well lets the next pair be accepted again.
  p.set = false;
  p.key.clear();
  p.secret.clear();
}

void IGateInterface::SetStatMessageSecurityToken(const char* access_key, const char* secret_key) {
  if (access_key == nullptr || secret_key == nullptr) return;
  std::string key = access_key;
  std::string secret = secret_key;
  // The service wraps the secret in 3 leading and 5 trailing characters. A
  // pair that leaves no secret under that rule (8 characters or fewer) is
  // refused without using up the one chance of the process: signing with an
  // empty secret would only be refused by the service.
  if (key.empty() || secret.size() <= 8) {
    base::LogWrite(LOG_LEVEL_WARN, "[GATE_INTERFACE]statistics key pair refused: key[%zu] secret[%zu] chars",
                   key.size(), secret.size());
    return;
  }
  StatKeyPair& p = StatPair();
  std::lock_guard<std::mutex> lock(p.mutex);
  // The first accepted pair stays for the life of the process, whether it came from the
  // application or from a token reply.
  if (p.set) return;
  p.set = true;
  p.key = key;
  // Drops 3 characters in front and 5 behind: "abcWXYZ12345" has 12, so 4 are taken from position
  // 3, which leaves "WXYZ".
  p.secret = secret.substr(3, secret.size() - 8);
}

// Hands the engine's callbacks to the client while it exists.
class CGateControl::Proxy : public fetch_interface::IHttpHandleNotic, public fetch_interface::IHttpNotic {
 public:
  // The reference is weak so that the engine, which holds this proxy, does not keep the client
  // alive. Each callback takes a strong one for as long as it runs.
  explicit Proxy(std::weak_ptr<CGateControl> owner) : owner_(std::move(owner)) {}
  size_t OnReadData(std::shared_ptr<IHttpHandleInterface> req, char* buffer, size_t size, size_t nitems,
                    void*) override {
    auto owner = owner_.lock();
    // With the client gone there is nobody to supply data, so the engine gets 0 bytes.
    return owner ? owner->OnReadData(std::move(req), buffer, size, nitems) : 0;
  }
  void OnHttpFinish(std::shared_ptr<IHttpHandleInterface> req, int32_t result, void*) override {
    if (auto owner = owner_.lock()) owner->OnHttpFinish(std::move(req), result);
  }
  void OnHttpStop(std::shared_ptr<IFetchInterface> engine, void*) override {
    if (auto owner = owner_.lock()) owner->OnHttpStop(std::move(engine));
  }

 private:
  std::weak_ptr<CGateControl> owner_;
};

std::shared_ptr<IGateInterface> IGateInterface::Create() { return std::make_shared<CGateControl>(); }

// Null or an empty string removes the setting, and the environment or the default applies again. A
// client reads the value in Init, so a session that is already running keeps its URL.
void IGateInterface::SetStatBaseUrl(const char* url) {
  std::lock_guard<std::mutex> lock(g_stat_url_mutex);
  StatUrl() = url != nullptr ? url : "";
}

// Looks at the process's setting first, then at the environment variable, then at the built-in
// default; an empty value counts as not set.
std::string DefaultStatBaseUrl() {
  {
    std::lock_guard<std::mutex> lock(g_stat_url_mutex);
    if (!StatUrl().empty()) return StatUrl();
  }
  const char* env = std::getenv("VANTORIX_STATS_URL");
  return env != nullptr && env[0] != '\0' ? env : kDefaultStatBaseUrl;
}

CGateControl::CGateControl() = default;

// Ends a session that is still running; without one, UnInit returns at once.
CGateControl::~CGateControl() { UnInit(); }

// Returns a copy, so a request works with one consistent set of values while SetAccessKey or
// SetCaFile may change the original.
CGateControl::Settings CGateControl::ReadSettings() {
  std::lock_guard<std::mutex> lock(settings_lock_);
  return settings_;
}

// The returned reference keeps the engine alive for the caller even if UnInit takes it out of the
// member meanwhile.
std::shared_ptr<IFetchInterface> CGateControl::Engine() {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  return engine_;
}

std::shared_ptr<IGateInterfaceNotic> CGateControl::Notic() {
  std::lock_guard<std::mutex> lock(notic_mutex_);
  return notic_;
}

// Null for a handle that is not, or no longer, in the table. The entry itself stays.
std::shared_ptr<HttpReqData> CGateControl::Pending(const std::shared_ptr<IHttpHandleInterface>& handle) {
  std::lock_guard<std::mutex> lock(request_lock_);
  auto it = pending_requests_.find(handle);
  return it != pending_requests_.end() ? it->second : nullptr;
}

// Starts a session. Returns -1 when a required string is null or when a session exists or is
// changing state, otherwise the engine's result. The notic may be null, and an empty or null
// stat_base_url selects the default. After a failure the client is back in state 0 and Init can be
// called again.
int32_t CGateControl::Init(const char* sdk_base_url, const char* user_id, const char* access_key,
                           const char* secret_key, const char* sdk_version, std::shared_ptr<IGateInterfaceNotic> notic,
                           const char* stat_base_url, int32_t connect_timeout_ms, int32_t request_timeout_ms,
                           bool wait) {
  if (sdk_base_url == nullptr || user_id == nullptr || access_key == nullptr || secret_key == nullptr ||
      sdk_version == nullptr)
    return -1;
  int32_t expected = 0;
  // Only one caller can move 0 to 1, so two threads calling Init at once cannot both set up the
  // engine.
  if (!state_.compare_exchange_strong(expected, 1)) return -1;

  // weak_from_this gives a usable pointer only when a shared_ptr owns the client, as Create
  // arranges. The proxy is kept for later sessions.
  if (!proxy_) proxy_ = std::make_shared<Proxy>(weak_from_this());
  std::shared_ptr<IFetchInterface> engine;
  {
    std::lock_guard<std::mutex> lock(engine_mutex_);
    if (!engine_) engine_ = IFetchInterface::Create();
    engine = engine_;
  }
  int32_t result = engine->Init(proxy_, true, true, nullptr);
  if (result != 0) {
    base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Init fetch interface failed");
  } else {
    result = engine->Start(wait);
    if (result != 0) {
      base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Start fetch interface failed");
      std::lock_guard<std::mutex> lock(engine_mutex_);
      // An engine that failed to start is dropped, so the next Init makes a new one. One that
      // failed in its own Init stays in engine_ and is tried again.
      engine_.reset();
    }
  }
  {
    std::lock_guard<std::mutex> lock(settings_lock_);
    settings_.sdk_base_url = sdk_base_url;
    settings_.stat_base_url =
        stat_base_url != nullptr && *stat_base_url != '\0' ? std::string(stat_base_url) : DefaultStatBaseUrl();
    settings_.user_id = user_id;
    settings_.access_key = access_key;
    settings_.secret_key = secret_key;
    settings_.sdk_version = sdk_version;
    settings_.connect_timeout_ms = connect_timeout_ms;
    settings_.request_timeout_ms = request_timeout_ms;
    // A path given through SetCaFile wins over the environment, even when it was given before Init
    // or was null.
    if (!ca_file_set_) {
      const char* env = getenv("VANTORIX_CA_FILE");
      settings_.ca_file = env != nullptr ? env : "";
    }
  }
  {
    std::lock_guard<std::mutex> lock(notic_mutex_);
    notic_ = std::move(notic);
  }
  // Set last: OpenHandle refuses requests until it reads 2, so none goes out with settings that
  // are only partly filled in.
  state_.store(result == 0 ? 2 : 0);
  return result;
}

// Waits on its own reference without holding engine_mutex_, so others can still reach the engine
// meanwhile. Returns false when there is none.
bool CGateControl::WaitReady(int32_t timeout_ms) {
  auto engine = Engine();
  return engine ? engine->WaitRunning(timeout_ms) : false;
}

void CGateControl::UnInit() {
  int32_t expected = 2;
  // Only a running session can be ended. A second call, or one made while Init is still at work,
  // does nothing.
  if (!state_.compare_exchange_strong(expected, 3)) return;
  std::shared_ptr<IFetchInterface> engine;
  {
    std::lock_guard<std::mutex> lock(engine_mutex_);
    // Taken out before the stop, so new requests find no engine. The lock is released by then too,
    // since callbacks that run during the stop call Engine() and would block on it.
    engine = std::move(engine_);
    engine_.reset();
  }
  if (engine) engine->Stop(true);
  {
    std::lock_guard<std::mutex> lock(notic_mutex_);
    // Released after the stop, so requests that finish while the engine is stopping can still be
    // delivered.
    notic_.reset();
  }
  state_.store(0);
}

// Applies to requests built from now on. A resend repeats the headers of the first attempt and so
// keeps the old key and signature. Both values change under one lock, so no request is signed with
// a mixed pair.
void CGateControl::SetAccessKey(const char* access_key, const char* secret_key) {
  if (access_key == nullptr || secret_key == nullptr) return;
  std::lock_guard<std::mutex> lock(settings_lock_);
  settings_.access_key = access_key;
  settings_.secret_key = secret_key;
}

void CGateControl::SetCaFile(const char* path) {
  std::lock_guard<std::mutex> lock(settings_lock_);
  settings_.ca_file = path != nullptr ? path : "";
  // Keeps a later Init from replacing the path with the one from the environment.
  ca_file_set_ = true;
}

// ------------------------------------------------------------ submission

// A new handle for `url` bound to the engine running now (returned in
// `engine`), or null when none can be made ready (the engine is not running
// or the handle refuses its settings). An initialised handle holds itself
// until an engine resets it, so from here on it is either submitted or
// handed back to that same engine: UnInit may take the engine away at any
// moment (a resend runs on the loop thread while the owner ends the
// session), and a handle left to nobody would outlive the session and keep
// this client's memory with it.
std::shared_ptr<IHttpHandleInterface> CGateControl::OpenHandle(const std::string& url, const std::string& tag,
                                                               fetch_interface::HttpMethod method, int32_t timeout_ms,
                                                               const Settings& s,
                                                               std::shared_ptr<IFetchInterface>& engine) {
  // Cleared first, so the caller gets an engine only together with a usable handle.
  engine.reset();
  if (state_.load() != 2) return nullptr;
  // Held locally until the handle is initialised; the state may read 2 while UnInit on another
  // thread is about to take the engine away.
  auto running = Engine();
  if (!running) return nullptr;
  auto handle = IHttpHandleInterface::Create();
  if (!handle) return nullptr;
  if (handle->Init(url.c_str(), tag.c_str(), method, proxy_, static_cast<uint32_t>(s.connect_timeout_ms),
                   static_cast<uint32_t>(timeout_ms), nullptr) != 0) {
    base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Http handle init failed");
    return nullptr;
  }
  engine = std::move(running);
  return handle;
}

// Returns 0 once the engine has accepted the handle; the outcome then comes through OnHttpFinish.
// After -1 the handle has been given back and the table no longer holds it.
int32_t CGateControl::Submit(const std::shared_ptr<IFetchInterface>& engine,
                             std::shared_ptr<IHttpHandleInterface> handle, std::shared_ptr<HttpReqData> data) {
  // In the table before the engine can report the handle finished.
  {
    std::lock_guard<std::mutex> lock(request_lock_);
    pending_requests_[handle] = data;
  }
  // A stopped or stopping engine refuses it; handing it back then resets it,
  // at once when the loop no longer runs.
  if (state_.load() != 2 || engine->AddHttpReq(handle, false, nullptr, nullptr) != 0) {
    base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Add http req failed");
    {
      std::lock_guard<std::mutex> lock(request_lock_);
      // Removed before the handle goes back: should the engine still report it as finished,
      // OnHttpFinish finds no entry, and the caller gets no callback on top of the -1.
      pending_requests_.erase(handle);
    }
    engine->DelHttpReq(handle, false, nullptr, nullptr);
    return -1;
  }
  return 0;
}

// Common path of the POST requests with a type. `prepare` is called here, on the caller's thread
// and before the handle is submitted, so it may refer to things that live only as long as this
// call.
int32_t CGateControl::AddHttpReq(const std::string& base_url, int32_t type, const PrepareFunction& prepare,
                                 const char* tag, void* user) {
  Settings s = ReadSettings();
  std::shared_ptr<IFetchInterface> engine;
  auto handle = OpenHandle(base_url + GatePath(type), tag != nullptr ? tag : "", fetch_interface::HTTP_METHOD_POST,
                           s.request_timeout_ms, s, engine);
  if (!handle) return -1;
  auto data = std::make_shared<HttpReqData>();
  data->type = type;
  data->user = user;
  if (prepare) {
    std::vector<std::string> headers;
    std::string body;
    std::shared_ptr<HttpReqParam> context;
    prepare(headers, body, context);
    handle->SetHeaders(headers);
    handle->SetPostData(body);
    handle->SetSslVerify(s.ca_file.c_str());
    // Travels with the handle, so the original request can be handed to the notic with the reply
    // and given to a resend.
    if (context) handle->SetContext(context);
  }
  return Submit(engine, handle, data);
}

// Sends the same request again on a new handle. `data` is the record of the first attempt, so its
// count goes on from there and the limit in CompleteRequest holds across attempts. Headers and
// body are taken over as they were, signature and time included.
int32_t CGateControl::ResendHttpReq(const std::string& base_url, int32_t type, const std::vector<std::string>& headers,
                                    const std::string& body, std::shared_ptr<HttpReqParam> context,
                                    std::shared_ptr<HttpReqData> data, const std::string& tag) {
  Settings s = ReadSettings();
  std::shared_ptr<IFetchInterface> engine;
  auto handle =
      OpenHandle(base_url + GatePath(type), tag, fetch_interface::HTTP_METHOD_POST, s.request_timeout_ms, s, engine);
  if (!handle) return -1;
  handle->SetHeaders(headers);
  if (context) handle->SetContext(context);
  if (!body.empty()) handle->SetPostData(body);
  handle->SetSslVerify(s.ca_file.c_str());
  return Submit(engine, handle, data);
}

// Builds and signs a request of one record type. The record is only captured here and written out
// when AddHttpReq calls the function. A null record gives -1 before anything is sent.
template <typename Req>
int32_t CGateControl::Typed(const std::string& base_url, int32_t type, std::shared_ptr<Req> req, const char* tag,
                            void* user) {
  if (!req) return -1;
  PrepareFunction prepare = [this, type, req](std::vector<std::string>& headers, std::string& body,
                                              std::shared_ptr<HttpReqParam>& context) {
    // One reading serves both the client ticket and the signature, so the two carry the same time.
    int64_t now = NowMs();
    std::string key, secret;
    Settings s = ReadSettings();
    // These three types are signed with the process-wide statistics pair, the others with the keys
    // from the client's settings.
    bool stat_pair = type == GATE_MESSAGE_COLLECT || type == GATE_LOG_REPORT_CONFIG || type == GATE_LINK_CHECK_INFO;
    if (stat_pair) {
      GetStatKeyPair(key, secret);
    } else {
      key = s.access_key;
      secret = s.secret_key;
    }
    // Chosen at compile time from the record type. A type without a branch here would compile and
    // go out with an empty body.
    if constexpr (std::is_same_v<Req, PhoneConnectReq>) {
      body = WritePhoneConnectBody(*req, s.user_id, MakeClientTicket(s.user_id, s.sdk_version, now));
    } else if constexpr (std::is_same_v<Req, RefreshSessionReq>) {
      body = WriteRefreshSessionBody(*req);
    } else if constexpr (std::is_same_v<Req, MessageCollectReq>) {
      body = WriteCollectEnvelope(*req);
    } else if constexpr (std::is_same_v<Req, PhoneGroupControlConnectReq>) {
      body = WriteGroupControlBody(*req, s.user_id, MakeClientTicket(s.user_id, s.sdk_version, now));
    } else if constexpr (std::is_same_v<Req, ScreenshotReq>) {
      body = WriteScreenshotBody(*req);
    } else if constexpr (std::is_same_v<Req, GetLogUploadConfigReq>) {
      body = WriteLogReportConfigBody(*req);
    } else if constexpr (std::is_same_v<Req, GetLinkCheckInfoReq>) {
      body = WriteLinkCheckInfoBody(*req);
    }
    // Keeps the request record alive until the reply, where RequestOf takes it out again by its
    // type.
    context = std::make_shared<ReqParam<Req>>(req);
    // Has to come after the body is complete, because the signature covers it.
    headers = SignedHeaders(key, secret, body, now);
  };
  return AddHttpReq(base_url, type, prepare, tag, user);
}

// Like the other typed calls below, a return of 0 says that the request was submitted. The reply
// or the failure arrives through the notic, with `tag` and `user` handed back.
int32_t CGateControl::GetPhoneConnect(std::shared_ptr<PhoneConnectReq> req, const char* tag, void* user) {
  return Typed(ReadSettings().sdk_base_url, GATE_PHONE_CONNECT, std::move(req), tag, user);
}

int32_t CGateControl::RefreshSession(std::shared_ptr<RefreshSessionReq> req, const char* tag, void* user) {
  return Typed(ReadSettings().sdk_base_url, GATE_REFRESH_SESSION, std::move(req), tag, user);
}

int32_t CGateControl::PhoneGroupControlConnect(std::shared_ptr<PhoneGroupControlConnectReq> req, const char* tag,
                                               void* user) {
  return Typed(ReadSettings().sdk_base_url, GATE_GROUP_CONTROL, std::move(req), tag, user);
}

int32_t CGateControl::Screenshot(std::shared_ptr<ScreenshotReq> req, const char* tag, void* user) {
  return Typed(ReadSettings().sdk_base_url, GATE_SCREENSHOT, std::move(req), tag, user);
}

int32_t CGateControl::GetLinkCheckInfo(std::shared_ptr<GetLinkCheckInfoReq> req, const char* tag, void* user) {
  // Signed with the statistics pair as it stands, empty or not.
  return Typed(ReadSettings().stat_base_url, GATE_LINK_CHECK_INFO, std::move(req), tag, user);
}

int32_t CGateControl::GetStatMessageSecurityToken(std::shared_ptr<BaseReq>, const char* tag, void* user) {
  // With a pair at hand nothing is sent: the call returns 0 and no callback follows.
  if (StatPairReady()) return 0;
  // The one unsigned request: it is how a client gets its key pair.
  PrepareFunction prepare = [](std::vector<std::string>& headers, std::string& body,
                               std::shared_ptr<HttpReqParam>&) {
    headers = {"Content-Type: application/json"};
    body.clear();
  };
  return AddHttpReq(ReadSettings().stat_base_url, GATE_SECURITY_TOKEN, prepare, tag, user);
}

// The statistics requests are signed with the process's key pair; without one
// they are refused and the pair is asked for, for the next attempt.
bool CGateControl::StatPairOrAsk() {
  if (StatPairReady()) return true;
  base::LogWrite(LOG_LEVEL_WARN, "[GATE_INTERFACE]MessageAccessKey or MessageAccessSecretKey is empty");
  // The reply fills the pair in OnHttpFinish. The first statistics call therefore returns -1, and
  // one made after that reply goes through.
  GetStatMessageSecurityToken(nullptr, nullptr, nullptr);
  return false;
}

int32_t CGateControl::StatMessageCollect(std::shared_ptr<MessageCollectReq> req, const char* tag, void* user) {
  if (!StatPairOrAsk()) return -1;
  return Typed(ReadSettings().stat_base_url, GATE_MESSAGE_COLLECT, std::move(req), tag, user);
}

int32_t CGateControl::GetLogReportConfig(std::shared_ptr<GetLogUploadConfigReq> req, const char* tag, void* user) {
  if (!StatPairOrAsk()) return -1;
  return Typed(ReadSettings().stat_base_url, GATE_LOG_REPORT_CONFIG, std::move(req), tag, user);
}

// Sends to a complete URL, without a path from the table, a signature or a context. The type
// decides which callback OnHttpFinish uses.
int32_t CGateControl::PlainRequest(const char* url, int32_t type, fetch_interface::HttpMethod method,
                                   int32_t timeout_ms, const std::vector<std::string>* headers, int64_t size,
                                   const char* tag, void* user) {
  if (url == nullptr) return -1;
  Settings s = ReadSettings();
  std::shared_ptr<IFetchInterface> engine;
  auto handle = OpenHandle(url, tag != nullptr ? tag : "", method, timeout_ms, s, engine);
  if (!handle) return -1;
  auto data = std::make_shared<HttpReqData>();
  data->type = type;
  data->user = user;
  handle->SetSslVerify(s.ca_file.c_str());
  // Only uploads pass headers, so the pointer also decides whether the upload size is set. The
  // bytes themselves are fetched later through OnReadData.
  if (headers != nullptr) {
    handle->SetHeaders(*headers);
    handle->SetUpload(size);
  }
  return Submit(engine, handle, data);
}

int32_t CGateControl::HttpRequest(const char* url, const char* tag, void* user) {
  return PlainRequest(url, GATE_HTTP_REQUEST, fetch_interface::HTTP_METHOD_GET, ReadSettings().request_timeout_ms,
                      nullptr, 0, tag, user);
}

int32_t CGateControl::HttpUpload(const char* url, int32_t timeout_ms, const std::vector<std::string>& headers,
                                 int64_t size, const char* tag, void* user) {
  return PlainRequest(url, GATE_HTTP_UPLOAD, fetch_interface::HTTP_METHOD_UPLOAD, timeout_ms, &headers, size, tag,
                      user);
}

// ------------------------------------------------------------ completion

size_t CGateControl::OnReadData(std::shared_ptr<IHttpHandleInterface> req, char* buffer, size_t size,
                                size_t nitems) {
  // Called by the engine while an upload runs. Working on copies means that the notic fills the
  // buffer without a lock of this client being held.
  std::shared_ptr<IGateInterfaceNotic> notic = Notic();
  std::shared_ptr<HttpReqData> data = Pending(req);
  // Without an owner for the bytes the upload ends here.
  if (!notic || !data) return 0;
  return notic->OnReadUploadData(req->GetTag().c_str(), buffer, size, nitems, data->user);
}

namespace {

struct TypeInfo {
  const char* name;  // as the parse-failure line names the reply
  // Whether a failed attempt may be sent again; only phone connect, refresh session and group
  // control allow it.
  bool resend;
};

TypeInfo InfoOf(int32_t type) {
  switch (type) {
    case GATE_PHONE_CONNECT: return {"PhoneConnectRsp", true};
    case GATE_REFRESH_SESSION: return {"RefreshSessionRsp", true};
    case GATE_SECURITY_TOKEN: return {"SecurityTokenRsp", false};
    case GATE_MESSAGE_COLLECT: return {"MessageCollectRsp", false};
    case GATE_GROUP_CONTROL: return {"PhoneGroupControlConnectRsp", true};
    case GATE_SCREENSHOT: return {"ScreenshotRsp", false};
    case GATE_LOG_REPORT_CONFIG: return {"LogReportConfig", false};
    case GATE_LINK_CHECK_INFO: return {"GetLinkCheckInfoRes", false};
    default: return {"", false};
  }
}

template <typename Req>
std::shared_ptr<Req> RequestOf(const std::shared_ptr<HttpReqParam>& context) {
  // The cast yields null when there is no context or when it holds another request type, and the
  // notic then gets a null request.
  auto param = std::dynamic_pointer_cast<ReqParam<Req>>(context);
  return param ? param->req : nullptr;
}

}  // namespace

// Handles the reply of a typed request: `read` turns it into a record and decides on a resend, and
// `finish` either resends or delivers. `token_out` is filled only by a fully parsed security token
// reply.
void CGateControl::CompleteRequest(std::shared_ptr<IHttpHandleInterface> handle, int32_t result,
                                   std::shared_ptr<HttpReqData> data, std::shared_ptr<SecurityTokenRsp>* token_out) {
  const int32_t type = data->type;
  const TypeInfo info = InfoOf(type);
  const int32_t status = handle->GetResponseCode();
  const std::string url = ForLog(handle->GetUrl());
  std::shared_ptr<IGateInterfaceNotic> notic = Notic();

  // Reads the reply into a fresh record. A reply that cannot be read
  // completely is delivered with nothing but its head: code -1 (or the
  // service's own error code) and the message.
  auto read = [&](auto rsp, auto reader, bool& parsed) {
    parsed = false;
    bool resend = false;
    if (result != 0) {
      base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Http Req [%s] failed", url.c_str());
      // OnHttpFinish has already counted this attempt. With a count that starts at 0, the first
      // and second failures are sent again and the third is delivered.
      resend = info.resend && data->count < 3;
    } else if (status == 200) {
      if (reader(*rsp, handle->GetResponseBody()) != 0) {
        base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Http Req [%s] Parse [%s][%zu bytes] failed", url.c_str(),
                       info.name, handle->GetResponseBody().size());
        auto head = std::make_shared<typename decltype(rsp)::element_type>();
        head->code = rsp->code != 0 ? rsp->code : -1;
        head->msg = rsp->msg;
        rsp = head;
      } else {
        parsed = true;
      }
    } else {
      base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Http Req [%s] get rescode[%d]", url.c_str(), status);
      // Only a status below 200 counts as worth another try. A 404 or 500 goes to the notic at
      // once, with an empty record and the status beside it.
      resend = info.resend && data->count < 3 && status < 200;
    }
    return std::make_pair(rsp, resend);
  };

  std::shared_ptr<HttpReqParam> context;
  handle->GetContext(context);

  auto finish = [&](auto rsp, bool resend, auto deliver) {
    if (resend) {
      base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Http Req [%s] Error; Retey[%d]", url.c_str(), data->count);
      std::vector<std::string> headers;
      std::string body;
      handle->GetHeaders(headers);
      handle->GetPostData(body);
      // All types that may be resent were first sent to sdk_base_url, so that one is used here;
      // allowing it for a statistics type would send it to the wrong base. When the resend cannot
      // be submitted, the code goes on and delivers this failure, so the caller still gets an
      // answer.
      if (ResendHttpReq(ReadSettings().sdk_base_url, type, headers, body, context, data, handle->GetTag()) == 0)
        return;
    }
    rsp->requestPath = GatePath(type);
    if (notic) deliver(rsp);
  };

  // Reflects only whether the transfer worked. A reply with status 404 still counts as
  // HTTP_REQ_OK, and the notic has to look at the status too.
  const HttpReqResult res = result == 0 ? HTTP_REQ_OK : HTTP_REQ_FAILED;
  const char* tag = handle->GetTag().c_str();
  void* user = data->user;
  bool parsed = false;
  switch (type) {
    case GATE_PHONE_CONNECT: {
      // The cases share one pattern: the record type, its parser and the notic method differ,
      // while `read` and `finish` do the work. `deliver` runs only when a notic exists, so the
      // lambdas use it without a check.
      auto [rsp, resend] = read(std::make_shared<PhoneConnectRsp>(), ParsePhoneConnectRsp, parsed);
      finish(rsp, resend, [&](auto r) {
        notic->OnGetPhoneConnectRsp(res, status, RequestOf<PhoneConnectReq>(context), r, tag, user);
      });
      break;
    }
    case GATE_REFRESH_SESSION: {
      auto [rsp, resend] = read(std::make_shared<RefreshSessionRsp>(), ParseRefreshSessionRsp, parsed);
      finish(rsp, resend, [&](auto r) {
        notic->OnRefreshSessionRsp(res, status, RequestOf<RefreshSessionReq>(context), r, tag, user);
      });
      break;
    }
    case GATE_SECURITY_TOKEN: {
      auto [rsp, resend] = read(std::make_shared<SecurityTokenRsp>(), ParseSecurityTokenRsp, parsed);
      // Passed on only after a complete parse, so a damaged reply cannot become the process's key
      // pair.
      if (parsed && token_out != nullptr) *token_out = rsp;
      finish(rsp, resend, [&](auto r) {
        // The token request is sent without a context, so there is no request record to return.
        notic->OnGetStatMessageSecurityTokenRsp(res, status, nullptr, r, tag, user);
      });
      break;
    }
    case GATE_MESSAGE_COLLECT: {
      auto [rsp, resend] = read(std::make_shared<MessageCollectRsp>(), ParseMessageCollectRsp, parsed);
      finish(rsp, resend, [&](auto r) {
        notic->OnStatMessageCollectRsp(res, status, RequestOf<MessageCollectReq>(context), r, tag, user);
      });
      break;
    }
    case GATE_GROUP_CONTROL: {
      auto [rsp, resend] =
          read(std::make_shared<PhoneGroupControlConnectRsp>(), ParsePhoneGroupControlConnectRsp, parsed);
      finish(rsp, resend, [&](auto r) {
        notic->OnPhoneGroupControlConnectRsp(res, status, RequestOf<PhoneGroupControlConnectReq>(context), r, tag,
                                             user);
      });
      break;
    }
    case GATE_SCREENSHOT: {
      auto [rsp, resend] = read(std::make_shared<ScreenshotRsp>(), ParseScreenshotRsp, parsed);
      finish(rsp, resend, [&](auto r) {
        notic->OnScreenshotRsp(res, status, RequestOf<ScreenshotReq>(context), r, tag, user);
      });
      break;
    }
    case GATE_LOG_REPORT_CONFIG: {
      auto [rsp, resend] = read(std::make_shared<LogReportConfigRsp>(), ParseLogReportConfigRsp, parsed);
      finish(rsp, resend, [&](auto r) {
        notic->OnGetLogReportConfigRsp(res, status, RequestOf<GetLogUploadConfigReq>(context), r, tag, user);
      });
      break;
    }
    case GATE_LINK_CHECK_INFO: {
      auto [rsp, resend] = read(std::make_shared<GetLinkCheckInfoRsp>(), ParseGetLinkCheckInfoRsp, parsed);
      finish(rsp, resend, [&](auto r) {
        notic->OnGetLinkCheckInfoRsp(res, status, RequestOf<GetLinkCheckInfoReq>(context), r, tag, user);
      });
      break;
    }
    default:
      break;
  }
}

// Called when the engine is done with a handle, whether it succeeded or failed. It notifies the
// notic, then takes the handle out of the table and returns it to the engine.
void CGateControl::OnHttpFinish(std::shared_ptr<IHttpHandleInterface> req, int32_t result) {
  const int32_t status = req->GetResponseCode();
  std::shared_ptr<IGateInterfaceNotic> notic = Notic();
  std::shared_ptr<HttpReqData> data = Pending(req);
  // No entry means that the handle was refused in Submit or already cleared, and there is nobody
  // to inform.
  if (!data) return;
  // Must come before CompleteRequest, which compares the count with its limit. The record is
  // shared with resends, so it counts attempts, not handles.
  ++data->count;
  const HttpReqResult res = result == 0 ? HTTP_REQ_OK : HTTP_REQ_FAILED;
  switch (data->type) {
    case GATE_PHONE_CONNECT:
    case GATE_REFRESH_SESSION:
    case GATE_SECURITY_TOKEN:
    case GATE_MESSAGE_COLLECT:
    case GATE_GROUP_CONTROL:
    case GATE_SCREENSHOT:
    case GATE_LOG_REPORT_CONFIG:
    case GATE_LINK_CHECK_INFO: {
      std::shared_ptr<SecurityTokenRsp> token;
      CompleteRequest(req, result, data, &token);
      // The notic has already been told at this point; a statistics request made from inside that
      // callback may therefore still find no pair.
      if (data->type == GATE_SECURITY_TOKEN && token)
        IGateInterface::SetStatMessageSecurityToken(token->accessKey.c_str(), token->accessSecretKey.c_str());
      break;
    }
    case GATE_HTTP_REQUEST:
    case GATE_HTTP_UPLOAD: {
      const std::string url = ForLog(req->GetUrl());
      if (result != 0)
        base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Http Req [%s] failed", url.c_str());
      else if (status != 200)
        base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Http Req [%s] get rescode[%d]", url.c_str(), status);
      if (!notic) break;
      if (data->type == GATE_HTTP_REQUEST) {
        const std::string& body = req->GetResponseBody();
        // The size is passed as well because a body may contain zero bytes, at which the C string
        // would seem to end.
        notic->OnHttpRequestRsp(res, status, body.c_str(), static_cast<int32_t>(body.size()), req->GetTag().c_str(),
                                data->user);
      } else {
        notic->OnUploadFile(res, status, req->GetTag().c_str(), data->user);
      }
      break;
    }
    default:
      base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Http result unknown reqtype[%d]", data->type);
  }
  auto engine = Engine();
  {
    std::lock_guard<std::mutex> lock(request_lock_);
    // After a resend the new handle has an entry of its own, so this removes only the finished
    // attempt.
    pending_requests_.erase(req);
  }
  // An initialised handle holds itself until an engine resets it, so it has to be given back here.
  if (engine) engine->DelHttpReq(req, false, nullptr, nullptr);
}

// Drops what is still pending when the engine stops, without a callback to the notic for each
// request. It works with the engine passed in, because UnInit has already emptied engine_ by the
// time it stops the engine.
void CGateControl::OnHttpStop(std::shared_ptr<IFetchInterface> engine) {
  std::lock_guard<std::mutex> lock(request_lock_);
  base::LogWrite(LOG_LEVEL_DEBUG, "[GATE_INTERFACE]clear http req");
  if (engine)
    for (const auto& [handle, data] : pending_requests_) engine->DelHttpReq(handle, false, nullptr, nullptr);
  pending_requests_.clear();
}

}  // namespace gate_interface
