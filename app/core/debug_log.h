// The program's log call.
//
// DebugLog<level>(pattern, args...) formats a "{}" pattern with its
// arguments and hands it to the default logger at that level; InitDailyLog
// points that logger at the daily file. Standard error gets the text with a
// line feed too: warnings and errors always, the other levels only while no
// daily file is open. Patterns are checked
// when the call is compiled; a pattern made at run time goes through
// DebugLogRuntime, which writes a fixed error line when the pattern does
// not fit its arguments. Neither ever fails towards the caller.
//
// With no arguments the pattern reaches the file unchanged ("{{" stays
// doubled there) while standard error gets the formatted text, as the
// logger's plain-message call does.
//
// Never log a token, password, key, session id or clipboard text: log its
// length instead.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

enum class LogLevel { Debug, Info, Warn, Error };

namespace debug_log_detail {
// Writes one line: `file_text` to the default logger, `debugger_text`
// (already ending in "\n") to standard error as the level asks, unless
// `file_only`.
void Emit(LogLevel level, std::string_view debugger_text, std::string_view file_text, bool file_only = false) noexcept;
void EmitBadPattern(LogLevel level, std::string_view pattern) noexcept;
}  // namespace debug_log_detail

template <LogLevel L, bool FileOnly = false, typename... Args>
void DebugLog(fmt::format_string<Args...> pattern, Args&&... args) noexcept {
  try {
    fmt::string_view raw = pattern;
    std::string text = fmt::format(pattern, std::forward<Args>(args)...);
    std::string_view file_text = sizeof...(Args) == 0 ? std::string_view(raw.data(), raw.size()) : std::string_view(text);
    std::string line = text;
    line += '\n';
    debug_log_detail::Emit(L, line, file_text, FileOnly);
  } catch (...) {
    fmt::string_view raw = pattern;
    debug_log_detail::EmitBadPattern(L, std::string_view(raw.data(), raw.size()));
  }
}

template <LogLevel L, typename... Args>
void DebugLogRuntime(const std::string& pattern, Args&&... args) noexcept {
  try {
    std::string text = fmt::vformat(pattern, fmt::make_format_args(args...));
    std::string line = text;
    line += '\n';
    debug_log_detail::Emit(L, line, sizeof...(Args) == 0 ? std::string_view(pattern) : std::string_view(text));
  } catch (...) {
    debug_log_detail::EmitBadPattern(L, pattern);
  }
}

template <typename... Args>
void LogDebug(fmt::format_string<Args...> pattern, Args&&... args) noexcept {
  DebugLog<LogLevel::Debug>(pattern, std::forward<Args>(args)...);
}
template <typename... Args>
void LogInfo(fmt::format_string<Args...> pattern, Args&&... args) noexcept {
  DebugLog<LogLevel::Info>(pattern, std::forward<Args>(args)...);
}
template <typename... Args>
void LogWarn(fmt::format_string<Args...> pattern, Args&&... args) noexcept {
  DebugLog<LogLevel::Warn>(pattern, std::forward<Args>(args)...);
}
template <typename... Args>
void LogError(fmt::format_string<Args...> pattern, Args&&... args) noexcept {
  DebugLog<LogLevel::Error>(pattern, std::forward<Args>(args)...);
}
// An error line for the log file alone: one that comes again for every
// window and that the user cannot act on stays off the terminal. Without
// the daily file it reaches standard error as every line then does.
template <typename... Args>
void LogErrorInFile(fmt::format_string<Args...> pattern, Args&&... args) noexcept {
  DebugLog<LogLevel::Error, true>(pattern, std::forward<Args>(args)...);
}

// Makes the daily file "vantorix-%Y-%m-%d.log" in `log_dir` (created when
// missing) the default logger "vantorix": appended to, never truncated,
// switched at local midnight, no limit on kept files, level debug, every
// line flushed. From then on only warnings and errors are echoed to
// standard error. False when the file cannot be opened (lines then reach
// only standard error, all of them, and the library's console logger).
bool InitDailyLog(const std::string& log_dir);

// Flushes and drops the daily logger; part of the shutdown sequence.
void ShutdownDailyLog();

// Whether lines are echoed to standard error (on by default; the program's
// tests may turn it off to keep their output short).
void SetDebugLogEcho(bool echo);
