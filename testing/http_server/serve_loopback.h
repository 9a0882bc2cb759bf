// Starting a configured httplib server on a free loopback port, shared by the
// test servers that need handlers of their own (streamed bodies and such).
#pragma once

#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vxtest {

// Binds `svr` to 127.0.0.1 on a free port and runs its accept loop on
// `*thread`. Returns the port, or 0 when nothing could be bound. Returns only
// once the loop runs: the server's stop takes effect only then, so a stop
// that came earlier would leave the loop, and the join, waiting for ever.
inline int ServeOnLoopback(httplib::Server& svr, std::thread* thread, const char* who) {
  // A peer that vanishes must not end the test process.
  signal(SIGPIPE, SIG_IGN);
  const int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 0;
  *thread = std::thread([&svr] { svr.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!svr.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // Neither a stop nor a join could end that thread now.
      std::fprintf(stderr, "%s: accept loop did not start\n", who);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

}  // namespace vxtest
