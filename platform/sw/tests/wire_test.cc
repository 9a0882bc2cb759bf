// Byte fixtures of the player's wire, written out by hand from the format in
// wire.h; the test node reuses this codec, so these pin both ends.
#include "platform/sw/wire.h"

#include <gtest/gtest.h>

#include "platform/sw/sw.h"

namespace {

// Expected texts are compared byte for byte, so member order, the lack of spaces and the number
// format are all pinned. Reordering two calls in a builder fails here, although the JSON would
// still mean the same.
TEST(SwWire, ControlTextsAreByteExact) {
  swwire::Login login;
  login.userId = 10001;
  login.sessionId = "s1";
  login.padCode = "AC001";
  login.flag = 0;
  login.playText = "";
  login.play = {-1, 0, 0, 0, 0, 0, 0, -1, -1, 0, 2, 0};
  login.level = {2, 0, 720, 1280, 0, 4096, 20};
  login.businessType = 0;
  login.reconnectable = true;
  login.autoQuality = 0;
  login.keyboardMode = 4;
  login.keyboardValue = 1;
  // The second login differs in two members, which covers an empty level, written as [], and a
  // false flag.
  swwire::Login bare = login;
  bare.level.clear();
  bare.reconnectable = false;

  const struct {
    std::string made, expected;
  } cases[] = {
      {swwire::LoginText(login),
       R"({"type":"login","userId":10001,"sessionId":"s1","padCode":"AC001","flag":0,"playText":"",)"
       R"("play":[-1,0,0,0,0,0,0,-1,-1,0,2,0],"level":[2,0,720,1280,0,4096,20],"businessType":0,)"
       R"("reconnectable":true,"autoQuality":0,"keyboard":[4,1]})"},
      {swwire::LoginText(bare),
       R"({"type":"login","userId":10001,"sessionId":"s1","padCode":"AC001","flag":0,"playText":"",)"
       R"("play":[-1,0,0,0,0,0,0,-1,-1,0,2,0],"level":[],"businessType":0,)"
       R"("reconnectable":false,"autoQuality":0,"keyboard":[4,1]})"},
      {swwire::ScreenCastText(3), R"({"type":"screenCast","mode":3})"},
      {swwire::KeyText(3, 114), R"({"type":"key","action":3,"code":114})"},
      {swwire::TouchText(0, {{360, 640, 0.5f}}),
       R"({"type":"touch","action":0,"points":[{"x":360,"y":640,"pressure":0.5}]})"},
      {swwire::TouchText(1, {{-1, -1, 0.0f}, {12, 7, 1.0f}}),
       R"({"type":"touch","action":1,"points":[{"x":-1,"y":-1,"pressure":0},{"x":12,"y":7,"pressure":1}]})"},
      {swwire::InputText("a\"b\\c\n\x01\xe4\xbd\xa0"), "{\"type\":\"text\",\"text\":\"a\\\"b\\\\c\\n\\u0001\xe4\xbd\xa0\"}"},
      {swwire::CopyText("hi", false), R"({"type":"copy","text":"hi","flag":false})"},
      {swwire::KeyboardText(4, 0), R"({"type":"keyboard","mode":4,"value":0})"},
      {swwire::LevelText({2, 0, 288, 512, 0, 512, 1}), R"({"type":"level","level":[2,0,288,512,0,512,1]})"},
      {swwire::PingText(7, 123456), R"({"type":"ping","seq":7,"time":123456})"},
      {swwire::LoginResultText(0, ""), R"({"type":"login","code":0,"msg":""})"},
      {swwire::LoginResultText(196613, "refused"), R"({"type":"login","code":196613,"msg":"refused"})"},
      {swwire::VideoSizeText(720, 1280), R"({"type":"video","width":720,"height":1280})"},
      {swwire::DelayText(35), R"({"type":"delay","delayTime":35})"},
      {swwire::ClipboardText("\xe4\xbd\xa0\xe5\xa5\xbd"), "{\"type\":\"clipboard\",\"content\":\"\xe4\xbd\xa0\xe5\xa5\xbd\"}"},
      {swwire::RotationText(1), R"({"type":"rotation","rotation":1})"},
      {swwire::DisconnectText(196621), R"({"type":"disconnect","code":196621})"},
      {swwire::PongText(7, 123456), R"({"type":"pong","seq":7,"time":123456})"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.made, c.expected);
}

// Covers the binary head in both directions: the tag byte, then the kind with its highest byte
// first, then the unit unchanged.
TEST(SwWire, MediaMessagesAreByteExact) {
  // The unit contains zero bytes, so code that treated it as a C string would lose data and fail.
  const unsigned char unit[] = {0, 0, 0, 1, 0x65};
  // The explicit length 10 (5 head bytes plus 5 unit bytes) is needed because a string built from
  // the bare literal would end at its first zero byte.
  EXPECT_EQ(swwire::MediaMessage(swwire::kTagVideo, 0, unit, sizeof unit),
            std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x01\x65", 10));
  // Four different bytes in the kind reveal a wrong byte order. The expected literal is split
  // before "ab" because a and b are hex digits and would otherwise be read as part of the \x04
  // escape.
  EXPECT_EQ(swwire::MediaMessage(swwire::kTagRedirectAudio, 0x01020304, "ab", 2),
            std::string("\x12\x01\x02\x03\x04" "ab", 7));
  // An empty unit is allowed; the message is then the 5-byte head alone.
  EXPECT_EQ(swwire::MediaMessage(swwire::kTagRedirectVideo, 7, "", 0), std::string("\x11\x00\x00\x00\x07", 5));

  // Here the kind bytes 00 00 01 00 read as 1 << 8 = 256, and 8 - 5 = 3 bytes are left for the
  // unit.
  const std::string bytes("\x11\x00\x00\x01\x00xyz", 8);
  swwire::Media media;
  ASSERT_TRUE(swwire::ParseMedia(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &media));
  EXPECT_EQ(media.tag, 0x11);
  EXPECT_EQ(media.kind, 256u);
  // The parsed unit points into bytes, so that string has to outlive media.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(media.data), media.length), "xyz");
  // Four bytes are one short of the head, the longest message that must be refused.
  EXPECT_FALSE(swwire::ParseMedia(reinterpret_cast<const uint8_t*>(bytes.data()), 4, &media));
}

TEST(SwWire, ParsesWhatItWritesAndRefusesTheRest) {
  swwire::Login login;
  login.userId = 7;
  // The quote has to be escaped by the writer and restored by the reader for the comparison below
  // to hold.
  login.sessionId = std::string("x\"y");
  login.padCode = std::string("PAD-0001");
  login.play = {-1, 288, 512, 10, 10, 512, 40, -1, -1, 0, 2, 0};
  login.keyboardMode = 4;
  login.keyboardValue = 0;
  swwire::Login back;
  ASSERT_TRUE(swwire::ReadLogin(swwire::Parse(swwire::LoginText(login)), &back));
  EXPECT_EQ(back.userId, 7);
  EXPECT_EQ(back.sessionId, "x\"y");
  EXPECT_EQ(back.play, login.play);
  // An empty array and an absent one both come back from A() as an empty vector, so ReadLogin
  // accepts a login without a level.
  EXPECT_TRUE(back.level.empty());
  EXPECT_EQ(back.keyboardValue, 0);

  const swwire::Message touch = swwire::Parse(swwire::TouchText(2, {{3, 4, 0.25f}}));
  ASSERT_TRUE(touch.valid);
  // ASSERT stops the test here, since points[0] is read next.
  ASSERT_EQ(touch.points.size(), 1u);
  EXPECT_EQ(touch.points[0].x, 3);
  EXPECT_EQ(touch.points[0].y, 4);
  EXPECT_FLOAT_EQ(touch.points[0].pressure, 0.25f);

  const swwire::Message copy = swwire::Parse(swwire::CopyText("t", true));
  EXPECT_TRUE(copy.B("flag"));
  EXPECT_EQ(copy.S("text"), "t");

  // In order: no text, an unclosed object, an array as root, no type, a type that is a number, a
  // repeated member name, and a point without y and pressure.
  for (const char* bad : {"", "{", "[]", R"({"code":0})", R"({"type":5})", R"({"type":"x","type":"y"})",
                          R"({"type":"touch","points":[{"x":1}]})"}) {
    EXPECT_FALSE(swwire::Parse(std::string(bad)).valid) << bad;
  }
  // Nested past the reader's limit: the reader throws, the notice is just
  // invalid.
  const std::string deep = R"({"type":"x","v":)" + std::string(2000, '[') + std::string(2000, ']') + "}";
  // The brackets are balanced, so depth alone makes this text unreadable.
  EXPECT_FALSE(swwire::Parse(deep).valid);
  // This text parses as a valid message, but the missing play and keyboard arrays read as size 0
  // and ReadLogin refuses them.
  EXPECT_FALSE(swwire::ReadLogin(swwire::Parse(std::string(R"({"type":"login","sessionId":"s"})")), &back));
}

// Pairs Windows virtual keys with kernel codes, such as 0x41 (the letter A) with 30. Keys without
// a mapping, and values outside one byte such as -1 and 300, must give 0 rather than index past a
// table.
TEST(SwKeyboard, WindowsKeysGiveInputEventCodes) {
  // Codes of the kernel's input-event table.
  const struct {
    int vk, code;
  } cases[] = {
      {0x41, 30},  {0x5A, 44},  {0x30, 11},  {0x31, 2},   {0x0D, 28},  {0x08, 14},  {0x1B, 1},
      {0x20, 57},  {0x25, 105}, {0x26, 103}, {0x70, 59},  {0x7B, 88},  {0xAE, 114}, {0xAF, 115},
      {0x60, 82},  {0xA1, 54},  {0x07, 0},   {0xFF, 0},   {-1, 0},     {300, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Keyboard::GetInstance()->getKeyCode(c.vk), c.code) << c.vk;
}

}  // namespace
