// The log writer behind IBaseLogInterface. Internal to the base library; the
// tests include it to run writers of their own with an injected wall clock.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "sdk/base/base.h"

namespace base {

// Wall-clock reading in 100-nanosecond units since 1970-01-01 UTC.
using WallClock = std::function<int64_t()>;
int64_t SystemWallClock();

class CR5Log final : public IBaseLogInterface {
 public:
  static constexpr size_t kMaxFolder = 260;  // bytes of folder or prefix text
  static constexpr size_t kMaxPath = 259;    // characters of a file path

  explicit CR5Log(WallClock clock = SystemWallClock);
  ~CR5Log() override;
  CR5Log(const CR5Log&) = delete;
  CR5Log& operator=(const CR5Log&) = delete;

  int SetLogPath(const char* path) override;
  int SetLogName(const char* name) override;
  void SetBufferSize(const uint32_t* bytes) override;
  void SetLogLevel(const uint32_t* level) override;
  void SetMaxLines(const uint32_t* lines) override;
  void SetEcho(const uint8_t* echo) override;
  void SetKeepFileCount(const int32_t* count) override;
  int Log(const int* level, const char* tag, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  int VLog(const int* level, const char* tag, const char* format, va_list& args) override;
  int Log(const int* level, const int* tid, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  int VLog(const int* level, const int* tid, const char* format, va_list args) override;
  int Reopen() override;
  void Flush() override;
  void Close() override;
  void PurgeOldFiles() override;
  void GetLogFilePath(std::string& path) override;
  void GetLogPath(std::string& path) override;

  int Threshold() const { return level_.load(std::memory_order_relaxed); }
  uint32_t MaxLines() const { return max_lines_.load(std::memory_order_relaxed); }

  // Crash path, async-signal-safe (no lock, no heap, no stdio). Writes what
  // the stream buffer holds unless another thread is changing it, then
  // `line`, straight to the open file. Returns true when this call took the
  // writer's buffer for itself; CrashRelease then gives it back should the
  // process survive the crash.
  bool CrashWrite(const char* line, size_t len, int32_t tid);
  void CrashRelease(int32_t tid);
  // Copies the current file path (empty when no file is open).
  void CrashCopyPath(char* out, size_t size) const;

 private:
  enum class HeadForm { kThreadId, kTag };
  int WriteLine(int level, HeadForm form, const char* tag, int tid, const char* format,
                va_list args);
  int RotateLocked(int64_t now_s);
  int OpenLocked();
  static int CreateFolder(const std::string& folder);
  void FlushBufferLocked();
  void CloseLocked();
  void PublishLocked();
  bool TakeOwner(int32_t tid);
  void ReleaseOwner();
  bool EchoToDebugger();

  const WallClock clock_;

  // Guarded by mu_.
  std::mutex mu_;
  std::string folder_;
  std::string prefix_;
  std::string path_;
  std::string date_text_;
  int64_t next_rotation_s_ = 0;
  int fd_ = -1;

  // The stream buffer. Changed only under mu_ and while owner_ holds the
  // changing thread's id, so the crash handler can tell whether it may
  // write out buf_[0, committed_).
  char* buf_ = nullptr;
  std::atomic<size_t> committed_{0};
  std::atomic<int32_t> owner_{0};

  std::atomic<uint32_t> buffer_size_{0};
  std::atomic<int32_t> level_{0};
  std::atomic<uint32_t> max_lines_{1000000};
  std::atomic<uint32_t> line_count_{0};
  std::atomic<int32_t> file_index_{0};
  std::atomic<uint8_t> echo_{0};
  std::atomic<int32_t> keep_files_{0};

  // What the crash handler reads without the lock: the open descriptor and
  // the path in one of two slots, switched atomically after the copy.
  std::atomic<int> crash_fd_{-1};
  char crash_path_[2][kMaxPath + 1] = {};
  std::atomic<int> crash_slot_{0};

  std::atomic<int64_t> debugger_checked_ms_{-1};
  std::atomic<bool> debugger_{false};
};

// The process writer of GetLogInstance, created on first use and kept for the
// life of the process (its buffer is flushed at exit).
CR5Log* ProcessLogWriter();
// The same writer when it exists already, else null; async-signal-safe.
CR5Log* ProcessLogWriterIfCreated();

}  // namespace base
