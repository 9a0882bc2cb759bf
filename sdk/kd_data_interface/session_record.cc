/*
 * Converts a phone-connect result to JSON text and back, so that a session can be kept and used
 * again, and derives the key that identifies it. Writer and reader share their member names, so a
 * change to one needs the same change in the other. The reader insists on the session id and on
 * the WebSocket address of the main stream and of every listed sub-stream, while other members may
 * be absent. It fills a local result first and hands it over only when the whole record has been
 * accepted.
 */
#include "sdk/kd_data_interface/session_record.h"

#include <json/json.h>

#include <memory>

#include "sdk/base/base.h"
#include "sdk/gate_interface/json_read.h"

namespace kd_data_interface {

using gate_interface::PhoneConnectRsp;
using gate_interface::StreamInfo;
using gate_interface::SubStreamInfo;

// The key depends on all three values, joined by underscores in this order: "u", "a" and "p" are
// hashed as "u_a_p". A new access key therefore gives a new key, and a changed order or separator
// would no longer match keys made before.
std::string MakeSessionKey(const std::string& userId, const std::string& accessKey,
                           const std::string& padCode) {
  return gate_interface::IEncryption::Sha256(userId + "_" + accessKey + "_" + padCode);
}

std::string WriteSessionRecord(const PhoneConnectRsp& r, const std::string& platform) {
  Json::Value root(Json::objectValue);
  root["sessionId"] = r.sessionId;
  root["instanceNo"] = r.instanceNo;
  root["userId"] = r.userId;
  root["appPackage"] = r.appPackage;
  // The cast selects jsoncpp's own 64-bit integer type, so times beyond the 32-bit range are kept
  // whole.
  root["sessionSignExpireTime"] = Json::Int64(r.sessionSignExpireTime);
  root["sessionExpireTime"] = Json::Int64(r.sessionExpireTime);
  Json::Value stream(Json::objectValue);
  stream["tcpDomain"] = r.streamInfo.tcpDomain;
  stream["tcpPort"] = r.streamInfo.tcpPort;
  stream["udpDomain"] = r.streamInfo.udpDomain;
  stream["udpPort"] = r.streamInfo.udpPort;
  stream["webSocketDomain"] = r.streamInfo.webSocketDomain;
  stream["webSocketPort"] = r.streamInfo.webSocketPort;
  root["streamInfo"] = stream;
  Json::Value subs(Json::arrayValue);
  for (const SubStreamInfo& s : r.subStreamInfoList) {
    Json::Value e(Json::objectValue);
    // Stored as a plain number; the reader casts it back to the enumeration.
    e["ispCode"] = static_cast<int>(s.ispCode);
    e["label"] = s.label;
    e["tcpDomain"] = s.tcpDomain;
    e["tcpPort"] = s.tcpPort;
    e["udpDomain"] = s.udpDomain;
    e["udpPort"] = s.udpPort;
    e["webSocketDomain"] = s.webSocketDomain;
    e["webSocketPort"] = s.webSocketPort;
    subs.append(e);
  }
  root["subStreamInfoList"] = subs;
  Json::Value strategies(Json::arrayValue);
  for (int32_t v : r.streamStrategyList) strategies.append(v);
  root["streamStrategyList"] = strategies;
  root["gCtrlNodeNo"] = r.gCtrlNodeNo;
  root["preemption"] = r.preemption;
  // Left out when empty; the reader then gives back an empty platform text.
  if (!platform.empty()) root["platformUrl"] = platform;
  Json::StreamWriterBuilder builder;  // indented, as a styled writer gives it
  return Json::writeString(builder, root);
}

namespace {

// Always returns false, so that a caller can log and reject the record in one statement. Only the
// member's place and name are logged, not its value.
bool Missing(const char* where, const char* member) {
  base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_DATA_INTERFACE]Json Get [%s][%s] failed", where,
                 member);
  return false;
}

// An absent member or one of another type leaves out as it was, which here means the default of
// the freshly built result. The two integer helpers below follow the same rule.
void OptString(const Json::Value& o, const char* name, std::string& out) {
  const Json::Value& v = o[name];
  if (v.isString()) out = v.asString();
}

void OptInt(const Json::Value& o, const char* name, int32_t& out) {
  const Json::Value& v = o[name];
  // isInt also checks the range: 3000000000 does not fit 32 bits and counts as absent, where asInt
  // alone would throw.
  if (v.isInt()) out = v.asInt();
}

void OptInt64(const Json::Value& o, const char* name, int64_t& out) {
  const Json::Value& v = o[name];
  if (v.isInt64()) out = v.asInt64();
}

}  // namespace

// On failure neither r nor platform is touched. On success r is replaced as a whole, so nothing of
// its former content remains.
bool ReadSessionRecord(const std::string& text, PhoneConnectRsp& r, std::string* platform) {
  Json::Value root;
  // The stored text passed through a file: bounded nesting, never a throw.
  if (text.empty() || !gate_interface::ReadJsonText(text, root) || !root.isObject()) {
    // The text may hold a session id: only its length is logged.
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_DATA_INTERFACE]parse json[%zu bytes] failed",
                   text.size());
    return false;
  }
  PhoneConnectRsp out;
  if (!root["sessionId"].isString()) return Missing("root", "sessionId");
  out.sessionId = root["sessionId"].asString();
  OptString(root, "instanceNo", out.instanceNo);
  OptString(root, "userId", out.userId);
  OptString(root, "appPackage", out.appPackage);
  OptInt64(root, "sessionSignExpireTime", out.sessionSignExpireTime);
  OptInt64(root, "sessionExpireTime", out.sessionExpireTime);

  const Json::Value& stream = root["streamInfo"];
  // Checked before any member is looked up, because jsoncpp refuses a lookup by name on a value
  // such as a string or number.
  if (!stream.isObject()) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[KD_DATA_INTERFACE]Json Get streamInfo failed");
    return false;
  }
  OptString(stream, "tcpDomain", out.streamInfo.tcpDomain);
  OptInt(stream, "tcpPort", out.streamInfo.tcpPort);
  OptString(stream, "udpDomain", out.streamInfo.udpDomain);
  OptInt(stream, "udpPort", out.streamInfo.udpPort);
  // The WebSocket address is required, whereas the TCP and UDP addresses above may be missing.
  if (!stream["webSocketDomain"].isString()) return Missing("streamInfo", "webSocketDomain");
  out.streamInfo.webSocketDomain = stream["webSocketDomain"].asString();
  if (!stream["webSocketPort"].isInt()) return Missing("streamInfo", "webSocketPort");
  out.streamInfo.webSocketPort = stream["webSocketPort"].asInt();

  const Json::Value& subs = root["subStreamInfoList"];
  // An absent list, or one that is not an array, leaves the result without sub-streams and is no
  // error.
  if (subs.isArray()) {
    for (const Json::Value& e : subs) {
      // One bad entry rejects the whole record instead of being skipped. An entry that is not an
      // object is logged as a missing ispCode.
      if (!e.isObject()) return Missing("subStreamInfoList", "ispCode");
      SubStreamInfo s;
      if (!e["ispCode"].isInt()) return Missing("subStreamInfoList", "ispCode");
      s.ispCode = static_cast<gate_interface::IspCode>(e["ispCode"].asInt());
      if (!e["label"].isString()) return Missing("subStreamInfoList", "label");
      s.label = e["label"].asString();
      OptString(e, "tcpDomain", s.tcpDomain);
      OptInt(e, "tcpPort", s.tcpPort);
      OptString(e, "udpDomain", s.udpDomain);
      OptInt(e, "udpPort", s.udpPort);
      if (!e["webSocketDomain"].isString()) return Missing("subStreamInfoList", "webSocketDomain");
      s.webSocketDomain = e["webSocketDomain"].asString();
      if (!e["webSocketPort"].isInt()) return Missing("subStreamInfoList", "webSocketPort");
      s.webSocketPort = e["webSocketPort"].asInt();
      out.subStreamInfoList.push_back(std::move(s));
    }
  }
  const Json::Value& strategies = root["streamStrategyList"];
  if (strategies.isArray()) {
    // Unlike the sub-streams, an element that is not an integer is simply dropped: [1, "x", 3]
    // gives 1 and 3.
    for (const Json::Value& v : strategies)
      if (v.isInt()) out.streamStrategyList.push_back(v.asInt());
  }
  OptString(root, "gCtrlNodeNo", out.gCtrlNodeNo);
  if (root["preemption"].isBool()) out.preemption = root["preemption"].asBool();
  // The writer stores no result code, so it is set here for every accepted record.
  out.code = 0;
  r = std::move(out);
  if (platform) {
    // Cleared first, so a record without platformUrl does not leave the caller's earlier text in
    // place.
    platform->clear();
    OptString(root, "platformUrl", *platform);
  }
  return true;
}

}  // namespace kd_data_interface
