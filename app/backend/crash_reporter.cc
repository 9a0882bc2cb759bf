/*
 * Keeps small state files in the log folder that tell the next start how this run ended, and turns
 * what a previous run left into one crash report. During a run, setFunctionPoint and
 * writeLaunchState update both the files and fixed char copies in memory; the signal path,
 * writePendingCrash, works from those copies. At the next start checkStartupFailure sets an
 * unfinished launch state aside before overwriting it. reportPreviousCrash then reads the pending
 * crash or, failing that, the launch failure, classifies it and sends it unless its signature
 * equals the last one stored. It has to run before markReady, which deletes the launch failure.
 */
#include "app/backend/crash_reporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <json/json.h>

#include "app/backend/analytics_reporter.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"

namespace {

constexpr char kFunctionPointFile[] = "current_function_point.ini";
constexpr char kLaunchStateFile[] = "launch_state.ini";
constexpr char kPendingCrashFile[] = "pending_crash.ini";
constexpr char kPendingLaunchFailureFile[] = "pending_launch_failure.ini";
constexpr char kReportStateFile[] = "crash_report_state.ini";
constexpr char kStartupFailure[] = "PC_APP_STARTUP_FAILURE";
constexpr size_t kStateReadLimit = 16384;
constexpr size_t kLogTailLimit = 65536;

// Copies a text into a fixed buffer of `size` bytes, always terminated.
void CopyFixed(char* dst, size_t size, const std::string& text) {
  // The size must be at least 1, as size - 1 would wrap at 0. The cut is made by bytes and can
  // fall inside a UTF-8 character.
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(dst, text.data(), n);
  dst[n] = '\0';
}

// Accepts either slash as an existing separator. An empty folder yields the bare name, which is
// then relative to the working directory.
std::string JoinPath(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  if (dir.back() == '/' || dir.back() == '\\') return dir + name;
  return dir + "/" + name;
}

// --- the crash path: async-signal-safe pieces ---

size_t SafeLen(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Appends to storage the caller owns and silently drops what does not fit, so used never passes
// size. The text is not terminated; readers have to take its length from used.
struct SafeBuffer {
  char* data;
  size_t size;
  size_t used = 0;
  void Add(const char* s, size_t n) {
    size_t room = size - used;
    if (n > room) n = room;
    std::memcpy(data + used, s, n);
    used += n;
  }
  void Add(const char* s) { Add(s, SafeLen(s)); }
  void AddNumber(int64_t v) {
    char digits[24];
    size_t n = 0;
    // Digits come out lowest first and are then turned round: 305 is collected as 5, 0, 3 and
    // added as "305". The do loop makes 0 print one digit, and a negative value is written as 0. A
    // 64-bit number has at most 20 digits, so 24 bytes are enough.
    uint64_t u = v < 0 ? 0 : static_cast<uint64_t>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u && n < sizeof digits);
    char out[24];
    for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    Add(out, n);
  }
  // CR, LF and tab as blanks, at most `limit` bytes.
  void AddSanitized(const char* s, size_t limit) {
    for (size_t i = 0; s[i] && i < limit && used < size; ++i) {
      char c = s[i];
      data[used++] = (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
    }
  }
};

// mkdir for every folder of a path (no heap).
void SafeMakeDirs(const char* dir) {
  char path[1024];
  size_t n = SafeLen(dir);
  if (n == 0 || n >= sizeof path) return;
  std::memcpy(path, dir, n + 1);
  // Starting at 1 skips a leading slash, and running up to n includes the terminator, so the last
  // folder is made too: "/a/b" makes "/a", then "/a/b". The results of mkdir are ignored because a
  // folder that exists already reports an error as well.
  for (size_t i = 1; i <= n; ++i) {
    if (path[i] == '/' || path[i] == '\0') {
      char keep = path[i];
      path[i] = '\0';
      ::mkdir(path, 0755);
      path[i] = keep;
    }
  }
}

// write may take part of the data or be interrupted by a signal, so the loop goes on from the
// first unwritten byte. A result of 0 counts as failure, which keeps the loop from spinning.
bool SafeWriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// --- ordinary file helpers ---

void WriteState(const std::string& path, const std::string& text, bool flush = true) {
  if (!writeFileReplacing(path, text, flush)) LogDebug("CrashReporter: could not write {}", path);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Changes ASCII letters alone and keeps the byte length. findKeywordLine and findSdkVersion rely
// on that: they use offsets found in the lowered copy to cut the original text.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The text must be lowered already and the words given in lower case. A word also matches inside a
// longer one.
bool ContainsAny(const std::string& lower, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

const std::initializer_list<const char*> kOomWords = {"oom",        "out of memory",     "bad_alloc",
                                                      "std::bad_alloc", "memory allocation", "not enough memory",
                                                      "low memory", "内存不足"};
const std::initializer_list<const char*> kAnrWords = {"anr", "application not responding", "not responding",
                                                      "watchdog", "blocked for"};
const std::initializer_list<const char*> kNativeWords = {
    "native crash",     "fatal signal",  "sigsegv",     "sigabrt", "segmentation fault", "access violation",
    "0xc0000005",       "minidumpwritedump", "stackwalk64", ".dmp"};
const std::initializer_list<const char*> kCrashWords = {"crash", "exception", "unhandled", "abort",
                                                        "terminate", "fatal", "崩溃", "程序崩"};
const std::initializer_list<const char*> kInitWords = {"cef",     "brevix",  "swruntime", "framework",   "render",
                                                       "display", "remote", "sdk",       "ui_resources"};
const std::initializer_list<const char*> kVersionKeys = {"sdk version", "sdk_version", "sdkversion"};

// The whole text has to be a number above 0. Empty text, "12a", "-5" and a value too big for 64
// bits give 0, which the callers take as no timestamp.
int64_t ParsePositive(const std::string& text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v <= 0) return 0;
  return v;
}

// A final newline adds an empty last line: "a\nb\n" gives "a", "b" and "". Empty text gives one
// empty line, and a CR before the newline stays in the line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string Utf8(const std::wstring& w) { return wideToUtf8(w); }

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

namespace crash_report {

// Each replacement is one byte for one byte, so the limit still holds afterwards. Without line
// breaks the result fits the one-line key=value form of the state files, where a break would start
// a new entry.
std::string sanitize(const std::string& text, size_t limit) {
  std::string out = text.substr(0, limit);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  return out;
}

// Splits at the first '=', so "a=b=c" gives key "a" with value "b=c". Lines without '=' are
// skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> parseKeyValues(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const std::string& line : SplitLines(text)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// A missing, unreadable or empty file gives an empty text, and callers treat these cases alike.
// With a limit of 65536, a file of 70000 bytes is read from offset 4464, so the first line may be
// a partial one. The final resize covers a file that shrank during the read.
std::string readTail(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size <= 0) return "";
  std::streamoff start = size > static_cast<std::streamoff>(limit) ? size - static_cast<std::streamoff>(limit) : 0;
  in.seekg(start);
  std::string out(static_cast<size_t>(size - start), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

std::string redactLogText(const std::string& text) {
  // The value after a secret key's name: `"token":"v"`, `token=v`,
  // `token: v`. Bodies already reach the log redacted; this catches what
  // was logged in another shape.
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!IsIdentChar(text[i]) || (i > 0 && IsIdentChar(text[i - 1]))) {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i;
    while (end < text.size() && IsIdentChar(text[end])) ++end;
    std::string name = text.substr(i, end - i);
    out.append(name);
    i = end;
    // isSecretKey gets the whole identifier. The name itself is already in the output, so an
    // ordinary word needs nothing more and the scan goes on behind it.
    if (!isSecretKey(name)) continue;
    size_t j = i;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
    while (j < text.size() && text[j] == ' ') ++j;
    if (j >= text.size() || (text[j] != ':' && text[j] != '=')) continue;
    ++j;
    while (j < text.size() && text[j] == ' ') ++j;
    size_t vstart = j, vend = j;
    // A quoted value runs to the same quote or the end of the line, so an unclosed quote does not
    // swallow the lines that follow. An unquoted value ends at a blank, a separator, a bracket or
    // a quote.
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
      char quote = text[j];
      vstart = j + 1;
      vend = vstart;
      while (vend < text.size() && text[vend] != quote && text[vend] != '\n') ++vend;
    } else {
      while (vend < text.size() && !std::strchr(" \t\r\n,;&}\"'", text[vend])) ++vend;
    }
    // For an empty value i still stands right behind the name, so the main loop copies the
    // separators unchanged.
    if (vend == vstart) continue;
    // Copies what stands between name and value, then the length in place of the value:
    // token=abc123,x becomes token=<6 bytes>,x. The scan resumes at the character that ended the
    // value, so a closing quote is kept.
    out.append(text, i, vstart - i);
    out.append("<" + std::to_string(vend - vstart) + " bytes>");
    i = vend;
  }
  return out;
}

std::string buildCrashText(const CrashRecord& r) {
  std::string text;
  if (r.fromLaunchState)
    text += "[launch_state]\nstage=" + r.launchStage + "\nfailureReason=" + r.failureReason + "\n";
  if (!r.exception.empty()) text += "[exception]\n" + r.exception + "\n";
  if (!r.logTail.empty()) text += "[log_tail]\n" + r.logTail;
  // Over 12288 bytes, the first 4096 and the last 8173 are kept around the 19-byte marker, which
  // makes exactly 12288 again. The head holds the start of the sections that come first, and the
  // end of the log tail holds its newest lines.
  constexpr size_t kMax = 12288, kHead = kMax / 3;
  constexpr char kMarker[] = "\n...[truncated]...\n";
  if (text.size() <= kMax) return text;
  const size_t tail = kMax - kHead - (sizeof kMarker - 1);
  return text.substr(0, kHead) + kMarker + text.substr(text.size() - tail);
}

std::string classifyCrashType(const std::string& text, bool fromFile) {
  // The order of the tests decides when several lists match: a text with both "bad_alloc" and
  // "sigabrt" is "OOM". Evidence from a state file gets at least "Crash"; other text without a
  // known word gives an empty type.
  const std::string lower = Lower(text);
  if (ContainsAny(lower, kOomWords)) return "OOM";
  if (ContainsAny(lower, kAnrWords)) return "ANR";
  if (ContainsAny(lower, kNativeWords)) return "Native Crash";
  if (ContainsAny(lower, kCrashWords) || fromFile) return "Crash";
  return "";
}

std::string findKeywordLine(const std::string& text) {
  const std::string lower = Lower(text);
  // The earliest hit in the text wins, whichever list it comes from. npos is the largest size_t,
  // so min ignores words that are not found.
  size_t best = std::string::npos;
  for (const auto* list : {&kOomWords, &kAnrWords, &kNativeWords, &kCrashWords})
    for (const char* w : *list) best = std::min(best, lower.find(w));
  // Without a hit the start of the text stands in, cut to 512 bytes with its line breaks as
  // blanks.
  if (best == std::string::npos) return sanitize(text, 512);
  size_t start = text.rfind('\n', best);
  start = start == std::string::npos ? 0 : start + 1;
  size_t end = text.find('\n', best);
  if (end == std::string::npos) end = text.size();
  return sanitize(text.substr(start, end - start), 512);
}

// Matches parts of the stage name: "render_start" gives INIT_FAILURE, while "process_start" and an
// empty stage give LAUNCH_FAILURE.
std::string classifyLaunchPhase(const std::string& stage) {
  return ContainsAny(Lower(stage), kInitWords) ? "INIT_FAILURE" : "LAUNCH_FAILURE";
}

// 64-bit FNV-1a, where the multiplication wraps. The hex text is not padded and has at most 16
// digits, so 17 bytes hold it with its terminator. The result is compared with one stored by an
// earlier run, so a change to the hash makes evidence already reported look new.
std::string signatureHash(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%llx", static_cast<unsigned long long>(hash));
  return out;
}

// Needs crashType and keywordLine filled in first. The timestamp, the function point and the log
// tail are not part of it, so two records alike in these six fields count as the same crash.
std::string crashSignature(const CrashRecord& r) {
  return signatureHash(r.crashType + "|" + r.logFile + "|" + r.keywordLine + "|" + r.exception + "|" +
                       r.launchStage + "|" + r.failureReason);
}

std::string findSdkVersion(const std::string& text) {
  auto isTokenChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '+';
  };
  for (const std::string& line : SplitLines(text)) {
    const std::string lower = Lower(line);
    for (const char* key : kVersionKeys) {
      size_t p = lower.find(key);
      if (p == std::string::npos) continue;
      // The skipped characters may be any mix of separators, quotes and blanks. The test for '\0'
      // is needed because strchr also finds the terminator of its own list.
      size_t i = p + std::strlen(key);
      while (i < line.size() && std::strchr(":=\"' \t", line[i]) && line[i] != '\0') ++i;
      size_t end = i;
      while (end < line.size() && isTokenChar(line[end])) ++end;
      std::string token = line.substr(i, end - i);
      // A token needs a digit and the shape of a version: "3.2.1" and "v42" pass, while "unknown"
      // has no digit and a bare "42" has neither a dot, an underscore nor a leading v. After a
      // refusal the search goes on with the next key or line.
      bool digit = std::any_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
      bool shape = token.find('.') != std::string::npos || token.find('_') != std::string::npos ||
                   (!token.empty() && (token[0] == 'v' || token[0] == 'V'));
      if (!token.empty() && token.size() <= 64 && digit && shape) return token;
    }
  }
  return "";
}

std::string crashFunctionPoint(const CrashRecord& r) {
  const std::string fp = sanitize(r.functionPoint, CrashReporter::kNameLimit);
  // These two names mark the start phase and no user action, so they need a launch stage to back
  // them. With the stage "render" the result is the startup failure; with "ready" it is UNKNOWN.
  // Any other name that is not empty is returned as it stands, even for a launch failure.
  const bool startValue = fp == kStartupFailure || fp == "APP_LAUNCH";
  if (!fp.empty() && !startValue) return fp;
  if (r.fromLaunchState) return kStartupFailure;
  if (startValue && !r.launchStage.empty() && r.launchStage != "ready" && r.launchStage != "normal_exit")
    return kStartupFailure;
  return "UNKNOWN";
}

std::string adjustProductName(const std::string& productName, const std::string& displayVersion) {
  if (displayVersion.empty() || productName.find("Windows 10") == std::string::npos || productName.size() < 10)
    return productName;
  return "Windows 11" + productName.substr(10);
}

std::string systemDescription(const std::string& osReleasePath) {
  std::string name;
  // Without a break the last PRETTY_NAME line wins. Quotes are removed when the same one stands at
  // both ends, so PRETTY_NAME="Some Linux" gives Some Linux. A missing file or an empty name ends
  // in the fallback below.
  for (const std::string& line : SplitLines(readTail(osReleasePath, kStateReadLimit))) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    name = line.substr(12);
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
      name = name.substr(1, name.size() - 2);
  }
  name = adjustProductName(name, "");
  return name.empty() ? "Windows" : name;
}

std::string deviceName() {
  // The zeroed array and the size less one guarantee a terminator even if the host name is cut.
  // The name then loses its domain and is held to 15 bytes: "studio-workstation-07.lan" becomes
  // "studio-workstat".
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  std::string name(host);
  name = name.substr(0, name.find('.'));
  if (name.size() > 15) name.resize(15);
  return name;
}

std::map<std::string, std::string> buildReport(const CrashRecord& r, const std::string& crashText,
                                               const std::string& signature) {
  std::map<std::string, std::string> report;
  // Record times are in milliseconds and the formatter gets seconds. Report and login time both
  // carry the moment of reporting, while crashTime comes from the record.
  const std::string now = Utf8(formatDateTime(currentTimeStamp() / 1000));
  report["reportTime"] = now;
  report["loginTime"] = now;
  report["crashFunctionPoint"] = crashFunctionPoint(r);
  report["crashTime"] = Utf8(formatDateTime(r.timestampMs / 1000));
  report["crashType"] = r.crashType;
  report["crashLog"] = crashText;
  report["systemType"] = systemDescription();
  // The details travel as JSON text inside one value, because the report is a flat map of strings.
  // Empty details are left out, and the log file is given without its folder.
  Json::Value content(Json::objectValue);
  content["crashSource"] = r.fromPendingCrash ? "pending_crash" : r.fromLaunchState ? "launch_state" : "log_scan";
  content["crashSignature"] = signature;
  const std::string logName = Utf8(getFileNameFromPath(utf8ToWide(r.logFile)));
  if (!logName.empty()) content["logFile"] = logName;
  if (!r.keywordLine.empty()) content["keywordLine"] = r.keywordLine;
  if (!r.launchStage.empty()) content["launchStage"] = r.launchStage;
  if (!r.failureReason.empty()) content["failureReason"] = r.failureReason;
  Json::StreamWriterBuilder styled;
  styled["emitUTF8"] = true;
  report["content"] = Json::writeString(styled, content);
  const std::string phase = r.crashPhase.empty() ? classifyLaunchPhase(r.launchStage) : r.crashPhase;
  report["crashPhase"] = phase;
  report["CrashPhase"] = phase;
  if (std::string v = findSdkVersion(crashText); !v.empty()) report["sdkVersion"] = v;
  if (std::string host = deviceName(); !host.empty()) report["devicesName"] = host;
  return report;
}

}  // namespace crash_report

// ---------------------------------------------------------------------------
// The tracker

using crash_report::parseKeyValues;
using crash_report::readTail;
using crash_report::sanitize;

// The object is never destroyed, so a crash during exit still finds its buffers. An ordinary call
// has to come first, since the constructor allocates and locks, which a signal handler must not
// do.
CrashReporter* CrashReporter::GetInstance() {
  static CrashReporter* instance = new CrashReporter;
  return instance;
}

CrashReporter::CrashReporter() { SetLogDir(AppConfig::getInstance().logDir()); }

// Builds the pending paths in advance, as the signal handler cannot join strings. The temporary
// file lies in the same folder as the final one, so that a rename can put it in place in one step.
void CrashReporter::SetLogDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  CopyFixed(dir_, sizeof dir_, dir);
  CopyFixed(pending_path_, sizeof pending_path_, JoinPath(dir, kPendingCrashFile));
  CopyFixed(pending_tmp_path_, sizeof pending_tmp_path_, JoinPath(dir, kPendingCrashFile) + ".crash-tmp");
}

// Takes the mutex, which is not recursive. This and statePath must therefore not be called with it
// held, which is why the methods below close their locked blocks before they touch files.
std::string CrashReporter::logDir() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dir_;
}

std::string CrashReporter::statePath(const char* name) const { return JoinPath(logDir(), name); }

void CrashReporter::setLogDirForTesting(const std::string& dir) { SetLogDir(dir); }

void CrashReporter::resetForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  function_point_.clear();
  function_point_copy_[0] = '\0';
  stage_[0] = '\0';
  crashed_.store(false);
}

void CrashReporter::checkStartupFailure() {
  makeDirs(logDir());
  {
    // With this value in memory, the launch state written below does not pick up the name that the
    // previous run left in the function point file.
    std::lock_guard<std::mutex> lock(mutex_);
    function_point_ = kStartupFailure;  // in memory only
    CopyFixed(function_point_copy_, sizeof function_point_copy_, function_point_);
  }
  // A pending crash already describes the previous run, so its launch state is not kept as a
  // second piece of evidence. Otherwise a state other than "ready" or "closed", such as
  // "starting", is copied aside.
  if (!IsRegularFile(statePath(kPendingCrashFile))) {
    const std::string previous = readTail(statePath(kLaunchStateFile), kStateReadLimit);
    const auto values = parseKeyValues(previous);
    auto it = values.find("status");
    const std::string status = it == values.end() ? "" : it->second;
    if (!previous.empty() && status != "ready" && status != "closed")
      WriteState(statePath(kPendingLaunchFailureFile), previous);
  }
  // Has to come last: it overwrites the state of the previous run that was read above.
  writeLaunchState("starting", "process_start");
}

void CrashReporter::markStarting(const char* stage) { writeLaunchState("starting", stage ? stage : ""); }

void CrashReporter::markReady() {
  // Clearing comes first so that the "ready" state carries no function point from the start phase.
  // A pending crash file is left alone here; markExit removes it.
  setFunctionPoint("");
  writeLaunchState("ready", "ready");
  ::unlink(statePath(kPendingLaunchFailureFile).c_str());
}

void CrashReporter::markExit() {
  setFunctionPoint("");
  // The exit mark is written without a disk flush: it runs on the way out,
  // where a thread waiting for the disk holds the whole process (even an
  // ending that cuts the rest short waits for it), and the file only has to
  // outlive the program. Lost to a power cut, it leaves the earlier state
  // in place: after a start that became ready, "ready", which the next
  // start does not report.
  if (crashed_.load()) {
    // On this path the pending crash file stays for the next start. The normal path removes it,
    // including one left by an earlier run.
    writeLaunchState("crashed", "crash_marked", false);
  } else {
    writeLaunchState("closed", "normal_exit", false);
    ::unlink(statePath(kPendingCrashFile).c_str());
  }
  ::unlink(statePath(kPendingLaunchFailureFile).c_str());
}

void CrashReporter::setFunctionPoint(const std::string& name) {
  makeDirs(logDir());
  const std::string value = sanitize(name, kNameLimit);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    function_point_ = value;
    CopyFixed(function_point_copy_, sizeof function_point_copy_, value);
  }
  // An empty name leaves an empty file. With the old text still there, currentFunctionPoint would
  // find memory empty and bring the cleared name back from disk.
  std::string text;
  if (!value.empty())
    text = "timestampMs=" + std::to_string(currentTimeStamp()) + "\nfunctionPoint=" + value + "\n";
  // Every analytics event (a click) comes here, mostly on the UI thread: no
  // disk flush. The file only has to outlive the program, and a crash
  // writes its record from the copy kept in memory above.
  WriteState(statePath(kFunctionPointFile), text, false);
}

std::string CrashReporter::currentFunctionPoint() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!function_point_.empty()) return function_point_;
  }
  // Reached while memory holds no name, for instance before this run has set one; the file may
  // then still hold the previous run's action.
  const auto values = parseKeyValues(readTail(statePath(kFunctionPointFile), 2048));
  auto it = values.find("functionPoint");
  return it == values.end() ? "" : sanitize(it->second, kNameLimit);
}

std::string CrashReporter::readLaunchStage() {
  const auto values = parseKeyValues(readTail(statePath(kLaunchStateFile), kStateReadLimit));
  auto it = values.find("stage");
  return it == values.end() ? "" : sanitize(it->second, kNameLimit);
}

void CrashReporter::writeLaunchState(const std::string& status, const std::string& stage, bool flush) {
  makeDirs(logDir());
  const std::string cutStage = sanitize(stage, kNameLimit);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy for the signal handler changes before the file does, so a crash during the write
    // already carries the new stage.
    CopyFixed(stage_, sizeof stage_, cutStage);
  }
  const AppConfig& config = AppConfig::getInstance();
  std::string text = "timestampMs=" + std::to_string(currentTimeStamp()) + "\nstatus=" + status +
                     "\nstage=" + cutStage + "\n";
  // currentFunctionPoint takes the mutex itself, so the block above has to be closed by now. An
  // empty name leaves the line out.
  if (std::string fp = sanitize(currentFunctionPoint(), kNameLimit); !fp.empty()) text += "functionPoint=" + fp + "\n";
  text += "version=" + wideToUtf8(config.getVersionName()) + "\nchannel=" + wideToUtf8(config.getChannel()) + "\n";
  WriteState(statePath(kLaunchStateFile), text, flush);
}

void CrashReporter::writePendingCrash(const char* crashText) {
  // Inside the crash filter's signal handler: no locks, no heap, no stdio.
  // The fixed copies may be read while another thread changes them; the
  // worst outcome is a garbled function point in the record.
  crashed_.store(true);
  SafeMakeDirs(dir_);
  // Static storage keeps the text off the signal stack, which may be small. Beyond the exception
  // and the two names, the keys, line breaks and digits need at most 72 bytes, so the spare 128
  // cover them.
  static char text[kExceptionLimit + 2 * kNameLimit + 128];
  SafeBuffer out{text, sizeof text};
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  out.Add("timestampMs=");
  // Seconds and nanoseconds become milliseconds: 12 s and 345678901 ns give 12345.
  out.AddNumber(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
  out.Add("\n");
  if (function_point_copy_[0]) {
    out.Add("functionPoint=");
    out.AddSanitized(function_point_copy_, kNameLimit);
    out.Add("\n");
  }
  if (stage_[0]) {
    out.Add("launchStage=");
    out.AddSanitized(stage_, kNameLimit);
    out.Add("\n");
  }
  out.Add("exception=");
  // The stack text has many lines; turning the breaks into blanks keeps it in one exception= line,
  // as readPendingCrash splits the file by lines.
  out.AddSanitized(crashText ? crashText : "", kExceptionLimit);
  out.Add("\n");
  int fd = ::open(pending_tmp_path_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The record is written aside and renamed after both write and close have succeeded, so a reader
  // does not meet half a record. If a step fails, the temporary file is removed and an older
  // pending record stays as it was.
  bool ok = SafeWriteAll(fd, text, out.used);
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(pending_tmp_path_, pending_path_) == 0) return;
  ::unlink(pending_tmp_path_);
}

void CrashReporter::PendingCrashHook(const char* stackText, const char*) {
  GetInstance()->writePendingCrash(stackText);
}

void CrashReporter::AttachNewestLog(CrashRecord* r) {
  std::error_code ec;
  std::filesystem::path newest;
  std::filesystem::file_time_type newestTime;
  for (std::filesystem::directory_iterator it(logDir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().extension() != ".log") continue;
    auto t = it->last_write_time(ec);
    // A log that vanishes during the scan is skipped. The next successful increment clears the
    // error code, so the loop goes on; an error from increment itself ends it with the newest log
    // found so far.
    if (ec) continue;
    if (newest.empty() || t > newestTime) {
      newest = it->path();
      newestTime = t;
    }
  }
  if (newest.empty()) return;
  r->logFile = newest.string();
  // Whatever the log holds leaves the machine: secrets are masked first.
  r->logTail = crash_report::redactLogText(readTail(r->logFile, kLogTailLimit));
}

bool CrashReporter::readPendingCrash(CrashRecord* r) {
  const std::string text = readTail(statePath(kPendingCrashFile), kStateReadLimit);
  if (text.empty()) return false;
  r->fromPendingCrash = true;
  // The present time stands in until a valid timestampMs line replaces it. An empty file returned
  // false above with the record untouched, which lets the caller pass the same record to the next
  // reader.
  r->timestampMs = currentTimeStamp();
  for (const std::string& line : SplitLines(text)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "timestampMs") {
      if (int64_t t = ParsePositive(value)) r->timestampMs = t;
    } else if (key == "exception") {
      r->exception = value;
    } else if (key == "functionPoint") {
      r->functionPoint = sanitize(value, kNameLimit);
    } else if (key == "launchStage" || key == "stage") {
      r->launchStage = sanitize(value, kNameLimit);
    }
  }
  r->crashPhase = crash_report::classifyLaunchPhase(r->launchStage);
  AttachNewestLog(r);
  return true;
}

bool CrashReporter::readPendingLaunchFailure(CrashRecord* r) {
  const std::string text = readTail(statePath(kPendingLaunchFailureFile), kStateReadLimit);
  if (text.empty()) return false;
  const auto values = parseKeyValues(text);
  auto value = [&](const char* key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  r->fromLaunchState = true;
  r->timestampMs = currentTimeStamp();
  if (int64_t t = ParsePositive(value("timestampMs"))) r->timestampMs = t;
  // A default that the function point saved in the state replaces below. A missing stage becomes
  // "unknown", which classifies as LAUNCH_FAILURE.
  r->functionPoint = kStartupFailure;
  r->failureReason = "process_exit_before_ready";
  r->launchStage = value("stage").empty() ? "unknown" : value("stage");
  r->crashPhase = crash_report::classifyLaunchPhase(r->launchStage);
  if (!value("functionPoint").empty()) r->functionPoint = sanitize(value("functionPoint"), kNameLimit);
  AttachNewestLog(r);
  return true;
}

void CrashReporter::reportPreviousCrash() {
  CrashRecord record;
  // The second reader runs when there is no pending crash. The steps after it depend on each
  // other: the type and the keyword line are taken from the crash text, and the signature is made
  // from both.
  if (!readPendingCrash(&record) && !readPendingLaunchFailure(&record)) return;
  const std::string crashText = crash_report::buildCrashText(record);
  record.crashType =
      crash_report::classifyCrashType(crashText, record.fromPendingCrash || record.fromLaunchState);
  if (record.crashType.empty()) return;
  record.keywordLine = crash_report::findKeywordLine(crashText);
  const std::string signature = crash_report::crashSignature(record);
  const std::string statePathW = statePath(kReportStateFile);
  std::string last = wideToUtf8(readIniValue(utf8ToWide(statePathW), L"crash", L"lastSignature"));
  // A signature has at most 16 digits, so the cut does not affect a value stored by this method.
  if (last.size() > 127) last.resize(127);
  // The evidence files are not deleted here, so a later start may read them again; an equal
  // signature then ends the work before anything is sent.
  if (last == signature) {
    LogInfo("CrashReporter: the previous run's evidence was reported before");
    return;
  }
  AnalyticsReporter::GetInstance().reportCrash(crash_report::buildReport(record, crashText, signature));
  // Stored whether or not the send succeeds: a report is never sent twice.
  if (!IsRegularFile(statePathW)) WriteState(statePathW, "");  // created owner-only
  writeIniValue(utf8ToWide(statePathW), L"crash", L"lastSignature", utf8ToWide(signature));
  if (!record.logFile.empty())
    writeIniValue(utf8ToWide(statePathW), L"crash", L"lastLogFileHash",
                  utf8ToWide(crash_report::signatureHash(record.logFile)));
}
