#include "app/core/stored_json.h"

#include <exception>
#include <memory>
#include <string>

#include <json/reader.h>

bool parseStoredJson(std::string_view text, Json::Value* root) {
  *root = Json::Value();
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = kStoredJsonMaxDepth;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    // Too deep a nesting is reported by an exception, not by the result.
    if (reader->parse(text.data(), text.data() + text.size(), root, &errors)) return true;
  } catch (const std::exception&) {
  }
  *root = Json::Value();
  return false;
}
