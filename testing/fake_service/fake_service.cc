#include "testing/fake_service/fake_service.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "app/backend/VexaAnalysisData.pb.h"
#include "testing/test_ca/test_ca.h"

namespace vxtest {

namespace {

constexpr char kJsonType[] = "application/json; charset=utf-8";
constexpr char kSignInPath[] = "/vantorix/api/user/login";

std::string WriterCompact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// A text that the writer puts between quotes as it is.
bool IsPlainText(const char* text, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

// The writer's compact text, written by hand for what a reply is mostly
// made of (objects, arrays, whole numbers, flags and plain texts): a large
// account's phone list is tens of megabytes, which the writer takes
// seconds for. Reals and texts that need escapes are left to the writer.
void AppendCompact(const Json::Value& value, std::string* out) {
  switch (value.type()) {
    case Json::nullValue:
      out->append("null");
      return;
    case Json::booleanValue:
      out->append(value.asBool() ? "true" : "false");
      return;
    case Json::intValue:
      out->append(std::to_string(value.asLargestInt()));
      return;
    case Json::uintValue:
      out->append(std::to_string(value.asLargestUInt()));
      return;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      value.getString(&begin, &end);
      if (!begin || !IsPlainText(begin, size_t(end - begin))) break;
      out->push_back('"');
      out->append(begin, end);
      out->push_back('"');
      return;
    }
    case Json::arrayValue: {
      out->push_back('[');
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        if (i > 0) out->push_back(',');
        AppendCompact(value[i], out);
      }
      out->push_back(']');
      return;
    }
    case Json::objectValue: {
      out->push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        const std::string name = it.name();
        if (IsPlainText(name.data(), name.size())) {
          out->push_back('"');
          out->append(name);
          out->push_back('"');
        } else {
          out->append(WriterCompact(Json::Value(name)));
        }
        out->push_back(':');
        AppendCompact(*it, out);
      }
      out->push_back('}');
      return;
    }
    default:
      break;
  }
  out->append(WriterCompact(value));
}

std::string Compact(const Json::Value& value) {
  std::string out;
  AppendCompact(value, &out);
  return out;
}

bool ParseJson(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return !text.empty() && reader->parse(text.data(), text.data() + text.size(), out, &errors);
}

bool IsDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool HasHeader(const HttpRequestRecord& r, const char* name) {
  for (const auto& [k, v] : r.headers)
    if (strcasecmp(k.c_str(), name) == 0) return true;
  return false;
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  std::string out;
  char hex[3];
  for (unsigned char b : raw) {
    std::snprintf(hex, sizeof(hex), "%02x", b);
    out += hex;
  }
  return out;
}

}  // namespace

FakeService::FakeService(bool tls) : server_(tls) {
  AddAccount({kDemoUserId, kDemoMobile, kDemoPassword, kDemoSmsCode, "演示用户"});
  RegisterBuiltInRoutes();
}

FakeService::~FakeService() { Stop(); }

bool FakeService::Start() {
  server_.SetDefault([this](const HttpRequestRecord& request) { return Answer(request); });
  return server_.Start();
}

void FakeService::Stop() { server_.Stop(); }

std::string FakeService::ca_file() const { return GetTestCa().ca_file; }

std::string FakeService::Envelope(int code, const std::string& msg, const Json::Value& data) {
  // The members in the writer's (sorted) order, the data written where it
  // is instead of copied into an envelope value first.
  std::string out = "{\"code\":" + std::to_string(code) + ",\"data\":";
  AppendCompact(data, &out);
  out.append(",\"msg\":");
  AppendCompact(Json::Value(msg), &out);
  out.push_back('}');
  return out;
}

std::string FakeService::Envelope(int code, const std::string& msg, Json::Value&& data) {
  return Envelope(code, msg, static_cast<const Json::Value&>(data));
}

HttpReply FakeService::Reply(int code, const std::string& msg, const Json::Value& data) {
  return HttpReply(200, Envelope(code, msg, data), kJsonType);
}

HttpReply FakeService::Reply(int code, const std::string& msg, Json::Value&& data) {
  return HttpReply(200, Envelope(code, msg, std::move(data)), kJsonType);
}

HttpReply FakeService::FrameworkError(int status, const std::string& error, const std::string& path) {
  Json::Value page(Json::objectValue);
  page["timestamp"] = "2026-12-16T01:10:48.123+00:00";
  page["status"] = status;
  page["error"] = error;
  page["path"] = path;
  return HttpReply(status, Compact(page), kJsonType);
}

std::string FakeService::Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof(hex), "%02x", digest[i]);
    out += hex;
  }
  return out;
}

void FakeService::AddRoute(const std::string& path, Kind kind, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  Route& route = routes_[path];
  route.kind = kind;
  route.handler = std::move(handler);
}

void FakeService::AddRoute(const std::string& path, KindOf kindOf, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  Route& route = routes_[path];
  route.kind = kOpen;
  route.kind_of = std::move(kindOf);
  route.handler = std::move(handler);
}

void FakeService::SetReply(const std::string& path, HttpReply reply) { Script(path, {std::move(reply)}); }

void FakeService::Script(const std::string& path, std::vector<HttpReply> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  Route& route = routes_[path];  // a new path is a kOpen route without handler
  route.script = std::make_shared<std::vector<HttpReply>>(std::move(replies));
  route.next = std::make_shared<size_t>(0);
}

void FakeService::ClearReply(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = routes_.find(path);
  if (it == routes_.end()) return;
  it->second.script.reset();
  it->second.next.reset();
}

void FakeService::AddAccount(const Account& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_[account.userId] = account;
}

bool FakeService::FindAccount(const std::string& mobile, Account* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, account] : accounts_) {
    if (account.mobile != mobile) continue;
    if (out) *out = account;
    return true;
  }
  return false;
}

void FakeService::SetLastingToken(int64_t userId, const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  lasting_tokens_[userId] = token;
  sessions_[token] = userId;
}

std::string FakeService::SignIn(int64_t userId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto lasting = lasting_tokens_.find(userId);
  std::string token =
      lasting != lasting_tokens_.end() ? lasting->second : RandomHex(16) + std::to_string(++token_serial_);
  sessions_[token] = userId;
  return token;
}

void FakeService::EndSession(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(token);
}

void FakeService::EndSessions(int64_t userId) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = it->second == userId ? sessions_.erase(it) : std::next(it);
}

int64_t FakeService::SessionUser(const std::string& token) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(token);
  return it == sessions_.end() ? 0 : it->second;
}

std::string FakeService::Check(Kind kind, const HttpRequestRecord& r, bool* sessionFailed, int64_t* userId) const {
  *sessionFailed = false;
  if (kind == kOpen) return "";
  if (kind == kProtobuf) {
    if (r.Header("Content-Type") != "application/x-protobuf; charset=utf-8") return "Content-Type";
    if (r.Header("appId") != "vexa-cloud-phone") return "appId";
    if (r.Header("clientType") != "pc") return "clientType";
    if (r.Header("channel") != "pc") return "channel";
    if (!IsDigits(r.Header("pcVersion"))) return "pcVersion";
    return "";
  }
  if (r.Header("Content-Type") != kJsonType) return "Content-Type";
  if (!IsDigits(r.Header("pcVersion"))) return "pcVersion";
  if (r.Header("clientType") != "pc") return "clientType";
  if (r.Header("channel") != "pc") return "channel";
  if (kind == kPlain) {
    if (HasHeader(r, "userId")) return "userId sent with a plain request";
    if (HasHeader(r, "token")) return "token sent with a plain request";
    return "";
  }
  if (r.Header("supplierType") != "0") return "supplierType";
  if (r.Header("terminalType") != "win") return "terminalType";
  if (!IsDigits(r.Header("userId"))) return "userId";
  // Before a sign-in the token is empty, and a header line "token:" with
  // nothing after the colon is not sent at all.
  if (kind == kSignIn) return "";
  if (!HasHeader(r, "token")) return "token";
  const std::string id = r.Header("userId");
  int64_t user = SessionUser(r.Header("token"));
  if (!IsDigits(id) || user == 0 || std::to_string(user) != id) {
    *sessionFailed = true;
    return "no session for this user id and token";
  }
  *userId = user;
  return "";
}

HttpReply FakeService::Answer(const HttpRequestRecord& request) {
  Route route;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = routes_.find(request.path);
    if (it == routes_.end()) {
      // The nearest route ending in "/" above the path.
      for (size_t cut = request.path.rfind('/'); cut != std::string::npos && cut > 0;
           cut = request.path.rfind('/', cut - 1)) {
        it = routes_.find(request.path.substr(0, cut + 1));
        if (it != routes_.end()) break;
      }
    }
    if (it != routes_.end()) {
      route = it->second;
      known = true;
    }
  }
  Record record{request, ""};
  HttpReply reply;
  bool sessionFailed = false;
  Call call;
  call.request = request;
  if (known && route.kind_of) {
    Json::Value body;
    ParseJson(request.body, &body);
    route.kind = route.kind_of(body);
  }
  if (!known) {
    record.rejected = "no such route";
    reply = HttpReply(404, Envelope(404, "no such route: " + request.path), kJsonType);
  } else if (std::string why = Check(route.kind, request, &sessionFailed, &call.userId); !why.empty()) {
    record.rejected = why;
    reply = sessionFailed ? Reply(2017, "登录已失效") : HttpReply(400, Envelope(400, why), kJsonType);
  } else if (route.script) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!route.script->empty()) reply = (*route.script)[std::min((*route.next)++, route.script->size() - 1)];
  } else if (route.handler) {
    ParseJson(request.body, &call.json);
    call.token = request.Header("token");
    reply = route.handler(call);
  } else {
    reply = Ok();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(std::move(record));
  }
  records_cv_.notify_all();
  return reply;
}

std::vector<FakeService::Record> FakeService::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<HttpRequestRecord> FakeService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HttpRequestRecord> out;
  for (const Record& r : records_) out.push_back(r.request);
  return out;
}

size_t FakeService::RequestCount(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path.empty()) return records_.size();
  return std::count_if(records_.begin(), records_.end(), [&](const Record& r) { return r.request.path == path; });
}

void FakeService::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

bool FakeService::WaitForRequests(size_t n, std::chrono::milliseconds timeout, const std::string& path) {
  std::unique_lock<std::mutex> lock(mutex_);
  return records_cv_.wait_for(lock, timeout, [&] {
    if (path.empty()) return records_.size() >= n;
    return static_cast<size_t>(std::count_if(records_.begin(), records_.end(), [&](const Record& r) {
             return r.request.path == path;
           })) >= n;
  });
}

HttpReply FakeService::SignInRoute(const Call& call) {
  const Json::Value& body = call.json;
  if (!body.isObject() || !body["mobilePhone"].isString()) return Reply(400, "请输入手机号");
  Account account;
  if (!FindAccount(body["mobilePhone"].asString(), &account)) return Reply(1001, "账号不存在");
  const bool byPassword = body["loginType"].isIntegral() && body["loginType"].asInt() == 1;
  if (byPassword) {
    const std::string expected = PasswordMd5(account.userId);
    if (!body["password"].isString() || body["password"].asString() != expected)
      return Reply(1002, "账号或密码错误");
  } else if (!body["verifyCode"].isString() || body["verifyCode"].asString() != account.smsCode) {
    return Reply(1003, "验证码错误");
  }
  Json::Value data(Json::objectValue);
  data["userId"] = static_cast<Json::Int64>(account.userId);
  data["token"] = SignIn(account.userId);
  data["mobilePhone"] = account.mobile;
  data["nickName"] = account.nickName;
  data["userImg"] = "";
  data["accountBalance"] = 0;
  data["userType"] = 0;
  // The rest of the signed-in user's record, with fixed demo values: a
  // balance above 32 bits, and the two replacement keys disagreeing.
  data["openId"] = "open-" + std::to_string(account.userId);
  if (account.userId == kDemoUserId) data["accountBalance"] = static_cast<Json::Int64>(12345678901);
  data["cumulativeUseTime"] = 3600;
  data["channelCode"] = "pc";
  data["versionCode"] = "100300018";
  data["uuid"] = "uuid-" + std::to_string(account.userId);
  data["storageCapacityLimit"] = static_cast<Json::Int64>(10737418240);
  data["storageUsedAvail"] = 1048576;
  data["accountType"] = 1;
  data["predictUseTime"] = 2.5;
  data["autoStopFlag"] = "0";
  data["replacementCount"] = 2;
  data["agentUserStatus"] = 0;
  data["beanDiscount"] = false;
  data["userMobileChangeLogTime"] = 0;
  data["isFreeze"] = false;
  data["registerChannelCode"] = "pc";
  data["couponNumber"] = 3;
  data["baiduReplacementWhiteUser"] = true;
  data["replacementWhiteUser"] = false;
  data["halvexReplacementWhiteUser"] = true;
  return Ok(data);
}

HttpReply FakeService::AnalyticsRoute(const Call& call) {
  com::plix::event::entity::Analysis analysis;
  if (!analysis.ParseFromString(call.request.body)) return HttpReply(400, Envelope(400, "not an Analysis"), kJsonType);
  std::vector<AnalyticsEvent> events;
  for (const auto& log : analysis.params()) {
    AnalyticsEvent e;
    e.appId = analysis.appid();
    e.dataVersion = analysis.dataversion();
    e.type = analysis.type();
    e.publicProperties.insert(analysis.publicproperties().begin(), analysis.publicproperties().end());
    e.params.insert(log.params().begin(), log.params().end());
    e.eventId = log.eventid();
    e.timestamp = log.timestamp();
    e.versionCode = log.versioncode();
    e.versionName = log.versionname();
    e.channel = log.channel();
    e.deviceKey = log.devicekey();
    e.eventUid = log.eventuid();
    e.body = call.request.body;
    events.push_back(std::move(e));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    analytics_.insert(analytics_.end(), events.begin(), events.end());
  }
  records_cv_.notify_all();
  return Ok();
}

std::vector<FakeService::AnalyticsEvent> FakeService::AnalyticsEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return analytics_;
}

bool FakeService::WaitForAnalytics(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return records_cv_.wait_for(lock, timeout, [&] { return analytics_.size() >= n; });
}

void FakeService::ClearAnalytics() {
  std::lock_guard<std::mutex> lock(mutex_);
  analytics_.clear();
}

void FakeService::RegisterBuiltInRoutes() {
  AddRoute(kSignInPath, kSignIn, [this](const Call& call) { return SignInRoute(call); });
  RegisterCaptchaRoutes();
  RegisterAccountRoutes();
  RegisterFileRoutes();
  RegisterUploadRoutes();
  RegisterUpdateRoutes();
  AddRoute(kAnalyticsPath, kProtobuf, [this](const Call& call) { return AnalyticsRoute(call); });
  RegisterPadRoutes();
  RegisterPageRoutes();
  RegisterAuthorizeRoutes();
  RegisterTimedTaskRoutes();
  AddRoute("/vexacloud/api/pcPadManage/getSingleToken", kSession,
           [this](const Call& call) { return SingleTokenRoute(call); });
  RegisterListRoutes();
  RegisterZoneRoutes();
  RegisterCardRoutes();
  RegisterAdbRoutes();
  RegisterBatchRoutes();
  RegisterVersionRoutes();
}

}  // namespace vxtest
