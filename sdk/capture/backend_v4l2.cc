// Cameras through Video4Linux2, by way of libv4l2 (which adds converted
// formats for cameras whose own formats few programs read). Each capture
// node /dev/videoN is one device; its formats are every pixel format, frame
// size and frame interval it enumerates, in that order. Capture streams
// through memory-mapped buffers; an eventfd wakes a waiting read.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <linux/videodev2.h>
#include <libv4l2.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "sdk/base/base.h"
#include "sdk/capture/backends_module.h"

namespace capture {
namespace detail {

namespace {

// Retries while a signal interrupts the call, so callers see only real results. On failure errno
// is left as the call set it, and callers read it straight afterwards.
int Ioctl(int fd, unsigned long request, void* arg) {
  int rc;
  do {
    rc = v4l2_ioctl(fd, request, arg);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Two pixel formats, MJPEG and JPEG, map to one subtype, so a subtype cannot be turned back into a
// fourcc. That is why AddFormat also keeps the fourcc in `native`, which Make uses to set the
// format.
GUID SubtypeOfFourcc(uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV: return kSubtypeYUY2;
    case V4L2_PIX_FMT_RGB24: return kSubtypeRGB24;
    case V4L2_PIX_FMT_NV12: return kSubtypeNV12;
    case V4L2_PIX_FMT_H264: return kSubtypeH264;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return kSubtypeMJPG;
    default: return FourccGuid(fourcc);
  }
}

// /dev/videoN paths in the order of N.
std::vector<std::string> CaptureNodes() {
  // The number is the sort key because readdir gives no useful order and text order would put
  // video10 before video2.
  std::vector<std::pair<int, std::string>> nodes;
  if (DIR* dir = opendir("/dev")) {
    while (dirent* e = readdir(dir)) {
      const char* n = e->d_name;
      if (std::strncmp(n, "video", 5) != 0 || n[5] == '\0') continue;
      // At least one digit and nothing else may follow "video": "video0" passes, "video" and
      // "video0a" do not.
      bool digits = true;
      for (const char* p = n + 5; *p != '\0'; ++p) digits = digits && *p >= '0' && *p <= '9';
      if (!digits) continue;
      nodes.emplace_back(std::atoi(n + 5), std::string("/dev/") + n);
    }
    closedir(dir);
  }
  std::sort(nodes.begin(), nodes.end());
  std::vector<std::string> out;
  for (auto& n : nodes) out.push_back(std::move(n.second));
  return out;
}

// The interval num/den is in seconds and is stored in ten-millionths of a second: 1/30 gives
// 10000000 * 1 / 30 = 333333. That division truncates, so the exact fraction is kept beside it for
// Make to hand back to the driver. A zero denominator means no rate is known and gives 0.
void AddFormat(std::vector<RawFormat>& out, uint32_t fourcc, uint32_t w, uint32_t h,
               uint32_t num, uint32_t den) {
  RawFormat f;
  f.subtype = SubtypeOfFourcc(fourcc);
  f.width = static_cast<int32_t>(w);
  f.height = static_cast<int32_t>(h);
  f.timePerFrame = den != 0 ? static_cast<int64_t>(10000000LL * num / den) : 0;
  f.native = fourcc;
  f.rateNum = num;
  f.rateDen = den;
  out.push_back(f);
}

// The first query, at index 0, only finds out which kind of answer the driver gives; the discrete
// loop below then asks for index 0 again.
void AddIntervals(int fd, std::vector<RawFormat>& out, uint32_t fourcc, uint32_t w, uint32_t h) {
  v4l2_frmivalenum iv;
  std::memset(&iv, 0, sizeof(iv));
  iv.pixel_format = fourcc;
  iv.width = w;
  iv.height = h;
  if (Ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) < 0) {
    AddFormat(out, fourcc, w, h, 0, 0);  // the driver names no rate
    return;
  }
  if (iv.type != V4L2_FRMIVAL_TYPE_DISCRETE) {
    // A range: offer its fastest and slowest ends.
    AddFormat(out, fourcc, w, h, iv.stepwise.min.numerator, iv.stepwise.min.denominator);
    AddFormat(out, fourcc, w, h, iv.stepwise.max.numerator, iv.stepwise.max.denominator);
    return;
  }
  // The driver ends its list by failing the call; the bound stops a driver that never does.
  for (uint32_t i = 0; i < 64; ++i) {
    iv.index = i;
    if (Ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) < 0) break;
    AddFormat(out, fourcc, w, h, iv.discrete.numerator, iv.discrete.denominator);
  }
}

// False when the format list itself cannot be read.
bool ReadFormats(int fd, std::vector<RawFormat>& out) {
  for (uint32_t fi = 0; fi < 64; ++fi) {
    v4l2_fmtdesc desc;
    std::memset(&desc, 0, sizeof(desc));
    desc.index = fi;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(fd, VIDIOC_ENUM_FMT, &desc) < 0) {
      // A failure after the first format just ends the list. At index 0, EINVAL means the list is
      // empty, which still counts as read; another error there means it could not be read.
      return fi > 0 || errno == EINVAL;
    }
    v4l2_frmsizeenum size;
    std::memset(&size, 0, sizeof(size));
    size.pixel_format = desc.pixelformat;
    // A format whose frame sizes cannot be enumerated is left out of the listing.
    if (Ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) continue;
    // A range of sizes is offered as its two ends, largest first, each with its own intervals.
    if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) {
      AddIntervals(fd, out, desc.pixelformat, size.stepwise.max_width, size.stepwise.max_height);
      AddIntervals(fd, out, desc.pixelformat, size.stepwise.min_width, size.stepwise.min_height);
      continue;
    }
    for (uint32_t si = 0; si < 256; ++si) {
      size.index = si;
      if (Ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) break;
      AddIntervals(fd, out, desc.pixelformat, size.discrete.width, size.discrete.height);
    }
  }
  return true;
}

// Opens a node that captures video; -1 for other nodes (metadata, output).
int OpenCaptureNode(const std::string& path, std::string* card) {
  // Non-blocking, so taking a buffer never stalls; the waiting is done by poll in Read, which Wake
  // can interrupt.
  const int fd = v4l2_open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  v4l2_capability cap;
  std::memset(&cap, 0, sizeof(cap));
  if (Ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) {
    v4l2_close(fd);
    return -1;
  }
  // `capabilities` covers the whole physical device, `device_caps` only this node. Without the
  // choice, a camera's metadata node could pass for a capture node.
  const uint32_t caps =
      (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
  if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (caps & V4L2_CAP_STREAMING) == 0) {
    v4l2_close(fd);
    return -1;
  }
  // `card` is a fixed-size array, so the copy is bounded by its size. Make passes null because it
  // does not need the name.
  if (card != nullptr) {
    *card = std::string(reinterpret_cast<const char*>(cap.card),
                        strnlen(reinterpret_cast<const char*>(cap.card), sizeof(cap.card)));
  }
  return fd;
}

// Owns the device, its mapped buffers and the eventfd. Start queues all buffers; each Read then
// lends at most one to the caller and gives it back at the next Read, with held_ recording which
// one is out.
class V4l2Source final : public Source {
 public:
  // Also cleans up after a Make that failed halfway, so each step checks what was really set up.
  // The order matters: streaming ends first, then the mappings go, and only then is the driver
  // asked to free the buffers (a count of 0), since it may refuse while they are still mapped.
  ~V4l2Source() override {
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      Ioctl(fd_, VIDIOC_STREAMOFF, &type);
    }
    for (const Buffer& b : buffers_) v4l2_munmap(b.start, b.length);
    if (fd_ >= 0) {
      v4l2_requestbuffers req;
      std::memset(&req, 0, sizeof(req));
      req.count = 0;
      req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      req.memory = V4L2_MEMORY_MMAP;
      Ioctl(fd_, VIDIOC_REQBUFS, &req);
      v4l2_close(fd_);
    }
    if (wake_ >= 0) close(wake_);
  }

  // On failure returns null with the reason in `why` and an error number in `code`; the destructor
  // of `s` undoes the steps already taken.
  static std::unique_ptr<V4l2Source> Make(const std::string& path, const RawFormat& f,
                                          OpenFailure& why, int& code) {
    auto s = std::unique_ptr<V4l2Source>(new V4l2Source());
    s->fd_ = OpenCaptureNode(path, nullptr);
    if (s->fd_ < 0) {
      code = errno;
      // A busy or forbidden node does exist, so it is reported as a connection failure rather than
      // as a missing device.
      why = (code == EBUSY || code == EACCES) ? OpenFailure::kConnect : OpenFailure::kNotFound;
      return nullptr;
    }
    const std::string text = SubtypeText(f.subtype);
    v4l2_format fmt;
    std::memset(&fmt, 0, sizeof(fmt));
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = static_cast<uint32_t>(f.width);
    // A negative height counts by its magnitude: -480 asks for 480 lines.
    fmt.fmt.pix.height = static_cast<uint32_t>(f.height < 0 ? -f.height : f.height);
    fmt.fmt.pix.pixelformat = f.native;
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    // Used for the log line only, in milliseconds: 333333 / 10000 = 33.
    const int64_t interval = f.timePerFrame / 10000;
    const int set = Ioctl(s->fd_, VIDIOC_S_FMT, &fmt);
    // Saved at once, because logging may change errno before it is reported.
    const int setError = set < 0 ? errno : 0;
    // The call can succeed and still change the request, writing what it chose into `fmt`. Asking
    // for 1280x720 and getting 640x480 is therefore a failure too, with code 0.
    if (set < 0 ||
        fmt.fmt.pix.width != static_cast<uint32_t>(f.width) ||
        fmt.fmt.pix.height != static_cast<uint32_t>(f.height < 0 ? -f.height : f.height) ||
        fmt.fmt.pix.pixelformat != f.native) {
      // The driver would give another format than the one listed.
      base::LogWrite(base::LOG_LEVEL_ERROR, "[CAPTURE]SetFormat [%d*%d][%" PRId64 "][%s] failed",
                     f.width, f.height, interval, text.c_str());
      why = setError == EBUSY ? OpenFailure::kConnect : OpenFailure::kFormat;
      code = setError;
      return nullptr;
    }
    // A zero denominator marks a format listed without a rate; the driver's own rate is then left
    // alone.
    if (f.rateDen != 0) {
      v4l2_streamparm parm;
      std::memset(&parm, 0, sizeof(parm));
      parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      parm.parm.capture.timeperframe.numerator = f.rateNum;
      parm.parm.capture.timeperframe.denominator = f.rateDen;
      if (Ioctl(s->fd_, VIDIOC_S_PARM, &parm) < 0) {
        // Some drivers have a fixed rate; the size and format still hold.
        base::LogWrite(base::LOG_LEVEL_WARN, "[CAPTURE]Frame interval [%u/%u] not applied:%d",
                       f.rateNum, f.rateDen, errno);
      }
    }
    v4l2_requestbuffers req;
    std::memset(&req, 0, sizeof(req));
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // The driver may grant another number than 4 and writes it into req.count, which the loop
    // below follows. Two is the least that works: one can be with the reader while the driver
    // fills the other.
    if (Ioctl(s->fd_, VIDIOC_REQBUFS, &req) < 0 || req.count < 2) {
      why = OpenFailure::kConnect;
      code = errno;
      return nullptr;
    }
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer buf;
      std::memset(&buf, 0, sizeof(buf));
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (Ioctl(s->fd_, VIDIOC_QUERYBUF, &buf) < 0) {
        why = OpenFailure::kConnect;
        code = errno;
        return nullptr;
      }
      void* start = v4l2_mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd_,
                              buf.m.offset);
      if (start == MAP_FAILED) {
        why = OpenFailure::kConnect;
        code = errno;
        return nullptr;
      }
      // Added only once mapped, so the destructor unmaps nothing else. Position i holds the
      // driver's buffer i, which Read relies on when it looks up a frame by index.
      s->buffers_.push_back({start, buf.length});
    }
    // Non-blocking, so that draining it in Read cannot hang when the count is already zero.
    s->wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->wake_ < 0) {
      why = OpenFailure::kConnect;
      code = errno;
      return nullptr;
    }
    return s;
  }

  // Hands every buffer to the driver before streaming begins. This works again after Stop, which
  // takes them all back. Returns 0 or a positive errno.
  int Start() override {
    for (uint32_t i = 0; i < buffers_.size(); ++i) {
      v4l2_buffer buf;
      std::memset(&buf, 0, sizeof(buf));
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (Ioctl(fd_, VIDIOC_QBUF, &buf) < 0) return errno;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(fd_, VIDIOC_STREAMON, &type) < 0) return errno;
    streaming_ = true;
    // All buffers are with the driver now, so the first Read must not queue one again.
    held_ = -1;
    return 0;
  }

  // Harmless when not streaming. Clearing held_ keeps a later Read from returning a buffer that
  // Stop has already taken back.
  int Stop() override {
    if (!streaming_) return 0;
    streaming_ = false;
    held_ = -1;
    // Stopping the stream takes back every buffer, queued or not.
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return Ioctl(fd_, VIDIOC_STREAMOFF, &type) < 0 ? errno : 0;
  }

  // Returns 1 with a frame, 0 when there is none this time (timeout, wake-up, skipped frame) and a
  // negative errno on failure. `data` points into the mapped buffer without a copy, so it is good
  // only until the next Read or Stop.
  int Read(unsigned char** data, int* length) override {
    if (held_ >= 0) {
      v4l2_buffer buf;
      std::memset(&buf, 0, sizeof(buf));
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = static_cast<uint32_t>(held_);
      // Cleared before the call, so a failure does not make the next Read queue the same buffer
      // again.
      held_ = -1;
      if (Ioctl(fd_, VIDIOC_QBUF, &buf) < 0) return -errno;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int n = poll(fds, 2, 1000);
    if (n < 0) return errno == EINTR ? 0 : -errno;
    // A wake-up goes before a frame that is ready as well; the frame stays with the driver for the
    // next Read. One read resets the counter, so several wake-ups count as one.
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t count;
      if (read(wake_, &count, sizeof(count)) < 0) {
        // Nothing to drain: another read took it.
      }
      return 0;
    }
    if (n == 0) return 0;
    // An error with no frame ready is reported as a lost device. If a frame is ready too, it is
    // still taken first.
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
        (fds[0].revents & POLLIN) == 0) {
      return -ENODEV;
    }
    v4l2_buffer buf;
    std::memset(&buf, 0, sizeof(buf));
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (Ioctl(fd_, VIDIOC_DQBUF, &buf) < 0) {
      return errno == EAGAIN ? 0 : -errno;
    }
    // Recorded before the checks below, so that a skipped frame's buffer also goes back at the
    // next Read. Otherwise each damaged frame would cost the driver one buffer.
    held_ = static_cast<int>(buf.index);
    if ((buf.flags & V4L2_BUF_FLAG_ERROR) != 0 || buf.bytesused == 0 ||
        buf.index >= buffers_.size()) {
      return 0;  // a damaged frame: skip it
    }
    *data = static_cast<unsigned char*>(buffers_[buf.index].start);
    *length = static_cast<int>(buf.bytesused);
    return 1;
  }

  // Lasts until consumed: if no Read is waiting, the next one returns 0 at once.
  void Wake() override {
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof(one)) < 0) {
      // The counter is full: a wake-up is pending anyway.
    }
  }

 private:
  struct Buffer {
    void* start;
    size_t length;
  };
  V4l2Source() = default;

  // For both descriptors -1 means not open, which the destructor tests.
  int fd_ = -1;
  int wake_ = -1;
  std::vector<Buffer> buffers_;
  bool streaming_ = false;
  int held_ = -1;  // buffer handed out by the last Read
};

// Keeps no state: List opens each node briefly to question it, and Open opens the chosen one
// afresh by its path.
class V4l2 final : public Backend {
 public:
  std::vector<RawDevice> List(bool audio) override {
    std::vector<RawDevice> out;
    if (audio) return out;
    for (const std::string& path : CaptureNodes()) {
      std::string card;
      const int fd = OpenCaptureNode(path, &card);
      if (fd < 0) continue;
      RawDevice d;
      d.path = path;
      d.name = card.empty() ? path : card;
      // A device whose formats cannot be read is still listed, with formatsRead false.
      d.formatsRead = ReadFormats(fd, d.formats);
      v4l2_close(fd);
      out.push_back(std::move(d));
    }
    return out;
  }

  // The unnamed argument is the audio buffer size, which means nothing for video.
  std::unique_ptr<Source> Open(bool audio, const RawDevice& device, const RawFormat& format,
                               int, OpenFailure& why, int& code) override {
    if (audio) {
      why = OpenFailure::kNotFound;
      return nullptr;
    }
    return V4l2Source::Make(device.path, format, why, code);
  }
};

}  // namespace

Backend* MakeV4l2Backend() {
  static Backend* const backend = new V4l2();
  return backend;
}

}  // namespace detail
}  // namespace capture
