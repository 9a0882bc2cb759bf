/*
 * Checks the system helpers against the real machine: folders from the environment, facts read
 * from system files, child processes run through /bin/sh, and message constants. For opening
 * addresses and folders, small scripts written to a temporary directory take the place of the
 * desktop's opener and record their arguments or exit in a chosen way. The environment and the
 * opener setting outlast a single check, so the tests that change them put them back at their end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/win/messages.h"
#include "platform/win/process.h"
#include "platform/win/system.h"

namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WinSystem, FoldersFollowXdgAndHome) {
  // Copied into strings, since a later setenv may invalidate the pointer getenv returned. An unset
  // variable is saved as "".
  std::string saved_xdg = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
  std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(win::GetLocalAppDataDir(), "/srv/data/");
  // A relative path is not accepted here, so the folder falls back to .local/share under HOME,
  // just as when the variable is unset.
  setenv("XDG_DATA_HOME", "relative/not/used", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(win::GetLocalAppDataDir(), "/home/someone/.local/share/");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(win::GetLocalAppDataDir(), "/home/someone/.local/share/");
  if (saved_xdg.empty()) unsetenv("XDG_DATA_HOME"); else setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  setenv("HOME", saved_home.c_str(), 1);

  std::string exe_dir = win::GetExecutableDir();
  ASSERT_FALSE(exe_dir.empty());
  EXPECT_EQ(exe_dir.back(), '/');
  // Ties the test to its program's file name: win_tests must lie in the directory returned.
  EXPECT_EQ(access((exe_dir + "win_tests").c_str(), X_OK), 0);
}

TEST(WinSystem, MachineFacts) {
  std::string expected = ReadFile("/etc/machine-id");
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == ' ')) expected.pop_back();
  // The second file counts when the first is absent or blank, as ReadFile gives "" for a file it
  // cannot open. With neither, ReadMachineId must return "" too.
  if (expected.empty()) expected = ReadFile("/var/lib/dbus/machine-id");
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(win::ReadMachineId(), expected);
  EXPECT_GT(win::GetTotalPhysicalMemory(), 1u << 20);
  EXPECT_FALSE(win::GetCpuBrand().empty());
}

TEST(WinProcess, PassesArgumentsWholeAndCollectsOnlyStandardOutput) {
  // The "sh" after the script becomes $0, and the three strings after it become "$@". printf
  // repeats its format for each of them, so a bar closes every argument, and one that was split or
  // expanded would show in the output.
  auto r = win::RunProcess({"/bin/sh", "-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3", "sh", "a b",
                            "$(touch /tmp/never)", "; rm -rf x"},
                           5000);
  EXPECT_EQ(r.status, win::ProcessResult::kExited);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, "a b|$(touch /tmp/never)|; rm -rf x|");
}

TEST(WinProcess, KillsAProgramThatOutlivesItsTimeOut) {
  auto start = std::chrono::steady_clock::now();
  auto r = win::RunProcess({"/bin/sleep", "30"}, 100);
  EXPECT_EQ(r.status, win::ProcessResult::kTimedOut);
  // Well above the 100 ms allowed, for slow machines, yet below the 30 s sleep, so waiting for the
  // program to end by itself fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(WinProcess, ReportsProgramsThatCannotStart) {
  // A program that cannot be run has to be told apart from one that ran and exited with an error
  // code.
  EXPECT_EQ(win::RunProcess({"/nonexistent/tool"}, 1000).status, win::ProcessResult::kStartFailed);
  EXPECT_EQ(win::RunProcess({"sh", "-c", "true"}, 1000).status, win::ProcessResult::kStartFailed);  // no search
  EXPECT_EQ(win::RunProcess({}, 1000).status, win::ProcessResult::kStartFailed);
}

TEST(WinShell, OpensOnlyWebAddressesAsOneArgument) {
  // Accepted are http and https in either case with a host after the slashes; a blank or line
  // break refuses the whole address.
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.com/a?b=c d", false}, {"https://example.com/a?b=c", true}, {"HTTP://host", true},
      {"http://", false}, {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"/usr/bin/xterm", false}, {"https://host/\n--help", false}, {"ftp://host", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(win::IsWebAddress(c.url), c.ok) << c.url;

  char tmpl[] = "/tmp/opener_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, script = dir + "/opener", out = dir + "/args";
  // The script writes to a .part file and renames it, so once "args" exists it is complete and the
  // waiting loops need to test only for existence.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > " << out << ".part\nmv "
                        << out << ".part " << out << "\n";
  chmod(script.c_str(), 0700);
  win::SetWebOpenerForTesting(script);
  EXPECT_FALSE(win::OpenWebAddress("file:///etc/passwd"));
  ASSERT_TRUE(win::OpenWebAddress("https://example.com/x?a=1&b=$(id)"));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (access(out.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(ReadFile(out), "[https://example.com/x?a=1&b=$(id)]");

  // A local folder: only an absolute path of an existing directory.
  std::remove(out.c_str());
  // The last two show that the path must exist and be a directory: script is absolute and present,
  // but a plain file.
  for (const std::string& bad : {std::string("relative/dir"), std::string("-h"), dir + "/missing", script})
    EXPECT_FALSE(win::OpenLocalFolder(bad)) << bad;
  ASSERT_TRUE(win::OpenLocalFolder(dir));
  deadline = std::chrono::steady_clock::now() + 5s;
  while (access(out.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(ReadFile(out), "[" + dir + "]");
  win::SetWebOpenerForTesting("");
  std::system(("rm -rf '" + dir + "'").c_str());
}

// The verdict on an opened address comes from the handler alone, and only
// "found nothing" (3) or "could not open it" (4) said while it is still
// busy with the address counts: on GNOME and its kind the desktop's own
// tool fails with 4 at once when no browser is set. A browser the handler
// started, in the background or in the foreground, may end badly later
// without the address counting as unopened.
TEST(WinShell, OnlyAHandlerThatSoonFindsNothingOrFailsLeavesTheAddressUnopened) {
  char tmpl[] = "/tmp/verdict_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Case {
    const char* name;
    const char* body;    // the handler's script after "#!/bin/sh"
    int answerMs;        // the time "found nothing" counts in; 0: the program's
    bool opened;
  } const cases[] = {
      {"hands over to a browser that exits 1 later", "(sleep 1; exit 1) </dev/null >/dev/null 2>&1 &\nexit 0", 0,
       true},
      {"hands over and ends at once", "exit 0", 0, true},
      {"runs the browser in the foreground, which exits 1", "sh -c 'sleep 0.3; exit 1'\nexit $?", 0, true},
      {"the desktop's tool has no browser set", "sleep 0.1\nexit 4", 0, false},
      {"its desktop entry's browser fails at once", "sleep 0.3\nexit 4", 0, false},
      {"ended by a signal", "kill -9 $$", 0, true},
      {"finds nothing to open it with", "exit 3", 0, false},
      {"finds nothing to open it with after a second", "sleep 1\nexit 3", 0, false},
      {"finds nothing more once the foreground browser ended, a while later", "sleep 1\nexit 3", 200, true},
      {"fails once the foreground browser ended badly, a while later", "sh -c 'sleep 1; exit 1' || exit 4", 200,
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each case, because an earlier handler may still be running from its own
    // script.
    const std::string script = dir + "/opener" + std::to_string(++n);
    std::ofstream(script) << "#!/bin/sh\n" << c.body << "\n";
    chmod(script.c_str(), 0700);
    win::SetWebOpenerForTesting(script);
    // 0 leaves the program's own time in force. The same script, "sleep 1" then "exit 3", shows
    // the difference: with 0 its answer still counts and the address is unopened, while with 200
    // ms it comes too late and the address counts as opened.
    win::SetOpenerAnswerTimeForTesting(c.answerMs);
    struct Verdict {
      std::mutex mutex;
      std::condition_variable told;
      int count = 0;
      bool opened = false;
    };
    // Shared with the callback, which holds its own reference: if the wait below gives up and the
    // test returns, a late verdict still has somewhere to write.
    auto verdict = std::make_shared<Verdict>();
    ASSERT_TRUE(win::OpenWebAddress("https://example.com/page", [verdict](bool opened) {
      std::lock_guard<std::mutex> lock(verdict->mutex);
      ++verdict->count;
      verdict->opened = opened;
      verdict->told.notify_all();
    }));
    std::unique_lock<std::mutex> lock(verdict->mutex);
    // Waits on the count and not on opened, because false is a verdict too. The count also covers
    // a callback that ran before this wait began, whose notification would otherwise be missed.
    ASSERT_TRUE(verdict->told.wait_for(lock, 60s, [&] { return verdict->count > 0; }));
    EXPECT_EQ(verdict->opened, c.opened);
  }
  // A handler that is not there is told by the start itself.
  win::SetWebOpenerForTesting(dir + "/missing");
  win::SetOpenerAnswerTimeForTesting(0);
  // A failed start is reported by the return value alone; the callback must not run as well.
  EXPECT_FALSE(win::OpenWebAddress("https://example.com/page", [](bool) { ADD_FAILURE() << "a verdict"; }));
  win::SetWebOpenerForTesting("");
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(WinMessages, KeepTheirWindowsValues) {
  static_assert(WM_KEYDOWN == 0x100 && WM_CHAR == 0x102 && WM_SYSKEYDOWN == 0x104 && WM_MOUSEWHEEL == 0x20A);
  static_assert(WM_SIZING == 0x214 && WM_DROPFILES == 0x233 && WM_SYSCOMMAND == 0x112 && SC_RESTORE == 0xF120);
  static_assert(VK_LEFT == 0x25 && VK_NUMPAD0 == 0x60 && VK_PROCESSKEY == 0xE5 && VK_OEM_PLUS == 0xBB);
  // As 16 bits, -120 is 65416 (0xFF88) in the high word; the macro has to read it back as signed,
  // or scrolling down would look like a large step up.
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(MAKEWPARAM(MK_CONTROL, static_cast<uint16_t>(-120))), -120);
  // 14 + 16384 = 16398: HIWORD gives the flag bit together with the number, unsigned.
  EXPECT_EQ(HIWORD(static_cast<uintptr_t>(MAKELPARAM(1, 14 | 0x4000))), 16398);
}

}  // namespace
