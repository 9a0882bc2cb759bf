// libFuzzer entry for INI files. An input is a file text, a section, a key
// and a value separated by bytes 0x01 (so that seed files stay text).
// Reading a file and writing it back gives the same bytes; a value set is
// read back after a save, and every other key keeps its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win/ini.h"

namespace {

std::vector<std::string> Split(std::string_view data, size_t parts) {
  std::vector<std::string> out;
  while (out.size() + 1 < parts) {
    size_t sep = data.find('\x01');
    if (sep == std::string_view::npos) break;
    out.emplace_back(data.substr(0, sep));
    data.remove_prefix(sep + 1);
  }
  out.emplace_back(data);
  out.resize(parts);
  return out;
}

using Values = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Every section's keys and what a lookup gives for each.
Values AllValues(const win::IniFile& ini) {
  Values out;
  for (const auto& section : ini.Sections()) {
    for (const auto& key : ini.Keys(section)) out.emplace_back(section + "\n" + key, ini.Get(section, key));
  }
  return out;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = Split(std::string_view(reinterpret_cast<const char*>(data), size), 4);
  win::IniFile ini;
  ini.LoadText(parts[0]);
  Check(ini.ToString() == parts[0]);

  if (!ini.Set(parts[1], parts[2], parts[3])) {
    Check(ini.ToString() == parts[0]);  // a refused value changes nothing
    return 0;
  }
  const std::string text = ini.ToString();
  win::IniFile reread;
  reread.LoadText(text);
  Check(reread.ToString() == text);
  Check(AllValues(reread) == AllValues(ini));
  Check(reread.Get(parts[1], parts[2]).has_value());
  return 0;
}
