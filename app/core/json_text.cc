/*
 * Turns JSON values into compact text and back, and makes texts fit for the log. A body to be
 * logged goes from loggableJson through a size check to redactSecrets, which parses it, replaces
 * the secret members in the tree and writes the tree out again with compactJson. The typed readers
 * at the end share one member lookup and give the fallback when the member does not fit. Nothing
 * is kept between calls.
 */
#include "app/core/json_text.h"

#include <cstring>

#include <strings.h>

#include <exception>
#include <memory>

namespace {

// Member names whose values never reach a log line in the clear.
const char* const kSecretKeys[] = {
    "password",    "oldPassword",     "newPassword",     "pwd",          "token",
    "brevixToken", "stsToken",        "securityToken",   "accessToken",  "refreshToken",
    "accessKey",   "accessSecretKey", "accessKeyId",     "accessKeySecret", "secretKey",
    "sessionId",   "smsCode",         "verifyCode",      "authorization",
    // The account forms' codes and the repeated safety password.
    "newVerifyCode", "oldVerifyCode", "smsVerCode",      "enterAgainPwd",
    // The slider captcha's answer token, which a sign-in replays.
    "captchaToken",
};

// "<" N tail, built by appending (the concatenation form trips a false
// -Wrestrict warning of g++ 12).
std::string lengthText(size_t n, const char* tail) {
  std::string out("<");
  out.append(std::to_string(n));
  out.append(tail);
  return out;
}

std::string secretText(const Json::Value& value) {
  // A string counts without its quotes, another value by its compact text: "abc" gives "<3
  // bytes>", the number 12345 gives "<5 bytes>".
  std::string inner = value.isString() ? value.asString() : compactJson(value, false);
  return lengthText(inner.size(), " bytes>");
}

// Works in place and recursively. A secret member is replaced whole, so an object under such a
// name is not searched further; a null one stays null, which still shows in the log that it held
// no value.
void redact(Json::Value& value) {
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      Json::Value& member = value[name];
      if (isSecretKey(name) && !member.isNull())
        member = secretText(member);
      else
        redact(member);
    }
  } else if (value.isArray()) {
    for (Json::Value& element : value) redact(element);
  }
}

}  // namespace

std::string compactJson(const Json::Value& value, bool lineFeed) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  builder["commentStyle"] = "None";
  std::string text = Json::writeString(builder, value);
  if (lineFeed) text += '\n';
  return text;
}

bool isSecretKey(const std::string& name) {
  for (const char* key : kSecretKeys)
    if (strcasecmp(key, name.c_str()) == 0) return true;
  return false;
}

bool parseJson(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  bool ok = false;
  try {
    // Nesting past the reader's limit is reported by an exception, not by
    // the result; such a text is as unparsable as any other.
    ok = !text.empty() && reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const std::exception&) {
    ok = false;
  }
  // The text is read into a local value first, so whatever a failed parse had built by then does
  // not reach the caller.
  if (!ok) {
    *out = Json::Value();
    return false;
  }
  *out = std::move(root);
  return true;
}

std::string loggableJson(const std::string& jsonText) {
  // Tested before parsing, so a large body costs one size check: 65536 bytes are still read, 65537
  // give "<65537 bytes>".
  if (jsonText.size() > kLoggedJsonLimit) return lengthText(jsonText.size(), " bytes>");
  return redactSecrets(jsonText);
}

std::string redactSecrets(const std::string& jsonText) {
  Json::Value root;
  if (!parseJson(jsonText, &root)) return lengthText(jsonText.size(), " bytes, not JSON>");
  redact(root);
  return compactJson(root, false);
}

namespace {

// The pointer leads into `object` and lives no longer than it; null stands alike for a missing
// member and for a value that is not an object.
const Json::Value* jsonMember(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  return object.find(key, key + std::strlen(key));
}

}  // namespace

std::string jsonText(const Json::Value& object, const char* key) {
  const Json::Value* v = jsonMember(object, key);
  return v && v->isString() ? v->asString() : std::string();
}

int32_t jsonInt(const Json::Value& object, const char* key, int32_t fallback) {
  const Json::Value* v = jsonMember(object, key);
  // isInt looks at the range too: 3000000000 gives the fallback, where asInt would throw.
  return v && v->isInt() ? v->asInt() : fallback;
}

int64_t jsonInt64(const Json::Value& object, const char* key, int64_t fallback) {
  const Json::Value* v = jsonMember(object, key);
  return v && v->isInt64() ? v->asInt64() : fallback;
}

double jsonDouble(const Json::Value& object, const char* key, double fallback) {
  const Json::Value* v = jsonMember(object, key);
  return v && v->isNumeric() && !v->isBool() ? v->asDouble() : fallback;
}

bool jsonFlag(const Json::Value& object, const char* key, bool fallback) {
  const Json::Value* v = jsonMember(object, key);
  return v && v->isBool() ? v->asBool() : fallback;
}
