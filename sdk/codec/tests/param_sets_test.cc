// Parameter-set finding and SPS decoding on real x264/x265 streams and on
// hand-built parameter sets.
#include <gtest/gtest.h>

#include <vector>

#include "sdk/codec/codec.h"
#include "testing/streams/streams.h"

namespace codec_interface {
namespace {

// Writes RBSP bits and turns them into an escaped NAL unit with start code.
class BitWriter {
 public:
  // Appends the low n bits of v, highest first: U(5, 3) adds 1, 0, 1.
  void U(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
  }
  // Unsigned Exp-Golomb: v + 1 in binary, preceded by one zero fewer than it has digits. For 79
  // that is 80, or 1010000, behind six zeros. The 64-bit type leaves room for the deliberately
  // huge values that Se passes in.
  void Ue(uint64_t v) {
    const uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    for (int i = 0; i < len; ++i) bits_.push_back(0);
    for (int i = len; i >= 0; --i) bits_.push_back((x >> i) & 1);
  }
  // Maps signed values to unsigned codes alternately: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
  void Se(int64_t v) { Ue(v > 0 ? 2 * v - 1 : -2 * v); }
  // The stop bit and padding are added to bits_ itself, so call this once, after the last field.
  std::vector<uint8_t> Nal() {
    bits_.push_back(1);  // rbsp_stop_one_bit
    while (bits_.size() % 8 != 0) bits_.push_back(0);
    std::vector<uint8_t> rbsp;
    for (size_t i = 0; i < bits_.size(); i += 8) {
      uint8_t b = 0;
      for (int k = 0; k < 8; ++k) b = static_cast<uint8_t>((b << 1) | bits_[i + k]);
      rbsp.push_back(b);
    }
    // The start code goes straight to the output and is not counted below, so its own zeros are
    // never escaped.
    std::vector<uint8_t> out = {0, 0, 0, 1};
    int zeros = 0;
    for (uint8_t b : rbsp) {
      // After two zero bytes, a byte of 0 to 3 could look like a start code or an escape, so a 3
      // goes in between: 00 00 01 becomes 00 00 03 01.
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      // Counts the byte just written even after an escape, so four zeros become 00 00 03 00 00.
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  // One element per bit, in stream order.
  std::vector<int> bits_;
};

bool HasEmulationPrevention(const std::vector<uint8_t>& nal) {
  // Begins after the four-byte start code that Nal writes.
  for (size_t i = 4; i + 2 < nal.size(); ++i)
    if (nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] == 3) return true;
  return false;
}

// The SPS of the first access unit of an x264 stream.
std::vector<uint8_t> H264Sps(const streams::VideoSpec& spec) {
  const auto& au = streams::Video(spec).at(0).data;
  int offset = -1;
  // The finder returns the length of the SPS and PPS together and sets offset to where the SPS
  // begins.
  const int len = ICodecInterface::GetH264PpsSps(reinterpret_cast<const char*>(au.data()),
                                                 static_cast<int>(au.size()), offset);
  EXPECT_GT(len, 0);
  // A function that returns a value cannot use ASSERT, so failure is recorded above and an empty
  // unit returned.
  if (len <= 0) return {};
  // The SPS alone: up to the PPS's start code.
  std::vector<uint8_t> both(au.begin() + offset, au.begin() + offset + len);
  // Starts behind the SPS's own start code and looks for the next one, of three or four bytes. The
  // longer form is cut at its first zero, so none is left on the SPS. Escaping keeps such a
  // pattern from occurring inside the unit.
  for (size_t i = 4; i + 4 <= both.size(); ++i) {
    if (both[i] == 0 && both[i + 1] == 0 && (both[i + 2] == 1 || (both[i + 2] == 0 && both[i + 3] == 1))) {
      both.resize(i);
      break;
    }
  }
  return both;
}

TEST(ParamSets, H264SpsSizesForEachProfile) {
  // 180 x 100 is no multiple of 16: it is coded as 192 x 112 and cropped by 12 each way. A reader
  // that ignored cropping, or took the wrong crop unit for the chroma format, would miss the size.
  struct Case {
    streams::H264Profile profile;
    int width, height, profile_idc;
  } cases[] = {
      {streams::H264Profile::kBaseline, 180, 100, 66},
      {streams::H264Profile::kMain, 180, 100, 77},
      {streams::H264Profile::kHigh, 180, 100, 100},
      {streams::H264Profile::kHigh444, 180, 100, 244},  // chroma_format_idc 3: crop units of 1
      {streams::H264Profile::kHigh, 1920, 1080, 100},   // 68 rows of macroblocks, cropped by 8
  };
  for (const auto& c : cases) {
    streams::VideoSpec spec;
    spec.profile = c.profile;
    spec.width = c.width;
    spec.height = c.height;
    spec.frames = 1;
    spec.gop = 1;
    std::vector<uint8_t> sps = H264Sps(spec);
    ASSERT_FALSE(sps.empty());
    h264_sps_data out{};
    ASSERT_TRUE(ICodecInterface::H264DecodeSeqParameterSet(sps.data(), static_cast<unsigned>(sps.size()), out));
    EXPECT_EQ(out.width, c.width) << c.profile_idc;
    EXPECT_EQ(out.height, c.height) << c.profile_idc;
    EXPECT_EQ(out.profile_idc, c.profile_idc);
    EXPECT_GT(out.level_idc, 0);
  }
}

TEST(ParamSets, H264SpsWithEmulationPreventionBytes) {
  // Baseline 1280x720 whose picture-order offsets run long strings of zero
  // bits, so the escaped unit carries 00 00 03 before the size fields.
  BitWriter w;
  // The NAL header byte: unit type 7, an SPS. The next three bytes are profile, constraint flags
  // and level.
  w.U(0x67, 8);
  w.U(66, 8);
  w.U(0xC0, 8);
  w.U(31, 8);
  w.Ue(0);             // sps id
  w.Ue(0);             // log2_max_frame_num_minus4
  w.Ue(1);             // pic_order_cnt_type
  w.U(0, 1);           // delta_pic_order_always_zero_flag
  w.Se(-(1 << 30));    // offset_for_non_ref_pic: 31 zero bits
  w.Se(0);             // offset_for_top_to_bottom_field
  // A count of 1 means exactly one offset_for_ref_frame must follow.
  w.Ue(1);             // num_ref_frames_in_pic_order_cnt_cycle
  w.Se(-(1 << 20));    // offset_for_ref_frame[0]
  w.Ue(1);             // max_num_ref_frames
  w.U(0, 1);           // gaps
  // Sizes are stored in macroblocks minus one: (79 + 1) x 16 = 1280 and (44 + 1) x 16 = 720.
  w.Ue(79);            // 80 macroblocks wide
  w.Ue(44);            // 45 high
  w.U(1, 1);           // frame_mbs_only
  w.U(1, 1);           // direct_8x8_inference
  w.U(0, 1);           // no cropping
  w.U(0, 1);           // no VUI
  std::vector<uint8_t> nal = w.Nal();
  // Checks the test's own input: without an escape byte in it, a reader that fails to remove them
  // would still pass. One left in would shift every later field by eight bits.
  ASSERT_TRUE(HasEmulationPrevention(nal));
  h264_sps_data out{};
  ASSERT_TRUE(ICodecInterface::H264DecodeSeqParameterSet(nal.data(), static_cast<unsigned>(nal.size()), out));
  EXPECT_EQ(out.width, 1280);
  EXPECT_EQ(out.height, 720);
  EXPECT_EQ(out.profile_idc, 66);
  EXPECT_EQ(out.level_idc, 31);
}

TEST(ParamSets, H264High422SpsWithScalingMatrixAndCropping) {
  BitWriter w;
  w.U(0x67, 8);
  // This profile brings the chroma format, bit depth and scaling matrix fields that the baseline
  // SPS above does not have.
  w.U(122, 8);  // High 4:2:2
  w.U(0, 8);
  w.U(41, 8);
  w.Ue(0);
  w.Ue(2);      // chroma_format_idc 4:2:2
  w.Ue(0);      // bit depths
  w.Ue(0);
  w.U(0, 1);    // transform bypass
  w.U(1, 1);    // seq_scaling_matrix_present_flag
  w.U(1, 1);    // list 0 present: deltas until the next scale is 0
  // Scales start from 8, so a delta of 8 gives 16, and -16 then gives 0, after which no more
  // deltas are stored. Reading on for all 16 entries would eat the fields that follow.
  w.Se(8);      // 16
  w.Se(-16);    // 0: list ends
  // Lists 1 to 7 are absent; there are eight in all unless the chroma format is 4:4:4.
  for (int i = 1; i < 8; ++i) w.U(0, 1);
  w.Ue(0);      // log2_max_frame_num_minus4
  w.Ue(2);      // pic_order_cnt_type 2: nothing more
  w.Ue(1);
  w.U(0, 1);
  w.Ue(119);    // 1920
  w.Ue(67);     // 1088
  w.U(1, 1);
  w.U(1, 1);
  w.U(1, 1);    // cropping
  w.Ue(0);
  w.Ue(0);
  w.Ue(0);
  // 68 x 16 - 8 = 1080. With the 4:2:0 crop unit of 2 rows the height would come out as 1072.
  w.Ue(8);      // bottom: 8 rows (crop unit 1 for 4:2:2 progressive)
  w.U(0, 1);
  std::vector<uint8_t> nal = w.Nal();
  h264_sps_data out{};
  ASSERT_TRUE(ICodecInterface::H264DecodeSeqParameterSet(nal.data(), static_cast<unsigned>(nal.size()), out));
  EXPECT_EQ(out.width, 1920);
  EXPECT_EQ(out.height, 1080);
  EXPECT_EQ(out.profile_idc, 122);
}

TEST(ParamSets, H265SpsFromX265Stream) {
  struct Case {
    // 180 and 100 are not multiples of 8, the smallest coding block, so the coded picture is
    // larger and the size depends on the conformance window. 720 x 1280 would show width and
    // height swapped.
    int w, h;
  } cases[] = {{176, 144}, {180, 100}, {720, 1280}};
  for (const auto& c : cases) {
    streams::VideoSpec spec;
    spec.codec = streams::VideoCodec::kH265;
    spec.width = c.w;
    spec.height = c.h;
    spec.frames = 1;
    spec.gop = 1;
    const auto& au = streams::Video(spec).at(0).data;
    int offset = -1;
    const int len =
        ICodecInterface::GetH265Sps(reinterpret_cast<const char*>(au.data()), static_cast<int>(au.size()), offset);
    ASSERT_GT(len, 0);
    std::vector<uint8_t> sps(au.begin() + offset, au.begin() + offset + len);
    // The unit type sits in bits 1 to 6 of the byte after the start code, at index 3 or 4 by the
    // code's length. 33 is an SPS, so the range must not begin at the VPS: 0x42 >> 1 is 33.
    EXPECT_EQ((sps[sps[2] == 1 ? 3 : 4] >> 1) & 0x3F, 33);
    h265_sps_data_t out{};
    ASSERT_TRUE(ICodecInterface::H265DecodeSeqParameterSet(sps.data(), static_cast<unsigned>(sps.size()), out));
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
    EXPECT_EQ(out.chroma_format_idc, 1);
  }
}

std::vector<uint8_t> Units(std::initializer_list<std::vector<uint8_t>> units) {
  std::vector<uint8_t> all;
  // Joins the units in the order given, adding nothing between them.
  for (const auto& u : units) all.insert(all.end(), u.begin(), u.end());
  return all;
}

TEST(ParamSets, FindersWalkTheUnitsInOrder) {
  const std::vector<uint8_t> aud = {0, 0, 0, 1, 0x09, 0xF0};
  const std::vector<uint8_t> sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA};
  const std::vector<uint8_t> sei = {0, 0, 1, 0x06, 0x05, 0x01, 0x80};
  const std::vector<uint8_t> pps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  const std::vector<uint8_t> idr = {0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};

  int offset = -1;
  auto buf = Units({sps, sei, pps});
  // An SEI between the SPS and the PPS is not skipped: the pair has to be adjacent.
  EXPECT_EQ(ICodecInterface::GetH264PpsSps(reinterpret_cast<const char*>(buf.data()), static_cast<int>(buf.size()),
                                           offset),
            -1);
  buf = Units({aud, sps, pps, idr});
  offset = -1;
  // Units before and after the pair are left out: the length is 9 + 8 = 17 and the offset 6, the
  // size of the delimiter.
  EXPECT_EQ(ICodecInterface::GetH264PpsSps(reinterpret_cast<const char*>(buf.data()), static_cast<int>(buf.size()),
                                           offset),
            static_cast<int>(sps.size() + pps.size()));
  EXPECT_EQ(offset, static_cast<int>(aud.size()));

  // H.265: an SPS without a VPS before it is not found.
  const std::vector<uint8_t> hsps = {0, 0, 0, 1, 0x42, 0x01, 0x01, 0x01, 0x60};
  const std::vector<uint8_t> hpps = {0, 0, 0, 1, 0x44, 0x01, 0xC1, 0x72};
  buf = Units({hsps, hpps});
  EXPECT_EQ(ICodecInterface::GetH265Sps(reinterpret_cast<const char*>(buf.data()), static_cast<int>(buf.size()), offset),
            -1);
  // Bytes before the first start code end the walk.
  buf = Units({{0x55}, aud, sps, pps});
  EXPECT_EQ(ICodecInterface::GetH264PpsSps(reinterpret_cast<const char*>(buf.data()), static_cast<int>(buf.size()),
                                           offset),
            -1);
}

// Crafted values inside otherwise well-formed parameter sets: each is
// refused rather than read into a size or a running sum.
TEST(ParamSets, H264SpsWithOutOfRangeFieldsIsRefused) {
  struct Case {
    const char* what;
    uint64_t chroma_format_idc;
    // Deltas must lie in -128 to 127. The accepted pair runs 8 + 127 = 135, then 135 - 128 = 7,
    // never reaching 0, which would end the list. In the second case 8 + 127 + 5 = 140, and adding
    // 2147483632 would pass the largest 32-bit int.
    std::vector<int64_t> deltas;  // of scaling list 0; the rest of it repeats the last scale
    bool accepted;
  } cases[] = {
      {"deltas at both ends of their range", 1, {127, -128}, true},
      {"a running scale of 140, then 2147483632", 1, {127, 5, 2147483632}, false},
      {"a running scale of 140, then -2147483647", 1, {127, 5, -2147483647}, false},
      {"delta 128", 1, {128}, false},
      {"delta -129", 1, {-129}, false},
      {"chroma_format_idc 4", 4, {1}, false},
  };
  for (const Case& c : cases) {
    BitWriter w;
    w.U(0x67, 8);
    w.U(100, 8);  // High
    w.U(0, 8);
    w.U(40, 8);
    w.Ue(0);
    // Only 0 to 3 are defined, so 4 must be refused although the rest of the set is well formed.
    w.Ue(c.chroma_format_idc);
    w.Ue(0);  // bit depths
    w.Ue(0);
    w.U(0, 1);
    w.U(1, 1);  // seq_scaling_matrix_present_flag
    w.U(1, 1);  // list 0 present
    for (int64_t d : c.deltas) w.Se(d);
    // List 0 has 16 entries. A zero delta repeats the last scale, so these keep the later fields
    // in place.
    for (size_t j = c.deltas.size(); j < 16; ++j) w.Se(0);
    for (int i = 1; i < 8; ++i) w.U(0, 1);
    w.Ue(0);
    w.Ue(2);
    w.Ue(1);
    w.U(0, 1);
    w.Ue(79);  // 1280
    w.Ue(44);  // 720
    w.U(1, 1);
    w.U(1, 1);
    w.U(0, 1);  // no cropping
    w.U(0, 1);
    std::vector<uint8_t> nal = w.Nal();
    h264_sps_data out{};
    EXPECT_EQ(ICodecInterface::H264DecodeSeqParameterSet(nal.data(), static_cast<unsigned>(nal.size()), out),
              c.accepted)
        << c.what;
    // The size fields are the same in all cases; they are checked only where the set is accepted.
    if (c.accepted) {
      EXPECT_EQ(out.width, 1280) << c.what;
      EXPECT_EQ(out.height, 720) << c.what;
    }
  }
}

TEST(ParamSets, ShortAndTruncatedInputIsRefusedWithoutCrashing) {
  // A bare start code with no unit behind it.
  uint8_t three[3] = {0, 0, 1};
  int offset = 0;
  EXPECT_EQ(ICodecInterface::GetH264PpsSps(reinterpret_cast<const char*>(three), 3, offset), -1);
  EXPECT_EQ(ICodecInterface::GetH265Sps(reinterpret_cast<const char*>(three), 3, offset), -1);
  h264_sps_data s4{};
  h265_sps_data_t s5{};
  EXPECT_FALSE(ICodecInterface::H264DecodeSeqParameterSet(three, 3, s4));
  EXPECT_FALSE(ICodecInterface::H265DecodeSeqParameterSet(three, 3, s5));

  // Every prefix of real parameter sets: no crash, H.265 refuses the short ones.
  streams::VideoSpec spec;
  spec.frames = 1;
  std::vector<uint8_t> sps = H264Sps(spec);
  // Runs from the empty prefix to the whole unit. The result is not checked, as a long enough
  // prefix may already hold all the fields that are needed. Each prefix has a buffer of its own
  // size, so memory checkers can see a read past its end.
  for (size_t n = 0; n <= sps.size(); ++n) {
    std::vector<uint8_t> cut(sps.begin(), sps.begin() + n);
    h264_sps_data out{};
    ICodecInterface::H264DecodeSeqParameterSet(cut.data(), static_cast<unsigned>(cut.size()), out);
  }
  spec.codec = streams::VideoCodec::kH265;
  const auto& au = streams::Video(spec).at(0).data;
  int off = 0;
  const int len = ICodecInterface::GetH265Sps(reinterpret_cast<const char*>(au.data()), static_cast<int>(au.size()), off);
  ASSERT_GT(len, 0);
  // At most 11 bytes, start code included. The profile and level block alone takes 12, so the
  // picture size is never reached and each prefix must be refused.
  for (int n = 0; n < 12; ++n) {
    std::vector<uint8_t> cut(au.begin() + off, au.begin() + off + n);
    h265_sps_data_t out{};
    EXPECT_FALSE(ICodecInterface::H265DecodeSeqParameterSet(cut.data(), static_cast<unsigned>(cut.size()), out)) << n;
  }
}

}  // namespace
}  // namespace codec_interface
