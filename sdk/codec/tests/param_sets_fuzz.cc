// libFuzzer entry for the parameter-set finders and SPS readers: every input
// goes through all four, as a whole stream and as one unit.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sdk/codec/codec.h"

using codec_interface::ICodecInterface;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // The readers take a writable pointer; hand them a copy of exactly the
  // input, so a read past its end is caught.
  std::vector<uint8_t> copy(data, data + size);
  const int n = static_cast<int>(size);
  int offset = -1;
  const int h264 = ICodecInterface::GetH264PpsSps(reinterpret_cast<const char*>(copy.data()), n, offset);
  if (h264 > 0 && (offset < 0 || offset > n || h264 > n - offset)) __builtin_trap();
  const int h265 = ICodecInterface::GetH265Sps(reinterpret_cast<const char*>(copy.data()), n, offset);
  if (h265 > 0 && (offset < 0 || offset > n || h265 > n - offset)) __builtin_trap();
  codec_interface::h264_sps_data s4{};
  codec_interface::h265_sps_data_t s5{};
  if (ICodecInterface::H264DecodeSeqParameterSet(copy.data(), static_cast<unsigned>(size), s4) &&
      (s4.width <= 0 || s4.height <= 0)) {
    __builtin_trap();
  }
  if (ICodecInterface::H265DecodeSeqParameterSet(copy.data(), static_cast<unsigned>(size), s5) &&
      (s5.width <= 0 || s5.height <= 0)) {
    __builtin_trap();
  }
  return 0;
}
