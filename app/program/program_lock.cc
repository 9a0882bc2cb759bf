#include "app/program/program_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

bool ProgramLock::acquire(const std::string& dataDir, std::chrono::milliseconds wait) {
  if (fd_ >= 0) return true;
  std::error_code ec;
  if (!dataDir.empty()) std::filesystem::create_directories(dataDir, ec);
  const std::string path = dataDir + "vantorix.lock";
  // Close-on-exec: a copy started for a restart must not inherit the lock.
  open_error_ = 0;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    open_error_ = errno;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    // The holder gives no signal when it lets go; look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  close(fd);
  return false;
}

void ProgramLock::release() {
  if (fd_ < 0) return;
  flock(fd_, LOCK_UN);
  close(fd_);
  fd_ = -1;
}
