/*
 * Holds free functions that the program shares for times, text, numbers, opening things on the
 * desktop, QR images, archives and files. Most of them turn arguments into a result and keep
 * nothing; failure comes back as an empty text, 0 or false instead of an exception of their own.
 * State that outlives a call is small: the open-failure notice, guarded by a mutex, and a flush
 * counter for each thread. The open functions report late failures by posting to the UI thread.
 * The file functions belong together: writeFileReplacing locks its temporary file, and
 * removeLeftoverTemporaries relies on that lock to tell a running save from a leftover.
 */
#include "app/core/utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <iomanip>
#include <istream>
#include <limits>
#include <mutex>
#include <sstream>

#include <qrencode.h>
#include <unzip.h>

#include "app/core/debug_log.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/win/ini.h"
#include "platform/win/monitor.h"
#include "platform/win/process.h"
#include "platform/win/system.h"

namespace {

timespec RealNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// The attribute makes the compiler check the arguments against the format, which is why callers
// cast to int before passing %d. The result is built as UTF-8 in 256 bytes and cut there, so this
// suits numbers with short texts and not text of unknown length.
std::wstring WideFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::wstring WideFormat(const char* format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  return utf8ToWide(buf);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Compares two runs of digits as unbounded unsigned numbers: -1, 0 or 1.
int CompareDigitRuns(const std::string& a, size_t ab, size_t ae, const std::string& b, size_t bb, size_t be) {
  while (ab < ae && a[ab] == '0') ++ab;
  while (bb < be && b[bb] == '0') ++bb;
  // With leading zeros gone, the run with more digits is the larger number. "007" against "12"
  // leaves lengths 1 and 2, giving -1. Nothing is converted to an integer, so a run of any length
  // cannot overflow.
  if (ae - ab != be - bb) return ae - ab < be - bb ? -1 : 1;
  for (; ab < ae; ++ab, ++bb) {
    if (a[ab] != b[bb]) return a[ab] < b[bb] ? -1 : 1;
  }
  // Runs that differ in leading zeros alone count as equal, as with "01" and "1".
  return 0;
}

}  // namespace

// Wall-clock time since 1970: it can jump when the system clock is set, so a difference between
// two calls is not a dependable duration.
int64_t currentTimeMicros() {
  timespec ts = RealNow();
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
int64_t currentTimeStamp() { return currentTimeMicros() / 1000; }
int64_t currentTimeSeconds() { return static_cast<int64_t>(RealNow().tv_sec); }

// Takes seconds, not the milliseconds parseDateTime returns, and shows them in the local time
// zone. Empty when the time cannot be broken down into a calendar date.
std::wstring formatDateTime(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return L"";
  return WideFormat("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                    tm.tm_min, tm.tm_sec);
}

// Local time down to the second, followed by the milliseconds without padding: 7 ms adds "7" and
// 120 ms adds "120". The length therefore varies from 15 to 17 characters for four-digit years.
std::wstring makeTimeStampName() {
  timespec ts = RealNow();
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  return WideFormat("%04d%02d%02d%02d%02d%02d%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                    tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

// Reads the text as local time and returns milliseconds since 1970. 0 stands for every failure, so
// callers treat it as "no time". The time of day is required: a bare date passes the length test
// but fails in strptime.
int64_t parseDateTime(const std::string& text) {
  if (text.size() < 10) return 0;
  std::tm tm{};
  if (!strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) {
    LogError("parseDateTime: Failed to parse date time ({} characters)", text.size());
    return 0;
  }
  // Has mktime take the text as standard time instead of working out whether daylight saving
  // applied.
  tm.tm_isdst = 0;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return 0;
  return static_cast<int64_t>(t) * 1000;
}

// Up to and including one full day the result goes down to seconds: 86400 s gives 24 hours, 0
// minutes, 0 seconds. Above that it switches to days, hours and minutes and drops the seconds:
// 90061 s gives 1 day, 1 hour, 1 minute.
std::wstring formatDuration(int64_t milliseconds) {
  int64_t s = milliseconds / 1000;
  if (s <= 86400) {
    int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
    if (h > 0) return WideFormat("%d小时%d分%d秒", static_cast<int>(h), static_cast<int>(m), static_cast<int>(sec));
    return WideFormat("%d分%d秒", static_cast<int>(m), static_cast<int>(sec));
  }
  int64_t d = s / 86400, h = (s % 86400) / 3600, m = ((s % 86400) % 3600) / 60;
  return WideFormat("%d天%d小时%d分", static_cast<int>(d), static_cast<int>(h), static_cast<int>(m));
}

// A value of 0 or less means "no time". A set time comes before an unset one both here and in
// isLaterTime, so sorting with either function puts the unset ones last: (5, 0) is true in both,
// (0, 5) false in both.
bool isEarlierTime(int64_t a, int64_t b) { return a > 0 && (b <= 0 || a < b); }
bool isLaterTime(int64_t a, int64_t b) { return a > 0 && (b <= 0 || a > b); }

// The unit is chosen before rounding, so 1536 gives "1.50 KB" while 1048575, still below the MB
// limit, gives "1024.00 KB". Negative sizes fall into the first case and are printed as bytes.
std::wstring formatFileSize(int64_t bytes) {
  if (bytes <= 1023) return WideFormat("%d B", static_cast<int>(bytes));
  if (bytes <= 1048575) return WideFormat("%.2f KB", static_cast<double>(bytes) / 1024.0);
  if (bytes > 1073741823) return WideFormat("%.2f GB", static_cast<double>(bytes) / 1073741824.0);
  return WideFormat("%.2f MB", static_cast<double>(bytes) / 1048576.0);
}

// A "comes before" test for sorting, in which digit runs count as numbers: "pad2" comes before
// "pad10". Empty texts go last. The first test also makes two empty texts equal, as a sort needs:
// neither may come before the other.
bool compareNatural(const std::string& a, const std::string& b) {
  if (a.empty()) return false;
  if (b.empty()) return true;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && IsDigit(a[ie])) ++ie;
      while (je < b.size() && IsDigit(b[je])) ++je;
      int c = CompareDigitRuns(a, i, ie, b, j, je);
      if (c != 0) return c < 0;
      // Equal numbers may differ in length ("01" and "1"), so each side moves on to the end of its
      // own run.
      i = ie;
      j = je;
      continue;
    }
    // Bytes are compared as signed values, so the bytes of non-ASCII UTF-8 characters, negative
    // here, sort before ASCII ones.
    if (a[i] != b[j]) return static_cast<signed char>(a[i]) < static_cast<signed char>(b[j]);
    ++i;
    ++j;
  }
  // One text ran out with no difference found: the shorter comes first, "pad" before "pad1". When
  // both ended together neither comes first.
  return i >= a.size() && j < b.size();
}

// Splits at the first character of the delimiter; further characters in it have no effect. Empty
// pieces are dropped, so "a,,b" gives "a" and "b". True means that the input was usable, not that
// there are pieces: "," returns true with an empty list.
bool splitText(const std::string& text, const std::string& delimiter, std::vector<std::string>& out) {
  out.clear();
  if (text.empty() || delimiter.empty()) return false;
  char d = delimiter[0];
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(d, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// Replaces characters four to seven with asterisks: "abcdefghijk" becomes "abc****hijk". Shorter
// texts still get four asterisks, so "abc" becomes "abc****". The length test is needed because
// replace throws when position 3 lies beyond the end.
std::wstring maskText(const std::wstring& text) {
  if (text.size() < 3) return text;
  std::wstring out = text;
  out.replace(3, 4, L"****");
  return out;
}

// A text no longer than n comes back whole; n of 0 or less gives an empty text. Clamping comes
// before the cast to size_t, which would turn a negative n into a huge count.
std::wstring takeLastChars(const std::wstring& text, int n) {
  if (text.empty()) return text;
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) < text.size()) return text.substr(text.size() - static_cast<size_t>(n));
  return text;
}

// Accepts both kinds of slash. A text without one gives an empty result, not the text itself.
std::wstring getFileNameFromPath(const std::wstring& path) {
  size_t pos = path.find_last_of(L"/\\");
  if (pos == std::wstring::npos) return L"";
  return path.substr(pos + 1);
}

std::wstring substrAfterLast(const std::wstring& text, const std::wstring& separator) {
  if (text.empty() || separator.empty()) return L"";
  size_t pos = text.rfind(separator);
  if (pos == std::wstring::npos) return L"";
  return text.substr(pos + separator.size());
}

// Returns what stands between the next two single quotes after the first occurrence of the key: in
// "package: name='a.b'" the key "name=" gives "a.b". The key is matched as plain text, even inside
// a longer word. Empty when the key or either quote is absent, and also when the value itself is
// empty.
std::string extractQuotedValue(const std::string& text, const std::string& key) {
  size_t k = text.find(key);
  if (k == std::string::npos) return "";
  size_t open = text.find('\'', k + key.size());
  if (open == std::string::npos) return "";
  size_t close = text.find('\'', open + 1);
  if (close == std::string::npos) return "";
  return text.substr(open + 1, close - open - 1);
}

// Removes blanks and line feeds throughout the text, not just at its ends: "a b" becomes "ab".
// Tabs and carriage returns stay.
void trimText(std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (c != L'\n' && c != L' ') out.push_back(c);
  }
  text.swap(out);
}

std::wstring toLowerText(const std::wstring& text) {
  std::wstring out = text;
  for (auto& c : out) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return out;
}

std::wstring toUpperText(const std::wstring& text) {
  std::wstring out = text;
  for (auto& c : out) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return out;
}

// The whole text must be one number: an optional sign, then digits. Anything else, blanks
// included, gives 0, as does a value outside the int range, so 0 cannot be told from a failure.
// parseLeadingInt is the lenient counterpart.
int textToInt(const std::wstring& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  if (i >= text.size()) return 0;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < L'0' || text[i] > L'9') return 0;
    value = value * 10 + (text[i] - L'0');
    // Checked at each digit, so a long text cannot overflow the int64. 2147483648 is let through
    // here because it is valid with a minus sign; the range test after the loop rejects it without
    // one.
    if (value > 2147483648LL) return 0;
  }
  if (negative) value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return 0;
  return static_cast<int>(value);
}

// Skips leading white space, reads an optional sign and digits, and ignores whatever follows:
// "12abc" gives 12. No digits give 0. Values out of range are held at the int64 limits instead of
// wrapping.
int64_t parseLeadingInt(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  // Accumulated as a negative number, whose range reaches INT64_MIN.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    const int digit = static_cast<int>(text[i] - L'0');
    if (saturated) continue;
    // Tests whether value * 10 - digit would pass the minimum, without computing it. The division
    // rounds toward zero: at value -922337203685477580 a digit 8 still fits and gives exactly the
    // minimum, while for 9 the bound is -922337203685477579 and the number saturates.
    if (value < (kMin + digit) / 10) {
      saturated = true;
      value = kMin;
      continue;
    }
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so negating it would overflow; the largest value is
  // returned instead.
  if (value == kMin) return std::numeric_limits<int64_t>::max();
  return -value;
}

// Escapes byte by byte, so a UTF-8 character of three bytes becomes three escapes, and a blank
// becomes "%20", not "+". The loop variable is unsigned so that c >> 4 stays a valid index for
// bytes above 127.
std::string encodeQueryValue(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Random bytes in lower-case GUID form, without braces. Empty when the system gives no random
// bytes, so a caller that needs an id must check.
std::string makeGuidString() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof(b)) {
    ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4, as the system's GUIDs
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 1
  // 32 hexadecimal digits, four hyphens and the closing zero.
  char out[37];
  snprintf(out, sizeof(out), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
           b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::string readMachineGuid() {
  std::string id = win::ReadMachineId(), out;
  for (char c : id) {
    if (c != '-' && c != '{' && c != '}') out.push_back(c);
  }
  return out;
}

std::string getCpuName() { return win::GetCpuBrand(); }
std::string getGpuName() { return win::GetFirstGpuName(); }
uint64_t getTotalMemory() { return win::GetTotalPhysicalMemory(); }
int getMonitorWidth(void* window) { return win::GetMonitorSize(window).width; }
int getMonitorHeight(void* window) { return win::GetMonitorSize(window).height; }
int getWorkAreaHeight() { return win::GetPrimaryWorkAreaHeight(); }

namespace {

// Without the desktop's opener a click would open nothing without a word:
// the user is told, over the screen, on the UI thread.
void tellNoOpener() {
  LogError("the desktop's opener (xdg-open) could not be started");
  nbase::ThreadManager::PostTask(kThreadUI, [] { nim_comp::Toast::ShowToast(kNoOpenerText, 3000); });
}


// Allocated and never destroyed, like the notice below, so a thread still running during exit does
// not meet a destroyed object.
std::mutex& noticeMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Touch it only while holding noticeMutex. It is empty until setShellOpenFailureNotice stores
// something.
std::function<void(const std::wstring&)>& openFailureNotice() {
  static auto* notice = new std::function<void(const std::wstring&)>;
  return *notice;
}

// A failed open is told on the UI thread, through the program's notice.
void tellOpenFailed(const std::wstring& text) {
  // Copied under the lock and called without it, so the notice may itself call
  // setShellOpenFailureNotice without deadlock. The posted task owns its copies of notice and
  // text; with no notice set, a toast shows the text.
  std::function<void(const std::wstring&)> notice;
  {
    std::lock_guard<std::mutex> lock(noticeMutex());
    notice = openFailureNotice();
  }
  nbase::ThreadManager::PostTask(kThreadUI, [notice, text] {
    if (notice)
      notice(text);
    else
      nim_comp::Toast::ShowToast(text, 6000);
  });
}

}  // namespace

std::wstring shellOpenFailureText(const std::wstring& url, bool started) {
  const std::wstring why = started ? L"无法打开网页：系统中没有找到可以打开它的浏览器。"
                                   : L"无法打开网页：系统中没有打开程序 xdg-open（请安装 xdg-utils）。";
  return why + L"\n请复制下面的地址，在浏览器中打开：\n" + url;
}

// Replaces the previous notice; an empty function brings back the toast. A failure already posted
// still uses the notice it copied.
void setShellOpenFailureNotice(std::function<void(const std::wstring& text)> notice) {
  std::lock_guard<std::mutex> lock(noticeMutex());
  openFailureNotice() = std::move(notice);
}

// True means no more than that the opener was started. Whether the address opened is learnt later
// in the callback, which tells the user itself. A refused text returns false with a log entry but
// no message to the user, while an opener that fails to start gives both.
bool openWithShell(const std::wstring& url) {
  std::string narrow = wideToUtf8(url);
  if (!win::IsWebAddress(narrow)) {
    // The address may carry a token in its query: only its length is logged.
    LogError("openWithShell: refused a text that is not an http(s) address ({} bytes)", narrow.size());
    return false;
  }
  // The callback holds its own copy of the address, so it does not depend on the caller's text
  // still existing when it runs.
  const bool started = win::OpenWebAddress(narrow, [url](bool opened) {
    if (opened) return;
    LogError("openWithShell: the desktop's handler found nothing to open the address with, or could not open it ({} "
             "characters)",
             url.size());
    tellOpenFailed(shellOpenFailureText(url, true));
  });
  if (started) return true;
  LogError("the desktop's opener (xdg-open) could not be started");
  tellOpenFailed(shellOpenFailureText(url, false));
  return false;
}

// The error_code overload makes a missing or unreadable folder return false instead of throwing;
// the user is not told in that case. Otherwise true means, as in openWithShell, that the opener
// was started.
bool openFolderWithShell(const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return false;
  const bool started = win::OpenLocalFolder(dir, [dir](bool opened) {
    if (opened) return;
    LogError("openFolderWithShell: the desktop's handler found nothing to open the folder with, or could not open it");
    tellOpenFailed(L"无法打开文件夹：系统中没有找到可以打开它的文件管理器。\n文件夹位置：\n" + utf8ToWide(dir));
  });
  if (started) return true;
  tellNoOpener();
  return false;
}

// Sorts an image text into a web address, a path below the skin folder, or refused. "http"
// anywhere, in any case, rules out the path branch: "icons/http.png" is refused, not read as a
// path.
ImageTextKind classifyImageText(const std::wstring& text) {
  if (toLowerText(text).find(L"http") != std::wstring::npos) {
    if (win::IsWebAddress(wideToUtf8(text))) return ImageTextKind::kWebAddress;
    LogError("image text refused: holds \"http\" but is no http(s) address ({} characters)", text.size());
    return ImageTextKind::kRefused;
  }
  // Absolute means a leading slash or backslash, or a colon as the second character, as in a drive
  // letter.
  bool absolute = !text.empty() && (text[0] == L'/' || text[0] == L'\\' || (text.size() > 1 && text[1] == L':'));
  bool climbs = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(L"/\\", start);
    if (end == std::wstring::npos) end = text.size();
    // Compares whole path pieces, split at either slash: "a/../b" counts as climbing, while
    // "a..b/c" does not.
    if (text.compare(start, end - start, L"..") == 0) climbs = true;
    start = end + 1;
  }
  if (text.empty() || absolute || climbs) {
    LogError("image text refused: not a path below the skin folder ({} characters)", text.size());
    return ImageTextKind::kRefused;
  }
  return ImageTextKind::kSkinPath;
}

std::wstring readIniValue(const std::wstring& file, const std::wstring& section, const std::wstring& key) {
  std::wstring value = utf8ToWide(win::ReadIniString(wideToUtf8(file), wideToUtf8(section), wideToUtf8(key), ""));
  // The limit counts wide characters after conversion, not UTF-8 bytes. Longer values are cut
  // without a message.
  if (value.size() > 255) value.resize(255);
  return value;
}

bool writeIniValue(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                   const std::wstring& value) {
  return win::WriteIniString(wideToUtf8(file), wideToUtf8(section), wideToUtf8(key), wideToUtf8(value));
}

// Encodes the text as a QR code at the highest error-correction level, in the smallest size that
// holds it (version 0), and writes it as a 24-bit BMP with 8 by 8 pixels for each module. A code
// 21 modules wide gives 168 by 168 pixels, with rows of 504 bytes.
bool makeQrCodeBitmap(const std::string& text, const std::wstring& path) {
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_H, QR_MODE_8, 1);
  if (!code) return false;
  const int w = code->width;
  const int px = w * 8;
  const size_t row_bytes = static_cast<size_t>(px) * 3;  // w * 24: a multiple of 4, no padding
  std::string pixels(row_bytes * static_cast<size_t>(px), '\xFF');
  for (int my = 0; my < w; ++my) {
    for (int mx = 0; mx < w; ++mx) {
      // The lowest bit of a module byte says whether it is dark; the other bits are the library's
      // own marks and must be masked off. The picture starts all white, so light modules need no
      // work.
      if (!(code->data[my * w + mx] & 1)) continue;
      for (int dy = 0; dy < 8; ++dy) {
        // A BMP with a positive height stores its bottom row first; the
        // first module row goes last so the symbol is not mirrored.
        size_t row = static_cast<size_t>(px - 1 - (my * 8 + dy));
        char* p = &pixels[row * row_bytes + static_cast<size_t>(mx) * 8 * 3];
        std::fill(p, p + 8 * 3, '\0');
      }
    }
  }
  QRcode_free(code);

  // BMP numbers are little-endian; writing byte by byte keeps that independent of the machine's
  // byte order.
  auto put16 = [](std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
  };
  auto put32 = [&](std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v & 0xFFFF));
    put16(s, static_cast<uint16_t>(v >> 16));
  };
  std::string header;
  header += "BM";
  // 54 is the 14-byte file header plus the 40-byte info header. It is also the offset of the
  // pixels, written below.
  put32(header, static_cast<uint32_t>(pixels.size() + 54));
  put16(header, 0);
  put16(header, 0);
  put32(header, 54);
  put32(header, 40);
  put32(header, static_cast<uint32_t>(px));
  put32(header, static_cast<uint32_t>(px));
  put16(header, 1);
  put16(header, 24);
  header.append(24, '\0');  // compression, image size, resolutions, colours

  FILE* f = fopen(wideToUtf8(path).c_str(), "wbe");
  if (!f) return false;
  bool ok = fwrite(header.data(), 1, header.size(), f) == header.size() &&
            fwrite(pixels.data(), 1, pixels.size(), f) == pixels.size();
  // Buffered bytes may fail to reach the file as late as fclose, so its result counts. It stands
  // first in the expression so that the file is closed even after a failed write.
  ok = fclose(f) == 0 && ok;
  return ok;
}

// Collects the whole entry in memory and touches the stream only after the entry was read to its
// end and closed without error, the point at which minizip reports a checksum mismatch. The stream
// is then set back to its start for reading.
bool unzipFile(const std::string& archive, const std::string& entry, const std::shared_ptr<std::iostream>& stream) {
  if (!stream) return false;
  unzFile zip = unzOpen64(archive.c_str());
  if (!zip) return false;
  bool ok = false;
  std::string data;
  if (unzLocateFile(zip, entry.c_str(), 0) == UNZ_OK && unzOpenCurrentFile(zip) == UNZ_OK) {
    char buf[1024];
    int n;
    while ((n = unzReadCurrentFile(zip, buf, sizeof(buf))) > 0) data.append(buf, static_cast<size_t>(n));
    // A damaged entry (n < 0) is reported rather than handed over in part.
    ok = n == 0 && unzCloseCurrentFile(zip) == UNZ_OK;
    // After a read error the close in the line above was skipped by the &&, so the entry is closed
    // here.
    if (n != 0) unzCloseCurrentFile(zip);
  }
  unzClose(zip);
  if (!ok) return false;
  stream->write(data.data(), static_cast<std::streamsize>(data.size()));
  stream->seekg(0);
  return true;
}

// Returns the tool's output only after a normal exit with code 0; a timeout, a failed start or
// another exit code gives an empty text, never partial output.
std::string runAaptBadgingWith(const std::string& tool, const std::wstring& apk_path, int timeout_ms) {
  std::string path = wideToUtf8(apk_path);
  if (path.empty()) return "";
  // A relative path starting with "-" must not read as an option.
  if (path[0] != '/') path = "./" + path;
  win::ProcessResult r = win::RunProcess({tool, "dump", "badging", path}, timeout_ms);
  if (r.status != win::ProcessResult::kExited || r.exit_code != 0) {
    LogError("runAaptBadging: tool failed (status {}, exit code {})", static_cast<int>(r.status), r.exit_code);
    return "";
  }
  return r.output;
}

// Prefers an executable aapt2 beside the program over the system's. The name is appended directly,
// so the folder text must end with a slash. The tool gets 30 seconds.
std::string runAaptBadging(const std::wstring& apk_path) {
  std::string beside = win::GetExecutableDir() + "aapt2";
  std::string tool = access(beside.c_str(), X_OK) == 0 ? beside : "/usr/bin/aapt2";
  return runAaptBadgingWith(tool, apk_path, 30000);
}

// Through a file beside the target, so that a crash or a full disk leaves the
// old file whole; synced before the rename so the new one is on disk first.
namespace {
// Counts the fsync calls writeFileReplacing makes on this thread, failed ones included. Being
// thread-local it needs no lock, and saves on other threads do not show in it.
thread_local uint64_t t_fileFlushes = 0;
}  // namespace

uint64_t fileFlushesOnThisThread() { return t_fileFlushes; }

namespace {

// A read stream over a descriptor opened with O_CLOEXEC, so that child programs do not inherit the
// file. Without a buffer the base class starts in the bad state, which is how a failed open shows.
class ReadingStream : public std::iostream {
 public:
  explicit ReadingStream(const std::string& path) : std::iostream(nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // left bad: no buffer
    // A folder opens but cannot be read: bad as well.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
      ::close(fd);
      return;
    }
    // The buffer takes over the descriptor and closes it when destroyed. Setting it through rdbuf
    // also clears the bad state left by the constructor's null buffer.
    buffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in | std::ios::binary);
    rdbuf(buffer_.get());
  }

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
};

}  // namespace

// The pointer is never null; callers test the stream's state to learn whether the file could be
// opened.
std::unique_ptr<std::iostream> openReadingStream(const std::string& path) {
  return std::make_unique<ReadingStream>(path);
}

// Returns true once the new content stands under the final name; otherwise the target is left as
// it was and the temporary file is removed. Without flush the rename still swaps whole files for
// other readers, but the data may not survive a power failure.
bool writeFileReplacing(const std::string& path, const std::string& data, bool flush) {
  // A name of its own for every write: two writers of the same file (two
  // threads, or the program and a new copy of itself) must not write into
  // one temporary file and rename each other's half-written text in place.
  char tmp[PATH_MAX];
  // A cut-off name would lose the six X characters mkostemp needs, so a path that is too long is
  // refused before anything is created.
  if (std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", path.c_str()) >= static_cast<int>(sizeof tmp)) return false;
  // The temporary file is locked while it is written, so that a cleaner of
  // leftovers (removeLeftoverTemporaries) never takes it; one that removed
  // it before the lock was taken leaves it without a name, and another is
  // made.
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
    // mkostemp overwrites the X characters, so each attempt needs a fresh template.
    std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", path.c_str());
    fd = ::mkostemp(tmp, O_CLOEXEC);  // created owner-only
    if (fd < 0) return false;
    struct stat st;
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // A link count of 0 means a cleaner removed the file between its creation and the lock.
    // Writing on would fill a file that can no longer be renamed.
    if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  size_t off = 0;
  bool ok = true;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    // write may accept fewer bytes than asked for; the loop goes on from where it stopped.
    off += static_cast<size_t>(n);
  }
  if (ok && flush) {
    ++t_fileFlushes;
    ok = ::fsync(fd) == 0;
  }
  // The lock outlives the close (which reports late write errors) through
  // a second descriptor, until the temporary file has its final name.
  const int lockHolder = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  ok = ::close(fd) == 0 && ok;
  const bool renamed = ok && ::rename(tmp, path.c_str()) == 0;
  if (!renamed) ::unlink(tmp);
  if (lockHolder >= 0) ::close(lockHolder);
  return renamed;
}

// Deletes temporary files left by interrupted saves of this path and returns how many. For
// "data/record.json" it looks in "data/" for names such as "record.json.a1B2c3". Files it cannot
// open, lock or remove are passed over.
int removeLeftoverTemporaries(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  // On success the listing owns dfd: it stays usable for openat and unlinkat below, and closedir
  // closes it.
  DIR* listing = ::fdopendir(dfd);
  if (listing == nullptr) {
    ::close(dfd);
    return 0;
  }
  int removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    // Only the names writeFileReplacing makes: the file's name, a dot and
    // six letters or digits.
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0 ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
      continue;
    // O_NOFOLLOW passes over symbolic links, and O_NONBLOCK keeps the open from hanging on a pipe
    // that happens to have a matching name.
    const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // Between the open and the lock a writer may finish and rename its file, and the name may come
    // to mean another one. Comparing device and inode after locking makes sure the name still
    // leads to the locked file before it is removed.
    struct stat held, named;
    // A writer still holds its lock: a save in progress, of this program or
    // of another copy.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino && ::unlinkat(dfd, name.c_str(), 0) == 0)
      ++removed;
    ::close(fd);
  }
  ::closedir(listing);
  return removed;
}

// Renames the file and returns its new path, or an empty text if it could not be moved.
// "record.json" becomes "record.json.bad-" plus the local time; if that name is taken, "-2" up to
// "-100" are tried.
std::string keepFileAside(const std::string& path) {
  time_t now = ::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  const std::string base = path + ".bad-" + stamp;
  for (int n = 1; n <= 100; ++n) {
    std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    // RENAME_NOREPLACE makes the check and the rename one step, so an earlier kept file is not
    // overwritten. Errors other than a taken name, such as a missing source, end the search at
    // once.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return "";
  }
  return "";
}

// Creates each level in turn: "/a/b" makes "/a", then "/a/b". Searching from pos + 1 skips a
// leading slash. Levels that already exist are no error, so repeated or simultaneous calls
// succeed; an empty text creates nothing and returns true.
bool makeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}
