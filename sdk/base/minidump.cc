// Crash dumps: one set of signal handlers for the process. Everything from
// the handler on is async-signal-safe: no locks, no heap, no stdio.
#include <dirent.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "sdk/base/base.h"
#include "sdk/base/crash_internal.h"
#include "sdk/base/log_writer.h"
#include "sdk/base/signal_safe.h"

namespace base {

namespace {

using internal::SafeText;
using internal::WriteAll;

// The order here matters: g_previous is parallel to this array, and SignalIndex turns a signal
// number into the position both share.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t kMaxPath = 259;  // characters of a dump path
// Counts the terminator, so GenerateMiniDump keeps at most 4095 bytes of a folder and cuts off the
// rest.
constexpr size_t kFolderCap = 4096;
constexpr int kMaxHooks = 8;
// WriteMarker puts this on the first line and ReadPendingCrashMarkers skips files that start with
// anything else, so both sides must change together.
constexpr char kMarkerHead[] = "vantorix-crash-marker 1";

std::once_flag g_install_once;
std::atomic<bool> g_installed{false};
// What each signal did before InstallOnce took it over. PassOn works on a copy, so these entries
// stay as they were saved.
struct sigaction g_previous[kSignalCount];

// Set-up runs under this mutex; the handler only reads the atomics below.
std::mutex g_setup_mu;
// Two copies, so that a new folder is written to the slot the handler is not being pointed at;
// g_folder_slot switches only after the text is complete.
char g_folder[2][kFolderCap];
std::atomic<int> g_folder_slot{-1};  // -1: no folder, no dumps
// A pointer rather than the function object itself, because the handler must pick it up in one
// atomic load.
std::atomic<std::function<void(const char*)>*> g_callback{nullptr};

// The context is stored before the hook, and the hook is loaded before the context, so a handler
// that sees a hook also sees its matching context.
struct HookSlot {
  std::atomic<CrashHook> hook{nullptr};
  std::atomic<void*> context{nullptr};
};
HookSlot g_hooks[kMaxHooks];
std::atomic<int> g_hook_count{0};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "?";
  }
}

// Joins folder and name the way the log writer does: no doubled separator,
// and an empty folder is the current one.
void AddJoined(SafeText& out, const char* folder, const char* name) {
  out.Add(folder);
  const size_t n = internal::SafeStrLen(folder);
  if (n > 0 && folder[n - 1] != '/') out.Char('/');
  out.Add(name);
}

// Creates every missing part of `folder`; a leading "/" is the root.
bool MakeFolders(const char* folder) {
  // Works on a copy, cut off at one separator after another. For "/a//b" the loop tries "/a" and
  // then "/a//b": the second of two adjacent slashes is skipped, and i == n takes the last part
  // even without a trailing slash.
  char part[kFolderCap];
  const size_t n = internal::SafeStrLen(folder);
  if (n == 0) return true;
  if (n >= sizeof part) return false;
  struct stat st;
  for (size_t i = 1; i <= n; ++i) {
    if (i < n && (folder[i] != '/' || folder[i - 1] == '/')) continue;
    std::memcpy(part, folder, i);
    part[i] = '\0';
    if (::stat(part, &st) == 0) continue;
    // EEXIST is accepted because another process or thread may create the folder between the stat
    // and the mkdir.
    if (::mkdir(part, 0700) != 0 && errno != EEXIST) return false;
  }
  // The loop accepts anything that exists under the name, so this last check is what rejects a
  // path that ends in a plain file.
  return ::stat(folder, &st) == 0 && S_ISDIR(st.st_mode);
}

// A small buffered writer over a descriptor that remembers any failure.
class DumpOut {
 public:
  explicit DumpOut(int fd) : fd_(fd) {}
  DumpOut& Add(const char* text) { return Add(text, internal::SafeStrLen(text)); }
  // Splits input larger than the room left: 1500 bytes into an empty buffer become 1024 that are
  // flushed and 476 that wait. The last bytes reach the file only through an explicit Flush, as
  // there is no destructor to do it.
  DumpOut& Add(const char* text, size_t len) {
    while (len > 0) {
      if (used_ == sizeof buf_) Flush();
      const size_t n = std::min(len, sizeof buf_ - used_);
      std::memcpy(buf_ + used_, text, n);
      used_ += n;
      text += n;
      len -= n;
    }
    return *this;
  }
  DumpOut& Text(const SafeText& t) { return Add(t.c_str(), t.size()); }
  void Flush() {
    if (used_ > 0 && !WriteAll(fd_, buf_, used_)) failed_ = true;
    // Reset even after a failed write; otherwise Add would find the buffer still full and never
    // finish its loop.
    used_ = 0;
  }
  bool failed() const { return failed_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  char buf_[1024];
  size_t used_ = 0;
  bool failed_ = false;
};

// Prints the registers as they were at the moment of the signal, taken from the context the kernel
// passed to the handler, not the handler's own. Values are padded to 16 hex digits, so 0x7F
// appears as 0x000000000000007F.
void AddRegisters(DumpOut& out, const void* ucontext) {
  char line[96];
#if defined(__x86_64__)
  // Must follow the index order of gregs in the system's ucontext header, since names and values
  // are matched by position alone.
  static const char* const kNames[] = {"r8",  "r9",  "r10", "r11", "r12", "r13", "r14",
                                       "r15", "rdi", "rsi", "rbp", "rbx", "rdx", "rax",
                                       "rcx", "rsp", "rip", "efl", "csgsfs", "err", "trapno",
                                       "oldmask", "cr2"};
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
  for (int i = 0; i < NGREG && i < static_cast<int>(sizeof kNames / sizeof kNames[0]); ++i) {
    SafeText t(line, sizeof line);
    t.Add("  ").Add(kNames[i]).Add(" 0x").Hex(static_cast<uint64_t>(uc->uc_mcontext.gregs[i]), 16);
    out.Text(t).Add("\n");
  }
#elif defined(__aarch64__)
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
  for (int i = 0; i < 31; ++i) {
    SafeText t(line, sizeof line);
    t.Add("  x").Dec(i).Add(" 0x").Hex(uc->uc_mcontext.regs[i], 16);
    out.Text(t).Add("\n");
  }
  SafeText t(line, sizeof line);
  t.Add("  sp 0x").Hex(uc->uc_mcontext.sp, 16).Add("\n  pc 0x").Hex(uc->uc_mcontext.pc, 16);
  out.Text(t).Add("\n");
#else
  (void)line;
  (void)ucontext;
  out.Add("  (not recorded on this processor)\n");
#endif
}

// Reads until end of file instead of asking for the size, because files under /proc report a size
// of zero. If the file cannot be opened the section simply stays empty.
void AddFileContents(DumpOut& out, const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char chunk[1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.Add(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
}

// Writes the dump; on success `path` names it, on failure nothing is left.
bool WriteDump(int sig, const siginfo_t* info, const void* ucontext, int32_t tid, int64_t now_ms,
               const char* log_path, char (&path)[kMaxPath + 1]) {
  // Cleared first so that every early return leaves an empty path, which the hooks receive when
  // there is no dump.
  path[0] = '\0';
  const int slot = g_folder_slot.load(std::memory_order_acquire);
  if (slot < 0) return false;
  const char* folder = g_folder[slot];
  if (!MakeFolders(folder)) return false;

  const int64_t secs = now_ms / 1000;
  // Uses the offset noted at set-up, because localtime_r may take locks and is not allowed in a
  // signal handler.
  const internal::CivilTime t = internal::CivilFromEpoch(secs + internal::LocalUtcOffset());
  const pid_t pid = ::getpid();
  int fd = -1;
  // Two crashes within one second: the later dump takes a counter.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char name[96];
    SafeText n(name, sizeof name);
    // Process 4321 at 07:08:09 on 5 March 2024 gives DumpFile-4321-20240305-070809.dmp, and the
    // next attempt in that second ends in -1.dmp.
    n.Add("DumpFile-").Dec(pid).Char('-').Dec(t.year, 4).Dec(t.month, 2).Dec(t.day, 2);
    n.Char('-').Dec(t.hour, 2).Dec(t.minute, 2).Dec(t.second, 2);
    if (attempt > 0) n.Char('-').Dec(attempt);
    n.Add(".dmp");
    // One character more than a path may have, so a path of 260 characters still fits and is
    // refused by the size test below.
    char full[kMaxPath + 2];
    SafeText p(full, sizeof full);
    AddJoined(p, folder, name);
    if (!p.ok() || p.size() > kMaxPath) return false;
    // O_EXCL makes the open fail with EEXIST instead of overwriting an earlier dump. That error
    // alone moves on to the next counter; any other one gives up at once.
    fd = ::open(full, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
    if (fd >= 0) std::memcpy(path, full, p.size() + 1);
  }
  if (fd < 0) return false;

  DumpOut out(fd);
  char line[160];
  out.Add("vantorix crash dump 1\n");
  {
    SafeText s(line, sizeof line);
    s.Add("signal: ").Dec(sig).Char(' ').Add(SignalName(sig)).Add("\ncode: ").Dec(info->si_code);
    s.Add("\naddress: 0x").Hex(reinterpret_cast<uintptr_t>(info->si_addr), 16);
    out.Text(s).Add("\n");
  }
  {
    SafeText s(line, sizeof line);
    s.Add("pid: ").Dec(pid).Add("\ntid: ").Dec(tid).Add("\ntime_ms: ").Dec(now_ms);
    out.Text(s).Add("\nlog: ").Add(log_path).Add("\nregisters:\n");
  }
  AddRegisters(out, ucontext);
  out.Add("backtrace:\n");
  // backtrace_symbols_fd writes directly to the descriptor, so the buffered text has to go out
  // first or the frames would land ahead of the header and registers.
  out.Flush();
  void* frames[64];
  const int depth = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, depth, fd);
  out.Add("maps:\n");
  AddFileContents(out, "/proc/self/maps");
  out.Add("end\n");
  out.Flush();
  const bool ok = !out.failed() && ::close(fd) == 0;
  if (!ok) ::unlink(path);
  if (!ok) path[0] = '\0';
  return ok;
}

// The marker is written under a temporary name and renamed, so a reader
// never sees half of one.
void WriteMarker(const char* dump_path, const char* log_path, int sig, int32_t tid,
                 int64_t now_ms) {
  // The longest suffix, ".crash.tmp", has 10 characters, so even a dump path of 259 characters
  // fits with its terminator.
  char tmp[kMaxPath + 16];
  char final_path[kMaxPath + 16];
  SafeText t(tmp, sizeof tmp);
  t.Add(dump_path).Add(".crash.tmp");
  SafeText f(final_path, sizeof final_path);
  f.Add(dump_path).Add(".crash");
  if (!t.ok() || !f.ok()) return;
  const int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  DumpOut out(fd);
  char line[96];
  // Begins with a line break because it is appended right after the log path, which has none of
  // its own.
  SafeText s(line, sizeof line);
  s.Add("\nsignal=").Dec(sig).Add("\npid=").Dec(::getpid()).Add("\ntid=").Dec(tid);
  s.Add("\ntime_ms=").Dec(now_ms).Char('\n');
  out.Add(kMarkerHead).Add("\ndump=").Add(dump_path).Add("\nlog=").Add(log_path).Text(s);
  out.Flush();
  const bool ok = !out.failed() && ::close(fd) == 0;
  if (!ok || ::rename(tmp, final_path) != 0) ::unlink(tmp);
}

int SignalIndex(int sig) {
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == sig) return static_cast<int>(i);
  }
  return -1;
}

// Hands the signal to what was there before us (normally the default
// action, which ends the process).
void PassOn(int sig, const siginfo_t* info) {
  const int index = SignalIndex(sig);
  struct sigaction previous = g_previous[index];
  // sa_handler shares its storage with sa_sigaction and means something only when SA_SIGINFO is
  // not set, hence the test of the flag first.
  if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) {
    previous.sa_handler = SIG_DFL;  // a fault cannot be ignored
  }
  ::sigaction(sig, &previous, nullptr);
  // A fault happens again when the handler returns; a signal that was sent
  // (abort, kill) must be sent again. It stays blocked until we return.
  if (info->si_code <= 0) ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), sig);
}

// Runs on the crashing thread. The steps go from the cheapest and most valuable to the riskiest:
// the log line first, then the dump, and the program's own callback and hooks last, so a second
// failure in those still leaves the earlier results on disk.
void CrashHandler(int sig, siginfo_t* info, void* ucontext) {
  const int saved_errno = errno;
  // Under a debugger nothing is logged or dumped; the signal goes on to its previous action so
  // that the debugger can deal with the crash.
  if (internal::DebuggerAttached()) {
    PassOn(sig, info);
    errno = saved_errno;
    return;
  }
  const int32_t tid = static_cast<int32_t>(::syscall(SYS_gettid));
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t now_ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;

  // 1. The fatal line, straight to the open log file: the writer's lock may
  // be held by this very thread.
  char log_path[kMaxPath + 1] = "";
  CR5Log* log = ProcessLogWriterIfCreated();
  bool took_log = false;
  if (log != nullptr) {
    char line[128];
    SafeText t(line, sizeof line);
    t.Char('[');
    internal::AddLocalTimeText(t, now_ms);
    t.Add("][F][").Dec(tid).Add("]core dump:0x").Hex(static_cast<uint32_t>(sig)).Char('\n');
    // Only a call that took the buffer may give it back, so the result is kept for CrashRelease
    // near the end.
    took_log = log->CrashWrite(t.c_str(), t.size(), tid);
    log->CrashCopyPath(log_path, sizeof log_path);
  }

  // 2. The dump, 3. its marker, 4. the callback.
  char dump_path[kMaxPath + 1];
  // The marker and callback depend on a complete dump, so a marker never announces one that
  // failed. The hooks further down run in either case.
  if (WriteDump(sig, info, ucontext, tid, now_ms, log_path, dump_path)) {
    WriteMarker(dump_path, log_path, sig, tid, now_ms);
    if (auto* callback = g_callback.load(std::memory_order_acquire)) (*callback)(dump_path);
  }

  // 5. The program's own crash work.
  const CrashInfo crash{sig, info->si_code, info->si_addr, tid, dump_path, log_path, info, ucontext};
  // Pairs with the release store in AddCrashHook: every slot below the count read here is already
  // filled in.
  const int hooks = g_hook_count.load(std::memory_order_acquire);
  for (int i = 0; i < hooks && i < kMaxHooks; ++i) {
    CrashHook hook = g_hooks[i].hook.load(std::memory_order_acquire);
    if (hook != nullptr) hook(crash, g_hooks[i].context.load(std::memory_order_acquire));
  }

  // 6. The default action.
  if (took_log) log->CrashRelease(tid);
  PassOn(sig, info);
  errno = saved_errno;
}

// Owns one thread's signal stack. At thread exit the stack is switched off before it is unmapped,
// so the kernel is never left with an address that is gone.
struct AltStack {
  void* memory = nullptr;
  size_t size = 0;
  ~AltStack() {
    if (memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory, size);
  }
};

// Gives the calling thread a separate stack for signals, without which a stack overflow would
// leave the handler no room to run. The setting is per thread, so each thread has to make this
// call itself; repeated calls return early.
void EnsureAltStack() {
  thread_local AltStack alt;
  if (alt.memory != nullptr) return;
  stack_t current{};
  // A stack that someone else has set up for this thread is left in place and not owned here.
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const long min_size = ::sysconf(_SC_SIGSTKSZ);
  // At least 64 KiB, as the handler keeps several path and dump buffers on its stack. A system
  // value of 8192 gives 32768 and the minimum wins; 20000 gives 80000. A failed sysconf returns -1
  // and counts as 0.
  const size_t usable = std::max<size_t>(64 * 1024, min_size > 0 ? 4 * min_size : 0);
  const size_t size = usable + page;
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  ::mprotect(memory, page, PROT_NONE);  // guard page below the stack
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(memory) + page;
  stack.ss_size = usable;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, size);
    return;
  }
  // Recorded only once the stack is active, so the destructor never touches one that was refused.
  alt.memory = memory;
  alt.size = size;
}

// Does the time zone lookup in normal context and stores the result for the handler. Dumps and
// fatal log lines use this offset until the next call.
void NoteLocalOffsetNow() {
  const time_t now = ::time(nullptr);
  tm local{};
  if (::localtime_r(&now, &local) != nullptr) internal::NoteLocalUtcOffset(local.tm_gmtoff);
}

void InstallOnce() {
  std::call_once(g_install_once, [] {
    // backtrace() loads its unwinder on first use; do that here, not in the handler.
    void* frames[4];
    ::backtrace(frames, 4);
    NoteLocalOffsetNow();
    EnsureAltStack();
    struct sigaction action {};
    action.sa_sigaction = CrashHandler;
    // SA_ONSTACK moves the handler to the alternate stack on threads that have one; on others it
    // runs on the ordinary stack.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // A second crash signal on this thread waits until this one is handled.
    for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
    for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
    g_installed.store(true, std::memory_order_release);
  });
}

}  // namespace

// Threads that get their name after installation receive their signal stack here.
void internal::OnThreadNamed() {
  if (g_installed.load(std::memory_order_acquire)) EnsureAltStack();
}

// Writes no dump itself: it sets the folder and callback for later crashes and installs the
// handlers. It may be called again to change either; a null folder changes nothing, and an empty
// callback keeps the one already set.
void IMiniJump::GenerateMiniDump(const char* folder, std::function<void(const char*)> callback) {
  if (folder == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_setup_mu);
    // The sequence is -1 to 0, 0 to 1, then 1 to 0.
    const int next = g_folder_slot.load(std::memory_order_relaxed) == 0 ? 1 : 0;
    const size_t n = std::min(std::strlen(folder), kFolderCap - 1);
    std::memcpy(g_folder[next], folder, n);
    g_folder[next][n] = '\0';
    g_folder_slot.store(next, std::memory_order_release);
    if (callback) {
      // Callbacks are never freed: a crashing thread may be calling the old one.
      g_callback.store(new std::function<void(const char*)>(std::move(callback)),
                       std::memory_order_release);
    }
  }
  NoteLocalOffsetNow();
  InstallOnce();
  // InstallOnce does this only for the thread that ran it first, so a later caller needs its own.
  EnsureAltStack();
}

// Hooks work without a dump folder, since this installs the handlers too. They are called in the
// order added and cannot be removed; a null hook or a ninth one is refused with false.
bool AddCrashHook(CrashHook hook, void* context) {
  if (hook == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(g_setup_mu);
    const int index = g_hook_count.load(std::memory_order_relaxed);
    if (index >= kMaxHooks) return false;
    g_hooks[index].context.store(context, std::memory_order_relaxed);
    g_hooks[index].hook.store(hook, std::memory_order_release);
    g_hook_count.store(index + 1, std::memory_order_release);
  }
  InstallOnce();
  return true;
}

// Meant for normal context, as it uses the heap and streams. A null or unreadable folder gives an
// empty list. Markers are left on disk, with marker_path telling the caller which file each entry
// came from.
std::vector<PendingCrash> ReadPendingCrashMarkers(const char* folder) {
  std::vector<PendingCrash> found;
  if (folder == nullptr) return found;
  const std::string dir = folder[0] != '\0' ? folder : ".";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Requires at least one character before ".crash". Temporary markers end in ".tmp" and so are
    // passed over.
    if (name.size() < 7 || name.compare(name.size() - 6, 6, ".crash") != 0) continue;
    PendingCrash crash;
    crash.marker_path = dir.back() == '/' ? dir + name : dir + "/" + name;
    std::ifstream in(crash.marker_path);
    std::string line;
    if (!std::getline(in, line) || line != kMarkerHead) continue;
    while (std::getline(in, line)) {
      // Splits at the first '=' only, so a path that contains one is kept whole. Unknown keys are
      // ignored.
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const std::string value = line.substr(eq + 1);
      if (key == "dump") {
        crash.dump_path = value;
      } else if (key == "log") {
        crash.log_path = value;
      } else if (key == "signal") {
        crash.signal = std::atoi(value.c_str());
      } else if (key == "pid") {
        crash.pid = std::atoi(value.c_str());
      } else if (key == "tid") {
        crash.tid = std::atoi(value.c_str());
      } else if (key == "time_ms") {
        crash.time_ms = std::atoll(value.c_str());
      }
    }
    if (!crash.dump_path.empty()) found.push_back(std::move(crash));
  }
  ::closedir(d);
  // Oldest first. Equal times fall back to the path, because readdir returns names in no
  // particular order.
  std::sort(found.begin(), found.end(), [](const PendingCrash& a, const PendingCrash& b) {
    return a.time_ms != b.time_ms ? a.time_ms < b.time_ms : a.marker_path < b.marker_path;
  });
  return found;
}

}  // namespace base
