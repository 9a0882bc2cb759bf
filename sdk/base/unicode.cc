// Code-page conversions. The "ANSI" page of the system is GBK; wide text is
// wchar_t (UTF-32 here). Like the system conversions they stand in for, they
// never reject input: what cannot be read or represented is replaced.
#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>

#include "sdk/base/base.h"

namespace base {

namespace {

constexpr const char* kAnsi = "GBK";
constexpr const char* kUtf8 = "UTF-8";
constexpr const char* kWide = "WCHAR_T";

// Converts `len` bytes of `in`. `unit` is the size of one input unit, skipped
// after each unreadable one; `repl` stands for every unit that cannot be read
// or written. Returns false only when the conversion is not available.
bool Convert(const char* to, const char* from, const char* in, size_t len, size_t unit,
             const std::string& repl, std::string* out) {
  out->clear();
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string buf(len * 4 + 16, '\0');
  size_t used = 0;
  char* src = const_cast<char*>(in);
  size_t left = len;
  for (;;) {
    char* dst = buf.data() + used;
    size_t room = buf.size() - used;
    const size_t rc = left > 0 ? ::iconv(cd, &src, &left, &dst, &room)
                               : ::iconv(cd, nullptr, nullptr, &dst, &room);
    used = buf.size() - room;
    if (rc != static_cast<size_t>(-1)) {
      if (left == 0 && src != nullptr) {
        src = nullptr;  // one more round writes out any shift state
        continue;
      }
      break;
    }
    if (errno == E2BIG) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // EILSEQ: unreadable or unrepresentable unit; EINVAL: cut off at the end.
    if (buf.size() - used < repl.size()) buf.resize(buf.size() * 2 + repl.size());
    std::memcpy(buf.data() + used, repl.data(), repl.size());
    used += repl.size();
    const size_t skip = errno == EINVAL ? left : std::min(unit, left);
    src += skip;
    left -= skip;
    if (left == 0) break;
  }
  ::iconv_close(cd);
  buf.resize(used);
  *out = std::move(buf);
  return true;
}

std::wstring BytesToWide(const std::string& bytes) {
  std::wstring w(bytes.size() / sizeof(wchar_t), L'\0');
  std::memcpy(w.data(), bytes.data(), w.size() * sizeof(wchar_t));
  return w;
}

const std::string& WideReplacement() {
  static const std::string r(reinterpret_cast<const char*>(L"\uFFFD"), sizeof(wchar_t));
  return r;
}

std::wstring ToWide(const char* from, const char* text, size_t len) {
  std::string bytes;
  if (text == nullptr || len == 0 || !Convert(kWide, from, text, len, 1, WideReplacement(), &bytes)) {
    return std::wstring();
  }
  return BytesToWide(bytes);
}

std::string FromWide(const char* to, const wchar_t* text, size_t len) {
  std::string out;
  if (text == nullptr || len == 0) return out;
  // What GBK cannot hold becomes the default character "?"; in UTF-8, U+FFFD.
  const std::string repl = std::strcmp(to, kUtf8) == 0 ? std::string("\xEF\xBF\xBD") : "?";
  Convert(to, kWide, reinterpret_cast<const char*>(text), len * sizeof(wchar_t), sizeof(wchar_t),
          repl, &out);
  return out;
}

void DropLeadingBom(std::wstring& w) {
  if (!w.empty() && w[0] == L'\uFEFF') w.erase(0, 1);
}

void CutAtNul(std::wstring& w) {
  const size_t nul = w.find(L'\0');
  if (nul != std::wstring::npos) w.resize(nul);
}

}  // namespace

wchar_t* CUnicode::char2wchar(const char* text) {
  const std::wstring w = ToWide(kAnsi, text, text != nullptr ? std::strlen(text) : 0);
  auto* out = new wchar_t[w.size() + 1];
  std::wmemcpy(out, w.data(), w.size());
  out[w.size()] = L'\0';
  return out;
}

char* CUnicode::wchar2char(const wchar_t* text) {
  const std::string s = FromWide(kAnsi, text, text != nullptr ? std::wcslen(text) : 0);
  auto* out = new char[s.size() + 1];
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

std::string CUnicode::WChar2Ansi(const wchar_t* text) {
  return FromWide(kAnsi, text, text != nullptr ? std::wcslen(text) : 0);
}

std::string CUnicode::ws2s(const std::wstring& text) { return WChar2Ansi(text.c_str()); }

std::wstring CUnicode::UTF8ToWString(const char* text) {
  std::wstring w = ToWide(kUtf8, text, text != nullptr ? std::strlen(text) : 0);
  DropLeadingBom(w);
  return w;
}

std::string CUnicode::utf8tostring(const std::string& text) {
  return WChar2Ansi(UTF8ToWString(text.c_str()).c_str());
}

std::string CUnicode::UTF8ToGB(const std::string& text) {
  // A leading byte-order mark is converted like any other character here.
  const std::wstring w = ToWide(kUtf8, text.c_str(), std::strlen(text.c_str()));
  return FromWide(kAnsi, w.c_str(), std::wcslen(w.c_str()));
}

std::string CUnicode::ws2utf8(const wchar_t* text) {
  return FromWide(kUtf8, text, text != nullptr ? std::wcslen(text) : 0);
}

std::wstring CUnicode::Ansi2WChar(const char* text, int length) {
  if (length <= 0) return std::wstring();
  std::wstring w = ToWide(kAnsi, text, static_cast<size_t>(length));
  DropLeadingBom(w);
  CutAtNul(w);
  return w;
}

std::wstring CUnicode::s2ws(const std::string& text) {
  return Ansi2WChar(text.data(), static_cast<int>(text.size()));
}

std::string CUnicode::s2utf8(const std::string& text) {
  const std::wstring w = Ansi2WChar(text.data(), static_cast<int>(text.size()));
  return ws2utf8(w.c_str());
}

std::string CUnicode::GBToUTF8(const std::string& text) { return s2utf8(text); }

}  // namespace base
