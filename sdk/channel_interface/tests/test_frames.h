// Control-channel specifics on top of the generic wire helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/flat_wire/flat_wire.h"

namespace vxtest {

// A 4009 payload: the two prefix values little-endian, then the stream bytes.
inline std::vector<uint8_t> VideoPayload(uint64_t v1, uint64_t v2, const std::string& data) {
  std::vector<uint8_t> p(16 + data.size());
  for (int i = 0; i < 8; ++i) {
    p[i] = uint8_t(v1 >> (8 * i));
    p[8 + i] = uint8_t(v2 >> (8 * i));
  }
  for (size_t i = 0; i < data.size(); ++i) p[16 + i] = uint8_t(data[i]);
  return p;
}

}  // namespace vxtest
