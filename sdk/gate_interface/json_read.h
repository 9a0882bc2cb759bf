// Reading JSON that comes from outside the process (platform replies) or from
// a file (the session cache). The JSON library throws when a text nests
// deeper than its stack limit; an exception must never leave a reader, so
// every such text is read through this one function.
#pragma once

#include <json/json.h>

#include <exception>
#include <memory>
#include <string>

namespace gate_interface {

// Deeper than any reply or record of ours nests (at most five levels).
inline constexpr int kJsonNestingLimit = 64;

// True when `text` is one JSON value nesting at most kJsonNestingLimit
// levels; `root` then holds it. Anything else, thrown or not, is false.
inline bool ReadJsonText(const std::string& text, Json::Value& root, bool collect_comments = false) {
  try {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = collect_comments;
    builder["stackLimit"] = kJsonNestingLimit;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const std::exception&) {
    root = Json::Value();
    return false;
  }
}

}  // namespace gate_interface
