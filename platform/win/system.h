// Machine facts and folders, standing in for the Windows known-folder,
// registry and system-information calls.
#pragma once

#include <cstdint>
#include <string>

namespace win {

// The per-user data folder ($XDG_DATA_HOME, else ~/.local/share) with a
// trailing "/"; empty when neither can be found or the setting is not an
// absolute path.
std::string GetLocalAppDataDir();

// The folder of the running program, with a trailing "/"; empty when it
// cannot be read.
std::string GetExecutableDir();

// The machine's identity (/etc/machine-id, else /var/lib/dbus/machine-id),
// trimmed; empty when neither can be read. Stands in for the registry's
// "MachineGuid".
std::string ReadMachineId();

// The processor's brand text; empty when unknown.
std::string GetCpuBrand();

// The name of the first display adapter (from the DRM devices and the PCI
// name list); empty when unknown.
std::string GetFirstGpuName();

// Total physical memory in bytes; 0 when it cannot be read.
uint64_t GetTotalPhysicalMemory();

}  // namespace win
