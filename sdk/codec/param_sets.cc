// H.264 and H.265 parameter-set finding and sequence-parameter-set decoding,
// without a decoder. Malformed input never crashes and never logs.
#include <cstring>
#include <vector>

#include "sdk/codec/codec_internal.h"

namespace codec_interface {

namespace {

// Length of the start code at p (3 or 4), or 0.
int StartCodeAt(const uint8_t* d, int size, int p) {
  // Compared as the room left after p, which cannot overflow near INT_MAX.
  if (p < 0 || p >= size) return 0;
  const int room = size - p;
  // 00 00 00 01 matches as 4 bytes at its first zero and as 3 bytes one further on. A forward scan
  // meets the longer form first, so the extra zero goes to the start code and not to the unit
  // before it.
  if (room >= 3 && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) return 3;
  if (room >= 4 && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 0 && d[p + 3] == 1) return 4;
  return 0;
}

// One NAL unit located in the caller's buffer: positions only, no bytes are copied.
struct Unit {
  int offset = 0;  // of the start code
  int length = 0;  // start code included
  int type = -1;
};

// Reads the unit at `pos`; false when no start code stands there.
bool UnitAt(const uint8_t* d, int size, int pos, bool h265, Unit& unit) {
  const int sc = StartCodeAt(d, size, pos);
  // At least one byte must follow the start code, since the type is read from it.
  if (sc == 0 || size - pos <= sc) return false;
  const uint8_t header = d[pos + sc];
  unit.offset = pos;
  // H.264 keeps the type in the low five bits (0x67 gives 7), H.265 in the six bits below the top
  // one (0x42 gives 33).
  unit.type = h265 ? (header >> 1) & 0x3F : header & 0x1F;
  int end = size;
  // Five bytes are a long start code and one header byte. With fewer left the scan stops, and the
  // rest of the buffer belongs to this unit.
  for (int p = pos + sc + 1; size - p >= 5; ++p) {
    if (StartCodeAt(d, size, p) != 0) {
      end = p;
      break;
    }
  }
  // Always larger than the start code, so a caller that steps by this length moves forward each
  // time.
  unit.length = end - pos;
  return true;
}

// Drops the emulation-prevention byte of every 00 00 03 sequence.
std::vector<uint8_t> Unescape(const uint8_t* d, size_t n, size_t cap) {
  std::vector<uint8_t> out;
  out.reserve(n < cap ? n : cap);
  int zeros = 0;
  for (size_t i = 0; i < n && out.size() < cap; ++i) {
    // The count restarts after a dropped byte, so 00 00 03 00 00 03 becomes four zeros. The
    // dropped 03 is not counted against the cap.
    if (zeros >= 2 && d[i] == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(d[i]);
    zeros = d[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Bit reader over an RBSP. Reads past the end give zero bits and set `over`.
class BitReader {
 public:
  // Keeps the pointer without copying, so the bytes must outlive the reader.
  BitReader(const uint8_t* d, size_t n) : d_(d), bits_(n * 8) {}
  // Most significant bit first, for n up to 32; with more, the first bits would be shifted out.
  uint32_t U(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | Bit();
    return v;
  }
  // Exp-Golomb; a value cut off by the end (or longer than 32 bits) reads 0.
  uint32_t Ue() {
    // Counts leading zeros, skips the 1, then reads as many bits as there were zeros. For 00101
    // that is two zeros and the rest 01, giving 3 + 1 = 4.
    int zeros = 0;
    while (pos_ < bits_ && Peek() == 0) {
      ++pos_;
      ++zeros;
      // With at most 31 zeros the largest value is 2^32 - 2, which still fits the result.
      if (zeros > 31) {
        over_ = true;
        return 0;
      }
    }
    if (pos_ >= bits_) {
      over_ = true;
      return 0;
    }
    ++pos_;  // the 1
    if (pos_ + zeros > bits_) {
      // Jumps to the end, so that the leftover bits are not taken for the next field.
      pos_ = bits_;
      over_ = true;
      return 0;
    }
    const uint64_t rest = U(zeros);
    return static_cast<uint32_t>((1ull << zeros) - 1 + rest);
  }
  // Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2.
  int32_t Se() {
    const uint32_t k = Ue();
    return (k & 1) != 0 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  // Once set it stays set, so one check after a group of reads covers them all.
  bool over() const { return over_; }

 private:
  // The caller must have checked pos_ < bits_.
  uint32_t Peek() const { return (d_[pos_ / 8] >> (7 - pos_ % 8)) & 1; }
  uint32_t Bit() {
    if (pos_ >= bits_) {
      over_ = true;
      return 0;
    }
    const uint32_t b = Peek();
    ++pos_;
    return b;
  }
  const uint8_t* d_;
  size_t bits_;
  size_t pos_ = 0;
  bool over_ = false;
};

// False when a delta lies outside -128..127: such a list is malformed (and
// a delta near the 32-bit limit would overflow the running sum).
bool SkipScalingList(BitReader& br, int size) {
  int last = 8;
  int next = 8;
  for (int j = 0; j < size; ++j) {
    // Once next is 0 the list holds no further deltas, so reading on would eat the fields behind
    // it. A first delta of -8 does this at once: 8 - 8 = 0.
    if (next != 0) {
      const int32_t delta = br.Se();
      if (delta < -128 || delta > 127) return false;
      // Wraps into 0..255 for negative sums too: 8 - 10 = -2 becomes 254.
      next = ((last + delta) % 256 + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return true;
}

// For these profiles chroma format, bit depths and scaling lists follow the parameter set id. A
// wrong answer here shifts every later field.
bool IsH264HighProfile(uint32_t p) {
  switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Returns the joint length of the first SPS and the PPS right behind it, start codes included, and
// sets offset to the SPS. With 6 bytes of other units, an SPS of 20 and a PPS of 8, offset is 6
// and the result 28. The buffer must begin with a start code; on -1 offset is untouched.
int ICodecInterface::GetH264PpsSps(const char* data, int size, int& offset) {
  if (data == nullptr || size <= 3) return -1;
  const auto* d = reinterpret_cast<const uint8_t*>(data);
  Unit unit;
  for (int pos = 0; pos < size; pos += unit.length) {
    if (!UnitAt(d, size, pos, false, unit)) return -1;
    if (unit.type == 7) {
      Unit pps;
      if (!UnitAt(d, size, pos + unit.length, false, pps) || pps.type != 8) return -1;
      offset = pos;
      return unit.length + pps.length;
    }
  }
  return -1;
}

// Finds the SPS through the VPS (type 32) directly before it, and returns the SPS alone. An SPS
// with no VPS in front is passed over.
int ICodecInterface::GetH265Sps(const char* data, int size, int& offset) {
  if (data == nullptr || size <= 3) return -1;
  const auto* d = reinterpret_cast<const uint8_t*>(data);
  Unit unit;
  for (int pos = 0; pos < size; pos += unit.length) {
    if (!UnitAt(d, size, pos, true, unit)) return -1;
    if (unit.type == 32) {
      Unit sps;
      if (!UnitAt(d, size, pos + unit.length, true, sps) || sps.type != 33) return -1;
      offset = pos + unit.length;
      return sps.length;
    }
  }
  return -1;
}

// Writes sps only after the last check, so a false return leaves the caller's values as they were.
bool ICodecInterface::H264DecodeSeqParameterSet(uint8_t* data, unsigned int size, h264_sps_data& sps) {
  if (data == nullptr || size < 4) return false;
  // A size above INT_MAX turns negative here, and StartCodeAt answers 0 for it.
  const int sc = StartCodeAt(data, static_cast<int>(size), 0);
  if (sc == 0) return false;
  // Emulation-prevention bytes come out first, or every field after them
  // reads shifted.
  const std::vector<uint8_t> rbsp = Unescape(data + sc, size - sc, 4096);
  BitReader br(rbsp.data(), rbsp.size());
  br.U(1);  // forbidden_zero_bit
  br.U(2);  // nal_ref_idc
  if (br.U(5) != 7) return false;
  const uint32_t profile_idc = br.U(8);
  br.U(8);  // constraint flags and reserved bits
  const uint32_t level_idc = br.U(8);
  br.Ue();  // seq_parameter_set_id
  // Profiles that do not carry the field mean 4:2:0.
  uint32_t chroma_format_idc = 1;
  bool separate_planes = false;
  if (IsH264HighProfile(profile_idc)) {
    chroma_format_idc = br.Ue();
    if (chroma_format_idc > 3) return false;
    if (chroma_format_idc == 3) separate_planes = br.U(1) != 0;
    br.Ue();  // bit_depth_luma_minus8
    br.Ue();  // bit_depth_chroma_minus8
    br.U(1);  // qpprime_y_zero_transform_bypass_flag
    if (br.U(1) != 0) {  // seq_scaling_matrix_present_flag
      // The first six lists have 16 entries, the rest 64; only 4:4:4 has twelve lists. An absent
      // list costs just its flag bit.
      const int lists = chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        if (br.U(1) != 0 && !SkipScalingList(br, i < 6 ? 16 : 64)) return false;
      }
    }
  }
  br.Ue();  // log2_max_frame_num_minus4
  const uint32_t poc_type = br.Ue();
  // Type 2 carries no fields of its own, so it needs no branch.
  if (poc_type == 0) {
    br.Ue();
  } else if (poc_type == 1) {
    br.U(1);
    br.Se();
    br.Se();
    const uint32_t cycle = br.Ue();
    // The count comes from the stream and may be near 2^32, so both the cap and the end of data
    // bound the loop.
    for (uint32_t i = 0; i < cycle && i < 256 && !br.over(); ++i) br.Se();
  }
  br.Ue();  // max_num_ref_frames
  br.U(1);  // gaps_in_frame_num_value_allowed_flag
  // Widened before the addition, so the later products cannot wrap at 32 bits.
  const uint64_t width_mbs = static_cast<uint64_t>(br.Ue()) + 1;
  const uint64_t height_units = static_cast<uint64_t>(br.Ue()) + 1;
  const uint32_t frame_mbs_only = br.U(1);
  if (frame_mbs_only == 0) br.U(1);  // mb_adaptive_frame_field_flag
  br.U(1);                           // direct_8x8_inference_flag
  uint64_t crop_l = 0, crop_r = 0, crop_t = 0, crop_b = 0;
  if (br.U(1) != 0) {
    crop_l = br.Ue();
    crop_r = br.Ue();
    crop_t = br.Ue();
    crop_b = br.Ue();
  }
  // Separate colour planes code each plane as monochrome (ChromaArrayType 0).
  const uint32_t chroma_array_type = separate_planes ? 0 : chroma_format_idc;
  // Crop offsets count chroma samples, and field-coded streams double the vertical unit. For 1080
  // lines in 4:2:0 frames: 68 units * 16 = 1088, less 2 * 4 = 1080.
  const int64_t crop_x = (chroma_array_type == 1 || chroma_array_type == 2) ? 2 : 1;
  int64_t crop_y = 2 - static_cast<int64_t>(frame_mbs_only);
  if (chroma_array_type == 1) crop_y *= 2;
  const int64_t width = static_cast<int64_t>(width_mbs * 16) - crop_x * static_cast<int64_t>(crop_l + crop_r);
  const int64_t height = static_cast<int64_t>(height_units * (2 - frame_mbs_only) * 16) -
                         crop_y * static_cast<int64_t>(crop_t + crop_b);
  // Rejects cropping that eats the whole picture, and bounds both values before they are narrowed
  // to int.
  if (width <= 0 || height <= 0 || width > 65536 || height > 65536) return false;
  sps.width = static_cast<int>(width);
  sps.height = static_cast<int>(height);
  sps.profile_idc = static_cast<int>(profile_idc);
  sps.level_idc = static_cast<int>(level_idc);
  return true;
}

bool ICodecInterface::H265DecodeSeqParameterSet(uint8_t* data, unsigned int size, h265_sps_data_t& sps) {
  // Cleared before any check, so after a false return sps holds zeros, unlike the H.264 version.
  std::memset(&sps, 0, sizeof sps);
  if (data == nullptr || size < 4) return false;
  const int sc = StartCodeAt(data, static_cast<int>(size), 0);
  if (sc == 0) return false;
  // The fields read here sit well inside the first 256 bytes of the unit.
  const std::vector<uint8_t> rbsp = Unescape(data + sc, size - sc, 256);
  if (rbsp.size() < 2) return false;
  BitReader br(rbsp.data(), rbsp.size());
  br.U(1);
  // The two header bytes hold 1 + 6 + 6 + 3 bits; 42 01 gives type 33 and temporal id plus one of
  // 1.
  const uint32_t type = br.U(6);
  br.U(6);
  const uint32_t tid_plus1 = br.U(3);
  if (type != 33) return false;
  br.U(4);  // sps_video_parameter_set_id
  const uint32_t max_sub_layers_minus1 = br.U(3);
  br.U(1);  // sps_temporal_id_nesting_flag
  // profile_tier_level(1, max_sub_layers_minus1)
  const uint32_t profile_space = br.U(2);
  br.U(1);  // tier
  const uint32_t profile_idc = br.U(5);
  br.U(32);      // compatibility flags
  br.U(4);       // progressive, interlaced, non-packed, frame-only
  br.U(32);      // 43 reserved bits and one more flag: 44 bits
  br.U(12);
  br.U(8);  // general_level_idc
  // The count has three bits, so it is at most 7 and stays inside these arrays.
  bool profile_present[8] = {};
  bool level_present[8] = {};
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = br.U(1) != 0;
    level_present[i] = br.U(1) != 0;
  }
  if (max_sub_layers_minus1 > 0) {
    // The flag pairs are padded to eight whenever there are sub-layers: with 2 of them, 4 bits are
    // read and 12 skipped.
    for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) br.U(2);
  }
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i]) {
      // 88 bits of sub-layer profile, the same size as the general one above.
      br.U(32);
      br.U(32);
      br.U(24);
    }
    if (level_present[i]) br.U(8);
  }
  if (br.over()) return false;
  br.Ue();  // sps_seq_parameter_set_id
  const uint32_t chroma_format_idc = br.Ue();
  if (chroma_format_idc > 3) return false;
  // The separate-planes flag can be dropped, because 4:4:4 uses crop units of 1 either way.
  if (chroma_format_idc == 3) br.U(1);
  const uint32_t pic_w = br.Ue();
  const uint32_t pic_h = br.Ue();
  uint64_t l = 0, r = 0, t = 0, b = 0;
  if (br.U(1) != 0) {
    l = br.Ue();
    r = br.Ue();
    t = br.Ue();
    b = br.Ue();
  }
  // Cut-off fields read as 0, so without this check a missing crop window would pass for an
  // uncropped picture.
  if (br.over()) return false;
  const int64_t sub_w = (chroma_format_idc == 1 || chroma_format_idc == 2) ? 2 : 1;
  const int64_t sub_h = chroma_format_idc == 1 ? 2 : 1;
  // Sizes are coded in luma samples here, not macroblocks: 1088 lines with a bottom offset of 4 in
  // 4:2:0 give 1080.
  const int64_t width = static_cast<int64_t>(pic_w) - sub_w * static_cast<int64_t>(l + r);
  const int64_t height = static_cast<int64_t>(pic_h) - sub_h * static_cast<int64_t>(t + b);
  if (width <= 0 || height <= 0 || width > 65536 || height > 65536) return false;
  sps.width = static_cast<int>(width);
  sps.height = static_cast<int>(height);
  sps.nal_unit_type = static_cast<int>(type);
  sps.nuh_temporal_id_plus1 = static_cast<int>(tid_plus1);
  sps.general_profile_space = static_cast<int>(profile_space);
  sps.general_profile_idc = static_cast<int>(profile_idc);
  sps.chroma_format_idc = static_cast<int>(chroma_format_idc);
  return true;
}

}  // namespace codec_interface
