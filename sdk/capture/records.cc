// Subtype identifiers, the naming rule and the format rules of the listing.
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "sdk/base/base.h"
#include "sdk/capture/capture_internal.h"

namespace capture {

// The records cross the library boundary; keep their layout.
static_assert(sizeof(GUID) == 16);
// Two 4-byte fields, the 8-byte interval, the type, the 16-byte subtype and the index add up to 40
// without padding.
static_assert(sizeof(stCaptureVideoParam) == 40);
// Six 4-byte fields put the subtype at 24; the subtype and index then end the record at 44.
static_assert(sizeof(stCaptureAudioParam) == 44);
static_assert(offsetof(stCaptureVideoParam, frameInterval) == 8);
static_assert(offsetof(stCaptureVideoParam, subtype) == 20);
static_assert(offsetof(stCaptureAudioParam, subtype) == 24);
// The audio record's 44 bytes are rounded up to 48 because the video record's 64-bit field gives
// the union 8-byte alignment.
static_assert(sizeof(stCaptureParam) == 48);
static_assert(sizeof(CaptureInfo) == 16);

namespace detail {

namespace {
constexpr uint8_t kFourccTail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
}  // namespace

// The constants below are built by this function during static initialisation, so static
// initialisers in other source files must not rely on them being filled yet.
GUID FourccGuid(uint32_t fourcc) {
  GUID g{fourcc, 0x0000, 0x0010, {}};
  std::memcpy(g.Data4, kFourccTail, sizeof(kFourccTail));
  return g;
}

// The first character sits in the lowest byte: 0x59 'Y', 0x55 'U', 0x59 'Y', 0x32 '2'.
const GUID kSubtypeYUY2 = FourccGuid(0x32595559);  // 'YUY2'
const GUID kSubtypeRGB24 = {0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
const GUID kSubtypeNV12 = FourccGuid(0x3231564E);  // 'NV12'
const GUID kSubtypeH264 = FourccGuid(0x34363248);  // 'H264'
const GUID kSubtypeMJPG = FourccGuid(0x47504A4D);  // 'MJPG'
const GUID kSubtypePCM = FourccGuid(0x00000001);

bool SameGuid(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof(a.Data4)) == 0;
}

int CaptureTypeOf(const GUID& subtype) {
  if (SameGuid(subtype, kSubtypeYUY2)) return CAPTURE_TYPE_YUY2;
  if (SameGuid(subtype, kSubtypeRGB24)) return CAPTURE_TYPE_RGB24;
  if (SameGuid(subtype, kSubtypeNV12)) return CAPTURE_TYPE_NV12;
  if (SameGuid(subtype, kSubtypeH264)) return CAPTURE_TYPE_H264;
  if (SameGuid(subtype, kSubtypeMJPG)) return CAPTURE_TYPE_MJPG;
  if (SameGuid(subtype, kSubtypePCM)) return CAPTURE_TYPE_PCM;
  return CAPTURE_TYPE_UNKNOWN;
}

std::string SubtypeText(const GUID& g) {
  // The text takes 38 characters, 32 digits, 4 dashes and 2 braces, plus the terminator.
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string MakeUniqueName(const std::string& name, const std::vector<std::string>& seen,
                           int& counter) {
  for (const std::string& other : seen) {
    if (other == name) return name + "_" + std::to_string(counter++);
  }
  return name;
}

std::string FitName(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte dropped, and it exists because the text is longer than max.
  // Cutting the bytes 61 C3 A9 to 2 finds A9, a continuation byte, steps back to C3 and keeps only
  // 61.
  size_t end = max;
  // Step back over continuation bytes so that no sequence is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Code 0 stands for 8 bits but also for every width without a code, such as 24, so it does not
// prove 8-bit samples.
int SampleFormatOf(int bitsPerSample) {
  switch (bitsPerSample) {
    case 8: return 0;
    case 16: return 1;
    case 32: return 2;
    default: return 0;
  }
}

// `audio` must match the kind of record held in the union, since nothing in the record is checked.
// The sample format and rate share storage with width and height, so each branch fills only its
// own names.
CaptureInfo MakeCaptureInfo(bool audio, const stCaptureParam& param) {
  CaptureInfo info;
  if (audio) {
    info.type = param.audio.captureType;
    info.sampleFormat = SampleFormatOf(param.audio.bitsPerSample);
    info.sampleRate = param.audio.samplesPerSec;
    info.channels = param.audio.channels;
  } else {
    info.type = param.video.captureType;
    info.width = param.video.width;
    info.height = param.video.height;
    info.channels = 0;
  }
  return info;
}

bool BeginsWithSps(const unsigned char* d, int length) {
  if (d == nullptr || length < 4) return false;
  const bool three = d[0] == 0 && d[1] == 0 && d[2] == 1 && (d[3] & 0x1F) == 7;
  // Four bytes can hold only the short form; the long form reads d[4] and needs a fifth. For
  // example, 00 00 00 01 67 matches because 0x67 & 0x1F is 7.
  if (length == 4) return three;
  const bool four = d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1 && (d[4] & 0x1F) == 7;
  return four || three;
}

// Repeats are judged on the converted values a caller would see, not on the raw ones, so formats
// that differ only in detail lost by the conversion are listed once.
std::vector<stCaptureParam> VideoParamsOf(const std::vector<RawFormat>& formats) {
  std::vector<stCaptureParam> out;
  for (size_t i = 0; i < formats.size(); ++i) {
    const RawFormat& f = formats[i];
    const int32_t width = f.width;
    // A bottom-up picture of height -480 is listed as 480, so it counts as a repeat of a top-down
    // format that is otherwise equal.
    const int32_t height = f.height < 0 ? -f.height : f.height;
    // From 100 ns units to whole milliseconds: 333333 (30 fps) and 333667 (29.97 fps) both give
    // 33, so only the first of the two is listed.
    const int64_t interval = f.timePerFrame / 10000;
    bool repeat = false;
    for (const stCaptureParam& p : out) {
      if (p.video.width == width && p.video.height == height &&
          p.video.frameInterval == interval && SameGuid(p.video.subtype, f.subtype)) {
        repeat = true;
        break;
      }
    }
    if (repeat) continue;
    const std::string text = SubtypeText(f.subtype);
    const int type = CaptureTypeOf(f.subtype);
    // Unknown subtypes never enter `out`, so the repeat test cannot catch them and each occurrence
    // logs its own warning.
    if (type == CAPTURE_TYPE_UNKNOWN) {
      base::LogWrite(base::LOG_LEVEL_WARN, "[CAPTURE]Unknown subtype[%s]", text.c_str());
      continue;
    }
    stCaptureParam p;
    // Clears the whole union, including the bytes beyond the video record, so no stray stack data
    // reaches callers.
    std::memset(&p, 0, sizeof(p));
    p.video.width = width;
    p.video.height = height;
    p.video.frameInterval = interval;
    p.video.captureType = type;
    p.video.subtype = f.subtype;
    // The index counts positions in `formats`, not in `out`: if the second of three formats is
    // dropped, the third is out[1] but keeps capsIndex 2. This is what leads back to the back
    // end's own format.
    p.video.capsIndex = static_cast<int32_t>(i);
    out.push_back(p);
    base::LogWrite(base::LOG_LEVEL_DEBUG, "[CAPTURE][%d][%d*%d][%" PRId64 "][%d][%s]",
                   static_cast<int>(i), width, height, interval, type, text.c_str());
  }
  return out;
}

// Works like VideoParamsOf but compares the values unconverted, and drops unknown subtypes without
// a log line. The byte rate is part of the comparison, so formats differing only there are both
// listed.
std::vector<stCaptureParam> AudioParamsOf(const std::vector<RawFormat>& formats) {
  std::vector<stCaptureParam> out;
  for (size_t i = 0; i < formats.size(); ++i) {
    const RawFormat& f = formats[i];
    bool repeat = false;
    for (const stCaptureParam& p : out) {
      if (p.audio.channels == f.channels && p.audio.samplesPerSec == f.samplesPerSec &&
          p.audio.avgBytesPerSec == f.avgBytesPerSec &&
          p.audio.bitsPerSample == f.bitsPerSample && SameGuid(p.audio.subtype, f.subtype)) {
        repeat = true;
        break;
      }
    }
    if (repeat) continue;
    const int type = CaptureTypeOf(f.subtype);
    if (type == CAPTURE_TYPE_UNKNOWN) continue;
    stCaptureParam p;
    std::memset(&p, 0, sizeof(p));
    p.audio.channels = f.channels;
    p.audio.samplesPerSec = f.samplesPerSec;
    p.audio.avgBytesPerSec = f.avgBytesPerSec;
    p.audio.bitsPerSample = f.bitsPerSample;
    p.audio.samplesPerBuffer = 0;
    p.audio.captureType = type;
    p.audio.subtype = f.subtype;
    p.audio.capsIndex = static_cast<int32_t>(i);
    out.push_back(p);
    // Bytes in one sample across all channels, 4 for 16-bit stereo; computed only for the log
    // line, as the record has no field for it.
    const int blockAlign = f.channels * (f.bitsPerSample / 8);
    base::LogWrite(base::LOG_LEVEL_DEBUG, "[CAPTURE]audio param:%d|%d|%d|%d|%d|%d|%d|%s", 1,
                   f.channels, f.samplesPerSec, f.avgBytesPerSec, blockAlign, f.bitsPerSample, 0,
                   SubtypeText(f.subtype).c_str());
  }
  return out;
}

}  // namespace detail
}  // namespace capture
