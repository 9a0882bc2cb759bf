// Start and quit of the real program with the state an hour of use leaves
// in its data folder, against the same with a fresh data folder, in one run
// against the demo account's stand-in cloud:
//   start: the program started to its main window (signed in by itself),
//   quit: SIGTERM (as 退出程序 ends the loop) to the end of the process.
// The kept state is made as use makes it: a signed-in run with automatic
// sign-in, a 1 MiB text copied on the desktop (taken by the clipboard
// watch into the history), phone windows of the first card row opened,
// moved and closed (their places), and the program quit. The fresh state is
// a signed-in run with automatic sign-in and nothing more. Runs are
// interleaved (kept, fresh, kept, ...); median and range of each.
//
// Run it inside a session bus, as the program runs on a desktop:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/kept_state_bench [runs]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// A signed-in run that leaves its folders for later runs; with `use`, the
// clipboard entry and the phone windows' places are made too.
bool MakeState(vxtest::DemoCloud& cloud, vxtest::ProgramRunner& run, bool use) {
  vxtest::PointAtDemoCloud(run, cloud);
  run.SetEnv("SDL_AUDIODRIVER", "dummy");
  const unsigned long main = vxtest::StartSignedIn(run, kRoot, 60s, true);
  if (main == 0) return false;
  if (use) {
    if (!run.CopyWithXclip(std::string(1024 * 1024 - 64, 'x'))) return false;
    const std::vector<vxtest::PixelRegion> row = vxtest::FirstCardRow(kRoot);
    for (size_t i = 0; i < row.size(); ++i) {
      const unsigned long window = vxtest::OpenFromCard(run, main, row[i], "PadForm", 30s);
      fprintf(stderr, "phone window %zu: %s\n", i, window ? "opened" : "not opened");
      if (window == 0) continue;
      run.MoveTo(window, 10, 10);
      std::this_thread::sleep_for(1s);
      run.CloseWindow(window);
      run.WaitForWindowGone("PadForm", 10s);
    }
  }
  std::this_thread::sleep_for(2s);
  if (!run.Signal(SIGTERM) || !run.WaitForExit(60s)) return false;
  return true;
}

struct Sample {
  double startMs = -1, quitMs = -1;
};

Sample RunOnce(vxtest::DemoCloud& cloud, const vxtest::ProgramRunner& state) {
  Sample s;
  vxtest::ProgramRunner run(VX_PROGRAM_PATH);
  vxtest::PointAtDemoCloud(run, cloud);
  run.SetEnv("SDL_AUDIODRIVER", "dummy");
  run.ShareFoldersWith(state);
  const auto start = Clock::now();
  if (!run.Start()) return s;
  if (run.WaitForWindow("MainForm", 120s) == 0) return s;
  s.startMs = MsSince(start);
  // The list in and the cards laid out before the quit, as after a start.
  std::this_thread::sleep_for(5s);
  const auto quit = Clock::now();
  if (!run.Signal(SIGTERM) || !run.WaitForExit(120s)) return s;
  s.quitMs = MsSince(quit);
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
  if (!cloud.Start()) {
    fprintf(stderr, "the stand-in cloud did not start\n");
    return 1;
  }
  vxtest::OwnScreen screen;
  if (!screen.Start()) {
    fprintf(stderr, "no screen\n");
    return 1;
  }
  vxtest::ProgramRunner kept(VX_PROGRAM_PATH);
  vxtest::ProgramRunner fresh(VX_PROGRAM_PATH);
  if (!MakeState(cloud, kept, true) || !MakeState(cloud, fresh, false)) {
    fprintf(stderr, "the state could not be made\n");
    return 1;
  }
  // What each data folder holds, largest first.
  for (const vxtest::ProgramRunner* state : {&kept, &fresh}) {
    fprintf(stderr, "%s:\n", state == &kept ? "kept state" : "fresh folder");
    std::system(("cd '" + state->home() + "' && du -ak . | sort -rn | head -15 >&2").c_str());
  }
  std::vector<double> keptStart, keptQuit, freshStart, freshQuit;
  for (int i = 0; i < runs; ++i) {
    const Sample k = RunOnce(cloud, kept);
    const Sample f = RunOnce(cloud, fresh);
    keptStart.push_back(k.startMs);
    keptQuit.push_back(k.quitMs);
    freshStart.push_back(f.startMs);
    freshQuit.push_back(f.quitMs);
    fprintf(stderr, "run %d: kept start %.0f quit %.0f, fresh start %.0f quit %.0f\n", i, k.startMs, k.quitMs,
            f.startMs, f.quitMs);
  }
  Report("start, kept state", keptStart);
  Report("start, fresh folder", freshStart);
  Report("quit, kept state", keptQuit);
  Report("quit, fresh folder", freshQuit);
  return 0;
}
