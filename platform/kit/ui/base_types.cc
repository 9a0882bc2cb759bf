/*
 * Turns text into the values the kit works with: UTF-8 to wide strings and back, and attribute
 * text to colours, flags, numbers, rectangles and image records. The number readers share
 * ParseInts, which skips whatever stands between the numbers, and ImageAttribute::Parse splits its
 * text with ParseAttributeList before it passes the values on. The functions keep no state between
 * calls.
 */
#include "platform/kit/ui/base_types.h"

#include <cwctype>

namespace ui {

std::wstring Utf8ToWide(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0;
    int extra = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    bool ok = true;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC.
    for (int k = 1; ok && k <= extra; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && extra > 0) {
      // Overlong forms, surrogates and values past U+10FFFF are invalid.
      static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
      if (cp < kMin[extra] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) ok = false;
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Just one byte is skipped, so decoding restarts at the very next one: a cut-off E2 82 at
      // the end of the text gives two U+FFFD.
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += extra + 1;
  }
  return out;
}

std::string WideToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    uint32_t cp = static_cast<uint32_t>(wc);
    // The unsigned cast turns a negative wchar_t into a huge value, so it fails the upper bound
    // and is replaced as well.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // U+00E9 takes this path: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// The result is written after the last digit has passed, so a failed parse leaves the caller's
// value as it was.
bool ParseColor(const std::wstring& text, uint32_t* argb) {
  if (text.size() != 7 && text.size() != 9) return false;
  if (text[0] != L'#') return false;
  uint32_t v = 0;
  for (size_t i = 1; i < text.size(); ++i) {
    wchar_t c = text[i];
    int d;
    if (c >= L'0' && c <= L'9') d = c - L'0';
    else if (c >= L'a' && c <= L'f') d = c - L'a' + 10;
    else if (c >= L'A' && c <= L'F') d = c - L'A' + 10;
    else return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  // Six digits carry no alpha and count as opaque: "#FF8000" becomes 0xFFFF8000.
  if (text.size() == 7) v |= 0xFF000000u;
  *argb = v;
  return true;
}

// The match is exact, so "True" or " 1" reads as false.
bool ParseBool(const std::wstring& value) { return value == L"true" || value == L"1"; }

namespace {
// Reads the integers of a separated list; returns how many were found.
int ParseInts(const std::wstring& value, int* out, int max) {
  // Anything but a digit or a minus sign separates numbers: "10-20" gives 10 and -20, and "1.5"
  // gives 1 and 5.
  int count = 0;
  size_t i = 0;
  while (i < value.size() && count < max) {
    while (i < value.size() && !(std::iswdigit(value[i]) || value[i] == L'-')) ++i;
    if (i >= value.size()) break;
    bool neg = false;
    if (value[i] == L'-') {
      neg = true;
      ++i;
    }
    long long v = 0;
    bool any = false;
    while (i < value.size() && std::iswdigit(value[i])) {
      // Stops growing at nine digits so that the result fits an int; further digits are consumed
      // but dropped, so 12345678901 reads as 123456789.
      if (v < 100000000) v = v * 10 + (value[i] - L'0');
      ++i;
      any = true;
    }
    // A minus sign without a digit after it is no number and takes no slot in the output.
    if (!any) continue;
    out[count++] = static_cast<int>(neg ? -v : v);
  }
  return count;
}
}  // namespace

bool ParseRect(const std::wstring& value, UiRect* rect) {
  int v[4] = {0, 0, 0, 0};
  int n = ParseInts(value, v, 4);
  if (n == 0) return false;
  *rect = UiRect(v[0], v[1], v[2], v[3]);
  return true;
}

bool ParseSize(const std::wstring& value, UiSize* size) {
  int v[2] = {0, 0};
  int n = ParseInts(value, v, 2);
  if (n == 0) return false;
  *size = UiSize{v[0], v[1]};
  return true;
}

// The fallback stands in when the text holds no number at all; "12px" still gives 12.
int ParseInt(const std::wstring& value, int fallback) {
  int v = 0;
  return ParseInts(value, &v, 1) == 1 ? v : fallback;
}

// Reads pairs until the first malformed one and returns those before it. A value runs to the quote
// character that opened it, so it may contain the other kind; there is no escape. Repeated keys
// are kept in order.
std::vector<std::pair<std::wstring, std::wstring>> ParseAttributeList(const std::wstring& text) {
  std::vector<std::pair<std::wstring, std::wstring>> out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && std::iswspace(text[i])) ++i;
    size_t key_start = i;
    while (i < n && text[i] != L'=' && !std::iswspace(text[i])) ++i;
    std::wstring key = text.substr(key_start, i - key_start);
    while (i < n && std::iswspace(text[i])) ++i;
    if (i >= n || text[i] != L'=') break;
    ++i;
    while (i < n && std::iswspace(text[i])) ++i;
    if (i >= n || (text[i] != L'"' && text[i] != L'\'')) break;
    wchar_t quote = text[i++];
    size_t value_start = i;
    while (i < n && text[i] != quote) ++i;
    if (i >= n) break;
    out.emplace_back(key, text.substr(value_start, i - value_start));
    ++i;
  }
  return out;
}

ImageAttribute ImageAttribute::Parse(const std::wstring& text) {
  ImageAttribute image;
  if (text.find(L'=') == std::wstring::npos) {
    image.file = text;
    return image;
  }
  // A repeated key overwrites the earlier value, and unknown keys are ignored.
  for (auto& [key, value] : ParseAttributeList(text)) {
    if (key == L"file" || key == L"res") {
      image.file = value;
    } else if (key == L"dest") {
      image.hasDest = ParseRect(value, &image.dest);
    } else if (key == L"destscale") {
      image.destScale = ParseBool(value);
    }
  }
  return image;
}

}  // namespace ui
