/*
 * Writes what is known about a crash into the logs folder and passes it on to a hook.
 * InstallCrashFilter prepares while the program is healthy what the handler later only reads: the
 * folder, the UTC offset and a loaded unwinder. On a crash CrashFilter takes one backtrace and one
 * time stamp and uses them for the dump, the stack text and the daily log, so the three agree. It
 * formats with Text on fixed buffers and writes with plain system calls, and an output file that
 * cannot be opened does not stop the later steps.
 */
#include "app/core/crash_filter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "app/core/utils.h"
#include "sdk/base/base.h"

namespace {

constexpr size_t kPathCap = 1024;
constexpr int kMaxFrames = 64;
constexpr char kCrashLine[] = "喔嚯，程序崩了";

// Set up before any crash; the handler only reads them.
char g_log_dir[2][kPathCap];
// Index of the folder in use, or -1 before the first install, when the handler returns at once.
std::atomic<int> g_log_dir_slot{-1};
std::atomic<long> g_utc_offset{0};
std::atomic<PendingCrashHook> g_pending_hook{nullptr};
std::once_flag g_hook_once;
// Set once inside the call_once below; later installs return the same answer.
bool g_hook_added = false;

// Only one crashing thread uses the static buffers below at a time.
std::atomic_flag g_busy = ATOMIC_FLAG_INIT;
char g_stack_text[32 * 1024];

// A fixed-capacity text on caller-provided memory; cuts silently.
class Text {
 public:
  // `cap` counts the terminator and must be at least 1.
  Text(char* buf, size_t cap) : buf_(buf), cap_(cap) { buf_[0] = '\0'; }
  Text& Add(const char* s) {
    while (*s) Char(*s++);
    return *this;
  }
  Text& Char(char c) {
    // Keeps one byte for the terminator, so the text is a valid C string after each character.
    if (len_ + 1 < cap_) {
      buf_[len_++] = c;
      buf_[len_] = '\0';
    }
    return *this;
  }
  // `width` pads the digits with zeros and does not count the sign: Dec(7, 2) gives "07". It must
  // not exceed the 24 bytes of `tmp`.
  Text& Dec(int64_t v, int width = 0) {
    char tmp[24];
    int n = 0;
    bool neg = v < 0;
    // Negating v + 1 avoids the overflow of the smallest value: for -5 it is 4, and adding 1
    // unsigned gives 5.
    uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    while (n < width) tmp[n++] = '0';
    if (neg) Char('-');
    while (n) Char(tmp[--n]);
    return *this;
  }
  Text& Hex(uint64_t v) {
    char tmp[17];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    Add("0x");
    while (n) Char(tmp[--n]);
    return *this;
  }
  const char* c_str() const { return buf_; }
  size_t size() const { return len_; }

 private:
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
};

void WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    // A write may take only part of the data or be interrupted, so the loop goes on with the rest;
    // any other failure drops it silently.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}
void WriteText(int fd, const Text& t) { WriteAll(fd, t.c_str(), t.size()); }

struct Civil {
  int year, month, day, hour, minute, second;
};

// Days since 1970 to a proleptic Gregorian date.
Civil ToCivil(int64_t seconds) {
  // Rounds down for times before 1970 too: second -1 gives day -1 and 86399 seconds, which is
  // 23:59:59 on 31 December 1969.
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t secs = seconds - days * 86400;
  // Counts from 1 March of year 0, so a leap day falls at the end of its year. Day 0 becomes
  // 719468: era 4, year 369 of the era, day 306 of that year, month index 10. That gives day 1 of
  // month 1, and the step for m <= 2 turns 1969 into 1970.
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return Civil{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), static_cast<int>(secs / 3600),
               static_cast<int>(secs % 3600 / 60), static_cast<int>(secs % 60)};
}

void AddDir(Text& t, const char* dir) {
  t.Add(dir);
  size_t n = strlen(dir);
  // An empty folder adds no slash, so file names stay relative to the working directory.
  if (n > 0 && dir[n - 1] != '/') t.Char('/');
}

void WriteRegisters(int fd, void* ucontext) {
#if defined(__x86_64__)
  // Without a context, or on another processor, the dump's register section stays empty.
  if (!ucontext) return;
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
  static const struct {
    const char* name;
    int index;
  } regs[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
              {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
              {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
              {"r14", REG_R14}, {"r15", REG_R15}, {"efl", REG_EFL}};
  char buf[64];
  for (const auto& r : regs) {
    Text t(buf, sizeof buf);
    t.Add(r.name).Char('=').Hex(static_cast<uint64_t>(uc->uc_mcontext.gregs[r.index])).Char('\n');
    WriteText(fd, t);
  }
#else
  (void)fd;
  (void)ucontext;
#endif
}

void CopyFile(const char* from, int to_fd) {
  int fd = ::open(from, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    WriteAll(to_fd, buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

void CrashFilter(const base::CrashInfo& info, void*) {
  const int slot = g_log_dir_slot.load(std::memory_order_acquire);
  if (slot < 0) return;
  const char* dir = g_log_dir[slot];
  // A second thread crashing meanwhile does not wait: it still writes its files, but leaves
  // g_stack_text alone and gives the hook an empty stack text.
  const bool own_buffers = !g_busy.test_and_set(std::memory_order_acquire);

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t ms = now.tv_nsec / 1000000;
  const Civil c = ToCivil(static_cast<int64_t>(now.tv_sec) + g_utc_offset.load(std::memory_order_relaxed));

  // 1. The dump.
  char stem[kPathCap + 32];
  Text s(stem, sizeof stem);
  AddDir(s, dir);
  // 2031-03-05 07:08:09.045 gives "2031030507080945": the milliseconds carry no leading zero.
  s.Dec(c.year, 4).Dec(c.month, 2).Dec(c.day, 2).Dec(c.hour, 2).Dec(c.minute, 2).Dec(c.second, 2).Dec(ms);
  char dump_path[kPathCap + 40];
  Text d(dump_path, sizeof dump_path);
  d.Add(stem).Add(".dmp");

  void* frames[kMaxFrames];
  // Taken once and reused for all three outputs; frames beyond kMaxFrames are cut.
  const int depth = ::backtrace(frames, kMaxFrames);

  int fd = ::open(dump_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char buf[256];
    Text h(buf, sizeof buf);
    h.Add("vantorix program crash\nsignal=").Dec(info.signal).Add("\ncode=").Dec(info.code).Add("\naddress=");
    h.Hex(reinterpret_cast<uintptr_t>(info.address)).Add("\npid=").Dec(::getpid()).Add("\ntid=").Dec(info.tid);
    h.Add("\ntime_ms=").Dec(static_cast<int64_t>(now.tv_sec) * 1000 + ms).Add("\n[registers]\n");
    WriteText(fd, h);
    WriteRegisters(fd, info.ucontext);
    WriteAll(fd, "[backtrace]\n", 12);
    ::backtrace_symbols_fd(frames, depth, fd);
    WriteAll(fd, "[maps]\n", 7);
    CopyFile("/proc/self/maps", fd);
    ::close(fd);
  } else {
    // An empty path tells the hook that there is no dump; `stem` stays intact for the text file.
    dump_path[0] = '\0';
  }

  // 2. The stack text beside the dump; read back for the hook.
  char text_path[kPathCap + 40];
  Text tp(text_path, sizeof text_path);
  tp.Add(stem).Add(".txt");
  size_t stack_len = 0;
  // Opened for reading as well, because backtrace_symbols_fd can only write to a descriptor and
  // the text is fetched back from the file.
  fd = ::open(text_path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::backtrace_symbols_fd(frames, depth, fd);
    if (own_buffers) {
      ssize_t n;
      // pread takes its own offset, as the file position stands at the end after writing. At most
      // 32767 bytes are taken, leaving room for the terminator; the file keeps the whole text.
      while ((n = ::pread(fd, g_stack_text + stack_len, sizeof g_stack_text - 1 - stack_len,
                          static_cast<off_t>(stack_len))) > 0) {
        stack_len += static_cast<size_t>(n);
        if (stack_len >= sizeof g_stack_text - 1) break;
      }
    }
    ::close(fd);
  }
  // Also ends the text when the file could not be opened, so the hook then gets an empty string.
  if (own_buffers) g_stack_text[stack_len] = '\0';

  // 3. The crash line and the stack into today's daily log, in the logger's
  // line layout.
  char log_path[kPathCap + 40];
  Text lp(log_path, sizeof log_path);
  AddDir(lp, dir);
  lp.Add("vantorix-").Dec(c.year, 4).Char('-').Dec(c.month, 2).Char('-').Dec(c.day, 2).Add(".log");
  // Same name pattern as the daily logger's file; append mode puts these lines after what the
  // logger has already written.
  fd = ::open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    char buf[256];
    Text head(buf, sizeof buf);
    head.Char('[').Dec(c.year, 4).Char('-').Dec(c.month, 2).Char('-').Dec(c.day, 2).Char(' ');
    head.Dec(c.hour, 2).Char(':').Dec(c.minute, 2).Char(':').Dec(c.second, 2).Char('.').Dec(ms, 3);
    head.Add("] [vantorix] [error] ");
    WriteText(fd, head);
    WriteAll(fd, kCrashLine, sizeof kCrashLine - 1);
    WriteAll(fd, "\n", 1);
    WriteText(fd, head);
    WriteAll(fd, "stack:\n", 7);
    ::backtrace_symbols_fd(frames, depth, fd);
    ::close(fd);
  }

  // 4. The pending crash record.
  if (PendingCrashHook hook = g_pending_hook.load(std::memory_order_acquire)) {
    hook(own_buffers ? g_stack_text : "", dump_path);
  }
  if (own_buffers) g_busy.clear(std::memory_order_release);
}

}  // namespace

bool InstallCrashFilter(const std::string& log_dir) {
  // The path and its terminator must fit a slot; a longer one returns false and changes nothing.
  if (log_dir.size() >= kPathCap) return false;
  makeDirs(log_dir);
  // The handler cannot convert local time itself; note the offset now.
  time_t t = ::time(nullptr);
  struct tm local {};
  if (localtime_r(&t, &local)) g_utc_offset.store(local.tm_gmtoff, std::memory_order_relaxed);
  // The first backtrace loads the unwinder, which allocates: do it here.
  void* frames[2];
  ::backtrace(frames, 2);

  // Fills the slot not in use (-1 to 0, 0 to 1, 1 to 0) and publishes it only after the copy, so a
  // crash during the change still finds a whole path.
  const int next = g_log_dir_slot.load(std::memory_order_acquire) == 0 ? 1 : 0;
  std::memcpy(g_log_dir[next], log_dir.c_str(), log_dir.size() + 1);
  g_log_dir_slot.store(next, std::memory_order_release);

  // Registers once however often the folder changes, or each crash would be handled several times.
  std::call_once(g_hook_once, [] { g_hook_added = base::AddCrashHook(&CrashFilter, nullptr); });
  return g_hook_added;
}

void SetPendingCrashHook(PendingCrashHook hook) { g_pending_hook.store(hook, std::memory_order_release); }
