// The player's wire to a phone node, over one WebSocket connection.
//
// Control travels as JSON text messages, one object each, with "type" first:
//   player -> node
//     {"type":"login","userId":U,"sessionId":"S","padCode":"P","flag":F,"playText":"T",
//      "play":[12 ints],"level":[7 ints, or none],"businessType":B,"reconnectable":true|false,
//      "autoQuality":A,"keyboard":[mode,value]}
//     {"type":"screenCast","mode":M}
//     {"type":"key","action":A,"code":C}
//     {"type":"touch","action":A,"points":[{"x":X,"y":Y,"pressure":P},...]}
//     {"type":"text","text":"..."}
//     {"type":"copy","text":"...","flag":true|false}
//     {"type":"keyboard","mode":M,"value":V}
//     {"type":"level","level":[7 ints]}
//     {"type":"ping","seq":N,"time":T}
//   node -> player
//     {"type":"login","code":C,"msg":"..."}       0 accepts, any other code refuses
//     {"type":"video","width":W,"height":H}       the size of the stream that follows
//     {"type":"delay","delayTime":D}
//     {"type":"clipboard","content":"..."}
//     {"type":"rotation","rotation":R}
//     {"type":"disconnect","code":C}              the node ends the session
//     {"type":"pong","seq":N,"time":T}            a ping echoed
// Texts are UTF-8, escaped as JSON requires (control characters as \u00XX),
// nothing else escaped. Pressures are written with up to six significant digits.
//
// Media travels as binary messages: one tag byte, the kind as a 32-bit
// big-endian integer, then the unit:
//   0x01 node -> player: a video unit, kind 0: one H.264 access unit in Annex B
//   0x11 player -> node: a redirected camera unit, kind as the caller gave it
//   0x12 player -> node: a redirected microphone unit, kind as the caller gave it
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace swwire {

constexpr uint8_t kTagVideo = 0x01;
constexpr uint8_t kTagRedirectVideo = 0x11;
constexpr uint8_t kTagRedirectAudio = 0x12;
constexpr size_t kMediaHeadSize = 5;

struct Login {
  int userId = 0;
  std::string sessionId;
  std::string padCode;
  int flag = 0;
  std::string playText;
  std::vector<int> play;   // 12 ints
  std::vector<int> level;  // 7 ints, or empty when never set
  int businessType = 0;
  bool reconnectable = false;
  int autoQuality = 0;
  int keyboardMode = 0;
  int keyboardValue = 0;
};

struct TouchPoint {
  int x = 0;
  int y = 0;
  float pressure = 0.0f;
};

// Player -> node.
std::string LoginText(const Login& login);
std::string ScreenCastText(int mode);
std::string KeyText(int action, int code);
std::string TouchText(int action, const std::vector<TouchPoint>& points);
std::string InputText(const std::string& text);
std::string CopyText(const std::string& text, bool flag);
std::string KeyboardText(int mode, int value);
std::string LevelText(const std::vector<int>& level);
std::string PingText(int64_t seq, int64_t time);

// Node -> player.
std::string LoginResultText(int code, const std::string& msg);
std::string VideoSizeText(int width, int height);
std::string DelayText(int delayTime);
std::string ClipboardText(const std::string& content);
std::string RotationText(int rotation);
std::string DisconnectText(int code);
std::string PongText(int64_t seq, int64_t time);

// A JSON text of either direction, read into what its type carries.
struct Message {
  bool valid = false;  // a JSON object with a text "type"
  std::string type;
  std::map<std::string, int64_t> ints;         // integer members
  std::map<std::string, std::string> texts;    // text members
  std::map<std::string, bool> bools;           // true/false members
  std::map<std::string, std::vector<int>> arrays;  // arrays of integers
  std::vector<TouchPoint> points;              // "points" of a touch

  int64_t I(const std::string& name, int64_t fallback = 0) const {
    auto it = ints.find(name);
    return it == ints.end() ? fallback : it->second;
  }
  std::string S(const std::string& name) const {
    auto it = texts.find(name);
    return it == texts.end() ? std::string() : it->second;
  }
  bool B(const std::string& name) const {
    auto it = bools.find(name);
    return it != bools.end() && it->second;
  }
  std::vector<int> A(const std::string& name) const {
    auto it = arrays.find(name);
    return it == arrays.end() ? std::vector<int>() : it->second;
  }
};
Message Parse(const char* data, size_t length);
inline Message Parse(const std::string& text) { return Parse(text.data(), text.size()); }
// A login message back into its record; false when text is not a valid login.
bool ReadLogin(const Message& message, Login* login);

// Media messages.
std::string MediaMessage(uint8_t tag, uint32_t kind, const void* data, size_t length);
struct Media {
  uint8_t tag = 0;
  uint32_t kind = 0;
  const uint8_t* data = nullptr;
  size_t length = 0;
};
// False for a message shorter than the head.
bool ParseMedia(const uint8_t* message, size_t length, Media* media);

// Writes text as a JSON string with its quotes.
void AppendJsonString(std::string* out, const std::string& text);

}  // namespace swwire
