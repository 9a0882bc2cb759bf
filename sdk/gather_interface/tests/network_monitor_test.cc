// Adapter scoring and monitor naming.
#include "sdk/gather_interface/network_monitor.h"

#include <gtest/gtest.h>

namespace gather_interface {
namespace {

// A connected card with address, gateway and DNS. Its metric of 25 is worse than the 5 of
// VmwareAdapter(), so the metric alone would pick the wrong adapter.
AdapterEntry Ethernet() {
  AdapterEntry a;
  a.name = "eth0";
  a.description = "Intel(R) Ethernet Connection I219-LM";
  a.if_type = kIfTypeEthernet;
  a.oper_status = 1;
  a.hardware_address = {0x8C, 0x16, 0x45, 0xAA, 0xBB, 0xCC};
  a.ipv4 = "192.168.1.23";
  a.has_gateway = true;
  a.dhcp_enabled = true;
  a.has_dns = true;
  a.ipv4_metric = 25;
  return a;
}

// Connected and with the better metric, but without address, gateway or DNS server.
AdapterEntry VmwareAdapter() {
  AdapterEntry a;
  a.name = "vmnet8";
  a.description = "VMware Virtual Ethernet Adapter for VMnet8";
  a.if_type = kIfTypeEthernet;
  a.oper_status = 1;
  a.hardware_address = {0x00, 0x50, 0x56, 0xC0, 0x00, 0x08};
  a.dhcp_enabled = true;
  a.ipv4_metric = 5;
  return a;
}

TEST(AdapterScore, EthernetWithGatewayBeatsVirtualAdapterListedFirst) {
  EXPECT_EQ(AdapterScore(Ethernet()), 50 + 30 + 20 + 40 + 20 + 10);
  // The last 30 is for the metric of 5. The metric of 25 above earns 20, yet the totals are 80
  // against 170.
  EXPECT_EQ(AdapterScore(VmwareAdapter()), 30 + 20 + 30);
  NetworkFacts facts;
  // The virtual adapter goes first, so a primary of 1 shows that the score decides and not the
  // position. The lists in facts share one index.
  BuildNetworkFacts({VmwareAdapter(), Ethernet()}, facts);
  EXPECT_EQ(facts.count, 2);
  EXPECT_EQ(facts.scores, (std::vector<int32_t>{80, 170}));
  EXPECT_EQ(facts.primary, 1);
  EXPECT_EQ(facts.mac_addresses[1], "8C:16:45:AA:BB:CC");
  EXPECT_EQ(facts.types[1], "以太网");
  EXPECT_EQ(facts.states[1], "已连接");
}

// The lower of the two metrics counts: below 10 gives 30 points, 10 to 49 gives 20, 50 to 99 gives
// 10, and 100 or more gives none. UINT32_MAX has to compare as the largest value; as a signed
// number it would be -1 and win.
TEST(AdapterScore, MetricBandsUseTheLowerMetricComparedUnsigned) {
  struct Case {
    uint32_t v4, v6;
    int32_t points;
  } cases[] = {{9, UINT32_MAX, 30}, {10, UINT32_MAX, 20}, {UINT32_MAX, 49, 20}, {50, 60, 10},
               {99, 100, 10},       {100, 100, 0},        {UINT32_MAX, UINT32_MAX, 0}};
  for (const Case& c : cases) {
    AdapterEntry a;
    a.description = "x";
    a.physical = false;  // no points but the metric's
    a.ipv4_metric = c.v4;
    a.ipv6_metric = c.v6;
    EXPECT_EQ(AdapterScore(a), c.points) << c.v4 << " " << c.v6;
  }
}

TEST(AdapterScore, TiesKeepTheEarlierAdapterAndLoopbackIsLeftOut) {
  AdapterEntry loopback;
  loopback.if_type = kIfTypeSoftwareLoopback;
  loopback.description = "lo";
  NetworkFacts facts;
  BuildNetworkFacts({loopback, Ethernet(), Ethernet()}, facts);
  // Three adapters go in and two are counted. The primary index refers to the list without the
  // loopback, so 0 is the first Ethernet card.
  EXPECT_EQ(facts.count, 2);
  EXPECT_EQ(facts.primary, 0);

  // With a score of zero throughout, the first adapter is still the primary one.
  AdapterEntry nothing;
  nothing.description = "x";
  nothing.physical = false;
  NetworkFacts none;
  BuildNetworkFacts({nothing, nothing}, none);
  EXPECT_EQ(none.scores, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(none.primary, 0);
}

// A telling description, a known address prefix, an all-zero address or a missing physical device
// is enough. The rows with the Realtek description leave the decision to the address, and a prefix
// counts only in a full 6-byte address.
TEST(IsVirtualAdapter, DescriptionsAddressesAndMissingDevices) {
  struct Case {
    const char* description;
    std::vector<uint8_t> mac;
    bool physical;
    bool is_virtual;
  } cases[] = {
      {"Intel(R) Ethernet", {0x8C, 0x16, 0x45, 1, 2, 3}, true, false},
      {"Hyper-V Virtual Ethernet Adapter", {0x8C, 0x16, 0x45, 1, 2, 3}, true, true},
      {"TAP-Windows Adapter V9", {}, true, true},
      {"WAN Miniport (PPPOE)", {}, true, true},
      {"Realtek PCIe GbE", {0x00, 0x15, 0x5D, 1, 2, 3}, true, true},  // Hyper-V prefix
      {"Realtek PCIe GbE", {0x08, 0x00, 0x27, 1, 2, 3}, true, true},
      {"Realtek PCIe GbE", {0, 0, 0, 0, 0, 0}, true, true},
      {"Realtek PCIe GbE", {0x00, 0x15, 0x5D, 1, 2}, true, false},  // not 6 bytes
      {"", {0x00, 0x50, 0x56, 1, 2, 3}, true, false},  // no description: not judged
      {"docker0", {0x02, 0x42, 0xAC, 0x11, 0, 1}, false, true},
  };
  for (const Case& c : cases) {
    AdapterEntry a;
    a.description = c.description;
    a.hardware_address = c.mac;
    a.physical = c.physical;
    EXPECT_EQ(IsVirtualAdapter(a), c.is_virtual) << c.description;
  }
}

TEST(AdapterNames, TypeAndStatusTables) {
  EXPECT_EQ(AdapterTypeText(6), "以太网");
  EXPECT_EQ(AdapterTypeText(23), "拨号连接");
  EXPECT_EQ(AdapterTypeText(53), "专有虚拟或内部接口");
  EXPECT_EQ(AdapterTypeText(71), "无线网卡");
  EXPECT_EQ(AdapterTypeText(131), "隧道适配器");
  // A type without an entry comes back as its number in decimal, and so does status 7 below.
  // Status 4 has a text of its own.
  EXPECT_EQ(AdapterTypeText(144), "144");
  EXPECT_EQ(OperStatusText(1), "已连接");
  EXPECT_EQ(OperStatusText(2), "已断开");
  EXPECT_EQ(OperStatusText(3), "测试中");
  EXPECT_EQ(OperStatusText(4), "未知");
  EXPECT_EQ(OperStatusText(7), "7");
}

// The part after "MONITOR\\" is split after three characters: "DEL4142" gives code DEL, hence
// Dell, and model 4142. The description is used when the id is empty or that part is shorter, as
// with "DE".
TEST(MonitorMakerAndModel, FromDeviceIdOrDescription) {
  struct Case {
    const char* device_id;
    const char* description;
    const char* maker;
    const char* model;
  } cases[] = {
      {"MONITOR\\DEL4142\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001", "Dell P2419H", "Dell",
       "4142"},
      {"MONITOR\\gsm5b08\\{4d36e96e}\\0002", "", "LG", "5b08"},
      {"MONITOR\\QQQ1234\\x", "", "QQQ", "1234"},
      {"MONITOR\\Default_Monitor\\{4d36e96e}\\0003", "Generic PnP Monitor", "Def",
       "ault_Monitor"},
      {"MONITOR\\ACR\\x", "", "Acer", "ACR"},  // exactly three characters
      {"", "Dell P2419H Monitor", "Dell", "P2419H"},
      {"", "Generic PnP Monitor", "", "Generic PnP"},
      {"", "LED", "", "LED"},
      {"", "Samsung OLED Display", "Samsung", "Samsung OLED Display"},
      {"MONITOR\\DE", "HP 24mh FHD Monitor", "Hewlett-Packard", "24mh F"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    // Filled beforehand to show that both outputs are overwritten, even when id and description
    // are empty.
    std::string maker = "stale", model = "stale";
    MonitorMakerAndModel(c.device_id, c.description, maker, model);
    EXPECT_EQ(maker, c.maker) << c.device_id << " / " << c.description;
    EXPECT_EQ(model, c.model) << c.device_id << " / " << c.description;
  }
}

// Noise words are cut out inside longer words too, as "LED" is from "OLED". When too little
// remains, the model is the full description with the maker still in it.
TEST(MonitorMakerAndModel, ShortRemainderKeepsTheWholeDescription) {
  // "Samsung OLED Display" leaves "O", which is too short.
  std::string maker, model;
  ParseMonitorName("Samsung OLED Display", maker, model);
  EXPECT_EQ(maker, "Samsung");
  EXPECT_EQ(model, "Samsung OLED Display");
  ParseMonitorName("Dell UltraSharp U2720Q", maker, model);
  EXPECT_EQ(maker, "Dell");
  EXPECT_EQ(model, "Sharp U2720Q");  // "Ultra" is noise; "Sharp" is not a maker once Dell matched
}

// "gsm" is found after the change to upper case. A code that is not found keeps its own spelling,
// so "xyz" does not become "XYZ".
TEST(MonitorMakerName, TableThenUpperCaseThenUnchanged) {
  EXPECT_EQ(MonitorMakerName("DEL"), "Dell");
  EXPECT_EQ(MonitorMakerName("gsm"), "LG");
  EXPECT_EQ(MonitorMakerName("BOC"), "BOE");
  EXPECT_EQ(MonitorMakerName("IVM"), "Iiyama");
  EXPECT_EQ(MonitorMakerName("Def"), "Def");
  EXPECT_EQ(MonitorMakerName("xyz"), "xyz");
}

// Builds a 128-byte EDID base block with just the fields the tests read. The checksum byte stays
// 0, so the tests rely on ParseEdid() not requiring a valid sum.
std::string Edid(const char* pnp, uint16_t product, const std::string& name) {
  std::string b(128, '\0');
  const unsigned char header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(header[i]);
  // Each letter takes five bits, with A as 1, so pnp must be three capital letters. DEL is 4, 5,
  // 12, which gives 0x10AC, stored high byte first.
  const unsigned id = ((pnp[0] - 64) << 10) | ((pnp[1] - 64) << 5) | (pnp[2] - 64);
  b[8] = static_cast<char>(id >> 8);
  b[9] = static_cast<char>(id & 0xFF);
  // The product code is stored low byte first, unlike the maker: 0x4142 becomes 0x42, 0x41.
  b[10] = static_cast<char>(product & 0xFF);
  b[11] = static_cast<char>(product >> 8);
  b[54] = 0x02;  // a detailed timing comes first
  if (!name.empty()) {
    // Descriptors are 18 bytes long and start at 54, so the second one is at 72. Its tag is at
    // offset 3, byte 75, and its text at offset 5, byte 77.
    b[75] = static_cast<char>(0xFC);
    std::string text = name + "\n";
    // The text field is exactly 13 bytes. "DELL P2419H" takes 11, then the newline that ends it
    // and one space; a longer name would be cut.
    text.resize(13, ' ');
    b.replace(77, 13, text);
  }
  return b;
}

TEST(ParseEdid, MakerCodeProductAndName) {
  EdidInfo info;
  ASSERT_TRUE(ParseEdid(Edid("DEL", 0x4142, "DELL P2419H"), info));
  EXPECT_EQ(info.maker_code, "DEL");
  EXPECT_EQ(info.product_code, 0x4142);
  EXPECT_EQ(info.name, "DELL P2419H");
  EXPECT_EQ(MonitorDeviceId(info, "card0-HDMI-A-1"), "MONITOR\\DEL4142\\card0-HDMI-A-1");

  // The same info is used again, so the empty name below also shows that the earlier one was
  // cleared. The id prints the product in capital hex digits.
  ASSERT_TRUE(ParseEdid(Edid("GSM", 0x5b08, ""), info));
  EXPECT_EQ(info.name, "");
  EXPECT_EQ(MonitorDeviceId(info, "x"), "MONITOR\\GSM5B08\\x");

  // One wrong header byte is enough for a refusal, and so is a block shorter than 128 bytes.
  std::string broken = Edid("DEL", 1, "");
  broken[1] = 0;
  EXPECT_FALSE(ParseEdid(broken, info));
  EXPECT_FALSE(ParseEdid(Edid("DEL", 1, "").substr(0, 100), info));
}

// The inactive monitor is left out of all three lists. An unknown maker is kept as an empty string
// and an unknown mode as 0 by 0, so that one index still means the same monitor in each list.
TEST(BuildMonitorFacts, OnlyActiveMonitorsWithTheirModes) {
  std::vector<MonitorEntry> list = {
      {"MONITOR\\DEL4142\\a", "DELL P2419H", true, 1920, 1080},
      {"MONITOR\\SAM0F00\\b", "", false, 1280, 1024},
      {"", "Generic PnP Monitor", true, 0, 0},
  };
  MonitorFacts facts;
  BuildMonitorFacts(list, facts);
  EXPECT_EQ(facts.makers, (std::vector<std::string>{"Dell", ""}));
  EXPECT_EQ(facts.models, (std::vector<std::string>{"4142", "Generic PnP"}));
  ASSERT_EQ(facts.resolutions.size(), 2u);
  EXPECT_EQ(facts.resolutions[0], std::make_pair(1920, 1080));
  EXPECT_EQ(facts.resolutions[1], std::make_pair(0, 0));
}

}  // namespace
}  // namespace gather_interface
