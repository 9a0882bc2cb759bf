// What holds a loopback port once the server that had it has gone: nothing
// (a connection is refused), or another program that accepts each
// connection and closes it at once, or keeps it without a word. For tests of
// peers that dial an address that no longer serves them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace vxtest {

class HeldPort {
 public:
  enum Mode { kNothing, kAcceptAndClose, kAcceptAndSilent };

  // Binds 127.0.0.1:port at once; ok() tells whether it could.
  HeldPort(int port, Mode mode) : mode_(mode) {
    if (mode == kNothing) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 64) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++accepted_;
        if (mode_ == kAcceptAndClose)
          ::close(c);
        else
          held_.push_back(c);
      }
      for (int c : held_) ::close(c);
    });
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return mode_ == kNothing || fd_ >= 0; }
  // Connections accepted so far.
  int accepted() const { return accepted_; }

 private:
  const Mode mode_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;  // the listener's thread
  std::thread thread_;
};

}  // namespace vxtest
