// Judging network adapters and monitors.
#include "sdk/gather_interface/network_monitor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>

namespace gather_interface {

namespace {

// Goes through unsigned char because std::tolower is undefined for negative values, which a plain
// char can hold for bytes of UTF-8 text. The parameter is a copy, so the caller's string stays as
// it was.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Erases in place and searches on from the cut, so a word formed by joining text from before the
// cut is left alone: removing "LCD" from "LLCDCD" leaves "LCD". An empty word must return early,
// since find would match it at every position and the loop would never end.
void RemoveAll(std::string& text, const std::string& word) {
  if (word.empty()) return;
  for (size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos)) {
    text.erase(pos, word.size());
  }
}

std::string Strip(const std::string& text) {
  const char* blanks = " \t\n\r";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Gives six pairs whatever the length: missing bytes read as 00 and bytes past the sixth are
// dropped, so {0x0A, 0x1B} becomes "0A:1B:00:00:00:00". An empty address stays "".
std::string MacText(const std::vector<uint8_t>& address) {
  if (address.empty()) return "";
  uint8_t b[6] = {0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < 6 && i < address.size(); ++i) b[i] = address[i];
  // 17 characters of text plus the terminator.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4],
                b[5]);
  return text;
}

}  // namespace

// Tests run in order: the physical flag, words in the description, then the hardware address. The
// address is examined only when a description is present and none of the words matched.
bool IsVirtualAdapter(const AdapterEntry& adapter) {
  if (!adapter.physical) return true;
  if (!adapter.description.empty()) {
    // Compared with the lowercased description, so new entries must be in lower case. They match
    // anywhere in the text, even inside a longer word, so a very short entry can catch ordinary
    // adapter names.
    static const char* const kWords[] = {
        "virtual",     "vmware",          "virtualbox",        "hyper-v",        "vpn",
        "tap-",        "tunnel",          "bluetooth",         "teredo",         "microsoft wi-fi",
        "microsoft virtual", "microsoft kernel", "wan miniport", "ppp",          "ras",
        "ndis",        "loopback",        "microsoft isatap"};
    const std::string lower = Lower(adapter.description);
    for (const char* word : kWords) {
      if (lower.find(word) != std::string::npos) return true;
    }
  } else {
    return false;
  }
  const std::vector<uint8_t>& a = adapter.hardware_address;
  // The prefix test reads three bytes and the zero test is meant for a full MAC, so other address
  // lengths decide nothing.
  if (a.size() == 6) {
    static const uint8_t kPrefixes[][3] = {{0x00, 0x50, 0x56}, {0x00, 0x0C, 0x29},
                                           {0x00, 0x1C, 0x42}, {0x00, 0x03, 0xFF},
                                           {0x00, 0x15, 0x5D}, {0x08, 0x00, 0x27},
                                           {0x02, 0x50, 0xF2}};
    for (const auto& p : kPrefixes) {
      if (a[0] == p[0] && a[1] == p[1] && a[2] == p[2]) return true;
    }
    if (std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; })) return true;
  }
  return false;
}

// A status without a text is kept as its decimal number, so 6 becomes "6" and isn't lost.
std::string OperStatusText(int32_t status) {
  switch (status) {
    case 1: return "已连接";
    case 2: return "已断开";
    case 3: return "测试中";
    case 4: return "未知";
    default: return std::to_string(status);
  }
}

std::string AdapterTypeText(int32_t if_type) {
  switch (if_type) {
    case kIfTypeEthernet: return "以太网";
    case kIfTypePpp: return "拨号连接";
    case kIfTypePropVirtual: return "专有虚拟或内部接口";
    case kIfTypeWireless: return "无线网卡";
    case kIfTypeTunnel: return "隧道适配器";
    default: return std::to_string(if_type);
  }
}

// Adds independent points, 180 at most; BuildNetworkFacts picks the highest as primary. A physical
// adapter with a gateway, status 1, DHCP, DNS and a best metric of 25 gets 50 + 30 + 20 + 40 + 20
// + 10 = 170.
int32_t AdapterScore(const AdapterEntry& adapter) {
  int32_t score = 0;
  if (adapter.has_gateway) score += 50;
  if (adapter.oper_status == 1) score += 30;
  if (adapter.dhcp_enabled) score += 20;
  if (!IsVirtualAdapter(adapter)) score += 40;
  // The better of the two protocols counts, so a high metric on one doesn't hide a low one on the
  // other.
  const uint32_t metric = std::min(adapter.ipv4_metric, adapter.ipv6_metric);
  if (metric < 10) {
    score += 30;
  } else if (metric < 50) {
    score += 20;
  } else if (metric < 100) {
    score += 10;
  }
  if (adapter.has_dns) score += 10;
  return score;
}

void BuildNetworkFacts(const std::vector<AdapterEntry>& adapters, NetworkFacts& facts) {
  int32_t best = 0;
  for (const AdapterEntry& a : adapters) {
    if (a.if_type == kIfTypeSoftwareLoopback) continue;
    // Taken before the increment and after the loopback skip, so it is the adapter's position in
    // the parallel lists. That needs count to match the list lengths on entry, and each list to
    // get exactly one element per adapter.
    const int64_t index = facts.count;
    ++facts.count;
    facts.names.push_back(a.description);
    facts.types.push_back(AdapterTypeText(a.if_type));
    facts.states.push_back(OperStatusText(a.oper_status));
    facts.mac_addresses.push_back(MacText(a.hardware_address));
    facts.ip_addresses.push_back(a.ipv4);
    const int32_t score = AdapterScore(a);
    facts.scores.push_back(score);
    // Strictly greater, so the first of equal scores stays primary. If every adapter scores 0,
    // primary keeps the value the caller passed in.
    if (score > best) {
      best = score;
      facts.primary = index;
    }
  }
}

void BuildMonitorFacts(const std::vector<MonitorEntry>& monitors, MonitorFacts& facts) {
  for (const MonitorEntry& m : monitors) {
    // Skipped before anything is appended, so makers, models and resolutions keep the same index
    // for one monitor.
    if (!m.active) continue;
    std::string maker, model;
    MonitorMakerAndModel(m.device_id, m.description, maker, model);
    facts.makers.push_back(maker);
    facts.models.push_back(model);
    facts.resolutions.emplace_back(m.width, m.height);
  }
}

std::string MonitorMakerName(const std::string& code) {
  static std::once_flag once;
  static std::map<std::string, std::string>* table = nullptr;
  std::call_once(once, [] {
    // Never deleted, so lookups by threads still running while the process exits don't touch a
    // destroyed map.
    table = new std::map<std::string, std::string>{
        {"LEN", "Lenovo"},       {"SNY", "Sony"},        {"DEL", "Dell"},
        {"NEC", "NEC"},          {"SAM", "Samsung"},     {"EIZ", "EIZO"},
        {"LGD", "LG Display"},   {"APL", "Apple"},       {"SDC", "Samsung Display"},
        {"MSI", "Micro-Star"},   {"AUO", "AU Optronics"}, {"CMI", "CMI"},
        {"CMO", "Chi Mei"},      {"INL", "InnoLux"},     {"SEC", "Samsung Electronics"},
        {"BOC", "BOE"},          {"CPT", "Chunghwa"},    {"CSO", "CSOT"},
        {"HWP", "Hewlett-Packard"}, {"HSD", "HannStar"}, {"ACI", "ASUS"},
        {"TOS", "Toshiba"},      {"ACR", "Acer"},        {"HIT", "Hitachi"},
        {"GSM", "LG"},           {"PAN", "Panasonic"},   {"BNQ", "BenQ"},
        {"MIT", "Mitsubishi"},   {"VSC", "ViewSonic"},   {"IIY", "Iiyama"},
        {"IVM", "Iiyama"},       {"XMI", "Xiaomi"},      {"PGS", "Philips"}};
  });
  // Tries the code as given, then in upper case; an unknown code comes back unchanged, so the
  // caller still has something to show.
  auto it = table->find(code);
  if (it != table->end()) return it->second;
  it = table->find(Upper(code));
  if (it != table->end()) return it->second;
  return code;
}

// "Dell U2720Q Monitor" gives maker "Dell" and model "U2720Q". Without a known maker, `maker` is
// left untouched, so the caller clears it first.
void ParseMonitorName(const std::string& description, std::string& maker, std::string& model) {
  static const std::pair<const char*, const char*> kMakers[] = {
      {"Lenovo", "Lenovo"},       {"Dell", "Dell"},           {"Samsung", "Samsung"},
      {"LG", "LG"},               {"HP", "Hewlett-Packard"},  {"Hewlett", "Hewlett-Packard"},
      {"ASUS", "ASUS"},           {"Acer", "Acer"},           {"BenQ", "BenQ"},
      {"ViewSonic", "ViewSonic"}, {"Philips", "Philips"},     {"Sony", "Sony"},
      {"NEC", "NEC"},             {"EIZO", "EIZO"},           {"Apple", "Apple"},
      {"MSI", "Micro-Star"},      {"Toshiba", "Toshiba"},     {"Sharp", "Sharp"},
      {"Hitachi", "Hitachi"},     {"Panasonic", "Panasonic"}, {"Mitsubishi", "Mitsubishi"},
      {"Iiyama", "Iiyama"}};
  static const char* const kNoise[] = {"Monitor", "Display", "Screen", "LCD",  "LED",   "PLS",
                                       "IPS",     "TN",      "VA",     "OLED", "QLED",  "HD",
                                       "FHD",     "QHD",     "UHD",    "4K",   "8K",    "Wide",
                                       "Ultra",   "Pro",     "Plus",   "Series"};
  std::string rest = description;
  // The first key in table order wins, not the first in the text, and case matters. Only that key
  // is cut from the rest.
  for (const auto& [key, name] : kMakers) {
    if (rest.find(key) == std::string::npos) continue;
    maker = name;
    RemoveAll(rest, key);
    break;
  }
  rest = Strip(rest);
  for (const char* word : kNoise) RemoveAll(rest, word);
  rest = Strip(rest);
  // Under three characters is too little for a model: "LG Monitor" strips down to nothing, so the
  // whole description is used.
  model = rest.size() < 3 ? description : rest;
}

// The device id comes first: "MONITOR\DEL40F3\1" has the middle part "DEL40F3", giving "Dell" and
// "40F3". The description is parsed only if the id lacks two backslashes or its middle part has
// fewer than three characters.
void MonitorMakerAndModel(const std::string& device_id, const std::string& description,
                          std::string& maker, std::string& model) {
  maker.clear();
  model.clear();
  if (!device_id.empty()) {
    const size_t first = device_id.find('\\');
    if (first != std::string::npos) {
      const size_t next = device_id.find('\\', first + 1);
      if (next != std::string::npos) {
        const std::string hardware_id = device_id.substr(first + 1, next - first - 1);
        if (hardware_id.size() > 2) {
          maker = MonitorMakerName(hardware_id.substr(0, 3));
          model = hardware_id.size() == 3 ? hardware_id : hardware_id.substr(3);
        }
      }
    }
  }
  if (maker.empty() && !description.empty()) ParseMonitorName(description, maker, model);
  if (model.empty() && !description.empty()) model = description;
}

bool ParseEdid(const std::string& bytes, EdidInfo& info) {
  static const unsigned char kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  // Checked before any indexing; the furthest byte read below is 125.
  if (bytes.size() < 128) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (!std::equal(kHeader, kHeader + 8, b)) return false;
  // Big-endian, three letters of five bits with 1 for 'A': bytes 10 AC hold 4, 5, 12, which is
  // "DEL". A value outside 1 to 26 fails the parse and may leave maker_code partly filled.
  const unsigned id = (static_cast<unsigned>(b[8]) << 8) | b[9];
  info.maker_code.clear();
  for (int shift : {10, 5, 0}) {
    const unsigned letter = (id >> shift) & 0x1F;
    if (letter < 1 || letter > 26) return false;
    info.maker_code.push_back(static_cast<char>('A' + letter - 1));
  }
  // Little-endian, unlike the maker id: bytes F3 40 give 0x40F3.
  info.product_code = static_cast<uint16_t>(b[10] | (b[11] << 8));
  info.name.clear();
  // Four 18-byte descriptors start at 54, 72, 90 and 108. Two leading zero bytes tell a display
  // descriptor from a timing, and tag 0xFC marks the monitor name: up to 13 characters, ended by a
  // line feed if shorter.
  for (int d = 54; d <= 108; d += 18) {
    if (b[d] != 0 || b[d + 1] != 0 || b[d + 3] != 0xFC) continue;
    std::string name;
    for (int i = d + 5; i < d + 18 && b[i] != 0x0A; ++i) name.push_back(static_cast<char>(b[i]));
    info.name = Strip(name);
    break;
  }
  return true;
}

// Builds the shape MonitorMakerAndModel takes apart. The code is padded to four hex digits, so
// 0x0A1 becomes "00A1".
std::string MonitorDeviceId(const EdidInfo& info, const std::string& instance) {
  char code[8];
  std::snprintf(code, sizeof code, "%04X", info.product_code);
  return "MONITOR\\" + info.maker_code + code + "\\" + instance;
}

}  // namespace gather_interface
