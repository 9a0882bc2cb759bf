// Internals of the capture library: subtype identifiers, the naming and
// format rules of the listing, the back-end interface and the process-wide
// device lists. Not part of the library's interface; the tests include it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/capture/capture.h"

namespace capture {
namespace detail {

// Subtypes with a capture type.
extern const GUID kSubtypeYUY2;
extern const GUID kSubtypeRGB24;
extern const GUID kSubtypeNV12;
extern const GUID kSubtypeH264;
extern const GUID kSubtypeMJPG;
extern const GUID kSubtypePCM;

bool SameGuid(const GUID& a, const GUID& b);
// {XXXXXXXX-0000-0010-8000-00AA00389B71} with the FOURCC in Data1.
GUID FourccGuid(uint32_t fourcc);
// The capture type of a subtype by exact comparison; 0 for any other.
int CaptureTypeOf(const GUID& subtype);
// Braced upper-case registry form, such as
// {32595559-0000-0010-8000-00AA00389B71}.
std::string SubtypeText(const GUID& subtype);

// Returns `name` unchanged when no entry of `seen` equals it byte for byte;
// otherwise `name` + "_" + counter, and the counter goes up by one.
std::string MakeUniqueName(const std::string& name, const std::vector<std::string>& seen,
                           int& counter);
// Cuts a text to at most `max` bytes without splitting a UTF-8 sequence.
std::string FitName(const std::string& text, size_t max = 255);

// Sample-format code of CaptureInfo for a sample width.
int SampleFormatOf(int bitsPerSample);
// The CaptureInfo of a session opened with a listed record.
CaptureInfo MakeCaptureInfo(bool audio, const stCaptureParam& param);

// True when a buffer begins with an Annex B start code and a sequence
// parameter set: 00 00 00 01 then a byte whose low five bits are 7 (5 bytes
// or more), or 00 00 01 then such a byte (4 bytes or more).
bool BeginsWithSps(const unsigned char* data, int length);

// One format as a back end offers it. `native`, `rateNum` and `rateDen` are
// the back end's own terms, used when the format is applied again.
struct RawFormat {
  GUID subtype{};
  // Video. A negative height marks a bottom-up picture.
  int32_t width = 0;
  int32_t height = 0;
  int64_t timePerFrame = 0;  // 100 ns units
  // Audio.
  int32_t channels = 0;
  int32_t samplesPerSec = 0;
  int32_t avgBytesPerSec = 0;
  int32_t bitsPerSample = 0;
  // Back end's own.
  uint32_t native = 0;
  uint32_t rateNum = 0;  // time a frame = rateNum / rateDen seconds
  uint32_t rateDen = 0;
};

// One device as a back end finds it.
struct RawDevice {
  std::string path;  // unique among all devices of the kind
  std::string name;  // friendly name as the device gives it
  bool formatsRead = true;  // false: the device's formats could not be read
  std::vector<RawFormat> formats;  // index = capsIndex
};

// Listed records from a back end's formats: drops formats whose subtype has
// no capture type (a video one with a warning line) and repeats of an
// earlier record, keeping the first's capsIndex.
std::vector<stCaptureParam> VideoParamsOf(const std::vector<RawFormat>& formats);
std::vector<stCaptureParam> AudioParamsOf(const std::vector<RawFormat>& formats);

// An opened device, driven by one capture thread at a time: Start, Stop and
// Read are called only by the thread that owns the session; Wake from any.
class Source {
 public:
  virtual ~Source() = default;
  // 0, or a non-zero error code for the log line.
  virtual int Start() = 0;
  virtual int Stop() = 0;
  // Waits for the next buffer while started. 1: `*data` holds `*length`
  // bytes, valid until the next Read, Stop or the end of the source;
  // 0: woken or nothing yet; negative: the device failed.
  virtual int Read(unsigned char** data, int* length) = 0;
  // Makes a waiting (or the next) Read return 0 soon. Any thread.
  virtual void Wake() = 0;
};

enum class OpenFailure {
  kNone,
  kNotFound,  // the device is gone
  kFormat,    // the format could not be applied
  kConnect,   // the device could not be opened or prepared
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::vector<RawDevice> List(bool audio) = 0;
  // Opens `device` with `format` (one of device.formats). For audio,
  // `samplesPerBuffer` > 0 asks for buffers of that many samples a channel.
  // On failure returns null, sets `why` and `code` (an error code for the
  // log line) and has logged what went wrong in its own terms.
  virtual std::unique_ptr<Source> Open(bool audio, const RawDevice& device,
                                       const RawFormat& format, int samplesPerBuffer,
                                       OpenFailure& why, int& code) = 0;
};

// The back ends; process-wide, never destroyed. The first call loads them
// (see backends_module.h); null when they could not be loaded.
Backend* V4l2Backend();
Backend* PortAudioBackend();
Backend* LavfiBackend();

// Whether the virtual devices join the listing: VANTORIX_CAPTURE_VIRTUAL=1.
bool VirtualDevicesWanted();

// A listed kind: the records handed to callers, the arrays their params
// point into, and for each record the back end and device it came from.
struct DeviceList {
  std::vector<stCaptureDeviceInfo> infos;
  std::vector<std::vector<stCaptureParam>> params;
  struct Origin {
    Backend* backend;
    RawDevice device;
  };
  std::vector<Origin> origins;
};

// Lists one kind over the given back ends, in order, with the unique-name
// rule and the format rules, logging as it goes.
std::unique_ptr<DeviceList> BuildDeviceList(bool audio, const std::vector<Backend*>& backends);

// Runs the process-wide listing once; a listing that throws is tried again
// by the next call.
void ListDevicesOnce();
// The process-wide list of a kind; empty before ListDevicesOnce.
const DeviceList& ListedDevices(bool audio);

}  // namespace detail
}  // namespace capture
