/*
 * Takes a test from Start to its end callback. Start puts a handle in tests_ under a fresh id and
 * sends that id along as the request's tag; the reply returns through GateRelay to
 * OnGetLinkCheckInfoRsp, which finds the handle by the tag and either starts its thread or reports
 * the failure. Running tests reach the gate client and the WebSocket engine through the forwarding
 * calls at the end. The table and the two service pointers have separate locks, and no method here
 * holds both at once.
 */
#include "sdk/tool/net_quality_test.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "sdk/base/base.h"

namespace tool_interface {

using gate_interface::GetLinkCheckInfoReq;
using gate_interface::GetLinkCheckInfoRsp;
using gate_interface::HttpReqResult;
using gate_interface::IGateInterface;
using socket_interface::ISocketInterface;

const char kSdkBaseUrl[] = "https://openapi.vantorix.cloud";

namespace {

constexpr int32_t kGateConnectTimeoutMs = 5000;
constexpr int32_t kGateRequestTimeoutMs = 5000;
constexpr uint32_t kSocketFdLimit = 100;
constexpr int32_t kSocketConnectTimeoutMs = 5000;

// The gate client keeps its notic until UnInit. Handing it the service
// itself would keep the service alive for as long as the client lives, so a
// caller that drops the service without Stop would leak it with every thread
// still running; the client gets this weak relay instead.
class GateRelay : public gate_interface::IGateInterfaceNotic {
 public:
  explicit GateRelay(std::weak_ptr<CNetQualityTest> owner) : owner_(std::move(owner)) {}
  void OnGetLinkCheckInfoRsp(HttpReqResult result, int32_t status, std::shared_ptr<GetLinkCheckInfoReq> req,
                             std::shared_ptr<GetLinkCheckInfoRsp> rsp, const char* tag, void* user) override {
    // lock() gives null once the service's last pointer is gone, so a late reply is dropped;
    // otherwise the temporary pointer keeps the service alive until the handler returns.
    if (auto owner = owner_.lock()) owner->OnGetLinkCheckInfoRsp(result, status, req, rsp, tag, user);
  }

 private:
  std::weak_ptr<CNetQualityTest> owner_;
};

// The whole tag must be one decimal number: "42" gives 42, while "42x", "" and null are refused.
// *id is written only on success.
bool ParseTestId(const char* tag, int64_t* id) {
  if (tag == nullptr || *tag == '\0') return false;
  // strtoll reports overflow through errno but does not clear it on success, so a stale value
  // would make a good tag look bad.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(tag, &end, 10);
  if (errno != 0 || end == tag || *end != '\0') return false;
  *id = v;
  return true;
}

}  // namespace

std::shared_ptr<INetQualityTest> INetQualityTest::CreateNetQualityTestInterface(
    std::shared_ptr<INetQualityTestNotic> notic, const char* statBaseUrl, bool useWss) {
  auto service = std::make_shared<CNetQualityTest>();
  // Init needs an existing owner, because it calls weak_from_this and shared_from_this; neither
  // works from the constructor.
  if (service->Init(std::move(notic), statBaseUrl, useWss) != 0) return nullptr;
  return service;
}

// By now no weak pointer to this service can be locked, hence the released order in StopAll.
CNetQualityTest::~CNetQualityTest() { StopAll(true); }

// gate_ and socket_ are set only after the engine has started, so a failed Init leaves both
// members empty. Having no gate client is not a failure here; Start then returns -1.
int32_t CNetQualityTest::Init(std::shared_ptr<INetQualityTestNotic> notic, const char* statBaseUrl, bool useWss) {
  auto gate = IGateInterface::Create();
  if (gate) {
    // Its failure shows later as failing requests.
    gate->Init(kSdkBaseUrl, "", "", "", "", std::make_shared<GateRelay>(weak_from_this()),
               statBaseUrl != nullptr ? statBaseUrl : "", kGateConnectTimeoutMs, kGateRequestTimeoutMs, true);
  }
  auto socket = ISocketInterface::Create(kSocketFdLimit, kSocketConnectTimeoutMs, shared_from_this(), nullptr);
  if (!socket || socket->Start() != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE]ISocketInterface::start failed");
    if (gate) gate->UnInit();
    if (socket) socket->StopAndUninit();
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    gate_ = gate;
    socket_ = socket;
  }
  if (gate) gate->GetStatMessageSecurityToken(nullptr, nullptr, nullptr);
  useWss_ = useWss;
  notic_ = std::move(notic);
  return 0;
}

// Returns a copy taken under the lock, so the caller can use the client unlocked: StopAll may
// empty gate_ meanwhile, but the object lives as long as the copy.
std::shared_ptr<IGateInterface> CNetQualityTest::Gate() {
  std::lock_guard<std::mutex> lock(servicesMutex_);
  return gate_;
}

std::shared_ptr<ISocketInterface> CNetQualityTest::Socket() {
  std::lock_guard<std::mutex> lock(servicesMutex_);
  return socket_;
}

// Ids count up from 1, so -1 cannot be mistaken for one. An id whose request was refused is used
// up and not given again.
int64_t CNetQualityTest::Start(const char* instanceNo, bool fullTest, int32_t waitMs) {
  auto gate = Gate();
  if (!gate || instanceNo == nullptr) return -1;
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = ++lastTestId_;
    // Entered before the request goes out, because the reply may arrive on the gate client's
    // thread before GetLinkCheckInfo returns and must find its handle.
    tests_[id] = std::make_shared<CNetQualityHandle>(instanceNo, id, notic_, shared_from_this(), fullTest, waitMs);
  }
  auto req = std::make_shared<GetLinkCheckInfoReq>();
  req->instanceNo = instanceNo;
  const std::string tag = std::to_string(id);
  if (gate->GetLinkCheckInfo(req, tag.c_str(), nullptr) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE]Begin getLinkCheckInfo failed");
    Forget(id);
    return -1;
  }
  return id;
}

bool CNetQualityTest::Forget(int64_t testId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return tests_.erase(testId) != 0;
}

// Removes the handle first and stops it without the lock, since Stop waits for the test's thread
// and would otherwise block Start and the replies of other tests. An id not in the table is
// ignored.
void CNetQualityTest::StopTest(int64_t testId) {
  std::shared_ptr<CNetQualityHandle> handle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tests_.find(testId);
    if (it == tests_.end()) return;
    handle = std::move(it->second);
    tests_.erase(it);
  }
  handle->Stop();
}

void CNetQualityTest::Stop() { StopAll(false); }

// On a plain Stop the tests end while both services still work, because they close connections and
// upload through them; the services go last. A second run, as when the destructor follows Stop,
// finds an empty table and null pointers.
void CNetQualityTest::StopAll(bool released) {
  std::map<int64_t, std::shared_ptr<CNetQualityHandle>> tests;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tests.swap(tests_);
  }
  std::shared_ptr<ISocketInterface> socket;
  if (released) {
    // Released without Stop: the tests can no longer reach this service to
    // close their connections, so the engine closes them all, after every
    // test has been told to end.
    for (auto& [id, handle] : tests) handle->Interrupt();
    std::lock_guard<std::mutex> lock(servicesMutex_);
    socket = std::move(socket_);
    socket_.reset();
  }
  // Set only on the released path; after a plain Stop it is still null here and the engine is
  // stopped at the end instead.
  if (socket) socket->StopAndUninit();
  // Joined outside the lock: a test's callbacks may still call Start.
  for (auto& [id, handle] : tests) handle->Stop();
  tests.clear();
  std::shared_ptr<IGateInterface> gate;
  {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    gate = std::move(gate_);
    gate_.reset();
    // On the released path socket_ is already empty, so this also clears the local pointer and the
    // engine is not stopped twice.
    socket = std::move(socket_);
    socket_.reset();
  }
  if (gate) gate->UnInit();
  if (socket) socket->StopAndUninit();
}

size_t CNetQualityTest::TestCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tests_.size();
}

// The request's own result is judged first, then the HTTP status, then the reply's code. Status
// 200 with code 5 passes 5 and the reply's text to the caller; status 404 gives
// NET_QUALITY_LINK_CHECK_NOT_200 whatever the body says. A started test stays in the table, while
// each failure removes it and reports its end.
void CNetQualityTest::OnGetLinkCheckInfoRsp(HttpReqResult result, int32_t httpStatus,
                                            std::shared_ptr<GetLinkCheckInfoReq> req,
                                            std::shared_ptr<GetLinkCheckInfoRsp> rsp, const char* tag, void*) {
  int64_t id;
  if (!ParseTestId(tag, &id)) return;
  std::shared_ptr<CNetQualityHandle> handle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tests_.find(id);
    if (it == tests_.end()) return;  // stopped before its node list came
    // The copy keeps the handle alive after the unlock, even if StopTest removes it from the table
    // meanwhile.
    handle = it->second;
  }
  // %lld needs a long long, and int64_t is a plain long on some platforms.
  const long long lid = static_cast<long long>(id);
  const char* instance = req ? req->instanceNo.c_str() : "";
  int32_t code;
  std::string message;
  if (result != gate_interface::HTTP_REQ_OK) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE][%lld][%s]GetLinkCheckInfo Req failed", lid, instance);
    code = NET_QUALITY_LINK_CHECK_REQ_FAILED;
    message = NetQualityCodeText(code);
  } else if (httpStatus == 200 && rsp && rsp->code != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE][%lld][%s]GetLinkCheckInfo get http code [%d][%s]", lid,
                   instance, rsp->code, rsp->msg.c_str());
    code = rsp->code;
    message = rsp->msg;
  } else if (httpStatus == 200) {
    // A missing reply body counts as having no node. StartTest also refuses after Stop; such a
    // test lands here too, and the failing Forget below keeps it silent.
    if (rsp && handle->StartTest(rsp, useWss_) == 0) return;  // the test runs on its own thread now
    base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE][%lld][%s]StartTest failed", lid, instance);
    code = NET_QUALITY_LINK_CHECK_NO_NODE;
    message = NetQualityCodeText(code);
  } else {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[TOOL_INTERFACE][%lld][%s]GetLinkCheckInfo Req can not get 200", lid,
                   instance);
    code = NET_QUALITY_LINK_CHECK_NOT_200;
    message = NetQualityCodeText(code);
  }
  // A StopTest that took the test meanwhile has ended it without a callback.
  if (!Forget(id)) return;
  // The text belongs to the local message, so the pointer is valid only during this call.
  if (notic_) notic_->OnNetQualityTestEnd(id, code, message.c_str());
}

int32_t CNetQualityTest::StatMessageCollect(std::shared_ptr<gate_interface::MessageCollectReq> req) {
  auto gate = Gate();
  return gate ? gate->StatMessageCollect(std::move(req), nullptr, nullptr) : -1;
}

// This and the next three calls fetch the engine anew each time, so a test still winding down
// after teardown gets -1.
int32_t CNetQualityTest::AddWebsocket(std::shared_ptr<socket_interface::IWebsocketHandleInterface> ws) {
  auto socket = Socket();
  return socket ? socket->AddWebsocket(std::move(ws)) : -1;
}

int32_t CNetQualityTest::AddTimer(std::shared_ptr<socket_interface::ITimerHandleInterface> timer) {
  auto socket = Socket();
  return socket ? socket->AddTimer(std::move(timer)) : -1;
}

int32_t CNetQualityTest::DelWebsocket(std::shared_ptr<socket_interface::IWebsocketHandleInterface> ws) {
  auto socket = Socket();
  return socket ? socket->DelWebsocket(std::move(ws)) : -1;
}

int32_t CNetQualityTest::DelTimer(std::shared_ptr<socket_interface::ITimerHandleInterface> timer) {
  auto socket = Socket();
  return socket ? socket->DelTimer(std::move(timer)) : -1;
}

}  // namespace tool_interface
