/*
 * Keeps the files and point of a drop behind an opaque handle, and turns a URI list into local
 * paths from which such a handle can be made. CreateDropFiles widens the UTF-8 paths once, and the
 * query functions then read the handle without changing it. It stays valid until FreeDropFiles
 * deletes it.
 */
#include "platform/win/drop_files.h"

#include <algorithm>
#include <cstring>

struct HDROP__ {
  std::vector<std::wstring> files;
  int x = 0;
  int y = 0;
};

namespace {

// Decodes one code point per step, with the length taken from the lead byte: C3 A9 gives (3 << 6)
// | 0x29 = 0xE9. An unknown lead byte, or a sequence cut off by the end of the text, becomes
// U+FFFD and uses up one byte.
std::wstring Utf8ToWideText(const std::string& s) {
  std::wstring out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      n = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      n = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      n = 4;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += n;
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UINT DragQueryFileW(HDROP hDrop, UINT iFile, wchar_t* lpszFile, UINT cch) {
  if (!hDrop) return 0;
  if (iFile == 0xFFFFFFFFu) return static_cast<UINT>(hDrop->files.size());
  if (iFile >= hDrop->files.size()) return 0;
  const std::wstring& f = hDrop->files[iFile];
  if (!lpszFile) return static_cast<UINT>(f.size());
  if (cch == 0) return 0;
  // Leaves room for the terminator: with cch 4, a ten-character name is cut to three and 3 is
  // returned. A cch of 0 has to leave earlier, as cch - 1 would wrap around.
  size_t n = std::min<size_t>(f.size(), cch - 1);
  std::copy(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n), lpszFile);
  lpszFile[n] = L'\0';
  return static_cast<UINT>(n);
}

bool DragQueryPoint(HDROP hDrop, int* x, int* y) {
  if (!hDrop) return false;
  if (x) *x = hDrop->x;
  if (y) *y = hDrop->y;
  return true;
}

void DragFinish(HDROP) {}

namespace win {

HDROP CreateDropFiles(const std::vector<std::string>& paths, int x, int y) {
  auto* h = new HDROP__;
  for (const auto& p : paths) h->files.push_back(Utf8ToWideText(p));
  h->x = x;
  h->y = y;
  return h;
}

void FreeDropFiles(HDROP hDrop) { delete hDrop; }

std::vector<std::string> PathsFromUriList(const std::string& uriList) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= uriList.size()) {
    size_t end = uriList.find('\n', pos);
    if (end == std::string::npos) end = uriList.size();
    std::string line = uriList.substr(pos, end - pos);
    // Moves on before the skips below, so that a continue cannot meet the same line again. After
    // the last line this is size + 1, which ends the loop.
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::string scheme = "file://";
    if (line.compare(0, scheme.size(), scheme) != 0) continue;
    std::string rest = line.substr(scheme.size());
    // Only this machine's files: an empty host or "localhost".
    if (rest.compare(0, 9, "localhost") == 0) rest = rest.substr(9);
    if (rest.empty() || rest[0] != '/') continue;
    std::string path;
    bool bad = false;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%') {
        int hi = i + 2 < rest.size() ? HexValue(rest[i + 1]) : -1;
        int lo = i + 2 < rest.size() ? HexValue(rest[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          bad = true;
          break;
        }
        // "%20" gives 2 * 16 + 0 = 32, a space.
        char c = static_cast<char>(hi * 16 + lo);
        // A zero byte would end the path early as a C string, so the whole entry is dropped, as
        // for a broken escape.
        if (c == '\0') {
          bad = true;
          break;
        }
        path.push_back(c);
        i += 2;
      } else {
        path.push_back(rest[i]);
      }
    }
    if (!bad) out.push_back(path);
    if (end == uriList.size()) break;
  }
  return out;
}

}  // namespace win
