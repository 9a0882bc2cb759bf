// The entry of the program `vantorix` (the Windows GUI entry's steps): one
// copy per user, the crash filter and launch marks, the data and log
// folders, the daily log, the window host and embedded browser, the
// streaming SDK's runtime, then the UI thread; after it the shutdown.
//
// Returns 0 after a normal run and when another copy keeps running; 1 when
// the program cannot start (no display, the browser runtime fails), with a
// line on standard error.
#pragma once

int wWinMain();
