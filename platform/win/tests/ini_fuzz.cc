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
#include "testing/fuzz_support/fuzz_input.h"

namespace {

using Values = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Every section's keys and what a lookup gives for each.
Values AllValues(const win::IniFile& ini) {
  Values out;
  for (const auto& section : ini.Sections()) {
    for (const auto& key : ini.Keys(section)) out.emplace_back(section + "\n" + key, ini.Get(section, key));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = vxfuzz::SplitFields(std::string_view(reinterpret_cast<const char*>(data), size), 4);
  win::IniFile ini;
  ini.LoadText(parts[0]);
  vxfuzz::Check(ini.ToString() == parts[0]);

  if (!ini.Set(parts[1], parts[2], parts[3])) {
    vxfuzz::Check(ini.ToString() == parts[0]);  // a refused value changes nothing
    return 0;
  }
  const std::string text = ini.ToString();
  win::IniFile reread;
  reread.LoadText(text);
  vxfuzz::Check(reread.ToString() == text);
  vxfuzz::Check(AllValues(reread) == AllValues(ini));
  vxfuzz::Check(reread.Get(parts[1], parts[2]).has_value());
  return 0;
}
