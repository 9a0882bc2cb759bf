// No thread of the program runs below the priority the program was started
// with. The sound library lowers its device-watching thread to the lowest
// (nice 19) on its own, and the end of the process waits for every thread
// to leave: with other programs keeping the processors busy, a thread of
// that priority was given the processor seconds after the rest had ended.
// Such a request is taken and has no effect; one for another process, or
// one that keeps or raises a thread's priority, is carried out.
//
// Defined in the program itself and exported from it (CMakeLists.txt), so
// that the libraries it loads call this one instead of the C library's.
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Whether `who` names a thread of this process (0: the calling one).
bool OwnThread(id_t who) {
  if (who == 0) return true;
  return syscall(SYS_tgkill, getpid(), static_cast<pid_t>(who), 0) == 0;
}

}  // namespace

extern "C" int setpriority(__priority_which_t which, id_t who, int value) noexcept {
  if (which == PRIO_PROCESS && OwnThread(who)) {
    const int saved = errno;
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, who);
    if (errno == 0 && value > now) {
      errno = saved;
      return 0;
    }
    errno = saved;
  }
  return static_cast<int>(syscall(SYS_setpriority, static_cast<int>(which), who, value));
}
