/*
 * Checks how JSON is written, parsed, read member by member and made fit for the log. Parsing and
 * redaction are both fed text that is no JSON: the parser has to return false and leave a null
 * value, the redaction to give only the byte count. The member readers are run on one object whose
 * values have differing types and sizes. Redacted text comes out compact with sorted keys, so the
 * expected strings may order members differently from the input.
 */
#include "app/core/json_text.h"

#include <gtest/gtest.h>

TEST(CompactJson, SortedKeysRawUtf8AndFinalLineFeed) {
  Json::Value v;
  v["b"] = 1;
  v["a"] = "中文";
  v["c"].append(true);
  v["c"].append(Json::Value());
  v["d"] = "line\nbreak \"quoted\"";
  // In this raw string \n is a backslash and an n, the escaped form; the line feed that ends the
  // text is added separately below.
  const std::string body = R"({"a":"中文","b":1,"c":[true,null],"d":"line\nbreak \"quoted\""})";
  EXPECT_EQ(compactJson(v), body + "\n");
  EXPECT_EQ(compactJson(v, false), body);
  EXPECT_EQ(compactJson(Json::Value(Json::objectValue)), "{}\n");
}

// Key case does not matter for "Token", a number counts its digits (12345 gives 5 bytes), and null
// stays null. Text that is not JSON is replaced whole, as nothing in it can be told apart as a
// secret.
TEST(RedactSecrets, SecretValuesBecomeLengthsAtAnyDepth) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"password":"123456","mobile":"13800000000"})", R"({"mobile":"13800000000","password":"<6 bytes>"})"},
      {R"({"data":{"Token":"abcd","list":[{"smsCode":"1234"}]}})",
       R"({"data":{"Token":"<4 bytes>","list":[{"smsCode":"<4 bytes>"}]}})"},
      {R"({"accessKey":12345,"sessionId":null})", R"({"accessKey":"<5 bytes>","sessionId":null})"},
      {R"([{"accessSecretKey":"s"}])", R"([{"accessSecretKey":"<1 bytes>"}])"},
      {R"({"repData":{"captchaToken":"c0ffee12","result":true}})",
       R"({"repData":{"captchaToken":"<8 bytes>","result":true}})"},
      {"<html>oops</html>", "<17 bytes, not JSON>"},
      {"", "<0 bytes, not JSON>"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactSecrets(c.in), c.out) << c.in;
}

TEST(ParseJson, WholeTextOnly) {
  Json::Value v;
  EXPECT_TRUE(parseJson("{\"code\":200}\n", &v));
  EXPECT_EQ(v["code"].asInt(), 200);
  EXPECT_FALSE(parseJson("{\"code\":200} trailing", &v));
  // v still held the object parsed before, so this shows that a failed parse clears the old value.
  EXPECT_TRUE(v.isNull());
  EXPECT_FALSE(parseJson("not json", &v));
  EXPECT_FALSE(parseJson("", &v));
}

std::string NestedLists(int depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The reader throws past its nesting limit; both readers of outside text
// must take that as "not JSON" and never let it escape.
TEST(ParseJson, NestingPastTheLimitIsUnparsableNotFatal) {
  Json::Value v;
  EXPECT_TRUE(parseJson(NestedLists(900), &v));
  // 19 bytes in front, 4001 for the lists and one closing brace make 4021 bytes, the number the
  // redacted text has to name.
  const std::string deep = "{\"code\":200,\"data\":" + NestedLists(2000) + "}";
  EXPECT_FALSE(parseJson(deep, &v));
  EXPECT_TRUE(v.isNull());
  std::string logged("<");
  logged.append(std::to_string(deep.size())).append(" bytes, not JSON>");
  EXPECT_EQ(redactSecrets(deep), logged);
}

TEST(JsonMembers, MissingWrongTypeAndOutOfRangeGiveTheFallback) {
  Json::Value v;
  ASSERT_TRUE(parseJson(R"({"t":"x","i":7,"big":4294967296,"neg":-3,"r":2.0,"half":2.5,"b":true,"s":"5",
                            "huge":18446744073709551615})",
                        &v));
  EXPECT_EQ(jsonText(v, "t"), "x");
  EXPECT_EQ(jsonText(v, "i"), "");
  EXPECT_EQ(jsonText(v, "none"), "");
  EXPECT_EQ(jsonInt(v, "i"), 7);
  EXPECT_EQ(jsonInt(v, "neg"), -3);
  // 4294967296 is 2^32, which cut to 32 bits would be 0; the fallback of 1 tells a refused value
  // from a truncated one.
  EXPECT_EQ(jsonInt(v, "big", 1), 1);
  EXPECT_EQ(jsonInt(v, "r"), 2);
  EXPECT_EQ(jsonInt(v, "half", 1), 1);
  EXPECT_EQ(jsonInt(v, "s"), 0);
  EXPECT_EQ(jsonInt(v, "b"), 0);
  EXPECT_EQ(jsonInt(v, "none", 1), 1);
  EXPECT_EQ(jsonInt64(v, "big"), 4294967296LL);
  // 18446744073709551615 is 2^64 - 1, beyond the signed 64-bit range.
  EXPECT_EQ(jsonInt64(v, "huge", -1), -1);
  EXPECT_DOUBLE_EQ(jsonDouble(v, "half"), 2.5);
  EXPECT_DOUBLE_EQ(jsonDouble(v, "b", 9.0), 9.0);
  EXPECT_TRUE(jsonFlag(v, "b"));
  EXPECT_FALSE(jsonFlag(v, "i"));
  EXPECT_TRUE(jsonFlag(v, "none", true));
  // Neither a string nor an array has named members, so the fallback has to come back here too.
  EXPECT_EQ(jsonText(Json::Value("x"), "t"), "");
  EXPECT_EQ(jsonInt(Json::Value(Json::arrayValue), "i", 4), 4);
}

// Up to 64 KiB a body is logged redacted; past that only its length, and a
// secret inside is never shown either way.
TEST(LoggableJson, RedactedUpToTheLimitThenOnlyTheLength) {
  auto body = [](size_t size) {
    // {"accessKey":"k","pad":""} is 26 bytes; the filler makes up the rest.
    return R"({"accessKey":"k","pad":")" + std::string(size - 26, 'x') + R"("})";
  };
  const std::string atLimit = body(65536);
  ASSERT_EQ(atLimit.size(), 65536u);
  // The limit counts the bytes of the input: "k" grows to "<1 bytes>", so this result is 8 bytes
  // longer than 65536 and is still given in full. The filler is 65536 - 26 = 65510 bytes.
  EXPECT_EQ(loggableJson(atLimit), R"({"accessKey":"<1 bytes>","pad":")" + std::string(65510, 'x') + R"("})");
  const std::string over = body(65537);
  EXPECT_EQ(loggableJson(over), "<65537 bytes>");
  EXPECT_EQ(loggableJson(R"({"padList":["AC1"],"Token":"t"})"), R"({"Token":"<1 bytes>","padList":["AC1"]})");
}
