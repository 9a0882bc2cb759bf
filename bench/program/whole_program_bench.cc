// The whole program on loopback, measured as a user meets it: the real
// program on a virtual screen of its own (Xvfb, 1920 x 1080) against the
// demo account's stand-in cloud (fake_cloud --demo, a child process), each
// figure beside a baseline measured in the same run, the two interleaved:
//
//   start    exec to the sign-in window mapped (baseline: a bare GTK
//            window's exec to mapped; target p95 <= 1.5 s);
//   preview  sign-in click to the first card showing its phone's live
//            picture (baseline: one plain SDK session of the same phone,
//            start to its first decoded frame; target p95 <= 1.0 s);
//   wall     the signed-in card wall with every shown preview live: the
//            program's CPU (user + system, in cores) and resident size
//            over several windows, against the same number of plain SDK
//            sessions of the same phones decoding in this process
//            (target: at most one core, reported as the ratio), and the
//            resident growth per live preview (target <= 8 MB);
//   window   a click on a card to its phone window mapped (target p95 <=
//            300 ms), and the resident growth per open window (target
//            <= 30 MB).
// Runs are median, range and p95 over the interleaved repeats.
//
//   build/bin/whole_program_bench [runs]      (no display needed)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/cloud_process.h"
#include "bench/common/run_stats.h"
#include "testing/program_runner/card_wall.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/skin_points.h"
#include "testing/streams/streams.h"

namespace {

using namespace std::chrono_literals;
using kd_phone_interface::IKDPhoneInterface;
using vxbench::Clock;
using vxbench::CloudProcess;
using vxtest::ProgramRunner;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
const std::string kPhone = "13800000000", kPassword = "123456";
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void Report(const char* name, const std::vector<double>& v, const char* unit) {
  if (v.empty()) {
    std::printf("  %-40s no samples\n", name);
    return;
  }
  std::printf("  %-40s median %8.1f  range %8.1f .. %8.1f  p95 %8.1f %s\n", name, Percentile(v, 50),
              *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), Percentile(v, 95), unit);
}

// User + system CPU seconds and resident kB of another process.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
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

long ProcessRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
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

// The program pointed at the stand-in cloud.
void PointAtCloud(ProgramRunner& run, const CloudProcess& cloud) {
  run.SetEnv("VANTORIX_API_URL", cloud.Get("service"));
  run.SetEnv("VANTORIX_H5_URL", cloud.Get("service"));
  run.SetEnv("VANTORIX_CA_FILE", cloud.Get("ca_file"));
  run.SetEnv("VANTORIX_SDK_URL", cloud.Get("platform"));
  run.SetEnv("VANTORIX_STATS_URL", cloud.Get("stats_url"));
}

using Card = vxtest::PixelRegion;

Card FirstCard() {
  vxtest::SkinRect list;
  vxtest::ControlRect(kRoot, "vexa/main_form.xml", "tabbox_result", &list);
  return vxtest::CardRowPictures(list, 0).front();
}

bool CardShows(ProgramRunner& run, unsigned long main, const Card& c, int number) {
  return streams::ReadPictureNumber(run.Pixels(main, c.left, c.top, c.width, c.height), c.width, c.height, 360,
                                    640) == number;
}

// A plain SDK session of a demo phone (BGRA frames, no sound), counting
// frames.
class Session : public kd_phone_interface::IKDPhoneNotic {
 public:
  void OnError(int, const char*) override {}
  void OnCredentialNotic(char*, int, char*, int) override {}
  int OnChooseVideoFormat(const int*, size_t) override { return 264; }
  void OnPlayNotic(int, int, int, int, int, int, int, int, int) override {
    if (auto p = phone.lock()) p->StartOut();
  }
  void OnScreenNotic(int, int, int, int, int) override {}
  void OnVideoNotic(int, int, const char*, int) override {
    if (frames.fetch_add(1) == 0) first = Clock::now();
  }
  std::weak_ptr<IKDPhoneInterface> phone;
  std::atomic<long> frames{0};
  Clock::time_point first;
};

std::shared_ptr<IKDPhoneInterface> OpenSession(const CloudProcess& cloud, const std::string& pad,
                                               const std::shared_ptr<Session>& session) {
  return vxbench::StartCloudSession(cloud, pad, session, &session->phone, true);  // the demo nodes speak TLS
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

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
  vxtest::OwnDisplay display;
  if (!display.Start(1920, 1080)) {
    std::fprintf(stderr, "no virtual screen (Xvfb)\n");
    return 1;
  }
  vxtest::UseDisplay use(display.name());
  CloudProcess cloud;
  if (!cloud.Start({"--demo"})) {
    std::fprintf(stderr, "fake_cloud --demo did not start\n");
    return 1;
  }
  ::setenv("VANTORIX_CA_FILE", cloud.Get("ca_file").c_str(), 1);
  ::setenv("VANTORIX_STATS_URL", cloud.Get("stats_url").c_str(), 1);
  const Card card = FirstCard();

  // ---- start and first preview, interleaved with their baselines ----
  std::vector<double> start, bareStart, preview, plainFirst;
  for (int i = 0; i < runs; ++i) {
    {
      ProgramRunner run(VX_PROGRAM_PATH);
      PointAtCloud(run, cloud);
      const auto t0 = Clock::now();
      if (!run.Start()) return 1;
      const unsigned long login = run.WaitForWindow("LoginForm", 30s);
      if (!login) return std::fprintf(stderr, "no sign-in window\n"), 1;
      start.push_back(vxbench::Ms(Clock::now() - t0));
      if (!vxtest::SignInWithPassword(run, login, kRoot, kPhone, kPassword, false)) return 1;
      const auto clicked = Clock::now();
      const unsigned long main = run.WaitForWindow("MainForm", 30s);
      if (main && WaitUntil([&] { return CardShows(run, main, card, 1); }, 30s, 2ms))
        preview.push_back(vxbench::Ms(Clock::now() - clicked));
      run.Signal(SIGTERM);
      run.WaitForExit(30s);
    }
    const double bare = BareStartMs();
    if (bare > 0) bareStart.push_back(bare);
    {
      auto s = std::make_shared<Session>();
      const auto t0 = Clock::now();
      auto phone = OpenSession(cloud, PadCode(1), s);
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

  // ---- the card wall and phone windows ----
  ProgramRunner run(VX_PROGRAM_PATH);
  PointAtCloud(run, cloud);
  if (!run.Start()) return 1;
  const long rssBefore = [&] {
    run.WaitForWindow("LoginForm", 30s);
    return ProcessRssKb(run.pid());
  }();
  const unsigned long main = vxtest::SignInToMainWindow(run, kRoot, kPhone, kPassword, false, 30s);
  if (!main || !WaitUntil([&] { return CardShows(run, main, card, 1); }, 60s, 50ms)) {
    std::fprintf(stderr, "the wall did not show\n");
    return 1;
  }
  std::this_thread::sleep_for(5s);  // let every shown preview settle before measuring
  // The live previews: the shown cards whose phones stream (the first two
  // rows of the default group's phones; the log names each started one).
  const std::string log = run.ReadLog();
  std::set<std::string> started;
  const std::string mark = "PadControl::start2: ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
    started.insert(log.substr(at + mark.size(), log.find(':', at + mark.size()) - at - mark.size()));
  const int live = static_cast<int>(started.size());
  const long rssWall = ProcessRssKb(run.pid());

  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::shared_ptr<IKDPhoneInterface>> phones;
  for (int n = 1; static_cast<int>(phones.size()) < live && n <= 36; ++n) {
    if (n == 23 || n == 24 || n == 29 || n == 30 || n == 36) continue;  // supplier 1 or not streaming
    auto s = std::make_shared<Session>();
    auto phone = OpenSession(cloud, PadCode(n), s);
    if (!phone) continue;
    sessions.push_back(s);
    phones.push_back(phone);
  }
  constexpr int kWindows = 5;
  constexpr auto kWindow = 3s;
  std::vector<double> programCores, plainCores;
  for (int w = 0; w < kWindows; ++w) {
    // The baseline's sessions run all along; the program's windows and
    // the baseline's alternate.
    double c0 = ProcessCpuSeconds(run.pid());
    auto t0 = Clock::now();
    std::this_thread::sleep_for(kWindow);  // a measuring window, not a wait for a condition
    programCores.push_back((ProcessCpuSeconds(run.pid()) - c0) / std::chrono::duration<double>(Clock::now() - t0).count());
    c0 = vxbench::CpuMs() / 1000.0;
    t0 = Clock::now();
    std::this_thread::sleep_for(kWindow);
    plainCores.push_back((vxbench::CpuMs() / 1000.0 - c0) / std::chrono::duration<double>(Clock::now() - t0).count());
  }
  for (auto& p : phones) p->Uninit();
  std::printf("card wall: %d live previews (the program), %zu plain sessions (baseline)\n", live, phones.size());
  Report("program CPU (cores)", programCores, "");
  Report("plain sessions CPU (cores)", plainCores, "");
  std::printf("  ratio of medians %.2f; resident %ld MB at sign-in, %ld MB with the wall: %.1f MB per live preview\n",
              Percentile(programCores, 50) / std::max(1e-6, Percentile(plainCores, 50)), rssBefore / 1024,
              rssWall / 1024, live > 0 ? double(rssWall - rssBefore) / 1024.0 / live : 0.0);

  // ---- phone windows: click to mapped, resident growth ----
  std::vector<double> open;
  std::vector<double> growth;
  for (int i = 0; i < runs; ++i) {
    const long before = ProcessRssKb(run.pid());
    const auto t0 = Clock::now();
    run.Click(main, card.left + card.width / 2, card.top + card.height / 2);
    const unsigned long window = run.WaitForWindow("PadForm", 30s);
    if (!window) break;
    open.push_back(vxbench::Ms(Clock::now() - t0));
    std::this_thread::sleep_for(2s);  // the window's stream settles before its size is read
    growth.push_back(double(ProcessRssKb(run.pid()) - before) / 1024.0);
    run.CloseWindow(window);
    run.WaitForWindowGone("PadForm", 30s);
  }
  Report("card click to phone window mapped", open, "ms");
  Report("resident growth per open window", growth, "MB");
  run.Signal(SIGTERM);
  run.WaitForExit(30s);
  return 0;
}
