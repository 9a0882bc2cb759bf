#include "app/core/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

#include "app/core/utils.h"

namespace {

std::atomic<bool> g_echo{true};
// While the daily file takes every line, standard error (the terminal that
// started the program) gets only warnings and errors; without the file it
// gets every line, so nothing is lost.
std::atomic<bool> g_file_open{false};

spdlog::level::level_enum ToSpd(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

void WriteStderr(std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(2, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

namespace debug_log_detail {

void Emit(LogLevel level, std::string_view debugger_text, std::string_view file_text, bool file_only) noexcept {
  const bool file_open = g_file_open.load(std::memory_order_relaxed);
  if (g_echo.load(std::memory_order_relaxed) && (!file_open || (level >= LogLevel::Warn && !file_only)))
    WriteStderr(debugger_text);
  try {
    if (spdlog::logger* logger = spdlog::default_logger_raw()) {
      logger->log(ToSpd(level), spdlog::string_view_t(file_text.data(), file_text.size()));
    }
  } catch (...) {
    // The logger reports its own errors; nothing reaches the caller.
  }
}

void EmitBadPattern(LogLevel, std::string_view pattern) noexcept {
  try {
    std::string line = "DebugLog: log pattern does not fit its arguments: ";
    line.append(pattern.data(), pattern.size());
    Emit(LogLevel::Error, line + "\n", line);
  } catch (...) {
  }
}

}  // namespace debug_log_detail

bool InitDailyLog(const std::string& log_dir) {
  try {
    std::string dir = log_dir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    if (!dir.empty() && !makeDirs(dir)) return false;
    // The library opens each day's file without close-on-exec: the browser
    // engine's helper processes and every program started would hold it.
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
      if (file != nullptr) ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
    };
    auto sink = std::make_shared<spdlog::sinks::daily_file_format_sink_mt>(dir + "vantorix-%Y-%m-%d.log", 0, 0,
                                                                           false, 0, handlers);
    auto logger = std::make_shared<spdlog::logger>("vantorix", std::move(sink));
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug);
    spdlog::set_default_logger(std::move(logger));
    spdlog::set_level(spdlog::level::debug);
    g_file_open = true;
    return true;
  } catch (const spdlog::spdlog_ex& e) {
    std::string line = std::string("InitDailyLog failed: ") + e.what() + "\n";
    WriteStderr(line);
    return false;
  }
}

void ShutdownDailyLog() {
  g_file_open = false;
  try {
    if (auto logger = spdlog::default_logger()) logger->flush();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("vantorix"));
  } catch (...) {
  }
}

void SetDebugLogEcho(bool echo) { g_echo = echo; }
