// Running a helper program and opening web addresses, standing in for the
// Windows process and shell calls. Nothing here goes through a shell: the
// program and its arguments are handed over as a vector, so no character
// in an argument can change what runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace win {

struct ProcessResult {
  enum Status {
    kExited,       // ran to its end; exit_code holds its code
    kSignalled,    // ended by a signal
    kTimedOut,     // killed after the time-out
    kStartFailed,  // could not be started (missing, not executable, ...)
  } status = kStartFailed;
  int exit_code = -1;
  std::string output;  // what it wrote to standard output
};

// Runs argv[0] (an absolute path; no search) with the arguments, the
// process's environment, standard input and standard error on /dev/null,
// and collects its standard output (at most `max_output` bytes; the rest is
// read and dropped). After `timeout_ms` the program is killed. It runs in
// the program's own process group and session, and so ends with the
// program's run.
ProcessResult RunProcess(const std::vector<std::string>& argv, int timeout_ms,
                         size_t max_output = 16u << 20);

// An environment variable the program set for its own use (not the user):
// the programs started here get the environment without it: RunProcess's,
// the openers (and what they start for the user), and a new copy of the
// program (which sets it again itself). Called at the start, before those.
void KeepFromStartedPrograms(const std::string& name);
// One that the program's own copies are to have as well (the mark of the
// run they belong to): kept from the other programs only.
void KeepFromOtherPrograms(const std::string& name);
// This process's environment for a program started here (`copy`: a new
// copy of the program) without the names above. The entries point into
// this process's environment.
std::vector<char*> StartedEnvironment(bool copy);

// True for an http or https address with a host and no blanks or control
// characters.
bool IsWebAddress(const std::string& url);

// What xdg-open exits with when it found nothing to open its argument with.
inline constexpr int kOpenerFoundNothing = 3;
// What it exits with when what it handed the argument to failed: on GNOME,
// XFCE, MATE or Cinnamon the desktop's own tool, which fails at once when
// no browser is set; elsewhere a browser it ran in the foreground that
// ended badly.
inline constexpr int kOpenerFailed = 4;

// Learns, once, whether a handler that was started opened its argument:
// false only when it said soon after its start that it found nothing to
// open it with or could not open it (exit kOpenerFoundNothing or
// kOpenerFailed within a minute); true for any other end (0, any other
// code, a signal) and for any later one. A handler may run the browser it
// found in the foreground and end with the browser's status, or with one of
// those two, whenever the browser closes: that is no verdict on the
// argument. Runs on a thread of its own.
using OpenerEnded = std::function<void(bool opened)>;

// Opens a web address with the desktop's handler (xdg-open), not waiting
// for it. Refuses anything that is not a web address. True when the
// handler was started; `ended` (when given) then learns how it ended. The
// handler, and what it starts for the user, runs in a session of its own,
// apart from the program and its terminal; it gets the environment of
// StartedEnvironment(false).
bool OpenWebAddress(const std::string& url, OpenerEnded ended = nullptr);

// Opens a local folder (an absolute path of an existing directory) with the
// desktop's file manager through the same handler, not waiting for it.
// True when the handler was started; `ended` as above.
bool OpenLocalFolder(const std::string& path, OpenerEnded ended = nullptr);

// Tests point the opener at a recording program; empty restores xdg-open.
void SetWebOpenerForTesting(const std::string& absolute_path);
// Tests shorten the minute in which a handler's "found nothing" (or
// "failed") counts; 0
// restores it. Applies to handlers started after the call.
void SetOpenerAnswerTimeForTesting(int milliseconds);

}  // namespace win
