// The program's crash filter.
//
// Registers with the base library's process-wide crash handler (which owns
// the signal handlers and their alternate stack). When the program crashes,
// on the crashing thread and with async-signal-safe calls only, it:
//  1. writes a dump "<yyyymmddHHMMSS><ms>.dmp" (the milliseconds unpadded)
//     into the logs folder: signal, fault address, thread, registers,
//     backtrace and memory map;
//  2. appends the line "喔嚯，程序崩了" and the stack text to the daily log
//     file at error level;
//  3. writes the stack text (one frame a line, newest first) beside the dump
//     as "<same name>.txt";
//  4. calls the pending-crash hook with the stack text and the dump's path.
// Then the signal takes its default course and the process ends.
#pragma once

#include <string>

// Receives the stack text and the dump path on the crashing thread inside
// the signal handler: it must be async-signal-safe (no locks, no heap, no
// stdio). The launch-phase tracker fills this in.
using PendingCrashHook = void (*)(const char* stack_text, const char* dump_path);

// Installs the filter; called first thing at start-up. `log_dir` is the
// logs folder (created when missing). Calling it again changes the folder.
// False when the base library refuses another crash hook.
bool InstallCrashFilter(const std::string& log_dir);

// Sets (or, with null, clears) the pending-crash hook.
void SetPendingCrashHook(PendingCrashHook hook);
