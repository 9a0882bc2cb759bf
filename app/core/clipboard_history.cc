// The text of "record.json" (apart from the file handling, so that it can be
// checked on its own).
#include <json/json.h>

#include <algorithm>

#include "app/core/stored_json.h"
#include "app/core/user_manager.h"

// Clears the list first, so a text that does not parse leaves it empty and gives false. A root
// that parses but is not an array counts as an empty history and gives true. Elements that are not
// objects are skipped; one without a string "content" is kept with the content RecordInfo starts
// with.
bool parseClipboardHistory(std::string_view text, ClipboardHistory* history) {
  history->clear();
  Json::Value root;
  if (!parseStoredJson(text, &root)) return false;
  if (!root.isArray()) return true;
  for (const Json::Value& element : root) {
    if (!element.isObject()) continue;
    auto record = std::make_shared<RecordInfo>();
    const Json::Value& content = element["content"];
    if (content.isString()) record->content = content.asString();
    if (record->content.size() > kClipboardEntryMaxBytes) continue;
    const Json::Value& lock = element["isLock"];
    if (lock.isBool() || lock.isNumeric()) record->isLock = lock.asBool();
    history->push_back(std::move(record));
  }
  // Locked entries go last: with A locked, B unlocked and C locked and two too many, B goes first,
  // then A as the front one.
  while (history->size() > kClipboardHistoryMax) {
    auto unlocked = std::find_if(history->begin(), history->end(), [](const auto& r) { return !r->isLock; });
    history->erase(unlocked != history->end() ? unlocked : history->begin());
  }
  return true;
}

std::string clipboardHistoryText(const ClipboardHistory& history) {
  // An empty history is therefore written as null, not as an empty array.
  Json::Value root;  // null until an entry is appended
  for (const auto& record : history) {
    if (!record) continue;
    Json::Value item(Json::objectValue);
    item["content"] = record->content;
    item["isLock"] = record->isLock;
    root.append(item);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, root) + "\n";
}
