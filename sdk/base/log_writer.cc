/*
 * Writes log lines to files that rotate by age and line count, through an optional memory buffer,
 * and lets a crash handler get buffered text out. WriteLine builds the head of a line, then
 * rotates if due and appends to the buffer or the file. Ordinary calls hold mu_ while they touch
 * the stream, and functions ending in Locked rely on that. The crash functions take no mutex: they
 * go by owner_, the id of the thread now working on the stream, and by the descriptor and path
 * that PublishLocked stores for them. One process-wide writer is created on first use and flushed
 * at exit.
 */
#include "sdk/base/log_writer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "sdk/base/signal_safe.h"

namespace base {

namespace {

constexpr int64_t kUnitsPerSecond = 10000000;  // 100-ns units
constexpr int64_t kUnitsPerMs = 10000;

char LevelLetter(int level) {
  switch (level) {
    case LOG_LEVEL_DEBUG: return 'D';
    case LOG_LEVEL_INFO: return 'I';
    case LOG_LEVEL_WARN: return 'W';
    case LOG_LEVEL_ERROR: return 'E';
    case LOG_LEVEL_FATAL: return 'F';
    default: return 'R';
  }
}

// "%12s": right-aligned in at least twelve characters.
void AddPadded12(internal::SafeText& out, const char* text, size_t len) {
  // Longer text is neither padded nor cut: the 10 characters of "time_error" get two spaces, a
  // full 23-character time gets none.
  for (size_t i = len; i < 12; ++i) out.Char(' ');
  out.Add(text, len);
}

// Local time text of a wall-clock reading: "YYYY-mm-dd HH:MM:SS.mmm", or
// "time_error". The seconds part is cached per thread; it changes once a
// second and converting local time takes the C library's time-zone lock.
size_t LocalTimeText(int64_t units, char (&out)[32]) {
  struct Cache {
    // No reading that gets past the check for negative units can give this second, so a thread's
    // first call always fills the cache.
    int64_t second = INT64_MIN;
    bool ok = false;
    char text[24] = {};
  };
  thread_local Cache cache;
  if (units < 0) {
    std::memcpy(out, "time_error", 11);
    return 10;
  }
  const int64_t second = units / kUnitsPerSecond;
  // A failed conversion is remembered too, so it is not tried again until the second changes.
  if (second != cache.second) {
    cache.second = second;
    const time_t t = static_cast<time_t>(second);
    tm local{};
    cache.ok = ::localtime_r(&t, &local) != nullptr &&
               std::strftime(cache.text, sizeof cache.text, "%Y-%m-%d %H:%M:%S", &local) == 19;
    if (cache.ok) internal::NoteLocalUtcOffset(local.tm_gmtoff);
  }
  if (!cache.ok) {
    std::memcpy(out, "time_error", 11);
    return 10;
  }
  std::memcpy(out, cache.text, 19);
  // For 12345678 units the second is 1 and the milliseconds are 1234 % 1000 = 234, written digit
  // by digit as ".234".
  const int ms = static_cast<int>((units / kUnitsPerMs) % 1000);
  out[19] = '.';
  out[20] = static_cast<char>('0' + ms / 100);
  out[21] = static_cast<char>('0' + ms / 10 % 10);
  out[22] = static_cast<char>('0' + ms % 10);
  out[23] = '\0';
  return 23;
}

// Formats into a string of the exact size; an encoding error yields "".
std::string FormatToString(const char* format, va_list args) {
  va_list probe;
  // vsnprintf uses up the list it is given, so measuring and writing each work on a copy of their
  // own.
  va_copy(probe, args);
  const int n = std::vsnprintf(nullptr, 0, format, probe);
  va_end(probe);
  if (n <= 0) return std::string();
  // One character more than the text, for the terminating zero that vsnprintf writes; the resize
  // below drops it again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_list again;
  va_copy(again, args);
  std::vsnprintf(out.data(), out.size(), format, again);
  va_end(again);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Deletes a log file unless some writer holds it open: every writer keeps an
// exclusive advisory lock on its open file, in this process or another.
void DeleteUnlessLocked(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the name belongs to a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
  ::close(fd);
}

std::atomic<CR5Log*> g_process_writer{nullptr};

// Reads the pointer instead of calling ProcessLogWriter, so that exiting never creates a writer.
void FlushProcessWriterAtExit() {
  if (CR5Log* w = g_process_writer.load(std::memory_order_acquire)) w->Flush();
}

}  // namespace

int64_t SystemWallClock() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // One and a half seconds come out as 15000000 units; what is below 100 ns is cut off.
  return static_cast<int64_t>(ts.tv_sec) * kUnitsPerSecond + ts.tv_nsec / 100;
}

CR5Log::CR5Log(WallClock clock)
    : clock_(clock ? std::move(clock) : WallClock(SystemWallClock)),
      folder_(IBaseLogInterface::GetDefaultLogPath()) {}

CR5Log::~CR5Log() {
  std::lock_guard<std::mutex> lock(mu_);
  CloseLocked();
}

// Takes effect when the next file is opened; a file already open stays where it is until then. The
// same holds for SetLogName.
int CR5Log::SetLogPath(const char* path) {
  if (path == nullptr || std::strlen(path) > kMaxFolder) return -1;
  std::lock_guard<std::mutex> lock(mu_);
  folder_ = path;
  return 0;
}

int CR5Log::SetLogName(const char* name) {
  if (name == nullptr || std::strlen(name) > kMaxFolder) return -1;
  std::lock_guard<std::mutex> lock(mu_);
  prefix_ = name;
  return 0;
}

void CR5Log::SetBufferSize(const uint32_t* bytes) {
  if (bytes == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) return;  // the buffer belongs to the open stream
  // CrashWrite reads buf_ without the mutex, so the buffer may be replaced only while this thread
  // is the owner.
  if (!TakeOwner(GetTid())) return;
  delete[] buf_;
  buf_ = nullptr;
  buffer_size_.store(0, std::memory_order_relaxed);
  committed_.store(0, std::memory_order_relaxed);
  if (*bytes > 0) {
    // If the allocation fails, the size stays 0 and WriteLine sends each line straight to the
    // file, as it does for a requested size of 0.
    buf_ = new (std::nothrow) char[*bytes];
    if (buf_ != nullptr) buffer_size_.store(*bytes, std::memory_order_relaxed);
  }
  ReleaseOwner();
}

void CR5Log::SetLogLevel(const uint32_t* level) {
  if (level == nullptr) return;
  const uint32_t v = *level;  // negative values arrive huge and land on 80
  // Levels fall into steps of twenty: 19 still gives LOG_LEVEL_DEBUG, 35 gives LOG_LEVEL_INFO, and
  // 80 or more keeps this initial value.
  int32_t step = LOG_LEVEL_FATAL;
  if (v < 20) {
    step = LOG_LEVEL_DEBUG;
  } else if (v < 40) {
    step = LOG_LEVEL_INFO;
  } else if (v < 60) {
    step = LOG_LEVEL_WARN;
  } else if (v < 80) {
    step = LOG_LEVEL_ERROR;
  }
  level_.store(step, std::memory_order_relaxed);
}

void CR5Log::SetMaxLines(const uint32_t* lines) {
  if (lines == nullptr) return;
  max_lines_.store(*lines == 0 ? 1000000u : *lines, std::memory_order_relaxed);
}

void CR5Log::SetEcho(const uint8_t* echo) {
  if (echo != nullptr) echo_.store(*echo, std::memory_order_relaxed);
}

void CR5Log::SetKeepFileCount(const int32_t* count) {
  if (count != nullptr) keep_files_.store(*count, std::memory_order_relaxed);
}

int CR5Log::Log(const int* level, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int rc = VLog(level, tag, format, args);
  va_end(args);
  return rc;
}

int CR5Log::VLog(const int* level, const char* tag, const char* format, va_list& args) {
  if (level == nullptr) return -1;
  return WriteLine(*level, HeadForm::kTag, tag, 0, format, args);
}

int CR5Log::Log(const int* level, const int* tid, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int rc = VLog(level, tid, format, args);
  va_end(args);
  return rc;
}

// A null tid stands for the calling thread, while a null level is refused.
int CR5Log::VLog(const int* level, const int* tid, const char* format, va_list args) {
  if (level == nullptr) return -1;
  return WriteLine(*level, HeadForm::kThreadId, nullptr, tid != nullptr ? *tid : GetTid(), format,
                   args);
}

int CR5Log::WriteLine(int level, HeadForm form, const char* tag, int tid, const char* format,
                      va_list args) {
  // A filtered line counts as success and costs neither a clock reading nor the lock.
  if (level < level_.load(std::memory_order_relaxed)) return 0;
  if (format == nullptr) return -1;

  // The clock is read and the head built before the lock.
  const int64_t units = clock_();
  // Enough for the thread-id form: a 23-character time, the letter, at most 11 characters of id
  // and six brackets make 41. A tag has no such limit, so that form uses a string.
  char small_head[96];
  std::string long_head;
  std::string_view head;
  if (form == HeadForm::kThreadId) {
    char time_text[32];
    const size_t tl = LocalTimeText(units, time_text);
    internal::SafeText h(small_head, sizeof small_head);
    h.Char('[');
    AddPadded12(h, time_text, tl);
    h.Add("][").Char(LevelLetter(level)).Add("][").Dec(tid).Char(']');
    head = std::string_view(h.c_str(), h.size());
  } else {
    char ms_text[32];
    internal::SafeText t(ms_text, sizeof ms_text);
    t.Dec(units / kUnitsPerMs);
    long_head.reserve(32 + (tag != nullptr ? std::strlen(tag) : 0));
    long_head += '[';
    // The tag form shows plain milliseconds of the clock: 5000 is padded with eight spaces to
    // twelve characters.
    for (size_t i = t.size(); i < 12; ++i) long_head += ' ';
    long_head.append(t.c_str(), t.size());
    long_head += "][";
    long_head += LevelLetter(level);
    long_head += ']';
    if (tag != nullptr) {
      long_head += '[';
      long_head += tag;
      long_head += ']';
    }
    head = long_head;
  }

  std::lock_guard<std::mutex> lock(mu_);
  if (!TakeOwner(GetTid())) return -1;  // a crash is being written out
  // Rotation comes before the line is placed, so the line that finds the file full or too old is
  // the first one in the new file.
  if (RotateLocked(units / kUnitsPerSecond) != 0 || fd_ < 0) {
    ReleaseOwner();
    return -1;
  }

  const char* line = nullptr;
  size_t line_len = 0;
  std::string heap_line;
  char stack_line[1024];
  const size_t hl = head.size();
  if (buf_ != nullptr) {
    const size_t cap = buffer_size_.load(std::memory_order_relaxed);
    // The first attempt uses the space left, the second the whole buffer after a flush. With 4096
    // bytes, 4000 of them taken, a 200-byte line does not fit into 96, so the buffer is flushed
    // and the line then starts at offset 0.
    for (int attempt = 0; attempt < 2 && line == nullptr; ++attempt) {
      const size_t len = committed_.load(std::memory_order_relaxed);
      const size_t avail = cap - len;
      if (hl < avail) {
        std::memcpy(buf_ + len, head.data(), hl);
        va_list ap;
        // The arguments may be needed again, by the second attempt or by FormatToString, so args
        // itself is left unread.
        va_copy(ap, args);
        int n = std::vsnprintf(buf_ + len + hl, avail - hl, format, ap);
        va_end(ap);
        if (n < 0) n = 0;
        // vsnprintf returns the full length even when it had to cut the text, which is how a line
        // that does not fit is noticed. The extra 1 is the newline, which replaces the terminating
        // zero: with 100 bytes free and a head of 40, a text of 59 fits and one of 60 does not.
        if (hl + static_cast<size_t>(n) + 1 <= avail) {
          buf_[len + hl + n] = '\n';
          line = buf_ + len;
          line_len = hl + static_cast<size_t>(n) + 1;
          // Only this store makes the line part of the buffer. A crash during the formatting above
          // leaves the count as it was, so CrashWrite puts out whole lines only.
          committed_.store(len + line_len, std::memory_order_release);
          break;
        }
      }
      if (len == 0) break;  // longer than the whole buffer
      FlushBufferLocked();
    }
    if (line == nullptr) {
      // Too long for the buffer: it goes out on its own, after what was buffered.
      FlushBufferLocked();
      heap_line.assign(head);
      heap_line += FormatToString(format, args);
      heap_line += '\n';
      line = heap_line.data();
      line_len = heap_line.size();
      internal::WriteAll(fd_, line, line_len);
    }
  } else {
    // If the head alone fills the array, n stays -1 and the line is built on the heap instead.
    std::memcpy(stack_line, head.data(), std::min(hl, sizeof stack_line));
    int n = -1;
    if (hl < sizeof stack_line) {
      va_list ap;
      va_copy(ap, args);
      n = std::vsnprintf(stack_line + hl, sizeof stack_line - hl, format, ap);
      va_end(ap);
      if (n < 0) n = 0;
    }
    if (n >= 0 && hl + static_cast<size_t>(n) + 1 <= sizeof stack_line) {
      stack_line[hl + n] = '\n';
      line = stack_line;
      line_len = hl + static_cast<size_t>(n) + 1;
    } else {
      heap_line.assign(head);
      heap_line += FormatToString(format, args);
      heap_line += '\n';
      line = heap_line.data();
      line_len = heap_line.size();
    }
    // One write a line: lines of other processes appending to a shared
    // terminal or the crash path never land inside it.
    internal::WriteAll(fd_, line, line_len);
  }

  if (echo_.load(std::memory_order_relaxed) != 0) {
    // The line may still point into buf_, even after it was committed; mu_ is held, so nothing
    // overwrites it before the echo is done.
    std::fwrite(line, 1, line_len, stdout);
    // Without a debugger's output window, an attached debugger sees stderr.
    if (EchoToDebugger()) std::fwrite(line, 1, line_len, stderr);
  }
  // Counts calls, not newlines: a message of several lines adds one towards the limit.
  line_count_.fetch_add(1, std::memory_order_relaxed);
  ReleaseOwner();
  return 0;
}

// The count is compared before a line is written, so with a limit of 3 the fourth line opens the
// next file. With no file open, after Close or a failed opening, the next line lands here and
// tries again, folder included.
int CR5Log::RotateLocked(int64_t now_s) {
  if (fd_ >= 0) {
    if (now_s >= next_rotation_s_ ||
        line_count_.load(std::memory_order_relaxed) >= max_lines_.load(std::memory_order_relaxed)) {
      return OpenLocked();
    }
    return 0;
  }
  if (CreateFolder(folder_) != 0) return -1;
  return OpenLocked();
}

int CR5Log::OpenLocked() {
  // Must come before fd_ changes, so that buffered lines end up in the file they were logged to.
  FlushBufferLocked();
  const int old_fd = fd_;
  // After a failure no file is open, not even the old one. The crash side is told before the
  // descriptor is closed, since its number could soon belong to another file.
  auto fail = [&] {
    fd_ = -1;
    PublishLocked();
    if (old_fd >= 0) ::close(old_fd);
    return -1;
  };

  const int64_t units = clock_();
  if (units < 0) return fail();
  const int64_t now_s = units / kUnitsPerSecond;
  // The date in the name lasts 86400 seconds from this opening, not until midnight. Files opened
  // within that span because of the line count keep the date and differ by index.
  if (now_s >= next_rotation_s_) {
    const time_t t = static_cast<time_t>(now_s);
    tm local{};
    char date[32];
    if (::localtime_r(&t, &local) != nullptr &&
        std::strftime(date, sizeof date, "%Y-%m-%d", &local) > 0) {
      date_text_ = date;
      internal::NoteLocalUtcOffset(local.tm_gmtoff);
    } else {
      date_text_ = "time_error";
    }
    next_rotation_s_ = now_s + 86400;
    file_index_.store(0, std::memory_order_relaxed);
  }

  // The lowest index whose file does not exist yet; O_EXCL makes the test
  // and the creation one step, so an existing file is never truncated.
  const std::string base = prefix_ + "_" + std::to_string(::getpid()) + "_" + date_text_ + "_";
  int fd = -1;
  std::string name;
  // Only an existing file moves the search on; any other error ends it. The index is not raised on
  // success: the next opening finds the current file in place and goes from 0 to 1 by itself.
  for (int tries = 0; tries < 100000; ++tries) {
    const int index = file_index_.load(std::memory_order_relaxed);
    name = JoinPath(folder_, base + std::to_string(index) + ".log");
    if (name.size() > kMaxPath) name.resize(kMaxPath);
    // Owner only: the lines carry user and phone identifiers.
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
    file_index_.fetch_add(1, std::memory_order_relaxed);
  }
  if (fd < 0) return fail();
  // Purges, ours and other processes', skip a file that is locked.
  ::flock(fd, LOCK_EX | LOCK_NB);

  fd_ = fd;
  path_ = name;
  // Published before the old descriptor is closed, so a crash in between never writes to a closed
  // one.
  PublishLocked();
  if (old_fd >= 0) ::close(old_fd);
  line_count_.store(0, std::memory_order_relaxed);
  return 0;
}

int CR5Log::CreateFolder(const std::string& folder) {
  if (folder.empty() || Exists(folder)) return 0;
  if (folder.size() > kMaxFolder) return -1;
  // Every missing part of the path, from the root down; a leading "/" is
  // the root and a run of separators counts as one.
  for (size_t i = 1; i < folder.size(); ++i) {
    // "/a//b" creates "/a" at the second slash and skips the third; the last part has no slash
    // after it and is made after the loop.
    if (folder[i] != '/' || folder[i - 1] == '/') continue;
    const std::string part = folder.substr(0, i);
    // EEXIST is no failure, since another process may create the folder between the test and the
    // mkdir.
    if (!Exists(part) && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  }
  if (!Exists(folder) && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  return 0;
}

void CR5Log::FlushBufferLocked() {
  const size_t len = committed_.load(std::memory_order_relaxed);
  if (len == 0) return;
  if (fd_ >= 0) internal::WriteAll(fd_, buf_, len);
  // The buffer counts as empty whether or not the write succeeded, so a failing disk does not keep
  // later lines from being buffered.
  committed_.store(0, std::memory_order_release);
}

void CR5Log::CloseLocked() {
  FlushBufferLocked();
  if (fd_ >= 0) {
    const int fd = fd_;
    fd_ = -1;
    PublishLocked();
    ::close(fd);
  }
  // The buffer goes with the stream: a line logged after Close opens a new file but is written
  // unbuffered until SetBufferSize is called again.
  delete[] buf_;
  buf_ = nullptr;
  buffer_size_.store(0, std::memory_order_relaxed);
}

void CR5Log::PublishLocked() {
  // The path is written to the slot that is not in use and the slot number is switched afterwards,
  // so a crash at any point here finds a complete path, old or new.
  const int slot = 1 - crash_slot_.load(std::memory_order_relaxed);
  const std::string& path = fd_ >= 0 ? path_ : std::string();
  const size_t n = std::min(path.size(), kMaxPath);
  std::memcpy(crash_path_[slot], path.data(), n);
  crash_path_[slot][n] = '\0';
  crash_slot_.store(slot, std::memory_order_release);
  crash_fd_.store(fd_, std::memory_order_release);
}

// Tries once and does not wait. Ordinary callers hold mu_ and so cannot meet each other here; a
// failure means that the crash side holds the stream. 0 means free, so tid must not be 0.
bool CR5Log::TakeOwner(int32_t tid) {
  int32_t expected = 0;
  return owner_.compare_exchange_strong(expected, tid, std::memory_order_acquire);
}

void CR5Log::ReleaseOwner() { owner_.store(0, std::memory_order_release); }

bool CR5Log::EchoToDebugger() {
  const int64_t now = GetClockTimeMs();
  const int64_t last = debugger_checked_ms_.load(std::memory_order_relaxed);
  // The answer is reused for a second, so that echoing many lines does not repeat the check for
  // each; a negative time means it was never made.
  if (last < 0 || now - last >= 1000) {
    debugger_.store(internal::DebuggerAttached(), std::memory_order_relaxed);
    debugger_checked_ms_.store(now, std::memory_order_relaxed);
  }
  return debugger_.load(std::memory_order_relaxed);
}

// Starts a new file even if neither age nor line count calls for it, and opens one if none is
// open.
int CR5Log::Reopen() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!TakeOwner(GetTid())) return -1;
  const int rc = OpenLocked();
  ReleaseOwner();
  return rc;
}

void CR5Log::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!TakeOwner(GetTid())) return;
  FlushBufferLocked();
  ReleaseOwner();
}

void CR5Log::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!TakeOwner(GetTid())) return;
  CloseLocked();
  ReleaseOwner();
}

void CR5Log::PurgeOldFiles() {
  const int32_t keep = keep_files_.load(std::memory_order_relaxed);
  if (keep == 0) return;
  std::string folder;
  std::string prefix;
  {
    // Settings are copied so that the folder can be read and files deleted without holding up
    // threads that log.
    std::lock_guard<std::mutex> lock(mu_);
    folder = folder_;
    prefix = prefix_;
  }
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  struct Entry {
    std::string path;
    int64_t mtime_ns;
  };
  std::vector<Entry> entries;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".log") continue;
    // Only the prefix is compared, not the process id after it, so files of earlier and other
    // processes count as well. An empty prefix matches every ".log" file.
    if (name.substr(0, prefix.size()) != prefix) continue;
    struct stat st {};
    // A file that disappeared since it was listed is skipped here.
    if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    entries.push_back({JoinPath(folder, std::string(name)),
                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  ::closedir(dir);
  // Compared as unsigned: a negative count keeps every file.
  if (entries.size() < static_cast<uint32_t>(keep)) return;
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.mtime_ns > b.mtime_ns; });
  // Newest come first, so with five files and a count of 3 the entries 3 and 4, the two oldest,
  // are up for deletion. Those still locked stay, and more than the count may remain.
  for (size_t i = static_cast<uint32_t>(keep); i < entries.size(); ++i) {
    DeleteUnlessLocked(entries[i].path);
  }
}

// Closing does not clear the path, so this names the last file opened even when none is open now.
void CR5Log::GetLogFilePath(std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  path = path_;
}

void CR5Log::GetLogPath(std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  path = folder_;
}

// Runs without the mutex, which the crashed thread itself may hold. If the stream was free, this
// thread becomes owner and ordinary calls fail until CrashRelease. If another thread owns it, the
// buffer may be changing, so it is left alone and only the given line is written.
bool CR5Log::CrashWrite(const char* line, size_t len, int32_t tid) {
  const int fd = crash_fd_.load(std::memory_order_acquire);
  int32_t expected = 0;
  // On failure the exchange puts the present owner into expected, which the test below compares
  // with tid.
  const bool took = owner_.compare_exchange_strong(expected, tid, std::memory_order_acquire);
  // When this thread crashed inside a line of its own, what is committed
  // before that line is complete and nobody else can be changing it.
  if ((took || expected == tid) && fd >= 0 && buf_ != nullptr) {
    const size_t committed = committed_.load(std::memory_order_acquire);
    // Buffered lines go out first to keep the order. The count is cleared so that a second call
    // does not write them again.
    if (committed > 0 && internal::WriteAll(fd, buf_, committed)) {
      committed_.store(0, std::memory_order_release);
    }
  }
  if (fd >= 0) internal::WriteAll(fd, line, len);
  // Written directly to the descriptor, because the crash may have struck while stdio held its
  // lock.
  if (echo_.load(std::memory_order_relaxed) != 0) internal::WriteAll(STDOUT_FILENO, line, len);
  return took;
}

// Changes nothing unless tid is the owner, so another thread's hold on the stream is never broken.
void CR5Log::CrashRelease(int32_t tid) {
  int32_t expected = tid;
  owner_.compare_exchange_strong(expected, 0, std::memory_order_release);
}

void CR5Log::CrashCopyPath(char* out, size_t size) const {
  if (size == 0) return;
  const char* src = crash_path_[crash_slot_.load(std::memory_order_acquire)];
  size_t i = 0;
  // One place is kept for the terminating zero: with a size of 4, "/abc" is cut to "/ab".
  for (; i + 1 < size && src[i] != '\0'; ++i) out[i] = src[i];
  out[i] = '\0';
}

CR5Log* ProcessLogWriter() {
  static CR5Log* const writer = [] {
    // Never destroyed: threads may still log while static destructors run.
    auto* w = new CR5Log();
    g_process_writer.store(w, std::memory_order_release);
    std::atexit(FlushProcessWriterAtExit);
    return w;
  }();
  return writer;
}

// Null until the first ProcessLogWriter call; asking here does not create the writer.
CR5Log* ProcessLogWriterIfCreated() { return g_process_writer.load(std::memory_order_acquire); }

std::shared_ptr<IBaseLogInterface> IBaseLogInterface::GetLogInstance() {
  // The writer outlives every reference, so the holder does not delete it.
  static auto* const holder =
      new std::shared_ptr<IBaseLogInterface>(ProcessLogWriter(), [](IBaseLogInterface*) {});
  return *holder;
}

std::shared_ptr<IBaseLogInterface> IBaseLogInterface::Create() { return nullptr; }

// Takes XDG_DATA_HOME if it is an absolute path, then HOME, then the home folder in the password
// database, and the current folder if none of them is absolute.
std::string IBaseLogInterface::GetDefaultLogPath() {
  // The user's data folder, never the executable's: an installed program's
  // folder is shared by every user, and the logs carry user and phone
  // identifiers.
  std::string data_home;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    data_home = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      const passwd* pw = ::getpwuid(::getuid());
      home = pw != nullptr ? pw->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') return "./";
    data_home = std::string(home) + "/.local/share";
  }
  // The slash at the end is needed: the loop creates a folder at each separator and would
  // otherwise leave out the last part.
  const std::string folder = data_home + "/vantorix/";
  // Missing parts are created private; existing ones are left as they are.
  for (size_t i = 1; i < folder.size(); ++i) {
    if (folder[i] != '/' || folder[i - 1] == '/') continue;
    const std::string part = folder.substr(0, i);
    if (!Exists(part)) ::mkdir(part.c_str(), 0700);
  }
  return folder;
}

int LogWrite(int level, const char* format, ...) {
  CR5Log* writer = ProcessLogWriter();
  // WriteLine repeats this test; made here, it spares a filtered line the thread id and the
  // argument list.
  if (level < writer->Threshold()) return 0;
  const int tid = GetTid();
  va_list args;
  va_start(args, format);
  const int rc = writer->VLog(&level, &tid, format, args);
  va_end(args);
  return rc;
}

}  // namespace base
