/*
 * Thin process and thread services over Linux system calls and /proc. The thread id is cached per
 * thread and cleared in a forked child; the other queries ask the system at each call. For
 * close-on-exec, SetCloseOnExecOnAllIfLacking looks at one descriptor and, if it lacks the flag,
 * has SetCloseOnExecOnAll walk all open ones.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "sdk/base/base.h"
#include "sdk/base/crash_internal.h"

namespace base {

namespace {

// Zero means "not asked yet", which works because no thread has the id 0.
thread_local int32_t t_tid = 0;

// A forked child's thread inherits the parent thread's cached id; forget it.
[[maybe_unused]] const int kForgetTidInChild = ::pthread_atfork(nullptr, nullptr, [] { t_tid = 0; });

}  // namespace

int32_t GetTid() {
  if (t_tid == 0) t_tid = static_cast<int32_t>(::syscall(SYS_gettid));
  return t_tid;
}

int GetCpuCount() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<int>(n);
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

int64_t GetClockTimeMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Both parts are cut to whole milliseconds: 2 s and 1999999 ns give 2001.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t GetThreadCount() {
  // Each thread of the process is one entry of /proc/self/task.
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  uint32_t count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

bool SetThreadName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  internal::OnThreadNamed();
  // The kernel keeps 15 bytes and the terminator; cut on a UTF-8 boundary so
  // the stored name stays valid text.
  char buf[16] = {};
  size_t len = std::strlen(name);
  if (len > 15) {
    // name[len] is the first byte cut off. With 14 ASCII bytes and a 3-byte character, name[15] is
    // a continuation byte, so len drops to 14, where the lead byte stops the loop.
    len = 15;
    while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) --len;
  }
  std::memcpy(buf, name, len);
  return ::pthread_setname_np(::pthread_self(), buf) == 0;
}

bool SetCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  return (flags & FD_CLOEXEC) != 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

int SetCloseOnExecOnAll() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  int changed = 0;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = strtol(e->d_name, &end, 10);
    // Skips "." and "..", the three standard streams, and the descriptor this walk itself reads
    // from.
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == dirfd(dir)) continue;
    const int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    if (fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) == 0) ++changed;
  }
  closedir(dir);
  return changed;
}

bool SetCloseOnExecOnAllIfLacking(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  // False covers both an unreadable descriptor and one already marked; true says that the sweep
  // was run.
  if (flags < 0 || (flags & FD_CLOEXEC) != 0) return false;
  SetCloseOnExecOnAll();
  return true;
}

}  // namespace base
