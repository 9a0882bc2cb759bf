// The real program against a service whose phone list answers with what is
// no reply envelope: a gateway's HTML error page, a document nested far too
// deep, a body of a gigabyte, and a web framework's own JSON error page.
// Each time the busy cover comes down with the format error's box, the
// program keeps running, the huge body does not grow it, and a wall already
// shown keeps its phones.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/main_window/tests/full_phone_json.h"
#include "testing/fake_service/fake_service.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/signed_in_run.h"
#include "testing/program_runner/skin_points.h"
#include "testing/sw_node/sw_node.h"

namespace {

using namespace std::chrono_literals;
using vxtest::FakeService;
using vxtest::HttpReply;
using vxtest::CountIn;
using vxtest::ProgramRunner;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
constexpr char kListPath[] = "/vantorix/api/userEquipment/list";

// A status line of /proc/<pid>/status in kB ("VmHWM": the peak resident
// size); -1 when it cannot be read.
long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Waits for the list request number `n`, then for the error box, which
// the same task shows right after taking the busy cover down; the box is
// closed again. A box long after the reply (a lost-request time-out) or
// none at all fails.
void ExpectFormatErrorBox(ProgramRunner& run, FakeService& service, size_t n, const char* what) {
  ASSERT_TRUE(service.WaitForRequests(n, 60s, kListPath)) << what << "\n" << run.ReadLog();
  const auto answered = std::chrono::steady_clock::now();
  unsigned long box = run.WaitForWindow("MsgBox", 20s);
  ASSERT_NE(box, 0u) << what << "\n" << run.ReadLog();
  EXPECT_LT(std::chrono::steady_clock::now() - answered, 10s) << what;
  // (The 30 s refresh may have sent one more in the meantime.)
  EXPECT_GE(CountIn(run.ReadLog(), "MainForm::reqPadInfoAllList failed code=-2"), n) << what;
  EXPECT_TRUE(run.Running()) << what;
  while (box != 0) {
    ASSERT_TRUE(vxtest::ClickMsgBoxButton(run, box, kRoot, "btn_yes")) << what;
    ASSERT_TRUE(vxtest::WaitUntil([&] { return run.WaitForWindowExcept("MsgBox", {}, 0ms) != box; }, 20s));
    box = run.WaitForWindow("MsgBox", 1s);
  }
}

TEST(BadReplyRun, ThePhoneListsBadRepliesShowTheFormatErrorAndLeaveTheProgramUsable) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  FakeService service;
  ASSERT_TRUE(service.Start());
  service.SetReply(kListPath, HttpReply(502,
                                        "<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad "
                                        "Gateway</h1></center></body></html>\n",
                                        "text/html"));
  int refreshX = 0, refreshY = 0;
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "btn_refresh", &refreshX, &refreshY));

  vxtest::SignedInRun program;
  ProgramRunner& run = program.run();
  vxtest::PointAtService(run, service);
  ASSERT_TRUE(program.Start(30s)) << run.ReadLog();
  const unsigned long main = program.main();

  auto expectFormatErrorBox = [&](size_t n, const char* what) { ExpectFormatErrorBox(run, service, n, what); };
  // The refresh button is under no cover: one click sends the next list
  // request.
  auto refresh = [&](size_t n) {
    ASSERT_TRUE(run.Click(main, refreshX, refreshY));
    ASSERT_TRUE(service.WaitForRequests(n, 20s, kListPath)) << "refresh " << n << "\n" << run.ReadLog();
  };

  // 1. The gateway's HTML page at start-up.
  expectFormatErrorBox(1, "HTML 502");

  // 2. A list nested 2,000 levels deep: past the reader's limit.
  const std::string deep = R"({"code":200,"msg":"success","data":)" + std::string(2000, '[') +
                           std::string(2000, ']') + "}";
  service.SetReply(kListPath, HttpReply(200, deep, "application/json"));
  refresh(2);
  expectFormatErrorBox(2, "2,000 deep");

  // 3. A gigabyte of list, made while it is sent and without a length: the
  // program stops reading it early instead of holding it.
  const long long gib = 1ll << 30;
  service.SetReply(kListPath, HttpReply(200, "", "application/json").Stream(-1, [gib](const vxtest::StreamIo& io) {
    const std::string head = R"({"code":200,"msg":"success","data":[)";
    if (!io.write(head.data(), head.size())) return;
    std::string piece;
    while (piece.size() < (256u << 10)) piece += R"({"padCode":"AC32010230001","padName":"x"},)";
    for (long long sent = 0; sent < gib; sent += static_cast<long long>(piece.size()))
      if (!io.write(piece.data(), piece.size())) return;
    io.write("{}]}", 4);
  }));
  refresh(3);
  expectFormatErrorBox(3, "1 GiB");
  const long peakKb = StatusKb(run.pid(), "VmHWM");
  ASSERT_GT(peakKb, 0);
  std::printf("peak resident %ld kB\n", peakKb);
  EXPECT_LT(peakKb, 300l * 1024) << "peak resident " << peakKb << " kB";

  ASSERT_TRUE(vxtest::ExitThroughCloseBox(run, main, kRoot)) << run.ReadLog();
  ASSERT_TRUE(run.WaitForExit(20s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0);
}

// A list of more phones than the program is built for is refused as it
// arrives, however little each phone takes in the reply: 300,000 empty
// phone objects (under a megabyte) and an endless list of them. Each time
// the format error's box, and the program stays far from the memory such
// lists would take as records.
TEST(BadReplyRun, AListOfTooManyPhonesIsRefusedWithTheFormatErrorInBoundedMemory) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  FakeService service;
  ASSERT_TRUE(service.Start());
  const std::string head = R"({"code":200,"msg":"success","data":[{"groupId":1,"groupName":"g","userPads":[)";
  const std::string tail = "{}]}]}";
  std::string many = head;
  for (int i = 0; i < 300000; ++i) many += "{},";
  many += tail;
  service.SetReply(kListPath, HttpReply(200, many, "application/json"));
  int refreshX = 0, refreshY = 0;
  ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "btn_refresh", &refreshX, &refreshY));

  vxtest::SignedInRun program;
  ProgramRunner& run = program.run();
  vxtest::PointAtService(run, service);
  ASSERT_TRUE(program.Start(30s)) << run.ReadLog();
  const unsigned long main = program.main();
  auto expectBoundedPeak = [&](const char* what) {
    const long peakKb = StatusKb(run.pid(), "VmHWM");
    ASSERT_GT(peakKb, 0);
    std::printf("%s: peak resident %ld kB\n", what, peakKb);
    EXPECT_LT(peakKb, 600l * 1024) << what;
  };

  // 1. 300,000 empty phones at start-up.
  ExpectFormatErrorBox(run, service, 1, "300,000 empty phones");
  expectBoundedPeak("300,000 empty phones");

  // 2. Empty phones without end, made while they are sent and without a
  // length: the transfer ends, the service stops sending.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  service.SetReply(kListPath, HttpReply(200, "", "application/json").Stream(-1, [head, ended](const vxtest::StreamIo& io) {
    std::string piece;
    while (piece.size() < (64u << 10)) piece += "{},";
    if (io.write(head.data(), head.size()))
      while (io.write(piece.data(), piece.size())) {
      }
    ended->store(true);
  }));
  const size_t before = service.RequestCount(kListPath);
  ASSERT_TRUE(run.Click(main, refreshX, refreshY));
  ExpectFormatErrorBox(run, service, before + 1, "endless empty phones");
  EXPECT_TRUE(vxtest::WaitUntil([&] { return ended->load(); }, 20s));
  expectBoundedPeak("endless empty phones");

  ASSERT_TRUE(vxtest::ExitThroughCloseBox(run, main, kRoot)) << run.ReadLog();
  ASSERT_TRUE(run.WaitForExit(20s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0);
}

// A large account as a service fills its list: 100,000 phones with every
// field filled, a reply of about 186 MB, is listed in the real program,
// with no box.
TEST(BadReplyRun, AListOfAHundredThousandFullPhonesIsShown) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  FakeService service;
  ASSERT_TRUE(service.Start());
  {
    // Not running (cvmStatus 102): no keys or sessions are asked for.
    std::string text = R"({"code":200,"msg":"success","data":[{"groupId":1,"groupName":"g","userPads":[)";
    for (int i = 1; i <= 100000; ++i) text += (i > 1 ? "," : "") + main_window_test::FullPhoneJson(i, 102);
    text += "]}]}";
    ASSERT_GT(text.size(), size_t(100) << 20);
    service.SetReply(kListPath, HttpReply(200, std::move(text), "application/json"));
  }
  vxtest::SignedInRun program;
  ProgramRunner& run = program.run();
  vxtest::PointAtService(run, service);
  ASSERT_TRUE(program.Start(60s)) << run.ReadLog();
  ASSERT_TRUE(vxtest::WaitUntil(
      [&] { return CountIn(run.ReadLog(), "MainForm::reqPadInfoAllList - 100000 phones, 100000 new") == 1; }, 120s))
      << run.ReadLog();
  EXPECT_EQ(CountIn(run.ReadLog(), "MainForm::reqPadInfoAllList failed"), 0u);
  EXPECT_EQ(run.CountWindows("MsgBox"), 0u);

  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitForExit(60s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0);
}

// The demo wall signed in against the service, its two running
// supplier-"1" phones previewing on the node. The supplier-"5" phones'
// platform and the session statistics fail at once on a closed loopback
// port: the supplier-"1" previews are what counts here.
struct PreviewingWall {
  // Fails the test when a step fails (ASSERT_NO_FATAL_FAILURE).
  void Start() {
    ASSERT_TRUE(fakes.Start());
    ASSERT_TRUE(vxtest::ControlCentre(kRoot, "vexa/main_form.xml", "btn_refresh", &refreshX, &refreshY));
    const std::string closed = "https://127.0.0.1:" + std::to_string(vxtest::ClosedLoopbackPort());
    ProgramRunner& run = program.run();
    vxtest::PointAtService(run, fakes.service);
    run.SetEnv("VANTORIX_SDK_URL", closed);
    run.SetEnv("VANTORIX_STATS_URL", closed);
    ASSERT_TRUE(program.Start(30s)) << run.ReadLog();
    ASSERT_TRUE(fakes.sw.WaitFor([&] { return fakes.sw.LoggedIn().size() >= 2; }, 60s)) << run.ReadLog();
    sessions = fakes.sw.LoggedIn();
    removedBefore = CountIn(run.ReadLog(), "delete expire padCode");
    ASSERT_EQ(run.CountWindows("MsgBox"), 0u) << run.ReadLog();
  }
  bool Refresh() { return program.run().Click(program.main(), refreshX, refreshY); }
  // The wall kept its phones (none removed as expired) and their previews'
  // sessions.
  void ExpectKept(const std::string& log) {
    EXPECT_EQ(CountIn(log, "delete expire padCode"), removedBefore) << log;
    for (int id : sessions) EXPECT_TRUE(fakes.sw.IsOpen(id)) << "session " << id << "\n" << log;
  }

  vxtest::ServiceWithSwNode fakes;
  vxtest::SignedInRun program;
  int refreshX = 0, refreshY = 0;
  std::vector<int> sessions;
  size_t removedBefore = 0;
};

// After a good list, the service's framework fails and answers with its own
// error page: a 500 whose JSON has no "code". The refresh is a failure, not
// an empty account: the format error's box, one however many refreshes fail
// meanwhile, and the wall keeps its phones and their previews' sessions.
TEST(BadReplyRun, AFrameworkErrorPageKeepsTheWallAndItsSessionsWithOneBox) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  PreviewingWall wall;
  ASSERT_NO_FATAL_FAILURE(wall.Start());
  FakeService& service = wall.fakes.service;
  ProgramRunner& run = wall.program.run();

  const size_t listsBefore = service.RequestCount(kListPath);
  service.SetReply(kListPath, FakeService::FrameworkError(500, "Internal Server Error", kListPath));
  ASSERT_TRUE(wall.Refresh());
  ASSERT_TRUE(service.WaitForRequests(listsBefore + 1, 20s, kListPath)) << run.ReadLog();
  ASSERT_NE(run.WaitForWindow("MsgBox", 20s), 0u) << run.ReadLog();
  // More refreshes fail the same way while the box is up: the clicks of an
  // impatient user and the 30 s timer.
  for (int i = 0; i < 3; ++i) {
    wall.Refresh();
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(service.WaitForRequests(listsBefore + 2, 60s, kListPath)) << run.ReadLog();
  const size_t mostBoxes = vxtest::MostMsgBoxesDuring(run, 3s);
  const std::string log = run.ReadLog();
  EXPECT_GE(CountIn(log, "MainForm::reqPadInfoAllList failed code=-2"), 2u) << log;
  EXPECT_EQ(mostBoxes, 1u) << log;
  wall.ExpectKept(log);
  EXPECT_TRUE(run.Running());

  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitForExit(60s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0);
}

// A list answered as a success that lists nothing, not even an empty
// array: "data" missing or null, or no envelope at all under status 200.
// Each is a format error: one box, and the wall keeps its phones and their
// previews' sessions.
TEST(BadReplyRun, AListSuccessWithoutAListKeepsTheWallAndItsSessionsWithOneBox) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  PreviewingWall wall;
  ASSERT_NO_FATAL_FAILURE(wall.Start());
  FakeService& service = wall.fakes.service;
  ProgramRunner& run = wall.program.run();

  for (const char* body : {R"({"code":200,"msg":"success"})", R"({"code":200,"msg":"success","data":null})",
                           R"({"msg":"success"})"}) {
    SCOPED_TRACE(body);
    service.SetReply(kListPath, HttpReply(200, body, "application/json"));
    const size_t before = service.RequestCount(kListPath);
    ASSERT_TRUE(wall.Refresh());
    ASSERT_TRUE(service.WaitForRequests(before + 1, 20s, kListPath)) << run.ReadLog();
    const unsigned long box = run.WaitForWindow("MsgBox", 20s);
    ASSERT_NE(box, 0u) << run.ReadLog();
    const size_t mostBoxes = vxtest::MostMsgBoxesDuring(run, 2s);
    const std::string log = run.ReadLog();
    EXPECT_EQ(mostBoxes, 1u) << log;
    EXPECT_GE(CountIn(log, "MainForm::reqPadInfoAllList failed code=-2"), 1u) << log;
    wall.ExpectKept(log);
    ASSERT_TRUE(vxtest::ClickMsgBoxButton(run, box, kRoot, "btn_yes"));
    ASSERT_TRUE(vxtest::WaitUntil([&] { return run.CountWindows("MsgBox") == 0; }, 20s));
  }
  EXPECT_TRUE(run.Running());

  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitForExit(60s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0);
}

}  // namespace
