// Public interface of the SDK's base services: the process-wide log writer,
// small thread and clock utilities, code-page conversions and the frame-rate
// meter. Every SDK library logs through this writer.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#define BASE_API __attribute__((visibility("default")))

namespace base {

// Log levels as plain integers; any other value is written with the letter R.
enum emLogLevel : int {
  LOG_LEVEL_DEBUG = 0,
  LOG_LEVEL_INFO = 20,
  LOG_LEVEL_WARN = 40,
  LOG_LEVEL_ERROR = 60,
  LOG_LEVEL_FATAL = 80,
};

// The one log writer of the process. Any thread may call any operation;
// each line is written whole under the writer's lock.
class BASE_API IBaseLogInterface {
 public:
  // The process-wide writer; every call returns a new reference to it.
  static std::shared_ptr<IBaseLogInterface> GetLogInstance();
  // There is no second writer: always empty.
  static std::shared_ptr<IBaseLogInterface> Create();
  // The SDK's data folder, where its logs and "kddata" live unless the
  // program passes a folder: $XDG_DATA_HOME/vantorix/ (or
  // ~/.local/share/vantorix/), missing parts created 0700; "./" when no home
  // is known. Never the executable's folder.
  static std::string GetDefaultLogPath();

  virtual int SetLogPath(const char* path) = 0;
  virtual int SetLogName(const char* name) = 0;
  virtual void SetBufferSize(const uint32_t* bytes) = 0;
  virtual void SetLogLevel(const uint32_t* level) = 0;
  virtual void SetMaxLines(const uint32_t* lines) = 0;
  virtual void SetEcho(const uint8_t* echo) = 0;
  virtual void SetKeepFileCount(const int32_t* count) = 0;
  // Tag form: head "[epoch ms][letter][tag]".
  virtual int Log(const int* level, const char* tag, const char* format, ...)
      __attribute__((format(printf, 4, 5))) = 0;
  virtual int VLog(const int* level, const char* tag, const char* format, va_list& args) = 0;
  // Thread-id form: head "[local time][letter][tid]"; what every library uses.
  virtual int Log(const int* level, const int* tid, const char* format, ...)
      __attribute__((format(printf, 4, 5))) = 0;
  virtual int VLog(const int* level, const int* tid, const char* format, va_list args) = 0;
  virtual int Reopen() = 0;
  virtual void Flush() = 0;
  virtual void Close() = 0;
  virtual void PurgeOldFiles() = 0;
  virtual void GetLogFilePath(std::string& path) = 0;
  virtual void GetLogPath(std::string& path) = 0;
  virtual ~IBaseLogInterface() = default;
};

// Writes one line through the process writer's thread-id form with the
// calling thread's id. Lines below the threshold cost one atomic read.
BASE_API int LogWrite(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The operating system's id of the calling thread (cached per thread).
BASE_API int32_t GetTid();
BASE_API int GetCpuCount();
// Milliseconds of the monotonic clock.
BASE_API int64_t GetClockTimeMs();
BASE_API uint32_t GetThreadCount();
// Gives close-on-exec to a descriptor, so that no program started later
// (by this process or a library in it) inherits it. False when it fails.
BASE_API bool SetCloseOnExec(int fd);
// Gives close-on-exec to every open descriptor above standard error that
// lacks it: for descriptors a library makes without the mark and without
// telling which (libcurl's wake-up socket pairs). The number it changed.
BASE_API int SetCloseOnExecOnAll();
// For a descriptor a library hands over to be watched: when it lacks
// close-on-exec, gives it to every descriptor, since such a library makes
// it along with others it does not tell of (the other end of libcurl's
// name-lookup socket pair). True when it lacked the mark.
BASE_API bool SetCloseOnExecOnAllIfLacking(int fd);
// Names the calling thread (UTF-8; the system keeps 15 bytes).
BASE_API bool SetThreadName(const char* name);

// Conversions between the "ANSI" code page (GBK), UTF-8 and wide text.
// Invalid input is replaced, never rejected.
class BASE_API CUnicode {
 public:
  static wchar_t* char2wchar(const char* text);
  static char* wchar2char(const wchar_t* text);
  static std::string WChar2Ansi(const wchar_t* text);
  static std::string ws2s(const std::wstring& text);
  static std::wstring UTF8ToWString(const char* text);
  static std::string utf8tostring(const std::string& text);
  static std::string UTF8ToGB(const std::string& text);
  static std::string ws2utf8(const wchar_t* text);
  static std::wstring Ansi2WChar(const char* text, int length);
  static std::wstring s2ws(const std::string& text);
  static std::string s2utf8(const std::string& text);
  static std::string GBToUTF8(const std::string& text);
};

// Frame-rate meter fed by one Tick per frame.
class BASE_API IStatisticsFps {
 public:
  static std::shared_ptr<IStatisticsFps> Create(uint64_t interval_window, uint64_t rate_window);

  virtual void Tick() = 0;
  virtual double GetFps() = 0;
  virtual double GetAverageFps() = 0;
  virtual double GetMinFps() = 0;
  virtual double GetMaxFps() = 0;
  virtual int64_t GetCount() = 0;
  virtual double GetFrameTimeStdDevMs() = 0;
  virtual double GetPercentileFps(double percent) = 0;
  virtual void Reset() = 0;
  virtual void SetWindow(uint64_t interval_window) = 0;

 protected:
  ~IStatisticsFps() = default;
};

// Crash dumps. The first call installs the process's one set of crash signal
// handlers (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) on an alternate stack;
// every call sets the dump folder, and a non-empty callback replaces the
// stored one. On a crash, unless a debugger is attached, the handler writes
// the fatal line "core dump:0x<signal>" to the log file, then the dump file
// "DumpFile-<pid>-<yyyymmdd>-<hhmmss>[-<n>].dmp" (signal, fault address,
// registers, backtrace, memory map) and beside it the marker
// "<dump file>.crash" (see ReadPendingCrashMarkers), then calls the callback
// with the dump's path on the crashing thread, runs the crash hooks, and lets
// the signal take its default course. A dump that could not be written whole
// is removed; then there is no marker and no callback. The callback runs in
// a signal handler: it must be async-signal-safe (no locks, no heap).
class BASE_API IMiniJump {
 public:
  IMiniJump() = delete;
  static void GenerateMiniDump(const char* folder, std::function<void(const char*)> callback);
};

// What a crash hook learns. Pointers are valid during the call only.
struct CrashInfo {
  int signal;
  int code;             // si_code of the signal
  const void* address;  // fault address
  int32_t tid;
  const char* dump_path;  // "" when no dump was written
  const char* log_path;   // "" when no log file is open
  const void* siginfo;    // the handler's siginfo_t
  void* ucontext;         // the handler's ucontext_t
};
using CrashHook = void (*)(const CrashInfo& info, void* context);

// Adds an async-signal-safe hook to the crash handlers, installing them when
// GenerateMiniDump has not; programs register their own crash work here
// rather than installing signal handlers of their own. Hooks run on the
// crashing thread after the dump and the callback, before the default
// action; not when a debugger is attached. Up to 8 hooks; false when full.
BASE_API bool AddCrashHook(CrashHook hook, void* context);

// A crash of an earlier run, read from its marker file. The marker holds one
// "key=value" line each after the first line "vantorix-crash-marker 1":
// dump, log, signal, pid, tid, time_ms (milliseconds since 1970 UTC).
struct PendingCrash {
  std::string marker_path;
  std::string dump_path;
  std::string log_path;  // empty when no log file was open
  int signal = 0;
  int32_t pid = 0;
  int32_t tid = 0;
  int64_t time_ms = 0;
};
// The complete markers in the dump folder, oldest first. The caller records
// each crash and then deletes its marker_path.
BASE_API std::vector<PendingCrash> ReadPendingCrashMarkers(const char* folder);

}  // namespace base
