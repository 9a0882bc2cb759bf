/*
 * Pins down the exact results of the core helpers: each table row gives one input and the value
 * expected for it, usually at a boundary. The loops stream the input into the failure message,
 * because that is what tells which row failed. Some tests change state the whole process shares,
 * namely the TZ variable, the debug log echo and the address overrides in the environment, and
 * they set it back before they end so that the order of tests does not matter. Files and folders
 * are looked up beneath TestHome(), apart from the machine id.
 */
#include <stdlib.h>
#include <time.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/tests/test_home.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"

namespace {

// Switches the process's time zone for one block and puts the earlier setting back on leaving it.
// The environment belongs to the whole process, so no other thread may be reading it while an
// instance is created or destroyed.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The pointer from getenv may stop being valid once setenv changes the variable, so the text
    // is copied into old_ first.
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself; tzset makes the C library take up the new
    // value.
    tzset();
  }
  ~ScopedTimeZone() {
    // A variable that was absent is removed, not set to an empty text: the C library takes an
    // empty TZ as UTC, but an absent one as the system's zone.
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  // Tells an absent TZ from one that was set but empty, which old_ alone cannot do.
  bool had_ = false;
  std::string old_;
};

// Durations drop the remainder instead of rounding: 61999 ms is 61 s, so 1 minute 1 second. The
// day form starts only above 24 hours and leaves the seconds out: 90061000 ms is 86400 + 3600 + 60
// + 1 seconds, shown as 1 day, 1 hour, 1 minute. For sizes the unit is chosen before rounding, so
// 1048575 bytes stay in KB and show as 1024.00.
TEST(Utils, DurationAndSizeTexts) {
  struct {
    int64_t ms;
    const wchar_t* text;
  } durations[] = {
      {86400000, L"24小时0分0秒"}, {86401000, L"1天0小时0分"}, {59000, L"0分59秒"},
      {3600000, L"1小时0分0秒"},   {90061000, L"1天1小时1分"}, {0, L"0分0秒"},
      {61999, L"1分1秒"},
  };
  for (const auto& d : durations) EXPECT_EQ(formatDuration(d.ms), d.text) << d.ms;
  struct {
    int64_t bytes;
    const wchar_t* text;
  } sizes[] = {
      {0, L"0 B"},           {1023, L"1023 B"},           {1024, L"1.00 KB"},
      {1048575, L"1024.00 KB"}, {1048576, L"1.00 MB"},    {1073741823, L"1024.00 MB"},
      {1073741824, L"1.00 GB"}, {5368709120LL, L"5.00 GB"}, {1536, L"1.50 KB"},
  };
  for (const auto& s : sizes) EXPECT_EQ(formatFileSize(s.bytes), s.text) << s.bytes;
}

TEST(Utils, TimesAndDates) {
  {
    ScopedTimeZone tz("UTC");
    // parseDateTime yields milliseconds while formatDateTime takes seconds. 12:30:45 is 45045
    // seconds into the day, and 1704067200 + 45045 = 1704112245.
    EXPECT_EQ(parseDateTime("2024-01-01 00:00:00"), 1704067200000);
    EXPECT_EQ(parseDateTime("2024-01-01 12:30:45.123"), 1704112245000);  // the rest is ignored
    EXPECT_EQ(formatDateTime(1704112245), L"2024-01-01 12:30:45");
  }
  {
    // POSIX zone texts count hours west of Greenwich as positive, so -8 lies eight hours east of
    // UTC, and 08:00 there is the same instant as midnight in the block above.
    ScopedTimeZone tz("CST-8");  // China Standard Time, no daylight saving
    EXPECT_EQ(parseDateTime("2024-01-01 08:00:00"), 1704067200000);
    EXPECT_EQ(formatDateTime(1704067200), L"2024-01-01 08:00:00");
  }
  SetDebugLogEcho(false);
  // Outside data never throws: a date without a time, a short text, junk.
  for (const char* bad : {"2024-01-01", "2024-1-1", "", "not a date at all", "2024-13-45 99:99:99"}) {
    // Failure is reported as 0, which is also the millisecond count of 1970-01-01 00:00:00 UTC.
    EXPECT_EQ(parseDateTime(bad), 0) << bad;
  }
  SetDebugLogEcho(true);

  // Seconds and microseconds read between two readings in milliseconds lie
  // between them, however long the machine paused between the reads.
  const int64_t before = currentTimeStamp();
  const int64_t s = currentTimeSeconds(), us = currentTimeMicros();
  const int64_t after = currentTimeStamp();
  EXPECT_LE(before, after);
  // Both sides are cut down to whole seconds, so the check holds even when the second changes
  // between the reads: a first reading of 1999 ms allows second 1 or any later one.
  EXPECT_GE(s, before / 1000);
  EXPECT_LE(s, after / 1000);
  EXPECT_GE(us / 1000, before);
  EXPECT_LE(us / 1000, after);
  std::wstring name = makeTimeStampName();
  EXPECT_GE(name.size(), 15u);
  EXPECT_LE(name.size(), 17u);
  EXPECT_EQ(name.find_first_not_of(L"0123456789"), std::wstring::npos);

  // The two functions are not opposites. A positive first time against a zero or negative second
  // one counts as both earlier and later, while 0 against 5 and two equal times count as neither.
  struct {
    int64_t a, b;
    bool earlier, later;
  } order[] = {{1, 2, true, false}, {2, 1, false, true}, {5, 0, true, true}, {5, -3, true, true},
               {0, 5, false, false}, {-1, -1, false, false}, {3, 3, false, false}};
  for (const auto& o : order) {
    EXPECT_EQ(isEarlierTime(o.a, o.b), o.earlier) << o.a << "," << o.b;
    EXPECT_EQ(isLaterTime(o.a, o.b), o.later) << o.a << "," << o.b;
  }
}

// Runs of digits compare by value, even with 21 digits, which is more than 64 bits hold. Leading
// zeros make no difference, so "a01" and "a1" tie and neither is less. An empty text sorts after
// any other here, and capitals come before small letters.
TEST(Utils, NaturalOrder) {
  struct {
    const char *a, *b;
    bool less;
  } cases[] = {
      {"a9", "a10", true},  {"a10", "a9", false}, {"pad2", "pad10", true}, {"a01", "a1", false},
      {"a1", "a01", false}, {"ab", "abc", true},  {"abc", "ab", false},    {"x", "", true},
      {"", "x", false},     {"", "", false},      {"中", "a", true},       {"a", "中", false},
      {"n123456789012345678901", "n123456789012345678902", true}, {"B", "a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(compareNatural(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(Utils, TextHelpers) {
  std::vector<std::string> parts;
  // Empty pieces between, before or after separators are dropped, so "a||b" gives two parts and
  // not three.
  EXPECT_TRUE(splitText("a||b", "|", parts));
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitText("abc", "|", parts));
  EXPECT_EQ(parts, (std::vector<std::string>{"abc"}));
  EXPECT_TRUE(splitText("|l1\rl2|\r", "\r", parts));
  EXPECT_EQ(parts, (std::vector<std::string>{"|l1", "l2|"}));
  // parts still holds two pieces from the call before, so finding it empty shows that a failed
  // split clears the output too.
  EXPECT_FALSE(splitText("", "|", parts));
  EXPECT_TRUE(parts.empty());
  EXPECT_FALSE(splitText("a", "", parts));

  // Keeps the first three characters, writes four stars and goes on from the eighth character.
  // Seven characters therefore leave nothing after the stars and eight leave one; texts of one or
  // two characters stay as they are.
  struct {
    const wchar_t *in, *out;
  } masks[] = {{L"13812345678", L"138****5678"}, {L"abc", L"abc****"}, {L"abcdef", L"abc****"},
               {L"abcdefg", L"abc****"},         {L"abcdefgh", L"abc****h"}, {L"ab", L"ab"},
               {L"a", L"a"},                     {L"", L""}};
  for (const auto& m : masks) EXPECT_EQ(maskText(m.in), m.out) << wideToUtf8(m.in);

  // A count of zero gives an empty text, and a count beyond the length gives the whole text.
  EXPECT_EQ(takeLastChars(L"abcdef", 3), L"def");
  EXPECT_EQ(takeLastChars(L"abc", 0), L"");
  EXPECT_EQ(takeLastChars(L"abc", 3), L"abc");
  EXPECT_EQ(takeLastChars(L"abc", 5), L"abc");
  EXPECT_EQ(takeLastChars(L"", 2), L"");

  // Both kinds of slash separate folders. A text without any separator gives an empty result, not
  // the text itself, and substrAfterLast keeps the same rule.
  EXPECT_EQ(getFileNameFromPath(L"C:\\a\\b.apk"), L"b.apk");
  EXPECT_EQ(getFileNameFromPath(L"/home/u/截图.png"), L"截图.png");
  EXPECT_EQ(getFileNameFromPath(L"noseparator.txt"), L"");
  EXPECT_EQ(getFileNameFromPath(L""), L"");
  EXPECT_EQ(substrAfterLast(L"a.b.apk", L"."), L"apk");
  EXPECT_EQ(substrAfterLast(L"abc", L"."), L"");
  EXPECT_EQ(substrAfterLast(L"", L"."), L"");

  const std::string line = "package: name='com.x' versionCode='12' versionName='1.2'";
  // The key need not stand right before the quote: "package" yields the first quoted value after
  // it, which here follows name=.
  EXPECT_EQ(extractQuotedValue(line, "package"), "com.x");
  EXPECT_EQ(extractQuotedValue(line, "versionCode"), "12");
  // A missing key and a quote that is never closed both give an empty text.
  EXPECT_EQ(extractQuotedValue(line, "label"), "");
  EXPECT_EQ(extractQuotedValue("name='open", "name"), "");

  // Blanks and line breaks are removed inside the text as well as at its ends, and the argument is
  // changed in place.
  std::wstring t = L" 云 手\n机 a b\n";
  trimText(t);
  EXPECT_EQ(t, L"云手机ab");
  EXPECT_EQ(toLowerText(L"AbC中Z"), L"abc中z");
  EXPECT_EQ(toUpperText(L"aBc中z"), L"ABC中Z");

  // The whole text must be one number that fits an int; a leading blank, trailing letters or one
  // step out of range gives 0, where parseLeadingInt would still return something. The lowest int
  // is written as a subtraction because the literal 2147483648 does not fit an int.
  struct {
    const wchar_t* in;
    int out;
  } ints[] = {{L"123", 123},  {L"-45", -45}, {L"+7", 7},  {L"", 0},     {L" 1", 0},
              {L"12a", 0},    {L"-", 0},     {L"2147483647", 2147483647}, {L"2147483648", 0},
              {L"-2147483648", -2147483647 - 1}, {L"-2147483649", 0}, {L"99999999999999999999", 0}};
  for (const auto& i : ints) EXPECT_EQ(textToInt(i.in), i.out) << wideToUtf8(i.in);
}

// Typed counts: what the number starts with; never wraps.
TEST(Utils, ParseLeadingIntTakesTheLeadingNumberAndSaturates) {
  // Leading white space is skipped, one sign is allowed directly before the digits, and reading
  // stops at the first other character. Values beyond 64 bits stop at the nearest limit, even with
  // letters behind them.
  struct {
    const wchar_t* in;
    int64_t out;
  } cases[] = {
      {L"12", 12},
      {L"  \t\r\n7", 7},
      {L"+5", 5},
      {L"-5", -5},
      {L"12abc", 12},
      {L"3 4", 3},
      {L"1.9", 1},
      {L"", 0},
      {L"   ", 0},
      {L"abc", 0},
      {L"-", 0},
      {L"+-3", 0},
      {L" - 3", 0},
      {L"007", 7},
      {L"１２", 0},  // full-width digits are not decimal digits here
      {L"99999999999", 99999999999LL},
      {L"9223372036854775807", INT64_MAX},
      {L"9223372036854775808", INT64_MAX},
      {L"123456789012345678901234567890", INT64_MAX},
      {L"-9223372036854775808", INT64_MIN},
      {L"-9223372036854775809", INT64_MIN},
      {L"-99999999999999999999999x", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLeadingInt(c.in), c.out) << wideToUtf8(c.in);
}

// The program's text conversions: well-formed text round-trips (NUL bytes
// included); each byte of a malformed sequence becomes one U+FFFD.
TEST(Utils, Utf8AndWideConversions) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  };
  // The row with a NUL passes its length of 3, because building a string from a bare literal stops
  // at the first NUL and would leave only "a".
  const Case cases[] = {
      {"", L""},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", L"a\u00E9\u20AC\U0001F600"},
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
      {"\xEF\xBB\xBFx", L"\uFEFFx"},  // a byte-order mark is text like any other
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8ToWide(c.utf8), c.wide) << c.utf8;
    EXPECT_EQ(wideToUtf8(c.wide), c.utf8) << c.utf8;
  }
  const Case malformed[] = {
      {"a\xC3", L"a\uFFFD"},                          // cut off at the end
      {"\xC0\x80", L"\uFFFD\uFFFD"},                   // overlong NUL
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},          // surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xFFz", L"\uFFFDz"},
  };
  // Checked in one direction only: U+FFFD encodes to its own three bytes, so the malformed input
  // cannot be recovered from the wide text.
  for (const auto& c : malformed) EXPECT_EQ(utf8ToWide(c.utf8), c.wide) << c.utf8;
  // A lone surrogate is no valid character in wide text either, and comes out as the UTF-8 bytes
  // of U+FFFD.
  EXPECT_EQ(wideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

// The GUID form is 32 lower-case hex digits in groups of 8, 4, 4, 4 and 12, which puts the four
// dashes at indexes 8, 13, 18 and 23.
TEST(Utils, GuidsAndMachine) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string g = makeGuidString();
    ASSERT_EQ(g.size(), 36u);
    for (size_t k = 0; k < g.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(g[k], '-') << g;
      } else {
        EXPECT_TRUE((g[k] >= '0' && g[k] <= '9') || (g[k] >= 'a' && g[k] <= 'f')) << g;
      }
    }
    seen.insert(g);
  }
  // A set drops duplicates, so it reaches 20 only if all the GUIDs differ.
  EXPECT_EQ(seen.size(), 20u);
  std::string id = readMachineGuid();
  EXPECT_EQ(id.find_first_of("-{}"), std::string::npos);
  std::string raw = ReadWholeFile("/etc/machine-id");
  // Compared only where the system has a readable, non-empty id file. Without a line break find
  // returns npos, and substr then takes the whole text.
  if (!raw.empty()) {
    EXPECT_EQ(id, raw.substr(0, raw.find('\n')));
  }
  EXPECT_GT(getTotalMemory(), 0u);
  // Without a display the monitor helpers report 0 rather than failing.
  EXPECT_GE(getWorkAreaHeight(), 0);
}

TEST(Utils, IniValues) {
  std::wstring file = utf8ToWide(TestHome() + "config.ini");
  EXPECT_TRUE(writeIniValue(file, L"窗口", L"标题", L"云手机"));
  EXPECT_TRUE(writeIniValue(file, L"1", L"col", L"2"));
  EXPECT_EQ(readIniValue(file, L"窗口", L"标题"), L"云手机");
  EXPECT_EQ(readIniValue(file, L"1", L"col"), L"2");
  // A missing key and a missing file both read as an empty text, so a caller cannot tell them from
  // an empty value.
  EXPECT_EQ(readIniValue(file, L"1", L"missing"), L"");
  EXPECT_EQ(readIniValue(utf8ToWide(TestHome() + "absent.ini"), L"1", L"col"), L"");
  // The write reports success, yet only the first 255 characters come back. The count is in
  // characters, not bytes: this one takes three bytes in UTF-8.
  EXPECT_TRUE(writeIniValue(file, L"long", L"v", std::wstring(300, L'字')));
  EXPECT_EQ(readIniValue(file, L"long", L"v"), std::wstring(255, L'字'));
}

TEST(Utils, OpenWithShellRefusesAnythingButWebAddresses) {
  SetDebugLogEcho(false);
  EXPECT_FALSE(openWithShell(L"/etc/passwd"));
  EXPECT_FALSE(openWithShell(L"file:///etc/passwd"));
  EXPECT_FALSE(openWithShell(L"javascript:alert(1)"));
  SetDebugLogEcho(true);
}

TEST(AppConfig, FoldersUnderTheDataHomeAndFixedValues) {
  AppConfig& c = AppConfig::getInstance();
  // The trailing slash is part of the contract: callers append a file name directly, as the user
  // database does with dataDir() and "app.db".
  std::wstring data = utf8ToWide(TestHome() + "data/vantorix/");
  EXPECT_EQ(c.getDataDir(), data);
  EXPECT_EQ(c.getCacheDir(), data + L"cache/");
  EXPECT_EQ(c.getLogDir(), data + L"logs/");
  EXPECT_EQ(c.getScreenshotDir(), data + L"screenshot/");
  EXPECT_EQ(c.getTmpDir(), data + L"tmp/");
  EXPECT_EQ(c.getAppDir().back(), L'/');
  EXPECT_EQ(c.getChannel(), L"pc");
  EXPECT_EQ(c.getClientType(), L"pc");
  EXPECT_EQ(c.getVersionCode(), 100300018u);
  EXPECT_EQ(c.getVersionName(), L"1.3.1.8");
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(c.getApiBaseUrl().rfind(L"https://", 0), 0u);
  EXPECT_NE(c.getApiBaseUrl().back(), L'/');
  EXPECT_TRUE(c.getAnalyticsUrl().ends_with(L"/open/event/analysisLog"));
  EXPECT_EQ(c.getSdkBaseUrl().rfind("https://", 0), 0u);

  // The same instance gave its built-in addresses just above, so the overrides must be read on
  // each call and not once at start-up. Trailing slashes are dropped, two of them as well as one.
  setenv("VANTORIX_API_URL", "http://127.0.0.1:8443/", 1);
  setenv("VANTORIX_SDK_URL", "https://localhost:9443//", 1);
  setenv("VANTORIX_CA_FILE", "/tmp/ca.pem", 1);
  EXPECT_EQ(c.getApiBaseUrl(), L"http://127.0.0.1:8443");
  EXPECT_EQ(c.getCaFile(), "/tmp/ca.pem");
  EXPECT_EQ(c.getSdkBaseUrl(), "https://localhost:9443");
  // AppConfig and the environment outlive this test, so a variable left set would change the
  // addresses seen by later ones.
  unsetenv("VANTORIX_API_URL");
  unsetenv("VANTORIX_SDK_URL");
  unsetenv("VANTORIX_CA_FILE");
  EXPECT_EQ(c.getCaFile(), "");
}

}  // namespace

// The scheme counts only at the start, in either letter case, and something must follow it; "http"
// further inside a text does not help. Skin paths are relative with either slash. A leading slash,
// a drive letter or a part that is exactly ".." is refused, wherever that part stands.
TEST(Utils, ImageTextsNameWebAddressesOrSkinPathsOnly) {
  struct Case {
    const wchar_t* text;
    ImageTextKind kind;
  } cases[] = {
      {L"https://cdn.example.test/a.png", ImageTextKind::kWebAddress},
      {L"HTTP://127.0.0.1:8080/files/x.jpg?v=1", ImageTextKind::kWebAddress},
      {L"main/stock_1.png", ImageTextKind::kSkinPath},
      {L"pad2\\key_close.png", ImageTextKind::kSkinPath},
      {L"a..b/c.png", ImageTextKind::kSkinPath},  // ".." only as a whole part
      {L"", ImageTextKind::kRefused},
      {L"file:///etc/passwd?http", ImageTextKind::kRefused},
      {L"ftp://host/http.png", ImageTextKind::kRefused},
      {L"https://", ImageTextKind::kRefused},
      {L"/etc/passwd", ImageTextKind::kRefused},
      {L"\\\\server\\share\\a.png", ImageTextKind::kRefused},
      {L"C:\\Windows\\a.png", ImageTextKind::kRefused},
      {L"../../secret.png", ImageTextKind::kRefused},
      {L"pad2/../../x.png", ImageTextKind::kRefused},
      {L"pad2\\..", ImageTextKind::kRefused},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyImageText(c.text), c.kind) << wideToUtf8(c.text);
}

// Letters, digits and - . _ ~ pass unchanged; every other byte of the UTF-8 text becomes % and two
// upper-case hex digits, so one Chinese character gives three groups. A blank becomes %20 and
// never a plus sign. The percent sign is encoded too, so a value must be passed only once.
TEST(Utils, QueryValuesArePercentEncoded) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"13800000000", "13800000000"},
      {"video_quality", "video_quality"},
      {"A-z.0_9~", "A-z.0_9~"},
      {"a&b=c#d", "a%26b%3Dc%23d"},
      {"1 2+3", "1%202%2B3"},
      {"[\"AC1\"]\n", "%5B%22AC1%22%5D%0A"},
      {"中", "%E4%B8%AD"},
      {"/?%", "%2F%3F%25"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeQueryValue(c.in), c.out) << c.in;
}
