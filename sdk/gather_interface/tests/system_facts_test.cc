// Fact readers over the sample machines under fixtures/, and over this one.
#include "sdk/gather_interface/system_facts.h"

#include <ctime>

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/time.h>

#include "sdk/gather_interface/tests/test_util.h"

namespace gather_interface {
namespace {

using gather_test::FixtureRoot;
using Strings = std::vector<std::string>;

// Compares the fact readers, and the messages BuildSysInfo makes from their results, with the
// values expected for two fixture machines. FactSources decides where facts come from: root
// redirects file reads to a fixture tree, while interface addresses come from a callback, so these
// results don't depend on the host's network. Pc1 is the fuller machine, and pc2 shows the
// fallbacks for absent data. The last test uses default sources on the real host and can therefore
// check little more than ranges and consistency.
FactSources Pc1() {
  FactSources src;
  src.root = FixtureRoot("pc1");
  src.ipv4_addresses = [] {
    return std::map<std::string, std::string>{
        {"ens33", "172.16.5.10"}, {"enp0s31f6", "192.168.1.23"}, {"tun0", "10.8.0.2"}};
  };
  return src;
}

TEST(SystemFacts, MachineCpuAndOsOfTheSampleMachine) {
  SystemFacts f;
  ReadMachineFacts(Pc1(), f);
  ReadCpuFacts(Pc1(), f);
  ReadOsFacts(Pc1(), f);
  // Serials and the system id are root-only files, absent here.
  EXPECT_EQ(f.bios_serial, "");
  EXPECT_EQ(f.board_serial, "");
  EXPECT_EQ(f.system_uuid, "");
  EXPECT_EQ(f.bios_version, "1.25.0");
  EXPECT_EQ(f.board_maker, "Dell Inc.");
  EXPECT_EQ(f.board_model, "0KTW76");
  EXPECT_EQ(f.board_version, "A00");
  EXPECT_EQ(f.cpu_maker, "GenuineIntel");
  EXPECT_EQ(f.cpu_name, "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz");
  EXPECT_EQ(f.cpu_cores, 4);
  EXPECT_EQ(f.cpu_clock, "4200");
  EXPECT_EQ(f.arch, kArchX64);
  EXPECT_EQ(f.os_name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(f.os_version, "12");
  EXPECT_EQ(f.os_build, "6.1.0-13-amd64");
}

TEST(SystemFacts, MemoryModulesFromSmbiosAndMemTotalWithout) {
  SystemFacts f;
  ReadMemoryFacts(Pc1(), f);
  // Two 8 GiB modules (one with the extended size and speed fields) and an
  // empty slot, which isn't listed.
  EXPECT_EQ(f.memory_mib, 16384u);
  // One entry per filled slot, in the same order as the speeds, so a repeated type is listed
  // twice.
  EXPECT_EQ(f.memory_types, (Strings{"DDR4", "DDR4"}));
  EXPECT_EQ(f.memory_speeds, (std::vector<uint64_t>{2400, 3200}));

  FactSources pc2;
  pc2.root = FixtureRoot("pc2");
  SystemFacts g;
  ReadMemoryFacts(pc2, g);
  // Without module data the total comes from MemTotal in KiB, and integer division drops the rest:
  // 8026520 / 1024 = 7838.
  EXPECT_EQ(g.memory_mib, 8026520u / 1024);
  EXPECT_TRUE(g.memory_types.empty());
}

TEST(SystemFacts, DisksSkipVirtualDevicesAndTruncateEachSize) {
  SystemFacts f;
  ReadDiskFacts(Pc1(), f);
  EXPECT_EQ(f.disk_count, 2);
  // Each disk is cut to whole GiB before the sum, 465 + 238 = 703, so the dropped fractions can't
  // add up to one more.
  EXPECT_EQ(f.disk_gib, 465 + 238);
  EXPECT_EQ(f.disk_types, (Strings{"Fixed hard disk media", "Fixed hard disk media"}));
  // Types, vendors and models are parallel lists with one entry per counted disk, so a disk
  // without a vendor still holds its place as "Unknown".
  EXPECT_EQ(f.disk_vendors, (Strings{"Unknown", "ATA"}));
  EXPECT_EQ(f.disk_models, (Strings{"Samsung SSD 970 EVO Plus 500GB", "SanDisk SD8SB8U2"}));
  // A single serial is kept, although two disks are counted.
  EXPECT_EQ(f.disk_serial, "S4EVNX0M123456");
}

TEST(SystemFacts, GraphicsAdaptersMatchedByPciIds) {
  SystemFacts f;
  ReadGpuFacts(Pc1(), f);
  ASSERT_EQ(f.gpus.size(), 3u);
  const GpuRow& intel = f.gpus[0];
  EXPECT_EQ(intel.manufacturer, "Intel Corporation");
  EXPECT_EQ(intel.model, "UHD Graphics 620");
  EXPECT_EQ(intel.driver_version, "Unknown");
  // Matched adapters are numbered from 0 in list order; the frame buffer below gets -1 and is
  // absent from the summary.
  EXPECT_EQ(intel.index, 0);
  EXPECT_EQ(intel.device_id, 0x5917);
  EXPECT_EQ(intel.memory_mib, 0u);
  EXPECT_EQ(intel.level, "Unknown");
  EXPECT_FALSE(intel.d3d11);
  const GpuRow& amd = f.gpus[1];
  EXPECT_EQ(amd.manufacturer, "Advanced Micro Devices, Inc. [AMD/ATI]");
  EXPECT_EQ(amd.model, "Lexa PRO [Radeon 540/540X/550/550X / RX 540X/550/550X]");
  EXPECT_EQ(amd.driver_version, "23.10.2");
  EXPECT_EQ(amd.index, 1);
  EXPECT_EQ(amd.device_id, 0x699f);
  EXPECT_EQ(amd.memory_mib, 4096u);
  // A frame buffer without a PCI device has nothing to match.
  const GpuRow& fb = f.gpus[2];
  EXPECT_EQ(fb.manufacturer, "Unknown");
  EXPECT_EQ(fb.model, "Unknown");
  EXPECT_EQ(fb.index, -1);
  EXPECT_EQ(fb.device_id, 0);
  // Empty for the unmatched device, whereas a matched one whose level isn't known says "Unknown".
  EXPECT_EQ(fb.level, "");
}

TEST(SystemFacts, NetworkAdaptersScoredFromSysfsAndRoutes) {
  NetworkFacts n;
  CollectNetworkFacts(Pc1(), n);
  EXPECT_EQ(n.count, 5);
  // The lists share one adapter order: ens33, enp0s31f6, wlp2s0, docker0, tun0. An adapter without
  // a device goes by its interface name, and a missing address is an empty string, so one index
  // fits all the lists.
  EXPECT_EQ(n.names, (Strings{"VMXNET3 Ethernet Controller", "Ethernet Connection (4) I219-LM",
                              "Wireless 8265 / 8275", "docker0", "tun0"}));
  EXPECT_EQ(n.mac_addresses, (Strings{"00:50:56:C0:00:08", "8C:16:45:AA:BB:CC",
                                      "A0:C5:89:11:22:33", "02:42:AC:11:00:01", ""}));
  EXPECT_EQ(n.ip_addresses, (Strings{"172.16.5.10", "192.168.1.23", "", "", "10.8.0.2"}));
  // The labels mean Ethernet, wireless card, and proprietary virtual or internal interface; the
  // states below mean connected, disconnected and unknown. docker0 counts as Ethernet although it
  // has no device.
  EXPECT_EQ(n.types, (Strings{"以太网", "以太网", "无线网卡", "以太网", "专有虚拟或内部接口"}));
  EXPECT_EQ(n.states, (Strings{"已连接", "已连接", "已断开", "已断开", "未知"}));
  // ens33: up, DHCP, metric 5, VMware address prefix.
  // enp0s31f6: gateway, up, DHCP, physical, metric 20, name server.
  // wlp2s0: physical only. docker0: no device, its only route rejects.
  // tun0: no device, metric 0.
  EXPECT_EQ(n.scores, (std::vector<int32_t>{30 + 20 + 30, 50 + 30 + 20 + 40 + 20 + 10, 40, 0, 30}));
  // The highest total wins: 170 for index 1 against 80, 40, 0 and 30. ens33 is also up with DHCP,
  // but lacks the 50 points for the gateway and the 40 for a physical adapter.
  EXPECT_EQ(n.primary, 1);
}

TEST(SystemFacts, MonitorsFromEdidOfConnectedEnabledOutputs) {
  MonitorFacts m;
  CollectMonitorFacts(Pc1(), m);
  // DP-1 is disconnected and DP-2 disabled; DP-3 carries no readable EDID.
  EXPECT_EQ(m.makers, (Strings{"", "Dell", "BOE"}));
  EXPECT_EQ(m.models, (Strings{"Generic PnP", "4142", "0747"}));
  ASSERT_EQ(m.resolutions.size(), 3u);
  // The output without readable EDID keeps its place with (0, 0), so that makers, models and
  // resolutions can be read by one index.
  EXPECT_EQ(m.resolutions[0], std::make_pair(0, 0));
  EXPECT_EQ(m.resolutions[1], std::make_pair(1920, 1080));
  EXPECT_EQ(m.resolutions[2], std::make_pair(2560, 1440));
}

TEST(SystemFacts, ApplicationFromTheExecutable) {
  gather_test::TempDir dir;
  const std::string exe = dir.path() + "/vantorix.bin";
  gather_test::WriteAll(exe, "x");
  struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};  // 2023-11-14 22:13:20 UTC
  ASSERT_EQ(::utimes(exe.c_str(), times), 0);
  // The value is copied because setenv may invalidate the pointer from getenv; old_tz serves
  // afterwards just to tell whether TZ was set. The ASSERT that can leave the test early stands
  // before the change, so it can't leave the zone altered.
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  FactSources src;
  src.root = FixtureRoot("pc2");
  src.exe_path = exe;
  SystemFacts f;
  ReadAppFacts(src, f);
  // A TZ that was unset is removed again, since an empty value would not select the system's
  // default zone.
  if (old_tz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(f.install_path, exe);
  EXPECT_EQ(f.app_name, "vantorix");
  // The file's modification time written in local time, hence the fixed zone above.
  EXPECT_EQ(f.install_date, "2023-11-14 22:13:20");
  EXPECT_EQ(f.product_name, "Vantorix");
  EXPECT_EQ(f.version, "1.0.0.0");
}

TEST(SystemFacts, SparseArmMachine) {
  FactSources src;
  src.root = FixtureRoot("pc2");
  SystemFacts f;
  CollectSystemFacts(src, f);
  EXPECT_EQ(f.cpu_cores, 2);  // no core count: one per listed processor
  EXPECT_EQ(f.cpu_name, "");
  EXPECT_EQ(f.os_name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(f.disk_count, 0);
  EXPECT_EQ(f.network.count, 0);
  gate_interface::SimpleSysInfo s;
  gate_interface::MessageCollectSysInfo r;
  BuildSysInfo(f, s, r);
  EXPECT_EQ(r.cpu_architecture, "ARM64");
  // ARM64 has a name in the processor field but not in this one.
  EXPECT_EQ(r.os_architecture, "Unknown");
  // An absent disk still gives a number with its unit, while the serial and the address below are
  // empty.
  EXPECT_EQ(s.diskTotal, "0G");
  EXPECT_EQ(r.disk_serial, "");
  EXPECT_EQ(r.mac_address, "");
  EXPECT_EQ(s.memoryTotal, std::to_string(8026520 / 1024) + "M");
  EXPECT_TRUE(s.gpuManufacturer.empty());
}

TEST(SystemFacts, SummaryListsOnlyMatchedAdapters) {
  SystemFacts f;
  CollectSystemFacts(Pc1(), f);
  gate_interface::SimpleSysInfo s;
  gate_interface::MessageCollectSysInfo r;
  BuildSysInfo(f, s, r);
  EXPECT_EQ(r.gpu_count, 3);
  // The full message keeps all three adapters, the unmatched one with -1; the summary lists below
  // drop it and have two entries each.
  EXPECT_EQ(r.gpu_index, (std::vector<int32_t>{0, 1, -1}));
  EXPECT_EQ(r.gpu_3D_version, (Strings{"D3D9", "D3D9", "D3D9"}));
  EXPECT_EQ(r.gpu_3D_version_level, (Strings{"Unknown", "Unknown", ""}));
  EXPECT_EQ(s.gpuIndex, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(s.gpuMemory, (Strings{"0M", "4096M"}));
  EXPECT_EQ(s.memoryTotal, "16384M");
  EXPECT_EQ(s.diskTotal, "703G");
  // The single address is that of the primary adapter, index 1 in the network lists, not that of
  // the first one.
  EXPECT_EQ(r.mac_address, "8C:16:45:AA:BB:CC");
  EXPECT_EQ(r.cpu_architecture, "x64");
  EXPECT_EQ(r.os_architecture, "64-bit");
}

TEST(SystemFacts, MemoryTypeNames) {
  // The codes just outside the named ones tested here, 0 and 36, come back as decimal digits, so
  // an unfamiliar code stays visible.
  const std::pair<int, const char*> cases[] = {
      {1, "Other"}, {2, "Unknown"},  {3, "DRAM"},     {18, "DDR"},  {20, "DDR2 FB-DIMM"},
      {22, "Reserved"}, {24, "DDR3"}, {26, "DDR4"},   {32, "HBM"},  {33, "HBM2"},
      {34, "DDR5"}, {35, "LPDDR5"},  {0, "0"},        {36, "36"}};
  for (const auto& [value, name] : cases) EXPECT_EQ(MemoryTypeName(value), name) << value;
}

TEST(SystemFacts, ThisMachineGivesSaneValues) {
  SystemFacts f;
  CollectSystemFacts(FactSources{}, f);
  EXPECT_FALSE(f.os_name.empty());
  EXPECT_FALSE(f.os_build.empty());
  EXPECT_GT(f.cpu_cores, 0);
  EXPECT_GT(f.memory_mib, 0u);
  EXPECT_NE(f.arch, kArchUnknown);
  // This is the test binary's own name, so renaming the build target breaks the check.
  EXPECT_EQ(f.app_name, "gather_interface_tests");
  EXPECT_TRUE(gather_test::FileExists(f.install_path));
  // A date and time such as 2023-11-14 22:13:20 has 10 + 1 + 8 = 19 characters, whatever the zone.
  EXPECT_EQ(f.install_date.size(), 19u);
  // The loopback alone is never counted; a container may have nothing else.
  bool has_adapter = false;
  std::error_code ec;
  // With an error code, a folder that can't be opened gives an empty range instead of an
  // exception, and has_adapter stays false.
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    if (e.path().filename() != "lo") has_adapter = true;
  }
  if (has_adapter) {
    ASSERT_GT(f.network.count, 0);
  } else {
    EXPECT_EQ(f.network.count, 0);
  }
  gate_interface::SimpleSysInfo s;
  gate_interface::MessageCollectSysInfo r;
  BuildSysInfo(f, s, r);
  EXPECT_EQ(r.network_adapter_count, f.network.count);
  // The expected text is built from the gathered value, since the host's memory size isn't known
  // in advance.
  EXPECT_EQ(s.memoryTotal, std::to_string(f.memory_mib) + "M");
}

}  // namespace
}  // namespace gather_interface
