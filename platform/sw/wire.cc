/*
 * Turns control messages into JSON texts and back, and wraps media units in a five-byte binary
 * head. The text builders chain calls on one small writer that emits members in call order, which
 * keeps the bytes predictable. Reading takes two steps: Parse sorts the members of a JSON object
 * by value type into a Message, and ReadLogin checks such a Message and fills a Login from it. No
 * state is kept between calls, and a parsed media unit still points into the caller's buffer.
 */
#include "platform/sw/wire.h"

#include <json/json.h>

#include <cstdio>
#include <exception>
#include <memory>

namespace swwire {
namespace {

// Builds one JSON object member by member, in the order of the calls.
class Obj {
 public:
  // Writes the type first and leaves the object open, so each later member can start with a comma
  // without asking whether it is the first. Obj("key").Int("action", 3).Int("code", 114).Done()
  // gives {"type":"key","action":3,"code":114}.
  explicit Obj(const char* type) {
    out_ = "{\"type\":";
    AppendJsonString(&out_, type);
  }
  Obj& Int(const char* name, int64_t value) {
    Key(name);
    out_ += std::to_string(value);
    return *this;
  }
  Obj& Text(const char* name, const std::string& value) {
    Key(name);
    AppendJsonString(&out_, value);
    return *this;
  }
  Obj& Bool(const char* name, bool value) {
    Key(name);
    out_ += value ? "true" : "false";
    return *this;
  }
  // An empty vector gives [], so the member is present even when it has no values.
  Obj& Ints(const char* name, const std::vector<int>& values) {
    Key(name);
    out_ += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i != 0) out_ += ',';
      out_ += std::to_string(values[i]);
    }
    out_ += ']';
    return *this;
  }
  // The value goes in unescaped and unchecked, so it must already be complete JSON, as the point
  // list built by TouchText is.
  Obj& Raw(const char* name, const std::string& json) {
    Key(name);
    out_ += json;
    return *this;
  }
  // Adds the closing brace to a copy; out_ itself stays open.
  std::string Done() { return out_ + '}'; }

 private:
  void Key(const char* name) {
    out_ += ',';
    AppendJsonString(&out_, name);
    out_ += ':';
  }
  std::string out_;
};

// %.6g drops trailing zeros, so 0.5f becomes 0.5 and 1.0f becomes 1. The longest results, such as
// -1.17549e-38, fit easily in the buffer.
std::string Number(float value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(value));
  return buf;
}

}  // namespace

// Appends to out instead of replacing it, so a caller can build a larger text around the string.
// Bytes from 0x80 up pass through unchanged, which keeps UTF-8 sequences whole.
void AppendJsonString(std::string* out, const std::string& text) {
  out->push_back('"');
  // The bytes must be read as unsigned: as a signed char, 0xe4 would be negative, pass the c <
  // 0x20 test and be escaped as a control character.
  for (unsigned char c : text) {
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      case '\b': *out += "\\b"; break;
      case '\f': *out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          *out += buf;
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

std::string LoginText(const Login& l) {
  return Obj("login")
      .Int("userId", l.userId)
      .Text("sessionId", l.sessionId)
      .Text("padCode", l.padCode)
      .Int("flag", l.flag)
      .Text("playText", l.playText)
      .Ints("play", l.play)
      .Ints("level", l.level)
      .Int("businessType", l.businessType)
      .Bool("reconnectable", l.reconnectable)
      .Int("autoQuality", l.autoQuality)
      .Ints("keyboard", {l.keyboardMode, l.keyboardValue})
      .Done();
}

std::string ScreenCastText(int mode) { return Obj("screenCast").Int("mode", mode).Done(); }

std::string KeyText(int action, int code) {
  return Obj("key").Int("action", action).Int("code", code).Done();
}

// The points are joined by hand because the writer has no call for arrays of objects. One point
// (360, 640, 0.5) gives [{"x":360,"y":640,"pressure":0.5}], and no points give [].
std::string TouchText(int action, const std::vector<TouchPoint>& points) {
  std::string list = "[";
  for (size_t i = 0; i < points.size(); ++i) {
    if (i != 0) list += ',';
    list += "{\"x\":" + std::to_string(points[i].x) + ",\"y\":" + std::to_string(points[i].y) +
            ",\"pressure\":" + Number(points[i].pressure) + "}";
  }
  list += ']';
  return Obj("touch").Int("action", action).Raw("points", list).Done();
}

std::string InputText(const std::string& text) { return Obj("text").Text("text", text).Done(); }

std::string CopyText(const std::string& text, bool flag) {
  return Obj("copy").Text("text", text).Bool("flag", flag).Done();
}

std::string KeyboardText(int mode, int value) {
  return Obj("keyboard").Int("mode", mode).Int("value", value).Done();
}

std::string LevelText(const std::vector<int>& level) { return Obj("level").Ints("level", level).Done(); }

std::string PingText(int64_t seq, int64_t time) { return Obj("ping").Int("seq", seq).Int("time", time).Done(); }

std::string LoginResultText(int code, const std::string& msg) {
  return Obj("login").Int("code", code).Text("msg", msg).Done();
}

std::string VideoSizeText(int width, int height) {
  return Obj("video").Int("width", width).Int("height", height).Done();
}

std::string DelayText(int delayTime) { return Obj("delay").Int("delayTime", delayTime).Done(); }

std::string ClipboardText(const std::string& content) { return Obj("clipboard").Text("content", content).Done(); }

std::string RotationText(int rotation) { return Obj("rotation").Int("rotation", rotation).Done(); }

std::string DisconnectText(int code) { return Obj("disconnect").Int("code", code).Done(); }

std::string PongText(int64_t seq, int64_t time) { return Obj("pong").Int("seq", seq).Int("time", time).Done(); }

// Failure is reported through valid, which stays false until the whole object has been read.
// Callers must test it before using the maps.
Message Parse(const char* data, size_t length) {
  Message m;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Without this setting a repeated name would be accepted and one of its values silently dropped.
  builder["rejectDupKeys"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    // Nesting past the reader's limit throws; such a notice is as unreadable
    // as any other malformed one.
    parsed = data != nullptr && reader->parse(data, data + length, &root, &errors);
  } catch (const std::exception&) {
    parsed = false;
  }
  // The object test has to come before the lookup by name, which jsoncpp does not allow on an
  // array or a number.
  if (!parsed || !root.isObject()) return m;
  // On a missing name this lookup yields a null value, which the string test below refuses.
  const Json::Value& type = root["type"];
  if (!type.isString()) return m;
  m.type = type.asString();
  for (const auto& name : root.getMemberNames()) {
    if (name == "type") continue;
    const Json::Value& v = root[name];
    // The value's own type picks the map, so a number sent as text ends up in texts and I() will
    // not find it. Null, a nested object or a fraction such as 1.5 matches no branch and is left
    // out without making the message invalid.
    if (v.isBool()) {
      m.bools[name] = v.asBool();
    } else if (v.isInt64()) {
      m.ints[name] = v.asInt64();
    } else if (v.isString()) {
      m.texts[name] = v.asString();
    } else if (v.isArray() && name == "points") {
      for (const auto& p : v) {
        // One bad point discards the whole message. Returning a fresh Message also drops the type
        // and members gathered so far.
        if (!p.isObject() || !p["x"].isInt() || !p["y"].isInt() || !p["pressure"].isNumeric()) return Message{};
        m.points.push_back({p["x"].asInt(), p["y"].asInt(), p["pressure"].asFloat()});
      }
    } else if (v.isArray()) {
      std::vector<int> values;
      for (const auto& e : v) {
        // Elements must fit an int: [1,"a"] or [2147483648] makes the message invalid, while [] is
        // stored as an empty vector.
        if (!e.isInt()) return Message{};
        values.push_back(e.asInt());
      }
      m.arrays[name] = std::move(values);
    }
  }
  m.valid = true;
  return m;
}

// All checks come before the first write, so a refused message leaves login as it was. Apart from
// sessionId, play and keyboard, a missing member is taken as 0, empty or false.
bool ReadLogin(const Message& m, Login* login) {
  if (!m.valid || m.type != "login" || m.texts.count("sessionId") == 0) return false;
  const std::vector<int> keyboard = m.A("keyboard");
  // The size test on keyboard also guards the two index reads below.
  if (m.A("play").size() != 12 || keyboard.size() != 2) return false;
  login->userId = static_cast<int>(m.I("userId"));
  login->sessionId = m.S("sessionId");
  login->padCode = m.S("padCode");
  login->flag = static_cast<int>(m.I("flag"));
  login->playText = m.S("playText");
  login->play = m.A("play");
  login->level = m.A("level");
  login->businessType = static_cast<int>(m.I("businessType"));
  login->reconnectable = m.B("reconnectable");
  login->autoQuality = static_cast<int>(m.I("autoQuality"));
  login->keyboardMode = keyboard[0];
  login->keyboardValue = keyboard[1];
  return true;
}

// The head is written byte by byte, so the result does not depend on the machine's byte order:
// kind 256 gives 00 00 01 00.
std::string MediaMessage(uint8_t tag, uint32_t kind, const void* data, size_t length) {
  std::string out;
  out.reserve(kMediaHeadSize + length);
  out.push_back(static_cast<char>(tag));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((kind >> shift) & 0xff));
  // With length 0 the data pointer is not touched, so it may be null.
  if (length != 0) out.append(static_cast<const char*>(data), length);
  return out;
}

// Checks the length alone; judging the tag is left to the caller.
bool ParseMedia(const uint8_t* message, size_t length, Media* media) {
  if (message == nullptr || length < kMediaHeadSize) return false;
  media->tag = message[0];
  // Each byte is widened to uint32_t first. Plain promotion gives a signed int, and a top byte of
  // 0x80 or more would then be shifted into the sign bit.
  media->kind = (uint32_t{message[1]} << 24) | (uint32_t{message[2]} << 16) | (uint32_t{message[3]} << 8) |
                uint32_t{message[4]};
  // Nothing is copied: data is valid as long as the caller's message buffer is.
  media->data = message + kMediaHeadSize;
  media->length = length - kMediaHeadSize;
  return true;
}

}  // namespace swwire
