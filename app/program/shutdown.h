// The program's shutdown, in one order:
//   1. The UI loop ends (the sign-in window closed before a sign-in, the main
//      window's exit, SIGINT, SIGTERM or SIGHUP). MainForm::OnClose has
//      stopped the controllers; OnFinalMessage has ended hot key, tray and
//      clipboard watch.
//   2. The controller map is emptied under the user-state lock and the
//      controllers released outside it.
//   3. The backend client stops: running transfers abort, queued ones drop,
//      no callback follows.
//   4. Services that own workers stop (the marked place in shutdown.cc).
//   5. MainThread::Cleanup: streaming SDK, window kit, workers, thread 0.
//   6. The clipboard history is saved.
//   7. The browser runtime shuts down, "wWinMain mark normal exit", the
//      launch tracker's exit mark.
//   8. The daily log closes; the one-copy lock goes last.
// Steps 2 to 4 run at the start of MainThread::Cleanup (StopServices), on
// the UI thread right after its loop; 6 to 8 in the entry (FinishShutdown)
// once the UI thread object has returned. No destructor waits on a numbered
// thread at exit.
#pragma once

#include <chrono>

class ProgramLock;

void StopServices();
void FinishShutdown(ProgramLock& lock);

// Any thread: ends the program as closing it does (every window is asked to
// close, then the UI loop and the browser manager are told to quit), and
// tells long work on the UI thread to stop (programExitRequested). What
// SIGINT, SIGTERM and SIGHUP do.
void RequestProgramExit();

// A termination signal ends the program within a bound, whatever the UI
// thread is busy with: ExitDeadline() after the signal, ExitDeadlinePassed
// (on the thread that watches the signals) ends the process at once with
// the exit marked as normal, unless the orderly end above has marked it
// already.
std::chrono::milliseconds ExitDeadline();
void ExitDeadlinePassed();
