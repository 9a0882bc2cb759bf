// The PC's facts, read once per process on "SystemCollector": OS, CPU,
// memory, disks, graphics adapters, machine (DMI) facts, network adapters,
// monitors and the application itself. Every source is a small reader over a
// root folder, so tests point them at a fixture tree in place of "/".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/gate_interface/gate_interface.h"
#include "sdk/gather_interface/network_monitor.h"

namespace gather_interface {

// Where the readers look.
struct FactSources {
  // Every file ("proc/cpuinfo", "sys/class/net", "etc/os-release" ...) is
  // read below this folder.
  std::string root = "/";
  // The executable; empty: the running one.
  std::string exe_path;
  // First IPv4 address per interface name; unset: the system's list.
  std::function<std::map<std::string, std::string>()> ipv4_addresses;
  // The kernel's release and machine name when root has no
  // proc/sys/kernel/{osrelease,arch}; unset: uname().
  std::function<void(std::string& release, std::string& machine)> uname;

  std::string Path(const std::string& relative) const;
};

// One graphics adapter row, matched (or not) to a device we can probe.
struct GpuRow {
  std::string name;
  std::string manufacturer;    // "Unknown" when missing
  std::string model;           // "Unknown" when missing
  std::string driver_version;  // "Unknown" when missing
  int32_t index = -1;          // index of the matching device, or -1
  int32_t device_id = 0;
  uint64_t memory_mib = 0;
  std::string level;    // feature level text, empty without a match
  bool d3d11 = false;   // level 11_0 or above
};

// Native processor architectures, numbered as the system reports them.
enum NativeArch : int32_t {
  kArchX86 = 0,
  kArchX64 = 9,
  kArchArm64 = 12,
  kArchUnknown = 0xFFFF,
};

struct SystemFacts {
  std::string bios_serial, bios_version;
  std::string board_maker, board_model, board_serial, board_version;
  std::string system_uuid;
  std::string cpu_maker, cpu_name;
  int32_t cpu_cores = 0;
  std::string cpu_clock;  // MHz as text
  int32_t arch = kArchUnknown;
  uint64_t memory_mib = 0;
  std::vector<std::string> memory_types;
  std::vector<uint64_t> memory_speeds;
  int32_t disk_count = 0;
  int64_t disk_gib = 0;
  std::vector<std::string> disk_types, disk_vendors, disk_models;
  std::string disk_serial;
  std::vector<GpuRow> gpus;
  std::string os_name, os_version, os_build;
  NetworkFacts network;
  MonitorFacts monitors;
  std::string app_name, product_name, version, install_path, install_date;
};

// The readers, each filling its part of `facts`. Missing or unreadable
// sources leave their facts empty.
void ReadMachineFacts(const FactSources& src, SystemFacts& facts);  // BIOS, board, system id
void ReadCpuFacts(const FactSources& src, SystemFacts& facts);
void ReadMemoryFacts(const FactSources& src, SystemFacts& facts);
void ReadDiskFacts(const FactSources& src, SystemFacts& facts);
void ReadGpuFacts(const FactSources& src, SystemFacts& facts);
void ReadOsFacts(const FactSources& src, SystemFacts& facts);
void ReadAppFacts(const FactSources& src, SystemFacts& facts);
std::vector<AdapterEntry> ReadAdapters(const FactSources& src);
std::vector<MonitorEntry> ReadMonitors(const FactSources& src);
void CollectNetworkFacts(const FactSources& src, NetworkFacts& facts);
void CollectMonitorFacts(const FactSources& src, MonitorFacts& facts);

// Every reader, in the order BIOS, board, system id, CPU, memory, disks,
// graphics adapters, network adapters, OS, monitors, application.
void CollectSystemFacts(const FactSources& src, SystemFacts& facts);

// The two fact records made from the facts.
void BuildSysInfo(const SystemFacts& facts, gate_interface::SimpleSysInfo& simple,
                  gate_interface::MessageCollectSysInfo& full);

// SMBIOS memory device type names; other values give their decimal text.
std::string MemoryTypeName(int32_t type);
std::string CpuArchitectureText(int32_t arch);
std::string OsArchitectureText(int32_t arch);

}  // namespace gather_interface
