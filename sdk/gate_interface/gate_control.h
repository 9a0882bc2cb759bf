// The platform API client: one HTTP engine (loop thread "Http") per client,
// one request handle per transfer, signed typed requests with resend, and
// the process-wide statistics key pair.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/fetch_interface/fetch_interface.h"
#include "sdk/gate_interface/gate_interface.h"

namespace gate_interface {

enum GateReqType : int32_t {
  GATE_PHONE_CONNECT = 0,
  GATE_REFRESH_SESSION = 1,
  GATE_SECURITY_TOKEN = 2,
  GATE_MESSAGE_COLLECT = 3,
  GATE_GROUP_CONTROL = 4,
  GATE_SCREENSHOT = 5,
  GATE_HTTP_REQUEST = 6,
  GATE_LOG_REPORT_CONFIG = 7,
  GATE_HTTP_UPLOAD = 8,
  GATE_LINK_CHECK_INFO = 9,
};

// Path of a request type ("" for the two untyped requests).
const char* GatePath(int32_t type);

// The statistics service's built-in address.
extern const char kDefaultStatBaseUrl[];
// The address a client uses when its Init names none: the process's
// setting (IGateInterface::SetStatBaseUrl), else VANTORIX_STATS_URL, else
// the built-in one.
std::string DefaultStatBaseUrl();

struct HttpReqData {
  int32_t type = 0;
  void* user = nullptr;
  int32_t count = 0;  // attempts finished so far
};

// Context records: keep the caller's request with the handle.
template <typename Req>
struct ReqParam : fetch_interface::HttpReqParam {
  explicit ReqParam(std::shared_ptr<Req> r) : req(std::move(r)) {}
  std::shared_ptr<Req> req;
};
using PhoneConnectReqParam = ReqParam<PhoneConnectReq>;
using RefreshSessionReqParam = ReqParam<RefreshSessionReq>;
using MessageCollectReqParam = ReqParam<MessageCollectReq>;
using PhoneGroupControlConnectReqParam = ReqParam<PhoneGroupControlConnectReq>;
using ScreenshotReqParam = ReqParam<ScreenshotReq>;
using GetLogUploadConfigReqParam = ReqParam<GetLogUploadConfigReq>;
using GetLinkCheckInfoReqParam = ReqParam<GetLinkCheckInfoReq>;

// Fills the header lines, the body and the context of a typed request.
using PrepareFunction = std::function<void(std::vector<std::string>& headers, std::string& body,
                                           std::shared_ptr<fetch_interface::HttpReqParam>& context)>;

// The statistics pair as it stands (both empty until set).
void GetStatKeyPair(std::string& key, std::string& secret);
// Forgets the pair and the once-flag, so tests can start afresh.
void ResetStatKeyPairForTest();

class CGateControl : public IGateInterface, public std::enable_shared_from_this<CGateControl> {
 public:
  CGateControl();
  ~CGateControl() override;

  int32_t Init(const char* sdk_base_url, const char* user_id, const char* access_key, const char* secret_key,
               const char* sdk_version, std::shared_ptr<IGateInterfaceNotic> notic, const char* stat_base_url,
               int32_t connect_timeout_ms, int32_t request_timeout_ms, bool wait) override;
  bool WaitReady(int32_t timeout_ms) override;
  void UnInit() override;
  void SetAccessKey(const char* access_key, const char* secret_key) override;
  int32_t GetPhoneConnect(std::shared_ptr<PhoneConnectReq> req, const char* tag, void* user) override;
  int32_t RefreshSession(std::shared_ptr<RefreshSessionReq> req, const char* tag, void* user) override;
  int32_t GetStatMessageSecurityToken(std::shared_ptr<BaseReq> req, const char* tag, void* user) override;
  int32_t StatMessageCollect(std::shared_ptr<MessageCollectReq> req, const char* tag, void* user) override;
  int32_t PhoneGroupControlConnect(std::shared_ptr<PhoneGroupControlConnectReq> req, const char* tag,
                                   void* user) override;
  int32_t Screenshot(std::shared_ptr<ScreenshotReq> req, const char* tag, void* user) override;
  int32_t HttpRequest(const char* url, const char* tag, void* user) override;
  int32_t GetLogReportConfig(std::shared_ptr<GetLogUploadConfigReq> req, const char* tag, void* user) override;
  int32_t HttpUpload(const char* url, int32_t timeout_ms, const std::vector<std::string>& headers, int64_t size,
                     const char* tag, void* user) override;
  int32_t GetLinkCheckInfo(std::shared_ptr<GetLinkCheckInfoReq> req, const char* tag, void* user) override;
  void SetCaFile(const char* path) override;

  // Engine callbacks (loop thread), reached through a proxy that holds this
  // object weakly, so that the engine and its handles never keep it alive.
  size_t OnReadData(std::shared_ptr<fetch_interface::IHttpHandleInterface> req, char* buffer, size_t size,
                    size_t nitems);
  void OnHttpFinish(std::shared_ptr<fetch_interface::IHttpHandleInterface> req, int32_t result);
  void OnHttpStop(std::shared_ptr<fetch_interface::IFetchInterface> engine);

  int32_t AddHttpReq(const std::string& base_url, int32_t type, const PrepareFunction& prepare, const char* tag,
                     void* user);
  int32_t ResendHttpReq(const std::string& base_url, int32_t type, const std::vector<std::string>& headers,
                        const std::string& body, std::shared_ptr<fetch_interface::HttpReqParam> context,
                        std::shared_ptr<HttpReqData> data, const std::string& tag);

 private:
  class Proxy;
  struct Settings {
    std::string user_id, access_key, secret_key, sdk_base_url, stat_base_url, sdk_version, ca_file;
    int32_t connect_timeout_ms = 0, request_timeout_ms = 0;
  };
  Settings ReadSettings();
  std::shared_ptr<fetch_interface::IFetchInterface> Engine();
  std::shared_ptr<IGateInterfaceNotic> Notic();
  std::shared_ptr<HttpReqData> Pending(const std::shared_ptr<fetch_interface::IHttpHandleInterface>& handle);
  std::shared_ptr<fetch_interface::IHttpHandleInterface> OpenHandle(const std::string& url, const std::string& tag,
                                                                    fetch_interface::HttpMethod method,
                                                                    int32_t timeout_ms, const Settings& s,
                                                                    std::shared_ptr<fetch_interface::IFetchInterface>& engine);
  bool StatPairOrAsk();
  int32_t Submit(const std::shared_ptr<fetch_interface::IFetchInterface>& engine,
                 std::shared_ptr<fetch_interface::IHttpHandleInterface> handle, std::shared_ptr<HttpReqData> data);
  int32_t PlainRequest(const char* url, int32_t type, fetch_interface::HttpMethod method, int32_t timeout_ms,
                       const std::vector<std::string>* headers, int64_t size, const char* tag, void* user);
  template <typename Req>
  int32_t Typed(const std::string& base_url, int32_t type, std::shared_ptr<Req> req, const char* tag, void* user);
  void CompleteRequest(std::shared_ptr<fetch_interface::IHttpHandleInterface> handle, int32_t result,
                       std::shared_ptr<HttpReqData> data, std::shared_ptr<SecurityTokenRsp>* token_out);

  std::mutex engine_mutex_;
  std::shared_ptr<fetch_interface::IFetchInterface> engine_;
  std::atomic<int32_t> state_{0};
  std::mutex notic_mutex_;
  std::shared_ptr<IGateInterfaceNotic> notic_;
  std::shared_ptr<Proxy> proxy_;

  std::mutex settings_lock_;
  Settings settings_;
  bool ca_file_set_ = false;

  std::mutex request_lock_;
  std::map<std::shared_ptr<fetch_interface::IHttpHandleInterface>, std::shared_ptr<HttpReqData>> pending_requests_;
};

}  // namespace gate_interface
