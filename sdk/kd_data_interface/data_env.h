// What the data layer takes from the rest of the process: the session store,
// the collector, the wall clock, the protection of stored session records and
// the one control-channel manager. Each has a default; tests replace any of
// them with SetEnvironment before they create session objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sdk/channel_interface/channel_interface.h"
#include "sdk/gather_interface/gather_interface.h"
#include "sdk/store_interface/store_interface.h"

namespace kd_data_interface {

constexpr char kSdkVersion[] = "1.20.2";
constexpr char kDefaultBaseUrl[] = "https://openapi.vantorix.cloud";
// A cached session is used only while it stays valid this much longer.
constexpr int64_t kSessionCacheMarginMs = 600000;

struct Environment {
  // Unset: IStoreInterface::GetDbInstance.
  std::function<std::shared_ptr<store_interface::IStoreInterface>()> store;
  // Unset: IGatherInterface::GetCollectInstance.
  std::function<std::shared_ptr<gather_interface::IGatherInterface>()> collector;
  // Milliseconds since 1970; unset: the system clock.
  std::function<int64_t()> now_ms;
  // Protection of a stored session record under the installation's key;
  // "" on failure. Unset: the collector's record protection.
  std::function<std::string(const std::string&)> protect;
  std::function<std::string(const std::string&)> unprotect;
};

void SetEnvironment(Environment env);

std::shared_ptr<store_interface::IStoreInterface> Store();
std::shared_ptr<gather_interface::IGatherInterface> Collector();
int64_t NowMs();
std::string ProtectRecord(const std::string& plain);
std::string UnprotectRecord(const std::string& stored);

// Descriptors, for sizing the control-channel manager. The rest of the
// process (windows, files, the store, the program's own connections) keeps
// kReservedDescriptors; each session takes about kDescriptorsPerSession
// (its control connection, its platform API client's loop and connection,
// its media). The manager is sized for up to kMaxControlChannels sessions,
// enough for every phone window and preview card the program shows.
constexpr uint64_t kReservedDescriptors = 256;
constexpr uint64_t kDescriptorsPerSession = 8;
constexpr unsigned kMaxControlChannels = 256;

// The control connections a process with this descriptor limit (the soft
// one) holds at once: what fits beside the reserve, at least 1, at most
// kMaxControlChannels.
unsigned ControlChannelLimit(uint64_t descriptorLimit);
// The soft limit wanted for the whole wall, given the current soft and hard
// limits: raised as far as the hard limit allows, never lowered.
uint64_t WantedDescriptorLimit(uint64_t soft, uint64_t hard);

// The process's control-channel manager, created and started on first use
// with the connect time-out given then; null when it could not be started
// (a later call tries again). It lives until the process ends. Its first
// start raises the process's soft descriptor limit (WantedDescriptorLimit)
// and sizes the manager by the result (ControlChannelLimit).
std::shared_ptr<channel_interface::IChannelManagerInterface> ChannelManager(int connectTimeoutMs);

// The layer's text of an error code; "" for a code outside the table.
const char* ErrorText(int code);

// The file name of the running program.
std::string AppName();

}  // namespace kd_data_interface
