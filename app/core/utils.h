// Small shared helpers: times and their texts, size and duration texts,
// text helpers, machine facts, INI values, GUIDs, QR codes, zip entries,
// the APK badging tool, opening web addresses, folders and whole-file
// writes. No state; any thread unless stated. Wide text is std::wstring;
// narrow text is UTF-8.
//
// Helpers report failure through an empty text, 0 or false; none throws,
// also on malformed outside data.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <functional>
#include <string>
#include <vector>

// Times; "since 1970" means since 1970-01-01 00:00:00 UTC.
int64_t currentTimeMicros();
int64_t currentTimeStamp();  // milliseconds
int64_t currentTimeSeconds();
// Local time "%04d-%02d-%02d %02d:%02d:%02d".
std::wstring formatDateTime(int64_t seconds);
// Local time now "%04d%02d%02d%02d%02d%02d%d", the milliseconds unpadded.
std::wstring makeTimeStampName();
// Milliseconds since 1970 of a local "YYYY-MM-DD HH:MM:SS" text (anything
// after the seconds is ignored). 0 for an empty text, a text shorter than 10
// characters, or one that does not parse (logged).
int64_t parseDateTime(const std::string& text);
// "%d小时%d分%d秒" / "%d分%d秒" up to one day, "%d天%d小时%d分" above.
std::wstring formatDuration(int64_t milliseconds);
// a > 0 and (b <= 0 or a < b): positive times first, ascending.
bool isEarlierTime(int64_t a, int64_t b);
// a > 0 and (b <= 0 or a > b): positive times first, descending.
bool isLaterTime(int64_t a, int64_t b);

// Texts.
// "%d B", "%.2f KB", "%.2f MB" or "%.2f GB".
std::wstring formatFileSize(int64_t bytes);
// "Less than" in natural order ("pad2" < "pad10"); empty texts sort last.
bool compareNatural(const std::string& a, const std::string& b);
// Pieces between the delimiter's first character, empty pieces dropped;
// false (and `out` empty) for an empty text or delimiter.
bool splitText(const std::string& text, const std::string& delimiter, std::vector<std::string>& out);
// Replaces the four characters from the fourth on by "****" (an 11-digit
// phone number keeps 3 leading and 4 trailing digits); texts of 1 or 2
// characters are returned unchanged.
std::wstring maskText(const std::wstring& text);
// The last n characters when the text is longer than n, else the text.
std::wstring takeLastChars(const std::wstring& text, int n);
// The characters after the last "/" or "\"; empty when there is none.
std::wstring getFileNameFromPath(const std::wstring& path);
// The characters after the last occurrence of `separator`; empty when the
// text is empty or the separator does not occur.
std::wstring substrAfterLast(const std::wstring& text, const std::wstring& separator);
// The text between the first pair of apostrophes after the first
// occurrence of `key`; empty when any of them is missing.
std::string extractQuotedValue(const std::string& text, const std::string& key);
// Removes every line feed and blank, wherever they stand.
void trimText(std::wstring& text);
std::wstring toLowerText(const std::wstring& text);  // A-Z only
std::wstring toUpperText(const std::wstring& text);  // a-z only
// The value of an optionally signed decimal that is the whole text and
// fits 32 bits; 0 otherwise.
int textToInt(const std::wstring& text);
// The number a typed count starts with: leading blanks (space, tab, line
// breaks) are skipped, an optional sign is taken, then the digits up to the
// first other character; no digits give 0. Values beyond 64 bits stop at
// the nearer end (INT64_MAX or INT64_MIN) instead of wrapping.
int64_t parseLeadingInt(const std::wstring& text);
// A new random GUID, lower-case "8-4-4-4-12" hex; empty when no random
// bytes can be had.
std::string makeGuidString();
// A text made safe to stand as one query value of a web address: every
// byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX in upper-case
// hex, so "&", "#", "=", "+", blanks, line feeds and UTF-8 bytes cannot
// end the value or start another parameter.
std::string encodeQueryValue(const std::string& text);

// Machine and system.
// The machine's identity without "-", "{" and "}"; empty when unknown.
std::string readMachineGuid();
std::string getCpuName();
std::string getGpuName();
uint64_t getTotalMemory();
// Monitor sizes of the window host (UI thread only): the monitor nearest
// the window (a GdkWindow*, or null for the primary monitor).
int getMonitorWidth(void* window = nullptr);
int getMonitorHeight(void* window = nullptr);
int getWorkAreaHeight();
// Opens an http or https address with the desktop's handler; anything else
// is refused (false). Never runs a shell. When the handler cannot be
// started (false), or soon says it found nothing to open the address with
// or could not open it (no browser; on GNOME and its kind the desktop's own
// tool fails at once then), the user is told so once, at once, with the
// address to open by hand (shellOpenFailureText), through the notice set
// below. How a browser the handler started ends later tells nothing. The
// handler and the browser run apart from the program (see
// win::OpenWebAddress): ending the program's run leaves them.
bool openWithShell(const std::wstring& url);
// Opens a local folder (an absolute path of an existing one) with the same
// handler. False when it is no folder, or when the handler could not be
// started: the user is then told so in a toast (kNoOpenerText). A handler
// that soon says it found nothing to open it with, or could not open it,
// is told through the notice, with the folder.
bool openFolderWithShell(const std::string& dir);
inline constexpr wchar_t kNoOpenerText[] = L"无法打开：系统中没有打开程序 xdg-open（请安装 xdg-utils）";
// What the user is told when a web address could not be opened: `started`
// says whether the desktop's handler ran at all.
std::wstring shellOpenFailureText(const std::wstring& url, bool started);
// How a failed open is told, on the UI thread (the program sets its message
// box; without one, a toast).
void setShellOpenFailureNotice(std::function<void(const std::wstring& text)> notice);

// What an image text of a skin or of the service names: an http(s)
// address, or a skin path below the theme folder. Anything else is refused
// (and logged by length): a text holding "http" (in any case) that is no
// web address, an empty text, an absolute path, or one with a ".." part.
enum class ImageTextKind { kWebAddress, kSkinPath, kRefused };
ImageTextKind classifyImageText(const std::wstring& text);

// INI values (UTF-8 files): at most 255 characters, "" when missing.
std::wstring readIniValue(const std::wstring& file, const std::wstring& section, const std::wstring& key);
bool writeIniValue(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                   const std::wstring& value);

// Creates the folder and the folders above it (mode 0755); true when they
// all exist afterwards, false at the first one that cannot be made.
bool makeDirs(const std::string& dir);

// Replaces the file with `data` (owner-only permissions) so that readers see
// the old content or the new, never a part; false, and the old file as it
// was, when any step fails. `flush` writes the data through to the disk
// before the rename (an fsync, which can take long on a busy disk); without
// it the file survives a crash of the program but not one of the system.
bool writeFileReplacing(const std::string& path, const std::string& data, bool flush = true);
// Removes what interrupted writes of writeFileReplacing left beside `path`
// ("<path>.XXXXXX"), but never one that a writer, in this process or in
// another, is still writing, nor `path` itself. The number removed.
int removeLeftoverTemporaries(const std::string& path);
// Disk flushes made by writeFileReplacing so far, on the calling thread.
uint64_t fileFlushesOnThisThread();

// The file opened for reading as a stream, close-on-exec so that no program
// started while it is read (the browser engine's helpers) inherits it; a
// bad stream when the file cannot be opened.
std::unique_ptr<std::iostream> openReadingStream(const std::string& path);

// Moves a damaged file aside, to "<path>.bad-<local time %Y%m%d%H%M%S>"
// (with "-2", "-3"... when that name is taken, never replacing an earlier
// one), so that it can be inspected and the program starts afresh. Returns
// the new name; empty when the file could not be moved.
std::string keepFileAside(const std::string& path);

// Writes a QR code of the text (error correction H, 8 by 8 pixels per
// module, 24-bit BMP) to the file; false when it cannot be made or written.
bool makeQrCodeBitmap(const std::string& text, const std::wstring& path);

// Copies one entry of a zip archive into the stream and rewinds it; false,
// and the stream untouched, when the archive or the entry cannot be read.
bool unzipFile(const std::string& archive, const std::string& entry, const std::shared_ptr<std::iostream>& stream);

// Output of "aapt2 dump badging <apk>" (standard output only); empty when
// the tool is missing, fails, or runs longer than its time-out (30 s). The
// tool is looked for beside the program, then in /usr/bin.
std::string runAaptBadging(const std::wstring& apk_path);
// The same with an explicit tool (absolute path) and time-out.
std::string runAaptBadgingWith(const std::string& tool, const std::wstring& apk_path, int timeout_ms);

struct AppEntry;
// Sorts side-bar buttons by their column number, ascending (equal numbers
// keep no fixed order).
void sortItemsByOrder(std::vector<AppEntry>& entries);
