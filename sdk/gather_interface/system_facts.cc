// Readers of the PC's facts over /proc, /sys and /etc (or a fixture tree).
#include "sdk/gather_interface/system_facts.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace gather_interface {

#ifndef VX_PRODUCT_NAME
#define VX_PRODUCT_NAME "Vantorix"
#endif
#ifndef VX_PRODUCT_VERSION
// ReadAppFacts pads this to four numbers, so a shorter version is fine here.
#define VX_PRODUCT_VERSION "1.0.0"
#endif

namespace {

const char kUnknown[] = "Unknown";

std::string Trim(const std::string& text) {
  const char* blanks = " \t\n\r\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Reads at most `limit` bytes and cuts off the rest without an error. When the file can't be
// opened, `out` keeps its old content.
bool ReadFile(const std::string& path, std::string& out, size_t limit = 1 << 20) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.clear();
  char buf[4096];
  // The last read usually comes up short and sets the stream's fail state, so the loop goes by the
  // byte count and not by the stream, or the tail of the file would be lost.
  while (out.size() < limit && in.read(buf, sizeof buf).gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
  }
  // Whole 4096-byte chunks can overshoot a limit that is not a multiple of 4096.
  if (out.size() > limit) out.resize(limit);
  return !in.bad();
}

// The file's text without surrounding white space; empty when unreadable.
std::string ReadText(const std::string& path) {
  std::string text;
  if (!ReadFile(path, text, 64 * 1024)) return "";
  return Trim(text);
}

// stat follows symbolic links, so a link whose target is gone counts as missing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder that can't be opened gives an empty list, the same as an empty folder.
std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  // readdir has no fixed order. Sorting makes results repeatable, but by bytes: "card10" comes
  // before "card2", so callers that need numeric order sort again.
  std::sort(names.begin(), names.end());
  return names;
}

// The last part of a link's target, as with "../../bus/pci/drivers/i915", which gives "i915".
// Empty when the path is no link.
std::string LinkName(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string target(buf, static_cast<size_t>(n));
  const size_t slash = target.find_last_of('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Leading decimal digits; 0 when there are none.
uint64_t LeadingNumber(const std::string& text) {
  uint64_t value = 0;
  for (char c : text) {
    // Stopping at the first other character drops units and fractions: "16384 kB" gives 16384 and
    // "2400.000" gives 2400.
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// Accepts an optional 0x prefix. On failure `value` may hold a partial result, so callers must
// test the return value first.
bool ParseHex(const std::string& text, uint64_t& value) {
  std::string t = Trim(text);
  if (StartsWith(t, "0x") || StartsWith(t, "0X")) t = t.substr(2);
  // Sixteen hex digits are the most that fit in 64 bits, so the loop below can't overflow.
  if (t.empty() || t.size() > 16) return false;
  value = 0;
  for (char c : t) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    value = value * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                                   ? c - '0'
                                                   : std::tolower(c) - 'a' + 10);
  }
  return true;
}

// "key : value" lines of /proc files, for the first block only.
std::map<std::string, std::string> FirstBlock(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (Trim(line).empty()) {
      // Blank lines before the first pair are skipped; the first one after it ends the block.
      if (!values.empty()) break;
      continue;
    }
    // Splitting at the first colon leaves later colons in the value.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // emplace keeps the earlier value when a key is repeated within the block.
    values.emplace(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return values;
}

// Takes the names from /proc first, then from the `uname` hook, and asks the running kernel only
// when the root is "/". A fixture tree therefore doesn't pick up the host's names.
void KernelNames(const FactSources& src, std::string& release, std::string& machine) {
  release = ReadText(src.Path("proc/sys/kernel/osrelease"));
  machine = ReadText(src.Path("proc/sys/kernel/arch"));
  if (!release.empty() && !machine.empty()) return;
  std::string r, m;
  if (src.uname) {
    src.uname(r, m);
  } else if (src.root == "/") {
    struct utsname u;
    if (::uname(&u) == 0) {
      r = u.release;
      m = u.machine;
    }
  }
  // Fills the gaps only: a name already read from /proc wins over the fallback.
  if (release.empty()) release = r;
  if (machine.empty()) machine = m;
}

// Matches whole names. Anything else, the empty string included, is kArchUnknown, which
// ReadOsFacts takes as a sign to try again.
int32_t ArchFromMachine(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return kArchX64;
  if (machine == "aarch64" || machine == "arm64") return kArchArm64;
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686" ||
      machine == "x86") {
    return kArchX86;
  }
  return kArchUnknown;
}

// Names of PCI vendors and devices: the system's pci.ids when there is one,
// else the vendors that make most graphics and network adapters.
class PciNames {
 public:
  explicit PciNames(const FactSources& src) {
    for (const char* rel : {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"}) {
      if (ReadFile(src.Path(rel), ids_, 8u << 20)) break;
      // A read that failed midway may have left part of the file, which must not be searched.
      ids_.clear();
    }
  }

  std::string Vendor(uint64_t vendor) const {
    // The system's list wins; the table below serves when the list is missing or lacks the vendor.
    // An unlisted id gives an empty string, which ReadGpuFacts shows as "Unknown".
    std::string name = Find(vendor, nullptr);
    if (!name.empty()) return name;
    switch (vendor) {
      case 0x8086: return "Intel Corporation";
      case 0x10de: return "NVIDIA Corporation";
      case 0x1002: return "Advanced Micro Devices, Inc. [AMD/ATI]";
      case 0x1022: return "Advanced Micro Devices, Inc. [AMD]";
      case 0x10ec: return "Realtek Semiconductor Co., Ltd.";
      case 0x14e4: return "Broadcom Inc. and subsidiaries";
      case 0x1af4: return "Red Hat, Inc.";
      case 0x15ad: return "VMware";
      case 0x1234: return "QEMU";
      case 0x80ee: return "InnoTek Systemberatung GmbH";
      case 0x1a03: return "ASPEED Technology, Inc.";
      default: return "";
    }
  }

  // There is no built-in table for devices, so without a pci.ids file this is empty and callers
  // must supply a fallback.
  std::string Device(uint64_t vendor, uint64_t device) const {
    return Find(vendor, &device);
  }

 private:
  // The vendor's line, or with `device` the device line inside its block.
  std::string Find(uint64_t vendor, const uint64_t* device) const {
    if (ids_.empty()) return "";
    char key[8];
    // pci.ids writes ids as four lower-case hex digits, so the search key is made in the same
    // form.
    std::snprintf(key, sizeof key, "%04llx", static_cast<unsigned long long>(vendor));
    std::istringstream in(ids_);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // The file is nested by tabs: no tab for a vendor, one for its devices, two for subsystems
      // of a device.
      if (line[0] != '\t') {
        // The next unindented line ends the wanted vendor's block. Going on would find the same
        // device id under another vendor.
        if (inside) return "";
        if (line.compare(0, 4, key) == 0 && line.size() > 6) {
          // The id takes the first four characters, so "8086  Intel Corporation" gives "Intel
          // Corporation".
          if (device == nullptr) return Trim(line.substr(4));
          inside = true;
        }
        continue;
      }
      // Skips devices of other vendors, lines too short to hold a name, and subsystem lines, whose
      // ids could otherwise be taken for a device id.
      if (!inside || line.size() < 7 || line[1] == '\t') continue;
      char dkey[8];
      std::snprintf(dkey, sizeof dkey, "%04llx", static_cast<unsigned long long>(*device));
      if (line.compare(1, 4, dkey) == 0) return Trim(line.substr(5));
    }
    return "";
  }

  std::string ids_;
};

// False when either file is missing or not a hex number, as for a device that is not on PCI.
// `vendor` may have been set even then.
bool ReadPciIds(const std::string& device_folder, uint64_t& vendor, uint64_t& device) {
  return ParseHex(ReadText(device_folder + "/vendor"), vendor) &&
         ParseHex(ReadText(device_folder + "/device"), device);
}

struct RouteInfo {
  bool gateway = false;
  // The largest value means that no route was seen, which lets the first real metric win the
  // std::min below.
  uint32_t metric = UINT32_MAX;
};

// IPv4 routes of the main table, by interface.
std::map<std::string, RouteInfo> Ipv4Routes(const FactSources& src) {
  std::map<std::string, RouteInfo> routes;
  std::string text;
  // Without the file the map is empty, and adapters keep their default metrics and no gateway.
  if (!ReadFile(src.Path("proc/net/route"), text)) return routes;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags_text, refcnt, use, metric_text;
    // Lines with fewer than seven columns are skipped.
    if (!(f >> iface >> dest >> gw >> flags_text >> refcnt >> use >> metric_text)) continue;
    uint64_t flags = 0;
    // The flags are hex: "0003" passes, "0201" does not. The test comes before the map access
    // below, so an interface with nothing but skipped routes gets no entry.
    if (!ParseHex(flags_text, flags) || !(flags & 0x1) || (flags & 0x200)) continue;
    RouteInfo& r = routes[iface];
    // An interface can have several routes; the lowest metric of them is kept.
    r.metric = std::min<uint32_t>(r.metric, static_cast<uint32_t>(LeadingNumber(metric_text)));
    // A default route with a next hop marks the interface as having a gateway. A default route
    // without one, as on a point-to-point link, does not.
    if (dest == "00000000" && gw != "00000000") r.gateway = true;
  }
  return routes;
}

// IPv6 routes by interface, without local, multicast and reject routes.
std::map<std::string, RouteInfo> Ipv6Routes(const FactSources& src) {
  std::map<std::string, RouteInfo> routes;
  std::string text;
  if (!ReadFile(src.Path("proc/net/ipv6_route"), text)) return routes;
  // The file writes addresses as 32 hex digits without colons, so this stands for the all-zero
  // address.
  const std::string zero(32, '0');
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string dest, dest_len, srcaddr, src_len, next_hop, metric_text, refcnt, use, flags_text,
        iface;
    if (!(f >> dest >> dest_len >> srcaddr >> src_len >> next_hop >> metric_text >> refcnt >> use >>
          flags_text >> iface)) {
      continue;
    }
    uint64_t flags = 0, metric = 0;
    // Unlike in the IPv4 table, the metric is hex here: "00000400" is 1024.
    if (!ParseHex(flags_text, flags) || !ParseHex(metric_text, metric)) continue;
    if (!(flags & 0x1) || (flags & 0x200) || (flags & 0x80000000u)) continue;
    // Multicast destinations begin with ff. Their routes say nothing about how the interface
    // reaches the network.
    if (StartsWith(dest, "ff")) continue;
    RouteInfo& r = routes[iface];
    r.metric = std::min<uint32_t>(r.metric, static_cast<uint32_t>(metric));
    // The prefix length must be zero as well, since the all-zero address alone doesn't make a
    // default route.
    if (dest == zero && dest_len == "00" && next_hop != zero) r.gateway = true;
  }
  return routes;
}

std::map<std::string, std::string> SystemIpv4Addresses() {
  std::map<std::string, std::string> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs lists an entry per address and leaves the address null for interfaces without
    // one, so the null test must come before the family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr) {
      continue;
    }
    // Keeps the first IPv4 address of an interface that has several.
    if (found.count(a->ifa_name)) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found[a->ifa_name] = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Whether the interface took its address from a DHCP lease that one of the
// usual clients (systemd-networkd, dhclient, NetworkManager) keeps.
bool HasDhcpLease(const FactSources& src, const std::string& name, const std::string& index) {
  // systemd-networkd names its lease files after the interface index, not the interface name.
  if (!index.empty() && Exists(src.Path("run/systemd/netif/leases/" + index))) return true;
  // The quotes are part of the search text, so "eth1" doesn't match a lease for "eth10".
  const std::string quoted = "interface \"" + name + "\"";
  for (const std::string& f : ListDir(src.Path("var/lib/dhcp"))) {
    if (f.size() < 7 || f.compare(f.size() - 7, 7, ".leases") != 0) continue;
    std::string text;
    if (ReadFile(src.Path("var/lib/dhcp/" + f), text) && text.find(quoted) != std::string::npos) {
      return true;
    }
  }
  const std::string suffix = "-" + name + ".lease";
  for (const std::string& f : ListDir(src.Path("var/lib/NetworkManager"))) {
    // Compares the end of the file name, so for eth0 any name that ends in "-eth0.lease" matches,
    // whatever connection it belongs to.
    if (f.size() > suffix.size() && f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

bool IsLoopbackServer(const std::string& address) {
  return StartsWith(address, "127.") || address == "::1";
}

// Name servers of a resolv.conf that are reached over the network.
bool HasRemoteNameServer(const std::string& path) {
  std::string text;
  if (!ReadFile(path, text)) return false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string word, address;
    // Needs the keyword and an address as the first two words, so comments and other options are
    // passed over. One remote server is enough.
    if (f >> word >> address && word == "nameserver" && !IsLoopbackServer(address)) return true;
  }
  return false;
}

// Translates the kernel's link type into the IANA numbers of AdapterIfType. Types not listed
// become kIfTypeOther.
int32_t IfTypeOf(const std::string& folder, uint64_t arphrd) {
  switch (arphrd) {
    case 772: return kIfTypeSoftwareLoopback;
    case 1:
      // The kernel reports type 1 for wired and most wireless adapters alike; the wireless folder
      // or the phy80211 entry tells them apart.
      return IsDir(folder + "/wireless") || Exists(folder + "/phy80211") ? kIfTypeWireless
                                                                         : kIfTypeEthernet;
    case 512: return kIfTypePpp;
    case 65534: return kIfTypePropVirtual;
    case 768:
    case 769:
    case 776:
    case 778:
    case 823: return kIfTypeTunnel;
    default: return kIfTypeOther;
  }
}

int32_t OperStatusOf(const std::string& state) {
  if (state == "up") return 1;
  if (state == "down") return 2;
  if (state == "testing") return 3;
  if (state == "dormant") return 5;
  if (state == "notpresent") return 6;
  if (state == "lowerlayerdown") return 7;
  // Other texts, and the empty text of an unreadable file, mean 4, the "unknown" state of
  // AdapterEntry.
  return 4;
}

// "00:1a:2b" gives the bytes 0x00, 0x1A, 0x2B. One bad part discards the whole address, so callers
// get no partial one; empty text gives an empty list.
std::vector<uint8_t> ParseMac(const std::string& text) {
  std::vector<uint8_t> bytes;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ':')) {
    uint64_t v = 0;
    if (!ParseHex(part, v) || v > 0xFF) return {};
    bytes.push_back(static_cast<uint8_t>(v));
  }
  return bytes;
}

}  // namespace

// `relative` must come without a leading slash. With the root "/tmp/tree", "etc/os-release"
// becomes "/tmp/tree/etc/os-release"; an empty root works like "/".
std::string FactSources::Path(const std::string& relative) const {
  if (root.empty() || root == "/") return "/" + relative;
  return root.back() == '/' ? root + relative : root + "/" + relative;
}

std::string MemoryTypeName(int32_t type) {
  // The position in the table is the SMBIOS type number: 26 is "DDR4". Entry 0 is null, so the
  // range test below must keep starting at 1.
  static const char* const kNames[] = {
      nullptr, "Other",  "Unknown", "DRAM",         "EDRAM",    "VRAM",     "SRAM",
      "RAM",   "ROM",    "FLASH",   "EEPROM",       "FEPROM",   "EPROM",    "CDRAM",
      "3DRAM", "SDRAM",  "SGRAM",   "RDRAM",        "DDR",      "DDR2",     "DDR2 FB-DIMM",
      "Reserved", "Reserved", "Reserved", "DDR3",   "FBD2",     "DDR4",     "LPDDR",
      "LPDDR2", "LPDDR3", "LPDDR4", "Logical non-volatile device", "HBM", "HBM2", "DDR5",
      "LPDDR5"};
  if (type >= 1 && type <= 35) return kNames[type];
  // A type beyond the table is given as its number, so 36 becomes "36".
  return std::to_string(type);
}

std::string CpuArchitectureText(int32_t arch) {
  switch (arch) {
    case kArchX86: return "x86";
    case kArchX64: return "x64";
    case kArchArm64: return "ARM64";
    default: return kUnknown;
  }
}

std::string OsArchitectureText(int32_t arch) {
  switch (arch) {
    case kArchX86: return "32-bit";
    case kArchX64: return "64-bit";
    default: return kUnknown;
  }
}

void ReadMachineFacts(const FactSources& src, SystemFacts& facts) {
  // Serial numbers and the system id are readable by root only; for
  // everybody else they stay empty.
  const std::string dmi = src.Path("sys/class/dmi/id/");
  facts.bios_serial = ReadText(dmi + "product_serial");
  facts.bios_version = ReadText(dmi + "bios_version");
  facts.board_maker = ReadText(dmi + "board_vendor");
  facts.board_model = ReadText(dmi + "board_name");
  facts.board_serial = ReadText(dmi + "board_serial");
  facts.board_version = ReadText(dmi + "board_version");
  facts.system_uuid = ReadText(dmi + "product_uuid");
}

void ReadCpuFacts(const FactSources& src, SystemFacts& facts) {
  std::string text;
  // The result is not checked: with no text the lookups below come out empty and the core count is
  // 0.
  ReadFile(src.Path("proc/cpuinfo"), text, 4u << 20);
  const auto first = FirstBlock(text);
  auto value = [&first](const char* key) {
    auto it = first.find(key);
    return it == first.end() ? std::string() : it->second;
  };
  facts.cpu_maker = value("vendor_id");
  facts.cpu_name = value("model name");
  if (first.count("cpu cores")) {
    facts.cpu_cores = static_cast<int32_t>(LeadingNumber(value("cpu cores")));
  } else {
    // Without a core count, every listed processor counts as one core.
    int32_t processors = 0;
    // Counts over the whole file, because `first` holds the first processor's block alone.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (StartsWith(line, "processor") && line.find(':') != std::string::npos) ++processors;
    }
    facts.cpu_cores = processors;
  }
  const std::string max_khz =
      ReadText(src.Path("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"));
  if (!max_khz.empty() && LeadingNumber(max_khz) > 0) {
    // The file is in kHz and the fact in MHz: "4700000" becomes "4700".
    facts.cpu_clock = std::to_string(LeadingNumber(max_khz) / 1000);
  } else if (!value("cpu MHz").empty()) {
    // The fallback is the current clock, with its fraction dropped. If neither source has a value,
    // the clock keeps what it had.
    facts.cpu_clock = std::to_string(LeadingNumber(value("cpu MHz")));
  }
  std::string release, machine;
  KernelNames(src, release, machine);
  facts.arch = ArchFromMachine(machine);
}

void ReadMemoryFacts(const FactSources& src, SystemFacts& facts) {
  // Memory devices (SMBIOS structure type 17), readable by root only.
  const std::string entries = src.Path("sys/firmware/dmi/entries/");
  std::vector<std::string> names;
  for (const std::string& n : ListDir(entries)) {
    if (StartsWith(n, "17-")) names.push_back(n);
  }
  // Sorts by the number after "17-", since by text "17-10" would come before "17-2". The module
  // lists then follow the numbering of the entries.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return LeadingNumber(a.substr(3)) < LeadingNumber(b.substr(3));
  });
  uint64_t total_kib = 0;
  bool modules = false;
  for (const std::string& n : names) {
    std::string raw;
    // The fixed fields read below end with the speed word at 0x15 and 0x16, so a shorter entry
    // can't be used.
    if (!ReadFile(entries + n + "/raw", raw, 4096) || raw.size() < 0x17) continue;
    const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
    const size_t len = b[1];
    // The second byte is the structure's own length. Later fields are tested against it, so it
    // must not reach past the bytes that were read.
    if (b[0] != 17 || len < 0x17 || len > raw.size()) continue;
    const uint32_t size = b[0x0C] | (b[0x0D] << 8);
    if (size == 0) continue;  // an empty slot
    uint64_t kib = 0;
    // 0x7FFF says that the size didn't fit in the word and stands in MiB in the 32-bit field at
    // 0x1C, without its top bit. A 32 GiB module has 32768 there, which makes 33554432 KiB.
    if (size == 0x7FFF && len >= 0x20) {
      kib = static_cast<uint64_t>(b[0x1C] | (b[0x1D] << 8) | (b[0x1E] << 16) |
                                  (static_cast<uint32_t>(b[0x1F] & 0x7F) << 24)) * 1024;
    } else if (size != 0xFFFF) {
      // The top bit selects the unit: set means KiB, clear means MiB. So 0x4000 is 16384 MiB, or
      // 16777216 KiB. The value 0xFFFF, an unknown size, skips this and adds 0.
      kib = (size & 0x8000) ? (size & 0x7FFF) : static_cast<uint64_t>(size) * 1024;
    }
    uint64_t speed = b[0x15] | (b[0x16] << 8);
    if (speed == 0xFFFF) {
      // 0xFFFF moves the speed to the 32-bit field at 0x54, which older, shorter structures don't
      // have; the speed is then 0.
      speed = len >= 0x58 ? (b[0x54] | (b[0x55] << 8) | (b[0x56] << 16) |
                             (static_cast<uint32_t>(b[0x57]) << 24))
                          : 0;
    }
    modules = true;
    total_kib += kib;
    // One push to each list per module keeps types and speeds in step by index.
    facts.memory_types.push_back(MemoryTypeName(b[0x12]));
    facts.memory_speeds.push_back(speed);
  }
  if (modules) {
    // One usable module is enough to prefer this sum over /proc/meminfo.
    facts.memory_mib = total_kib / 1024;
    return;
  }
  std::string text;
  ReadFile(src.Path("proc/meminfo"), text);
  const auto values = FirstBlock(text);
  auto it = values.find("MemTotal");
  // MemTotal is in KiB, so "16303428 kB" gives 15921 MiB. It leaves out what the kernel reserves,
  // so it is below the installed size, and the type and speed lists stay empty.
  if (it != values.end()) facts.memory_mib = LeadingNumber(it->second) / 1024;
}

void ReadDiskFacts(const FactSources& src, SystemFacts& facts) {
  // These are prefixes, so "md" leaves out md0 and "loop" leaves out loop12.
  static const char* const kSkipped[] = {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"};
  const std::string block = src.Path("sys/block/");
  for (const std::string& name : ListDir(block)) {
    if (std::any_of(std::begin(kSkipped), std::end(kSkipped),
                    [&name](const char* p) { return StartsWith(name, p); })) {
      continue;
    }
    const std::string folder = block + name;
    if (!Exists(folder + "/device")) continue;  // no drive behind it
    ++facts.disk_count;
    // The kernel gives the size in units of 512 bytes whatever the drive's own sector size.
    // 1953525168 units make 931 GiB; each disk is rounded down before it is added.
    facts.disk_gib += static_cast<int64_t>((LeadingNumber(ReadText(folder + "/size")) * 512) >> 30);
    const std::string removable = ReadText(folder + "/removable");
    // Types, vendors and models get one entry per disk, with a placeholder when nothing is known,
    // so that an index means the same disk in all three lists.
    facts.disk_types.push_back(removable.empty() ? kUnknown
                               : removable == "1" ? "Removable Media"
                                                  : "Fixed hard disk media");
    const std::string vendor = ReadText(folder + "/device/vendor");
    facts.disk_vendors.push_back(vendor.empty() ? kUnknown : vendor);
    std::string model;
    // "Unknown" stands for a file that can't be read; an empty model file gives an empty model.
    facts.disk_models.push_back(ReadFile(folder + "/device/model", model) ? Trim(model) : kUnknown);
    // The count was raised above, so this is the first disk kept, in name order. Its serial stands
    // for the machine even if it is empty.
    if (facts.disk_count == 1) facts.disk_serial = ReadText(folder + "/device/serial");
  }
}

void ReadGpuFacts(const FactSources& src, SystemFacts& facts) {
  const PciNames pci(src);
  const std::string drm = src.Path("sys/class/drm/");
  std::vector<std::string> cards;
  for (const std::string& n : ListDir(drm)) {
    // Keeps "card0" but not "card0-HDMI-A-1", which is an output of that card and belongs to
    // ReadMonitors.
    if (StartsWith(n, "card") && n.size() > 4 &&
        std::all_of(n.begin() + 4, n.end(), [](char c) { return std::isdigit(c) != 0; })) {
      cards.push_back(n);
    }
  }
  // Sorts by number, so that card2 comes before card10.
  std::sort(cards.begin(), cards.end(), [](const std::string& a, const std::string& b) {
    return LeadingNumber(a.substr(4)) < LeadingNumber(b.substr(4));
  });
  int32_t matched = 0;
  for (const std::string& card : cards) {
    const std::string device = drm + card + "/device";
    GpuRow row;
    uint64_t vendor = 0, id = 0;
    const bool pci_device = ReadPciIds(device, vendor, id);
    if (pci_device) {
      row.manufacturer = pci.Vendor(vendor);
      row.model = pci.Device(vendor, id);
      row.name = row.model;
    }
    const std::string driver = LinkName(device + "/driver");
    // A driver that publishes no version leaves this empty, and the row then says "Unknown".
    if (!driver.empty()) row.driver_version = ReadText(src.Path("sys/module/" + driver + "/version"));
    if (row.manufacturer.empty()) row.manufacturer = kUnknown;
    if (row.model.empty()) row.model = kUnknown;
    if (row.driver_version.empty()) row.driver_version = kUnknown;
    if (pci_device) {
      // A device we can name stands in for an adapter that could be probed;
      // there is no Direct3D here, so its level stays unknown.
      row.index = matched++;
      row.device_id = static_cast<int32_t>(id);
      // The file counts bytes, and the shift makes MiB: 8589934592 gives 8192. Without the file
      // the size is 0.
      row.memory_mib = LeadingNumber(ReadText(device + "/mem_info_vram_total")) >> 20;
      row.level = kUnknown;
      row.d3d11 = false;
    }
    // Cards that are not on PCI are added too; they keep the default index of GpuRow.
    facts.gpus.push_back(row);
  }
}

void ReadOsFacts(const FactSources& src, SystemFacts& facts) {
  std::string text;
  // The copy in /etc takes precedence, and the one in /usr/lib is the fallback.
  if (!ReadFile(src.Path("etc/os-release"), text)) ReadFile(src.Path("usr/lib/os-release"), text);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    // Strips one pair of matching quotes, so VERSION_ID="22.04" gives 22.04. The size test keeps a
    // lone quote from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "PRETTY_NAME") facts.os_name = value;
    if (key == "VERSION_ID") facts.os_version = value;
  }
  std::string release, machine;
  KernelNames(src, release, machine);
  facts.os_build = release;
  // ReadCpuFacts normally sets this first; the test keeps its result and fills it in when that
  // reader found nothing or has not run.
  if (facts.arch == kArchUnknown) facts.arch = ArchFromMachine(machine);
}

void ReadAppFacts(const FactSources& src, SystemFacts& facts) {
  std::string path = src.exe_path;
  if (path.empty()) {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // Without a path the reader stops here, and the product name and version stay unset as well.
    if (n <= 0) return;
    // readlink doesn't end the text with a null, so the length has to be passed.
    path.assign(buf, static_cast<size_t>(n));
  }
  facts.install_path = path;
  // Accepts both kinds of slash, so a Windows-style `exe_path` splits correctly too.
  const size_t slash = path.find_last_of("\\/");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  // Cuts at the last dot, so "client.bin" gives "client" and "tool.v2.bin" gives "tool.v2".
  facts.app_name = dot == std::string::npos ? name : name.substr(0, dot);
  facts.product_name = VX_PRODUCT_NAME;
  // Four numbers, as a file version has them.
  std::string version = VX_PRODUCT_VERSION;
  for (int parts = static_cast<int>(std::count(version.begin(), version.end(), '.')) + 1;
       parts < 4; ++parts) {
    version += ".0";
  }
  facts.version = version;
  struct stat st;
  struct tm local;
  // The install date is the program file's last modification, in local time. If the file can't be
  // examined, the date stays unset.
  if (::stat(path.c_str(), &st) == 0 && ::localtime_r(&st.st_mtime, &local) != nullptr) {
    char date[64];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    facts.install_date = date;
  }
}

std::vector<AdapterEntry> ReadAdapters(const FactSources& src) {
  const PciNames pci(src);
  const std::string net = src.Path("sys/class/net/");
  const auto v4 = Ipv4Routes(src);
  const auto v6 = Ipv6Routes(src);
  // The hook comes first, and the live system is asked only for the real root, so the adapters of
  // a fixture tree don't get the host's addresses.
  const auto addresses = src.ipv4_addresses ? src.ipv4_addresses()
                         : src.root == "/"  ? SystemIpv4Addresses()
                                            : std::map<std::string, std::string>();
  // With systemd-resolved, resolv.conf often names a local stub only; the second file then lists
  // the real servers.
  const bool remote_dns = HasRemoteNameServer(src.Path("etc/resolv.conf")) ||
                          HasRemoteNameServer(src.Path("run/systemd/resolve/resolv.conf"));
  std::vector<std::pair<uint64_t, AdapterEntry>> listed;
  for (const std::string& name : ListDir(net)) {
    const std::string folder = net + name;
    // This folder can hold plain files, such as bonding_masters, that are no adapters.
    if (!Exists(folder + "/type")) continue;
    AdapterEntry a;
    a.name = name;
    const std::string index = ReadText(folder + "/ifindex");
    a.if_type = IfTypeOf(folder, LeadingNumber(ReadText(folder + "/type")));
    a.oper_status = OperStatusOf(ReadText(folder + "/operstate"));
    // An address length of 0 means that the link has no hardware address. When the length is not
    // given at all, the address is tried anyway.
    if (LeadingNumber(ReadText(folder + "/addr_len")) > 0 || !Exists(folder + "/addr_len")) {
      a.hardware_address = ParseMac(ReadText(folder + "/address"));
    }
    a.physical = Exists(folder + "/device");
    uint64_t vendor = 0, device = 0;
    // A device that is not on PCI, such as a USB adapter, gets no description here and falls back
    // to its interface name.
    if (a.physical && ReadPciIds(folder + "/device", vendor, device)) {
      a.description = pci.Device(vendor, device);
    }
    if (a.description.empty()) a.description = name;
    auto ip = addresses.find(name);
    if (ip != addresses.end()) a.ipv4 = ip->second;
    if (auto r = v4.find(name); r != v4.end()) {
      // A gateway in either family counts, so the IPv6 block must add to this result and not
      // overwrite it. The metrics stay apart.
      a.has_gateway = a.has_gateway || r->second.gateway;
      a.ipv4_metric = r->second.metric;
    }
    if (auto r = v6.find(name); r != v6.end()) {
      a.has_gateway = a.has_gateway || r->second.gateway;
      a.ipv6_metric = r->second.metric;
    }
    a.dhcp_enabled = HasDhcpLease(src, name, index);
    // A link with name servers of its own says so; otherwise the system's
    // remote name servers are reached through the adapters with a gateway.
    std::string link;
    if (!index.empty() && ReadFile(src.Path("run/systemd/netif/links/" + index), link)) {
      std::istringstream in(link);
      std::string line;
      while (std::getline(in, line)) {
        if (StartsWith(line, "DNS=") && !Trim(line.substr(4)).empty()) a.has_dns = true;
      }
    }
    if (!a.has_dns) a.has_dns = remote_dns && a.has_gateway;
    // The index is kept beside the entry for the sort below, since AdapterEntry has no field for
    // it.
    listed.emplace_back(LeadingNumber(index), std::move(a));
  }
  // Turns name order into the kernel's index order. The sort is stable, so entries with the same
  // index, such as 0 for an unreadable one, stay in name order.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<AdapterEntry> adapters;
  for (auto& [index, a] : listed) adapters.push_back(std::move(a));
  return adapters;
}

std::vector<MonitorEntry> ReadMonitors(const FactSources& src) {
  std::vector<MonitorEntry> monitors;
  const std::string drm = src.Path("sys/class/drm/");
  for (const std::string& name : ListDir(drm)) {
    // Outputs are named after their card, as in "card0-HDMI-A-1"; the dash sets them apart from
    // the cards themselves.
    if (!StartsWith(name, "card") || name.find('-') == std::string::npos) continue;
    const std::string folder = drm + name;
    if (ReadText(folder + "/status") != "connected") continue;
    MonitorEntry m;
    const std::string enabled = ReadText(folder + "/enabled");
    // A driver without this file can't say that the output is off, so a connected monitor then
    // counts as active. BuildMonitorFacts takes the active entries only.
    m.active = enabled.empty() || enabled == "enabled";
    std::string edid;
    EdidInfo info;
    if (ReadFile(folder + "/edid", edid, 64 * 1024) && ParseEdid(edid, info)) {
      // The output's name serves as the instance, so two monitors of the same model get different
      // ids.
      m.device_id = MonitorDeviceId(info, name);
      m.description = info.name;
    }
    // Covers both an unreadable EDID, which leaves the id empty as well, and one without a product
    // name.
    if (m.description.empty()) m.description = "Generic PnP Monitor";
    // The output's preferred mode; the mode in use is known only to the
    // display server.
    std::string modes;
    ReadFile(folder + "/modes", modes, 64 * 1024);
    // Without a line break find returns npos, and substr then takes the whole text.
    const std::string first = Trim(modes.substr(0, modes.find('\n')));
    const size_t x = first.find('x');
    if (x != std::string::npos) {
      // "1920x1080" gives 1920 and 1080, and a suffix as in "1080i" is dropped. Without a mode
      // both stay 0, which means an unknown resolution.
      m.width = static_cast<int32_t>(LeadingNumber(first.substr(0, x)));
      m.height = static_cast<int32_t>(LeadingNumber(first.substr(x + 1)));
    }
    monitors.push_back(std::move(m));
  }
  return monitors;
}

void CollectNetworkFacts(const FactSources& src, NetworkFacts& facts) {
  BuildNetworkFacts(ReadAdapters(src), facts);
}

void CollectMonitorFacts(const FactSources& src, MonitorFacts& facts) {
  BuildMonitorFacts(ReadMonitors(src), facts);
}

// Fills one SystemFacts from all readers. Missing sources are not reported; their fields keep what
// they held. Several readers append to lists or add to counters, so `facts` must be a fresh
// object: a second run on the same one would count its disks and GPUs twice.
void CollectSystemFacts(const FactSources& src, SystemFacts& facts) {
  ReadMachineFacts(src, facts);
  // Runs before ReadOsFacts, which looks for the architecture only if this leaves it unknown.
  ReadCpuFacts(src, facts);
  ReadMemoryFacts(src, facts);
  ReadDiskFacts(src, facts);
  ReadGpuFacts(src, facts);
  CollectNetworkFacts(src, facts.network);
  ReadOsFacts(src, facts);
  CollectMonitorFacts(src, facts.monitors);
  ReadAppFacts(src, facts);
}

// Copies the facts into two messages: `r` gets the full record, `s` a shorter summary with its
// sizes as text. The GPU lists of both are appended to, so the messages must come in empty.
void BuildSysInfo(const SystemFacts& f, gate_interface::SimpleSysInfo& s,
                  gate_interface::MessageCollectSysInfo& r) {
  r.bios_serial = f.bios_serial;
  r.motherboard_serial = f.board_serial;
  r.disk_serial = f.disk_serial;
  const NetworkFacts& n = f.network;
  // `primary` is also 0 when no adapter scored, so the first listed adapter's address is used
  // then. The bounds test covers an empty list.
  if (n.count > 0 && n.primary >= 0 && n.primary < static_cast<int64_t>(n.mac_addresses.size())) {
    r.mac_address = n.mac_addresses[static_cast<size_t>(n.primary)];
  }
  r.system_uuid = f.system_uuid;
  r.cpu_manufacturer = f.cpu_maker;
  r.cpu_name = f.cpu_name;
  r.cpu_cores = f.cpu_cores;
  r.cpu_max_frequency = f.cpu_clock;
  r.cpu_architecture = CpuArchitectureText(f.arch);
  r.total_memory = f.memory_mib;
  r.memory_type = f.memory_types;
  r.memory_speed = f.memory_speeds;
  r.disk_count = f.disk_count;
  r.total_storage = f.disk_gib;
  r.disk_types = f.disk_types;
  r.disk_vendors = f.disk_vendors;
  r.disk_models = f.disk_models;
  // Counts all cards, while the summary lists just those with an index of 0 or more. The two can
  // therefore differ in length.
  r.gpu_count = static_cast<int32_t>(f.gpus.size());
  for (const GpuRow& g : f.gpus) {
    r.gpu_manufacturers.push_back(g.manufacturer);
    r.gpu_models.push_back(g.model);
    r.gpu_memory.push_back(g.memory_mib);
    r.gpu_driver_versions.push_back(g.driver_version);
    r.gpu_device_id.push_back(g.device_id);
    r.gpu_index.push_back(g.index);
    r.gpu_3D_version.push_back(g.d3d11 ? "D3D11" : "D3D9");
    r.gpu_3D_version_level.push_back(g.level);
    // Must stay between the two groups of pushes: rows without a valid index belong in `r` but not
    // in `s`.
    if (g.index < 0) continue;
    s.gpuManufacturer.push_back(g.manufacturer);
    s.gpuModel.push_back(g.model);
    // The summary carries the unit in the text, so 8192 MiB becomes "8192M", where the record
    // above keeps the plain number.
    s.gpuMemory.push_back(std::to_string(g.memory_mib) + "M");
    s.gpuDriverVersion.push_back(g.driver_version);
    s.gpuIndex.push_back(g.index);
    s.gpuD3DVersion.push_back(g.d3d11 ? "D3D11" : "D3D9");
    s.gpuD3DVersionLevel.push_back(g.level);
  }
  r.motherboard_manufacturer = f.board_maker;
  r.motherboard_model = f.board_model;
  r.motherboard_version = f.board_version;
  r.bios_version = f.bios_version;
  for (const auto& [w, h] : f.monitors.resolutions) r.display_resolutions.push_back({w, h});
  r.display_manufacturers = f.monitors.makers;
  r.display_models = f.monitors.models;
  r.os_name = f.os_name;
  r.os_version = f.os_version;
  r.os_build = f.os_build;
  r.os_architecture = OsArchitectureText(f.arch);
  r.app_name = f.app_name;
  r.product_name = f.product_name;
  r.version = f.version;
  r.install_path = f.install_path;
  r.install_date = f.install_date;
  r.network_adapter_count = n.count;
  r.adapter_types = n.types;
  r.adapter_names = n.names;
  r.adapter_mac_addresses = n.mac_addresses;
  r.ip_address = n.ip_addresses;
  r.connection_type = n.states;

  s.osName = f.os_name;
  s.osVersion = f.os_version;
  s.osBuild = f.os_build;
  // Taken from `r`, so this part has to come after the record is filled. The same holds for the
  // CPU architecture below.
  s.osArchitecture = r.os_architecture;
  s.cpuName = f.cpu_name;
  s.cpuArchitecture = r.cpu_architecture;
  s.cpuCores = f.cpu_cores;
  s.cpuMaxFrequency = f.cpu_clock;
  s.memoryTotal = std::to_string(f.memory_mib) + "M";
  s.diskTotal = std::to_string(f.disk_gib) + "G";
  s.productName = f.product_name;
  s.productVersion = f.version;
}

}  // namespace gather_interface
