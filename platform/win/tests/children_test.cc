// What a program started from here inherits: its standard descriptors and
// nothing else of ours, however ours were opened; the signals it ignores;
// the session it runs in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/win/instance.h"
#include "platform/win/process.h"

namespace win {
namespace {

// The whole file once it is there (the recorder renames it into place),
// empty at the deadline.
std::string WaitForFile(const std::string& path) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(path);
    if (in) {
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::string();
}

TEST(Children, HoldOnlyTheirStandardDescriptors) {
  // Ours, all inheritable: a pipe, a socket, a file open for writing.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  char folder[] = "/tmp/children_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const int file = open((std::string(folder) + "/log").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);

  struct Case {
    const char* name;
    // Starts the recorder; what it recorded.
    std::function<std::string(const std::string& dir)> run;
  } const cases[] = {
      // The installer of an update and the APK tool are run so.
      {"a helper whose output is read",
       [](const std::string&) { return RunProcess({VX_FD_RECORDER}, 20000).output; }},
      {"the desktop's opener",
       [](const std::string& dir) {
         SetWebOpenerForTesting(VX_FD_RECORDER);
         const bool started = OpenLocalFolder(dir);
         SetWebOpenerForTesting("");
         return started ? WaitForFile(dir + "/fds") : std::string("not started");
       }},
      {"a new copy of the program",
       [](const std::string& dir) {
         SetNewInstanceCommandForTesting({VX_FD_RECORDER, dir});
         const bool started = StartNewInstance();
         SetNewInstanceCommandForTesting({});
         return started ? WaitForFile(dir + "/fds") : std::string("not started");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = std::string(folder) + "/" + std::to_string(++n);
    std::filesystem::create_directories(dir);
    EXPECT_EQ(c.run(dir), "0 1 2\n");
  }
  close(pipeFds[0]);
  close(pipeFds[1]);
  close(sock);
  close(file);
  std::filesystem::remove_all(folder);
}

// A variable the program set for its own use stays with it (a copy sets it
// again); one for its own copies (a run's mark) reaches those alone. The
// helpers and the programs it opens for the user get the rest of its
// environment, a name that merely begins the same included.
TEST(Children, GetNoneOfWhatTheProgramKeepsToItself) {
  char folder[] = "/tmp/children_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string recorder = std::string(folder) + "/recorder";
  std::ofstream(recorder) << "#!/bin/sh\nenv >\"$1/env.tmp\" && mv \"$1/env.tmp\" \"$1/env\"\n";
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  setenv("VX_OWN_USE", "a", 1);
  setenv("VX_OWN_USE_TOO", "b", 1);
  setenv("VX_RUN_MARK", "c", 1);
  setenv("VX_THE_USERS", "d", 1);
  KeepFromStartedPrograms("VX_OWN_USE");
  KeepFromOtherPrograms("VX_RUN_MARK");

  struct Case {
    const char* name;
    std::function<std::string(const std::string& dir)> run;  // the child's environment
    bool copy;
  } const cases[] = {
      {"a helper whose output is read", [](const std::string&) { return RunProcess({"/usr/bin/env"}, 20000).output; },
       false},
      {"the desktop's opener",
       [&](const std::string& dir) {
         SetWebOpenerForTesting(recorder);
         const bool started = OpenLocalFolder(dir);
         SetWebOpenerForTesting("");
         return started ? WaitForFile(dir + "/env") : std::string("not started");
       },
       false},
      {"a new copy of the program",
       [&](const std::string& dir) {
         SetNewInstanceCommandForTesting({recorder, dir});
         const bool started = StartNewInstance();
         SetNewInstanceCommandForTesting({});
         return started ? WaitForFile(dir + "/env") : std::string("not started");
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = std::string(folder) + "/" + std::to_string(++n);
    std::filesystem::create_directories(dir);
    std::string env = "\n";  // every line then begins with "\n"
    env += c.run(dir);
    EXPECT_EQ(env.find("\nVX_OWN_USE="), std::string::npos) << env;
    EXPECT_NE(env.find("\nVX_OWN_USE_TOO=b\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("\nVX_RUN_MARK=c\n") != std::string::npos, c.copy) << env;
    EXPECT_NE(env.find("\nVX_THE_USERS=d\n"), std::string::npos) << env;
  }
  for (const char* name : {"VX_OWN_USE", "VX_OWN_USE_TOO", "VX_RUN_MARK", "VX_THE_USERS"}) unsetenv(name);
  std::filesystem::remove_all(folder);
}

// What the desktop's opener starts is the user's, as a desktop's launcher
// starts it: in a session (and process group) of its own, so that the end
// of the program's run in a terminal (Ctrl+C, the terminal's closing) does
// not reach it. A helper whose output the program reads stays in the
// program's group and session. Either starts with default signal handling
// (a signal the program ignores for itself is not passed on), but for a
// hang-up the program was started with ignored (nohup): that stays
// ignored for what it starts.
TEST(Children, RunInTheirOwnSessionWhenTheUsersAndKeepAnIgnoredHangUp) {
  char folder[] = "/tmp/children_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // Writes its pid, its process group and session (fields 5 and 6 of its
  // stat; its name has no blank) and the signals it ignores: into
  // "record" in the folder it is given, else to its output.
  const std::string recorder = std::string(folder) + "/recorder";
  std::ofstream(recorder) << "#!/bin/sh\n"
                             "read -r pid comm state ppid pgrp sid rest </proc/$$/stat\n"
                             "text=\"$$ $pgrp $sid $(grep '^SigIgn:' /proc/$$/status)\"\n"
                             "if [ -n \"$1\" ]; then\n"
                             "  printf '%s\\n' \"$text\" >\"$1/record.tmp\" && mv \"$1/record.tmp\" \"$1/record\"\n"
                             "else\n"
                             "  printf '%s\\n' \"$text\"\n"
                             "fi\n";
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  // This process's own handling of both signals comes back however the
  // test ends.
  struct Restore {
    struct sigaction hangUp {}, pipe {};
    Restore() {
      sigaction(SIGHUP, nullptr, &hangUp);
      sigaction(SIGPIPE, nullptr, &pipe);
    }
    ~Restore() {
      sigaction(SIGHUP, &hangUp, nullptr);
      sigaction(SIGPIPE, &pipe, nullptr);
    }
  } restore;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, nullptr), 0);

  struct Case {
    const char* name;
    bool opener;        // started by the desktop's opener; else a helper whose output is read
    bool hangUpIgnored; // the program's hang-up ignored since its start
  } const cases[] = {
      {"a helper", false, false},
      {"a helper, under nohup", false, true},
      {"the opener", true, false},
      {"the opener, under nohup", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct sigaction hangUp {};
    hangUp.sa_handler = c.hangUpIgnored ? SIG_IGN : SIG_DFL;
    sigemptyset(&hangUp.sa_mask);
    ASSERT_EQ(sigaction(SIGHUP, &hangUp, nullptr), 0);
    std::string record;
    if (c.opener) {
      const std::string dir = std::string(folder) + "/" + std::to_string(++n);
      std::filesystem::create_directories(dir);
      SetWebOpenerForTesting(recorder);
      const bool started = OpenLocalFolder(dir);
      SetWebOpenerForTesting("");
      ASSERT_TRUE(started);
      record = WaitForFile(dir + "/record");
    } else {
      record = RunProcess({recorder}, 20000).output;
    }
    std::istringstream in(record);
    long pid = 0, group = 0, session = 0;
    std::string label, mask;
    ASSERT_TRUE(in >> pid >> group >> session >> label >> mask) << record;
    if (c.opener) {
      EXPECT_EQ(session, pid) << "leads a session of its own";
      EXPECT_EQ(group, pid);
      EXPECT_NE(session, static_cast<long>(getsid(0)));
    } else {
      EXPECT_EQ(session, static_cast<long>(getsid(0)));
      EXPECT_EQ(group, static_cast<long>(getpgrp()));
    }
    // SigIgn: bit n-1 for signal n.
    const unsigned long long ignored = std::stoull(mask, nullptr, 16);
    EXPECT_EQ((ignored >> (SIGHUP - 1)) & 1, c.hangUpIgnored ? 1u : 0u) << mask;
    EXPECT_EQ((ignored >> (SIGPIPE - 1)) & 1, 0u) << mask;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace win
