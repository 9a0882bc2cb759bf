/*
 * Formats text, writes it out, converts times and detects a tracer without locks, heap or stdio,
 * so that the crash handler can call it. Callers build a line in their own buffer through SafeText
 * and pass it to WriteAll. Local times rest on one shared value, the UTC offset, which has to be
 * noted in normal context beforehand; until then it is zero and times come out in UTC.
 */
#include "sdk/base/signal_safe.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace base::internal {

namespace {
std::atomic<long> g_utc_offset{0};
}  // namespace

SafeText& SafeText::Add(const char* text) { return Add(text, SafeStrLen(text)); }

SafeText& SafeText::Add(const char* text, size_t len) {
  if (cap_ == 0 || text == nullptr) return *this;
  for (size_t i = 0; i < len; ++i) {
    // Keeps one byte for the terminator: with a capacity of 4, "abcd" is stored as "abc" and cut_
    // is set.
    if (len_ + 1 >= cap_) {
      cut_ = true;
      break;
    }
    buf_[len_++] = text[i];
  }
  buf_[len_] = '\0';
  return *this;
}

SafeText& SafeText::Char(char c) { return Add(&c, 1); }

SafeText& SafeText::Dec(int64_t value) { return Dec(value, 1); }

SafeText& SafeText::Dec(int64_t value, int width) {
  char digits[24];
  int n = 0;
  // Work on the magnitude as unsigned so the most negative value is fine.
  uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Digits come out lowest first and are sent in reverse below. The do loop makes zero yield one
  // digit. The sign is not part of the width, so -5 with width 2 becomes "-05".
  do {
    digits[n++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0 && n < 22);
  while (n < width && n < 22) digits[n++] = '0';
  if (value < 0) Char('-');
  while (n > 0) Char(digits[--n]);
  return *this;
}

SafeText& SafeText::Hex(uint64_t value, int width) {
  static const char kHex[] = "0123456789ABCDEF";
  char digits[20];
  int n = 0;
  do {
    digits[n++] = kHex[value & 0xF];
    value >>= 4;
  } while (value != 0 && n < 16);
  while (n < width && n < 16) digits[n++] = '0';
  while (n > 0) Char(digits[--n]);
  return *this;
}

size_t SafeStrLen(const char* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

bool WriteAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // write may accept only part of the data, so the loop continues from where it stopped.
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

CivilTime CivilFromEpoch(int64_t seconds) {
  // Days-from-civil inverse on the proleptic Gregorian calendar.
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  // Division rounds toward zero, so times before 1970 need a correction: -1 becomes day -1 with
  // 86399 seconds, which is 23:59:59 on 31 December 1969.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Counts days from 1 March of year 0, which puts the leap day at the end of each counted year.
  // Second 0 gives 719468, then era 4, yoe 369, doy 306 and mp 10, which is 1 January; the year
  // gains one for January and February, hence 1970.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  CivilTime t{};
  t.year = static_cast<int>(y);
  t.month = static_cast<int>(m);
  t.day = static_cast<int>(d);
  t.hour = static_cast<int>(rem / 3600);
  t.minute = static_cast<int>(rem / 60 % 60);
  t.second = static_cast<int>(rem % 60);
  return t;
}

long LocalUtcOffset() { return g_utc_offset.load(std::memory_order_relaxed); }

void NoteLocalUtcOffset(long seconds_east) {
  g_utc_offset.store(seconds_east, std::memory_order_relaxed);
}

void AddLocalTimeText(SafeText& out, int64_t epoch_ms) {
  int64_t secs = epoch_ms / 1000;
  int64_t ms = epoch_ms % 1000;
  // Keeps the milliseconds within 0 to 999: -1 ms becomes second -1 and 999 ms.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  const CivilTime t = CivilFromEpoch(secs + LocalUtcOffset());
  out.Dec(t.year, 4).Char('-').Dec(t.month, 2).Char('-').Dec(t.day, 2).Char(' ');
  out.Dec(t.hour, 2).Char(':').Dec(t.minute, 2).Char(':').Dec(t.second, 2).Char('.').Dec(ms, 3);
}

// Compares the key only at line starts. Returns 0 when no process is tracing and -1 when the key
// or its number is absent.
long ParseTracerPid(const char* status_text) {
  static const char kKey[] = "TracerPid:";
  if (status_text == nullptr) return -1;
  for (const char* line = status_text; *line != '\0';) {
    size_t i = 0;
    while (kKey[i] != '\0' && line[i] == kKey[i]) ++i;
    if (kKey[i] == '\0') {
      const char* p = line + i;
      while (*p == ' ' || *p == '\t') ++p;
      if (*p < '0' || *p > '9') return -1;
      long value = 0;
      while (*p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
      return value;
    }
    while (*line != '\0' && *line != '\n') ++line;
    if (*line == '\n') ++line;
  }
  return -1;
}

// Any failure to read the status counts as no debugger, so crash handling goes ahead.
bool DebuggerAttached() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  size_t used = 0;
  while (used + 1 < sizeof buf) {
    ssize_t n = ::read(fd, buf + used, sizeof buf - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  buf[used] = '\0';
  return ParseTracerPid(buf) > 0;
}

}  // namespace base::internal
