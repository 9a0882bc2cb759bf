#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sdk/base/base.h"

namespace {

using base::CUnicode;

// "中文测试" in the three forms, worked out from the GBK and Unicode tables.
const std::string kUtf8 = "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95";
const std::string kGbk = "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4";
const std::wstring kWide = L"\u4E2D\u6587\u6D4B\u8BD5";

TEST(CUnicode, ChineseTextRoundTripsBetweenGbkUtf8AndWide) {
  const std::string mixed_utf8 = "id=7 " + kUtf8 + " ok";
  const std::string mixed_gbk = "id=7 " + kGbk + " ok";
  const std::wstring mixed_wide = L"id=7 " + kWide + L" ok";

  EXPECT_EQ(CUnicode::GBToUTF8(mixed_gbk), mixed_utf8);
  EXPECT_EQ(CUnicode::s2utf8(mixed_gbk), mixed_utf8);
  EXPECT_EQ(CUnicode::UTF8ToGB(mixed_utf8), mixed_gbk);
  EXPECT_EQ(CUnicode::utf8tostring(mixed_utf8), mixed_gbk);
  EXPECT_EQ(CUnicode::UTF8ToWString(mixed_utf8.c_str()), mixed_wide);
  EXPECT_EQ(CUnicode::ws2utf8(mixed_wide.c_str()), mixed_utf8);
  EXPECT_EQ(CUnicode::s2ws(mixed_gbk), mixed_wide);
  EXPECT_EQ(CUnicode::ws2s(mixed_wide), mixed_gbk);
  EXPECT_EQ(CUnicode::WChar2Ansi(mixed_wide.c_str()), mixed_gbk);
  EXPECT_EQ(CUnicode::Ansi2WChar(kGbk.data(), 2), L"\u4E2D");  // exactly the given bytes

  std::unique_ptr<wchar_t[]> w(CUnicode::char2wchar(mixed_gbk.c_str()));
  EXPECT_EQ(std::wstring(w.get()), mixed_wide);
  std::unique_ptr<char[]> a(CUnicode::wchar2char(mixed_wide.c_str()));
  EXPECT_EQ(std::string(a.get()), mixed_gbk);
}

TEST(CUnicode, InvalidInputIsReplacedNotRejected) {
  const struct {
    const char* what;
    std::string got;
    std::string want;
  } bytes[] = {
      // A byte that starts no UTF-8 sequence reads as U+FFFD, which GBK lacks.
      {"utf8 to gbk", CUnicode::UTF8ToGB("a\xFFz"), "a?z"},
      {"utf8 to utf8 via wide", CUnicode::ws2utf8(CUnicode::UTF8ToWString("a\xFFz").c_str()),
       "a\xEF\xBF\xBDz"},
      // 0xFF leads no GBK character; a lead byte at the very end is cut off.
      {"gbk bad byte", CUnicode::GBToUTF8("a\xFFz"), "a\xEF\xBF\xBDz"},
      {"gbk cut", CUnicode::GBToUTF8("a\x81"), "a\xEF\xBF\xBD"},
      // A grinning face has no place in GBK; a lone surrogate is no character.
      {"emoji to gbk", CUnicode::WChar2Ansi(L"a\U0001F600z"), "a?z"},
      {"surrogate to utf8", CUnicode::ws2utf8(L"a\xD800z"), "a\xEF\xBF\xBDz"},
  };
  for (const auto& c : bytes) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(CUnicode::UTF8ToWString("a\xFFz"), L"a\uFFFDz");
}

TEST(CUnicode, ByteOrderMarkAndEmptyOrNullInput) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(CUnicode::UTF8ToWString((bom + kUtf8).c_str()), kWide);
  EXPECT_EQ(CUnicode::utf8tostring(bom + kUtf8), kGbk);
  // UTF8ToGB converts the mark like any other character; GBK has none.
  EXPECT_EQ(CUnicode::UTF8ToGB(bom + kUtf8), "?" + kGbk);
  // UTF8ToGB stops at the first NUL; Ansi2WChar's result ends at it.
  EXPECT_EQ(CUnicode::UTF8ToGB(kUtf8 + std::string("\0tail", 5)), kGbk);
  EXPECT_EQ(CUnicode::Ansi2WChar("ab\0cd", 5), L"ab");

  EXPECT_EQ(CUnicode::s2ws(""), L"");
  EXPECT_EQ(CUnicode::Ansi2WChar("abc", 0), L"");
  EXPECT_EQ(CUnicode::ws2utf8(nullptr), "");
  EXPECT_EQ(CUnicode::WChar2Ansi(nullptr), "");
  EXPECT_EQ(CUnicode::UTF8ToWString(nullptr), L"");
  EXPECT_EQ(CUnicode::GBToUTF8(""), "");
  std::unique_ptr<wchar_t[]> w(CUnicode::char2wchar(""));
  EXPECT_EQ(w[0], L'\0');
  std::unique_ptr<char[]> a(CUnicode::wchar2char(L""));
  EXPECT_EQ(a[0], '\0');
}

}  // namespace
