/*
 * Opens one capture device and carries it through run, pause, stop and close. Open matches the
 * caller's device and format against the listed ones, has that device's back end make a source,
 * and gives the source to a Session. Start, Stop and Pause post commands to that session and turn
 * a nonzero result into -1. The atomic state_ lets one Open or Close through at a time, while mu_
 * guards session_ and info_. Receivers belong to the session, so they can be added only after Open
 * has succeeded.
 */
#include "sdk/capture/capture.h"

#include <cinttypes>
#include <cstring>
#include <exception>

#include "sdk/base/base.h"
#include "sdk/capture/capture_impl.h"
#include "sdk/capture/capture_internal.h"

namespace capture {

using detail::DeviceList;
using detail::Session;

namespace {

// Compares at most 256 characters, so an array filled to the end without a terminator is not
// overrun.
bool SameText(const char (&a)[256], const char (&b)[256]) {
  return std::strncmp(a, b, sizeof(a)) == 0;
}

// The listed record of `device`: by its unique path first, then by name, so
// that a device whose name another search would extend can still be found.
int FindDevice(const DeviceList& list, const stCaptureDeviceInfo& device) {
  for (size_t i = 0; i < list.infos.size(); ++i) {
    if (SameText(list.infos[i].devicePath, device.devicePath)) return static_cast<int>(i);
  }
  // Reached only when no path matched. Of several devices with the same name, the first listed
  // wins.
  for (size_t i = 0; i < list.infos.size(); ++i) {
    if (SameText(list.infos[i].name, device.name)) return static_cast<int>(i);
  }
  return -1;
}

// The first listed format equal in value to `param`; its own capsIndex is
// not trusted.
const stCaptureParam* FindFormat(const DeviceList& list, int device, bool audio,
                                 const stCaptureParam& param) {
  // `device` must be an index from FindDevice, since params runs parallel to infos. For audio,
  // samplesPerBuffer is not compared: it is the caller's own choice, and Open takes it from the
  // caller's record.
  for (const stCaptureParam& p : list.params[static_cast<size_t>(device)]) {
    if (audio) {
      if (p.audio.channels == param.audio.channels &&
          p.audio.samplesPerSec == param.audio.samplesPerSec &&
          p.audio.bitsPerSample == param.audio.bitsPerSample &&
          detail::SameGuid(p.audio.subtype, param.audio.subtype)) {
        return &p;
      }
    } else if (p.video.width == param.video.width && p.video.height == param.video.height &&
               p.video.frameInterval == param.video.frameInterval &&
               detail::SameGuid(p.video.subtype, param.video.subtype)) {
      return &p;
    }
  }
  return nullptr;
}

}  // namespace

// A failure to construct becomes a null pointer instead of an exception. The object has to be held
// by a shared_ptr, because Open calls weak_from_this.
std::shared_ptr<ICacpInterface> ICacpInterface::Create() {
  try {
    return std::make_shared<CCapture>();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Returns 0 even when listing fails; callers judge by `count`. `devices` may be null to ask for
// the count alone. Otherwise it receives a pointer into the list itself, which the caller must not
// free, or null when the list is empty.
int ICacpInterface::GetCaptureDevices(emMEDIA_TYPE type, unsigned int& count,
                                      stCaptureDeviceInfo** devices) {
  try {
    detail::ListDevicesOnce();
  } catch (const std::exception& e) {
    // The once flag stays unset; the next call lists again.
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]Device listing failed:%s", e.what());
  }
  const DeviceList& list = detail::ListedDevices(type != 0);
  count = static_cast<unsigned int>(list.infos.size());
  if (devices != nullptr) {
    *devices = list.infos.empty() ? nullptr : const_cast<stCaptureDeviceInfo*>(list.infos.data());
  }
  return 0;
}

CCapture::~CCapture() {
  // A session left open would otherwise keep the device running.
  Close();
}

// Hands out a counted copy, so the session stays alive for the caller even if Close drops it
// meanwhile. The lock is not held while the session is used.
std::shared_ptr<Session> CCapture::CurrentSession() {
  std::lock_guard<std::mutex> lock(mu_);
  return session_;
}

// Without an open session the receiver is silently dropped, so this must follow Open, and must be
// repeated after each new Open.
void CCapture::AddNotify(std::shared_ptr<ICaptureNotify> notify) {
  if (!notify) return;
  if (auto session = CurrentSession()) session->delivery().Add(notify);
}

void CCapture::RemoveNotify(std::shared_ptr<ICaptureNotify> notify) {
  if (!notify) return;
  if (auto session = CurrentSession()) session->delivery().Remove(notify);
}

// Null until an Open succeeds. Close leaves it in place, so it then still describes the last
// device opened.
std::shared_ptr<CaptureInfo> CCapture::GetCaptureInfo() {
  std::lock_guard<std::mutex> lock(mu_);
  return info_;
}

// Only for an Open that has already claimed kOpening; it puts the state back so that a later Open
// can try again.
int CCapture::Fail() {
  state_.store(kClosed);
  return -1;
}

int CCapture::Open(emMEDIA_TYPE type, const stCaptureDeviceInfo* device,
                   const stCaptureParam* param) {
  int expected = kClosed;
  // Claims the object. A refused call returns -1 directly and not through Fail, which would mark
  // another caller's open session as closed.
  if (!state_.compare_exchange_strong(expected, kOpening)) return -1;
  const bool audio = type != 0;
  const char* kind = audio ? "audio" : "video";
  const DeviceList& list = detail::ListedDevices(audio);
  if (list.infos.empty()) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]Do not have [%s] capture device", kind);
    return Fail();
  }
  // A null device takes the same path as one that is not found.
  const int index = device != nullptr ? FindDevice(list, *device) : -1;
  if (index < 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[CAPTURE]No %s capture device was detected on your system", kind);
    return Fail();
  }
  const stCaptureParam* listed = param != nullptr ? FindFormat(list, index, audio, *param) : nullptr;
  if (listed == nullptr) {
    if (param == nullptr) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]Can not find device with param");
    } else if (audio) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]Can not find device with param[%d|%d|%d]",
                     param->audio.channels, param->audio.samplesPerSec,
                     param->audio.bitsPerSample);
    } else {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]Can not find device with param[%d|%d|%d]",
                     param->video.width, param->video.height,
                     static_cast<int>(param->video.frameInterval));
    }
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]ApplyPreferredImageSize failed");
    return Fail();
  }
  const DeviceList::Origin& origin = list.origins[static_cast<size_t>(index)];
  // The index comes from the listed record, so it fits origin.device.formats whatever the caller's
  // copy holds. `param` cannot be null from here on, as `listed` would then be null too.
  const int capsIndex = audio ? listed->audio.capsIndex : listed->video.capsIndex;
  const int samplesPerBuffer = audio ? param->audio.samplesPerBuffer : 0;
  const int captureType = audio ? listed->audio.captureType : listed->video.captureType;

  std::shared_ptr<Session> session;
  try {
    detail::OpenFailure why = detail::OpenFailure::kNone;
    int code = 0;
    std::unique_ptr<detail::Source> source = origin.backend->Open(
        audio, origin.device, origin.device.formats[static_cast<size_t>(capsIndex)],
        samplesPerBuffer, why, code);
    if (!source) {
      // kConnect ends in the default branch, the one message that carries the back end's error
      // code.
      switch (why) {
        case detail::OpenFailure::kNotFound:
          base::LogWrite(base::LOG_LEVEL_ERROR,
                         "[CAPTURE]No %s capture device was detected on your system", kind);
          break;
        case detail::OpenFailure::kFormat:
          base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]ApplyPreferredImageSize failed");
          break;
        default:
          base::LogWrite(base::LOG_LEVEL_ERROR,
                         "[CAPTURE]Failed to connect capture pin #0 to grabber.Is the capture "
                         "device being used by another application?:%d",
                         code);
          break;
      }
      return Fail();
    }
    // The delivery is given a weak reference: this object owns the session and so the delivery,
    // and a strong one back could keep all three alive for ever.
    auto delivery = std::make_shared<detail::SampleDelivery>(weak_from_this(), captureType);
    session = std::make_shared<Session>(std::move(source), std::move(delivery));
    if (!Session::Launch(session)) return Fail();
  } catch (const std::exception& e) {
    // Caught here so that the state returns to kClosed; left at kOpening, it would refuse every
    // later Open.
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]Open failed:%s", e.what());
    return Fail();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    session_ = std::move(session);
    info_ = std::make_shared<CaptureInfo>(detail::MakeCaptureInfo(audio, *listed));
  }
  // Set after session_ and info_ are in place, so whoever sees kOpen also finds the session.
  state_.store(kOpen);
  return 0;
}

int CCapture::Start() {
  std::shared_ptr<Session> session = state_.load() == kOpen ? CurrentSession() : nullptr;
  if (!session) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]Capture is not ready");
    return -1;
  }
  const int rc = session->Post(Session::Command::kRun);
  if (rc != 0) {
    // The result is printed as unsigned hex: 19 appears as 0X00000013.
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]Failed to run the filter graph:0X%08X",
                   static_cast<unsigned>(rc));
    return -1;
  }
  return 0;
}

// Unlike Start and Pause, logs nothing when there is no session, since Close calls it even on an
// object that was never opened.
int CCapture::Stop() {
  std::shared_ptr<Session> session = state_.load() == kOpen ? CurrentSession() : nullptr;
  if (!session) return -1;
  const int rc = session->Post(Session::Command::kStop);
  if (rc != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]Failed to Stop the filter graph:0X%08X",
                   static_cast<unsigned>(rc));
    return -1;
  }
  return 0;
}

int CCapture::Pause() {
  std::shared_ptr<Session> session = state_.load() == kOpen ? CurrentSession() : nullptr;
  if (!session) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]Capture is not ready");
    return -1;
  }
  const int rc = session->Post(Session::Command::kPause);
  if (rc != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]Failed to Pause the filter graph:0X%08X",
                   static_cast<unsigned>(rc));
    return -1;
  }
  return 0;
}

// Stop comes first because it works only while the state is kOpen. Its result is ignored, so a
// device that fails to stop is still closed.
void CCapture::Close() {
  Stop();
  int expected = kOpen;
  // Of several closers only one gets past this, and until the state is kClosed again a new Open is
  // refused.
  if (!state_.compare_exchange_strong(expected, kClosing)) return;
  std::shared_ptr<Session> session;
  {
    // Only the swap is done under the lock. Joining the capture thread while holding mu_ could
    // deadlock with a receiver that calls back into GetCaptureInfo or RemoveNotify.
    std::lock_guard<std::mutex> lock(mu_);
    session.swap(session_);
  }
  if (session) {
    // The thread is joined before the receivers go, so none of them is
    // called after Close returns.
    session->Shutdown();
    session->delivery().Clear();
  }
  // Dropped before the state changes, so that this object has let go of the old session before
  // another Open can begin.
  session.reset();
  state_.store(kClosed);
}

}  // namespace capture
