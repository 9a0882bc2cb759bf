// The route that hands out supplier-"1" sessions: each requested phone gets
// a session id from the node's issuer and the node as its control and screen
// address.
#include "testing/fake_service/fake_service.h"

namespace vxtest {

// All three values change under one lock, so a request sees the address, port and issuer of the
// same call.
void FakeService::SetSwNode(const std::string& ip, int port,
                            std::function<std::string(const std::string& padCode)> issue) {
  std::lock_guard<std::mutex> lock(mutex_);
  sw_ip_ = ip;
  sw_port_ = port;
  sw_issue_ = std::move(issue);
}

HttpReply FakeService::SingleTokenRoute(const Call& call) {
  const Json::Value& codes = call.json["instanceCodeList"];
  if (!call.json.isObject() || !codes.isArray() || codes.empty() || call.json["grantControl"] != "CONTROL") {
    return Reply(400, "instanceCodeList and grantControl required");
  }
  std::string ip;
  int port;
  std::function<std::string(const std::string&)> issue;
  {
    // Copies are taken so that the issuer runs with mutex_ free; an issuer that calls a method
    // taking this non-recursive lock would otherwise deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    ip = sw_ip_;
    port = sw_port_;
    issue = sw_issue_;
  }
  Json::Value data(Json::arrayValue);
  for (const Json::Value& code : codes) {
    if (!code.isString()) return Reply(400, "instanceCodeList holds texts");
    const std::string padCode = code.asString();
    std::string session;
    // Without an issuer the id comes from a shared counter: if it stands at 4, phone "AC1" gets
    // "single-AC1-5", and asking again gives a different id.
    if (issue) {
      session = issue(padCode);
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      session = "single-" + padCode + "-" + std::to_string(++single_serial_);
    }
    Json::Value control(Json::objectValue), screen(Json::objectValue);
    control["controlIp"] = ip;
    control["controlPort"] = port;
    screen["screenIp"] = ip;
    screen["screenPort"] = port;
    Json::Value entry(Json::objectValue);
    entry["padCode"] = padCode;
    entry["sessionId"] = session;
    // Indexing a null value with 0 makes it an array, so each list holds one element whose own
    // list holds the one address.
    entry["controlList"][0]["controlInfoList"][0] = control;
    entry["screenList"][0]["screenInfoList"][0] = screen;
    data.append(entry);
  }
  return Ok(data);
}

}  // namespace vxtest
