// The memory hand-back (phone_list::handMemoryBack) against a UI-like
// thread that allocates and frees meanwhile, as the UI thread does while
// the misc thread gives memory back after a scroll.
//
// Each measure is a process of its own: the UI-like thread (the process's
// first, as the program's UI thread is) fills a heap of 500 MB with objects
// of 16 B to 64 KB (log-uniform, as a card's and a row's insides are) and
// frees every other one, so that half of the heap is free and nothing of it
// is at its end; then it replaces objects of the same sizes in a ring of
// 4,096 without pause, timing every malloc and free, while a second thread
// runs the hand-back (300 ms after the loop started; the loop goes on 300 ms
// after it ended, and at least 6 s in all from its start). Forms, each in
// its own program:
//   glibc malloc_trim  this program: glibc's allocator, the hand-back is
//                      malloc_trim
//   glibc alone        the same without any hand-back: what the machine's
//                      load alone costs the UI-like thread
//   program allocator  hand_back_bench_program_allocator: the program's
//                      allocator and its settings, whose own thread gives
//                      the pages back as they age
// Loads: quiet, and with 8 busy processes held to the same 3 cores as the
// measured process (as the scale step of whole_program_bench holds them).
// Rounds interleave the forms (order flipped each round); 5 rounds by
// default (VX_BENCH_ROUNDS). Reported per form and load, median [min-max]
// over the rounds: the UI thread's longest call that waited (its thread
// slept in it: a lock, the kernel's map lock) and how many such calls took
// over 20 ms; the longest of all calls, the 99th and 99.9th percentile and
// the count over 20 ms, which take in the preemptions of a loaded machine
// (the "alone" forms show those without any hand-back); the hand-back's own
// time, and the resident size before the hand-back and after the loop.
// Target: with the program's allocator no call of the UI thread waits over
// 20 ms, quiet or busy; the resident size after shows what each form gave
// back by then (the program's allocator keeps returning pages as they age).
//
//   build/bin/hand_back_bench
#include <sched.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/phone_list/freed_memory.h"
#include "bench/common/run_stats.h"

namespace {

using vxbench::Clock;

constexpr size_t kHeapBytes = size_t(500) << 20;
constexpr int kRing = 4096;
constexpr int kCores = 3;
constexpr int kBusy = 8;
constexpr auto kAround = std::chrono::milliseconds(300);

uint64_t NextRandom(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// 16 B to 64 KB, log-uniform.
size_t ObjectSize(uint64_t& s) {
  const double u = double(NextRandom(s) % 1000000) / 1000000.0;
  return size_t(16.0 * std::exp2(u * 12.0));
}

// The calling thread's voluntary context switches: a call during which it
// changes waited for something (a lock, the kernel's map lock); a call that
// took long without one was only preempted (by the busy processes, by the
// machine's other work).
long Sleeps() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

void Touch(void* p, size_t n) {
  auto* b = static_cast<volatile char*>(p);
  for (size_t i = 0; i < n; i += 4096) b[i] = 1;
  b[n - 1] = 1;
}

// How long the loop runs at least after the hand-back started: beyond the
// program allocator's decay time, so that what its own thread gives back
// shows in the resident size after.
constexpr auto kAtLeast = std::chrono::milliseconds(6000);

// One measure, in this process; prints one line of figures.
int Child(bool handBack) {
  // Microseconds, the last bucket for a second or more.
  std::vector<uint32_t> waits(1000001, 0);
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  std::vector<void*> heap;
  heap.reserve(200000);
  for (size_t total = 0; total < kHeapBytes;) {
    const size_t n = ObjectSize(seed);
    void* p = std::malloc(n);
    if (!p) return 1;
    std::memset(p, 1, n);
    heap.push_back(p);
    total += n;
  }
  for (size_t i = 1; i < heap.size(); i += 2) std::free(heap[i]);
  std::vector<void*> ring(kRing);
  std::vector<size_t> ringSize(kRing);
  for (int i = 0; i < kRing; ++i) {
    ringSize[i] = ObjectSize(seed);
    ring[i] = std::malloc(ringSize[i]);
    Touch(ring[i], ringSize[i]);
  }
  const double rssBeforeMb = vxbench::StatusKb("VmRSS:") / 1024.0;

  std::atomic<bool> start{false}, done{false};
  double handBackMs = 0;
  std::thread misc([&] {
    while (!start.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto began = Clock::now();
    if (handBack) phone_list::handMemoryBack();
    handBackMs = handBack ? vxbench::Ms(Clock::now() - began) : 0;
    std::this_thread::sleep_until(began + kAtLeast);
    done.store(true);
  });

  double longestSleptMs = 0;
  uint64_t sleptOver20 = 0;
  const auto record = [&](Clock::duration d, bool slept) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    ++waits[std::min<int64_t>(us, int64_t(waits.size()) - 1)];
    if (!slept) return;
    longestSleptMs = std::max(longestSleptMs, double(us) / 1000.0);
    if (us > 20000) ++sleptOver20;
  };
  const auto began = Clock::now();
  Clock::time_point finished{};
  uint64_t calls = 0;
  for (;;) {
    const auto now = Clock::now();
    if (!start.load() && now - began >= kAround) start.store(true);
    if (done.load()) {
      if (finished == Clock::time_point{}) finished = now;
      if (now - finished >= kAround) break;
    }
    for (int k = 0; k < 64; ++k) {
      const int i = int(NextRandom(seed) % kRing);
      const long s0 = Sleeps();
      const auto t0 = Clock::now();
      std::free(ring[i]);
      const auto t1 = Clock::now();
      const long s1 = Sleeps();
      ringSize[i] = ObjectSize(seed);
      const auto t2 = Clock::now();
      ring[i] = std::malloc(ringSize[i]);
      const auto t3 = Clock::now();
      const long s2 = Sleeps();
      Touch(ring[i], ringSize[i]);
      record(t1 - t0, s1 != s0);
      record(t3 - t2, s2 != s1);
      calls += 2;
    }
  }
  misc.join();
  const double rssAfterMb = vxbench::StatusKb("VmRSS:") / 1024.0;

  const auto percentile = [&](double q) {
    const uint64_t rank = uint64_t(q * double(calls));
    uint64_t seen = 0;
    for (size_t us = 0; us < waits.size(); ++us) {
      seen += waits[us];
      if (seen > rank) return double(us) / 1000.0;
    }
    return double(waits.size()) / 1000.0;
  };
  double longestMs = 0;
  uint64_t over20 = 0;
  for (size_t us = 0; us < waits.size(); ++us) {
    if (waits[us] == 0) continue;
    longestMs = double(us) / 1000.0;
    if (us > 20000) over20 += waits[us];
  }
  std::printf("%.3f %.3f %.3f %llu %.1f %.0f %.0f %llu %.3f %llu\n", longestMs, percentile(0.99),
              percentile(0.999), static_cast<unsigned long long>(over20), handBackMs, rssBeforeMb, rssAfterMb,
              static_cast<unsigned long long>(calls), longestSleptMs, static_cast<unsigned long long>(sleptOver20));
  for (size_t i = 0; i < heap.size(); i += 2) std::free(heap[i]);
  for (void* p : ring) std::free(p);
  return 0;
}

struct Figures {
  double longestMs, p99Ms, p999Ms, over20, handBackMs, rssBeforeMb, rssAfterMb, calls, longestSleptMs, sleptOver20;
};

// Runs `program --child what` and reads its line; false when it failed.
bool Measure(const std::string& program, const char* what, Figures& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execl(program.c_str(), program.c_str(), "--child", what, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) line.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  return std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &out.longestMs, &out.p99Ms,
                     &out.p999Ms, &out.over20, &out.handBackMs, &out.rssBeforeMb, &out.rssAfterMb, &out.calls,
                     &out.longestSleptMs, &out.sleptOver20) == 10;
}

// Spinning children, ended with the object (and with this process).
class Busy {
 public:
  explicit Busy(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) __asm__ volatile("");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Busy() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  std::vector<pid_t> pids_;
};

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string l;
  in >> l;
  return l;
}

// This process, and so all it starts, held to the last kCores of its cores
// (the scale step of whole_program_bench holds the first ones).
void HoldCores() {
  cpu_set_t all, held;
  CPU_ZERO(&held);
  if (sched_getaffinity(0, sizeof all, &all) != 0) return;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && CPU_COUNT(&held) < kCores; --cpu)
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &held);
  sched_setaffinity(0, sizeof held, &held);
}

std::string Range(const std::vector<double>& v, const char* format) {
  const vxbench::Stats s = vxbench::Summarise(v);
  char out[128];
  const std::string f = std::string(format) + " [" + format + "-" + format + "]";
  std::snprintf(out, sizeof out, f.c_str(), s.median, s.min, s.max);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--child") == 0) return Child(std::strcmp(argv[2], "hand-back") == 0);

  struct Form {
    const char* name;
    std::string program;
    const char* what;
  };
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string glibc = n > 0 ? std::string(self, size_t(n)) : "/proc/self/exe";
  std::vector<Form> forms = {{"glibc malloc_trim", glibc, "hand-back"}, {"glibc alone", glibc, "none"}};
#ifdef VX_PROGRAM_ALLOCATOR_BENCH
  forms.push_back({"program allocator", VX_PROGRAM_ALLOCATOR_BENCH, "hand-back"});
#else
  std::printf("built without the program's allocator (VANTORIX_JEMALLOC off): glibc only\n");
#endif
  const char* roundsEnv = std::getenv("VX_BENCH_ROUNDS");
  const int rounds = roundsEnv ? std::max(1, std::atoi(roundsEnv)) : 5;
  HoldCores();

  std::printf("hand-back over a 500 MB heap, half free; UI-like thread timing each malloc and free; "
              "%d rounds, %d cores\n",
              rounds, kCores);
  for (int busy : {0, kBusy}) {
    std::vector<std::vector<Figures>> got(forms.size());
    const std::string loadBefore = LoadAverage();
    {
      const Busy load(busy);
      for (int r = 0; r < rounds; ++r)
        for (size_t k = 0; k < forms.size(); ++k) {
          const size_t f = r % 2 ? forms.size() - 1 - k : k;
          Figures fig{};
          if (!Measure(forms[f].program, forms[f].what, fig)) {
            std::fprintf(stderr, "measure of %s failed\n", forms[f].name);
            return 1;
          }
          got[f].push_back(fig);
        }
    }
    std::printf("%s (1-min load %s before, %s after):\n",
                busy ? (std::to_string(busy) + " busy processes on the same cores").c_str() : "quiet",
                loadBefore.c_str(), LoadAverage().c_str());
    for (size_t f = 0; f < forms.size(); ++f) {
      std::vector<double> longest, p99, p999, over20, handBack, before, after, slept, sleptOver20;
      for (const Figures& g : got[f]) {
        slept.push_back(g.longestSleptMs);
        sleptOver20.push_back(g.sleptOver20);
        longest.push_back(g.longestMs);
        p99.push_back(g.p99Ms);
        p999.push_back(g.p999Ms);
        over20.push_back(g.over20);
        handBack.push_back(g.handBackMs);
        before.push_back(g.rssBeforeMb);
        after.push_back(g.rssAfterMb);
      }
      std::printf("  %-18s UI calls that waited: longest %s ms, over 20 ms %s;\n"
                  "  %-18s all calls: longest %s ms, p99 %s ms, p99.9 %s ms, over 20 ms %s;\n"
                  "  %-18s hand-back %s ms; RSS %s MB before, %s MB after\n",
                  forms[f].name, Range(slept, "%.2f").c_str(), Range(sleptOver20, "%.0f").c_str(), "",
                  Range(longest, "%.2f").c_str(), Range(p99, "%.3f").c_str(), Range(p999, "%.3f").c_str(),
                  Range(over20, "%.0f").c_str(), "", Range(handBack, "%.1f").c_str(), Range(before, "%.0f").c_str(),
                  Range(after, "%.0f").c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
