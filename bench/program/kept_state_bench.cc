// Start and quit of the real program with the state use leaves in its
// data folder, against the demo account's stand-in cloud, in three kinds of
// run:
//   kept state: made as use makes it: a signed-in run with automatic
//     sign-in in which the clipboard watch takes large texts (1 MiB of one
//     line without blanks, of Chinese text and of many lines, twice, among
//     short ones: a history of several MiB), the phone windows of the first
//     card row are opened, moved and closed (their places), opened again and
//     left open, and the program is quit through 退出程序;
//   only signed in: a run with automatic sign-in and nothing more;
//   empty folder: nothing kept; the first window is the sign-in window and
//     the sign-in is made by hand (not timed) before the quit.
// Start: from the program's start to its first window (the main window, or
// the sign-in window for the empty folder). Quit: from the click on 退出程序
// in the box the main window's close button opens to the end of the
// process. Runs are interleaved (kept, signed in, empty, kept, ...); median
// and range of each.
//
// Run it inside a session bus, as the program runs on a desktop:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/kept_state_bench [runs]
// Variables:
//   VX_KEPT_STATE_DESKTOP=1  the system's sound and the accessibility bridge
//                            (by default without them, as the tests run)
//   VX_KEPT_STATE_SCRIPT=1   every run through scripts/run, as a user starts
//                            it (start timed from the program's process)
//   VX_KEPT_STATE_USE_S=N    the kept state's run stays in use N s more
//   VX_KEPT_STATE_STACKS=DIR the threads' stacks (gdb) while each start
//                            and quit runs; they slow what they watch
//   VX_KEPT_STATE_FOLDER=DIR the kept state is this data folder (a copy of
//                            a user's ~/.local/share/vantorix left by real
//                            use), copied afresh before each kept run; the
//                            stand-in cloud accepts its saved sign-in token
//   VX_KEPT_STATE_DISK_LOAD=1 a writer keeps the disk busy (buffered
//                            writes of a large file in the runs' folder)
//                            through every run, as builds beside the
//                            program do: each disk flush then waits
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_cloud/demo_cloud.h"
#include "testing/fake_cloud/demo_cloud_run.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/signed_in_run.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kRoot = VX_SOURCE_DIR "/resources/";

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// With VX_KEPT_STATE_STACKS=<folder>, the program's threads' stacks are
// taken with gdb about twice a second while a phase runs, one file a phase
// and run, to see where a slow phase spends its time.
class Sampler {
 public:
  Sampler(pid_t pid, const char* phase) {
    const char* folder = std::getenv("VX_KEPT_STATE_STACKS");
    if (folder == nullptr || pid <= 0) return;
    static int serial = 0;
    const std::string file = std::string(folder) + "/" + phase + "-" + std::to_string(serial++) + ".txt";
    thread_ = std::thread([this, pid, file] {
      for (int i = 0; !stop_.load() && i < 240; ++i) {
        std::system(("gdb -p " + std::to_string(pid) + " -batch -ex 'thread apply all bt 30' >> '" + file +
                     "' 2>/dev/null")
                        .c_str());
        std::this_thread::sleep_for(500ms);
      }
    });
  }
  ~Sampler() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The program's environment as on a desktop: with VX_KEPT_STATE_DESKTOP set,
// the system's sound and the accessibility bridge as a session gives them;
// by default without sound and bridge, as the tests run it.
void Desktop(vxtest::ProgramRunner& run) {
  if (std::getenv("VX_KEPT_STATE_DESKTOP")) {
    run.SetEnv("NO_AT_BRIDGE", "");
  } else {
    run.SetEnv("SDL_AUDIODRIVER", "dummy");
  }
}

// With VX_KEPT_STATE_SCRIPT set, each run goes through scripts/run as a
// user starts the program (its own stand-in cloud, kept in the run's home
// from run to run); a start is then timed from the program's process, not
// from the script's.
bool ThroughScript() { return std::getenv("VX_KEPT_STATE_SCRIPT") != nullptr; }

std::string ProgramPath() { return ThroughScript() ? VX_SOURCE_DIR "/scripts/run" : VX_PROGRAM_PATH; }

void Point(vxtest::ProgramRunner& run, vxtest::DemoCloud& cloud) {
  if (!ThroughScript()) {
    vxtest::PointAtDemoCloud(run, cloud);
    return;
  }
  const std::string program = VX_PROGRAM_PATH;
  run.SetEnv("VANTORIX_RUN_NO_BUILD", "1");
  run.SetEnv("VANTORIX_BUILD_DIR", program.substr(0, program.rfind("/bin/")));
  for (const char* name : {"VANTORIX_H5_URL", "VANTORIX_FILE_HOST_URL", "VANTORIX_SDK_URL", "VANTORIX_STATS_URL",
                           "VANTORIX_ANALYTICS_URL", "VANTORIX_API_URL", "VANTORIX_CA_FILE"})
    run.SetEnv(name, "");
  run.FollowCopies(true);
}

// The program's own process among the run's (the script's child), 0 when
// none runs.
pid_t ProgramProcess(const vxtest::ProgramRunner& run) {
  if (!ThroughScript()) return run.pid();
  for (pid_t pid : run.Copies()) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
    if (!f) continue;
    char name[32] = {};
    const bool ours = std::fgets(name, sizeof name, f) && std::string(name) == "vantorix\n";
    std::fclose(f);
    if (ours) return pid;
  }
  return 0;
}

// 退出程序 in the box the main window's close button opens: the time from
// that click to the program's end, -1 when a step failed.
double QuitThroughCloseBox(vxtest::ProgramRunner& run, unsigned long main) {
  int closeX = 0, closeY = 0;
  if (!vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "btn_main_close", &closeX, &closeY)) return -1;
  unsigned long box = 0;
  // The busy cover of the start-up refresh takes the first clicks.
  for (int i = 0; box == 0 && i < 10; ++i) {
    if (!run.Click(main, closeX, closeY)) return -1;
    box = run.WaitForWindow("MsgBox", 4s);
  }
  if (box == 0) return -1;
  Sampler sampler(ProgramProcess(run), "quit");
  const auto quit = Clock::now();
  if (!vxtest::ClickMsgBoxButton(run, box, kRoot, "btn_no")) return -1;
  if (ThroughScript() && !vxtest::WaitUntil([&] { return ProgramProcess(run) == 0; }, 120s)) return -1;
  const double programEnd = MsSince(quit);
  if (!run.WaitForExit(120s)) return -1;
  return ThroughScript() ? programEnd : MsSince(quit);
}

// Counts the clipboard watch's takings in the daily log.
size_t Takings(const vxtest::ProgramRunner& run) { return vxtest::CountIn(run.ReadLog(), "剪切板 "); }

// Copies a text on the desktop and waits until the clipboard watch took it.
bool CopyAndWait(vxtest::ProgramRunner& run, const std::string& text) {
  const size_t before = Takings(run);
  if (!run.CopyWithXclip(text)) return false;
  return vxtest::WaitUntil([&] { return Takings(run) > before; }, 30s);
}

// Texts of about 1 MiB as users copy them: one long line without blanks,
// Chinese text, and many short lines.
std::vector<std::string> LargeTexts() {
  const size_t size = 1024 * 1024 - 64;
  std::string line(size, 'x');
  std::string chinese;
  while (chinese.size() + 3 <= size) chinese += "中";
  std::string lines;
  while (lines.size() + 41 <= size) lines += "a line of forty characters, then a br.\n";
  return {line, chinese, lines};
}

// VX_KEPT_STATE_FOLDER: a data folder left by real use, or empty.
std::string GivenFolder() {
  const char* folder = std::getenv("VX_KEPT_STATE_FOLDER");
  return folder && *folder ? folder : "";
}

// The sign-in token a data folder keeps for its automatic sign-in.
std::string SavedToken(const std::string& folder) {
  std::ifstream in(folder + "/UserDefault.xml");
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const size_t begin = s.find("<token>");
  const size_t end = begin == std::string::npos ? begin : s.find("</token>", begin);
  return end == std::string::npos ? "" : s.substr(begin + 7, end - begin - 7);
}

// The run's data folder becomes a copy of the given one, so that every kept
// run starts from the same state (a run's quit writes its state back).
bool CopyGivenFolder(const vxtest::ProgramRunner& run) {
  namespace fs = std::filesystem;
  const fs::path data = fs::path(run.home()) / ".local/share/vantorix";
  std::error_code ec;
  fs::remove_all(data, ec);
  fs::create_directories(data.parent_path(), ec);
  fs::copy(GivenFolder(), data, fs::copy_options::recursive, ec);
  if (ec) fprintf(stderr, "the data folder could not be copied: %s\n", ec.message().c_str());
  // A lock file copied from a folder in use says nothing here.
  fs::remove(data / "vantorix.lock", ec);
  return fs::exists(data / "UserDefault.xml");
}

// With VX_KEPT_STATE_DISK_LOAD set: buffered writes of a 1 GiB file over and
// over, beside the runs, until the benchmark ends.
class DiskLoad {
 public:
  explicit DiskLoad(const std::string& folder) {
    if (!std::getenv("VX_KEPT_STATE_DISK_LOAD")) return;
    path_ = folder + "/disk-load.bin";
    thread_ = std::thread([this] {
      std::vector<char> block(1 << 20, 'x');
      while (!stop_.load()) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        for (int i = 0; i < 1024 && !stop_.load(); ++i)
          if (::write(fd, block.data(), block.size()) <= 0) break;
        ::close(fd);
      }
    });
  }
  ~DiskLoad() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A signed-in run that leaves its folders for later runs; with `use`, the
// clipboard history, phone windows' places and phone windows still open at
// the quit (through the close box) are made too.
bool MakeState(vxtest::DemoCloud& cloud, vxtest::ProgramRunner& run, bool use) {
  Point(run, cloud);
  Desktop(run);
  const unsigned long main = vxtest::StartSignedIn(run, kRoot, 60s, true);
  if (main == 0) return false;
  if (use) {
    // Over an hour the watch takes many texts, large ones among them.
    for (int round = 0; round < 2; ++round) {
      for (const std::string& text : LargeTexts())
        if (!CopyAndWait(run, text)) fprintf(stderr, "a large copy was not taken\n");
      for (int i = 0; i < 3; ++i) CopyAndWait(run, "short text " + std::to_string(round * 10 + i));
    }
    const std::vector<vxtest::PixelRegion> row = vxtest::FirstCardRow(kRoot);
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < row.size(); ++i) {
        const unsigned long window = vxtest::OpenFromCard(run, main, row[i], "PadForm", 30s);
        fprintf(stderr, "phone window %zu: %s\n", i, window ? "opened" : "not opened");
        if (window == 0) continue;
        run.MoveTo(window, 10 + 40 * static_cast<int>(i), 10 + 30 * pass);
        std::this_thread::sleep_for(1s);
        // The second pass leaves its windows open for the quit.
        if (pass == 0) {
          run.CloseWindow(window);
          run.WaitForWindowGone("PadForm", 10s);
        }
      }
    }
  }
  // VX_KEPT_STATE_USE_S=<seconds>: the program is left in use (the wall
  // live, the phone windows open) that much longer before the quit.
  const char* use_s = use ? std::getenv("VX_KEPT_STATE_USE_S") : nullptr;
  std::this_thread::sleep_for(std::chrono::seconds(use_s ? atoi(use_s) : 2));
  const double quitMs = QuitThroughCloseBox(run, main);
  fprintf(stderr, "%s: quit %.0f ms\n", use ? "kept state made, phone windows open" : "signed-in state made", quitMs);
  return quitMs >= 0;
}

struct Sample {
  double startMs = -1, quitMs = -1;
};

// One start and quit. With a state, the program signs in by itself and its
// first window is the main window; without one (an empty data folder) the
// first window is the sign-in window, and the sign-in is made by hand (not
// timed) before the quit.
Sample RunOnce(vxtest::DemoCloud& cloud, const vxtest::ProgramRunner* state, bool given = false) {
  Sample s;
  vxtest::ProgramRunner run(ProgramPath());
  Point(run, cloud);
  Desktop(run);
  if (state) run.ShareFoldersWith(*state);
  if (state && given && !CopyGivenFolder(run)) return s;
  auto start = Clock::now();
  if (!run.Start()) return s;
  if (ThroughScript()) {
    if (!vxtest::WaitUntil([&] { return ProgramProcess(run) != 0; }, 120s)) return s;
    start = Clock::now();
  }
  unsigned long main = 0;
  {
    Sampler sampler(run.pid(), "start");
    if (state) {
      main = run.WaitForWindow("MainForm", 120s);
    } else if (run.WaitForWindow("LoginForm", 120s) != 0) {
      s.startMs = MsSince(start);
    }
  }
  if (state) {
    if (main == 0) return s;
    s.startMs = MsSince(start);
  } else {
    if (s.startMs < 0) return s;
    main = vxtest::SignInToMainWindow(run, kRoot, vxtest::FakeService::kDemoMobile,
                                      vxtest::FakeService::kDemoPassword, false, 60s);
    if (main == 0) return s;
  }
  // The list in and the cards laid out before the quit, as after a start.
  std::this_thread::sleep_for(5s);
  s.quitMs = QuitThroughCloseBox(run, main);
  if (run.ExitCode() != 0) fprintf(stderr, "the program ended with %d (signal %d)\n", run.ExitCode(), run.TermSignal());
  return s;
}

void Report(const char* what, std::vector<double> values) {
  values.erase(std::remove(values.begin(), values.end(), -1.0), values.end());
  if (values.empty()) {
    printf("%-28s no run succeeded\n", what);
    return;
  }
  std::sort(values.begin(), values.end());
  printf("%-28s median %7.0f ms  range %7.0f .. %7.0f ms  (%zu runs)\n", what, values[values.size() / 2],
         values.front(), values.back(), values.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  vxtest::DemoCloud cloud;
  vxtest::DemoCloud::Options options;
  if (!GivenFolder().empty()) {
    options.demo_token = SavedToken(GivenFolder());
    if (options.demo_token.empty()) fprintf(stderr, "the given folder keeps no sign-in token\n");
  }
  if (!cloud.Start(options)) {
    fprintf(stderr, "the stand-in cloud did not start\n");
    return 1;
  }
  vxtest::OwnScreen screen;
  if (!screen.Start()) {
    fprintf(stderr, "no screen\n");
    return 1;
  }
  vxtest::ProgramRunner kept(ProgramPath());
  vxtest::ProgramRunner fresh(ProgramPath());
  const bool given = !GivenFolder().empty();
  if ((given ? !CopyGivenFolder(kept) : !MakeState(cloud, kept, true)) || !MakeState(cloud, fresh, false)) {
    fprintf(stderr, "the state could not be made\n");
    return 1;
  }
  DiskLoad disk(kept.home());
  // What each data folder holds, largest first.
  for (const vxtest::ProgramRunner* state : {&kept, &fresh}) {
    fprintf(stderr, "%s:\n", state == &kept ? "kept state" : "fresh folder");
    std::system(("cd '" + state->home() + "' && du -ak . | sort -rn | head -15 >&2").c_str());
  }
  std::vector<double> keptStart, keptQuit, signedStart, signedQuit, emptyStart, emptyQuit;
  for (int i = 0; i < runs; ++i) {
    const Sample k = RunOnce(cloud, &kept, given);
    const Sample f = RunOnce(cloud, &fresh);
    const Sample e = RunOnce(cloud, nullptr);
    keptStart.push_back(k.startMs);
    keptQuit.push_back(k.quitMs);
    signedStart.push_back(f.startMs);
    signedQuit.push_back(f.quitMs);
    emptyStart.push_back(e.startMs);
    emptyQuit.push_back(e.quitMs);
    fprintf(stderr, "run %d: kept start %.0f quit %.0f, signed-in start %.0f quit %.0f, empty start %.0f quit %.0f\n",
            i, k.startMs, k.quitMs, f.startMs, f.quitMs, e.startMs, e.quitMs);
  }
  Report("start, kept state", keptStart);
  Report("start, only signed in", signedStart);
  Report("start, empty folder", emptyStart);
  Report("quit, kept state", keptQuit);
  Report("quit, only signed in", signedQuit);
  Report("quit, empty folder", emptyQuit);
  return 0;
}
