// The program's numbered threads. Work is posted to a thread by its number
// through nbase::ThreadManager; the number is the only handle other code
// uses. Thread 0 is the UI thread; 1 to 18 are workers started by the UI
// thread at start-up (see misc_thread.h).
#pragma once

enum ThreadId {
  kThreadUI = 0,               // "MainThread": every window and control
  kThreadMisc = 1,             // "misc thread": background and repeated work
  kThreadHttp1 = 2,            // "http1 thread" .. "http6 thread": backend
  kThreadHttp2 = 3,            //   requests; 5 takes requests that ask for a
  kThreadHttp3 = 4,            //   thread of their own
  kThreadHttp4 = 5,
  kThreadHttp5 = 6,
  kThreadHttp6 = 7,
  kThreadHttpOperateInfo = 8,  // "http operate info thread"
  kThreadHttpLogin = 9,        // "http login thread"
  kThreadHttpPadList = 10,     // "http pad list thread"
  kThreadHttpPermissions = 11, // "http permissions thread"
  kThreadDownload1 = 12,       // "download1 thread"
  kThreadDownload2 = 13,       // "download2 thread"
  kThreadVideo1 = 14,          // "video thread 1" .. "video thread 5":
  kThreadVideo2 = 15,          //   phone session controllers
  kThreadVideo3 = 16,
  kThreadVideo4 = 17,
  kThreadVideo5 = 18,
};

constexpr int kWorkerThreadCount = 18;
