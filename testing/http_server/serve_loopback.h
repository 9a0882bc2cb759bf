// Starting a configured httplib server on a free loopback port, shared by the
// test servers that need handlers of their own (streamed bodies and such).
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vxtest {

// Whether nothing listens on 127.0.0.1:port, as a plain socket finds it.
inline bool LoopbackPortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // a closed one's TIME_WAIT is no user
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// Binds `svr` to 127.0.0.1 on `preferred` when it is free (a port kept from
// run to run), else on any free port, and runs its accept loop on
// `*thread`. Returns the port, or 0 when nothing could be bound. Returns only
// once the loop runs: the server's stop takes effect only then, so a stop
// that came earlier would leave the loop, and the join, waiting for ever.
inline int ServeOnLoopback(httplib::Server& svr, std::thread* thread, const char* who, int preferred = 0) {
  // A peer that vanishes must not end the test process.
  signal(SIGPIPE, SIG_IGN);
  // The library's default on Linux shares the port (SO_REUSEPORT) and no
  // more: a bind would succeed beside another server, and the connections
  // it accepts would leave, once closed, ends in TIME-WAIT or FIN-WAIT-2 that
  // keep a server started again from its kept port for a minute.
  // SO_REUSEADDR alone gives what a restarted server needs and no sharing.
  svr.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const int port = preferred > 0 && preferred < 65536 && LoopbackPortFree(preferred) &&
                           svr.bind_to_port("127.0.0.1", preferred)
                       ? preferred
                       : svr.bind_to_any_port("127.0.0.1");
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
