// Start-up and close of the real program against the loopback service,
// with a bare GTK window program as the baseline in the same run:
//   exec to the mapped sign-in window (target: p95 at most 1.5 s, and at
//   most 3 x the baseline's),
//   window-manager close to process exit (target: p95 at most 0.5 s),
//   shared libraries mapped when the window shows (median), the program's
//   beside the baseline's,
//   CPU time spent by the time the window shows (all threads): on a shared,
//   busy machine the wall times stretch with the load, this much less.
// Runs are interleaved (program, baseline, program, ...), each with fresh
// folders. Wall time is what a user waits; the CPU time of each run
// (user + system of the child) is given beside it.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/program_startup_bench [runs]
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testing/fake_service/fake_service.h"
#include "testing/program_runner/program_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  double startMs = 0, closeMs = 0, cpuMs = 0, cpuToWindowMs = 0, libraries = 0;
  bool ok = false;
};

// The shared libraries a process has mapped: distinct files whose name has
// ".so" in it (the program's own and the system's alike).
int SharedLibraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> files;
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.find(".so") != std::string::npos) files.insert(path);
  }
  return static_cast<int>(files.size());
}

// CPU time a running process has used so far, summed over its threads (the
// scheduler's nanosecond count, where the tick-based figures of /proc/<pid>/stat
// are too coarse for a start of tens of milliseconds).
double ProcessCpuMs(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream stat(task.path() / "schedstat");
    double ns = 0;
    if (stat >> ns) total += ns / 1e6;
  }
  return total;
}

double ChildCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 +
         usage.ru_stime.tv_usec / 1e3;
}

Sample RunOnce(const std::string& program, const std::string& role, const vxtest::FakeService* service) {
  Sample s;
  vxtest::ProgramRunner run(program);
  if (service) {
    run.SetEnv("VANTORIX_API_URL", service->BaseUrl());
    run.SetEnv("VANTORIX_CA_FILE", service->ca_file());
  }
  const double cpuBefore = ChildCpuMs();
  const auto t0 = Clock::now();
  if (!run.Start()) return s;
  unsigned long window = run.WaitForWindow(role, std::chrono::seconds(30));
  const auto t1 = Clock::now();
  if (window == 0) return s;
  s.cpuToWindowMs = ProcessCpuMs(run.pid());
  s.libraries = SharedLibraries(run.pid());
  run.CloseWindow(window);
  const auto t2 = Clock::now();
  if (!run.WaitForExit(std::chrono::seconds(30))) return s;
  const auto t3 = Clock::now();
  s.startMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
  s.closeMs = std::chrono::duration<double, std::milli>(t3 - t2).count();
  s.cpuMs = ChildCpuMs() - cpuBefore;
  s.ok = run.ExitCode() == 0;
  if (!s.ok) std::fprintf(stderr, "%s exited with %d:\n%s\n", program.c_str(), run.ExitCode(), run.Output().c_str());
  return s;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line + "\n";
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void Report(const char* name, const std::vector<double>& v) {
  std::printf("  %-28s median %7.1f  range %7.1f .. %7.1f  p95 %7.1f ms\n", name, Percentile(v, 50),
              *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), Percentile(v, 95));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs a display (run under xvfb-run)\n");
    return 2;
  }
  vxtest::FakeService service;
  if (!service.Start()) return 1;
  std::vector<double> progStart, progClose, progCpu, progCpuToWindow, progLibs, bareStart, bareClose, bareCpu,
      bareCpuToWindow, bareLibs;
  for (int i = 0; i < runs; ++i) {
    Sample p = RunOnce(VX_PROGRAM_PATH, "LoginForm", &service);
    Sample b = RunOnce(VX_BARE_PATH, "BareWindow", nullptr);
    if (!p.ok || !b.ok) {
      std::fprintf(stderr, "run %d failed (program %d, baseline %d)\n", i, p.ok, b.ok);
      return 1;
    }
    progStart.push_back(p.startMs);
    progClose.push_back(p.closeMs);
    progCpu.push_back(p.cpuMs);
    progCpuToWindow.push_back(p.cpuToWindowMs);
    progLibs.push_back(p.libraries);
    bareStart.push_back(b.startMs);
    bareClose.push_back(b.closeMs);
    bareCpu.push_back(b.cpuMs);
    bareCpuToWindow.push_back(b.cpuToWindowMs);
    bareLibs.push_back(b.libraries);
  }
  std::printf("%d interleaved runs each\n", runs);
  std::printf("vantorix (sign-in window):\n");
  Report("exec to mapped window", progStart);
  Report("close to exit", progClose);
  Report("CPU per run", progCpu);
  Report("CPU to mapped window", progCpuToWindow);
  std::printf("bare GTK window:\n");
  Report("exec to mapped window", bareStart);
  Report("close to exit", bareClose);
  Report("CPU per run", bareCpu);
  Report("CPU to mapped window", bareCpuToWindow);
  const double p95 = Percentile(progStart, 95), ratio = p95 / Percentile(bareStart, 95);
  std::printf("shared libraries mapped at the window: vantorix %.0f, bare GTK window %.0f\n",
              Percentile(progLibs, 50), Percentile(bareLibs, 50));
  std::printf("exec to window, ratio of medians %.2f x baseline; CPU to window, ratio of medians %.2f x\n",
              Percentile(progStart, 50) / Percentile(bareStart, 50),
              Percentile(progCpuToWindow, 50) / Percentile(bareCpuToWindow, 50));
  std::printf("load average during the runs: %s", LoadAverage().c_str());
  std::printf("start p95 %.1f ms (target <= 1500), %.2f x baseline p95 (target <= 3); close p95 %.1f ms "
              "(target <= 500)\n",
              p95, ratio, Percentile(progClose, 95));
  return 0;
}
