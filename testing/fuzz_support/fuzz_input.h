// Helpers for fuzz entries whose input is several fields in one buffer.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace vxfuzz {

// Splits at bytes 0x01 (so that seed files stay text) into exactly `parts`
// fields: the last one keeps any further separators, missing ones are empty.
inline std::vector<std::string> SplitFields(std::string_view data, size_t parts) {
  std::vector<std::string> out;
  while (out.size() + 1 < parts) {
    const size_t sep = data.find('\x01');
    if (sep == std::string_view::npos) break;
    out.emplace_back(data.substr(0, sep));
    data.remove_prefix(sep + 1);
  }
  out.emplace_back(data);
  out.resize(parts);
  return out;
}

// A broken property ends the run where the fuzzer can see it.
inline void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace vxfuzz
