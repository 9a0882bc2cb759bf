/*
 * Answers calls from web pages, giving out the signed-in user's record or opening an address,
 * after comparing the caller's origin with that of the configured service. Both entry points pass
 * through isServiceOrigin first, and a foreign page gets a failure answer before any user data or
 * argument is read. Answers are JSON text paired with a success flag. The functions keep no state
 * of their own; the user record comes from UserManager under its lock.
 */
#include "app/ui/page_bridge.h"

#include <json/json.h>

#include <cstdint>

#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/core/utils.h"
#include "platform/web/bridge_script.h"

namespace page_bridge {

const char kSuccessText[] = "{ \"message\": \"Success.\" }";

namespace {

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Serves both a foreign origin and a missing sign-in, so the page can't tell the two apart; only
// the log does.
Answer noUser() {
  Json::Value error(Json::objectValue);
  error["code"] = -1;
  error["msg"] = "用户信息不存在";
  return {false, compactJson(error)};
}

}  // namespace

// The port is cut only when it is the default of that scheme: https with ":443" loses 4
// characters, http with ":80" loses 3, and http with port 443 stays as it is.
std::string originOf(const std::string& address) {
  std::string origin = nim_comp::web_bridge::OriginOf(address);
  if (origin.rfind("https://", 0) == 0 && endsWith(origin, ":443")) origin.resize(origin.size() - 4);
  else if (origin.rfind("http://", 0) == 0 && endsWith(origin, ":80")) origin.resize(origin.size() - 3);
  return origin;
}

// Both sides go through originOf, so a default port written on one side only still matches. The
// empty check keeps a service address without a host from matching a caller whose origin is empty
// too.
bool isServiceOrigin(const std::string& callerOrigin) {
  std::string service = originOf(AppConfig::getInstance().getH5BaseUrl());
  return !service.empty() && originOf(callerOrigin) == service;
}

Answer getToken(const std::string& callerOrigin, const std::string& argument, const std::string& terminalType) {
  (void)argument;
  if (!isServiceOrigin(callerOrigin)) {
    LogWarn("page bridge: getToken refused to a page of another origin ({})", callerOrigin);
    return noUser();
  }
  int64_t userId = 0;
  std::string token;
  {
    // Id and token are copied under one lock, so they belong to the same state of the record; the
    // block releases it before the JSON is built and logged.
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    userId = users.getUserInfo().userId;
    token = users.getUserInfo().token;
  }
  if (userId <= 0 || token.empty()) {
    LogInfo("page bridge: getToken without a signed-in user");
    return noUser();
  }
  const AppConfig& config = AppConfig::getInstance();
  Json::Value record(Json::objectValue);
  record["userId"] = static_cast<Json::Int64>(userId);
  record["token"] = token;
  record["pcVersion"] = static_cast<Json::UInt>(config.getVersionCode());
  record["clientType"] = wideToUtf8(config.getClientType());
  record["channel"] = wideToUtf8(config.getChannel());
  record["supplierType"] = 0;
  record["terminalType"] = terminalType;
  LogInfo("page bridge: getToken answered user {} (token {} bytes)", userId, token.size());
  return {true, compactJson(record)};
}

Answer refused() {
  Json::Value error(Json::objectValue);
  error["code"] = -1;
  return {false, compactJson(error)};
}

Answer openUrl(const std::string& callerOrigin, const std::string& argument) {
  if (!isServiceOrigin(callerOrigin)) {
    LogWarn("page bridge: openUrl refused to a page of another origin ({})", callerOrigin);
    return refused();
  }
  Json::Value value;
  if (!parseJson(argument, &value)) {
    LogWarn("page bridge: openUrl argument is not JSON ({} bytes, page {})", argument.size(), callerOrigin);
  } else if (!value.isObject()) {
    LogWarn("page bridge: openUrl argument is not an object (page {})", callerOrigin);
  } else {
    // A missing "url" reads as null and, like a value that is no string, becomes an empty address.
    const Json::Value url = value.get("url", Json::Value());
    std::string address = url.isString() ? url.asString() : std::string();
    // openWithShell opens http(s) addresses only and logs a refusal by length.
    bool opened = openWithShell(utf8ToWide(address));
    LogInfo("page bridge: openUrl {} ({} bytes, page {})", opened ? "opened" : "opened nothing", address.size(),
            callerOrigin);
  }
  // Bad JSON, a non-object and an address that wasn't opened all end here too; only the log shows
  // the difference.
  return {true, kSuccessText};
}

}  // namespace page_bridge
