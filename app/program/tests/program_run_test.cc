// The real program under Xvfb against the loopback service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_service/fake_service.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/signed_in_run.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/skin_points.h"

namespace {

using namespace std::chrono_literals;
using vxtest::FakeService;
using vxtest::ProgramRunner;

// The brand band at the top of the sign-in skin ("#FF2F6BFF").
constexpr uint32_t kHeaderColour = 0x2F6BFF;

// The five lines of a normal end, in this order.
const char* const kEndLines[] = {"MainThread::Cleanup begin", "MainThread::Cleanup end elapsedMs=",
                                 "wWinMain UI loop returned", "wWinMain CEF uninitialize end elapsedMs=",
                                 "wWinMain mark normal exit"};

void ExpectEndLinesInOrder(const std::string& log) {
  size_t at = 0;
  for (const char* line : kEndLines) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found + 1;
  }
}

// Every file and folder below a folder, with its size.
// The files below `dir`, with their sizes. The SDK's log of the running
// program `owner` (named after its process) is listed without its size: the
// program may still add a line of its own work there, and no other process
// writes to it.
std::vector<std::string> Tree(const std::string& dir, pid_t owner = 0) {
  const std::string ownLog = "_" + std::to_string(owner) + "_";
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string line = e.path().string();
    const bool growing = owner != 0 && e.path().filename().string().rfind(ownLog, 0) == 0;
    if (e.is_regular_file() && !growing) line.append(" ").append(std::to_string(e.file_size()));
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whether the SDK's log of a running program (in its data folder, named
// after its process) holds `text`.
bool SdkLogHas(const ProgramRunner& run, const std::string& text) {
  std::string prefix = "_";
  prefix.append(std::to_string(run.pid())).append("_");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(run.dataDir(), ec)) {
    if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream in(e.path());
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find(text) != std::string::npos) return true;
  }
  return false;
}

// Whether the program still runs, else how it ended, with what it wrote:
// for a failure that finds no window.
std::string HowItIs(ProgramRunner& run) {
  std::string state = run.Running() ? "running" : "ended: exit code " + std::to_string(run.ExitCode()) +
                                                      ", signal " + std::to_string(run.TermSignal());
  return state + "\n" + run.Output() + run.ReadLog();
}

class ProgramRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(service.Start());
  }
  void Point(ProgramRunner& run) {
    vxtest::PointAtService(run, service);
  }
  FakeService service;
};

TEST_F(ProgramRun, SignInWindowShowsAndAWindowManagerCloseEndsTheProgram) {
  ProgramRunner run(VX_PROGRAM_PATH);
  Point(run);
  ASSERT_TRUE(run.Start());
  unsigned long login = run.WaitForWindow("LoginForm", 30s);
  ASSERT_NE(login, 0u) << run.Output();
  int width = 0, height = 0;
  ASSERT_TRUE(run.Size(login, &width, &height));
  EXPECT_EQ(width, 400);
  EXPECT_EQ(height, 520);
  // Painting may follow the mapping by a moment.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (run.Pixel(login, 200, 100) != kHeaderColour && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(run.Pixel(login, 200, 100), kHeaderColour);
  ASSERT_TRUE(run.CloseWindow(login));
  ASSERT_TRUE(run.WaitForExit(10s)) << run.Output();
  EXPECT_EQ(run.ExitCode(), 0);
  ExpectEndLinesInOrder(run.ReadLog());
  // The folders of a start.
  for (const char* folder : {"logs", "tmp", "screenshot", "cache"})
    EXPECT_TRUE(std::filesystem::is_directory(run.dataDir() + folder)) << folder;
}

// The shared files a process has mapped whose name starts with one of these.
std::vector<std::string> MappedLibraries(pid_t pid, const std::vector<std::string>& prefixes) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> found;
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string name = line.substr(slash + 1);
    for (const std::string& prefix : prefixes)
      if (name.rfind(prefix, 0) == 0 && std::find(found.begin(), found.end(), name) == found.end())
        found.push_back(name);
  }
  return found;
}

// What only a camera, a web page, a media file, a stream's pictures or the
// microphone needs stays out of the process until one is used: the sign-in
// window shows without it (libavcodec alone brings dozens, dav1d and aom
// among them).
TEST_F(ProgramRun, TheSignInWindowShowsWithoutTheCameraBrowserMediaFileOrCodecLibraries) {
  ProgramRunner run(VX_PROGRAM_PATH);
  Point(run);
  ASSERT_TRUE(run.Start());
  unsigned long login = run.WaitForWindow("LoginForm", 30s);
  ASSERT_NE(login, 0u) << run.Output();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (run.Pixel(login, 200, 100) != kHeaderColour && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(run.Pixel(login, 200, 100), kHeaderColour);
  // The sanity check that the reading works: GTK is there.
  EXPECT_FALSE(MappedLibraries(run.pid(), {"libgtk-3.so"}).empty());
  const std::vector<std::string> heavy = MappedLibraries(
      run.pid(), {"libopencv_", "libwebkit2gtk", "libjavascriptcoregtk", "libavformat", "libavfilter", "libavdevice",
                  "libavcodec", "libswscale", "libswresample", "libdav1d", "libaom", "libportaudio"});
  EXPECT_TRUE(heavy.empty()) << ::testing::PrintToString(heavy);
  ASSERT_TRUE(run.CloseWindow(login));
  ASSERT_TRUE(run.WaitForExit(10s)) << run.Output();
  EXPECT_EQ(run.ExitCode(), 0);
  ExpectEndLinesInOrder(run.ReadLog());
}

TEST_F(ProgramRun, TheSkinsCloseButtonEndsTheProgram) {
  int x = 0, y = 0;
  ASSERT_TRUE(vxtest::ControlCentre(VX_SOURCE_DIR "/resources/", "vexa/login_form.xml", "closebtn", &x, &y));
  ProgramRunner run(VX_PROGRAM_PATH);
  Point(run);
  ASSERT_TRUE(run.Start());
  unsigned long login = run.WaitForWindow("LoginForm", 30s);
  ASSERT_NE(login, 0u) << run.Output();
  ASSERT_TRUE(run.Click(login, x, y));
  ASSERT_TRUE(run.WaitForExit(10s)) << run.Output();
  EXPECT_EQ(run.ExitCode(), 0);
  ExpectEndLinesInOrder(run.ReadLog());
}

TEST_F(ProgramRun, SigtermEndsItAsClosingDoes) {
  ProgramRunner run(VX_PROGRAM_PATH);
  Point(run);
  ASSERT_TRUE(run.Start());
  ASSERT_NE(run.WaitForWindow("LoginForm", 30s), 0u) << run.Output();
  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.WaitForExit(10s)) << run.Output();
  EXPECT_EQ(run.ExitCode(), 0);
  ExpectEndLinesInOrder(run.ReadLog());
}

// A sound server that takes the connection and never answers holds the
// audio system's start for half a minute (the sound library's own time-out);
// a quit meanwhile ends the program all the same, in order.
TEST_F(ProgramRun, AQuitDoesNotWaitForTheAudioSystemsStart) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ProgramRunner run(VX_PROGRAM_PATH);
  Point(run);
  run.SetEnv("SDL_AUDIODRIVER", "pulseaudio");
  run.SetEnv("PULSE_SERVER", "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  ASSERT_TRUE(run.Start());
  ASSERT_NE(run.WaitForWindow("LoginForm", 60s), 0u) << HowItIs(run);
  // The start is under way once the server has its connection.
  pollfd ready{listener, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 30000), 1) << "the audio system's start did not connect";
  const int held = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(run.Signal(SIGTERM));
  // Waiting for the start would take the rest of its half minute.
  EXPECT_TRUE(run.WaitForExit(25s)) << HowItIs(run);
  EXPECT_EQ(run.ExitCode(), 0);
  ExpectEndLinesInOrder(run.ReadLog());
  EXPECT_NE(run.ReadLog().find("MainThread::Cleanup the audio system is still starting"), std::string::npos)
      << run.ReadLog();
  close(held);
  close(listener);
}

TEST_F(ProgramRun, ASecondCopyExitsWhileTheFirstRuns) {
  ProgramRunner first(VX_PROGRAM_PATH);
  Point(first);
  ASSERT_TRUE(first.Start());
  ASSERT_NE(first.WaitForWindow("LoginForm", 30s), 0u) << first.Output();
  // The start-up has written its last file.
  ASSERT_TRUE(first.WaitForLaunchStatus("ready", 10s));
  // The sound system starts on a worker once the window shows, and says so
  // in the SDK's log when its library has been opened.
  const auto soundDeadline = std::chrono::steady_clock::now() + 20s;
  while (!SdkLogHas(first, "[AUDIOOUTPUT]SDL_Init") && std::chrono::steady_clock::now() < soundDeadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(SdkLogHas(first, "[AUDIOOUTPUT]SDL_Init"));
  const std::string logBefore = first.ReadLog();
  const std::vector<std::string> treeBefore = Tree(first.dataDir(), first.pid());
  ProgramRunner second(VX_PROGRAM_PATH);
  second.ShareFoldersWith(first);
  Point(second);
  ASSERT_TRUE(second.Start());
  // It waits 10 s for a restart's hand-over, then leaves.
  ASSERT_TRUE(second.WaitForExit(25s));
  EXPECT_EQ(second.ExitCode(), 0);
  EXPECT_NE(second.Output().find("another copy is running"), std::string::npos) << second.Output();
  EXPECT_TRUE(first.Running());
  // The second copy touched nothing: the same files, the same log.
  EXPECT_EQ(Tree(first.dataDir(), first.pid()), treeBefore);
  EXPECT_EQ(first.ReadLog(), logBefore);
  ASSERT_TRUE(first.Signal(SIGTERM));
  ASSERT_TRUE(first.WaitForExit(10s));
}

TEST_F(ProgramRun, ACrashLeavesADumpInTheLogsFolder) {
  ProgramRunner run(VX_PROGRAM_PATH);
  Point(run);
  ASSERT_TRUE(run.Start());
  ASSERT_NE(run.WaitForWindow("LoginForm", 30s), 0u) << run.Output();
  ASSERT_TRUE(run.Signal(SIGSEGV));
  ASSERT_TRUE(run.WaitForExit(10s));
  EXPECT_EQ(run.TermSignal(), SIGSEGV);
  std::vector<std::string> dumps;
  for (const std::string& name : run.Files("logs"))
    if (name.size() > 4 && name.substr(name.size() - 4) == ".dmp") dumps.push_back(name);
  EXPECT_EQ(dumps.size(), 1u);
}

TEST_F(ProgramRun, APasswordSignInOpensTheMainWindowAndTheNextStartSignsInByItself) {
  const std::string root = VX_SOURCE_DIR "/resources/";
  ProgramRunner first(VX_PROGRAM_PATH);
  Point(first);
  ASSERT_TRUE(first.Start());
  unsigned long window = first.WaitForWindow("LoginForm", 30s);
  ASSERT_NE(window, 0u) << first.Output();
  ASSERT_TRUE(vxtest::SignInWithPassword(first, window, root, "13800000000", "123456", true));
  ASSERT_TRUE(service.WaitForRequests(1, 20s, "/vantorix/api/user/login")) << first.ReadLog();
  unsigned long main = first.WaitForWindow("MainForm", 20s);
  ASSERT_NE(main, 0u) << first.ReadLog();
  EXPECT_TRUE(first.WaitForWindowGone("LoginForm", 10s));
  for (const auto& record : service.Records()) {
    if (record.request.path != "/vantorix/api/user/login") continue;
    EXPECT_EQ(record.rejected, "");
    EXPECT_NE(record.request.body.find("\"mobilePhone\":\"13800000000\""), std::string::npos) << record.request.body;
    EXPECT_NE(record.request.body.find("\"password\":\"e10adc3949ba59abbe56e057f20f883e\""), std::string::npos);
  }
  ASSERT_TRUE(first.CloseWindow(main));
  ASSERT_TRUE(first.WaitForExit(10s)) << first.Output();
  EXPECT_EQ(first.ExitCode(), 0);

  // What it left on disk (the daily log with the phone number, the
  // settings with the session, the browser's cache) is the user's alone.
  {
    namespace fs = std::filesystem;
    auto open = [](const fs::path& p) {
      return (fs::status(p).permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none;
    };
    EXPECT_FALSE(open(first.dataDir())) << first.dataDir();
    size_t logs = 0;
    for (const auto& e : fs::recursive_directory_iterator(first.dataDir())) {
      if (e.is_symlink()) continue;
      EXPECT_FALSE(open(e.path())) << e.path();
      if (e.is_regular_file() && e.path().filename().string().rfind("vantorix-", 0) == 0 &&
          e.path().extension() == ".log")
        ++logs;
    }
    EXPECT_GE(logs, 1u);
  }

  // "autoLogin" was ticked: the next start opens the main window at once.
  service.ClearRequests();
  ProgramRunner second(VX_PROGRAM_PATH);
  second.ShareFoldersWith(first);
  Point(second);
  ASSERT_TRUE(second.Start());
  main = second.WaitForWindow("MainForm", 30s);
  ASSERT_NE(main, 0u) << second.ReadLog();
  EXPECT_TRUE(second.WaitForWindowGone("LoginForm", 10s));
  EXPECT_EQ(service.RequestCount("/vantorix/api/user/login"), 0u);
  ASSERT_TRUE(second.CloseWindow(main));
  ASSERT_TRUE(second.WaitForExit(10s)) << second.Output();
  EXPECT_EQ(second.ExitCode(), 0);
}

// A copy of the program's folder in `dir` (the program itself copied,
// everything else linked) without its browser engine module, or with a file
// in its place that does not load.
void CopyWithoutEngine(const std::filesystem::path& bin, const std::filesystem::path& dir, bool broken) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const auto& entry : std::filesystem::directory_iterator(bin)) {
    const std::string name = entry.path().filename().string();
    if (name == "libweb_engine.so") continue;
    if (name == "vantorix")
      std::filesystem::copy_file(entry.path(), dir / name);
    else
      std::filesystem::create_symlink(entry.path(), dir / name);
  }
  // The build's run path names the build folder too, where the module
  // is; the copy keeps only its own folder, as an installed program has.
  {
    std::fstream program(dir / "vantorix", std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(program)), std::istreambuf_iterator<char>());
    const std::string origin = "$ORIGIN";
    const size_t at = bytes.find(origin + ":" + bin.string());
    ASSERT_NE(at, std::string::npos) << "the build's run path is not as expected";
    const size_t end = bytes.find('\0', at);
    program.seekp(static_cast<std::streamoff>(at + origin.size()));
    program << std::string(end - at - origin.size(), '\0');
  }
  if (broken) std::ofstream(dir / "libweb_engine.so") << "not a shared library\n";
}

// Without the engine, or with one that does not load, the start says so in
// the system's message box before any window of its own, and closing the
// box ends the program.
TEST_F(ProgramRun, AMissingOrBrokenBrowserEngineIsToldAtStartAndEndsTheProgram) {
  const std::filesystem::path bin = std::filesystem::path(VX_PROGRAM_PATH).parent_path();
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "broken module" : "no module");
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vx_no_engine_" + std::to_string(getpid()));
    CopyWithoutEngine(bin, dir, broken);
    ASSERT_FALSE(HasFatalFailure());

    ProgramRunner run((dir / "vantorix").string());
    Point(run);
    ASSERT_TRUE(run.Start());
    const unsigned long box = run.WaitForWindow("#32770", 30s);
    ASSERT_NE(box, 0u) << run.Output() << run.ReadLog();
    EXPECT_EQ(run.Title(box), "提示");
    EXPECT_EQ(run.CountWindows("LoginForm"), 0u);
    EXPECT_NE(run.ReadLog().find("the browser engine cannot be loaded"), std::string::npos) << run.ReadLog();
    ASSERT_TRUE(run.CloseWindow(box));
    ASSERT_TRUE(run.WaitForExit(10s)) << run.Output();
    EXPECT_EQ(run.ExitCode(), 0);
    EXPECT_EQ(service.RequestCount("/vantorix/api/user/login"), 0u);
    std::filesystem::remove_all(dir);
  }
}

// SIGTERM (and SIGINT, and a hang-up) end the program while that box
// shows, as its button does.
TEST_F(ProgramRun, TheMissingEngineBoxEndsOnATerminationSignal) {
  const std::filesystem::path bin = std::filesystem::path(VX_PROGRAM_PATH).parent_path();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vx_no_engine_term_" + std::to_string(getpid()));
  CopyWithoutEngine(bin, dir, false);
  ASSERT_FALSE(HasFatalFailure());
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP");
    ProgramRunner run((dir / "vantorix").string());
    Point(run);
    ASSERT_TRUE(run.Start());
    ASSERT_NE(run.WaitForWindow("#32770", 60s), 0u) << HowItIs(run);
    ASSERT_TRUE(run.Signal(sig));
    ASSERT_TRUE(run.WaitForExit(30s)) << HowItIs(run);
    EXPECT_EQ(run.ExitCode(), 0);
  }
  std::filesystem::remove_all(dir);
}

// A program started with the hang-up ignored (as nohup starts it) keeps
// ignoring it, whatever it shows: 5 s after a hang-up the sign-in window,
// or the box that says the browser engine is missing, is still there and
// the program runs; it ends as ever when that window is closed.
TEST_F(ProgramRun, StartedWithTheHangUpIgnoredItKeepsIgnoringIt) {
  const std::filesystem::path bin = std::filesystem::path(VX_PROGRAM_PATH).parent_path();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vx_no_engine_nohup_" + std::to_string(getpid()));
  CopyWithoutEngine(bin, dir, false);
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    const char* name;
    std::string program;
    const char* role;  // the window it shows
  } const cases[] = {
      {"the sign-in window", VX_PROGRAM_PATH, "LoginForm"},
      {"the missing engine's box", (dir / "vantorix").string(), "#32770"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRunner run(c.program);
    Point(run);
    // What nohup does before it starts the program; this process's own
    // handling comes back at once.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);
    const bool started = run.Start();
    sigaction(SIGHUP, &before, nullptr);
    ASSERT_TRUE(started);
    const unsigned long window = run.WaitForWindow(c.role, 60s);
    ASSERT_NE(window, 0u) << HowItIs(run);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.Signal(SIGHUP));
    std::this_thread::sleep_until(sent + 5s);
    EXPECT_TRUE(run.Running()) << HowItIs(run);
    EXPECT_EQ(run.CountWindows(c.role), 1u);
    EXPECT_EQ(run.ReadLog().find("wWinMain exit signal received"), std::string::npos) << run.ReadLog();
    ASSERT_TRUE(run.CloseWindow(window));
    ASSERT_TRUE(run.WaitForExit(30s)) << HowItIs(run);
    EXPECT_EQ(run.ExitCode(), 0);
  }
  std::filesystem::remove_all(dir);
}

// What runs as the engine probe is the one beside the real program: not a
// file of that name in the folder the user stands in when the program is
// started by its bare name, nor one beside a link to the program.
TEST_F(ProgramRun, TheEngineProbeIsTheOneBesideTheRealProgram) {
  const std::filesystem::path bin = std::filesystem::path(VX_PROGRAM_PATH).parent_path();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vx_probe_impostor_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::filesystem::path ran = dir / "impostor_ran";
  const std::filesystem::path impostor = dir / "web_engine_probe";
  std::ofstream(impostor) << "#!/bin/sh\necho ran > '" << ran.string() << "'\n";
  std::filesystem::permissions(impostor, std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(VX_PROGRAM_PATH, dir / "vantorix");
  const char* path = getenv("PATH");
  struct Case {
    const char* name;
    std::string program;
  } const cases[] = {{"by its bare name through PATH", "vantorix"},
                     {"through a link beside the impostor", (dir / "vantorix").string()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ran);
    ProgramRunner run(c.program);
    Point(run);
    run.SetWorkingFolder(dir.string());
    run.SetEnv("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    ASSERT_TRUE(run.Start());
    const unsigned long login = run.WaitForWindow("LoginForm", 60s);
    ASSERT_NE(login, 0u) << HowItIs(run);
    // The probe was started before the window was made; an impostor that
    // ran would have left its mark, and the engine would count as missing.
    EXPECT_FALSE(vxtest::WaitUntil(
        [&] { return std::filesystem::exists(ran) || run.CountWindows("#32770") > 0 || !run.Running(); }, 3s))
        << HowItIs(run);
    ASSERT_TRUE(run.CloseWindow(login));
    ASSERT_TRUE(run.WaitForExit(30s)) << HowItIs(run);
    EXPECT_EQ(run.ExitCode(), 0);
  }
  std::filesystem::remove_all(dir);
}

// A data folder the program cannot write is told as such, not as another
// copy running: on standard error, and where there is a display also in a
// message box whose title says what is wrong (started from a desktop menu
// nothing else would show); the program ends when the box is closed.
TEST_F(ProgramRun, ADataFolderThatCannotBeWrittenIsToldAsSuch) {
  for (const bool display : {true, false}) {
    SCOPED_TRACE(display ? "with a display" : "without a display");
    ProgramRunner run(VX_PROGRAM_PATH);
    Point(run);
    if (!display) {
      run.SetEnv("DISPLAY", "");
      run.SetEnv("WAYLAND_DISPLAY", "");
    }
    // A file where the data folder should be: nothing can be made in it,
    // whoever runs the program.
    std::filesystem::create_directories(run.home() + "/.local/share");
    std::ofstream(run.home() + "/.local/share/vantorix") << "not a folder\n";
    ASSERT_TRUE(run.Start());
    if (display) {
      const unsigned long box = run.WaitForWindow("#32770", 60s);
      ASSERT_NE(box, 0u) << HowItIs(run);
      EXPECT_EQ(run.Title(box), "无法写入数据文件夹");
      EXPECT_TRUE(run.Running());
      ASSERT_TRUE(run.CloseWindow(box));
    }
    ASSERT_TRUE(run.WaitForExit(30s)) << HowItIs(run);
    EXPECT_EQ(run.ExitCode(), 1);
    EXPECT_NE(run.Output().find("vantorix: the data folder " + run.dataDir() + " cannot be written"),
              std::string::npos)
        << run.Output();
    EXPECT_EQ(run.Output().find("another copy"), std::string::npos) << run.Output();
  }
}

TEST(ProgramStart, WithoutADisplayItExitsWithOneAndSaysWhy) {
  ProgramRunner run(VX_PROGRAM_PATH);
  run.SetEnv("DISPLAY", "");
  run.SetEnv("WAYLAND_DISPLAY", "");
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.WaitForExit(20s));
  EXPECT_EQ(run.ExitCode(), 1);
  EXPECT_NE(run.Output().find("vantorix: no display"), std::string::npos) << run.Output();
}

}  // namespace
