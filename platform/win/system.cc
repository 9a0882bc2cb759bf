/*
 * Gathers facts about the machine and the user's folders from the environment, system calls, and
 * files under /etc, /proc and /sys. The functions are independent and cache nothing, so each call
 * reads its source again. Most try a preferred source and then a fallback, and report failure as
 * an empty string or 0 rather than an error. Folder results end in a slash, so callers can append
 * a file name directly.
 */
#include "platform/win/system.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace win {

namespace {

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

std::string GetLocalAppDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return WithSlash(xdg);
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "";
  // A missing or relative HOME is replaced by the home folder in the user's passwd entry.
  if (h.empty() || h[0] != '/') {
    struct passwd pw;
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
      h = result->pw_dir;
    }
  }
  if (h.empty() || h[0] != '/') return "";
  return WithSlash(h) + ".local/share/";
}

std::string GetExecutableDir() {
  std::vector<char> buf(4096);
  // readlink writes no terminating zero, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  std::string path(buf.data(), static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash + 1);
}

std::string ReadMachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    // An existing but blank first file also leads on to the second.
    std::string id = ReadFirstLine(path);
    if (!id.empty()) return id;
  }
  return "";
}

std::string GetCpuBrand() {
#if defined(__x86_64__) || defined(__i386__)
  // Returns the highest extended leaf, or 0 without support. The brand needs leaves 0x80000002 to
  // 0x80000004, hence the check.
  unsigned int max_leaf = __get_cpuid_max(0x80000000, nullptr);
  if (max_leaf >= 0x80000004) {
    // Three leaves of 16 bytes fill 48; the 49th stays zero and ends the text.
    char brand[49] = {};
    for (unsigned int i = 0; i < 3; ++i) {
      unsigned int regs[4] = {};
      __get_cpuid(0x80000002 + i, &regs[0], &regs[1], &regs[2], &regs[3]);
      std::copy(reinterpret_cast<char*>(regs), reinterpret_cast<char*>(regs) + 16, brand + i * 16);
    }
    return std::string(brand);  // up to the first zero byte
  }
#endif
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t b = line.find_first_not_of(" \t", colon + 1);
        return b == std::string::npos ? "" : line.substr(b);
      }
    }
  }
  return "";
}

std::string GetFirstGpuName() {
  // The lowest-numbered DRM card that sits on a PCI device.
  std::vector<std::string> cards;
  if (DIR* dir = opendir("/sys/class/drm")) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      // Names with a dash, such as card0-HDMI-A-1, are connectors of a card, not cards.
      if (name.rfind("card", 0) == 0 && name.find('-') == std::string::npos) cards.push_back(name);
    }
    closedir(dir);
  }
  std::sort(cards.begin(), cards.end());
  for (const auto& card : cards) {
    std::string base = "/sys/class/drm/" + card + "/device/";
    std::string vendor = ReadFirstLine(base + "vendor"), device = ReadFirstLine(base + "device");
    if (vendor.size() < 6 || device.size() < 6) continue;
    std::string v = vendor.substr(2), d = device.substr(2);  // drop "0x"
    std::ifstream ids("/usr/share/misc/pci.ids");
    if (!ids) ids.open("/usr/share/hwdata/pci.ids");
    std::string line, vendor_name;
    bool in_vendor = false;
    while (std::getline(ids, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        // A second unindented line means the vendor's block is over without the device, so only
        // the vendor name is returned.
        if (in_vendor) break;
        if (line.compare(0, 4, v) == 0) {
          in_vendor = true;
          // The name follows four hex digits and two spaces, so it starts at index 6; on device
          // lines a leading tab moves it to 7.
          vendor_name = line.size() > 6 ? line.substr(6) : "";
        }
      } else if (in_vendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, d) == 0) {
        return vendor_name + " " + line.substr(7);
      }
    }
    return vendor_name;
  }
  return "";
}

uint64_t GetTotalPhysicalMemory() {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes. Widening first keeps the product from overflowing
  // where long is 32 bits.
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

}  // namespace win
