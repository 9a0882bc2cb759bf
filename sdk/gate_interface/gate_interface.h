// Public interface of the platform API client: signed HTTPS requests to the
// SDK service (/sdk/instance/...) and the statistics service (/stat/...), their
// request and reply records, the collect records, and the encryption helpers.
//
// Threads: requests may be made from any thread. Every IGateInterfaceNotic
// callback of a client runs on that client's own loop thread "Http", one at
// a time; pointers handed to a callback are valid during the call only.
// After UnInit (or destruction) requests still in flight get no callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#define GATE_INTERFACE_API __attribute__((visibility("default")))

namespace gate_interface {

// ---------------------------------------------------------------- helpers

// Stateless digest, Base64 and cipher helpers (OpenSSL). Digests come back as
// lower-case hex; AES keys are 32 bytes and IVs 16 bytes.
class GATE_INTERFACE_API IEncryption {
 public:
  static std::string Sha256(const std::string& data);
  static std::string HmacSha256(const std::string& key, const std::string& data);
  // line_breaks: false gives (and reads) one line without line feeds; true
  // breaks the text into lines of 64 characters, each ended by a line feed.
  static std::string Base64Encode(const unsigned char* data, int len, bool line_breaks);
  static std::string Base64Decode(const unsigned char* data, int len, bool line_breaks);
  static std::string Base64Encode(const char* data, int len, bool line_breaks) {
    return Base64Encode(reinterpret_cast<const unsigned char*>(data), len, line_breaks);
  }
  static std::string Base64Decode(const char* data, int len, bool line_breaks) {
    return Base64Decode(reinterpret_cast<const unsigned char*>(data), len, line_breaks);
  }
  // AES-256-CBC with PKCS#7 padding; 0, or -1 on failure.
  static int Aes256Encrypt(const unsigned char* data, int len, const unsigned char* key,
                           const unsigned char* iv, std::vector<unsigned char>& out);
  static int Aes256Decrypt(const unsigned char* data, int len, const unsigned char* key,
                           const unsigned char* iv, std::vector<unsigned char>& out);
};

// ---------------------------------------------------------------- records

// First argument of every result: 0 the transfer completed (whatever the
// HTTP status), -2 it failed (no connection, time-out, transport error).
enum HttpReqResult : int32_t {
  HTTP_REQ_OK = 0,
  HTTP_REQ_FAILED = -2,
};

enum IspCode : int32_t {
  DEFAULT = 0,
  CHINA_MOBILE = 1,
  CHINA_TELECOM = 2,
  CHINA_UNICOM = 3,
};

// The carrier named by a text ("DEFAULT" included); -1 for any other text.
GATE_INTERFACE_API int32_t IspCodeFromText(const std::string& text);

struct GATE_INTERFACE_API BaseReq {
  virtual ~BaseReq() = default;
};

// Head of every reply. code stays -1 unless a reply was read; a reply that
// could not be read completely is delivered with code -1 (or the service's
// own non-zero code) and nothing else but msg and requestPath.
struct GATE_INTERFACE_API BaseRsp {
  std::string requestPath;
  int32_t code = -1;
  std::string msg;
  virtual ~BaseRsp() = default;
};

struct GATE_INTERFACE_API PhoneConnectReq : BaseReq {
  std::string instanceNo;
  std::string sdkStreamLevel;  // sent only when not empty
};

struct GATE_INTERFACE_API StreamInfo {
  std::string tcpDomain;
  int32_t tcpPort = 0;
  std::string udpDomain;
  int32_t udpPort = 0;
  std::string webSocketDomain;
  int32_t webSocketPort = 0;
};

struct GATE_INTERFACE_API SubStreamInfo {
  IspCode ispCode = CHINA_MOBILE;
  std::string label;
  std::string tcpDomain;
  int32_t tcpPort = 0;
  std::string udpDomain;
  int32_t udpPort = 0;
  std::string webSocketDomain;
  int32_t webSocketPort = 0;
};

struct GATE_INTERFACE_API PhoneConnectRsp : BaseRsp {
  std::string sessionId;
  std::string instanceNo;
  std::string userId;
  std::string appPackage;
  int64_t sessionSignExpireTime = 0;
  int64_t sessionExpireTime = 0;
  StreamInfo streamInfo;
  std::vector<SubStreamInfo> subStreamInfoList;
  std::vector<int32_t> streamStrategyList;
  std::string gCtrlNodeNo;
  bool preemption = true;
};

struct GATE_INTERFACE_API RefreshSessionReq : BaseReq {
  std::string sessionId;
};

struct GATE_INTERFACE_API RefreshSessionRsp : BaseRsp {
  std::string sessionId;
  int64_t sessionSignExpireTime = 0;
};

struct GATE_INTERFACE_API PhoneGroupControlConnectReq : BaseReq {
  std::vector<std::string> instanceNos;
};

struct GATE_INTERFACE_API GroupFailInfo {
  std::string instanceNo;
  int32_t errorCode = 0;
  std::string errorMsg;
};

struct GATE_INTERFACE_API SubServerNode {
  IspCode ispCode = CHINA_MOBILE;
  std::string label;
  std::string nodeIp;
  int32_t nodePort = 0;
};

struct GATE_INTERFACE_API IdcServerNode {
  std::string idcServerNodeNo;
  std::string nodeIp;
  int32_t nodePort = 0;
  std::vector<SubServerNode> subServerNodeList;
};

struct GATE_INTERFACE_API PhoneGroupControlConnectRsp : BaseRsp {
  std::vector<PhoneConnectRsp> successList;
  std::vector<GroupFailInfo> failList;
  std::vector<IdcServerNode> idcServerNodeList;
};

struct GATE_INTERFACE_API ScreenshotReq : BaseReq {
  int32_t pictureQuality = 0;
  int32_t pictureScale = 0;
  int32_t pictureRotate = 0;
  int32_t intervalTime = 0;
  std::vector<std::string> instanceNos;
};

struct GATE_INTERFACE_API ScreenshotPicture {
  char instanceNo[256] = {};
  char picUrl[256] = {};
};

struct GATE_INTERFACE_API ScreenshotRsp : BaseRsp {
  std::vector<ScreenshotPicture> pictures;
};

struct GATE_INTERFACE_API SecurityTokenRsp : BaseRsp {
  std::string accessKey;
  std::string accessSecretKey;
};

struct GATE_INTERFACE_API MessageCollectRsp : BaseRsp {};

struct GATE_INTERFACE_API GetLogUploadConfigReq : BaseReq {
  std::string instanceNo;
};

struct GATE_INTERFACE_API UploadHeader {
  std::string key;
  std::string value;
};

struct GATE_INTERFACE_API LogReportConfigRsp : BaseRsp {
  std::string logReportConfigId;
  std::string url;
  std::string method;
  std::vector<UploadHeader> headers;
};

struct GATE_INTERFACE_API GetLinkCheckInfoReq : BaseReq {
  std::string instanceNo;
};

struct GATE_INTERFACE_API LinkInstanceInfo {
  std::string instanceNo;
  std::string sessionId;
  std::string idcServerNodeNo;
};

struct GATE_INTERFACE_API IspInfo {
  std::string ispCode;  // as the reply gives it; map with IspCodeFromText
  std::string label;
  std::string udpDomain;
  int32_t udpPort = 0;
  std::string webSocketDomain;
  int32_t webSocketPort = 0;
};

struct GATE_INTERFACE_API LinkCheckInfo {
  std::string idcServerNodeNo;
  std::vector<IspInfo> ispInfoList;
};

struct GATE_INTERFACE_API GetLinkCheckInfoRsp : BaseRsp {
  std::vector<LinkInstanceInfo> instanceInfoList;
  std::vector<LinkCheckInfo> checkInfoList;
};

// ------------------------------------------------------- collect records

enum BusinessType : int32_t { CLOUD_GAME = 0, CLOUD_PHONE = 1 };
enum MetricType : int32_t { ERROR_INFO = 0, STAT_INFO = 1 };
enum CollectType : int32_t {
  SDK_ERROR = 0,
  START_PLAY = 1,
  FIRST_FRAME = 2,
  RECONNECT = 3,
  END_PLAY = 4,
  API_ERROR = 5,
  CONNECT_ERROR = 6,
  PLAY_ERROR = 7,
  IMG_DOWNLOAD_ERROR = 8,
  NET_STATE = 9,
  FINGERPRINT = 10,
};

struct GATE_INTERFACE_API MessageCollectBaseData {
  std::string sessionId;
  std::string instanceNo;
  virtual ~MessageCollectBaseData() = default;
};

struct GATE_INTERFACE_API MessageCollectStatusData : MessageCollectBaseData {
  std::string protocolType;
  std::string controlIp;
  std::string port;
  std::string errorCode;
  std::string sdkType;
  std::string sdkVersion1;
  std::string sdkVersion2;
  int64_t startPlayTime = 0;
  int64_t firstFrameTime = 0;
  int64_t endPlayTime = 0;
  int32_t reconnectCount = 0;
  int64_t reconnectStartTime = 0;
  int64_t reconnectFailTime = 0;
  int64_t reconnectSuccessTime = 0;
  int32_t reconnectResult = 0;
  std::string requestUrl;
  std::string responseBody;
  std::string appName;
  std::map<std::string, int64_t> timeCost;        // stage name -> time reached (ms)
  std::map<std::string, std::string> initParam;
};

struct GATE_INTERFACE_API NetStateItem {
  std::string ispCode;
  std::string label;
  std::string externalIp;
  std::string location;
  std::string ipcName;
  std::string webSocketDomain;
  int32_t webSocketPort = 0;
  bool netState = false;
  std::vector<int32_t> delay;
  std::vector<int32_t> lossRate;  // written for UDP entries only
};

struct GATE_INTERFACE_API MessageCollectNetStateData : MessageCollectBaseData {
  std::vector<NetStateItem> wsNetState;
  std::vector<NetStateItem> udpNetState;
};

struct GATE_INTERFACE_API DisplayResolution {
  int32_t width = 0;
  int32_t height = 0;
};

// The PC's fingerprint; members are named by their JSON keys.
struct GATE_INTERFACE_API MessageCollectSysInfo : MessageCollectBaseData {
  // "device_flag"
  std::string bios_serial, motherboard_serial, disk_serial, mac_address, system_uuid;
  // "cpu_info"
  std::string cpu_manufacturer, cpu_name;
  int32_t cpu_cores = 0;
  std::string cpu_max_frequency, cpu_architecture;
  // "memory_info"
  uint64_t total_memory = 0;
  std::vector<std::string> memory_type;
  std::vector<uint64_t> memory_speed;
  // "disk_info"
  int32_t disk_count = 0;
  int64_t total_storage = 0;
  std::vector<std::string> disk_types, disk_vendors, disk_models;
  // "gpu_info"
  int32_t gpu_count = 0;
  std::vector<std::string> gpu_manufacturers, gpu_models;
  std::vector<uint64_t> gpu_memory;
  std::vector<std::string> gpu_driver_versions;
  std::vector<int32_t> gpu_device_id, gpu_index;
  std::vector<std::string> gpu_3D_version, gpu_3D_version_level;
  // "board_info"
  std::string motherboard_manufacturer, motherboard_model, motherboard_version, bios_version;
  // "display_info"
  std::vector<DisplayResolution> display_resolutions;
  std::vector<std::string> display_manufacturers, display_models;
  // "os_info"
  std::string os_name, os_version, os_build, os_architecture;
  // "app_info"
  std::string app_name, product_name, version, install_path, install_date;
  // "network_info"
  int32_t network_adapter_count = 0;
  std::vector<std::string> adapter_types, adapter_names, adapter_mac_addresses, ip_address,
      connection_type;
};

struct GATE_INTERFACE_API SimpleSysInfo {
  std::string osName, osVersion, osBuild, osArchitecture, cpuName, cpuArchitecture;
  int32_t cpuCores = 0;
  std::string cpuMaxFrequency, memoryTotal, diskTotal, productName, productVersion;
  std::vector<std::string> gpuManufacturer, gpuModel, gpuMemory, gpuDriverVersion;
  std::vector<int32_t> gpuIndex;
  std::vector<std::string> gpuD3DVersion, gpuD3DVersionLevel;
};

// One statistics message. The index members must stay inside their tables.
struct GATE_INTERFACE_API MessageCollectReq : BaseReq {
  int32_t metricType = STAT_INFO;
  int32_t collectType = SDK_ERROR;
  int32_t businessType = CLOUD_PHONE;
  int64_t collectTime = 0;
  std::string logReportConfigId;  // written only when not empty
  std::string sessionId;          // fingerprint records only
  std::string instanceNo;         // fingerprint records only
  std::shared_ptr<MessageCollectBaseData> data;
  std::shared_ptr<SimpleSysInfo> osInfo;
};

// ---------------------------------------------------------------- client

// Implemented by the caller; every slot does nothing unless overridden.
class GATE_INTERFACE_API IGateInterfaceNotic {
 public:
  virtual void OnGetPhoneConnectRsp(HttpReqResult, int32_t, std::shared_ptr<PhoneConnectReq>,
                                    std::shared_ptr<PhoneConnectRsp>, const char*, void*) {}
  virtual void OnRefreshSessionRsp(HttpReqResult, int32_t, std::shared_ptr<RefreshSessionReq>,
                                   std::shared_ptr<RefreshSessionRsp>, const char*, void*) {}
  virtual void OnGetStatMessageSecurityTokenRsp(HttpReqResult, int32_t, std::shared_ptr<BaseReq>,
                                                std::shared_ptr<SecurityTokenRsp>, const char*, void*) {}
  virtual void OnStatMessageCollectRsp(HttpReqResult, int32_t, std::shared_ptr<MessageCollectReq>,
                                       std::shared_ptr<MessageCollectRsp>, const char*, void*) {}
  virtual void OnPhoneGroupControlConnectRsp(HttpReqResult, int32_t, std::shared_ptr<PhoneGroupControlConnectReq>,
                                             std::shared_ptr<PhoneGroupControlConnectRsp>, const char*, void*) {}
  virtual void OnScreenshotRsp(HttpReqResult, int32_t, std::shared_ptr<ScreenshotReq>,
                               std::shared_ptr<ScreenshotRsp>, const char*, void*) {}
  virtual void OnHttpRequestRsp(HttpReqResult, int32_t, const char*, int32_t, const char*, void*) {}
  virtual void OnGetLogReportConfigRsp(HttpReqResult, int32_t, std::shared_ptr<GetLogUploadConfigReq>,
                                       std::shared_ptr<LogReportConfigRsp>, const char*, void*) {}
  // Fills at most size * nitems bytes of buffer; returns how many, 0 at the end.
  virtual size_t OnReadUploadData(const char*, char*, size_t, size_t, void*) { return 0; }
  virtual void OnUploadFile(HttpReqResult, int32_t, const char*, void*) {}
  virtual void OnGetLinkCheckInfoRsp(HttpReqResult, int32_t, std::shared_ptr<GetLinkCheckInfoReq>,
                                     std::shared_ptr<GetLinkCheckInfoRsp>, const char*, void*) {}
  virtual ~IGateInterfaceNotic() = default;
};

class GATE_INTERFACE_API IGateInterface {
 public:
  IGateInterface() = default;
  IGateInterface(const IGateInterface&) = default;
  IGateInterface& operator=(const IGateInterface&) = default;
  virtual ~IGateInterface() = default;

  // A new, independent client.
  static std::shared_ptr<IGateInterface> Create();
  // The statistics key pair of the process, taken once: a key and a secret of
  // more than 8 characters, of which the first 3 and last 5 are dropped. A
  // pair that does not qualify is refused and a later one may still be set.
  static void SetStatMessageSecurityToken(const char* access_key, const char* secret_key);

  // The statistics address of clients whose Init names none, for the rest
  // of the process (null or empty: none). Without it, VANTORIX_STATS_URL
  // from the environment, else the service's built-in address, is used.
  static void SetStatBaseUrl(const char* url);

  // Empty texts are accepted, null ones refused (-1). A null or empty
  // stat_base_url uses the process's statistics address (SetStatBaseUrl).
  // With wait, returns once the client's loop thread runs.
  virtual int32_t Init(const char* sdk_base_url, const char* user_id, const char* access_key,
                       const char* secret_key, const char* sdk_version,
                       std::shared_ptr<IGateInterfaceNotic> notic, const char* stat_base_url,
                       int32_t connect_timeout_ms, int32_t request_timeout_ms, bool wait) = 0;
  virtual bool WaitReady(int32_t timeout_ms) = 0;
  // Stops the client's loop (waiting for it unless called on it); pending
  // requests are dropped without callbacks.
  virtual void UnInit() = 0;
  virtual void SetAccessKey(const char* access_key, const char* secret_key) = 0;
  // Requests: 0 queued (exactly one result callback follows unless the client
  // stops first), -1 refused (no callback).
  virtual int32_t GetPhoneConnect(std::shared_ptr<PhoneConnectReq> req, const char* tag, void* user) = 0;
  virtual int32_t RefreshSession(std::shared_ptr<RefreshSessionReq> req, const char* tag, void* user) = 0;
  // Returns 0 without sending (and no callback) when the pair is already set.
  virtual int32_t GetStatMessageSecurityToken(std::shared_ptr<BaseReq> req, const char* tag, void* user) = 0;
  // -1 without the statistics pair; a security-token request is then made.
  virtual int32_t StatMessageCollect(std::shared_ptr<MessageCollectReq> req, const char* tag, void* user) = 0;
  virtual int32_t PhoneGroupControlConnect(std::shared_ptr<PhoneGroupControlConnectReq> req, const char* tag,
                                           void* user) = 0;
  virtual int32_t Screenshot(std::shared_ptr<ScreenshotReq> req, const char* tag, void* user) = 0;
  virtual int32_t HttpRequest(const char* url, const char* tag, void* user) = 0;
  virtual int32_t GetLogReportConfig(std::shared_ptr<GetLogUploadConfigReq> req, const char* tag,
                                     void* user) = 0;
  // PUT of size bytes pulled through OnReadUploadData.
  virtual int32_t HttpUpload(const char* url, int32_t timeout_ms, const std::vector<std::string>& headers,
                             int64_t size, const char* tag, void* user) = 0;
  virtual int32_t GetLinkCheckInfo(std::shared_ptr<GetLinkCheckInfoReq> req, const char* tag, void* user) = 0;
  // An extra trusted CA (PEM file, or a folder of them) beside the system
  // store, for every later transfer. Unset, the environment's
  // VANTORIX_CA_FILE is used when present.
  virtual void SetCaFile(const char* path) = 0;
};

}  // namespace gate_interface
