// One running copy per user: an exclusive lock on a file in the data
// folder, held from before the launch tracker until the very end of the
// shutdown. A second copy waits for it (a restart hands over within that
// time) and otherwise leaves, having touched nothing.
#pragma once

#include <chrono>
#include <string>

class ProgramLock {
 public:
  ProgramLock() = default;
  ~ProgramLock() { release(); }
  ProgramLock(const ProgramLock&) = delete;
  ProgramLock& operator=(const ProgramLock&) = delete;

  // Takes the lock on "<dataDir>vantorix.lock" (dataDir ends in "/"; it is
  // created when missing), waiting up to `wait`. False when another copy
  // still holds it then, or the file cannot be made.
  bool acquire(const std::string& dataDir, std::chrono::milliseconds wait);
  void release();
  bool held() const { return fd_ >= 0; }
  // After a failed acquire: why the file could not be opened (an errno:
  // EROFS, EACCES, ...), or 0 when another copy holds the lock.
  int openError() const { return open_error_; }

 private:
  int fd_ = -1;
  int open_error_ = 0;
};
