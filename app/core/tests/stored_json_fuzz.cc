// libFuzzer entry for the JSON files the core reads. Any text must be read
// without an exception or deep recursion; a clipboard history read from it
// must be written as a text that reads back as the same history and writes
// as the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <json/value.h>

#include "app/core/stored_json.h"
#include "app/core/user_manager.h"
#include "testing/fuzz_support/fuzz_input.h"

namespace {

bool Same(const ClipboardHistory& a, const ClipboardHistory& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i]->content != b[i]->content || a[i]->isLock != b[i]->isLock) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Json::Value root;
  const bool parsed = parseStoredJson(text, &root);
  vxfuzz::Check(parsed || root.isNull());

  ClipboardHistory history;
  vxfuzz::Check(parseClipboardHistory(text, &history) == parsed);
  if (!parsed) return 0;
  const std::string written = clipboardHistoryText(history);
  ClipboardHistory reread;
  vxfuzz::Check(parseClipboardHistory(written, &reread));
  vxfuzz::Check(Same(history, reread));
  vxfuzz::Check(clipboardHistoryText(reread) == written);
  return 0;
}
