#include "app/main_window/pad_list_reply.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "app/core/debug_log.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"
#include "app/session/pad_control.h"

namespace {

// The phone fields the reply carries, each under its own key, with how it
// is read: texts, numbers that must fit the field (else the fallback) and
// flags. Both readers below go through this one table.
struct PadField {
  const char* key;
  enum Kind { kText, kInt, kInt64, kFlag } kind;
  std::string PadInfo::*text;
  int32_t PadInfo::*int32;
  int64_t PadInfo::*int64;
  bool PadInfo::*flag;
  int32_t fallback;
};

constexpr PadField Text(const char* key, std::string PadInfo::*m) {
  return {key, PadField::kText, m, nullptr, nullptr, nullptr, 0};
}
constexpr PadField Int(const char* key, int32_t PadInfo::*m, int32_t fallback = 0) {
  return {key, PadField::kInt, nullptr, m, nullptr, nullptr, fallback};
}
constexpr PadField Int64(const char* key, int64_t PadInfo::*m) {
  return {key, PadField::kInt64, nullptr, nullptr, m, nullptr, 0};
}
constexpr PadField Flag(const char* key, bool PadInfo::*m) {
  return {key, PadField::kFlag, nullptr, nullptr, nullptr, m, 0};
}

constexpr PadField kPadFields[] = {
    Text("padCode", &PadInfo::padCode),
    Int("cvmStatus", &PadInfo::cvmStatus),
    Text("deviceIp", &PadInfo::deviceIp),
    Text("padIp", &PadInfo::padIp),
    Text("screenshotLink", &PadInfo::screenshotLink),
    Int("equipmentId", &PadInfo::equipmentId),
    Int64("userId", &PadInfo::userId),
    Int("status", &PadInfo::status),
    Text("padName", &PadInfo::padName),
    Int64("bootTime", &PadInfo::bootTime),
    Int64("cumulativeUseTime", &PadInfo::cumulativeUseTime),
    Int("fileId", &PadInfo::fileId),
    Text("lastBackupTime", &PadInfo::lastBackupTime),
    Int64("taskId", &PadInfo::taskId),
    Int("taskType", &PadInfo::taskType),
    Int("taskStatus", &PadInfo::taskStatus),
    Text("taskContent", &PadInfo::taskContent),
    Text("taskResult", &PadInfo::taskResult),
    Text("maintainContent", &PadInfo::maintainContent),
    Int("goodId", &PadInfo::goodId),
    Text("goodName", &PadInfo::goodName),
    Int64("startupTime", &PadInfo::startupTime),
    Text("startupErrorMsg", &PadInfo::startupErrorMsg),
    Text("signExpirationTime", &PadInfo::signExpirationTime),
    Int64("signExpirationTimeTamp", &PadInfo::signExpirationTimeTamp),
    Text("supplierType", &PadInfo::supplierType),
    Text("androidVersionAvatar", &PadInfo::androidVersionAvatar),
    Text("goodMonthName", &PadInfo::goodMonthName),
    Text("goodConfigName", &PadInfo::goodConfigName),
    Text("androidVersionAvatar2", &PadInfo::androidVersionAvatar2),
    Text("androidVersionAvatar3", &PadInfo::androidVersionAvatar3),
    Int("sort", &PadInfo::sort),
    Int("configId", &PadInfo::configId),
    Text("configCode", &PadInfo::configCode),
    Text("androidVersion", &PadInfo::androidVersion),
    Text("authorizedUserId", &PadInfo::authorizedUserId),
    Text("authorizedExpirationTime", &PadInfo::authorizedExpirationTime),
    Int64("authorizedExpirationTimeTamp", &PadInfo::authorizedExpirationTimeTamp),
    Text("dcName", &PadInfo::dcName),
    Flag("monthTransferSwitch", &PadInfo::monthTransferSwitch),
    Int("changeConfig", &PadInfo::changeConfig),
    Text("createTime", &PadInfo::createTime),
    Flag("waitMaintenance", &PadInfo::waitMaintenance),
    Flag("hasScheduledRebootTask", &PadInfo::hasScheduledRebootTask),
    Int("authorizeType", &PadInfo::authorizeType, 1),
};

// A phone as it is before any of its members is read: every field at its
// fallback.
PadInfo EmptyPad() {
  PadInfo pad;
  for (const PadField& f : kPadFields) {
    if (f.kind == PadField::kInt) pad.*f.int32 = f.fallback;
  }
  return pad;
}

// createTime to its value, remembered by text: the phones of an account
// mostly share a few creation times, and each reading of one costs a
// time-zone look-up. A malformed time gives 0 (and one log line); the rest
// of the phone and of the reply still applies.
class CreateTimes {
 public:
  int64_t operator()(const std::string& text) {
    if (text == last_text_) return last_value_;
    auto [it, added] = values_.try_emplace(text, 0);
    if (added) it->second = parseDateTime(text);
    last_text_ = text;
    last_value_ = it->second;
    return last_value_;
  }

 private:
  std::unordered_map<std::string, int64_t> values_;
  std::string last_text_;
  int64_t last_value_ = 0;
};

PadInfo parsePad(const Json::Value& p, CreateTimes& createTimes) {
  PadInfo pad;
  for (const PadField& f : kPadFields) {
    switch (f.kind) {
      case PadField::kText:
        pad.*f.text = jsonText(p, f.key);
        break;
      case PadField::kInt:
        pad.*f.int32 = jsonInt(p, f.key, f.fallback);
        break;
      case PadField::kInt64:
        pad.*f.int64 = jsonInt64(p, f.key);
        break;
      case PadField::kFlag:
        pad.*f.flag = jsonFlag(p, f.key);
        break;
    }
  }
  pad.createTimeValue = createTimes(pad.createTime);
  return pad;
}

}  // namespace

PadListReply parsePadListReply(const Json::Value& data) {
  PadListReply reply;
  if (!data.isArray()) return reply;
  reply.listed = true;
  CreateTimes createTimes;
  reply.groups.reserve(data.size());
  for (const Json::Value& g : data) {
    if (!g.isObject()) continue;
    PadListReply::Group group;
    group.groupId = jsonInt64(g, "groupId");
    group.info.groupId = static_cast<int32_t>(group.groupId);
    group.info.groupName = jsonText(g, "groupName");
    group.info.groupPadCount = jsonInt(g, "groupPadCount");
    group.info.defaultFlag = jsonFlag(g, "defaultFlag");
    group.info.notEnoughFlag = jsonFlag(g, "notEnoughFlag");
    const Json::Value* pads = g.find("userPads", "userPads" + 8);
    if (pads && pads->isArray()) {
      group.pads.reserve(pads->size());
      for (const Json::Value& p : *pads) {
        if (!p.isObject()) continue;
        group.pads.push_back(std::make_shared<PadInfo>(parsePad(p, createTimes)));
        group.pads.back()->groupId = group.info.groupId;
      }
    }
    reply.groups.push_back(std::move(group));
  }
  return reply;
}

namespace {

// Reads a JSON text front to back as it arrives, piece by piece, without
// building a document or holding the text: the phone list is the one reply
// large enough for a document to cost seconds and hundreds of megabytes,
// and it is read while it is received. It takes what parseJson takes: a
// UTF-8 byte order mark at the start, comments (/* */ and //) wherever
// white space may stand, a comma after the last member or element, any
// byte but '"' and '\' unescaped in texts, the same escapes (a \u of a high
// surrogate must be followed by a second \u), nesting to 1,000 levels.
// Numbers keep to the JSON grammar. Numbers and texts convert as a
// document's would: a whole number or a real with no fraction counts as
// whole when it fits the field.
//
// What it holds does not grow with the text: a piece, the few bytes of a
// token that straddles two pieces, one number's text and one key a nesting
// level (only as much of a key as a known key can have). Texts that are
// dropped are not kept at all.
class PullReader {
 public:
  explicit PullReader(const ReplyPieces& next) : next_(next) {
    if (Have(3) && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
  }

  bool ok() const { return ok_; }
  bool Fail() { return ok_ = false; }

  // The first byte of the next token ('\0' at the end or after a failure).
  char Peek() {
    if (!SkipSpace()) return '\0';
    return Have(1) ? *p_ : '\0';
  }

  // Only white space and comments are left.
  bool AtEnd() { return SkipSpace() && !Have(1); }

  // An object; `member(key)` reads the member's value and returns false
  // when it could not. A key longer than any the reader looks for reaches
  // `member` empty.
  template <typename Member>
  bool Object(Member&& member) {
    if (Peek() != '{' || !Enter()) return Fail();
    ++p_;
    std::string& key = keys_[depth_];
    if (Peek() == '}') {
      ++p_;
      return Leave();
    }
    for (;;) {
      key.clear();
      bool cut = false;
      if (Peek() != '"' || !Text(&key, kKeyKept, &cut) || Peek() != ':') return Fail();
      if (cut) key.clear();
      ++p_;
      if (!member(std::string_view(key))) return Fail();
      const char next = Peek();
      if (next == ',') {
        ++p_;
        if (Peek() == '}') break;  // a final comma
        continue;
      }
      if (next != '}') return Fail();
      break;
    }
    ++p_;
    return Leave();
  }

  // An array; `element()` reads one element.
  template <typename Element>
  bool Array(Element&& element) {
    if (Peek() != '[' || !Enter()) return Fail();
    ++p_;
    if (Peek() == ']') {
      ++p_;
      return Leave();
    }
    for (;;) {
      if (!element()) return Fail();
      const char next = Peek();
      if (next == ',') {
        ++p_;
        if (Peek() == ']') break;  // a final comma
        continue;
      }
      if (next != ']') return Fail();
      break;
    }
    ++p_;
    return Leave();
  }

  // A text, its bytes (escapes decoded) appended to *out; past `kept`
  // bytes the rest is read and dropped, and *cut set.
  bool Text(std::string* out, size_t kept = SIZE_MAX, bool* cut = nullptr) {
    if (Peek() != '"') return Fail();
    ++p_;
    size_t room = kept;
    auto put = [&](const char* bytes, size_t n) {
      if (n > room) {
        if (cut) *cut = true;
        n = room;
      }
      out->append(bytes, n);
      room -= n;
    };
    for (;;) {
      if (!Have(1)) return Fail();
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\') ++p_;
      put(run, size_t(p_ - run));
      if (p_ == end_) continue;
      if (*p_++ == '"') return true;
      if (!Have(1)) return Fail();
      const char e = *p_++;
      char one = 0;
      switch (e) {
        case '"': one = '"'; break;
        case '\\': one = '\\'; break;
        case '/': one = '/'; break;
        case 'b': one = '\b'; break;
        case 'f': one = '\f'; break;
        case 'n': one = '\n'; break;
        case 'r': one = '\r'; break;
        case 't': one = '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(&cp)) return Fail();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (!Have(6) || p_[0] != '\\' || p_[1] != 'u') return Fail();
            p_ += 2;
            if (!Hex4(&low)) return Fail();
            cp = 0x10000 + ((cp & 0x3FF) << 10) + (low & 0x3FF);
          }
          char utf8[4];
          put(utf8, Utf8(cp, utf8));
          continue;
        }
        default:
          return Fail();
      }
      put(&one, 1);
    }
  }

  // A number as a document holds it: whole (signed or, past the signed
  // range, unsigned) or real.
  struct Number {
    enum Kind { kSigned, kUnsigned, kReal } kind = kSigned;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    bool Int32(int32_t* out) const {
      if (kind == kSigned && i >= INT32_MIN && i <= INT32_MAX) return *out = static_cast<int32_t>(i), true;
      if (kind == kReal && d >= INT32_MIN && d <= INT32_MAX && std::trunc(d) == d)
        return *out = static_cast<int32_t>(d), true;
      return false;
    }
    bool Int64(int64_t* out) const {
      if (kind == kSigned) return *out = i, true;
      if (kind == kReal && d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d)
        return *out = static_cast<int64_t>(d), true;
      return false;
    }
  };

  bool ReadNumber(Number* n) {
    if (!SkipSpace()) return false;
    // The number's characters first, whichever pieces they come in; what
    // the grammar leaves of them refuses the text, as the byte after a
    // number could never be one of them.
    number_.clear();
    for (;;) {
      if (!Have(1)) break;
      const char* run = p_;
      while (p_ < end_ && (IsDigit(*p_) || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' || *p_ == 'E')) ++p_;
      number_.append(run, p_);
      if (number_.size() > kNumberKept) return Fail();
      if (p_ < end_) break;
    }
    const char* start = number_.data();
    const char* end = start + number_.size();
    const char* q = start;
    const bool negative = q < end && *q == '-';
    if (negative) ++q;
    const char* digits = q;
    if (q == end || !IsDigit(*q)) return Fail();
    if (*q == '0') {
      ++q;
    } else {
      while (q < end && IsDigit(*q)) ++q;
    }
    const char* digitsEnd = q;
    bool real = false;
    if (q < end && *q == '.') {
      real = true;
      ++q;
      if (q == end || !IsDigit(*q)) return Fail();
      while (q < end && IsDigit(*q)) ++q;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
      real = true;
      ++q;
      if (q < end && (*q == '+' || *q == '-')) ++q;
      if (q == end || !IsDigit(*q)) return Fail();
      while (q < end && IsDigit(*q)) ++q;
    }
    if (q != end) return Fail();
    if (!real) {
      uint64_t magnitude = 0;
      auto [last, error] = std::from_chars(digits, digitsEnd, magnitude);
      if (error == std::errc() && last == digitsEnd) {
        constexpr uint64_t kSignedMax = uint64_t(INT64_MAX);
        if (negative && magnitude <= kSignedMax + 1) {
          n->kind = Number::kSigned;
          n->i = magnitude == kSignedMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
          return true;
        }
        if (!negative) {
          n->kind = magnitude <= kSignedMax ? Number::kSigned : Number::kUnsigned;
          n->i = static_cast<int64_t>(magnitude);
          n->u = magnitude;
          return true;
        }
      }
      // Past 64 bits: read as a real, as a document does.
    }
    n->kind = Number::kReal;
    auto [last, error] = std::from_chars(start, end, n->d);
    if (error == std::errc::result_out_of_range) {
      // As a document reads them: too small a real is 0, too large a
      // real is no number at all.
      const char* e = std::find_if(start, end, [](char c) { return c == 'e' || c == 'E'; });
      if (e == end || e + 1 == end || e[1] != '-') return Fail();
      n->d = negative ? -0.0 : 0.0;
      return true;
    }
    return error == std::errc() && last == end ? true : Fail();
  }

  // true, false or null; *isBool tells which kind, *value the flag.
  bool Word(bool* isBool, bool* value) {
    const char c = Peek();
    const char* word = c == 't' ? "true" : c == 'f' ? "false" : c == 'n' ? "null" : nullptr;
    if (!word) return Fail();
    const size_t n = std::strlen(word);
    if (!Have(n) || std::memcmp(p_, word, n) != 0) return Fail();
    p_ += n;
    *isBool = c != 'n';
    *value = c == 't';
    return true;
  }

  // Any value, read and dropped.
  bool Skip() {
    switch (Peek()) {
      case '{':
        return Object([this](std::string_view) { return Skip(); });
      case '[':
        return Array([this] { return Skip(); });
      case '"': {
        std::string none;
        return Text(&none, 0);
      }
      case 't':
      case 'f':
      case 'n': {
        bool isBool = false, value = false;
        return Word(&isBool, &value);
      }
      default: {
        Number n;
        return ReadNumber(&n);
      }
    }
  }

  // Typed reads of one member's value: a value of another kind is read
  // and dropped, and the field takes its fallback. TextOr appends to *out
  // (nothing for another kind).
  bool TextOr(std::string* out) {
    if (Peek() == '"') return Text(out);
    return Skip();
  }
  template <typename T>
  bool WholeOr(T* out, T fallback) {
    const char c = Peek();
    if (c != '-' && !IsDigit(c)) {
      *out = fallback;
      return Skip();
    }
    Number n;
    if (!ReadNumber(&n)) return false;
    bool fits = false;
    if constexpr (sizeof(T) == 4) {
      fits = n.Int32(out);
    } else {
      fits = n.Int64(out);
    }
    if (!fits) *out = fallback;
    return true;
  }
  bool FlagOr(bool* out) {
    const char c = Peek();
    if (c != 't' && c != 'f') {
      *out = false;
      return Skip();
    }
    bool isBool = false;
    return Word(&isBool, out);
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // At least n bytes from p_ on, taking further pieces as needed; false
  // when the text ends first (or after a failure). Bytes left of a piece
  // are copied before the next is asked for, which ends the last one's
  // life.
  bool Have(size_t n) { return size_t(end_ - p_) >= n || More(n); }
  [[gnu::noinline]] bool More(size_t n) {
    while (size_t(end_ - p_) < n) {
      if (ended_ || !ok_) return false;
      std::string_view piece;
      std::string rest(p_, end_);
      if (!next_(&piece)) {
        ended_ = true;
        carry_.swap(rest);
        p_ = carry_.data();
        end_ = p_ + carry_.size();
        return false;
      }
      if (rest.empty()) {
        p_ = piece.data();
        end_ = p_ + piece.size();
      } else {
        rest.append(piece);
        carry_.swap(rest);
        p_ = carry_.data();
        end_ = p_ + carry_.size();
      }
    }
    return true;
  }

  bool Enter() {
    if (depth_ + 1 >= kMaxDepth) return false;
    ++depth_;
    return true;
  }
  bool Leave() {
    --depth_;
    return true;
  }

  bool Hex4(uint32_t* out) {
    if (!Have(4)) return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
      else return false;
    }
    *out = v;
    return true;
  }

  static size_t Utf8(uint32_t cp, char* out) {
    if (cp <= 0x7F) {
      out[0] = static_cast<char>(cp);
      return 1;
    }
    if (cp <= 0x7FF) {
      out[0] = static_cast<char>(0xC0 | (cp >> 6));
      out[1] = static_cast<char>(0x80 | (cp & 0x3F));
      return 2;
    }
    if (cp <= 0xFFFF) {
      out[0] = static_cast<char>(0xE0 | (cp >> 12));
      out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out[2] = static_cast<char>(0x80 | (cp & 0x3F));
      return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
  }

  // White space and comments; false on a comment left open (or after a
  // failure). True at the end of the text.
  bool SkipSpace() {
    if (!ok_) return false;
    while (Have(1)) {
      const char c = *p_;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++p_;
        continue;
      }
      if (c != '/' || !Have(2)) break;
      if (p_[1] == '*') {
        p_ += 2;
        for (;;) {
          if (!Have(1)) return Fail();
          const void* star = std::memchr(p_, '*', size_t(end_ - p_));
          if (!star) {
            p_ = end_;
            continue;
          }
          p_ = static_cast<const char*>(star);
          if (!Have(2)) return Fail();
          if (p_[1] == '/') {
            p_ += 2;
            break;
          }
          ++p_;
        }
      } else if (p_[1] == '/') {
        p_ += 2;
        while (Have(1) && *p_ != '\n' && *p_ != '\r') ++p_;
      } else {
        break;
      }
    }
    return ok_;
  }

  static constexpr int kMaxDepth = 1000;
  // No key the reader looks for is longer.
  static constexpr size_t kKeyKept = 64;
  // A number's text past this is refused (a document would turn it into a
  // real, or refuse it, all the same).
  static constexpr size_t kNumberKept = 4096;
  const ReplyPieces& next_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::string carry_;
  bool ended_ = false;
  bool ok_ = true;
  int depth_ = 0;
  // One key buffer a nesting level: a member's key stays whole while its
  // value (which may hold objects of its own) is read.
  std::string keys_[kMaxDepth];
  std::string number_;
};

const std::unordered_map<std::string_view, const PadField*>& PadFieldsByKey() {
  static const auto* byKey = [] {
    auto* map = new std::unordered_map<std::string_view, const PadField*>;
    for (const PadField& f : kPadFields) map->emplace(f.key, &f);
    return map;
  }();
  return *byKey;
}

// The phones of a reply as they are read, packed: for each phone, the
// members it gave that the record takes, in the order given (a later one of
// the same key wins when they are unpacked), each as its field's place in
// kPadFields and its value: a text as its length (4 bytes) and bytes, the
// numbers and flags in their own bytes. A phone costs about its text's
// size, an empty one the place where it starts; records are made only once
// the whole reply has been read and taken.
struct PackedPhones {
  std::string bytes;
  std::vector<size_t> starts;

  size_t count() const { return starts.size(); }
  std::string_view phone(size_t i) const {
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
    return std::string_view(bytes).substr(starts[i], end - starts[i]);
  }
};

template <typename T>
void PutRaw(std::string* out, T value) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  out->append(raw, sizeof(T));
}

template <typename T>
T GetRaw(const char*& p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  p += sizeof(T);
  return value;
}

bool ReadPad(PullReader& in, std::string* packed) {
  const auto& byKey = PadFieldsByKey();
  return in.Object([&](std::string_view key) {
    auto it = byKey.find(key);
    if (it == byKey.end()) return in.Skip();
    const PadField& f = *it->second;
    packed->push_back(static_cast<char>(&f - kPadFields));
    switch (f.kind) {
      case PadField::kText: {
        const size_t at = packed->size();
        PutRaw<uint32_t>(packed, 0);
        if (!in.TextOr(packed)) return false;
        const size_t length = packed->size() - at - sizeof(uint32_t);
        if (length > UINT32_MAX) return in.Fail();
        const auto n = static_cast<uint32_t>(length);
        std::memcpy(packed->data() + at, &n, sizeof n);
        return true;
      }
      case PadField::kInt: {
        int32_t v = 0;
        if (!in.WholeOr(&v, f.fallback)) return false;
        PutRaw(packed, v);
        return true;
      }
      case PadField::kInt64: {
        int64_t v = 0;
        if (!in.WholeOr(&v, int64_t(0))) return false;
        PutRaw(packed, v);
        return true;
      }
      case PadField::kFlag: {
        bool v = false;
        if (!in.FlagOr(&v)) return false;
        packed->push_back(v ? 1 : 0);
        return true;
      }
    }
    return in.Fail();
  });
}

void UnpackPad(std::string_view packed, PadInfo* pad) {
  const char* p = packed.data();
  const char* end = p + packed.size();
  while (p < end) {
    const PadField& f = kPadFields[static_cast<unsigned char>(*p++)];
    switch (f.kind) {
      case PadField::kText: {
        const auto n = GetRaw<uint32_t>(p);
        (pad->*f.text).assign(p, n);
        p += n;
        break;
      }
      case PadField::kInt:
        pad->*f.int32 = GetRaw<int32_t>(p);
        break;
      case PadField::kInt64:
        pad->*f.int64 = GetRaw<int64_t>(p);
        break;
      case PadField::kFlag:
        pad->*f.flag = *p++ != 0;
        break;
    }
  }
}

// A group as it is read: its fields, and its phones as a range of the
// packed ones.
struct ReadGroupState {
  int64_t groupId = 0;
  GroupInfo info;
  size_t firstPhone = 0;
  size_t endPhone = 0;
};

class ListReader {
 public:
  ListReader(PullReader& in, PadListLimits limits) : in_(in), limits_(limits) {}

  bool Group(ReadGroupState* group) {
    return in_.Object([&](std::string_view key) {
      if (key == "groupId") return in_.WholeOr(&group->groupId, int64_t(0));
      if (key == "groupName") {
        group->info.groupName.clear();
        return in_.TextOr(&group->info.groupName);
      }
      if (key == "groupPadCount") return in_.WholeOr(&group->info.groupPadCount, int32_t(0));
      if (key == "defaultFlag") return in_.FlagOr(&group->info.defaultFlag);
      if (key == "notEnoughFlag") return in_.FlagOr(&group->info.notEnoughFlag);
      if (key != "userPads") return in_.Skip();
      // The last "userPads" holds, as in a document.
      group->firstPhone = group->endPhone = phones_.count();
      if (in_.Peek() != '[') return in_.Skip();
      const bool read = in_.Array([&] {
        if (in_.Peek() != '{') return in_.Skip();
        // Counted before anything of it is kept: past the bound the reply
        // is refused as it stands.
        if (phones_.count() >= limits_.phones) {
          tooMany_ = true;
          return in_.Fail();
        }
        phones_.starts.push_back(phones_.bytes.size());
        return ReadPad(in_, &phones_.bytes);
      });
      group->endPhone = phones_.count();
      return read;
    });
  }

  // "data": an array of groups.
  bool Groups(std::vector<ReadGroupState>* groups) {
    return in_.Array([&] {
      if (in_.Peek() != '{') return in_.Skip();
      if (groups->size() >= limits_.groups) {
        tooMany_ = true;
        return in_.Fail();
      }
      groups->emplace_back();
      return Group(&groups->back());
    });
  }

  bool tooMany() const { return tooMany_; }
  const PackedPhones& phones() const { return phones_; }

 private:
  PullReader& in_;
  PadListLimits limits_;
  PackedPhones phones_;
  bool tooMany_ = false;
};

}  // namespace

bool readPadListReply(const ReplyPieces& next, PadListReply* reply, HttpManager::ReplyEnvelope* envelope,
                      PadListLimits limits, bool* tooMany) {
  using Code = HttpManager::ReplyEnvelope::Code;
  *reply = PadListReply();
  *envelope = HttpManager::ReplyEnvelope();
  if (tooMany) *tooMany = false;
  PullReader in(next);
  ListReader list(in, limits);
  std::vector<ReadGroupState> groups;
  bool listed = false;
  const bool read = in.Object([&](std::string_view key) {
    if (key == "code") {
      const char c = in.Peek();
      if (c == 'n') {
        envelope->codeKind = Code::kAbsent;
        return in.Skip();
      }
      if (c != '-' && (c < '0' || c > '9')) {
        envelope->codeKind = Code::kOther;
        return in.Skip();
      }
      PullReader::Number n;
      if (!in.ReadNumber(&n)) return false;
      envelope->codeKind = n.Int32(&envelope->code) ? Code::kWhole : Code::kOther;
      return true;
    }
    if (key == "msg") {
      envelope->msg.clear();
      return in.TextOr(&envelope->msg);
    }
    if (key != "data") return in.Skip();
    // The last "data" holds; anything but an array lists no group.
    groups.clear();
    listed = in.Peek() == '[';
    if (!listed) return in.Skip();
    return list.Groups(&groups);
  });
  if (tooMany) *tooMany = list.tooMany();
  if (!read || !in.AtEnd()) return false;

  // Taken: the records are made now, from the packed phones.
  reply->listed = listed;
  CreateTimes createTimes;
  const PadInfo emptyPad = EmptyPad();
  const PackedPhones& phones = list.phones();
  reply->groups.reserve(groups.size());
  for (ReadGroupState& g : groups) {
    PadListReply::Group group;
    group.groupId = g.groupId;
    group.info = std::move(g.info);
    group.info.groupId = static_cast<int32_t>(g.groupId);
    group.pads.reserve(g.endPhone - g.firstPhone);
    for (size_t i = g.firstPhone; i < g.endPhone; ++i) {
      auto pad = std::make_shared<PadInfo>(emptyPad);
      UnpackPad(phones.phone(i), pad.get());
      pad->createTimeValue = createTimes(pad->createTime);
      pad->groupId = group.info.groupId;
      group.pads.push_back(std::move(pad));
    }
    reply->groups.push_back(std::move(group));
  }
  return true;
}

bool readPadListReply(const std::string& text, PadListReply* reply, HttpManager::ReplyEnvelope* envelope) {
  bool given = false;
  const ReplyPieces whole = [&](std::string_view* piece) {
    if (given) return false;
    given = true;
    *piece = text;
    return true;
  };
  return readPadListReply(whole, reply, envelope);
}

namespace {

// Writes only a changed value: an unchanged string is compared, not copied.
template <typename T>
void Update(T& field, const T& value) {
  if (field != value) field = value;
}

}  // namespace

void assignPadReplyFields(PadInfo& r, const PadInfo& f) {
  Update(r.padCode, f.padCode);
  Update(r.cvmStatus, f.cvmStatus);
  Update(r.deviceIp, f.deviceIp);
  Update(r.padIp, f.padIp);
  Update(r.screenshotLink, f.screenshotLink);
  Update(r.equipmentId, f.equipmentId);
  Update(r.userId, f.userId);
  Update(r.status, f.status);
  Update(r.padName, f.padName);
  Update(r.bootTime, f.bootTime);
  Update(r.cumulativeUseTime, f.cumulativeUseTime);
  Update(r.fileId, f.fileId);
  Update(r.lastBackupTime, f.lastBackupTime);
  Update(r.taskId, f.taskId);
  Update(r.taskType, f.taskType);
  Update(r.taskStatus, f.taskStatus);
  Update(r.taskContent, f.taskContent);
  Update(r.taskResult, f.taskResult);
  Update(r.maintainContent, f.maintainContent);
  Update(r.goodId, f.goodId);
  Update(r.goodName, f.goodName);
  Update(r.startupTime, f.startupTime);
  Update(r.startupErrorMsg, f.startupErrorMsg);
  Update(r.signExpirationTime, f.signExpirationTime);
  Update(r.signExpirationTimeTamp, f.signExpirationTimeTamp);
  Update(r.supplierType, f.supplierType);
  Update(r.androidVersionAvatar, f.androidVersionAvatar);
  Update(r.goodMonthName, f.goodMonthName);
  Update(r.goodConfigName, f.goodConfigName);
  Update(r.androidVersionAvatar2, f.androidVersionAvatar2);
  Update(r.androidVersionAvatar3, f.androidVersionAvatar3);
  Update(r.sort, f.sort);
  Update(r.configId, f.configId);
  Update(r.configCode, f.configCode);
  Update(r.androidVersion, f.androidVersion);
  Update(r.authorizedUserId, f.authorizedUserId);
  Update(r.authorizedExpirationTime, f.authorizedExpirationTime);
  Update(r.authorizedExpirationTimeTamp, f.authorizedExpirationTimeTamp);
  Update(r.dcName, f.dcName);
  Update(r.monthTransferSwitch, f.monthTransferSwitch);
  Update(r.changeConfig, f.changeConfig);
  Update(r.createTime, f.createTime);
  Update(r.waitMaintenance, f.waitMaintenance);
  Update(r.hasScheduledRebootTask, f.hasScheduledRebootTask);
  Update(r.authorizeType, f.authorizeType);
  Update(r.groupId, f.groupId);
  Update(r.createTimeValue, f.createTimeValue);
}

PadListPlan planPadListReply(PadListReply reply, int64_t now, int64_t userId) {
  PadListPlan plan;
  size_t listed = 0;
  for (const PadListReply::Group& g : reply.groups) listed += g.pads.size();
  plan.groupList.reserve(reply.groups.size());
  plan.allPads.reserve(listed + 1);
  plan.codeMap.reserve(listed);
  std::unordered_set<int32_t> seen;
  seen.reserve(listed);
  // Phones mostly share a few supplier types: each is read once in a run.
  const std::string* lastType = nullptr;
  int32_t lastTypeValue = 0;
  for (const PadListReply::Group& g : reply.groups) {
    plan.groupList.push_back(g.info.groupId);
    for (const auto& listed : g.pads) {
      const PadInfo& pad = *listed;
      if (!lastType || *lastType != pad.supplierType) {
        const int64_t type = parseLeadingInt(utf8ToWide(pad.supplierType));
        lastType = &pad.supplierType;
        lastTypeValue = static_cast<int32_t>(std::clamp<int64_t>(type, INT32_MIN, INT32_MAX));
      }
      // The first name of a type holds; later ones are not even copied.
      plan.deviceTypes.try_emplace(lastTypeValue, pad.goodMonthName);
      if (!pad.padCode.empty()) plan.codeMap[pad.padCode] = pad.equipmentId;
      if (!seen.insert(pad.equipmentId).second) continue;
      plan.allPads.push_back(pad.equipmentId);
      // Counted once per phone, also when it is listed in two groups.
      if (pad.userId == userId && pad.signExpirationTimeTamp > 0) {
        const int64_t left = pad.signExpirationTimeTamp - now;
        if (left > 0 && left < kExpiryWarnMs) ++plan.expiringCount;
      }
    }
  }
  plan.allPads.push_back(0);
  plan.reply = std::move(reply);
  return plan;
}

PadListApplied applyPadListPlan(PadListPlan& plan) {
  UserManager& users = UserManager::getInstance();
  auto& groupMap = users.getGroupMap();
  auto& padMap = users.getPadInfoMap();
  auto& controllers = users.getPadControlMap();

  PadListApplied applied;
  applied.expiringCount = plan.expiringCount;
  padMap.reserve(plan.allPads.size());
  for (PadListReply::Group& g : plan.reply.groups) {
    std::shared_ptr<GroupInfo>& group = groupMap[g.groupId];
    if (!group) group = std::make_shared<GroupInfo>();
    Update(group->groupId, g.info.groupId);
    Update(group->groupName, g.info.groupName);
    Update(group->groupPadCount, g.info.groupPadCount);
    Update(group->defaultFlag, g.info.defaultFlag);
    Update(group->notEnoughFlag, g.info.notEnoughFlag);

    for (const auto& listed : g.pads) {
      const PadInfo& pad = *listed;
      if (pad.hasScheduledRebootTask) ++applied.withRebootTask;
      std::shared_ptr<PadInfo>& record = padMap[pad.equipmentId];
      if (!record) {
        // A phone seen for the first time keeps the parsed object: its
        // client and session fields are at their defaults either way, and
        // nothing is made or copied while the lock is held.
        record = listed;
        ++applied.added;
        continue;
      }
      if (record->hasScheduledRebootTask != pad.hasScheduledRebootTask)
        applied.rebootTaskChanges.emplace_back(pad.equipmentId, pad.hasScheduledRebootTask);
      // The service replaced the phone: its session and keys belong to the
      // old one.
      if (!pad.padCode.empty() && !record->padCode.empty() && pad.padCode != record->padCode) {
        record->previousPadCode = record->padCode;
        record->sessionId.clear();
        if (record->supplierType == "5") {
          auto it = controllers.find(pad.equipmentId);
          if (it != controllers.end() && std::dynamic_pointer_cast<PadControl>(it->second))
            applied.clearCredentials.push_back(it->second);
          record->accessKey.clear();
          record->accessSecretKey.clear();
        }
      }
      assignPadReplyFields(*record, pad);
    }
  }
  // The placeholder: made once, then left as it is.
  std::shared_ptr<PadInfo>& placeholder = padMap[0];
  if (!placeholder) {
    placeholder = makePadInfo();
    placeholder->equipmentId = 0;
    // One character put in, not assigned from a literal (which trips a
    // false -Wrestrict warning of g++ 12 here).
    placeholder->supplierType.assign(1, '5');
    placeholder->status = 2;
  }
  // Swapped, not copied: the old contents leave with the plan, outside the
  // lock.
  users.getGroupList().swap(plan.groupList);
  users.getSelectedPadList().swap(plan.allPads);
  users.getPadCodeMap().swap(plan.codeMap);
  users.getDeviceTypeFilter().swap(plan.deviceTypes);
  return applied;
}
