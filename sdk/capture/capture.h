// Public interface of the capture library: lists the PC's cameras and
// microphones with the formats each offers, and captures one device per
// capture object, handing every captured buffer to the receivers the caller
// registers.
//
// Use: GetCaptureDevices lists the devices (once per process; later calls
// return the same list), Create makes a capture object, Open picks one listed
// device and one of its listed formats, AddNotify registers receivers (after
// every successful Open), Start runs the capture, Stop halts it, Close ends
// the session. Results are 0 on success and -1 on failure; no exception
// leaves the library. Every log line starts with "[CAPTURE]".
//
// Threads: Open, Close, Start, Stop and Pause run on the caller's thread and
// one object's calls must be serialised by the caller. Each open session has
// one capture thread ("Capture") that talks to the device and calls the
// receivers. Start, Stop, Pause and Close hand their work to that thread and
// wait for it, so once Stop or Close has returned no receiver call of that
// session is running or will come; do not call them while holding a lock
// that a receiver takes. A receiver may call AddNotify, RemoveNotify, Stop,
// Pause or Close from inside its callback.
//
// Devices: cameras through Video4Linux2 and microphones through PortAudio.
// With VANTORIX_CAPTURE_VIRTUAL=1 in the environment at the first listing,
// a virtual test-pattern camera ("lavfi:testsrc2") and a virtual sine
// microphone ("lavfi:sine") join the lists, for tests and machines without
// devices.
//
// Lifetime: the capture thread holds the capture object only weakly. A
// capture object whose last reference is dropped without Close closes its
// session in its destructor, which stops the device and releases the
// receivers.
#pragma once

#include <cstdint>
#include <memory>

#define CAPTURE_API __attribute__((visibility("default")))

namespace capture {

// Kind of device. Every operation tests only for zero: 0 selects video, any
// other value selects audio.
enum emMEDIA_TYPE : int {
  MEDIA_TYPE_VIDEO = 0,  // camera
  MEDIA_TYPE_AUDIO = 1,  // microphone
};

// Format of the captured buffers. 1 to 5 are video kinds, 6 is an audio kind.
// Formats of any other kind are never listed.
enum emCAPTURE_TYPE : int {
  CAPTURE_TYPE_UNKNOWN = 0,
  CAPTURE_TYPE_YUY2 = 1,   // packed 4:2:2, Y0 U Y1 V
  CAPTURE_TYPE_RGB24 = 2,  // 3 bytes a pixel
  CAPTURE_TYPE_NV12 = 3,   // Y plane, then interleaved U V plane
  CAPTURE_TYPE_H264 = 4,   // Annex B access units
  CAPTURE_TYPE_MJPG = 5,   // one JPEG picture a buffer
  CAPTURE_TYPE_PCM = 6,    // interleaved integer samples
};

// A media subtype, in the registry layout. Known subtypes are the FOURCC
// form {XXXXXXXX-0000-0010-8000-00AA00389B71} of YUY2, NV12, MJPG, H264, PCM
// (00000001) and the fixed RGB24 identifier.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

// Video layout of a format record.
struct stCaptureVideoParam {
  int32_t width;          // pixels
  int32_t height;         // pixels, always positive
  int64_t frameInterval;  // average time a frame in ms, truncated (30 fps: 33)
  int32_t captureType;    // emCAPTURE_TYPE of the subtype
  GUID subtype;
  int32_t capsIndex;  // index of this format in the device's own format list
};

// Audio layout of a format record.
struct stCaptureAudioParam {
  int32_t channels;
  int32_t samplesPerSec;  // Hz
  int32_t avgBytesPerSec;
  int32_t bitsPerSample;
  // 0 in every listed record. A caller that wants buffers of a given length
  // sets it to the number of samples a channel in one buffer before Open.
  int32_t samplesPerBuffer;
  int32_t captureType;  // emCAPTURE_TYPE of the subtype
  GUID subtype;
  int32_t capsIndex;
};

// One format of a device: video and audio records share one array type and
// one record size. A caller picks a listed record (and may change
// samplesPerBuffer in an audio record) and passes it to Open.
union stCaptureParam {
  stCaptureVideoParam video;
  stCaptureAudioParam audio;
};

// One listed device. The records and their params stay valid and unchanged
// for the rest of the process; callers must not write through them.
struct stCaptureDeviceInfo {
  char devicePath[256];  // unique id of the device, UTF-8, zero-terminated
  char name[256];        // friendly name, UTF-8, unique among the kind's devices
  uint32_t paramCount;
  stCaptureParam* params;  // the device's formats, in the device's order
};

// Format of the buffers an open session delivers.
//   video: type, width, height, channels 0
//   audio: type, sampleFormat (0: 8 bits, 1: 16 bits, 2: 32 bits; other
//          widths leave 0), sampleRate (Hz), channels
struct CaptureInfo {
  int32_t type = 0;
  union {
    int32_t width = 0;
    int32_t sampleFormat;
  };
  union {
    int32_t height = 0;
    int32_t sampleRate;
  };
  int32_t channels = 0;
};

class ICacpInterface;

// Receiver of captured buffers; callers implement it.
class CAPTURE_API ICaptureNotify {
 public:
  virtual ~ICaptureNotify() = default;
  // Called on the session's capture thread once for every captured buffer.
  // `capture` is the object that produced it; `data` holds `length` bytes
  // that stay valid only during the call (copy what you keep). The format
  // is the capture object's GetCaptureInfo. A raw picture is one whole
  // picture, an H.264 session's first buffer begins with a sequence
  // parameter set, PCM buffers are interleaved samples.
  virtual void OnCaptureData(std::shared_ptr<ICacpInterface> capture, unsigned char* data,
                             int length) = 0;
};

class CAPTURE_API ICapture {
 public:
  virtual ~ICapture() = default;
};

class CAPTURE_API ICacpInterface : public ICapture {
 public:
  // A new capture object in the closed state.
  static std::shared_ptr<ICacpInterface> Create();
  // Lists both kinds of device on the first call in the process (concurrent
  // first callers wait for it); every call sets `count` to the number of
  // listed devices of the kind and `*devices` to the first record (null when
  // there is none). Always returns 0: a device that could not be listed is
  // only missing. Devices plugged in later are not seen.
  static int GetCaptureDevices(emMEDIA_TYPE type, unsigned int& count,
                               stCaptureDeviceInfo** devices);

  // Adds a receiver to the open session unless it is already there. Does
  // nothing when no session is open: receivers belong to one session and are
  // dropped by Close.
  virtual void AddNotify(std::shared_ptr<ICaptureNotify> notify) = 0;
  // Removes the receiver from the open session; it may still get the buffer
  // being delivered at that moment.
  virtual void RemoveNotify(std::shared_ptr<ICaptureNotify> notify) = 0;
  // Format of the last successfully opened session; null before the first.
  virtual std::shared_ptr<CaptureInfo> GetCaptureInfo() = 0;
  // Opens `device` (a listed record of the same kind, found again by its
  // devicePath, else by its name) with `param` (one of its listed formats,
  // found again by value). The session starts stopped. -1 on any failure,
  // and the object stays closed; also -1 when a session is already open.
  virtual int Open(emMEDIA_TYPE type, const stCaptureDeviceInfo* device,
                   const stCaptureParam* param) = 0;
  // Stops and ends the session, dropping its receivers. Nothing when closed.
  virtual void Close() = 0;
  // Runs the capture. 0 also when already running; -1 when not open.
  virtual int Start() = 0;
  // Halts the capture; Start runs the same session again. -1 when not open.
  virtual int Stop() = 0;
  virtual ~ICacpInterface() = default;
};

}  // namespace capture
