// The whole program on loopback, measured as a user meets it: the real
// program on a virtual screen of its own (Xvfb, 1920 x 2160, so that a
// maximised main window shows 32 big cards at once) against the demo
// account's stand-in cloud (vxtest::DemoCloud, run in this process so that
// what each phone node receives and sends can be timed), each figure beside
// a baseline measured in the same run, the two interleaved:
//
//   start    exec to the sign-in window mapped (baseline: a bare GTK
//            window's exec to mapped; target p95 <= 1.5 s);
//   preview  sign-in click to the first card showing its phone's live
//            picture (baseline: one plain SDK session of the same phone,
//            start to its first decoded frame; target p95 <= 1.0 s);
//   wall     32 live 360x640 previews at 30 fps, all in view in the
//            maximised main window: the program's CPU (user + system, in
//            cores) against the SDK's plain decode of the same 32 streams
//            in a child process of its own (target: at most one core; the
//            ratio; with the program's busiest thread beside it), the
//            resident growth per preview (target <= 8 MB; and a card's
//            own: the growth from the window's first size, with the cards
//            it shows live, to the maximised wall, over the cards added),
//            and the frames
//            each card draws per second and those of its stream it never
//            shows (target >= 29 and none), read back from the screen: every
//            demo picture carries a luma ramp that slides with the
//            picture's number in the stream, so a row of a card's pixels
//            tells which picture it shows (the pictures' places measured on
//            the screen, and the reader first checked on the stream's
//            decoded pictures at that size); pictures a card passes over
//            are the ones not drawn. Then again with the program and
//            the baseline each held to 4 and to 2 cores (as taskset does,
//            on separate cores);
//   window   a phone streaming 1080x1920: a click on its card to its phone
//            window mapped (target p95 <= 300 ms), frame sent by the node
//            to that picture on the screen (p50 at most one frame interval
//            above the plain decode's node-to-decoded-frame time, measured
//            the same way once the plain session has caught up with its
//            stream), and the resident growth per open window (target <=
//            30 MB). The screen's picture is read within its own columns
//            (the black bars beside it left out), by a reader first checked
//            on the stream's decoded pictures shown at that size;
//   sync     the 32 phones ticked, synchronised operation on, a phone
//            window open for each: a touch pressed in the leading window
//            until all 32 phones' nodes have it (target p95 <= 50 ms), ten
//            presses per run, each split where the leading window's touch
//            handler logs it: the press reaching the handler, and the
//            handler to the last node;
//   preview  32 cards at the preview level (182x323, 1 fps, nodes that
//            stream what is asked for), maximised: the program's CPU
//            against plain SDK sessions of the same streams in a child
//            process (target: at most 1.2x);
//   overfed  24 cards and 4 phone windows of nodes that stream 720x1280 at
//            30 fps whatever is asked for, the machine loaded by 8 busy
//            processes the step starts (and ends) itself: the UI thread's
//            CPU (target: under half a core), the calls naming a file it
//            makes in 10 s of painting (strace; target: none), 20
//            screenshots, each card read at its number plate and its ramp
//            row (target: every card whole in all 20), and each window's
//            picture lag behind its node (target: at most 1 s): the nodes
//            hold the windows' video now and then, a window's last picture
//            is read at its ramp row and matched with the frame of that
//            place that last left its node;
//   whole    15 cards of nodes streaming 360x640 at 30, then at 2 fps, as
//            the cards ask: 60 screenshots of the maximised main window
//            over half a minute (a refresh of the list among them), each
//            taken at once, every card read in it at its number plate and
//            its ramp row (target: all 60 whole), the cards not whole
//            listed with how often; VX_BENCH_BUSY=n loads the machine with
//            n busy processes meanwhile;
//   scale    accounts of 36, 1,000, 20,000 and 100,000 phones (the sizes
//            VX_BENCH_SCALE lists, comma-separated), one run each, every
//            phone with every key a service's list carries (the reply's
//            size printed) and pictures of its own the service serves
//            (type pictures of 540x960, a 720x1280 screenshot), the first
//            32 cards live, one in three of the rest of supplier "1" with
//            a node that refuses, every other phone with its keys and one
//            of five nodes that answer after 100 to 300 ms (one in ten
//            phones meets a node that refuses its session, one in ten a
//            port that refuses the connection): sign-in click
//            to the first live card; then the main window maximised:
//            resident memory, the UI thread's CPU
//            and the longest wait for an answer to a _NET_WM_PING over
//            three 30-s refreshes (targets at 20,000: 3 s, 600 MB, 250 ms;
//            at 100,000: 10 s, 2 GB, 500 ms), and the list requests, of
//            which none may come while another list is still being sent
//            (the service's count). Up to VX_BENCH_SCROLL_MAX
//            phones (default 20,000) the wall is then scrolled through by
//            wheel, down to its end and back at 300 notches a second
//            (VX_BENCH_WHEEL_RATE another), twice: on a quiet desktop, then
//            with 8 busy processes held to the same 3 cores as the program,
//            its X server and window manager (as the frames step holds
//            them): the longest unanswered ping during the scroll (target
//            500 ms), the time from the last notch until the program has
//            handled them all (a ping sent then answered; target 2 s) and
//            until the first card is live again, resident memory (and its
//            anonymous part), threads, decoding threads (one a live
//            session), connections to nodes and to the service and
//            platform, and descriptors before, at most and 60 s
//            after the last notch (targets: at most 800 MB at any time, at
//            most 100 MB above before 60 s after, threads at most 10 above
//            before). Last, SIGTERM to exit on that busy desktop (targets
//            2 s at 20,000, 3 s at 100,000), and how much of it came
//            after the log's last line; the sound library runs on ALSA
//            (with no card), as on a desktop without a sound server. Run
//            only when asked for, and
//            inside a session bus as a desktop has one
//            (`dbus-run-session -- whole_program_bench 3 scale`): without
//            one, GIO's attempts to start a bus for the browser page fork
//            the program twice on its UI thread;
//   windows  16 phone windows of phones streaming 540x960 at 20 fps: the
//            program's CPU against plain sessions of the same streams that
//            scale each BGRA frame to the window's picture size (target: at
//            most 1.3x; the program's sound threads beside it, which the
//            video-only reference has no part of), and the pictures each
//            window shows a second (target: the streams' 20);
//   frames   a screen of its own at 1920x1080 (openbox), the main window
//            maximised on it: 15 live cards whose nodes send 720x1280
//            whatever is asked, 8 supplier-"1" cards whose node cannot be
//            reached, one phone powered off; the program, its nodes, the X
//            server, the window manager and the busy processes all held to
//            the same 3 cores; the root window read every 0.3 s as a
//            screenshot tool reads it, each card in view classed as
//            picture, black or white, a screenshot whole when every card is
//            as it should be (targets: 120 of 120 at 30 fps, 60 of 60 with
//            8 busy processes of the step's own, 60 of 60 with them and a
//            phone window open over the wall, 60 of 60 at 2 fps);
// Every step runs under a window manager (openbox), as users' desktops do.
// Runs are median, range and p95 over the interleaved repeats.
//
//   build/bin/whole_program_bench [runs] [steps]
//     runs: repeats of each timed step (default 5, at least 3).
//     steps: a comma-separated choice of start, wall, sync, preview,
//     overfed, whole, windows, window, frames (default all of them; sync opens its
//     windows over the wall) and scale (only when named: about three
//     minutes a size, and 12 more for the scrolls of 20,000). Needs Xvfb
//     and xdotool, no display. About 6 minutes at 3 runs on a busy 8-core
//     machine (each reopened phone window adds what its open takes, up to
//     30 s); every wait is bounded, and a step that fails ends the run with
//     a message (a phone window that does not open under synchronised
//     operation also lists the windows on the screen, and writes the
//     program's log and output to the file VX_BENCH_LOG_TO names, if set;
//     the start step keeps each run's log there too, as <name>.start<run>,
//     the scale step each size's as <name>.scale<phones>,
//     and the window step its run's log at its end).
//     VX_BENCH_PROGRAM names another build's executable to measure instead.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libyuv/scale_argb.h>

#include "bench/common/cloud_process.h"
#include "bench/common/run_stats.h"
#include "sdk/channel_interface/frame.h"
#include "sdk/codec/codec.h"
#include "testing/fake_cloud/demo_cloud.h"
#include "testing/fake_cloud/demo_cloud_run.h"
#include "testing/program_runner/card_wall.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/skin_points.h"
#include "testing/streams/streams.h"

// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using kd_phone_interface::IKDPhoneInterface;
using vxbench::Clock;
using vxtest::DemoCloud;
using vxtest::FakeNode;
using vxtest::ProgramRunner;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
const std::string kPhone = "13800000000", kPassword = "123456";
constexpr int kScreenWidth = 1920, kScreenHeight = 2160;
constexpr int kWallPhones = 32;
constexpr int kFps = 30;
constexpr int kStreamPictures = 2 * kFps;  // the demo nodes loop two seconds of pictures
constexpr int kBigWidth = 1080, kBigHeight = 1920;
// The phone window's frame around its picture: title row above, button row
// below, tool strip on the right.
constexpr int kWindowTitleRow = 40, kWindowChrome = 80, kWindowToolStrip = 42;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void Report(const std::string& name, const std::vector<double>& v, const char* unit) {
  if (v.empty()) {
    std::printf("  %-46s no samples\n", name.c_str());
    return;
  }
  std::printf("  %-46s median %8.2f  range %8.2f .. %8.2f  p95 %8.2f %s  (n=%zu)\n", name.c_str(), Percentile(v, 50),
              *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), Percentile(v, 95), unit,
              v.size());
}

// User + system CPU seconds of a /proc stat file.
double StatCpuSeconds(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// User + system CPU seconds and resident kB of another process.
double ProcessCpuSeconds(pid_t pid) { return StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// The same of each of its threads, by thread id.
std::map<pid_t, double> ThreadCpuSeconds(pid_t pid) {
  std::map<pid_t, double> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    const pid_t tid = std::atoi(e->d_name);
    if (tid > 0) out[tid] = StatCpuSeconds(tasks + "/" + e->d_name + "/stat");
  }
  ::closedir(dir);
  return out;
}

// The calls that name a file (stat, open, access and their kin) one thread
// makes in `seconds`, counted by strace attached to it; -1 when strace is
// missing or cannot attach. The files most asked for go to *top.
int FileCallsOf(pid_t tid, int seconds, std::string* top) {
  char path[] = "/tmp/vx_bench_strace_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return -1;
  ::close(fd);
  const std::string limit = std::to_string(seconds) + "s";
  std::vector<std::string> args = {"/usr/bin/timeout", "-s", "INT", limit, "/usr/bin/strace", "-qq", "-e",
                                   "trace=%file,%stat", "-o", path, "-p", std::to_string(tid)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  int count = -1;
  if (::access("/usr/bin/strace", X_OK) == 0 &&
      posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
    std::ifstream in(path);
    std::map<std::string, int> files;
    std::string line;
    count = 0;
    while (std::getline(in, line)) {
      if (line.empty() || line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0) continue;
      ++count;
      const size_t open = line.find('"');
      const size_t close = open == std::string::npos ? open : line.find('"', open + 1);
      if (close != std::string::npos) ++files[line.substr(open + 1, close - open - 1)];
    }
    std::vector<std::pair<int, std::string>> sorted;
    for (const auto& [file, n] : files) sorted.emplace_back(n, file);
    std::sort(sorted.rbegin(), sorted.rend());
    for (size_t i = 0; i < sorted.size() && i < 5; ++i)
      *top += "    " + std::to_string(sorted[i].first) + "  " + sorted[i].second + "\n";
  }
  ::unlink(path);
  return count;
}

// The CPU time the program's sound threads (decoding, playing) took between
// two readings: work a video-only reference does not do.
double SoundThreads(pid_t pid, const std::map<pid_t, double>& before, const std::map<pid_t, double>& after) {
  double sum = 0;
  for (const auto& [tid, seconds] : after) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    if (name.rfind("AudioDecode", 0) != 0 && name.rfind("SDLAudio", 0) != 0) continue;
    const auto was = before.find(tid);
    sum += seconds - (was != before.end() ? was->second : 0.0);
  }
  return sum;
}

// The largest CPU time one thread took between two readings.
double BusiestThread(const std::map<pid_t, double>& before, const std::map<pid_t, double>& after) {
  double most = 0;
  for (const auto& [tid, seconds] : after) {
    auto it = before.find(tid);
    most = std::max(most, seconds - (it == before.end() ? 0 : it->second));
  }
  return most;
}

// This process's child of that command name (the virtual screen's server);
// -1 when none.
pid_t ChildNamed(const std::string& name) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return -1;
  pid_t found = -1;
  while (dirent* e = ::readdir(dir)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && text.substr(open + 1, close - open - 1) == name) found = pid;
  }
  ::closedir(dir);
  return found;
}

long ProcessRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The cores a process's threads may run on, as `taskset -a -p` sets them:
// every thread now, and so every thread they start later. Empty: all the
// cores this benchmark may use.
std::vector<int> OwnCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

bool PinProcess(pid_t pid, std::vector<int> cpus) {
  if (cpus.empty()) cpus = OwnCpus();
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  bool all = true;
  // Twice: a thread started while the first pass ran may have copied the
  // old mask.
  for (int pass = 0; pass < 2; ++pass) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!dir) return false;
    while (dirent* e = ::readdir(dir)) {
      const pid_t tid = std::atoi(e->d_name);
      if (tid > 0 && ::sched_setaffinity(tid, sizeof set, &set) != 0) all = false;
    }
    ::closedir(dir);
  }
  return all;
}

template <typename F>
bool WaitUntil(F ready, std::chrono::milliseconds timeout, std::chrono::milliseconds step = 5ms) {
  const auto deadline = Clock::now() + timeout;
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

std::string PadCode(int number) {
  char text[16];
  std::snprintf(text, sizeof text, "AC320%02d", number);
  return text;
}

// ---------------------------------------------------------------------------
// Which picture of a demo stream a row of shown pixels comes from. Every
// picture (streams::PictureI420) is a luma ramp, a triangle wave of period
// 320 along the row, that moves three source columns a picture, under a
// small bright square and, in its upper third, the number plate. A row low
// in the picture, scaled to any size, is matched against the ramp of each
// picture of the loop by correlation, so that whatever range and gain the
// screen's colours came through does not matter.
class RowReader {
 public:
  RowReader(int pictureWidth, int pictureHeight, int shownWidth, int shownHeight, int shownRow)
      : width_(shownWidth) {
    const int r = std::clamp(int((shownRow + 0.5) * pictureHeight / shownHeight), 0, pictureHeight - 1);
    ramp_.resize(size_t(kStreamPictures) * shownWidth);
    for (int i = 0; i < kStreamPictures; ++i) {
      float* ramp = &ramp_[size_t(i) * shownWidth];
      for (int x = 0; x < shownWidth; ++x) {
        const double c = (x + 0.5) * pictureWidth / shownWidth - 0.5;
        const double t = std::fmod(c + r / 2 + 3.0 * i + 320.0, 320.0);
        ramp[x] = float(t < 160 ? t : 320 - t);
      }
      Normalise(ramp, shownWidth);
    }
  }
  // The row of shown pixels the reader takes.
  static int RowOf(int shownHeight) { return shownHeight * 4 / 5; }
  // The picture's place in the loop (0 .. 59), -1 when no picture fits.
  int Read(const uint32_t* rgb) const {
    std::vector<float> luma(static_cast<size_t>(width_));
    for (int x = 0; x < width_; ++x) {
      const uint32_t p = rgb[x];
      luma[size_t(x)] =
          0.257f * float((p >> 16) & 0xFF) + 0.504f * float((p >> 8) & 0xFF) + 0.098f * float(p & 0xFF);
    }
    if (!Normalise(luma.data(), width_)) return -1;
    double best = -2;
    int bestIndex = -1;
    for (int i = 0; i < kStreamPictures; ++i) {
      const float* ramp = &ramp_[size_t(i) * width_];
      double dot = 0;
      for (int x = 0; x < width_; ++x) dot += double(luma[size_t(x)]) * ramp[x];
      if (dot > best) {
        best = dot;
        bestIndex = i;
      }
    }
    return best >= kFit ? bestIndex : -1;
  }

 private:
  static constexpr double kFit = 0.75;  // correlation of a row that shows a picture of the stream
  // Zero mean, unit length; false for a flat row.
  static bool Normalise(float* v, int n) {
    double sum = 0, sq = 0;
    for (int x = 0; x < n; ++x) sum += v[x];
    const double mean = sum / n;
    for (int x = 0; x < n; ++x) sq += (v[x] - mean) * (v[x] - mean);
    if (sq < 1e-6 * n) return false;
    const double scale = 1 / std::sqrt(sq);
    for (int x = 0; x < n; ++x) v[x] = float((v[x] - mean) * scale);
    return true;
  }
  int width_;
  std::vector<float> ramp_;
};

// The reader checked on the stream's pictures as they leave the decoder
// (the encoder's noise in them), shown at the given size the way the phone
// window scales them (bilinear between pixel centres): the number of
// pictures of the loop it reads as another one, and the number it cannot
// read.
struct ReaderCheck {
  int misread = 0, unread = 0, pictures = 0;
};
ReaderCheck CheckReaderOnDecoded(int pictureWidth, int pictureHeight, int number, int shownWidth, int shownHeight) {
  ReaderCheck out;
  streams::VideoSpec v;
  v.width = pictureWidth;
  v.height = pictureHeight;
  v.fps = kFps;
  v.frames = kStreamPictures;
  v.gop = kStreamPictures;
  v.number = number;
  auto decoder = codec_interface::ICodecInterface::Create(codec_interface::AV_CODEC_TYPE_H264DEC);
  codec_interface::CodecInitParam param{};
  param.video.ePixelFormat = codec_interface::PIX_FMT_BGRA;
  if (!decoder || decoder->Init(codec_interface::AV_CODEC_TYPE_H264DEC, param) != 0) return ReaderCheck{-1, -1, 0};
  const int row = RowReader::RowOf(shownHeight);
  const RowReader reader(pictureWidth, pictureHeight, shownWidth, shownHeight, row);
  // The shown row's centre in the picture, and the two rows it lies between.
  const double sy = (row + 0.5) * pictureHeight / shownHeight - 0.5;
  const int y0 = std::clamp(int(std::floor(sy)), 0, pictureHeight - 1), y1 = std::min(y0 + 1, pictureHeight - 1);
  const double ay = std::clamp(sy - std::floor(sy), 0.0, 1.0);
  int index = 0;
  codec_interface::CVideoDecodeOutParam decoded;
  for (const auto& au : streams::Video(v)) {
    if (decoder->Decode(au.data.data(), int(au.data.size()), decoded) < 0) return ReaderCheck{-1, -1, 0};
    for (int f = 0; f < decoded.count; ++f, ++index) {
      const uint8_t* bgra = decoded.data[f].data[0];
      const int stride = decoded.data[f].linesize[0];
      std::vector<uint32_t> rgb(static_cast<size_t>(shownWidth));
      for (int x = 0; x < shownWidth; ++x) {
        const double sx = (x + 0.5) * pictureWidth / shownWidth - 0.5;
        const int x0 = std::clamp(int(std::floor(sx)), 0, pictureWidth - 1), x1 = std::min(x0 + 1, pictureWidth - 1);
        const double ax = std::clamp(sx - std::floor(sx), 0.0, 1.0);
        uint32_t p = 0;
        for (int c = 0; c < 3; ++c) {
          auto at = [&](int y, int x) { return double(bgra[size_t(y) * stride + size_t(x) * 4 + c]); };
          const double value = (at(y0, x0) * (1 - ax) + at(y0, x1) * ax) * (1 - ay) +
                               (at(y1, x0) * (1 - ax) + at(y1, x1) * ax) * ay;
          p |= uint32_t(std::lround(value)) << (8 * c);
        }
        rgb[size_t(x)] = p;
      }
      const int read = reader.Read(rgb.data());
      ++out.pictures;
      if (read < 0) ++out.unread;
      else if (read != index % kStreamPictures) ++out.misread;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The virtual screen seen from this process: pixels, windows by role, moves,
// and the mouse through the X test extension (so a timed press leaves at a
// known moment, without a tool's start-up in the way).
class VirtualScreen {
 public:
  ~VirtualScreen() {
    if (d_) XCloseDisplay(d_);
  }
  bool Open() { return (d_ = XOpenDisplay(nullptr)) != nullptr; }
  // A rectangle of a window, 0xRRGGBB rows top-down; false when unreadable.
  bool Read(unsigned long window, int x, int y, int width, int height, std::vector<uint32_t>* out) {
    XImage* image = XGetImage(d_, window, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image) return false;
    out->resize(size_t(width) * height);
    const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 && image->blue_mask == 0xFF;
    for (int row = 0; row < height; ++row) {
      if (direct) {
        const auto* line = reinterpret_cast<const uint32_t*>(image->data + size_t(row) * image->bytes_per_line);
        for (int col = 0; col < width; ++col) (*out)[size_t(row) * width + col] = line[col] & 0xFFFFFF;
      } else {
        for (int col = 0; col < width; ++col)
          (*out)[size_t(row) * width + col] = uint32_t(XGetPixel(image, col, row)) & 0xFFFFFF;
      }
    }
    XDestroyImage(image);
    return true;
  }
  // The window itself when it has a role, else the first window below it
  // that has one (a window manager's frame holds the program's window);
  // 0 when none. Its role into *role.
  Window Client(Window window, std::string* role, int depth = 0) {
    *role = RoleOf(window);
    if (!role->empty()) return window;
    if (depth >= 3) return 0;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d_, window, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) found = Client(children[i], role, depth + 1);
    if (children) XFree(children);
    if (!found) role->clear();
    return found;
  }
  // A window's WM_WINDOW_ROLE; empty when it has none.
  std::string RoleOf(Window window) {
    const Atom roleAtom = XInternAtom(d_, "WM_WINDOW_ROLE", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string role;
    if (XGetWindowProperty(d_, window, roleAtom, 0, 64, False, AnyPropertyType, &type, &format, &items, &after,
                           &data) == Success &&
        data) {
      role.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    return role;
  }
  // The mapped top-level windows whose WM_WINDOW_ROLE is `role`. Under a
  // window manager a program's window lies in a frame of the manager's, so
  // the whole tree is searched, not only the root's children.
  std::vector<unsigned long> Windows(const std::string& role) {
    std::vector<unsigned long> out;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count)) return out;
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d_, children[i], &a) || a.map_state != IsViewable) continue;
      std::string found;
      const Window client = Client(children[i], &found);
      if (client && found == role) out.push_back(client);
    }
    if (children) XFree(children);
    return out;
  }
  // The mapped top-level windows from the top of the stack down, each as
  // "role x,y wxh", and which of them holds the screen point (x, y) first:
  // what a click there meets.
  std::string StackAt(int x, int y) {
    std::string out;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count)) return out;
    bool hit = false;
    for (unsigned int i = count; i-- > 0;) {  // children come bottom-up
      XWindowAttributes a;
      if (!XGetWindowAttributes(d_, children[i], &a) || a.map_state != IsViewable) continue;
      std::string role;
      Client(children[i], &role);
      if (role.empty()) role = "?";
      const bool holds = x >= a.x && x < a.x + a.width && y >= a.y && y < a.y + a.height;
      out += "  " + role + " " + std::to_string(a.x) + "," + std::to_string(a.y) + " " + std::to_string(a.width) +
             "x" + std::to_string(a.height) + (holds && !hit ? "  <- the click meets this one" : "") + "\n";
      hit = hit || holds;
    }
    if (children) XFree(children);
    return out;
  }
  // The client window that the point (x, y) of `window` meets on the
  // screen (the topmost mapped top-level holding it); 0 when none.
  unsigned long TopAt(unsigned long window, int x, int y) {
    int sx = 0, sy = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d_, window, DefaultRootWindow(d_), x, y, &sx, &sy, &child)) return 0;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count)) return 0;
    unsigned long top = 0;
    for (unsigned int i = count; i-- > 0 && !top;) {  // children come bottom-up
      XWindowAttributes a;
      if (!XGetWindowAttributes(d_, children[i], &a) || a.map_state != IsViewable) continue;
      if (sx < a.x || sx >= a.x + a.width || sy < a.y || sy >= a.y + a.height) continue;
      std::string role;
      top = Client(children[i], &role);
    }
    if (children) XFree(children);
    return top;
  }
  // Asks the window manager to raise and focus `window`, as a task bar
  // does (a window that the manager would not raise is raised directly).
  void Activate(unsigned long window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: no focus-stealing rules apply
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XRaiseWindow(d_, window);
    XSync(d_, False);
  }
  void Move(unsigned long window, int x, int y) {
    XMoveWindow(d_, window, x, y);
    XSync(d_, False);
  }
  void Raise(unsigned long window) {
    XRaiseWindow(d_, window);
    XSync(d_, False);
  }
  void Resize(unsigned long window, int x, int y, int width, int height) {
    XMoveResizeWindow(d_, window, x, y, unsigned(width), unsigned(height));
    XSync(d_, False);
  }
  // Where `window` lies on the screen and its size, as "x,y wxh"; empty
  // when the server does not know it.
  std::string Geometry(unsigned long window) {
    XWindowAttributes a;
    int x = 0, y = 0;
    Window child = 0;
    if (!XGetWindowAttributes(d_, window, &a) ||
        !XTranslateCoordinates(d_, window, DefaultRootWindow(d_), 0, 0, &x, &y, &child))
      return {};
    return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(a.width) + "x" +
           std::to_string(a.height);
  }
  void PointerTo(unsigned long window, int x, int y) {
    XWarpPointer(d_, 0, window, 0, 0, 0, 0, x, y);
    XSync(d_, False);
  }
  // The left button pressed or released where the pointer is; returns once
  // the server has it.
  void Button(bool down) {
    XTestFakeButtonEvent(d_, 1, down ? True : False, CurrentTime);
    XSync(d_, False);
  }

 private:
  Display* d_ = nullptr;
};

// How long a window takes to answer the window manager's _NET_WM_PING, as
// a desktop asks whether a program still answers: its toolkit answers from
// its event loop, so a UI thread held up by other work answers late. A
// connection of its own, so the root window's notices it selects pile up
// nowhere else.
class PingWatch {
 public:
  ~PingWatch() {
    if (d_) XCloseDisplay(d_);
  }
  bool Open() {
    if (!(d_ = XOpenDisplay(nullptr))) return false;
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    protocols_ = XInternAtom(d_, "WM_PROTOCOLS", False);
    ping_ = XInternAtom(d_, "_NET_WM_PING", False);
    return true;
  }
  // One ping; the ms until its answer, or -1 when none came within
  // `timeout` (the window manager's own pings carry other stamps and are
  // passed over).
  double Ping(unsigned long window, std::chrono::milliseconds timeout) {
    const long stamp = ++stamps;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = protocols_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(ping_);
    e.xclient.data.l[1] = stamp;
    e.xclient.data.l[2] = long(window);
    const auto t0 = Clock::now();
    XSendEvent(d_, window, False, NoEventMask, &e);
    XFlush(d_);
    const auto deadline = t0 + timeout;
    while (Clock::now() < deadline) {
      while (XPending(d_)) {
        XEvent in;
        XNextEvent(d_, &in);
        if (in.type == ClientMessage && in.xclient.message_type == protocols_ && long(in.xclient.data.l[0]) == long(ping_) &&
            in.xclient.data.l[1] == stamp)
          return vxbench::Ms(Clock::now() - t0);
      }
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&fd, 1, 5);
    }
    return -1;
  }

 private:
  Display* d_ = nullptr;
  Atom protocols_ = 0, ping_ = 0;
  // Shared by every watch: each sees the answers to all of them (the
  // program answers on the root window).
  static inline std::atomic<long> stamps{1000};
};

// ---------------------------------------------------------------------------
// A plain SDK session of a demo phone (BGRA frames, no sound), counting
// frames; with a reader, noting which picture each decoded frame is and
// when it came.
class Session : public kd_phone_interface::IKDPhoneNotic {
 public:
  void OnError(int, const char*) override {}
  void OnCredentialNotic(char*, int, char*, int) override {}
  int OnChooseVideoFormat(const int*, size_t) override { return 264; }
  void OnPlayNotic(int, int, int, int, int, int, int, int, int) override {
    if (auto p = phone.lock()) p->StartOut();
  }
  void OnScreenNotic(int, int, int, int, int) override {}
  void OnVideoNotic(int width, int height, const char* data, int length) override {
    const auto now = Clock::now();
    if (frames.fetch_add(1) == 0) first = now;
    if (scaleWidth > 0 && scaleHeight > 0 && width > 0 && height > 0 && length >= width * height * 4) {
      // What a phone window does with a frame at least: one smooth scale to
      // its picture's size.
      scaled.resize(size_t(scaleWidth) * size_t(scaleHeight) * 4);
      libyuv::ARGBScale(reinterpret_cast<const uint8_t*>(data), width * 4, width, height, scaled.data(),
                        scaleWidth * 4, scaleWidth, scaleHeight, libyuv::kFilterBilinear);
    }
    if (!reader || width <= 0 || height <= 0 || length < width * height * 4) return;
    // BGRA rows: the reader's row as 0xRRGGBB.
    const auto* row = reinterpret_cast<const uint8_t*>(data) + size_t(RowReader::RowOf(height)) * width * 4;
    std::vector<uint32_t> rgb(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x)
      rgb[size_t(x)] = uint32_t(row[x * 4 + 2]) << 16 | uint32_t(row[x * 4 + 1]) << 8 | row[x * 4];
    const int index = reader->Read(rgb.data());
    std::lock_guard<std::mutex> lock(mu);
    if (index >= 0) seen.emplace_back(index, now);
  }
  std::weak_ptr<IKDPhoneInterface> phone;
  std::atomic<long> frames{0};
  Clock::time_point first;
  const RowReader* reader = nullptr;  // set before the session starts
  int scaleWidth = 0, scaleHeight = 0;  // set before the session starts
  std::vector<uint8_t> scaled;
  std::mutex mu;
  std::vector<std::pair<int, Clock::time_point>> seen;
};

vxbench::PlatformAddress AddressOf(DemoCloud& cloud) {
  return {cloud.platform().BaseUrl(), cloud.platform().access_key(), cloud.platform().secret_key()};
}

std::shared_ptr<IKDPhoneInterface> OpenSession(const vxbench::PlatformAddress& platform, const std::string& pad,
                                               const std::shared_ptr<Session>& session, int width = 360,
                                               int height = 640) {
  // The demo nodes speak TLS.
  return vxbench::StartCloudSession(platform, pad, session, &session->phone, true, width, height);
}

// The baseline of the card wall: plain sessions of the given phones in a
// process of their own, so that its CPU and memory are read as the
// program's are. Run as
// `whole_program_bench --plain URL KEY SECRET [--video=WxH@FPS] [--scale=WxH] PAD...`
// (the sessions ask for WxH at FPS, 360x640@30 when not given; with
// --scale each decoded BGRA frame is scaled to that size as a window
// shows it):
// prints "rss <kB>" before the sessions, "ready <sessions with frames>"
// once every session has its first frame (or after 60 s), then answers each
// line "frames" on its input with the frames decoded so far; ends at the
// end of its input.
int PlainChild(int argc, char** argv) {
  const vxbench::PlatformAddress platform{argv[2], argv[3], argv[4]};
  std::printf("rss %ld\n", vxbench::StatusKb("VmRSS:"));
  std::fflush(stdout);
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::shared_ptr<IKDPhoneInterface>> phones;
  int width = 360, height = 640, fps = kFps, scaleWidth = 0, scaleHeight = 0, pads = 0;
  for (int i = 5; i < argc; ++i) {
    if (std::sscanf(argv[i], "--video=%dx%d@%d", &width, &height, &fps) == 3) continue;
    if (std::sscanf(argv[i], "--scale=%dx%d", &scaleWidth, &scaleHeight) == 2) continue;
    ++pads;
    auto s = std::make_shared<Session>();
    s->scaleWidth = scaleWidth;
    s->scaleHeight = scaleHeight;
    if (auto phone = vxbench::StartCloudSession(platform, argv[i], s, &s->phone, true, width, height, fps)) {
      sessions.push_back(s);
      phones.push_back(phone);
    }
  }
  auto withFrames = [&] {
    return int(std::count_if(sessions.begin(), sessions.end(), [](auto& s) { return s->frames.load() > 0; }));
  };
  WaitUntil([&] { return withFrames() == pads; }, 60s, 20ms);
  std::printf("ready %d\n", withFrames());
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    long total = 0;
    for (auto& s : sessions) total += s->frames.load();
    std::printf("frames %ld\n", total);
    std::fflush(stdout);
  }
  for (auto& p : phones) p->Uninit();
  return 0;
}

// This benchmark started again as a child, talking over its standard input
// and output.
class Child {
 public:
  bool Start(const std::vector<std::string>& args) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> all = {std::string(self, size_t(n))};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  ~Child() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ <= 0) return;
    // It ends at the end of its input; a stuck one is ended.
    const auto deadline = Clock::now() + 20s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  pid_t pid() const { return pid_; }
  // The next line it prints ("" at the deadline or its end).
  std::string ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return "";
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) continue;
      char buf[512];
      const ssize_t got = ::read(from_, buf, sizeof buf);
      if (got <= 0) return "";
      buffer_.append(buf, size_t(got));
    }
  }
  void Send(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(to_, text.data(), text.size()) < 0) {
      // The child has gone; its next read says so.
    }
  }
  // The number after `key` in its answer to `ask`; -1 when none came.
  long Ask(const std::string& ask, const std::string& key) {
    Send(ask);
    const std::string line = ReadLine(10s);
    return line.rfind(key + " ", 0) == 0 ? std::atol(line.c_str() + key.size() + 1) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// ---------------------------------------------------------------------------
// When each frame left a node for each of its connections, as the node
// tells it frame by frame.
class SendLog {
 public:
  void Note(int connection, int frame) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    auto& t = at_[connection];
    if (frame == int(t.size())) t.push_back(now);
  }
  // Frame n of a connection left at the returned time; false when unknown.
  bool SentAt(int connection, int n, Clock::time_point* at) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = at_.find(connection);
    if (it == at_.end() || n < 0 || n >= int(it->second.size())) return false;
    *at = it->second[size_t(n)];
    return true;
  }
  // Frames that have left for the connection so far.
  long Count(int connection) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = at_.find(connection);
    return it == at_.end() ? 0 : long(it->second.size());
  }
  // The last frame of the connection with `index` in the loop that left
  // no later than `seen`; -1 when none.
  int LastSentBefore(int connection, int index, Clock::time_point seen) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = at_.find(connection);
    if (it == at_.end()) return -1;
    const auto& t = it->second;
    for (int n = int(t.size()) - 1; n >= 0; --n)
      if (n % kStreamPictures == index && t[size_t(n)] <= seen) return n;
    return -1;
  }

 private:
  std::mutex mu_;
  std::map<int, std::vector<Clock::time_point>> at_;
};

std::set<int> OpenConnections(FakeNode& node) {
  std::set<int> out;
  for (const auto& c : node.server().Connections())
    if (c->IsOpen()) out.insert(c->id());
  return out;
}

// ---------------------------------------------------------------------------
// The cloud as the benchmark serves it: the demo account, plus the phones
// its wall needs.

// A stand-in node streaming the numbered demo picture at a given size,
// telling `log` (when given) as each frame leaves.
// At another rate the loop keeps its two seconds; a node that follows
// requests streams what each session asks for instead (its orientation
// kept).
std::unique_ptr<FakeNode> NumberedNode(int number, int width, int height, SendLog* log = nullptr, int fps = kFps,
                                       bool followRequests = false) {
  FakeNode::Options o;
  if (log) o.on_video_sent = [log](int connection, int frame) { log->Note(connection, frame); };
  o.tls = true;
  o.follow_requested_video = followRequests;
  streams::VideoSpec v;
  v.width = width;
  v.height = height;
  v.fps = fps;
  v.frames = 2 * fps;
  v.gop = 2 * fps;
  v.number = number;
  o.video = v;
  streams::ToneSpec tone;
  tone.frequency = DemoCloud::DemoTone(number);
  o.audio = tone;
  o.max_stream_ms = 24 * 3600 * 1000;
  o.stream_every_connection = true;
  auto node = std::make_unique<FakeNode>(o);
  return node->Start() ? std::move(node) : nullptr;
}

// The wall's account: 32 portrait supplier-"5" phones "云手机01" .. "云手机32"
// in the default group, each streaming its own number at 360x640. The demo
// account's phones 1 .. 32 where they are such phones; the others (landscape,
// supplier "1", billing stopped) get a portrait node of their own here.
struct Wall {
  std::vector<std::unique_ptr<FakeNode>> ownNodes;
  std::map<int, FakeNode*> nodes;  // by number
  Json::Value list;
};

bool MakeWall(DemoCloud& cloud, Wall* wall) {
  const Json::Value demo = DemoCloud::PadList(vxtest::FakeService::kDemoUserId);
  Json::Value model;
  for (const Json::Value& group : demo)
    for (const Json::Value& pad : group["userPads"])
      if (pad["padCode"].asString() == PadCode(1)) model = pad;
  Json::Value pads(Json::arrayValue);
  for (int n = 1; n <= kWallPhones; ++n) {
    const DemoCloud::Phone phone = DemoCloud::PhoneByNumber(n);
    FakeNode* node = phone.supplierType == "5" && !phone.landscape ? cloud.node(n) : nullptr;
    if (!node) {
      auto own = NumberedNode(n, 360, 640);
      if (!own) return false;
      node = own.get();
      cloud.platform().SetStreamAddress(PadCode(n), "127.0.0.1", own->port());
      cloud.service().SetPadKeys(PadCode(n), cloud.platform().access_key(), cloud.platform().secret_key());
      wall->ownNodes.push_back(std::move(own));
    }
    wall->nodes[n] = node;
    Json::Value pad = model;
    pad["equipmentId"] = 5000 + n;
    pad["padCode"] = PadCode(n);
    pad["padName"] = phone.padName;
    pads.append(pad);
  }
  Json::Value group(Json::objectValue);
  group["groupId"] = 1;
  group["groupName"] = demo[0]["groupName"];
  group["groupPadCount"] = kWallPhones;
  group["defaultFlag"] = true;
  group["notEnoughFlag"] = false;
  group["userPads"] = pads;
  wall->list = Json::Value(Json::arrayValue);
  wall->list.append(group);
  return true;
}

void ServeList(DemoCloud& cloud, const Json::Value& groups) { cloud.service().SetDemoPadList(groups); }

// The program pointed at the stand-in cloud.
void PointAtCloud(ProgramRunner& run, DemoCloud& cloud) {
  vxtest::PointAtDemoCloud(run, cloud);
  // Sound plays into the void, as on a machine with a sound card.
  run.SetEnv("SDL_AUDIODRIVER", "dummy");
}

using Card = vxtest::PixelRegion;

vxtest::SkinRect CardList() {
  vxtest::SkinRect list;
  vxtest::ControlRect(kRoot, "vexa/main_form.xml", "tabbox_result", &list);
  return list;
}

Card FirstCard() { return vxtest::CardRowPictures(CardList(), 0).front(); }

int NumberIn(VirtualScreen& screen, unsigned long window, const Card& c, int pictureWidth = 360,
             int pictureHeight = 640) {
  std::vector<uint32_t> px;
  if (!screen.Read(window, c.left, c.top, c.width, c.height, &px)) return -1;
  return streams::ReadPictureNumber(px, c.width, c.height, pictureWidth, pictureHeight);
}

// Whether a card's pixels (c.width x c.height, rows top-down) show a whole
// picture of phone `number`: its number plate (upper third) and its ramp row
// (lower part) both read, so a card blank or drawn in part fails one of the
// two.
bool CardWhole(const std::vector<uint32_t>& px, const Card& c, int number, int pictureWidth, int pictureHeight,
               const RowReader& reader) {
  if (streams::ReadPictureNumber(px, c.width, c.height, pictureWidth, pictureHeight) != number) return false;
  return reader.Read(&px[size_t(RowReader::RowOf(c.height)) * size_t(c.width)]) >= 0;
}

// A card's pixels cut out of a screenshot of its window (shotWidth wide).
std::vector<uint32_t> CardIn(const std::vector<uint32_t>& shot, int shotWidth, const Card& c) {
  std::vector<uint32_t> px(size_t(c.width) * size_t(c.height));
  for (int y = 0; y < c.height; ++y)
    std::copy_n(&shot[size_t(c.top + y) * size_t(shotWidth) + size_t(c.left)], c.width, &px[size_t(y) * size_t(c.width)]);
  return px;
}

// The picture area of a phone window as it is now.
Card WindowPicture(ProgramRunner& run, unsigned long window) {
  int width = 0, height = 0;
  if (!run.Size(window, &width, &height)) return Card{};
  return Card{0, kWindowTitleRow, std::max(0, width - kWindowToolStrip), std::max(0, height - kWindowChrome)};
}

// The program measured: this tree's, or another build of it (its executable
// beside its libraries) named by VX_BENCH_PROGRAM, so that two builds can be
// compared run against run.
std::string ProgramPath() {
  const char* other = std::getenv("VX_BENCH_PROGRAM");
  return other && *other ? other : VX_PROGRAM_PATH;
}

double BareStartMs() {
  ProgramRunner bare(VX_BARE_PATH);
  const auto t0 = Clock::now();
  if (!bare.Start()) return -1;
  const unsigned long w = bare.WaitForWindow("BareWindow", 30s);
  const double ms = vxbench::Ms(Clock::now() - t0);
  if (w) bare.CloseWindow(w);
  bare.WaitForExit(10s);
  return w ? ms : -1;
}

// ---------------------------------------------------------------------------
// Where a card's picture lies: the card's chrome around it (border, the row
// of name and tick box below) is flat, and a demo picture has no flat row or
// column (its ramp runs along both). So the picture is the run of rows and
// columns that vary, grown from the card's top-left corner as the card list
// places it. The list's geometry alone cannot say how high it is: the rows
// below the picture differ with what the card shows beneath it.
Card MeasuredPicture(VirtualScreen& screen, unsigned long window, const Card& c) {
  const int slack = 4, below = 80;
  const int left = c.left - slack, top = c.top - slack;
  const int width = c.width + 2 * slack, height = c.height + slack + below;
  std::vector<uint32_t> px;
  if (!screen.Read(window, left, top, width, height, &px)) return Card{};
  auto at = [&](int x, int y) { return px[size_t(y) * width + x]; };
  auto flatRow = [&](int y, int x0, int x1) {
    for (int x = x0 + 1; x < x1; ++x)
      if (at(x, y) != at(x0, y)) return false;
    return true;
  };
  auto flatColumn = [&](int x, int y0, int y1) {
    for (int y = y0 + 1; y < y1; ++y)
      if (at(x, y) != at(x, y0)) return false;
    return true;
  };
  // From the card's corner down to the first flat row, across the width the
  // list gives; then out to the first flat column on either side, and up.
  const int x0 = slack, y0 = slack;
  int y1 = y0;
  while (y1 < height && !flatRow(y1, x0, x0 + c.width)) ++y1;
  int xl = x0, x1 = x0;
  while (x1 < width && !flatColumn(x1, y0, y1)) ++x1;
  while (xl > 0 && !flatColumn(xl - 1, y0, y1)) --xl;
  int yt = y0;
  while (yt > 0 && !flatRow(yt - 1, xl, x1)) --yt;
  return Card{left + xl, top + yt, x1 - xl, y1 - yt};
}

// Frames drawn by the cards of the wall over a window of time: each card's
// picture read from one row of its pixels as fast as the screen is read
// (well under a millisecond for the whole wall). A card that moves on to a
// later picture has drawn one frame, and the pictures of the loop it passed
// over were never on the screen (so a picture shown for less than a read of
// the wall also counts as not drawn). A picture read as one behind the last
// is a misread, not counted as drawn; it would also be what a gap of over
// half the loop (a second) looks like, so it is reported.
struct WallFrames {
  std::vector<double> perCardFps;
  long skipped = 0;
  long behind = 0;  // reads of a picture behind the one before
  double sampleMs = 0;  // the time one read of the whole wall took, median
  double maxSampleMs = 0;
};

// The count of one card's reads in order: `index` -1 is no read.
struct CardCount {
  int last = -1;
  long drawn = 0, skipped = 0, behind = 0;
  void Add(int index) {
    if (index < 0 || index == last) return;
    if (last >= 0) {
      const int step = (index - last + kStreamPictures) % kStreamPictures;
      // Counted from there on: a misread costs at most one picture counted
      // as not drawn, and a long gap does not hold the count.
      if (step > kStreamPictures / 2) ++behind;
      else ++drawn, skipped += step - 1;
    }
    last = index;
  }
};

// The counting checked on known reads: every picture, one left out, a
// misread one behind, the loop's wrap, and unread samples.
bool CardCountHolds() {
  struct Case {
    std::vector<int> reads;
    long drawn, skipped, behind;
  };
  const Case cases[] = {
      {{5, 5, 6, 7, 7, 8}, 3, 0, 0},
      {{5, 7, 8}, 2, 1, 0},
      {{10, 11, 10, 12, 13}, 3, 1, 1},
      {{10, 11, 50, 51, 52}, 3, 0, 1},
      {{58, 59, 0, 2}, 3, 1, 0},
      {{-1, 3, -1, 4, -1, 9}, 2, 4, 0},
      {{20, 20, 20}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    CardCount count;
    for (int i : c.reads) count.Add(i);
    if (count.drawn != c.drawn || count.skipped != c.skipped || count.behind != c.behind) return false;
  }
  return true;
}

WallFrames CountWallFrames(VirtualScreen& screen, unsigned long main, const std::vector<Card>& cards,
                           std::chrono::milliseconds span) {
  const Card& any = cards.front();
  const int row = RowReader::RowOf(any.height);
  const RowReader reader(360, 640, any.width, any.height, row);
  // Cards in one screen row are read with one strip.
  std::map<int, std::vector<size_t>> rows;
  for (size_t i = 0; i < cards.size(); ++i) rows[cards[i].top + row].push_back(i);
  int left = cards.front().left, right = 0;
  for (const Card& c : cards) {
    left = std::min(left, c.left);
    right = std::max(right, c.left + c.width);
  }
  std::vector<CardCount> counts(cards.size());
  WallFrames out;
  std::vector<double> sampleMs;
  std::vector<uint32_t> strip;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < span) {
    const auto s0 = Clock::now();
    for (auto& [y, members] : rows) {
      if (!screen.Read(main, left, y, right - left, 1, &strip)) continue;
      for (size_t i : members) counts[i].Add(reader.Read(&strip[size_t(cards[i].left - left)]));
    }
    sampleMs.push_back(vxbench::Ms(Clock::now() - s0));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const CardCount& c : counts) {
    out.perCardFps.push_back(double(c.drawn) / seconds);
    out.skipped += c.skipped;
    out.behind += c.behind;
  }
  out.sampleMs = Percentile(sampleMs, 50);
  out.maxSampleMs = sampleMs.empty() ? 0 : *std::max_element(sampleMs.begin(), sampleMs.end());
  return out;
}

// Delays from a node's frames to the moments their pictures were seen:
// each picture seen first at t is matched with the last frame of that place
// in the loop that left the node for `connection` before t.
std::vector<double> DelaysOn(SendLog& sent, int connection,
                             const std::vector<std::pair<int, Clock::time_point>>& seen) {
  std::vector<double> delays;
  for (const auto& [index, at] : seen) {
    const int n = sent.LastSentBefore(connection, index, at);
    Clock::time_point left;
    if (n >= 0 && sent.SentAt(connection, n, &left)) delays.push_back(vxbench::Ms(at - left));
  }
  return delays;
}

// Where a picture lies along a row of shown pixels: the columns between the
// black bars beside it (the demo pictures are nowhere black). A window draws
// its picture as high as its view and as wide as that makes it, centred, so
// the picture can be a column narrower than the view or start a column in;
// a reader built for the view's width reads such a picture a place or so
// ahead in the loop.
struct Extent {
  int left = 0, width = 0;
};
Extent PictureExtent(const std::vector<uint32_t>& row) {
  auto lit = [](uint32_t p) { return ((p >> 16) & 0xFF) > 8 || ((p >> 8) & 0xFF) > 8 || (p & 0xFF) > 8; };
  int left = 0, right = int(row.size());
  while (left < right && !lit(row[size_t(left)])) ++left;
  while (right > left && !lit(row[size_t(right - 1)])) --right;
  return Extent{left, right - left};
}

// Frame sent by the node to that picture on the screen, for a phone window
// over a window of time: one row of its picture read as fast as the screen
// is read, against whichever of the node's open connections gives the
// shortest delays (the window's own; another's pictures are out of step).
// The reader is made for the picture's extent along the row, once it has
// read every decoded picture of the stream shown at that size; a picture
// read as one behind the last (which the screen never shows) counts as
// misread and is left out. Empty when the reader cannot be trusted.
struct ScreenSamples {
  std::vector<double> delays;
  double sampleMs = 0;
  int misread = 0, reads = 0;
  Extent extent;
};
ScreenSamples ScreenDelays(VirtualScreen& screen, unsigned long window, const Card& picture, FakeNode& node,
                           SendLog& sent, std::chrono::milliseconds span) {
  ScreenSamples out;
  const std::set<int> connections = OpenConnections(node);
  const int row = RowReader::RowOf(picture.height);
  std::vector<uint32_t> strip;
  if (!screen.Read(window, picture.left, picture.top + row, picture.width, 1, &strip)) return out;
  out.extent = PictureExtent(strip);
  if (out.extent.width < picture.width / 2) {
    std::printf("  the picture fills only %d of the view's %d columns\n", out.extent.width, picture.width);
    return out;
  }
  const ReaderCheck check = CheckReaderOnDecoded(kBigWidth, kBigHeight, 1, out.extent.width, picture.height);
  if (check.pictures != kStreamPictures || check.misread > 0 || check.unread > 0) {
    std::printf("  the picture reader fails on decoded pictures at %dx%d (%d misread, %d unread of %d)\n",
                out.extent.width, picture.height, check.misread, check.unread, check.pictures);
    return out;
  }
  const RowReader reader(kBigWidth, kBigHeight, out.extent.width, picture.height, row);
  std::vector<std::pair<int, Clock::time_point>> seen;
  std::vector<double> samples;
  int last = -1;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < span) {
    const auto s0 = Clock::now();
    if (!screen.Read(window, picture.left + out.extent.left, picture.top + row, out.extent.width, 1, &strip)) break;
    const auto at = Clock::now();
    samples.push_back(vxbench::Ms(at - s0));
    const int index = reader.Read(strip.data());
    if (index < 0 || index == last) continue;
    ++out.reads;
    // Pictures only move on through the loop: one that reads as going back
    // (by up to half the loop) was misread.
    if (last >= 0 && (index - last + kStreamPictures) % kStreamPictures > kStreamPictures / 2) {
      ++out.misread;
      continue;
    }
    // The first picture was on the screen before the span began.
    if (last >= 0) seen.emplace_back(index, at);
    last = index;
  }
  out.sampleMs = Percentile(samples, 50);
  for (int c : connections) {
    const std::vector<double> delays = DelaysOn(sent, c, seen);
    if (delays.size() * 2 >= seen.size() &&
        (out.delays.empty() || Percentile(delays, 50) < Percentile(out.delays, 50)))
      out.delays = delays;
  }
  return out;
}

// The plain decode's delay of the same stream: a plain session of the phone
// (its own connection to the node), each decoded frame's picture read from
// its pixels as the screen's are.
std::vector<double> PlainDelays(const vxbench::PlatformAddress& platform, const std::string& pad, FakeNode& node,
                                SendLog& sent, std::chrono::milliseconds span) {
  const std::set<int> before = OpenConnections(node);
  const RowReader reader(kBigWidth, kBigHeight, kBigWidth, kBigHeight, RowReader::RowOf(kBigHeight));
  auto s = std::make_shared<Session>();
  s->reader = &reader;
  auto phone = OpenSession(platform, pad, s, kBigWidth, kBigHeight);
  if (!phone) return {};
  int own = -1;
  WaitUntil(
      [&] {
        for (int c : OpenConnections(node))
          if (!before.count(c)) own = c;
        return own >= 0;
      },
      10s, 1ms);
  std::vector<double> delays;
  if (own >= 0) {
    // A session just started decodes a backlog first (what the node sent
    // while the decoder was being made), seconds of it on a loaded machine;
    // the window's session has been running since its card showed. The
    // measure starts once the session has decoded all but a frame or two of
    // what its connection has been sent.
    size_t from = 0;
    WaitUntil([&] { return s->frames.load() > 0 && sent.Count(own) - s->frames.load() <= 2; }, 15s, 1ms);
    {
      std::lock_guard<std::mutex> lock(s->mu);
      from = s->seen.size();
    }
    std::this_thread::sleep_for(span);  // frames arrive on their own; this is the measuring window
    std::vector<std::pair<int, Clock::time_point>> seen;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      seen.assign(s->seen.begin() + long(from), s->seen.end());
    }
    delays = DelaysOn(sent, own, seen);
  }
  phone->Uninit();
  return delays;
}

// Pictures each phone window shows a second, over a window of time. The
// windows overlap above the main window, each one 60 pixels right of the one below it, so a strip
// 40 pixels wide at the left of every picture stays in view; the streams'
// ramp moves with every picture, so each change of a strip between two
// reads (well over 20 reads a second for all of them) is one picture shown.
std::vector<double> WindowFrameRates(VirtualScreen& screen, const std::vector<unsigned long>& windows,
                                     const Card& picture, std::chrono::milliseconds span) {
  // Each click on a card raised the main window over the windows opened
  // before; they go back on top of it in the order they opened.
  for (unsigned long w : windows) screen.Raise(w);
  std::this_thread::sleep_for(1s);  // the window manager restacks, the windows repaint
  const int row = picture.top + RowReader::RowOf(picture.height);
  std::vector<std::vector<uint32_t>> last(windows.size());
  std::vector<long> changes(windows.size(), 0);
  std::vector<uint32_t> strip;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < span) {
    for (size_t k = 0; k < windows.size(); ++k) {
      if (!screen.Read(windows[k], picture.left + 5, row, 40, 1, &strip)) continue;
      if (!last[k].empty() && strip != last[k]) ++changes[k];
      last[k] = strip;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> out;
  for (long c : changes) out.push_back(double(c) / seconds);
  return out;
}

// Clicks card `c` of the main window and waits (at most 30 s) for the phone
// window it opens: a "PadForm" window that was not on the screen before.
// 0 when none came.
unsigned long OpenFromCard(ProgramRunner& run, VirtualScreen& screen, unsigned long main, const Card& c) {
  const auto known = screen.Windows("PadForm");
  run.Click(main, c.left + c.width / 2, c.top + c.height / 2);
  unsigned long opened = 0;
  WaitUntil(
      [&] {
        for (unsigned long wnd : screen.Windows("PadForm"))
          if (std::find(known.begin(), known.end(), wnd) == known.end()) opened = wnd;
        return opened != 0;
      },
      30s, 5ms);
  return opened;
}

// The machine's 1-minute load average, as /proc/loadavg gives it.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string l;
  in >> l;
  return l;
}

// When the log's last line was written (its stamp: local time to the
// millisecond); nullopt when no line carries one.
std::optional<std::chrono::system_clock::time_point> LastLogLineTime(const std::string& log) {
  for (size_t end = log.size(); end > 0;) {
    const size_t start = log.rfind('\n', end - 1);
    const size_t at = start == std::string::npos ? 0 : start + 1;
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(log.c_str() + at, "[%d-%d-%d %d:%d:%d.%d]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms) == 7) {
      tm.tm_year -= 1900;
      tm.tm_mon -= 1;
      tm.tm_isdst = -1;
      return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
    }
    if (start == std::string::npos) break;
    end = start;
  }
  return std::nullopt;
}

// Busy processes loading the machine, one spinning child each, ended with
// the object (and with this process, should it die first).
class BusyLoad {
 public:
  explicit BusyLoad(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) __asm__ volatile("");  // spins; the empty statement keeps the loop
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoad() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;
  int count() const { return int(pids_.size()); }

 private:
  std::vector<pid_t> pids_;
};

// The calling thread held to the first `count` of the cores it may use, and
// so everything it starts from then on (processes, threads), until the
// object ends: a desktop of few cores that a busy process takes time from.
class CoresHeld {
 public:
  explicit CoresHeld(int count) {
    CPU_ZERO(&held_);
    if (sched_getaffinity(0, sizeof all_, &all_) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&held_) < count; ++cpu)
      if (CPU_ISSET(cpu, &all_)) CPU_SET(cpu, &held_);
    ok_ = sched_setaffinity(0, sizeof held_, &held_) == 0;
  }
  ~CoresHeld() {
    if (ok_) sched_setaffinity(0, sizeof all_, &all_);
  }
  CoresHeld(const CoresHeld&) = delete;
  CoresHeld& operator=(const CoresHeld&) = delete;
  bool ok() const { return ok_; }
  int count() const { return CPU_COUNT(&held_); }
  std::vector<int> cpus() const {
    std::vector<int> out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &held_)) out.push_back(c);
    return out;
  }
  std::vector<int> allCpus() const {
    std::vector<int> out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &all_)) out.push_back(c);
    return out;
  }

 private:
  cpu_set_t all_, held_;
  bool ok_ = false;
};

// A phone window whose picture's lag behind its node is read: the node's
// connection that feeds the window, when each frame left on it, and where
// the window's picture lies.
struct LagWindow {
  unsigned long window = 0;
  FakeNode* node = nullptr;
  SendLog* sent = nullptr;
  int connection = -1;
  Card picture;
  Extent extent;
  std::shared_ptr<const RowReader> reader;
  // The frames sent on the connection before its stream last began again at
  // its loop's first picture.
  long base = 0;
};

// How far each window's picture is behind its node, in ms, one sample per
// window per round. Each round the streams play for `play`, then every
// window's video is held for `hold` (the connections stay open, the sound
// plays on): a window moves on while it shows what it received and has not
// shown yet, so its last picture is the newest it got to. That picture's
// place in the loop (read at its ramp row) names the last frame of that
// place that left its node before the picture first showed; the lag is the
// time between the two. A window still moving late in the hold is behind by
// more than the hold measures: its sample, the lag of the last change seen
// behind the last frame sent, is a lower bound, counted in *lowerBounds.
std::vector<std::vector<double>> HeldLags(VirtualScreen& screen, std::vector<LagWindow>& windows, int rounds,
                                          std::chrono::milliseconds play, std::chrono::milliseconds hold,
                                          int* lowerBounds, int* unread) {
  std::vector<std::vector<double>> out(windows.size());
  std::vector<uint32_t> strip;
  for (int round = 0; round < rounds; ++round) {
    std::vector<int> shown(windows.size(), -1);
    std::vector<Clock::time_point> since(windows.size());
    const auto t0 = Clock::now();
    bool held = false;
    while (Clock::now() - t0 < play + hold) {
      if (!held && Clock::now() - t0 >= play) {
        for (LagWindow& w : windows) w.node->SetVideoPlaying(w.connection, false);
        held = true;
      }
      for (size_t k = 0; k < windows.size(); ++k) {
        const LagWindow& w = windows[k];
        if (!screen.Read(w.window, w.picture.left + w.extent.left, w.picture.top + RowReader::RowOf(w.picture.height),
                         w.extent.width, 1, &strip))
          continue;
        const auto at = Clock::now();
        const int index = w.reader->Read(strip.data());
        if (index >= 0 && index != shown[k]) {
          shown[k] = index;
          since[k] = at;
        }
      }
    }
    for (size_t k = 0; k < windows.size(); ++k) {
      LagWindow& w = windows[k];
      const long count = w.sent->Count(w.connection);
      Clock::time_point left;
      if (shown[k] < 0) {
        ++*unread;
      } else if (since[k] > t0 + play + hold - 500ms) {
        ++*lowerBounds;
        if (w.sent->SentAt(w.connection, int(count - 1), &left)) out[k].push_back(vxbench::Ms(since[k] - left));
      } else {
        // The newest frame of that place that had left when it showed.
        long n = w.base + (count - 1 - w.base) / kStreamPictures * kStreamPictures + shown[k];
        if (n > count - 1) n -= kStreamPictures;
        for (; n >= w.base; n -= kStreamPictures)
          if (w.sent->SentAt(w.connection, int(n), &left) && left <= since[k]) break;
        if (n >= w.base)
          out[k].push_back(vxbench::Ms(since[k] - left));
        else
          ++*unread;
      }
      // Nothing is sent while held: the count is where the loop starts again.
      w.base = count;
      w.node->SetVideoPlaying(w.connection, true);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Steps beside the wall: the program and a plain reference in a child
// process of their own, measured in turns.

// The program's CPU (and its UI thread's, its first thread) and the plain
// reference's, in cores, measured in alternating windows while both run.
struct CpuTurns {
  std::vector<double> program, uiThread, busiest, sound, plain, ratio;
};
CpuTurns MeasureInTurns(pid_t program, Child& plain, int windows, std::chrono::milliseconds span) {
  CpuTurns out;
  for (int w = 0; w < windows; ++w) {
    double c0 = ProcessCpuSeconds(program);
    const auto threads = ThreadCpuSeconds(program);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(span);  // a measuring window, not a wait for a condition
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    out.program.push_back((ProcessCpuSeconds(program) - c0) / seconds);
    const auto after = ThreadCpuSeconds(program);
    out.busiest.push_back(BusiestThread(threads, after) / seconds);
    out.sound.push_back(SoundThreads(program, threads, after) / seconds);
    const auto ui0 = threads.find(program), ui1 = after.find(program);
    if (ui0 != threads.end() && ui1 != after.end()) out.uiThread.push_back((ui1->second - ui0->second) / seconds);
    c0 = ProcessCpuSeconds(plain.pid());
    t0 = Clock::now();
    std::this_thread::sleep_for(span);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    out.plain.push_back((ProcessCpuSeconds(plain.pid()) - c0) / seconds);
    out.ratio.push_back(out.program.back() / std::max(1e-6, out.plain.back()));
  }
  return out;
}

// The same, both measured over the same windows: where both run all along,
// a burst of the machine's other load then falls on the two alike instead
// of on whichever had its turn.
CpuTurns MeasureTogether(pid_t program, pid_t plain, int windows, std::chrono::milliseconds span) {
  CpuTurns out;
  for (int w = 0; w < windows; ++w) {
    const double c0 = ProcessCpuSeconds(program), p0 = ProcessCpuSeconds(plain);
    const auto threads = ThreadCpuSeconds(program);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(span);  // a measuring window, not a wait for a condition
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    out.program.push_back((ProcessCpuSeconds(program) - c0) / seconds);
    out.plain.push_back((ProcessCpuSeconds(plain) - p0) / seconds);
    const auto after = ThreadCpuSeconds(program);
    out.busiest.push_back(BusiestThread(threads, after) / seconds);
    const auto ui0 = threads.find(program), ui1 = after.find(program);
    if (ui0 != threads.end() && ui1 != after.end()) out.uiThread.push_back((ui1->second - ui0->second) / seconds);
    out.ratio.push_back(out.program.back() / std::max(1e-6, out.plain.back()));
  }
  return out;
}

void ReportTurns(const CpuTurns& t, const char* plainName) {
  Report("program CPU (cores)", t.program, "");
  Report("program's UI thread (cores)", t.uiThread, "");
  Report("program's busiest thread (cores)", t.busiest, "");
  Report(plainName, t.plain, "");
  Report("ratio program / plain, window by window", t.ratio, "");
  std::printf("  ratio of medians %.2f\n", Percentile(t.program, 50) / std::max(1e-6, Percentile(t.plain, 50)));
}

// The plain reference of `pads` in a child process, its sessions asking for
// `video` ("WxH@FPS"), each frame scaled to `scale` ("WxH") when given;
// started once every session has its first frame. Null (and a message) on
// failure.
std::unique_ptr<Child> StartPlain(const vxbench::PlatformAddress& platform, const std::vector<std::string>& pads,
                                  const std::string& video, const std::string& scale = "") {
  std::vector<std::string> args = {"--plain", platform.baseUrl, platform.accessKey, platform.secretKey,
                                   "--video=" + video};
  if (!scale.empty()) args.push_back("--scale=" + scale);
  args.insert(args.end(), pads.begin(), pads.end());
  auto child = std::make_unique<Child>();
  if (!child->Start(args)) return std::fprintf(stderr, "the baseline process did not start\n"), nullptr;
  const std::string rss = child->ReadLine(30s), ready = child->ReadLine(90s);
  if (rss.rfind("rss ", 0) != 0 || ready != "ready " + std::to_string(pads.size())) {
    std::fprintf(stderr, "the baseline process said \"%s\", \"%s\"\n", rss.c_str(), ready.c_str());
    return nullptr;
  }
  return child;
}

// An account of `count` portrait supplier-"5" phones, the codes first ..
// first + count - 1, each on a node of its own that this call starts
// (`makeNode(number)`), served as the default group.
struct OwnPhones {
  std::vector<std::unique_ptr<FakeNode>> nodes;
  std::vector<std::string> pads;
};
bool ServeOwnPhones(DemoCloud& cloud, const Json::Value& wallList, int first, int count,
                    const std::function<std::unique_ptr<FakeNode>(int number)>& makeNode, OwnPhones* out) {
  Json::Value list = wallList;
  Json::Value& pads = list[0]["userPads"];
  Json::Value mine(Json::arrayValue);
  for (int i = 0; i < count; ++i) {
    auto node = makeNode(i + 1);
    if (!node) return false;
    const std::string pad = PadCode(first + i);
    cloud.platform().SetStreamAddress(pad, "127.0.0.1", node->port());
    cloud.service().SetPadKeys(pad, cloud.platform().access_key(), cloud.platform().secret_key());
    Json::Value record = pads[i % pads.size()];
    record["padCode"] = pad;
    record["equipmentId"] = 5000 + first + i;
    mine.append(record);
    out->nodes.push_back(std::move(node));
    out->pads.push_back(pad);
  }
  list[0]["userPads"] = mine;
  list[0]["groupPadCount"] = count;
  ServeList(cloud, list);
  return true;
}

// Maximises the main window (its own button; sized to the screen when that
// does not do it). Its size into *w, *h; false when it stays smaller.
bool Maximise(ProgramRunner& run, VirtualScreen& screen, unsigned long main, int* w, int* h) {
  int maxX = 0, maxY = 0;
  vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "maxbtn", &maxX, &maxY);
  auto maximised = [&] { return run.Size(main, w, h) && *w >= kScreenWidth && *h >= kScreenHeight; };
  for (int attempt = 0; attempt < 5 && !maximised(); ++attempt) {
    run.Click(main, maxX, maxY);
    WaitUntil(maximised, 2s, 20ms);
  }
  if (maximised()) return true;
  std::printf("  (the maximise button left the window at %dx%d; sized to the screen instead)\n", *w, *h);
  screen.Resize(main, 0, 0, kScreenWidth, kScreenHeight);
  if (WaitUntil(maximised, 10s, 20ms)) return true;
  std::fprintf(stderr, "the main window stays %dx%d\n", *w, *h);
  return false;
}

// The program started against the cloud, signed in and its main window
// maximised: the window into *main, its size into *w, *h. False, with a
// message, when it gets no further.
bool SignedInMaximised(ProgramRunner& run, DemoCloud& cloud, VirtualScreen& screen, unsigned long* main, int* w,
                       int* h) {
  PointAtCloud(run, cloud);
  if (!run.Start()) return false;
  *main = vxtest::SignInToMainWindow(run, kRoot, kPhone, kPassword, false, 30s);
  if (!*main) return std::fprintf(stderr, "no main window\n"), false;
  return Maximise(run, screen, *main, w, h);
}

// The first `count` cards' pictures of the main window at its size w x h;
// fewer when fewer fit.
std::vector<Card> CardsOf(int w, int h, int count) {
  vxtest::SkinRect list = CardList();
  list.right += w - 1540;
  list.bottom += h - 900;
  std::vector<Card> cards;
  for (int row = 0; int(cards.size()) < count && row < 8; ++row)
    for (const Card& c : vxtest::CardRowPictures(list, row))
      if (int(cards.size()) < count && c.top + c.height <= list.bottom) cards.push_back(c);
  return cards;
}


// The times of the program's log lines that hold `text`, in order. A line
// begins "[YYYY-MM-DD HH:MM:SS.mmm]", local time.
std::vector<std::chrono::system_clock::time_point> LogTimes(const std::string& log, const std::string& text) {
  std::vector<std::chrono::system_clock::time_point> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) == std::string::npos) continue;
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms) != 7)
      continue;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    out.push_back(std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A data folder of this run's own for the benchmark's plain SDK sessions (and
// its baseline processes): a session cached by an earlier run names a node
// that is gone, and the SDK retries it for seconds before it asks for a new
// one, which the baseline would count. Removed at the end.
class OwnDataFolder {
 public:
  OwnDataFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vx_bench_data.XXXXXX").string();
    if (::mkdtemp(pattern.data())) {
      path_ = pattern;
      ::setenv("XDG_DATA_HOME", path_.c_str(), 1);
    }
  }
  ~OwnDataFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }

 private:
  std::string path_;
};

// ---------------------------------------------------------------------------
// Large accounts: the wall's 32 phones (each with its node) first in the
// card order, then phones without a node up to `phones`, "云手机33" on, in
// groups of 1,000, so that only the cards in view are live as in a real
// account. Every phone carries every key a service's list does, with
// pictures of its own as `service` serves them, and one in three past the
// wall is of supplier "1", whose sessions name a node that cannot be
// reached.
Json::Value ScaleList(const Wall& wall, int phones, const vxtest::FakeService& service) {
  Json::Value list = wall.list;
  vxtest::AppendNumberedPhones(list, list[0]["userPads"][0], kWallPhones + 1, phones);
  int n = 0;
  for (Json::Value& group : list)
    for (Json::Value& pad : group["userPads"]) {
      if (++n > kWallPhones && n % 3 == 0) {
        pad["supplierType"] = "1";
        pad["goodId"] = 21;
        pad["goodMonthName"] = "安卓10 标准版";
        pad["goodName"] = "标准版";
        pad["androidVersion"] = "10";
      }
      vxtest::FillEveryListedField(pad, service, n);
    }
  return list;
}

// A port of 127.0.0.1 held bound but not listening for as long as it
// lives: a connection to it is refused, as to a node that is down.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// What a user's desktop sees of the program: resident memory (all of it,
// and its anonymous part: what the program allocated), threads, the
// threads that decode a phone's stream (one a live session: "Decode" for
// supplier "5", "SWDecode" for supplier "1") and its established TCP
// connections to anything but the service and the platform (the nodes).
struct ProcessCounts {
  long rssKb = 0;
  long anonKb = 0;
  int threads = 0;
  int decoders = 0;
  int nodeConnections = 0;
  int descriptors = 0;
  int serviceConnections = 0;
  int platformConnections = 0;
};

// The ports of the service and of the platform: the program's connections
// to anything else are to nodes.
struct ApiPorts {
  int service = -1;
  int platform = -1;
};

ProcessCounts CountsOf(pid_t pid, const ApiPorts& api) {
  ProcessCounts c;
  const std::string proc = "/proc/" + std::to_string(pid);
  {
    std::ifstream in(proc + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) c.rssKb = std::atol(line.c_str() + 6);
      if (line.rfind("RssAnon:", 0) == 0) c.anonKb = std::atol(line.c_str() + 8);
    }
  }
  if (DIR* dir = ::opendir((proc + "/task").c_str())) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      ++c.threads;
      std::ifstream in(proc + "/task/" + e->d_name + "/comm");
      std::string name;
      std::getline(in, name);
      if (name == "Decode" || name == "SWDecode") ++c.decoders;
    }
    ::closedir(dir);
  }
  std::set<unsigned long> sockets;
  if (DIR* dir = ::opendir((proc + "/fd").c_str())) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') ++c.descriptors;
      char target[64] = {};
      const std::string link = proc + "/fd/" + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      unsigned long inode = 0;
      if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) sockets.insert(inode);
    }
    ::closedir(dir);
  }
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "01" || !sockets.count(inode)) continue;  // 01: established
      const size_t colon = remote.rfind(':');
      const int port = colon == std::string::npos ? -1 : int(std::strtol(remote.c_str() + colon + 1, nullptr, 16));
      if (port == api.service)
        ++c.serviceConnections;
      else if (port == api.platform)
        ++c.platformConnections;
      else
        ++c.nodeConnections;
    }
  }
  return c;
}

std::string CountsText(const ProcessCounts& c) {
  char text[300];
  std::snprintf(text, sizeof text,
                "resident %ld MB (%ld MB anonymous), %d threads, %d sessions (decoding threads), %d node connections, "
                "%d service and %d platform connections, %d descriptors",
                c.rssKb / 1024, c.anonKb / 1024, c.threads, c.decoders, c.nodeConnections, c.serviceConnections,
                c.platformConnections, c.descriptors);
  return text;
}

// The port of an address "scheme://host:port/...".
int PortOf(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t colon = url.find(':', scheme == std::string::npos ? 0 : scheme + 3);
  return colon == std::string::npos ? -1 : std::atoi(url.c_str() + colon + 1);
}

// A desktop of few cores that busy processes take time from, as the frames
// step holds its own: the processes named (the program, the X server, the
// window manager: all their threads, and so those they start later) and
// `busy` spinning processes held to the same `cores` cores while the object
// lives; then the load ends and the processes may use every core again.
// This benchmark's own threads stay free, so that its pings and wheel keep
// their pace.
class BusyDesktop {
 public:
  BusyDesktop(int cores, int busy, std::vector<pid_t> pids) : pids_(std::move(pids)) {
    const CoresHeld held(cores);  // for the busy processes to inherit
    cpus_ = held.cpus();
    all_ = held.allCpus();
    for (pid_t pid : pids_)
      if (pid > 0) PinProcess(pid, cpus_);
    load_ = std::make_unique<BusyLoad>(busy);
  }
  ~BusyDesktop() {
    load_.reset();
    for (pid_t pid : pids_)
      if (pid > 0) PinProcess(pid, all_);
  }
  BusyDesktop(const BusyDesktop&) = delete;
  BusyDesktop& operator=(const BusyDesktop&) = delete;
  int cores() const { return int(cpus_.size()); }
  int busy() const { return load_->count(); }

 private:
  std::vector<pid_t> pids_;
  std::vector<int> cpus_, all_;
  std::unique_ptr<BusyLoad> load_;
};

constexpr int kScaleBusy = 8, kScaleCores = 3;
constexpr int kWheelNotchesPerSecond = 300;

// The card area's wheel turned over the whole wall and back at
// kWheelNotchesPerSecond (VX_BENCH_WHEEL_RATE another), the notches sent
// on a schedule of their own whatever the program does with them; the
// program's counts sampled and the main window pinged meanwhile and for
// 60 s after the last notch.
struct WallScroll {
  int notches = 0;     // each way
  double seconds = 0;  // the first notch to the last
  ProcessCounts before, most, after;  // after: 60 s after the last notch
  double longestDuring = 0, longestAfter = 0;
  int pingsDuring = 0, pingsAfter = 0;
  // The last notch to the answer of a ping sent right after it (the
  // toolkit answers once it has handled every event before the ping), and
  // to the first card showing its phone's live picture again; -1: not
  // within 60 s.
  double workedOffMs = -1, topLiveMs = -1;
};

bool ScrollWall(ProgramRunner& run, VirtualScreen& screen, const Card& card, unsigned long main, int phones,
                const ApiPorts& servicePorts, WallScroll* out) {
  int w = 0, h = 0, x = 0, y = 0;
  if (!run.Size(main, &w, &h) || !run.Position(main, &x, &y)) return false;
  vxtest::SkinRect list = CardList();
  list.right += w - 1540;
  list.bottom += h - 900;
  const int columns = int(vxtest::CardRowPictures(list, 0).size());
  const int rows = (phones + columns - 1) / std::max(1, columns);
  // A notch moves the list by its line, 30 pixels; a few more than the
  // wall's height, so that it surely reaches the end.
  out->notches = rows * (vxtest::kBigCardHeight + vxtest::kCardMargin) / 30 + 40;
  const char* chosen = std::getenv("VX_BENCH_WHEEL_RATE");
  const int rate = std::max(1, chosen ? std::atoi(chosen) : kWheelNotchesPerSecond);
  const int px = x + (list.left + list.right) / 2, py = y + (list.top + list.bottom) / 2;
  PingWatch pings;
  if (!pings.Open()) return false;
  out->before = CountsOf(run.pid(), servicePorts);
  out->most = out->before;
  std::atomic<bool> done{false}, sent{false};
  Clock::time_point last{};
  const auto t0 = Clock::now();
  std::thread wheel([&] {
    // A connection of its own: the notches go out at their pace whatever
    // the pings meet.
    Display* d = XOpenDisplay(nullptr);
    PingWatch after;
    if (d && after.Open()) {
      XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
      XSync(d, False);
      const auto first = Clock::now();
      for (int i = 0; i < 2 * out->notches; ++i) {
        std::this_thread::sleep_until(first + std::chrono::microseconds(int64_t(i) * 1000000 / rate));
        const unsigned button = i < out->notches ? 5 : 4;  // down, then up
        XTestFakeButtonEvent(d, button, True, CurrentTime);
        XTestFakeButtonEvent(d, button, False, CurrentTime);
        XFlush(d);
      }
      XSync(d, False);
      last = Clock::now();
      sent = true;
      out->workedOffMs = after.Ping(main, 60s);
    }
    if (d) XCloseDisplay(d);
    done = true;
  });
  auto sample = [&] {
    const ProcessCounts c = CountsOf(run.pid(), servicePorts);
    out->most.rssKb = std::max(out->most.rssKb, c.rssKb);
    out->most.anonKb = std::max(out->most.anonKb, c.anonKb);
    out->most.threads = std::max(out->most.threads, c.threads);
    out->most.decoders = std::max(out->most.decoders, c.decoders);
    out->most.nodeConnections = std::max(out->most.nodeConnections, c.nodeConnections);
    out->most.descriptors = std::max(out->most.descriptors, c.descriptors);
    out->most.serviceConnections = std::max(out->most.serviceConnections, c.serviceConnections);
    out->most.platformConnections = std::max(out->most.platformConnections, c.platformConnections);
  };
  while (!sent) {
    const double ms = pings.Ping(main, 60s);
    out->longestDuring = std::max(out->longestDuring, ms < 0 ? 60000.0 : ms);
    ++out->pingsDuring;
    sample();
    std::this_thread::sleep_for(20ms);
  }
  out->seconds = std::chrono::duration<double>(last - t0).count();
  while (Clock::now() - last < 60s) {
    if (out->topLiveMs < 0 && NumberIn(screen, main, card) == 1) out->topLiveMs = vxbench::Ms(Clock::now() - last);
    const double ms = pings.Ping(main, 60s);
    out->longestAfter = std::max(out->longestAfter, ms < 0 ? 60000.0 : ms);
    ++out->pingsAfter;
    sample();
    std::this_thread::sleep_for(20ms);
  }
  wheel.join();
  out->after = CountsOf(run.pid(), servicePorts);
  return last != Clock::time_point{};
}

void ReportScroll(const char* how, const WallScroll& s) {
  auto ms = [](double v) { return v < 0 ? std::string("over 60000") : std::to_string(long(v)); };
  std::printf("         the wall down and back by wheel, %s (1-min load %s): %d notches each way in %.0f s\n"
              "           before: %s\n           most:   %s\n           after:  %s (60 s after the last notch)\n"
              "           longest unanswered ping during the scroll %.0f ms (%d pings), in the 60 s after %.0f ms (%d)\n"
              "           notches worked off %s ms after the last one; the first card live again after %s ms\n",
              how, LoadAverage().c_str(), s.notches, s.seconds, CountsText(s.before).c_str(),
              CountsText(s.most).c_str(), CountsText(s.after).c_str(), s.longestDuring, s.pingsDuring,
              s.longestAfter, s.pingsAfter, ms(s.workedOffMs).c_str(), ms(s.topLiveMs).c_str());
  std::fflush(stdout);
}

// One account of `phones` phones, once: sign-in click to the first card
// live, then three 30-s refreshes watched (the longest wait for a ping
// answer, the UI thread's CPU, resident memory), the wall scrolled through
// twice (quiet, then on a busy desktop), then SIGTERM to exit on a busy
// desktop. False when the program did not get as far as its main window.
bool ScaleRun(DemoCloud& cloud, const Wall& wall, const vxtest::OwnDisplay& display, VirtualScreen& screen,
              const Card& card, int phones) {
  const std::string kListPath = "/vantorix/api/userEquipment/list";
  struct ListTransfers {
    std::atomic<int> sending{0}, overlapped{0};
  };
  auto transfers = std::make_shared<ListTransfers>();
  std::shared_ptr<const std::string> listText;
  {
    Json::Value list = ScaleList(wall, phones, cloud.service());
    Json::Value reply(Json::objectValue);
    reply["code"] = 200;
    reply["data"] = list;
    // Written as the service writes it: compact, UTF-8.
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    compact["emitUTF8"] = true;
    listText = std::make_shared<const std::string>(Json::writeString(compact, reply));
    const size_t bytes = listText->size();
    std::printf("  %6d phones: list reply %zu bytes (%zu a phone)\n", phones, bytes, bytes / size_t(phones));
    ServeList(cloud, list);
  }
  // The same list sent as the service sends it, a megabyte at a time, its
  // transfers counted: a list request that comes while another list is
  // still being sent is a list asked for twice.
  cloud.service().SetReply(kListPath, vxtest::HttpReply(200, "").Stream(
                                          static_cast<long long>(listText->size()),
                                          [listText, transfers](const vxtest::StreamIo& io) {
                                            if (++transfers->sending > 1) ++transfers->overlapped;
                                            for (size_t at = 0; at < listText->size(); at += size_t(1) << 20) {
                                              const size_t n = std::min(size_t(1) << 20, listText->size() - at);
                                              if (!io.write(listText->data() + at, n)) break;
                                            }
                                            --transfers->sending;
                                          }));
  // The supplier-"1" phones' sessions name a node that refuses.
  RefusingPort downNode;
  // Every supplier-"5" phone past the wall has its keys and a node, as a
  // service's phones do: a few nodes serve them all (each a stream of the
  // preview's size for every session), answering after 100 to 300 ms as a
  // node across the internet does; one phone in ten meets a node that
  // refuses its session, one in ten one whose port refuses the connection.
  std::vector<std::unique_ptr<FakeNode>> scaleNodes;
  for (int i = 0; i < 5; ++i) {
    auto node = NumberedNode(kWallPhones + 1 + i, 182, 324, nullptr, 1, true);
    if (!node) return std::fprintf(stderr, "a node of the large account did not start\n"), false;
    node->SetReplyDelay(100 + 50 * i);
    scaleNodes.push_back(std::move(node));
  }
  scaleNodes.back()->SetAcceptSession([](const std::string&) { return false; });
  for (int n = kWallPhones + 1; n <= phones; ++n) {
    char code[16];
    std::snprintf(code, sizeof code, "AC9%07d", n);
    cloud.service().SetPadKeys(code, cloud.platform().access_key(), cloud.platform().secret_key());
    const int port = n % 10 == 5 ? downNode.port() : n % 10 == 0 ? scaleNodes.back()->port()
                                                                 : scaleNodes[size_t(n % 4)]->port();
    cloud.platform().SetStreamAddress(code, "127.0.0.1", port);
  }
  cloud.service().SetSwNode("127.0.0.1", downNode.port(),
                            [](const std::string& padCode) { return "unreached-" + padCode; });
  const ApiPorts servicePorts{cloud.service().port(), PortOf(cloud.platform().BaseUrl())};
  cloud.service().ClearRequests();
  ProgramRunner run(ProgramPath());
  PointAtCloud(run, cloud);
  // The sound library on ALSA, as on a desktop without a sound server (a
  // card that is not there, so that nothing sounds): its device watcher is
  // among the threads the exit waits for.
  run.SetEnv("SDL_AUDIODRIVER", "alsa");
  run.SetEnv("ALSA_CARD", "vx_no_such_card");
  if (!run.Start()) return false;
  const unsigned long login = run.WaitForWindow("LoginForm", 30s);
  if (!login || !vxtest::SignInWithPassword(run, login, kRoot, kPhone, kPassword, false)) return false;
  const auto clicked = Clock::now();
  const unsigned long main = run.WaitForWindow("MainForm", 120s);
  if (!main) return false;
  double firstLive = -1;
  if (WaitUntil([&] { return NumberIn(screen, main, card) == 1; }, 300s, 20ms))
    firstLive = vxbench::Ms(Clock::now() - clicked);
  // Everything from here on a maximised wall, as a large account's user
  // keeps it (the most cards in view, the largest frames to draw).
  int mainW = 0, mainH = 0;
  if (!Maximise(run, screen, main, &mainW, &mainH)) return false;
  // Three refreshes from here: the list asked for three times more and each
  // reply given its time to be applied (bounded, in case one never comes).
  PingWatch pings;
  if (!pings.Open()) return false;
  const pid_t ui = run.pid();
  const double uiBefore = ThreadCpuSeconds(run.pid())[ui];
  const auto watched = Clock::now();
  size_t listed = 0;
  while (cloud.service().WaitForRequests(listed + 1, 0ms, kListPath)) ++listed;
  constexpr size_t kRefreshes = 3;
  const size_t until = listed + kRefreshes;
  double longest = 0, longestAt = 0;
  int count = 0, unanswered = 0;
  auto afterLast = Clock::time_point::max();
  while (Clock::now() - watched < 300s && Clock::now() < afterLast) {
    const double ms = pings.Ping(main, 60s);
    ++count;
    if (ms < 0) ++unanswered;
    if ((ms < 0 ? 60000.0 : ms) > longest) {
      longest = ms < 0 ? 60000.0 : ms;
      longestAt = std::chrono::duration<double>(Clock::now() - watched).count();
    }
    if (afterLast == Clock::time_point::max() && cloud.service().WaitForRequests(until, 0ms, kListPath))
      afterLast = Clock::now() + 15s;
    std::this_thread::sleep_for(20ms);
  }
  const double watchedS = std::chrono::duration<double>(Clock::now() - watched).count();
  const double uiCores = (ThreadCpuSeconds(run.pid())[ui] - uiBefore) / watchedS;
  const ProcessCounts refreshed = CountsOf(run.pid(), servicePorts);
  std::printf("  %6d phones: first live card %s ms after the click; %s; UI thread %.3f cores over %.0f s"
              " (%s refreshes); longest unanswered ping %.0f ms (%.0f s in; %d pings, %d unanswered)\n",
              phones, firstLive < 0 ? "never (300 s)" : std::to_string(long(firstLive)).c_str(),
              CountsText(refreshed).c_str(), uiCores, watchedS,
              afterLast == Clock::time_point::max() ? "fewer than three" : "three", longest, longestAt, count,
              unanswered);
  std::printf("  %6d phones: %zu list requests, %d of them while another list was still being sent\n", phones,
              cloud.service().RequestCount(kListPath), transfers->overlapped.load());
  std::fflush(stdout);
  const std::vector<pid_t> desktop = {run.pid(), display.server(), display.window_manager()};
  // Through the whole wall and back, up to the size VX_BENCH_SCROLL_MAX
  // names (default 20,000 phones: a notch a 30-pixel line, larger walls
  // take many minutes): once on a quiet desktop, once on a busy one.
  const char* scrollMax = std::getenv("VX_BENCH_SCROLL_MAX");
  if (phones <= (scrollMax ? std::atoi(scrollMax) : 20000)) {
    WallScroll quiet;
    if (!ScrollWall(run, screen, card, main, phones, servicePorts, &quiet))
      return std::fprintf(stderr, "the wheel could not be turned\n"), false;
    ReportScroll("quiet", quiet);
    WallScroll busy;
    {
      const BusyDesktop loaded(kScaleCores, kScaleBusy, desktop);
      std::this_thread::sleep_for(5s);  // the load bites
      if (!ScrollWall(run, screen, card, main, phones, servicePorts, &busy))
        return std::fprintf(stderr, "the wheel could not be turned\n"), false;
      const std::string how = std::to_string(loaded.busy()) + " busy processes on the program's " +
                              std::to_string(loaded.cores()) + " cores";
      ReportScroll(how.c_str(), busy);
    }
  }
  double exitMs = 0;
  bool ended = false;
  std::string exitLoad;
  std::chrono::system_clock::time_point gone;
  {
    const BusyDesktop loaded(kScaleCores, kScaleBusy, desktop);
    std::this_thread::sleep_for(5s);
    exitLoad = LoadAverage();
    const auto term = Clock::now();
    run.Signal(SIGTERM);
    ended = run.WaitForExit(120s);
    exitMs = vxbench::Ms(Clock::now() - term);
    gone = std::chrono::system_clock::now();
  }
  if (!ended) {
    run.Signal(SIGKILL);
    run.WaitForExit(30s);
  }
  // What the process did after its last log line (the threads' and the
  // process's own end), as the log's stamps and this clock tell it.
  const auto lastLine = LastLogLineTime(run.ReadLog());
  std::printf("         SIGTERM to exit %s ms, the last log line %s ms before (%d busy processes on the program's"
              " %d cores, 1-min load %s)\n",
              ended ? std::to_string(long(exitMs)).c_str() : "over 120000",
              ended && lastLine ? std::to_string(long(vxbench::Ms(gone - *lastLine))).c_str() : "?", kScaleBusy,
              kScaleCores, exitLoad.c_str());
  if (const char* keep = std::getenv("VX_BENCH_LOG_TO"))
    std::ofstream(std::string(keep) + ".scale" + std::to_string(phones)) << run.ReadLog();
  cloud.service().ClearReply(kListPath);
  cloud.service().SetSwNode(cloud.sw_node().ip(), cloud.sw_node().port(),
                            [&cloud](const std::string& padCode) { return cloud.sw_node().IssueSession(padCode); });
  std::fflush(stdout);
  return true;
}

int main(int argc, char** argv) {
  if (argc > 5 && std::string(argv[1]) == "--plain") return PlainChild(argc, argv);
  const OwnDataFolder dataFolder;
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 5;
  const std::string steps =
      argc > 2 ? "," + std::string(argv[2]) + "," : ",start,wall,sync,preview,overfed,whole,windows,window,frames,";
  auto step = [&](const char* name) { return steps.find("," + std::string(name) + ",") != std::string::npos; };
  const auto began = Clock::now();
  vxtest::OwnDisplay display;
  if (!display.Start(kScreenWidth, kScreenHeight)) {
    std::fprintf(stderr, "no virtual screen (Xvfb)\n");
    return 1;
  }
  vxtest::UseDisplay use(display.name());
  VirtualScreen screen;
  if (!screen.Open()) return std::fprintf(stderr, "the virtual screen cannot be read\n"), 1;
  if (!CardCountHolds()) return std::fprintf(stderr, "the wall's frame count fails on known reads\n"), 1;

  DemoCloud cloud;
  if (!cloud.Start()) return std::fprintf(stderr, "the demo cloud did not start\n"), 1;
  ::setenv("VANTORIX_CA_FILE", cloud.platform().ca_file().c_str(), 1);
  ::setenv("VANTORIX_STATS_URL", cloud.platform().BaseUrl().c_str(), 1);
  const vxbench::PlatformAddress platform = AddressOf(cloud);
  const Json::Value demoList = DemoCloud::PadList(vxtest::FakeService::kDemoUserId);
  Wall wall;
  if (!MakeWall(cloud, &wall)) return std::fprintf(stderr, "the wall's nodes did not start\n"), 1;
  SendLog bigSent;
  auto bigNode = NumberedNode(1, kBigWidth, kBigHeight, &bigSent);
  if (!bigNode) return std::fprintf(stderr, "the 1080x1920 node did not start\n"), 1;
  const Card card = FirstCard();

  // ---- start and first preview, interleaved with their baselines ----
  ServeList(cloud, demoList);
  if (step("start")) {
    std::vector<double> start, bareStart, preview, plainFirst;
    for (int i = 0; i < runs; ++i) {
      {
        ProgramRunner run(ProgramPath());
        PointAtCloud(run, cloud);
        const auto t0 = Clock::now();
        if (!run.Start()) return 1;
        const unsigned long login = run.WaitForWindow("LoginForm", 30s);
        if (!login) return std::fprintf(stderr, "no sign-in window\n"), 1;
        start.push_back(vxbench::Ms(Clock::now() - t0));
        if (!vxtest::SignInWithPassword(run, login, kRoot, kPhone, kPassword, false)) return 1;
        const auto clicked = Clock::now();
        const unsigned long main = run.WaitForWindow("MainForm", 30s);
        if (main && WaitUntil([&] { return NumberIn(screen, main, card) == 1; }, 30s, 2ms))
          preview.push_back(vxbench::Ms(Clock::now() - clicked));
        run.Signal(SIGTERM);
        run.WaitForExit(30s);
        // Each run's log, for finding where a slow one spent its time.
        if (const char* keep = std::getenv("VX_BENCH_LOG_TO")) {
          std::ofstream out(std::string(keep) + ".start" + std::to_string(i));
          out << run.ReadLog() << "\n---- output ----\n" << run.Output();
        }
      }
      const double bare = BareStartMs();
      if (bare > 0) bareStart.push_back(bare);
      {
        auto s = std::make_shared<Session>();
        const auto t0 = Clock::now();
        auto phone = OpenSession(platform, PadCode(1), s);
        if (phone && WaitUntil([&] { return s->frames.load() > 0; }, 30s, 1ms))
          plainFirst.push_back(vxbench::Ms(s->first - t0));
        if (phone) phone->Uninit();
      }
    }
    std::printf("%d interleaved runs\n", runs);
    Report("exec to sign-in window (program)", start, "ms");
    Report("exec to window (bare GTK baseline)", bareStart, "ms");
    Report("sign-in click to first live card", preview, "ms");
    Report("plain session start to first frame", plainFirst, "ms");
    std::fflush(stdout);
  }

  // ---- large accounts: one run of each size, the smallest first ----
  if (step("scale")) {
    std::string sizes = "36,1000,20000,100000";
    if (const char* chosen = std::getenv("VX_BENCH_SCALE")) sizes = chosen;
    std::printf("large accounts (the wall's 32 phones live, every other supplier-\"5\" phone with a node of five"
                " answering in 100-300 ms, one in five refusing; the machine's 1-min load "
                "at the start %s):\n",
                [] {
                  std::ifstream in("/proc/loadavg");
                  std::string load;
                  in >> load;
                  return load;
                }()
                    .c_str());
    std::istringstream list(sizes);
    for (std::string size; std::getline(list, size, ',');) {
      const int phones = std::max(kWallPhones, std::atoi(size.c_str()));
      if (!ScaleRun(cloud, wall, display, screen, card, phones))
        return std::fprintf(stderr, "the %d-phone account did not reach its main window\n", phones), 1;
    }
    ServeList(cloud, demoList);
  }

  // ---- the card wall: 32 live previews in view ----
  ServeList(cloud, wall.list);
  if (step("wall") || step("sync")) {
    ProgramRunner run(ProgramPath());
    PointAtCloud(run, cloud);
    if (!run.Start()) return 1;
    const long rssBefore = [&] {
      run.WaitForWindow("LoginForm", 30s);
      return ProcessRssKb(run.pid());
    }();
    const unsigned long main = vxtest::SignInToMainWindow(run, kRoot, kPhone, kPassword, false, 30s);
    if (!main) return std::fprintf(stderr, "no main window\n"), 1;
    // The growth from the sign-in window also holds what the main window
    // loads once, whatever its cards (the browser engine's and the codecs'
    // libraries, fonts). A card's own memory is the growth from the window
    // at its first size, with the cards it shows live, to the maximised
    // wall, over the cards that came to life.
    const auto liveCards = [&] {
      int n = 0;
      for (const auto& [number, node] : wall.nodes) n += node->StreamingConnections() > 0 ? 1 : 0;
      return n;
    };
    long rssFew = 0;
    int fewLive = 0;
    if (step("wall")) {
      int last = -1;
      auto since = Clock::now();
      const bool settled = WaitUntil(
          [&] {
            const int now = liveCards();
            if (now != last) last = now, since = Clock::now();
            return now > 0 && Clock::now() - since >= 2s;
          },
          30s, 200ms);
      if (!settled) return std::fprintf(stderr, "the main window's first cards did not come to life\n"), 1;
      std::this_thread::sleep_for(5s);  // as the wall below
      fewLive = liveCards();
      rssFew = ProcessRssKb(run.pid());
    }
    // Maximised (its own button; the window's own code when there is no
    // window manager to ask) the window shows four rows of eight cards.
    int w = 0, h = 0;
    if (!Maximise(run, screen, main, &w, &h)) return 1;
    std::vector<Card> cards = CardsOf(w, h, kWallPhones);
    if (int(cards.size()) < kWallPhones)
      return std::fprintf(stderr, "only %zu cards fit the maximised window\n", cards.size()), 1;
    // Every card shows a live picture of its own phone: each number once.
    std::set<int> numbers;
    const bool shown = WaitUntil(
        [&] {
          numbers.clear();
          for (const Card& c : cards) numbers.insert(NumberIn(screen, main, c));
          return int(numbers.size()) == kWallPhones && !numbers.count(-1);
        },
        90s, 200ms);
    if (!shown) {
      std::fprintf(stderr, "the wall shows %zu distinct numbers of %d\n", numbers.size(), kWallPhones);
      return 1;
    }
    std::this_thread::sleep_for(5s);  // every preview settles before memory is read
    const long rssWall = ProcessRssKb(run.pid());
    if (step("wall")) {
      // The pictures' places as the screen shows them, all of one size, and
      // the reader checked on the stream's decoded pictures at that size.
      const Card first = MeasuredPicture(screen, main, cards.front());
      for (Card& c : cards) {
        const Card measured = MeasuredPicture(screen, main, c);
        if (measured.width != first.width || measured.height != first.height)
          return std::fprintf(stderr, "a card's picture at %d,%d is %dx%d, the first %dx%d\n", measured.left,
                              measured.top, measured.width, measured.height, first.width, first.height),
                 1;
        c = measured;
      }
      const ReaderCheck check = CheckReaderOnDecoded(360, 640, 1, cards.front().width, cards.front().height);
      if (check.pictures != kStreamPictures || check.misread > 0 || check.unread > 0)
        return std::fprintf(stderr, "the card reader fails on decoded pictures at %dx%d (%d misread, %d unread of %d)\n",
                            cards.front().width, cards.front().height, check.misread, check.unread, check.pictures),
               1;
      std::vector<std::string> plainArgs = {"--plain", platform.baseUrl, platform.accessKey, platform.secretKey};
      for (int n = 1; n <= kWallPhones; ++n) plainArgs.push_back(PadCode(n));
      auto plainChild = std::make_unique<Child>();
      Child& plain = *plainChild;
      if (!plain.Start(plainArgs)) return std::fprintf(stderr, "the baseline process did not start\n"), 1;
      const std::string rssLine = plain.ReadLine(30s);
      const std::string ready = plain.ReadLine(90s);
      if (rssLine.rfind("rss ", 0) != 0 || ready.rfind("ready ", 0) != 0)
        return std::fprintf(stderr, "the baseline process said \"%s\", \"%s\"\n", rssLine.c_str(), ready.c_str()), 1;
      const long plainRssBefore = std::atol(rssLine.c_str() + 4);
      std::this_thread::sleep_for(3s);
      const long plainRss = ProcessRssKb(plain.pid());
      std::printf("card wall: %d live previews in view, 32 plain sessions (baseline: %s)\n", kWallPhones,
                  ready.c_str());
      std::printf(
          "  resident %ld MB at sign-in, %ld MB with the wall: %.1f MB per preview (plain sessions: %.1f MB "
          "per session)\n",
          rssBefore / 1024, rssWall / 1024, double(rssWall - rssBefore) / 1024.0 / kWallPhones,
          double(plainRss - plainRssBefore) / 1024.0 / kWallPhones);
      const int wallLive = liveCards();
      if (wallLive > fewLive)
        std::printf("  a card's own: %.1f MB (%ld MB with %d live cards at the window's first size, %d live maximised)\n",
                    double(rssWall - rssFew) / 1024.0 / (wallLive - fewLive), rssFew / 1024, fewLive, wallLive);
      std::printf("  each card's picture read at %dx%d (the reader reads all %d decoded pictures at that size)\n",
                  cards.front().width, cards.front().height, check.pictures);

      const std::vector<int> all = OwnCpus();
      const pid_t server = ChildNamed("Xvfb");
      for (int cores : {0, 4, 2}) {
        std::vector<int> programCpus, plainCpus;
        if (cores > 0) {
          if (int(all.size()) < 2 * cores) {
            std::printf("  %d cores each: fewer than %d cores here, skipped\n", cores, 2 * cores);
            continue;
          }
          programCpus.assign(all.begin(), all.begin() + cores);
          plainCpus.assign(all.begin() + cores, all.begin() + 2 * cores);
        }
        PinProcess(run.pid(), programCpus);
        PinProcess(plain.pid(), plainCpus);
        std::this_thread::sleep_for(3s);  // the wall settles on its cores
        constexpr int kWindows = 4;
        constexpr auto kWindow = 3s;
        std::vector<double> programCores, busiest, serverCores, plainCores, plainFps, cardFps, skipped, sampleMs;
        double minCardFps = 1e9, maxSampleMs = 0;
        long behind = 0;
        for (int wdw = 0; wdw < kWindows; ++wdw) {
          // Both run all along; the measuring windows alternate.
          double c0 = ProcessCpuSeconds(run.pid());
          const double x0 = server > 0 ? ProcessCpuSeconds(server) : 0;
          const auto threads = ThreadCpuSeconds(run.pid());
          auto t0 = Clock::now();
          std::this_thread::sleep_for(kWindow);  // a measuring window, not a wait for a condition
          const double programSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
          programCores.push_back((ProcessCpuSeconds(run.pid()) - c0) / programSeconds);
          if (server > 0) serverCores.push_back((ProcessCpuSeconds(server) - x0) / programSeconds);
          busiest.push_back(BusiestThread(threads, ThreadCpuSeconds(run.pid())) / programSeconds);
          const long f0 = plain.Ask("frames", "frames");
          c0 = ProcessCpuSeconds(plain.pid());
          t0 = Clock::now();
          std::this_thread::sleep_for(kWindow);
          const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
          plainCores.push_back((ProcessCpuSeconds(plain.pid()) - c0) / seconds);
          const long f1 = plain.Ask("frames", "frames");
          if (f0 >= 0 && f1 >= 0) plainFps.push_back(double(f1 - f0) / seconds / kWallPhones);
          const WallFrames frames = CountWallFrames(screen, main, cards, kWindow);
          cardFps.push_back(Percentile(frames.perCardFps, 50));
          minCardFps = std::min(minCardFps, *std::min_element(frames.perCardFps.begin(), frames.perCardFps.end()));
          skipped.push_back(double(frames.skipped) / kWallPhones / std::chrono::duration<double>(kWindow).count());
          behind += frames.behind;
          sampleMs.push_back(frames.sampleMs);
          maxSampleMs = std::max(maxSampleMs, frames.maxSampleMs);
        }
        const std::string tag = cores == 0 ? "all cores" : std::to_string(cores) + " cores each";
        std::printf(" %s (%d windows of 3 s each):\n", tag.c_str(), kWindows);
        Report("program CPU (cores)", programCores, "");
        Report("program's busiest thread (cores)", busiest, "");
        Report("the X server meanwhile (cores)", serverCores, "");
        Report("plain sessions CPU (cores)", plainCores, "");
        std::printf("  ratio of medians %.2f\n",
                    Percentile(programCores, 50) / std::max(1e-6, Percentile(plainCores, 50)));
        Report("frames drawn per card per second (median card)", cardFps, "fps");
        std::printf("  slowest card in any window %.1f fps\n", minCardFps);
        Report("frames not drawn per card per second", skipped, "");
        std::printf("  reads of a picture behind the one before (misread, or a gap over a second): %ld\n", behind);
        Report("plain sessions frames per session per second", plainFps, "fps");
        Report("one read of the wall's rows", sampleMs, "ms");
        std::printf("  longest read %.1f ms\n", maxSampleMs);
        std::fflush(stdout);
      }
      PinProcess(run.pid(), {});
      plainChild.reset();  // the baseline's sessions end before the windows open
    }

    // ---- 32 phone windows with synchronised input ----
    if (step("sync")) {
      int allX = 0, allY = 0, syncX = 0, syncY = 0;
      vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "chk_all", &allX, &allY);
      vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "chk_sync", &syncX, &syncY);
      syncX += w - 1540;  // it keeps to the right of the card bar
      run.Click(main, allX, allY);
      run.Click(main, syncX, syncY);
      const unsigned long question = run.WaitForWindow("MsgBox", 10s);
      if (!question || !vxtest::ClickMsgBoxButton(run, question, kRoot, "btn_yes") ||
          !run.WaitForWindowGone("MsgBox", 10s)) {
        std::fprintf(stderr, "synchronised operation did not start\n");
        return 1;
      }
      // Each card opens its phone's window; the first leads. The windows go
      // below the cards (the leader alone on the left, the others stacked on
      // the right) so that every card stays clickable.
      unsigned long leader = 0;
      std::vector<double> opens;
      for (int k = 0; k < kWallPhones; ++k) {
        const Card& c = cards[size_t(k)];
        const auto t0 = Clock::now();
        const unsigned long opened = OpenFromCard(run, screen, main, c);
        if (!opened) {
          std::fprintf(stderr, "window %d of the synchronised phones did not open; windows from the top:\n%s", k + 1,
                       screen.StackAt(c.left + c.width / 2, c.top + c.height / 2).c_str());
          if (!run.Running())
            std::fprintf(stderr, "the program ended (exit %d, signal %d)\n", run.ExitCode(), run.TermSignal());
          if (const char* keep = std::getenv("VX_BENCH_LOG_TO")) {
            std::ofstream(keep) << run.ReadLog() << "\n---- output ----\n" << run.Output();
          }
          return 1;
        }
        opens.push_back(vxbench::Ms(Clock::now() - t0));
        if (k == 0) {
          leader = opened;
          screen.Move(opened, 0, kScreenHeight - 460);
        } else {
          screen.Move(opened, 600 + 30 * (k % 30), kScreenHeight - 400);
        }
      }
      std::printf("synchronised operation: %d phone windows open\n", kWallPhones);
      Report("card click to phone window mapped (sync on)", opens, "ms");
      std::this_thread::sleep_for(3s);  // every window's stream settles
      int lw = 0, lh = 0;
      run.Size(leader, &lw, &lh);
      std::vector<FakeNode*> nodes;
      for (auto& [n, node] : wall.nodes) nodes.push_back(node);
      std::vector<double> allReached, eachReached;
      int missed = 0;
      // Every card click raised the main window over the phone windows
      // opened before (the window manager raises what is clicked), so the
      // leader is brought to the top, as a user would, and each press point
      // is checked to meet it.
      const int pressX = (lw - kWindowToolStrip) / 2;
      auto pressY = [](int i) { return kWindowTitleRow + 150 + 10 * (i % 10); };
      screen.Activate(leader);
      if (!WaitUntil([&] { return screen.TopAt(leader, pressX, pressY(0)) == leader &&
                                  screen.TopAt(leader, pressX, pressY(9)) == leader; },
                     5s, 10ms)) {
        int sx = 0, sy = 0;
        run.Position(leader, &sx, &sy);
        std::fprintf(stderr, "the leading window does not come to the top; windows from the top:\n%s",
                     screen.StackAt(sx + pressX, sy + pressY(0)).c_str());
        return 1;
      }
      // A touch that reaches no phone ends the step at once; one that
      // reaches some is waited for at most kArrival, its lift as long.
      constexpr auto kArrival = 3s;
      // Each press is timed on the system clock too, to find the leading
      // window's touch handler for it in the program's log.
      std::vector<std::chrono::system_clock::time_point> pressedAt;
      std::vector<double> lastAfterPress;
      for (int i = 0; i < runs * 10; ++i) {
        for (FakeNode* node : nodes) node->ClearReceived();
        screen.PointerTo(leader, pressX, pressY(i));
        std::vector<double> arrival(nodes.size(), -1);
        std::vector<std::thread> waiters;
        std::atomic<int> waiting{0};
        const auto t0 = Clock::now() + 50ms;
        for (size_t n = 0; n < nodes.size(); ++n)
          waiters.emplace_back([&, n] {
            ++waiting;
            if (nodes[n]->WaitForCount(channel_interface::kTouchReq, 1, kArrival + 50ms))
              arrival[n] = vxbench::Ms(Clock::now() - t0);
          });
        WaitUntil([&] { return waiting.load() == int(nodes.size()); }, 5s, 1ms);
        std::this_thread::sleep_until(t0);
        const auto pressed = std::chrono::system_clock::now();
        screen.Button(true);
        for (auto& t : waiters) t.join();
        screen.Button(false);
        double last = 0;
        int reached = 0;
        for (double a : arrival) {
          if (a < 0) {
            ++missed;
            continue;
          }
          ++reached;
          eachReached.push_back(a);
          last = std::max(last, a);
        }
        if (reached == 0) {
          const bool handled = run.ReadLog().find("PadForm::onTouchEvent action 0") != std::string::npos;
          int sx = 0, sy = 0;
          run.Position(leader, &sx, &sy);
          std::fprintf(stderr,
                       "press %d in the leading window reached none of the %zu phones in %lld ms (the window's "
                       "touch handler %s); windows from the top:\n%s",
                       i + 1, nodes.size(), static_cast<long long>(kArrival.count() * 1000),
                       handled ? "has logged presses" : "never logged one",
                       screen.StackAt(sx + pressX, sy + pressY(i)).c_str());
          return 1;
        }
        if (reached == int(nodes.size())) {
          allReached.push_back(last);
          pressedAt.push_back(pressed);
          lastAfterPress.push_back(last);
        }
        // The lift reaches every phone before the next press: one deadline
        // for all of them.
        const auto liftBy = Clock::now() + kArrival;
        for (FakeNode* node : nodes)
          node->WaitForCount(channel_interface::kTouchReq, 2,
                             std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(liftBy - Clock::now())));
      }
      Report("touch on the leader until all 32 nodes have it", allReached, "ms");
      Report("touch on the leader to each node", eachReached, "ms");
      // Split at the leading window's handler (the log's times are whole
      // milliseconds): the desktop's press reaching the handler, and the
      // handler's fan-out through the sessions to the last node.
      const auto handlers = LogTimes(run.ReadLog(), "PadForm::onTouchEvent action 0");
      std::vector<double> toHandler, handlerToLast;
      for (size_t i = 0; i < pressedAt.size(); ++i) {
        auto h = std::lower_bound(handlers.begin(), handlers.end(), pressedAt[i] - 1ms);
        if (h == handlers.end()) continue;
        const double ms = std::chrono::duration<double, std::milli>(*h - pressedAt[i]).count();
        if (ms > lastAfterPress[i] + 1) continue;  // not this press's handler
        toHandler.push_back(std::max(0.0, ms));
        handlerToLast.push_back(std::max(0.0, lastAfterPress[i] - ms));
      }
      Report("  press to the leading window's handler", toHandler, "ms");
      Report("  handler to the last of the 32 nodes", handlerToLast, "ms");
      if (missed > 0) std::printf("  %d arrivals missing after %lld s\n", missed, static_cast<long long>(kArrival.count()));
      std::fflush(stdout);
    }
    run.Signal(SIGTERM);
    run.WaitForExit(60s);
  }

  // ---- the preview level: 32 cards at 182x323, 1 picture a second ----
  // Nodes that stream what each session asks for: the cards ask for the
  // preview level, the plain sessions for the same.
  if (step("preview")) {
    OwnPhones phones;
    if (!ServeOwnPhones(cloud, wall.list, 101, kWallPhones,
                        [](int n) { return NumberedNode(n, 182, 324, nullptr, 1, true); }, &phones))
      return std::fprintf(stderr, "the preview nodes did not start\n"), 1;
    ProgramRunner run(ProgramPath());
    unsigned long main = 0;
    int w = 0, h = 0;
    if (!SignedInMaximised(run, cloud, screen, &main, &w, &h)) return 1;
    // Every card's session plays: each node has its connection.
    const bool playing = WaitUntil(
        [&] {
          return std::all_of(phones.nodes.begin(), phones.nodes.end(),
                             [](auto& node) { return !OpenConnections(*node).empty(); });
        },
        90s, 200ms);
    if (!playing) return std::fprintf(stderr, "not every preview card connected\n"), 1;
    std::this_thread::sleep_for(5s);  // the first pictures are in
    auto plain = StartPlain(platform, phones.pads, "182x323@1");
    if (!plain) return 1;
    std::this_thread::sleep_for(3s);
    // At about a tenth of a core each, a window needs some seconds for its
    // CPU ticks to count, and more windows than the busier steps.
    const int windows = 3 * runs;
    const CpuTurns turns = MeasureTogether(run.pid(), plain->pid(), windows, 6s);
    std::printf("preview level: %d cards at 182x323, 1 fps, against %d plain sessions of the same (%d windows of "
                "6 s each, both measured in each)\n",
                kWallPhones, kWallPhones, windows);
    ReportTurns(turns, "plain sessions CPU (cores)");
    std::fflush(stdout);
    plain.reset();
    run.Signal(SIGTERM);
    run.WaitForExit(60s);
  }

  // ---- fed more than asked: 24 cards and 4 phone windows, 720x1280 at 30 ----
  // Nodes that ignore what the cards and windows ask for, the machine loaded
  // by 8 busy processes of this run's own. The UI thread's CPU, 20
  // screenshots of the cards, each card read at its number plate (upper
  // third) and its ramp row (lower part): a card blank or drawn in part
  // fails one of the two; and how far each window's picture is behind its
  // node.
  if (step("overfed")) {
    constexpr int kOverfed = 24, kLagWindows = 4, kBusy = 8;
    OwnPhones phones;
    std::vector<std::unique_ptr<SendLog>> windowSent;
    for (int k = 0; k < kLagWindows; ++k) windowSent.push_back(std::make_unique<SendLog>());
    if (!ServeOwnPhones(cloud, wall.list, 201, kOverfed + kLagWindows,
                        [&](int n) {
                          return NumberedNode(n, 720, 1280, n > kOverfed ? windowSent[size_t(n - kOverfed - 1)].get()
                                                                         : nullptr);
                        },
                        &phones))
      return std::fprintf(stderr, "the 720x1280 nodes did not start\n"), 1;
    ProgramRunner run(ProgramPath());
    unsigned long main = 0;
    int w = 0, h = 0;
    if (!SignedInMaximised(run, cloud, screen, &main, &w, &h)) return 1;
    const std::vector<Card> all = CardsOf(w, h, kOverfed + kLagWindows);
    if (int(all.size()) < kOverfed + kLagWindows)
      return std::fprintf(stderr, "only %zu cards fit\n", all.size()), 1;
    const std::vector<Card> cards(all.begin(), all.begin() + kOverfed);
    // Whether card i shows a whole picture of its phone now.
    const RowReader reader(720, 1280, cards.front().width, cards.front().height,
                           RowReader::RowOf(cards.front().height));
    auto whole = [&](size_t i) {
      const Card& c = cards[i];
      std::vector<uint32_t> px;
      return screen.Read(main, c.left, c.top, c.width, c.height, &px) &&
             CardWhole(px, c, int(i) + 1, 720, 1280, reader);
    };
    auto allWhole = [&] {
      for (size_t i = 0; i < cards.size(); ++i)
        if (!whole(i)) return false;
      return true;
    };
    if (!WaitUntil(allWhole, 90s, 200ms))
      return std::fprintf(stderr, "the %d overfed cards never all showed their pictures\n", kOverfed), 1;
    // The phones after the measured cards open their windows, which go in
    // the band below the measured cards' rows, side by side right of the
    // windows' own cards: no window covers a card still to be clicked.
    const int bandTop = cards.back().top + cards.back().height + 8;
    const int bandLeft = all.back().left + all.back().width + 8;
    // No smaller than the window's smallest (a 160 x 284 picture, 202 x 364
    // with its frame), which the desktop would make of a smaller size: the
    // place asked for is one the window can hold as asked. The last window
    // placed may then reach over the windows' own cards, all clicked by then.
    constexpr int kSmallestWindowWidth = 160 + kWindowToolStrip;
    const int windowWidth =
        std::max(kSmallestWindowWidth,
                 std::min((kScreenWidth - bandLeft) / kLagWindows - 8,
                          (kScreenHeight - bandTop - 8 - kWindowChrome) * 720 / 1280 + kWindowToolStrip));
    const int windowHeight = (windowWidth - kWindowToolStrip) * 1280 / 720 + kWindowChrome;
    std::vector<LagWindow> lagging(kLagWindows);
    std::vector<std::set<int>> connectedBefore(kLagWindows);
    // Puts window k at its place in the band, asking again (bounded) should
    // the place not hold, and says what it took then: the first ask is
    // expected to hold.
    auto placeWindow = [&](int k, unsigned long window, const char* when) {
      const int x = kScreenWidth - (kLagWindows - k) * (windowWidth + 8);
      const std::string place = std::to_string(x) + "," + std::to_string(bandTop) + " ";
      const std::string asked = place + std::to_string(windowWidth) + "x" + std::to_string(windowHeight);
      int asks = 0;
      std::string got, first;  // where it is now, and a second after the first ask
      auto holds = [&] { return got.compare(0, place.size(), place) == 0; };
      const bool placed = WaitUntil(
          [&] {
            if (asks < 10 && (asks == 0 || !holds())) {
              screen.Resize(window, x, bandTop, windowWidth, windowHeight);
              ++asks;
              std::this_thread::sleep_for(1s);  // the desktop and the program answer the move
            }
            got = screen.Geometry(window);
            if (asks == 1 && first.empty()) first = got;
            return holds();
          },
          20s, 100ms);
      if (!placed || asks > 1)
        std::printf("  (phone window %d %s, asked to %s %d times: at %s a second after the first, at %s in the end)\n",
                    kOverfed + k + 1, when, asked.c_str(), asks, first.c_str(), got.c_str());
    };
    for (int k = kLagWindows - 1; k >= 0; --k) {
      FakeNode& node = *phones.nodes[size_t(kOverfed + k)];
      const std::set<int> before = OpenConnections(node);
      const unsigned long opened = OpenFromCard(run, screen, main, all[size_t(kOverfed + k)]);
      if (!opened) {
        const Card& c = all[size_t(kOverfed + k)];
        std::fprintf(stderr, "phone window %d did not open (its card at %d,%d %dx%d; windows %dx%d from y %d); windows from the top:\n%s",
                     kOverfed + k + 1, c.left, c.top, c.width, c.height, windowWidth, windowHeight, bandTop,
                     screen.StackAt(c.left + c.width / 2, c.top + c.height / 2).c_str());
        return 1;
      }
      placeWindow(k, opened, "opened");
      LagWindow& lw = lagging[size_t(k)];
      lw.window = opened;
      lw.node = &node;
      lw.sent = windowSent[size_t(k)].get();
      connectedBefore[size_t(k)] = before;
    }
    for (const LagWindow& lw : lagging) screen.Raise(lw.window);
    auto sayPlaces = [&](const char* when) {
      for (const LagWindow& lw : lagging)
        std::printf("  (phone window %d %s: %s)\n", int(&lw - lagging.data()) + kOverfed + 1, when,
                    screen.Geometry(lw.window).c_str());
    };
    sayPlaces("once all were placed");
    for (LagWindow& lw : lagging) {
      const bool showing = WaitUntil(
          [&] {
            lw.picture = WindowPicture(run, lw.window);
            return lw.picture.width > 0 &&
                   NumberIn(screen, lw.window, lw.picture, 720, 1280) == int(&lw - lagging.data()) + kOverfed + 1;
          },
          60s, 100ms);
      if (!showing) return std::fprintf(stderr, "a phone window shows no picture of its phone\n"), 1;
      placeWindow(int(&lw - lagging.data()), lw.window, "showing its picture");
      lw.picture = WindowPicture(run, lw.window);
      // The window's own connection: the one its opening added; the newest
      // open one when the window carries on its card's.
      const std::set<int> open = OpenConnections(*lw.node);
      for (int c : open)
        if (!connectedBefore[size_t(&lw - lagging.data())].count(c) || lw.connection < 0) lw.connection = c;
      if (lw.connection < 0) return std::fprintf(stderr, "a phone window's node has no connection\n"), 1;
      if (open.size() > 1) std::printf("  (a phone window's node has %zu connections)\n", open.size());
      std::vector<uint32_t> strip;
      if (!screen.Read(lw.window, lw.picture.left, lw.picture.top + RowReader::RowOf(lw.picture.height),
                       lw.picture.width, 1, &strip))
        return std::fprintf(stderr, "a phone window cannot be read\n"), 1;
      lw.extent = PictureExtent(strip);
      const ReaderCheck check =
          CheckReaderOnDecoded(720, 1280, kOverfed + 1, lw.extent.width, lw.picture.height);
      if (check.pictures != kStreamPictures || check.misread > 0 || check.unread > 0)
        return std::fprintf(stderr, "the picture reader fails on decoded pictures at %dx%d\n", lw.extent.width,
                            lw.picture.height),
               1;
      lw.reader = std::make_shared<RowReader>(720, 1280, lw.extent.width, lw.picture.height,
                                              RowReader::RowOf(lw.picture.height));
    }
    // The cards the windows cover are not measured; the measured ones are
    // whole again once the windows have opened, or the screenshots say not.
    if (!WaitUntil(allWhole, 30s, 200ms))
      std::printf("  (with the windows open the %d cards were not all whole at once within 30 s)\n", kOverfed);
    const BusyLoad load(kBusy);
    std::this_thread::sleep_for(5s);  // the load bites, the streams settle under it
    std::vector<double> uiCores, programCores;
    for (int i = 0; i < runs + 1; ++i) {
      const auto threads = ThreadCpuSeconds(run.pid());
      const double c0 = ProcessCpuSeconds(run.pid());
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(3s);  // a measuring window
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      const auto after = ThreadCpuSeconds(run.pid());
      const auto ui0 = threads.find(run.pid()), ui1 = after.find(run.pid());
      if (ui0 != threads.end() && ui1 != after.end()) uiCores.push_back((ui1->second - ui0->second) / seconds);
      programCores.push_back((ProcessCpuSeconds(run.pid()) - c0) / seconds);
    }
    // Painting reads no file: the UI thread's calls that name one.
    std::string fileTop;
    const int fileCalls = FileCallsOf(run.pid(), 10, &fileTop);
    int wholeShots = 0, blankCards = 0;
    std::map<int, int> notWhole;  // card number: screenshots it was not whole in
    for (int shot = 0; shot < 20; ++shot) {
      int drawn = 0;
      for (size_t i = 0; i < cards.size(); ++i) {
        const bool ok = whole(i);
        drawn += ok ? 1 : 0;
        if (!ok) ++notWhole[int(i) + 1];
      }
      if (drawn == kOverfed) ++wholeShots;
      blankCards += kOverfed - drawn;
      std::this_thread::sleep_for(250ms);  // screenshots spread over five seconds
    }
    sayPlaces("after the screenshots");
    int lowerBounds = 0, unread = 0;
    const std::vector<std::vector<double>> lags = HeldLags(screen, lagging, 5, 6s, 4s, &lowerBounds, &unread);
    std::printf("fed more than asked: %d cards and %d phone windows (pictures %dx%d), nodes streaming 720x1280 at "
                "30 fps whatever is asked; the machine loaded by %d busy processes (1-min load %s)\n",
                kOverfed, kLagWindows, lagging.front().extent.width, lagging.front().picture.height, load.count(),
                LoadAverage().c_str());
    Report("program's UI thread (cores)", uiCores, "");
    Report("program CPU (cores)", programCores, "");
    std::printf("  screenshots with every card's picture whole: %d of 20 (cards not whole: %d)\n", wholeShots,
                blankCards);
    for (const auto& [card, shots] : notWhole) std::printf("    card %d not whole in %d\n", card, shots);
    if (fileCalls < 0)
      std::printf("  UI thread's calls naming a file in 10 s: not measured (no strace, or it cannot attach)\n");
    else
      std::printf("  UI thread's calls naming a file in 10 s: %d\n%s", fileCalls, fileTop.c_str());
    for (size_t k = 0; k < lags.size(); ++k)
      Report("phone window " + std::to_string(kOverfed + int(k) + 1) + "'s picture behind its node", lags[k], "ms");
    std::printf("  (5 holds of 4 s after 6 s of play; samples still moving at a hold's end, lower bounds: %d; "
                "windows unread: %d)\n",
                lowerBounds, unread);
    std::fflush(stdout);
    for (const LagWindow& lw : lagging) run.CloseWindow(lw.window);
    run.Signal(SIGTERM);
    run.WaitForExit(60s);
  }

  // ---- a 15-card wall at its own rate: screenshots whole ----
  // Nodes streaming 360x640 at 30 and then at 2 pictures a second, as the
  // cards ask, the machine as it is (or loaded by VX_BENCH_BUSY busy
  // processes of this run's own): 60 screenshots of the maximised main
  // window over half a minute, each taken at once, every card read in it
  // at its number plate and its ramp row. A screenshot is whole when all
  // 15 cards are.
  if (step("whole")) {
    constexpr int kCards = 15, kShots = 60;
    const char* busyEnv = std::getenv("VX_BENCH_BUSY");
    const BusyLoad load(busyEnv ? std::max(0, std::atoi(busyEnv)) : 0);
    for (const int fps : {kFps, 2}) {
      OwnPhones phones;
      if (!ServeOwnPhones(cloud, wall.list, fps == kFps ? 401 : 451, kCards,
                          [fps](int n) { return NumberedNode(n, 360, 640, nullptr, fps); }, &phones))
        return std::fprintf(stderr, "the wall's nodes at %d fps did not start\n", fps), 1;
      ProgramRunner run(ProgramPath());
      unsigned long main = 0;
      int w = 0, h = 0;
      if (!SignedInMaximised(run, cloud, screen, &main, &w, &h)) return 1;
      const std::vector<Card> cards = CardsOf(w, h, kCards);
      if (int(cards.size()) < kCards) return std::fprintf(stderr, "only %zu cards fit\n", cards.size()), 1;
      const RowReader reader(360, 640, cards.front().width, cards.front().height,
                             RowReader::RowOf(cards.front().height));
      const char* keep = std::getenv("VX_BENCH_LOG_TO");
      const std::string kept = keep ? std::string(keep) + ".whole" + std::to_string(fps) : std::string();
      // One screenshot: the cards not whole in it, by number. With
      // VX_BENCH_LOG_TO set, a screenshot with such cards is kept beside
      // the log (`name` given) as a PPM picture.
      auto shoot = [&](std::vector<int>* broken, const std::string& name) {
        broken->clear();
        std::vector<uint32_t> shot;
        const bool read = screen.Read(main, 0, 0, w, h, &shot);
        for (size_t i = 0; i < cards.size(); ++i)
          if (!read || !CardWhole(CardIn(shot, w, cards[i]), cards[i], int(i) + 1, 360, 640, reader))
            broken->push_back(int(i) + 1);
        if (read && !broken->empty() && !kept.empty() && !name.empty()) {
          std::ofstream out(kept + "." + name + ".ppm", std::ios::binary);
          out << "P6\n" << w << " " << h << "\n255\n";
          for (uint32_t p : shot) out.put(char(p >> 16)).put(char(p >> 8)).put(char(p));
        }
        return broken->empty();
      };
      std::vector<int> broken;
      if (!WaitUntil([&] { return shoot(&broken, ""); }, 90s, 200ms))
        return std::fprintf(stderr, "the %d cards at %d fps never all showed their pictures\n", kCards, fps), 1;
      std::this_thread::sleep_for(3s);  // every preview settles
      int wholeShots = 0;
      std::map<int, int> notWhole;  // card number: screenshots it was not whole in
      for (int shot = 0; shot < kShots; ++shot) {
        if (shoot(&broken, "shot" + std::to_string(shot))) ++wholeShots;
        for (int c : broken) ++notWhole[c];
        std::this_thread::sleep_for(500ms);  // screenshots spread over half a minute: a refresh of the list
      }
      std::printf("a %d-card wall, nodes at 360x640 and %d fps (%d busy processes of this run's, 1-min load %s): "
                  "whole screenshots %d of %d\n",
                  kCards, fps, load.count(),
                  LoadAverage().c_str(),
                  wholeShots, kShots);
      for (const auto& [card, shots] : notWhole) std::printf("    card %d not whole in %d\n", card, shots);
      std::fflush(stdout);
      if (!kept.empty()) std::ofstream(kept) << run.ReadLog() << "\n---- output ----\n" << run.Output();
      run.Signal(SIGTERM);
      run.WaitForExit(60s);
    }
  }

  // ---- 16 phone windows at their own level, 540x960 at 20 fps ----
  // Against plain sessions of the same streams that scale each frame to the
  // window's picture size.
  if (step("windows")) {
    constexpr int kWindowsOpen = 16;
    OwnPhones phones;
    if (!ServeOwnPhones(cloud, wall.list, 301, kWindowsOpen,
                        [](int n) { return NumberedNode(n, 540, 960, nullptr, 20); }, &phones))
      return std::fprintf(stderr, "the 540x960 nodes did not start\n"), 1;
    ProgramRunner run(ProgramPath());
    unsigned long main = 0;
    int w = 0, h = 0;
    if (!SignedInMaximised(run, cloud, screen, &main, &w, &h)) return 1;
    const std::vector<Card> cards = CardsOf(w, h, kWindowsOpen);
    if (int(cards.size()) < kWindowsOpen) return std::fprintf(stderr, "only %zu cards fit\n", cards.size()), 1;
    if (!WaitUntil([&] { return NumberIn(screen, main, cards.back(), 540, 960) == kWindowsOpen; }, 90s, 200ms))
      return std::fprintf(stderr, "the last card did not show its picture\n"), 1;
    // Each card opens its phone's window; the windows go below the cards,
    // overlapping one another, so that every card stays clickable.
    std::vector<unsigned long> windows;
    Card picture;
    for (int k = 0; k < kWindowsOpen; ++k) {
      const Card& c = cards[size_t(k)];
      const unsigned long opened = OpenFromCard(run, screen, main, c);
      if (!opened) {
        std::fprintf(stderr, "phone window %d did not open; windows from the top:\n%s", k + 1,
                     screen.StackAt(c.left + c.width / 2, c.top + c.height / 2).c_str());
        return 1;
      }
      screen.Move(opened, 60 * k, kScreenHeight - 1100 + 4 * k);
      windows.push_back(opened);
    }
    picture = WindowPicture(run, windows.front());
    if (!WaitUntil([&] { return NumberIn(screen, windows.back(), picture, 540, 960) == kWindowsOpen; }, 60s, 100ms))
      return std::fprintf(stderr, "the last phone window shows no picture\n"), 1;
    std::this_thread::sleep_for(3s);  // every window's stream settles
    const std::string scale = std::to_string(picture.width) + "x" + std::to_string(picture.height);
    auto plain = StartPlain(platform, phones.pads, "540x960@20", scale);
    if (!plain) return 1;
    std::this_thread::sleep_for(3s);
    const CpuTurns turns = MeasureInTurns(run.pid(), *plain, runs + 1, 3s);
    plain.reset();
    const std::vector<double> shown = WindowFrameRates(screen, windows, picture, 3s);
    std::printf("%d phone windows at 540x960, 20 fps (pictures %s) against plain decode + BGRA + scaling to %s of "
                "the same streams (%d windows of 3 s each)\n",
                kWindowsOpen, scale.c_str(), scale.c_str(), runs + 1);
    ReportTurns(turns, "plain decode + scale CPU (cores)");
    // The windows play their phones' sound; the reference decodes video only.
    Report("program's sound threads (cores)", turns.sound, "");
    Report("pictures shown per window per second", shown, "fps");
    if (!shown.empty())
      std::printf("  slowest window %.1f fps\n", *std::min_element(shown.begin(), shown.end()));
    std::fflush(stdout);
    for (unsigned long wnd : windows) run.CloseWindow(wnd);
    run.Signal(SIGTERM);
    run.WaitForExit(60s);
  }

  // ---- a 1080x1920 phone window: open, frame to screen, memory ----
  // Phone 1 of the demo list under a code of its own, streaming 1080x1920
  // (sessions keep where a code's stream was: this process has had phone
  // 1's at 360x640).
  const std::string bigPad = PadCode(41);
  {
    Json::Value list = demoList;
    for (Json::Value& group : list)
      for (Json::Value& pad : group["userPads"])
        if (pad["padCode"].asString() == PadCode(1)) pad["padCode"] = bigPad;
    ServeList(cloud, list);
  }
  cloud.platform().SetStreamAddress(bigPad, "127.0.0.1", bigNode->port());
  cloud.service().SetPadKeys(bigPad, cloud.platform().access_key(), cloud.platform().secret_key());
  if (step("window")) {
    ProgramRunner run(ProgramPath());
    PointAtCloud(run, cloud);
    if (!run.Start()) return 1;
    const unsigned long main = vxtest::SignInToMainWindow(run, kRoot, kPhone, kPassword, false, 30s);
    if (!main || !WaitUntil([&] { return NumberIn(screen, main, card, kBigWidth, kBigHeight) == 1; }, 60s, 50ms)) {
      std::fprintf(stderr, "the 1080x1920 phone's card did not show\n");
      return 1;
    }
    std::this_thread::sleep_for(5s);  // the shown previews settle
    std::vector<double> open, growth, delays, plainDelays, sampleMs;
    int misread = 0, reads = 0;
    for (int i = 0; i < runs; ++i) {
      const long before = ProcessRssKb(run.pid());
      // The click through the X test extension: the time starts as the
      // button goes down, with no tool's start-up inside it.
      screen.PointerTo(main, card.left + card.width / 2, card.top + card.height / 2);
      const auto t0 = Clock::now();
      screen.Button(true);
      screen.Button(false);
      const unsigned long window = run.WaitForWindow("PadForm", 30s);
      if (!window) {
        std::printf("  the phone window did not open within 30 s (open %d)\n", i + 1);
        break;
      }
      open.push_back(vxbench::Ms(Clock::now() - t0));
      Card picture;
      const bool showing = WaitUntil(
          [&] {
            picture = WindowPicture(run, window);
            return picture.width > 0 && NumberIn(screen, window, picture, kBigWidth, kBigHeight) == 1;
          },
          30s, 20ms);
      if (showing) {
        const ScreenSamples got = ScreenDelays(screen, window, picture, *bigNode, bigSent, 3s);
        delays.insert(delays.end(), got.delays.begin(), got.delays.end());
        if (!got.delays.empty()) sampleMs.push_back(got.sampleMs);
        misread += got.misread;
        reads += got.reads;
        if (i == 0)
          std::printf("  the picture: %dx%d at column %d of a %dx%d view\n", got.extent.width, picture.height,
                      got.extent.left, picture.width, picture.height);
      }
      growth.push_back(double(ProcessRssKb(run.pid()) - before) / 1024.0);
      run.CloseWindow(window);
      run.WaitForWindowGone("PadForm", 30s);
      for (double d : PlainDelays(platform, bigPad, *bigNode, bigSent, 3s)) plainDelays.push_back(d);
    }
    std::printf("phone window of a 1080x1920 phone (%d opens, each beside a plain session of the same stream):\n",
                runs);
    Report("card click to phone window mapped", open, "ms");
    // The first opening of a run is the program's first phone window: what
    // a process does once shows there alone.
    std::printf("  the opens in turn (ms):");
    for (double ms : open) std::printf(" %.0f", ms);
    std::printf("\n");
    Report("frame sent to pixels on the screen (window)", delays, "ms");
    Report("frame sent to frame decoded (plain session)", plainDelays, "ms");
    std::printf("  p50 difference %.1f ms (one frame interval: %.1f ms)\n",
                Percentile(delays, 50) - Percentile(plainDelays, 50), 1000.0 / kFps);
    Report("one read of the window's row", sampleMs, "ms");
    std::printf("  pictures read on the screen %d, of them read as going back (left out) %d\n", reads, misread);
    Report("resident growth per open window", growth, "MB");
    if (const char* keep = std::getenv("VX_BENCH_LOG_TO"))
      std::ofstream(keep) << run.ReadLog() << "\n---- output ----\n" << run.Output();
    run.Signal(SIGTERM);
    run.WaitForExit(60s);
  }
  // ---- a mixed wall on a 1920x1080 desktop, read off the root window ----
  // The wall a user with a full-HD screen meets: 15 live supplier-"5" cards
  // whose nodes send 720x1280 whatever the cards ask, 8 supplier-"1" cards
  // whose node cannot be reached (black), one phone powered off, the main
  // window maximised under openbox. The whole screen is read from the root
  // window every 0.3 s, as a screenshot tool takes it; each card in view is
  // classed as picture, black or white, and a screenshot is whole only
  // when every card is what it should be.
  if (step("frames")) {
    constexpr int kFramesWidth = 1920, kFramesHeight = 1080, kFramesCards = 24, kFramesBusy = 8, kFramesCores = 3;
    // A desktop of few cores shared by everything on it: the program, its
    // nodes, the X server, the window manager and the busy processes are
    // all held to the same three cores (what this thread starts inherits its
    // cores), so that a busy process takes time from them all.
    const CoresHeld confined(kFramesCores);
    if (!confined.ok()) return std::fprintf(stderr, "no cores to run on\n"), 1;
    vxtest::OwnDisplay hd;
    if (!hd.Start(kFramesWidth, kFramesHeight)) return std::fprintf(stderr, "no 1920x1080 virtual screen\n"), 1;
    const vxtest::UseDisplay onHd(hd.name());
    VirtualScreen hdScreen;
    if (!hdScreen.Open()) return std::fprintf(stderr, "the 1920x1080 screen cannot be read\n"), 1;
    Display* root = XOpenDisplay(nullptr);
    if (!root) return std::fprintf(stderr, "the 1920x1080 screen cannot be read\n"), 1;
    const std::unique_ptr<Display, int (*)(Display*)> closeRoot(root, XCloseDisplay);
    // The supplier-"1" node, unreachable: a port whose connections are
    // never taken up nor answered, as a node behind a dead link looks
    // (each attempt ends in the client's own time-out).
    int deadPort = 0;
    const int deadFd = socket(AF_INET, SOCK_STREAM, 0);
    {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (deadFd >= 0 && bind(deadFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(deadFd, 64) == 0 &&
          getsockname(deadFd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        deadPort = ntohs(a.sin_port);
    }
    const std::unique_ptr<int, void (*)(int*)> closeDead(new int(deadFd), [](int* fd) {
      if (*fd >= 0) close(*fd);
      delete fd;
    });
    if (!deadPort) return std::fprintf(stderr, "no free port\n"), 1;
    cloud.service().SetSwNode("127.0.0.1", deadPort, [](const std::string& pad) { return "single-" + pad; });
    // What each card of the list should show: every third a supplier-"1"
    // phone, the 23rd powered off, the rest live (numbered 1 .. 24 by place).
    enum class Look { kPicture, kBlack, kWhite, kOther };
    auto expected = [](int n) { return n % 3 == 0 ? Look::kBlack : n == 23 ? Look::kOther : Look::kPicture; };
    auto lookName = [](Look l) {
      return l == Look::kPicture ? "picture" : l == Look::kBlack ? "black" : l == Look::kWhite ? "white" : "other";
    };
    struct FramesPhase {
      int shots, busy;
      bool phone;
    };
    auto frames = [&](int fps, const std::vector<FramesPhase>& phases) -> int {
      std::vector<std::unique_ptr<FakeNode>> nodes;
      Json::Value list = wall.list;
      const Json::Value model = list[0]["userPads"][0];
      Json::Value pads(Json::arrayValue);
      for (int n = 1; n <= kFramesCards; ++n) {
        Json::Value pad = model;
        pad["equipmentId"] = 7000 + n;
        pad["padName"] = "云手机" + std::string(n < 10 ? "0" : "") + std::to_string(n);
        if (expected(n) == Look::kBlack) {
          pad["supplierType"] = "1";
          pad["padCode"] = "BD1007" + std::string(n < 10 ? "0" : "") + std::to_string(n);
          pad["goodId"] = 21;
          pad["androidVersion"] = "10";
        } else {
          const std::string code = PadCode(600 + n);
          pad["padCode"] = code;
          if (expected(n) == Look::kOther) pad["status"] = 0;
          auto node = NumberedNode(n, 720, 1280, nullptr, fps);
          if (!node) return std::fprintf(stderr, "a 720x1280 node did not start\n"), -1;
          cloud.platform().SetStreamAddress(code, "127.0.0.1", node->port());
          cloud.service().SetPadKeys(code, cloud.platform().access_key(), cloud.platform().secret_key());
          nodes.push_back(std::move(node));
        }
        pads.append(pad);
      }
      list[0]["userPads"] = pads;
      list[0]["groupPadCount"] = kFramesCards;
      ServeList(cloud, list);
      ProgramRunner run(ProgramPath());
      PointAtCloud(run, cloud);
      if (!run.Start()) return -1;
      const unsigned long main = vxtest::SignInToMainWindow(run, kRoot, kPhone, kPassword, false, 30s);
      if (!main) return std::fprintf(stderr, "no main window\n"), -1;
      int maxX = 0, maxY = 0, w = 0, h = 0;
      vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "maxbtn", &maxX, &maxY);
      auto maximised = [&] { return run.Size(main, &w, &h) && w >= kFramesWidth && h >= kFramesHeight; };
      for (int attempt = 0; attempt < 5 && !maximised(); ++attempt) {
        run.Click(main, maxX, maxY);
        WaitUntil(maximised, 10s, 20ms);  // a starved desktop is slow to answer; a second click would restore
      }
      if (!maximised()) return std::fprintf(stderr, "the main window stays %dx%d\n", w, h), -1;
      int originX = 0, originY = 0;
      Window child = 0;
      XTranslateCoordinates(root, main, DefaultRootWindow(root), 0, 0, &originX, &originY, &child);
      std::vector<Card> cards = CardsOf(w, h, kFramesCards);
      for (Card& c : cards) c.left += originX, c.top += originY;
      const RowReader reader(720, 1280, cards.front().width, cards.front().height,
                             RowReader::RowOf(cards.front().height));
      auto classify = [&](const std::vector<uint32_t>& px, const Card& c, int n) {
        if (CardWhole(px, c, n, 720, 1280, reader)) return Look::kPicture;
        size_t dark = 0, light = 0;
        for (uint32_t p : px) {
          const int y = (299 * int((p >> 16) & 0xFF) + 587 * int((p >> 8) & 0xFF) + 114 * int(p & 0xFF)) / 1000;
          dark += y < 40 ? 1 : 0;
          light += y > 235 ? 1 : 0;
        }
        if (dark * 10 >= px.size() * 9) return Look::kBlack;
        if (light * 10 >= px.size() * 9) return Look::kWhite;
        return Look::kOther;
      };
      std::set<int> covered;
      const char* keep = std::getenv("VX_BENCH_LOG_TO");
      const std::string kept = keep ? std::string(keep) + ".frames" + std::to_string(fps) : std::string();
      // One screenshot of the root window: the cards not as they should be,
      // as "number:look".
      auto shoot = [&](std::vector<std::string>* broken, const std::string& name) {
        broken->clear();
        XImage* image = XGetImage(root, DefaultRootWindow(root), 0, 0, kFramesWidth, kFramesHeight, AllPlanes, ZPixmap);
        if (!image) return broken->push_back("unread"), false;
        std::vector<uint32_t> shot(size_t(kFramesWidth) * kFramesHeight);
        const bool plain32 = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
        for (int y = 0; y < kFramesHeight; ++y) {
          const auto* row = reinterpret_cast<const uint32_t*>(image->data + size_t(y) * image->bytes_per_line);
          for (int x = 0; x < kFramesWidth; ++x)
            shot[size_t(y) * kFramesWidth + x] = (plain32 ? row[x] : uint32_t(XGetPixel(image, x, y))) & 0xFFFFFF;
        }
        XDestroyImage(image);
        for (size_t i = 0; i < cards.size(); ++i) {
          const int n = int(i) + 1;
          if (covered.count(int(i))) continue;
          const Look look = classify(CardIn(shot, kFramesWidth, cards[i]), cards[i], n);
          if (look != expected(n)) broken->push_back(std::to_string(n) + ":" + lookName(look));
        }
        if (!broken->empty() && !kept.empty() && !name.empty()) {
          std::ofstream out(kept + "." + name + ".ppm", std::ios::binary);
          out << "P6\n" << kFramesWidth << " " << kFramesHeight << "\n255\n";
          for (uint32_t p : shot) out.put(char(p >> 16)).put(char(p >> 8)).put(char(p));
        }
        return broken->empty();
      };
      std::vector<std::string> broken;
      if (!WaitUntil([&] { return shoot(&broken, ""); }, 90s, 300ms)) {
        std::printf("  (at %d fps the %zu cards in view were never all as expected within 90 s; last:", fps,
                    cards.size());
        for (const std::string& b : broken) std::printf(" %s", b.c_str());
        std::printf(")\n");
      }
      // A phone window opened over the wall from card 1, as a user opens one:
      // card 1 then says its picture is in the window, and the cards the
      // window covers cannot be seen; neither is read from then on.
      bool phoneOpen = false;
      auto openPhone = [&]() -> bool {
        hdScreen.PointerTo(main, cards[0].left - originX + cards[0].width / 2,
                           cards[0].top - originY + cards[0].height / 2);
        hdScreen.Button(true);
        hdScreen.Button(false);
        const unsigned long phone = run.WaitForWindow("PadForm", 30s);
        int px = 0, py = 0, pw = 0, ph = 0;
        if (!phone ||
            !WaitUntil([&] { return run.Position(phone, &px, &py) && run.Size(phone, &pw, &ph) && pw > 0; }, 10s, 50ms))
          return false;
        for (size_t i = 0; i < cards.size(); ++i) {
          const Card& c = cards[i];
          if (i == 0 || (c.left < px + pw && px < c.left + c.width && c.top < py + ph && py < c.top + c.height))
            covered.insert(int(i));
        }
        return phoneOpen = true;
      };
      std::this_thread::sleep_for(3s);  // the previews settle
      int failed = 0;
      for (const FramesPhase& phase : phases) {
        if (phase.phone && !phoneOpen) {
          if (!openPhone()) return std::fprintf(stderr, "the phone window did not open\n"), -1;
          std::this_thread::sleep_for(3s);  // its picture starts
        }
        const int shots = phase.shots, busy = phase.busy;
        const BusyLoad load(busy);
        if (busy) std::this_thread::sleep_for(5s);  // the load bites
        int wholeShots = 0;
        std::map<std::string, int> notAsExpected;  // "card:look": screenshots
        const std::string tag = std::to_string(busy) + "busy" + (phoneOpen ? "phone" : "");
        for (int shot = 0; shot < shots; ++shot) {
          const auto next = Clock::now() + 300ms;
          if (shoot(&broken, tag + ".shot" + std::to_string(shot))) ++wholeShots;
          for (const std::string& b : broken) ++notAsExpected[b];
          std::this_thread::sleep_until(next);
        }
        std::printf("a 1920x1080 wall (%zu cards in view, %zu read: live 720x1280 at %d fps whatever asked, "
                    "supplier-\"1\" unreachable, one powered off)%s, %d busy processes of this run's, on %d cores, "
                    "1-min load %s: whole root-window screenshots %d of %d\n",
                    cards.size(), cards.size() - covered.size(), fps, phoneOpen ? ", a phone window open" : "",
                    load.count(), confined.count(), LoadAverage().c_str(), wholeShots, shots);
        for (const auto& [card, count] : notAsExpected) std::printf("    card %s in %d\n", card.c_str(), count);
        std::fflush(stdout);
        failed += wholeShots < shots ? 1 : 0;
      }
      if (!kept.empty()) std::ofstream(kept) << run.ReadLog() << "\n---- output ----\n" << run.Output();
      run.Signal(SIGTERM);
      run.WaitForExit(60s);
      return failed;
    };
    int failed = 0;
    for (const auto& [fps, phases] : std::vector<std::pair<int, std::vector<FramesPhase>>>{
             {kFps, {{120, 0, false}, {60, kFramesBusy, false}, {60, kFramesBusy, true}}}, {2, {{60, 0, false}}}}) {
      const int f = frames(fps, phases);
      if (f < 0) return 1;
      failed += f;
    }
    cloud.service().SetSwNode(cloud.sw_node().ip(), cloud.sw_node().port(),
                              [sw = &cloud.sw_node()](const std::string& pad) { return sw->IssueSession(pad); });
    ServeList(cloud, wall.list);
    std::printf("  (root-window runs with a screenshot not whole: %d)\n", failed);
  }

  std::printf("whole run %.0f s\n", std::chrono::duration<double>(Clock::now() - began).count());
  return 0;
}
