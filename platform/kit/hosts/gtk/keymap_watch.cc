#include "platform/kit/hosts/gtk/keymap_watch.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ui {
namespace gtk_keys {

namespace {

// Presses kept for the UI thread to find: far more than it can fall behind.
constexpr size_t kMaxRecords = 512;

struct Record {
  uint32_t time;
  unsigned keycode;
  KeySym plain;
  KeySym shifted;
};

// The ranges of the key-map changes queued before the answer to a request:
// only the events that were queued when it came (XCheckIfEvent reads on
// after them), only the watched keyboard's, and only other changes than the
// one being read (one change is told by several events of the same time).
struct PendingScan {
  int xkbEvent = 0;
  int device = 0;
  int queued = 0;
  Time time = 0;
  int visited = 0;
  std::vector<std::pair<int, int>> ranges;  // first key code, count
};

Bool ScanPending(Display*, XEvent* event, XPointer arg) {
  auto* scan = reinterpret_cast<PendingScan*>(arg);
  if (++scan->visited > scan->queued) return False;
  if (event->type != scan->xkbEvent) return False;
  const auto* xkb = reinterpret_cast<const XkbEvent*>(event);
  if (xkb->any.xkb_type == XkbMapNotify && xkb->map.device == scan->device && xkb->map.time != scan->time)
    scan->ranges.emplace_back(xkb->map.first_key_sym, xkb->map.num_key_syms);
  else if (xkb->any.xkb_type == XkbNewKeyboardNotify && xkb->new_kbd.device == scan->device &&
           xkb->new_kbd.time != scan->time)
    scan->ranges.emplace_back(0, 256);
  return False;  // nothing is taken out of the queue
}

}  // namespace

struct KeymapWatch::Impl {
  Display* display = nullptr;
  int xiOpcode = 0;
  int xkbEvent = 0;
  int device = XkbUseCoreKbd;
  int wake[2] = {-1, -1};
  std::thread thread;

  // The watch thread's view of the key map, as of the event it reads.
  int minKeycode = 8;
  std::vector<std::array<KeySym, 2>> symbols;
  std::vector<bool> known;
  std::vector<Time> readAt;  // the change each key's symbols were read for

  mutable std::mutex mu;
  std::condition_variable seen;
  bool running = false;
  bool anySeen = false;
  uint32_t latest = 0;  // server time of the last event read
  std::deque<Record> records;

  // Reads the symbols of the keys a change at server time `time` touched.
  void Refresh(int first, int count, Time time) {
    const int last = minKeycode + static_cast<int>(symbols.size()) - 1;
    if (first < minKeycode) {
      count -= minKeycode - first;
      first = minKeycode;
    }
    if (first + count - 1 > last) count = last - first + 1;
    if (count <= 0) return;
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(first), count, &per);
    PendingScan scan;
    scan.xkbEvent = xkbEvent;
    scan.device = device;
    scan.queued = XEventsQueued(display, QueuedAlready);
    scan.time = time;
    XEvent unused;
    XCheckIfEvent(display, &unused, ScanPending, reinterpret_cast<XPointer>(&scan));
    for (int i = 0; i < count; ++i) {
      const int kc = first + i;
      const size_t k = static_cast<size_t>(kc - minKeycode);
      // A later change came before the answer and touched the key: the
      // answer may be that change's. What this change was read as already
      // (another notice of it) stays; otherwise the key is unknown until
      // the later change is read.
      bool later = false;
      for (const auto& [pendingFirst, pendingCount] : scan.ranges)
        later = later || (kc >= pendingFirst && kc < pendingFirst + pendingCount);
      if (later) {
        if (!(known[k] && readAt[k] == time)) known[k] = false;
        continue;
      }
      known[k] = syms != nullptr && per > 0;
      readAt[k] = time;
      if (known[k]) symbols[k] = {syms[i * per], per > 1 ? syms[i * per + 1] : NoSymbol};
    }
    if (syms) XFree(syms);
  }

  void Note(uint32_t time) {
    std::lock_guard<std::mutex> lock(mu);
    latest = time;
    anySeen = true;
    seen.notify_all();
  }

  void OnKey(unsigned keycode, uint32_t time) {
    const long k = static_cast<long>(keycode) - minKeycode;
    std::lock_guard<std::mutex> lock(mu);
    if (k >= 0 && static_cast<size_t>(k) < symbols.size() && known[static_cast<size_t>(k)] &&
        symbols[static_cast<size_t>(k)][0] != NoSymbol) {
      records.push_back({time, keycode, symbols[static_cast<size_t>(k)][0], symbols[static_cast<size_t>(k)][1]});
      if (records.size() > kMaxRecords) records.pop_front();
    }
    latest = time;
    anySeen = true;
    seen.notify_all();
  }

  void Handle(XEvent& event) {
    if (event.type == xkbEvent) {
      const auto* xkb = reinterpret_cast<const XkbEvent*>(&event);
      if (xkb->any.xkb_type == XkbMapNotify && xkb->map.device == device) {
        if (xkb->map.changed & XkbKeySymsMask) Refresh(xkb->map.first_key_sym, xkb->map.num_key_syms, xkb->map.time);
        Note(static_cast<uint32_t>(xkb->map.time));
      } else if (xkb->any.xkb_type == XkbNewKeyboardNotify && xkb->new_kbd.device == device) {
        Refresh(minKeycode, static_cast<int>(symbols.size()), xkb->new_kbd.time);
        Note(static_cast<uint32_t>(xkb->new_kbd.time));
      }
      return;
    }
    if (event.type != GenericEvent || event.xcookie.extension != xiOpcode) return;
    if (!XGetEventData(display, &event.xcookie)) return;
    if (event.xcookie.evtype == XI_RawKeyPress || event.xcookie.evtype == XI_RawKeyRelease) {
      const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
      OnKey(static_cast<unsigned>(raw->detail), static_cast<uint32_t>(raw->time));
    }
    XFreeEventData(display, &event.xcookie);
  }

  void Run() {
    for (;;) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        Handle(event);
      }
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
    }
  }
};

KeymapWatch::KeymapWatch() : impl_(std::make_unique<Impl>()) {}

KeymapWatch::~KeymapWatch() { Stop(); }

bool KeymapWatch::Running() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->running;
}

bool KeymapWatch::Start(const char* displayName) {
  if (Running()) return true;
  Impl& m = *impl_;
  int xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
  if (!XkbLibraryVersion(&xkbMajor, &xkbMinor)) return false;
  m.display = XOpenDisplay(displayName);
  if (!m.display) return false;
  auto fail = [&m] {
    XCloseDisplay(m.display);
    m.display = nullptr;
    return false;
  };
  int event = 0, error = 0;
  if (!XQueryExtension(m.display, "XInputExtension", &m.xiOpcode, &event, &error)) return fail();
  int major = 2, minor = 0;
  if (XIQueryVersion(m.display, &major, &minor) != Success) return fail();
  int xkbOpcode = 0;
  xkbMajor = XkbMajorVersion;
  xkbMinor = XkbMinorVersion;
  if (!XkbQueryExtension(m.display, &xkbOpcode, &m.xkbEvent, &error, &xkbMajor, &xkbMinor)) return fail();
  // The core keyboard's own id: each change is told once per keyboard, and
  // only one of them may count.
  int devices = 0;
  if (XIDeviceInfo* info = XIQueryDevice(m.display, XIAllMasterDevices, &devices)) {
    for (int i = 0; i < devices; ++i)
      if (info[i].use == XIMasterKeyboard) {
        m.device = info[i].deviceid;
        break;
      }
    XIFreeDeviceInfo(info);
  }
  const unsigned long xkbMask = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
  XkbSelectEvents(m.display, XkbUseCoreKbd, xkbMask, xkbMask);
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask, XI_RawKeyPress);
  XISetMask(mask, XI_RawKeyRelease);
  XIEventMask events{XIAllMasterDevices, static_cast<int>(sizeof(mask)), mask};
  XISelectEvents(m.display, DefaultRootWindow(m.display), &events, 1);
  // The whole map as it is now; later changes come as events.
  int low = 0, high = 0;
  XDisplayKeycodes(m.display, &low, &high);
  m.minKeycode = low;
  m.symbols.assign(static_cast<size_t>(high - low + 1), {NoSymbol, NoSymbol});
  m.known.assign(m.symbols.size(), false);
  m.readAt.assign(m.symbols.size(), CurrentTime);
  m.Refresh(low, high - low + 1, CurrentTime);
  XSync(m.display, False);
  if (pipe2(m.wake, O_CLOEXEC) != 0) return fail();
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.running = true;
  }
  m.thread = std::thread([&m] {
    m.Run();
    std::lock_guard<std::mutex> lock(m.mu);
    m.running = false;
    m.seen.notify_all();
  });
  return true;
}

void KeymapWatch::Stop() {
  Impl& m = *impl_;
  if (!m.thread.joinable()) return;
  const char byte = 1;
  (void)!write(m.wake[1], &byte, 1);
  m.thread.join();
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.running = false;
    m.records.clear();
    m.seen.notify_all();
  }
  close(m.wake[0]);
  close(m.wake[1]);
  m.wake[0] = m.wake[1] = -1;
  XCloseDisplay(m.display);
  m.display = nullptr;
}

unsigned long KeymapWatch::SymbolAt(unsigned keycode, uint32_t time, bool shifted, std::chrono::milliseconds wait) {
  Impl& m = *impl_;
  std::unique_lock<std::mutex> lock(m.mu);
  if (!m.running) return 0;
  // Server times are milliseconds that wrap: "not before" by difference.
  m.seen.wait_for(lock, wait, [&] { return !m.running || (m.anySeen && static_cast<int32_t>(m.latest - time) >= 0); });
  for (auto it = m.records.rbegin(); it != m.records.rend(); ++it) {
    if (it->time != time || it->keycode != keycode) continue;
    return shifted && it->shifted != NoSymbol ? it->shifted : it->plain;
  }
  return 0;
}

}  // namespace gtk_keys
}  // namespace ui
