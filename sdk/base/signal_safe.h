// Small helpers that may run inside a signal handler: no locks, no heap, no
// stdio. Shared by the log writer (its crash path) and the crash handler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base::internal {

// A fixed-size text builder on the caller's stack; silently cuts at capacity.
class SafeText {
 public:
  SafeText(char* buf, size_t cap) : buf_(buf), cap_(cap) {
    if (cap_ > 0) buf_[0] = '\0';
  }
  SafeText& Add(const char* text);
  SafeText& Add(const char* text, size_t len);
  SafeText& Char(char c);
  SafeText& Dec(int64_t value);
  // Zero-padded decimal of at least `width` digits.
  SafeText& Dec(int64_t value, int width);
  // Upper-case hexadecimal without prefix; `width` pads with zeros.
  SafeText& Hex(uint64_t value, int width = 0);
  const char* c_str() const { return buf_; }
  size_t size() const { return len_; }
  // False once something did not fit.
  bool ok() const { return !cut_; }

 private:
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
  bool cut_ = false;
};

size_t SafeStrLen(const char* text);
// Writes all bytes, retrying after signals and short writes; false on error.
bool WriteAll(int fd, const void* data, size_t len);

// Civil time of a moment given as seconds since 1970 plus an offset from UTC.
struct CivilTime {
  int year, month, day, hour, minute, second;
};
CivilTime CivilFromEpoch(int64_t seconds);

// The offset of local time from UTC (seconds east) as last seen by the log
// writer or the crash handler set-up; converting local time itself is not
// safe inside a signal handler.
long LocalUtcOffset();
void NoteLocalUtcOffset(long seconds_east);

// Appends "YYYY-mm-dd HH:MM:SS.mmm" of the local time at `epoch_ms`.
void AddLocalTimeText(SafeText& out, int64_t epoch_ms);

// True when a tracer (debugger) is attached: "TracerPid" in /proc/self/status
// is not 0.
bool DebuggerAttached();
// Parses the value of "TracerPid:" in the text of /proc/<pid>/status; -1 if missing.
long ParseTracerPid(const char* status_text);

}  // namespace base::internal
