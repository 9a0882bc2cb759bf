// The one writer of JSON texts the program sends or answers with, and the
// one way a JSON body reaches the log.
//
// compactJson writes a value without any spacing, object keys in sorted
// order, text as raw UTF-8 (no \u escapes beyond the control characters the
// format requires) and, unless told otherwise, one final line feed. Request
// bodies and JSON answers all go through it, so two bodies of the same
// value are the same bytes. Bodies that must not end in a line feed (the
// captcha check) pass lineFeed = false.
//
// redactSecrets turns a JSON text into one that may be logged: the value of
// every member whose name is on the secret-key list (at any depth, names
// compared without regard to case) is replaced by the text "<N bytes>", N
// being the length of the secret. A text that is not JSON becomes
// "<N bytes, not JSON>". Issues that send further secrets add their member
// names to kSecretKeys in json_text.cc.
//
// Any thread.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

std::string compactJson(const Json::Value& value, bool lineFeed = true);

std::string redactSecrets(const std::string& jsonText);

// A request or reply body as the log shows it: redactSecrets of it, or
// "<N bytes>" unread when it is longer than kLoggedJsonLimit. The key
// requests of a large account carry every listed phone, at every refresh;
// reading and writing them whole cost more than the request itself.
constexpr size_t kLoggedJsonLimit = size_t(64) << 10;
std::string loggableJson(const std::string& jsonText);

// Is this member name on the secret-key list?
bool isSecretKey(const std::string& name);

// Parses a whole text as JSON (nothing but white space may follow the
// value). False, with `out` null, when it does not parse, nesting too
// deep included; it never throws.
bool parseJson(const std::string& text, Json::Value* out);

// One member of a reply object, read leniently: a missing member, one of
// another type or a number out of the field's range gives the fallback
// (texts: empty; numbers: the given value; flags: false). A value that is
// not an object reads as if empty.
std::string jsonText(const Json::Value& object, const char* key);
int32_t jsonInt(const Json::Value& object, const char* key, int32_t fallback = 0);
int64_t jsonInt64(const Json::Value& object, const char* key, int64_t fallback = 0);
double jsonDouble(const Json::Value& object, const char* key, double fallback = 0.0);
bool jsonFlag(const Json::Value& object, const char* key, bool fallback = false);
