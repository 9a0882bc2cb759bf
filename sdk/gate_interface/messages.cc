/*
 * Builds the JSON request bodies sent to the platform, reads its JSON replies into response
 * structs, and computes the request signature and client ticket. Each writer fills a Json::Value
 * tree and turns it into text through Styled. The readers start with ReadHead, which parses the
 * text and stores code and msg; those that need more then walk "data" with helpers where Req means
 * a key must be present with the right type and Opt means it may be absent. A reader returns 0 or
 * -1, and after -1 the response may be partly filled. Lists are appended to, not cleared, so a
 * response object must start empty.
 */
#include "sdk/gate_interface/messages.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <memory>

#include "sdk/base/base.h"
#include "sdk/gate_interface/json_read.h"

namespace gate_interface {

namespace {

using base::LOG_LEVEL_ERROR;

// Gives indented, multi-line text with keys in sorted order, whatever order a writer set them in.
// SignRequest hashes its body argument byte by byte, so a change of layout here also changes the
// signature of any body built with it.
std::string Styled(const Json::Value& root) { return root.toStyledString(); }

// Starting from an arrayValue matters for an empty list: it is written as [] and not as null.
Json::Value StringArray(const std::vector<std::string>& list) {
  Json::Value a(Json::arrayValue);
  for (const auto& s : list) a.append(s);
  return a;
}

// ------------------------------------------------------------- reading

void LogMissing(const char* container, const char* key) {
  // Reached both for an absent key and for one of the wrong type. Only the names are logged, never
  // the value found, because replies can carry keys.
  base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Json Get [%s][%s] failed", container, key);
}

// Looks the key up through the const operator[], which yields a shared null value for an absent
// key instead of inserting one, so a single type test covers absent and mistyped alike. `o` must
// be an object or null, since the library throws on other kinds. `out` changes only on success.
bool ReqString(const Json::Value& o, const char* container, const char* key, std::string& out) {
  const Json::Value& v = o[key];
  if (!v.isString()) {
    LogMissing(container, key);
    return false;
  }
  out = v.asString();
  return true;
}

// An absent or mistyped value is not an error and is not logged; `out` keeps what it held before.
// Callers rely on this for struct defaults, and ParseLogReportConfigRsp relies on it to carry text
// from one element to the next.
void OptString(const Json::Value& o, const char* key, std::string& out) {
  const Json::Value& v = o[key];
  if (v.isString()) out = v.asString();
}

// isInt tests the range as well as the type: 3000000000 is refused because it does not fit 32
// bits, and so is the string "80". A real number with no fraction, such as 80.0, is accepted.
bool ReqInt(const Json::Value& o, const char* container, const char* key, int32_t& out) {
  const Json::Value& v = o[key];
  if (!v.isInt()) {
    LogMissing(container, key);
    return false;
  }
  out = v.asInt();
  return true;
}

// Applies the same isInt test as ReqInt, but a refused value leaves `out` alone without a log
// entry, so a port sent as the string "80" reads as if it were not there.
void OptInt(const Json::Value& o, const char* key, int32_t& out) {
  const Json::Value& v = o[key];
  if (v.isInt()) out = v.asInt();
}

// Only true and false count; a 0 or 1 sent as a number leaves `out` unchanged.
void OptBool(const Json::Value& o, const char* key, bool& out) {
  const Json::Value& v = o[key];
  if (v.isBool()) out = v.asBool();
}

// A list element must be an object before any key of it can be read.
bool ElementIsObject(const Json::Value& e, const char* container) {
  // The library's lookup by key throws on a number, string or array. No reader here catches
  // exceptions, so this test has to come before the first ReqString or OptString on an element.
  if (e.isObject()) return true;
  base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Json Get [%s][element] failed", container);
  return false;
}

// Leading blanks, an optional sign, then digits up to the first other
// character. False when there is no digit or the number does not fit.
bool DecimalToInt64(const std::string& text, int64_t& out) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // Takes at most one sign and steps past it. For "+-5" the next character is then '-', which
  // fails the digit test below.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  unsigned long long value = 0;
  // The negative range reaches one further than the positive one: 9223372036854775808 is allowed
  // after a minus sign, while 9223372036854775807 is the most without it.
  const unsigned long long limit = negative ? static_cast<unsigned long long>(INT64_MAX) + 1 : INT64_MAX;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Tests before multiplying, so `value` never passes the limit. With value 922337203685477580
    // and no sign, digit 7 gives (limit - 7) / 10 = 922337203685477580 and is accepted; digit 8
    // gives 922337203685477579, which is smaller than value, and is refused.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // The negation is done on the unsigned number, where wrapping is defined. Negating a signed
  // value would overflow for the lowest int64_t, which this function accepts.
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

// The two expiry texts share one buffer: a reply without the second one
// gets the first one's value for it.
bool ReadExpiry(const Json::Value& o, const char* key, std::string& buffer, int64_t& out) {
  // A string replaces the buffer, even with an empty one; any other type leaves the earlier text
  // in place. An empty buffer then counts as success with `out` untouched, while text without a
  // leading number, such as "soon", fails. Text after the digits is ignored, so "12x" reads as 12.
  const Json::Value& v = o[key];
  if (v.isString()) buffer = v.asString();
  if (buffer.empty()) return true;
  if (!DecimalToInt64(buffer, out)) {
    // Logs the length of the text and not the text itself.
    base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Json Get [%s] not a time[%zu chars]", key, buffer.size());
    return false;
  }
  return true;
}

// Common head: parse, "code", "msg" (required or optional). Fills root.
int ReadHead(const std::string& body, Json::Value& root, BaseRsp& rsp, bool msg_required) {
  if (!ReadJsonText(body, root, true)) {
    // Reply bodies may carry keys: log the size only.
    base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]parse json[%zu bytes] failed", body.size());
    return -1;
  }
  if (!root.isObject()) {
    base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]parse json[%zu bytes] failed: not an object", body.size());
    return -1;
  }
  // The code is stored whatever its value, so a result of 0 means the reply could be read, not
  // that the platform granted the request. Because code and msg are filled before any reader looks
  // at "data", they are still there when a reply without usable data makes that reader return -1.
  if (!ReqInt(root, "root", "code", rsp.code)) return -1;
  if (msg_required) {
    if (!ReqString(root, "root", "msg", rsp.msg)) return -1;
  } else {
    OptString(root, "msg", rsp.msg);
  }
  return 0;
}

// The pointer leads into `root` and owns nothing, so it holds only while the caller's root lives
// and is not changed. Null stands for an absent "data" as well as for one of another type; nothing
// is logged in that case.
const Json::Value* DataObject(const Json::Value& root) {
  const Json::Value& data = root["data"];
  return data.isObject() ? &data : nullptr;
}

// An absent list, or a value that is not an array, is accepted and adds nothing. One element that
// is not an int fails the whole reply, though the elements before it have already been added to
// `out`.
bool ReadStrategyList(const Json::Value& o, const char* container, std::vector<int32_t>& out) {
  const Json::Value& list = o["streamStrategyList"];
  if (!list.isArray()) return true;
  for (const auto& e : list) {
    if (!e.isInt()) {
      LogMissing(container, "streamStrategyList");
      return false;
    }
    out.push_back(e.asInt());
  }
  return true;
}

// Follows the same rule as ReadStrategyList: no array means no entries and success, but one bad
// entry fails the reply. The webSocket address is required in each entry, while the tcp and udp
// ones may be absent.
bool ReadSubStreams(const Json::Value& o, std::vector<SubStreamInfo>& out) {
  const Json::Value& list = o["subStreamInfoList"];
  if (!list.isArray()) return true;
  const char* c = "subStreamInfoList";
  // Entries are added as they are read, never sized from the list up front:
  // a list of millions of numbers must not become millions of records.
  for (const Json::Value& e : list) {
    if (!ElementIsObject(e, c)) return false;
    // The reference stays valid through this pass because nothing else is added to `out` until the
    // next element. The entry is already in the list while it is being filled, so a failure below
    // leaves it there incomplete.
    SubStreamInfo& s = out.emplace_back();
    std::string isp;
    if (!ReqString(e, c, "ispCode", isp)) return false;
    // Accepts just these three texts. "DEFAULT", which IspCodeFromText does accept, is refused
    // here and fails the reply.
    if (isp == "CHINA_MOBILE") {
      s.ispCode = CHINA_MOBILE;
    } else if (isp == "CHINA_TELECOM") {
      s.ispCode = CHINA_TELECOM;
    } else if (isp == "CHINA_UNICOM") {
      s.ispCode = CHINA_UNICOM;
    } else {
      base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Unknown isp code [%s]", isp.c_str());
      return false;
    }
    if (!ReqString(e, c, "label", s.label)) return false;
    OptString(e, "tcpDomain", s.tcpDomain);
    OptInt(e, "tcpPort", s.tcpPort);
    OptString(e, "udpDomain", s.udpDomain);
    OptInt(e, "udpPort", s.udpPort);
    if (!ReqString(e, c, "webSocketDomain", s.webSocketDomain)) return false;
    if (!ReqInt(e, c, "webSocketPort", s.webSocketPort)) return false;
  }
  return true;
}

// ------------------------------------------------------------- collect

const char* const kBusinessNames[] = {"CLOUD_GAME", "CLOUD_PHONE"};
// A text's position is the number it is looked up by, here and in the tables around it, so the
// order must follow the values that WriteCollectEnvelope passes to Name. Inserting a text in the
// middle would rename those after it.
const char* const kMetricNames[] = {"ERROR_INFO", "STAT_INFO"};
const char* const kCollectNames[] = {"SDK_ERROR",  "START_PLAY",  "FIRST_FRAME",        "RECONNECT",
                                     "END_PLAY",   "API_ERROR",   "CONNECT_ERROR",      "PLAY_ERROR",
                                     "IMG_DOWNLOAD_ERROR", "NET_STATE", "FINGERPRINT"};

// An index outside its table is written as an empty name instead of being
// read past the table's end.
template <size_t N>
const char* Name(const char* const (&table)[N], int32_t index) {
  // For the eleven entries of kCollectNames, index 10 gives "FINGERPRINT", while 11 and -1 both
  // give "".
  return index >= 0 && static_cast<size_t>(index) < N ? table[index] : "";
}

// Writes nothing when `base` is null or of another type, so `out` stays null. Otherwise the first
// assignment turns the null value into an object.
void WriteStatusData(const MessageCollectBaseData* base, Json::Value& out) {
  auto* d = dynamic_cast<const MessageCollectStatusData*>(base);
  if (d == nullptr) return;
  out["sessionId"] = d->sessionId;
  out["instanceNo"] = d->instanceNo;
  out["protocolType"] = d->protocolType;
  out["controlIp"] = d->controlIp;
  out["port"] = d->port;
  out["errorCode"] = d->errorCode;
  out["sdkType"] = d->sdkType;
  out["sdkVersion1"] = d->sdkVersion1;
  out["sdkVersion2"] = d->sdkVersion2;
  // The cast names the library's own 64-bit type, which keeps the choice of constructor
  // unambiguous on platforms where int64_t is a different built-in type.
  out["startPlayTime"] = Json::Int64(d->startPlayTime);
  out["firstFrameTime"] = Json::Int64(d->firstFrameTime);
  out["endPlayTime"] = Json::Int64(d->endPlayTime);
  out["reconnectCount"] = d->reconnectCount;
  out["reconnectStartTime"] = Json::Int64(d->reconnectStartTime);
  out["reconnectFailTime"] = Json::Int64(d->reconnectFailTime);
  out["reconnectSuccessTime"] = Json::Int64(d->reconnectSuccessTime);
  out["reconnectResult"] = d->reconnectResult;
  out["requestUrl"] = d->requestUrl;
  out["responseBody"] = d->responseBody;
  out["appName"] = d->appName;
}

// Joins the steps into one text sorted by time. For a:30, b:10, c:30 the result is
// "b:10,a:30,c:30". With no steps the key is left out altogether.
void WriteTimeCost(const MessageCollectBaseData* base, Json::Value& out) {
  auto* d = dynamic_cast<const MessageCollectStatusData*>(base);
  if (d == nullptr) return;
  // By time; equal times keep the names' order (the map's order).
  std::vector<std::pair<std::string, int64_t>> entries(d->timeCost.begin(), d->timeCost.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::string text;
  for (const auto& [name, time] : entries) {
    if (!text.empty()) text += ",";
    text += name + ":" + std::to_string(time);
  }
  if (!text.empty()) out["timeCost"] = text;
}

// Gives an empty object both for data of another type and for data without parameters;
// WriteCollectEnvelope writes either one as null.
Json::Value WriteInitParam(const MessageCollectBaseData* base) {
  Json::Value obj(Json::objectValue);
  auto* d = dynamic_cast<const MessageCollectStatusData*>(base);
  if (d == nullptr) return obj;
  for (const auto& [k, v] : d->initParam) obj[k] = v;
  return obj;
}

Json::Value IntArray(const std::vector<int32_t>& list) {
  Json::Value a(Json::arrayValue);
  for (int32_t v : list) a.append(v);
  return a;
}

Json::Value UInt64Array(const std::vector<uint64_t>& list) {
  Json::Value a(Json::arrayValue);
  for (uint64_t v : list) a.append(Json::UInt64(v));
  return a;
}

void WriteNetStateData(const MessageCollectBaseData* base, Json::Value& out) {
  auto* d = dynamic_cast<const MessageCollectNetStateData*>(base);
  if (d == nullptr) return;
  out["sessionId"] = d->sessionId;
  out["instanceNo"] = d->instanceNo;
  // Both lists share one layout, except that the packet loss values are written only for the udp
  // list.
  auto items = [](const std::vector<NetStateItem>& list, bool udp) {
    Json::Value a(Json::arrayValue);
    for (const auto& it : list) {
      Json::Value o(Json::objectValue);
      o["ispCode"] = it.ispCode;
      o["label"] = it.label;
      o["externalIp"] = it.externalIp;
      o["location"] = it.location;
      o["ipcName"] = it.ipcName;
      o["webSocketDomain"] = it.webSocketDomain;
      o["webSocketPort"] = it.webSocketPort;
      o["netState"] = it.netState;
      o["delay"] = IntArray(it.delay);
      if (udp) o["lossRate"] = IntArray(it.lossRate);
      a.append(o);
    }
    return a;
  };
  out["wsNetState"] = items(d->wsNetState, false);
  out["udpNetState"] = items(d->udpNetState, true);
}

// The session and instance come in as arguments from the request, unlike in the other data
// writers, which take them from the data itself. As there, data of another type leaves `out` null.
void WriteSysInfoData(const MessageCollectBaseData* base, const std::string& session_id,
                      const std::string& instance_no, Json::Value& out) {
  auto* d = dynamic_cast<const MessageCollectSysInfo*>(base);
  if (d == nullptr) return;
  out["sessionId"] = session_id;
  out["instanceNo"] = instance_no;
  // Indexing with a new key creates it and returns a reference into `out`. Such a reference stays
  // valid while further sections are added, because the library keeps object members in a map.
  Json::Value& flag = out["device_flag"];
  flag["bios_serial"] = d->bios_serial;
  flag["motherboard_serial"] = d->motherboard_serial;
  flag["disk_serial"] = d->disk_serial;
  flag["mac_address"] = d->mac_address;
  flag["system_uuid"] = d->system_uuid;
  Json::Value& cpu = out["cpu_info"];
  cpu["cpu_manufacturer"] = d->cpu_manufacturer;
  cpu["cpu_name"] = d->cpu_name;
  cpu["cpu_cores"] = d->cpu_cores;
  cpu["cpu_max_frequency"] = d->cpu_max_frequency;
  cpu["cpu_architecture"] = d->cpu_architecture;
  Json::Value& mem = out["memory_info"];
  mem["total_memory"] = Json::UInt64(d->total_memory);
  mem["memory_type"] = StringArray(d->memory_type);
  mem["memory_speed"] = UInt64Array(d->memory_speed);
  Json::Value& disk = out["disk_info"];
  disk["disk_count"] = d->disk_count;
  disk["total_storage"] = Json::Int64(d->total_storage);
  disk["disk_types"] = StringArray(d->disk_types);
  disk["disk_vendors"] = StringArray(d->disk_vendors);
  disk["disk_models"] = StringArray(d->disk_models);
  Json::Value& gpu = out["gpu_info"];
  gpu["gpu_count"] = d->gpu_count;
  gpu["gpu_manufacturers"] = StringArray(d->gpu_manufacturers);
  gpu["gpu_models"] = StringArray(d->gpu_models);
  gpu["gpu_memory"] = UInt64Array(d->gpu_memory);
  gpu["gpu_driver_versions"] = StringArray(d->gpu_driver_versions);
  gpu["gpu_device_id"] = IntArray(d->gpu_device_id);
  gpu["gpu_index"] = IntArray(d->gpu_index);
  gpu["gpu_3D_version"] = StringArray(d->gpu_3D_version);
  gpu["gpu_3D_version_level"] = StringArray(d->gpu_3D_version_level);
  Json::Value& board = out["board_info"];
  board["motherboard_manufacturer"] = d->motherboard_manufacturer;
  board["motherboard_model"] = d->motherboard_model;
  board["motherboard_version"] = d->motherboard_version;
  board["bios_version"] = d->bios_version;
  Json::Value& display = out["display_info"];
  // Built apart and assigned after the loop, so that without any resolution the key holds []
  // instead of null.
  Json::Value res(Json::arrayValue);
  for (const auto& r : d->display_resolutions) {
    Json::Value o(Json::objectValue);
    o["width"] = r.width;
    o["height"] = r.height;
    res.append(o);
  }
  display["display_resolutions"] = res;
  display["display_manufacturers"] = StringArray(d->display_manufacturers);
  display["display_models"] = StringArray(d->display_models);
  Json::Value& os = out["os_info"];
  os["os_name"] = d->os_name;
  os["os_version"] = d->os_version;
  os["os_build"] = d->os_build;
  os["os_architecture"] = d->os_architecture;
  Json::Value& app = out["app_info"];
  app["app_name"] = d->app_name;
  app["product_name"] = d->product_name;
  app["version"] = d->version;
  app["install_path"] = d->install_path;
  app["install_date"] = d->install_date;
  Json::Value& net = out["network_info"];
  net["network_adapter_count"] = d->network_adapter_count;
  net["adapter_types"] = StringArray(d->adapter_types);
  net["adapter_names"] = StringArray(d->adapter_names);
  net["adapter_mac_addresses"] = StringArray(d->adapter_mac_addresses);
  net["ip_address"] = StringArray(d->ip_address);
  net["connection_type"] = StringArray(d->connection_type);
}

void WriteOsInfo(const SimpleSysInfo& s, Json::Value& out) {
  out["osName"] = s.osName;
  out["osVersion"] = s.osVersion;
  out["osBuild"] = s.osBuild;
  out["osArchitecture"] = s.osArchitecture;
  out["cpuName"] = s.cpuName;
  out["cpuArchitecture"] = s.cpuArchitecture;
  out["cpuCores"] = s.cpuCores;
  out["cpuMaxFrequency"] = s.cpuMaxFrequency;
  out["memoryTotal"] = s.memoryTotal;
  out["diskTotal"] = s.diskTotal;
  out["productName"] = s.productName;
  out["productVersion"] = s.productVersion;
  // The gpu lists run in parallel but may differ in length, so an index past the end gives an
  // empty text instead of reading outside the vector.
  auto at = [](const std::vector<std::string>& list, size_t i) { return i < list.size() ? list[i] : std::string(); };
  Json::Value gpus(Json::arrayValue);
  // The manufacturer list alone decides how many entries are written. With two manufacturers and
  // one model, the second entry has an empty model; with one manufacturer and two models, the
  // second model is dropped. A missing gpuIndex becomes -1, which keeps it apart from index 0.
  for (size_t i = 0; i < s.gpuManufacturer.size(); ++i) {
    Json::Value g(Json::objectValue);
    g["manufacturer"] = at(s.gpuManufacturer, i);
    g["model"] = at(s.gpuModel, i);
    g["memory"] = at(s.gpuMemory, i);
    g["driverVersion"] = at(s.gpuDriverVersion, i);
    g["D3DVersion"] = at(s.gpuD3DVersion, i);
    g["D3DVersionLevel"] = at(s.gpuD3DVersionLevel, i);
    g["gpuIndex"] = i < s.gpuIndex.size() ? s.gpuIndex[i] : -1;
    gpus.append(g);
  }
  out["gpu"] = gpus;
}

}  // namespace

// The comparison is exact and case-sensitive. Despite the wording of the log line, unknown text
// gives -1 and not DEFAULT, so a caller must test for a negative result before casting to IspCode,
// as ParsePhoneGroupControlConnectRsp does.
int32_t IspCodeFromText(const std::string& text) {
  if (text == "CHINA_MOBILE") return CHINA_MOBILE;
  if (text == "CHINA_TELECOM") return CHINA_TELECOM;
  if (text == "CHINA_UNICOM") return CHINA_UNICOM;
  if (text == "DEFAULT") return DEFAULT;
  base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Unknown isp code [%s]; Set default isp", text.c_str());
  return -1;
}

// ------------------------------------------------------------- bodies

std::string WritePhoneConnectBody(const PhoneConnectReq& req, const std::string& user_id,
                                  const std::string& client_ticket) {
  Json::Value root(Json::objectValue);
  root["userId"] = user_id;
  root["instanceNo"] = req.instanceNo;
  root["clientTicket"] = client_ticket;
  // An empty level is left out of the body instead of being sent as an empty string.
  if (!req.sdkStreamLevel.empty()) root["sdkStreamLevel"] = req.sdkStreamLevel;
  return Styled(root);
}

std::string WriteRefreshSessionBody(const RefreshSessionReq& req) {
  Json::Value root(Json::objectValue);
  root["sessionId"] = req.sessionId;
  return Styled(root);
}

std::string WriteGroupControlBody(const PhoneGroupControlConnectReq& req, const std::string& user_id,
                                  const std::string& client_ticket) {
  Json::Value root(Json::objectValue);
  root["userId"] = user_id;
  root["instanceNos"] = StringArray(req.instanceNos);
  root["clientTicket"] = client_ticket;
  return Styled(root);
}

std::string WriteScreenshotBody(const ScreenshotReq& req) {
  Json::Value root(Json::objectValue);
  root["instanceNos"] = StringArray(req.instanceNos);
  root["pictureQuality"] = req.pictureQuality;
  root["pictureScale"] = req.pictureScale;
  root["pictureRotate"] = req.pictureRotate;
  root["intervalTime"] = req.intervalTime;
  return Styled(root);
}

std::string WriteLogReportConfigBody(const GetLogUploadConfigReq& req) {
  Json::Value root(Json::objectValue);
  root["sdkType"] = "WINDOWS_SDK";
  root["instanceNo"] = req.instanceNo;
  return Styled(root);
}

std::string WriteLinkCheckInfoBody(const GetLinkCheckInfoReq& req) {
  Json::Value root(Json::objectValue);
  // The request holds a single instance, but the key takes a list, so "A1" is sent as ["A1"].
  root["instanceNos"] = StringArray({req.instanceNo});
  return Styled(root);
}

// collectType decides which writer runs, and that writer checks the real type of req.data. The two
// must agree: a NET_STATE request holding status data is still sent, but with "data" as null.
std::string WriteCollectEnvelope(const MessageCollectReq& req) {
  Json::Value root(Json::objectValue);
  root["metricType"] = Name(kMetricNames, req.metricType);
  root["collectTime"] = Json::Int64(req.collectTime);
  root["collectSource"] = "WINDOWS_SDK";
  root["collectType"] = Name(kCollectNames, req.collectType);
  root["businessType"] = Name(kBusinessNames, req.businessType);
  Json::Value data;  // null
  const MessageCollectBaseData* d = req.data.get();
  if (req.collectType == NET_STATE) {
    WriteNetStateData(d, data);
  } else if (req.collectType == FINGERPRINT) {
    WriteSysInfoData(d, req.sessionId, req.instanceNo, data);
  } else {
    WriteStatusData(d, data);
    // WriteTimeCost and the initParam step add to the same object that WriteStatusData has just
    // filled.
    if (req.collectType == FIRST_FRAME) WriteTimeCost(d, data);
    if (req.collectType == START_PLAY) {
      Json::Value init = WriteInitParam(d);
      // Indexing turns `data` into an object even if WriteStatusData wrote nothing, so a
      // START_PLAY message without status data is sent with {"initParam": null} rather than a null
      // "data".
      data["initParam"] = init.empty() ? Json::Value() : init;
    }
  }
  root["data"] = data;
  if (!req.logReportConfigId.empty()) root["logReportConfigId"] = req.logReportConfigId;
  // osInfo is sent in every message; without req.osInfo it holds isPc alone.
  Json::Value os(Json::objectValue);
  os["isPc"] = true;
  if (req.osInfo) WriteOsInfo(*req.osInfo, os);
  root["osInfo"] = os;
  return Styled(root);
}

// ------------------------------------------------------------- readers

int ParsePhoneConnectRsp(PhoneConnectRsp& rsp, const std::string& body) {
  Json::Value root;
  if (ReadHead(body, root, rsp, true) != 0) return -1;
  const Json::Value* data = DataObject(root);
  if (data == nullptr) return -1;
  const Json::Value& d = *data;
  // Of the plain fields in "data" only sessionId is required; the optional ones keep their earlier
  // value when absent. streamInfo with its webSocket address is required further down.
  if (!ReqString(d, "data", "sessionId", rsp.sessionId)) return -1;
  OptString(d, "instanceNo", rsp.instanceNo);
  OptString(d, "userId", rsp.userId);
  OptString(d, "appPackage", rsp.appPackage);
  // The signature's expiry has to be read first, since its text stands in for a missing session
  // expiry. With sessionSignExpireTime "1700000000000" and no sessionExpireTime, both fields
  // become 1700000000000. With neither, both keep their earlier values.
  std::string expiry;
  if (!ReadExpiry(d, "sessionSignExpireTime", expiry, rsp.sessionSignExpireTime)) return -1;
  if (!ReadExpiry(d, "sessionExpireTime", expiry, rsp.sessionExpireTime)) return -1;
  OptString(d, "gCtrlNodeNo", rsp.gCtrlNodeNo);
  OptBool(d, "preemption", rsp.preemption);
  const Json::Value& si = d["streamInfo"];
  if (!si.isObject()) {
    base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Json Get streamInfo failed");
    return -1;
  }
  StreamInfo& s = rsp.streamInfo;
  OptString(si, "tcpDomain", s.tcpDomain);
  OptInt(si, "tcpPort", s.tcpPort);
  OptString(si, "udpDomain", s.udpDomain);
  OptInt(si, "udpPort", s.udpPort);
  if (!ReqString(si, "streamInfo", "webSocketDomain", s.webSocketDomain)) return -1;
  if (!ReqInt(si, "streamInfo", "webSocketPort", s.webSocketPort)) return -1;
  if (!ReadStrategyList(d, "data", rsp.streamStrategyList)) return -1;
  if (!ReadSubStreams(d, rsp.subStreamInfoList)) return -1;
  return 0;
}

int ParseRefreshSessionRsp(RefreshSessionRsp& rsp, const std::string& body) {
  Json::Value root;
  if (ReadHead(body, root, rsp, true) != 0) return -1;
  const Json::Value* data = DataObject(root);
  if (data == nullptr) return -1;
  if (!ReqString(*data, "data", "sessionId", rsp.sessionId)) return -1;
  // There is one expiry here, so the buffer starts empty and an absent time leaves the field as it
  // was.
  std::string expiry;
  if (!ReadExpiry(*data, "sessionSignExpireTime", expiry, rsp.sessionSignExpireTime)) return -1;
  return 0;
}

// Each of the three lists may be absent, and a reply with an empty "data" object succeeds. Within
// a list the first bad element ends the read with -1, and the elements already added stay in
// `rsp`.
int ParsePhoneGroupControlConnectRsp(PhoneGroupControlConnectRsp& rsp, const std::string& body) {
  Json::Value root;
  if (ReadHead(body, root, rsp, false) != 0) return -1;
  const Json::Value* data = DataObject(root);
  if (data == nullptr) return -1;
  const Json::Value& d = *data;

  const Json::Value& success = d["successList"];
  if (success.isArray()) {
    const char* c = "successList";
    // An element with neither time takes the last text read before it: if the first element ends
    // with "200" and the second has no times, both expiries of the second become 200.
    std::string expiry;  // one buffer for the whole reply
    for (const Json::Value& e : success) {
      if (!ElementIsObject(e, c)) return -1;
      PhoneConnectRsp& p = rsp.successList.emplace_back();
      if (!ReqString(e, c, "sessionId", p.sessionId)) return -1;
      OptString(e, "instanceNo", p.instanceNo);
      OptString(e, "userId", p.userId);
      OptString(e, "appPackage", p.appPackage);
      if (!ReadExpiry(e, "sessionSignExpireTime", expiry, p.sessionSignExpireTime)) return -1;
      if (!ReadExpiry(e, "sessionExpireTime", expiry, p.sessionExpireTime)) return -1;
      // Required here, though ParsePhoneConnectRsp treats the same key as optional.
      if (!ReqString(e, c, "gCtrlNodeNo", p.gCtrlNodeNo)) return -1;
      OptBool(e, "preemption", p.preemption);
      // Looser than in ParsePhoneConnectRsp: the whole object may be absent, and so may the
      // webSocket address inside it.
      const Json::Value& si = e["streamInfo"];
      if (si.isObject()) {
        OptString(si, "tcpDomain", p.streamInfo.tcpDomain);
        OptInt(si, "tcpPort", p.streamInfo.tcpPort);
        OptString(si, "udpDomain", p.streamInfo.udpDomain);
        OptInt(si, "udpPort", p.streamInfo.udpPort);
        OptString(si, "webSocketDomain", p.streamInfo.webSocketDomain);
        OptInt(si, "webSocketPort", p.streamInfo.webSocketPort);
      }
      if (!ReadStrategyList(e, c, p.streamStrategyList)) return -1;
      if (!ReadSubStreams(e, p.subStreamInfoList)) return -1;
    }
  }

  const Json::Value& fail = d["failList"];
  if (fail.isArray()) {
    const char* c = "failList";
    for (const Json::Value& e : fail) {
      if (!ElementIsObject(e, c)) return -1;
      GroupFailInfo& f = rsp.failList.emplace_back();
      // Shows which instance failed and why; the message text may be absent, but the instance and
      // the error code may not.
      if (!ReqString(e, c, "instanceNo", f.instanceNo)) return -1;
      if (!ReqInt(e, c, "errorCode", f.errorCode)) return -1;
      OptString(e, "errorMsg", f.errorMsg);
    }
  }

  const Json::Value& idc = d["idcServerNodeList"];
  if (idc.isArray()) {
    const char* c = "idcServerNodeList";
    for (const Json::Value& e : idc) {
      if (!ElementIsObject(e, c)) return -1;
      IdcServerNode& n = rsp.idcServerNodeList.emplace_back();
      if (!ReqString(e, c, "idcServerNodeNo", n.idcServerNodeNo)) return -1;
      if (!ReqString(e, c, "nodeIp", n.nodeIp)) return -1;
      if (!ReqInt(e, c, "nodePort", n.nodePort)) return -1;
      const Json::Value& subs = e["subServerNodeList"];
      // A node without a sub-node list is kept with an empty one, and reading goes on with the
      // next node.
      if (!subs.isArray()) continue;
      const char* sc = "subServerNodeList";
      for (const Json::Value& se : subs) {
        if (!ElementIsObject(se, sc)) return -1;
        SubServerNode& s = n.subServerNodeList.emplace_back();
        std::string isp;
        if (!ReqString(se, sc, "ispCode", isp)) return -1;
        // Unlike ReadSubStreams, this path accepts "DEFAULT" as well. The negative result has to
        // be caught before the cast to IspCode below.
        int32_t code = IspCodeFromText(isp);
        if (code < 0) {
          base::LogWrite(LOG_LEVEL_ERROR, "[GATE_INTERFACE]Unknown isp code [%s]", isp.c_str());
          return -1;
        }
        s.ispCode = static_cast<IspCode>(code);
        if (!ReqString(se, sc, "label", s.label)) return -1;
        if (!ReqString(se, sc, "nodeIp", s.nodeIp)) return -1;
        if (!ReqInt(se, sc, "nodePort", s.nodePort)) return -1;
      }
    }
  }
  return 0;
}

int ParseScreenshotRsp(ScreenshotRsp& rsp, const std::string& body) {
  Json::Value root;
  if (ReadHead(body, root, rsp, false) != 0) return -1;
  const Json::Value& data = root["data"];
  // A reply without a picture array is a success with no pictures, so the caller has to look at
  // code and msg to tell why.
  if (!data.isArray()) return 0;
  const char* c = "data";
  for (const Json::Value& e : data) {
    if (!ElementIsObject(e, c)) return -1;
    ScreenshotPicture& p = rsp.pictures.emplace_back();
    std::string instance, url;
    if (!ReqString(e, c, "instanceNo", instance)) return -1;
    // The target is a fixed char array, so longer text is cut: an array of n bytes keeps at most n
    // - 1 characters. strncpy writes no end mark when the text fills the space it is given, which
    // is why the last byte is set by hand. sizeof gives the capacity only as long as the member is
    // an array and not a pointer.
    strncpy(p.instanceNo, instance.c_str(), sizeof(p.instanceNo) - 1);
    p.instanceNo[sizeof(p.instanceNo) - 1] = '\0';
    if (!ReqString(e, c, "picUrl", url)) return -1;
    strncpy(p.picUrl, url.c_str(), sizeof(p.picUrl) - 1);
    p.picUrl[sizeof(p.picUrl) - 1] = '\0';
  }
  return 0;
}

int ParseSecurityTokenRsp(SecurityTokenRsp& rsp, const std::string& body) {
  Json::Value root;
  if (ReadHead(body, root, rsp, true) != 0) return -1;
  const Json::Value* data = DataObject(root);
  if (data == nullptr) return -1;
  if (!ReqString(*data, "data", "accessKey", rsp.accessKey)) return -1;
  // May be absent without failing the reply, so a result of 0 promises only accessKey.
  OptString(*data, "accessSecretKey", rsp.accessSecretKey);
  return 0;
}

int ParseMessageCollectRsp(MessageCollectRsp& rsp, const std::string& body) {
  Json::Value root;
  // Only the head matters; anything in "data" is ignored.
  return ReadHead(body, root, rsp, true);
}

int ParseLogReportConfigRsp(LogReportConfigRsp& rsp, const std::string& body) {
  Json::Value root;
  if (ReadHead(body, root, rsp, false) != 0) return -1;
  const Json::Value* data = DataObject(root);
  if (data == nullptr) return -1;
  OptString(*data, "logReportConfigId", rsp.logReportConfigId);
  const Json::Value& upload = (*data)["uploadConfig"];
  // A reply without upload settings is still a success, leaving url, method and headers as they
  // were.
  if (!upload.isObject()) return 0;
  OptString(upload, "url", rsp.url);
  OptString(upload, "method", rsp.method);
  const Json::Value& headers = upload["headers"];
  if (!headers.isArray()) return 0;
  // After {"key":"K","value":"a"}, an element {"value":"b"} adds the pair K and b.
  std::string key, value;  // carried over between elements
  for (const auto& e : headers) {
    if (!ElementIsObject(e, "headers")) return -1;
    OptString(e, "key", key);
    OptString(e, "value", value);
    rsp.headers.push_back({key, value});
  }
  return 0;
}

int ParseGetLinkCheckInfoRsp(GetLinkCheckInfoRsp& rsp, const std::string& body) {
  Json::Value root;
  if (ReadHead(body, root, rsp, false) != 0) return -1;
  const Json::Value* data = DataObject(root);
  if (data == nullptr) return -1;
  const Json::Value& instances = (*data)["instanceInfoList"];
  if (instances.isArray()) {
    const char* c = "instanceInfoList";
    for (const auto& e : instances) {
      if (!ElementIsObject(e, c)) return -1;
      // Filled as a local and added only once its required keys are read, so a failing element
      // never enters the list, unlike in the readers that add first and fill afterwards.
      LinkInstanceInfo info;
      if (!ReqString(e, c, "instanceNo", info.instanceNo)) return -1;
      if (!ReqString(e, c, "sessionId", info.sessionId)) return -1;
      if (!ReqString(e, c, "idcServerNodeNo", info.idcServerNodeNo)) return -1;
      rsp.instanceInfoList.push_back(info);
    }
  }
  const Json::Value& checks = (*data)["checkInfoList"];
  if (checks.isArray()) {
    for (const auto& e : checks) {
      if (!ElementIsObject(e, "checkInfoList")) return -1;
      // Joins the list only after its whole ispInfoList is read; one bad entry there discards this
      // element and ends the read.
      LinkCheckInfo check;
      if (!ReqString(e, "checkInfoList", "idcServerNodeNo", check.idcServerNodeNo)) return -1;
      const Json::Value& isps = e["ispInfoList"];
      if (isps.isArray()) {  // anything else reads as an empty list
        const char* c = "ispInfoList";
        for (const auto& ie : isps) {
          if (!ElementIsObject(ie, c)) return -1;
          IspInfo isp;
          // The isp code stays text here and is not checked against the known names, so an unknown
          // one does not fail the reply.
          if (!ReqString(ie, c, "ispCode", isp.ispCode)) return -1;
          OptString(ie, "label", isp.label);
          OptString(ie, "udpDomain", isp.udpDomain);
          OptInt(ie, "udpPort", isp.udpPort);
          if (!ReqString(ie, c, "webSocketDomain", isp.webSocketDomain)) return -1;
          if (!ReqInt(ie, c, "webSocketPort", isp.webSocketPort)) return -1;
          check.ispInfoList.push_back(isp);
        }
      }
      rsp.checkInfoList.push_back(check);
    }
  }
  return 0;
}

// ------------------------------------------------------------- signing

std::string SignRequest(const std::string& secret, const std::string& body, int64_t time_ms) {
  // The signed text is the time, a '#' and the digest of the body, as in "1700000000000#" followed
  // by the digest. The body must be exactly the text that is sent: one changed space gives another
  // digest and so another signature.
  std::string m = std::to_string(time_ms) + "#" + IEncryption::Sha256(body);
  return IEncryption::HmacSha256(secret, m);
}

std::string MakeClientTicket(const std::string& user_id, const std::string& sdk_version, int64_t time_ms) {
  // For user "u1", version "1.2.0" and time 1700000000000 the text before encoding is
  // "u1,3,1.2.0,1700000000000". The order of the four parts is fixed by position, as no part
  // carries a name.
  std::string text = user_id + ",3," + sdk_version + "," + std::to_string(time_ms);
  return IEncryption::Base64Encode(text.data(), static_cast<int>(text.size()), false);
}

}  // namespace gate_interface
