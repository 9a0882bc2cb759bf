// The process-wide device lists, filled once by the first
// GetCaptureDevices call.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "sdk/base/base.h"
#include "sdk/capture/capture_internal.h"

namespace capture {
namespace detail {

namespace {

// Written once by the listing, then only read; never freed, because capture
// threads may still read them while static destructors run.
std::atomic<DeviceList*> g_video{nullptr};
std::atomic<DeviceList*> g_audio{nullptr};
std::once_flag g_listed;

// The cut at 255 bytes ignores UTF-8 boundaries, so callers pass text that already fits: a path
// checked for length or a name from ListedName.
void CopyText(char (&out)[256], const std::string& text) {
  const size_t n = text.size() < sizeof(out) - 1 ? text.size() : sizeof(out) - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// The unique name, cut to fit the record without losing its suffix.
std::string ListedName(const std::string& raw, const std::vector<std::string>& seen,
                       int& counter) {
  // Cutting comes before the comparison, so two long names that differ only beyond the cut count
  // as repeats and the second gets a suffix.
  const std::string base = FitName(raw);
  std::string name = MakeUniqueName(base, seen, counter);
  if (name.size() > 255) {
    // With a 255-byte base and the suffix "_1", the base is cut again to 253 bytes, so the result
    // fills exactly 255.
    const std::string suffix = name.substr(base.size());
    name = FitName(base, 255 - suffix.size()) + suffix;
  }
  return name;
}

}  // namespace

bool VirtualDevicesWanted() {
  const char* v = std::getenv("VANTORIX_CAPTURE_VIRTUAL");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

std::unique_ptr<DeviceList> BuildDeviceList(bool audio, const std::vector<Backend*>& backends) {
  auto list = std::make_unique<DeviceList>();
  const char* kind = audio ? "mic" : "camera";
  // One counter serves all names and back ends of the kind: three devices called "Cam" become
  // "Cam", "Cam_1" and "Cam_2", and a later repeat of "Mic" becomes "Mic_3".
  int counter = 1;
  std::vector<std::string> listedNames;
  for (Backend* backend : backends) {
    if (backend == nullptr) continue;  // not loaded (logged once)
    for (RawDevice& raw : backend->List(audio)) {
      if (raw.path.empty() || raw.path.size() > 255) {
        // An id that does not fit the record could not be found again.
        base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]Device id of %zu bytes left out",
                       raw.path.size());
        continue;
      }
      // The name is drawn before the formats are checked, so a skipped device with a repeated name
      // still uses up a counter value, though its name is not remembered.
      const std::string name = ListedName(raw.name, listedNames, counter);
      if (!raw.formatsRead) {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]GetParam failed");
        continue;
      }
      std::vector<stCaptureParam> params =
          audio ? AudioParamsOf(raw.formats) : VideoParamsOf(raw.formats);
      stCaptureDeviceInfo info;
      std::memset(&info, 0, sizeof(info));
      CopyText(info.devicePath, raw.path);
      CopyText(info.name, name);
      info.paramCount = static_cast<uint32_t>(params.size());
      list->infos.push_back(info);
      list->params.push_back(std::move(params));
      // The three arrays grow together, so one index finds a device's record, params and origin.
      // raw is moved last because its path and formats are read above.
      list->origins.push_back({backend, std::move(raw)});
      listedNames.push_back(name);
      base::LogWrite(base::LOG_LEVEL_INFO, "[CAPTURE][%s] name:%s", kind, name.c_str());
    }
  }
  // Pointers are taken once every array is complete; resizing a params array after this could
  // leave its record pointing at freed memory. A device without formats gets null and a count of
  // 0.
  for (size_t i = 0; i < list->infos.size(); ++i) {
    list->infos[i].params = list->params[i].empty() ? nullptr : list->params[i].data();
  }
  if (list->infos.empty()) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]CreateClassEnumerator for[%s] failed[%d]",
                   kind, 1);
  }
  return list;
}

void ListDevicesOnce() {
  std::call_once(g_listed, [] {
    const bool virt = VirtualDevicesWanted();
    std::vector<Backend*> video{V4l2Backend()};
    std::vector<Backend*> audio{PortAudioBackend()};
    if (virt) {
      video.push_back(LavfiBackend());
      audio.push_back(LavfiBackend());
    }
    // Both lists are built before either is published, so if one throws, neither global is set and
    // the next call starts afresh.
    std::unique_ptr<DeviceList> v = BuildDeviceList(false, video);
    std::unique_ptr<DeviceList> a = BuildDeviceList(true, audio);
    g_video.store(v.release(), std::memory_order_release);
    // The release store pairs with the acquire load in ListedDevices, so a thread that sees the
    // pointer also sees the finished records.
    g_audio.store(a.release(), std::memory_order_release);
  });
}

const DeviceList& ListedDevices(bool audio) {
  // Allocated once and never freed, so the returned reference stays valid even while static
  // destructors run.
  static const DeviceList* const kEmpty = new DeviceList();
  const DeviceList* list = (audio ? g_audio : g_video).load(std::memory_order_acquire);
  return list != nullptr ? *list : *kEmpty;
}

}  // namespace detail
}  // namespace capture
