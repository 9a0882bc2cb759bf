// Network adapters and monitors: the two collectors of "SystemCollector"
// that judge what they find. The adapter and monitor entries are read from
// the system elsewhere (system_facts.h); everything here is pure logic.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace gather_interface {

// One entry per listed adapter in each list, in the system's adapter order.
struct NetworkFacts {
  int32_t count = 0;  // the software loopback is left out
  std::vector<std::string> names;
  std::vector<std::string> mac_addresses;  // "AA:BB:CC:DD:EE:FF" or empty
  std::vector<std::string> ip_addresses;   // first IPv4 address or empty
  std::vector<std::string> types;
  std::vector<std::string> states;
  std::vector<int32_t> scores;
  int64_t primary = 0;  // 0 when no adapter scores above 0
};

// One entry per active monitor, in enumeration order.
struct MonitorFacts {
  std::vector<std::string> makers;
  std::vector<std::string> models;
  std::vector<std::pair<int32_t, int32_t>> resolutions;  // (0, 0) when unknown
};

// Interface types as the adapter list reports them (IANA ifType numbers).
enum AdapterIfType : int32_t {
  kIfTypeOther = 1,
  kIfTypeEthernet = 6,
  kIfTypePpp = 23,
  kIfTypeSoftwareLoopback = 24,
  kIfTypePropVirtual = 53,
  kIfTypeWireless = 71,
  kIfTypeTunnel = 131,
};

// One network adapter as the system lists it.
struct AdapterEntry {
  std::string name;         // interface name
  std::string description;  // what the adapter calls itself
  int32_t if_type = kIfTypeOther;
  int32_t oper_status = 4;  // 1 up, 2 down, 3 testing, 4 unknown, ...
  std::vector<uint8_t> hardware_address;
  std::string ipv4;  // first IPv4 unicast address, dotted, or empty
  bool has_gateway = false;
  bool dhcp_enabled = false;
  bool has_dns = false;
  uint32_t ipv4_metric = UINT32_MAX;
  uint32_t ipv6_metric = UINT32_MAX;
  // Backed by a device of its own. An adapter that no hardware stands
  // behind (bridges, veth pairs, tun devices) is virtual whatever its name.
  bool physical = true;
};

// One display output with a monitor attached.
struct MonitorEntry {
  std::string device_id;    // "MONITOR\<hardware id>\<instance>"
  std::string description;  // the monitor's own name, or a generic one
  bool active = false;
  int32_t width = 0;
  int32_t height = 0;
};

bool IsVirtualAdapter(const AdapterEntry& adapter);
std::string OperStatusText(int32_t status);
std::string AdapterTypeText(int32_t if_type);
int32_t AdapterScore(const AdapterEntry& adapter);

// Fills `facts` from the adapter list (software loopback left out) and picks
// the primary adapter: the first one with the highest score above 0.
void BuildNetworkFacts(const std::vector<AdapterEntry>& adapters, NetworkFacts& facts);
// Fills `facts` from the active entries.
void BuildMonitorFacts(const std::vector<MonitorEntry>& monitors, MonitorFacts& facts);

void MonitorMakerAndModel(const std::string& device_id, const std::string& description,
                          std::string& maker, std::string& model);
std::string MonitorMakerName(const std::string& code);
void ParseMonitorName(const std::string& description, std::string& maker, std::string& model);

// What a monitor's EDID block tells about it.
struct EdidInfo {
  std::string maker_code;     // three-letter PNP id
  uint16_t product_code = 0;  // as stored, little-endian
  std::string name;           // display product name descriptor, or empty
};
// False unless the bytes hold a base EDID block with the fixed header.
bool ParseEdid(const std::string& bytes, EdidInfo& info);
// "MONITOR\<PNP id><product code as 4 upper-case hex digits>\<instance>".
std::string MonitorDeviceId(const EdidInfo& info, const std::string& instance);

}  // namespace gather_interface
