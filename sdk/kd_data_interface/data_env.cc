/*
 * Gives the data layer its outside dependencies through accessors that prefer a replacement held
 * in one shared environment and otherwise use the built-in default. Each accessor takes a copy of
 * that environment under a mutex and calls into it after the mutex is released. The
 * control-channel manager is built lazily under a mutex of its own, after the descriptor limit has
 * been raised and turned into a channel count.
 */
#include "sdk/kd_data_interface/data_env.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <sys/resource.h>
#include <unistd.h>

#include "sdk/base/base.h"
#include "sdk/kd_data_interface/kd_data_interface.h"

namespace kd_data_interface {

namespace {

// Never torn down: the loop threads of the channel manager and of the
// platform API clients may still reach these while the process exits.
std::mutex* const g_env_mu = new std::mutex();
Environment* const g_env = new Environment();

// Returns a copy, so the lock is gone before a replacement function runs. Such a function may
// itself call an accessor or SetEnvironment without deadlock, and it stays alive for the call even
// if the environment is swapped meanwhile.
Environment Current() {
  std::lock_guard<std::mutex> lock(*g_env_mu);
  return *g_env;
}

const std::map<int, const char*>& ErrorTable() {
  static const auto* const table = new std::map<int, const char*>{
      {KD_DATA_SUCCESS, "success"},
      {KD_DATA_WS_INIT_FAILED, "web socket init failed"},
      {KD_DATA_WS_DISCONNECT, "web socket disconnect"},
      {KD_DATA_WS_CONNECTING, "web socket connecting"},
      {KD_DATA_PHONE_CONNECT_FAILED, "Http Req for phone-connect failed"},
      {KD_DATA_PHONE_CONNECT_NOT_200, "Http Req for phone-connect can not get 200"},
      {KD_DATA_REFRESH_SESSION_FAILED, "Http Req for refresh-session failed"},
      {KD_DATA_REFRESH_SESSION_NOT_200, "Http Req for refresh-session can not get 200"},
  };
  return *table;
}

// The collector's per-install record key: nothing in this library is a key.
std::string DefaultProtect(const std::string& plain) {
  return gather_interface::IGatherInterface::ProtectStoredText(plain);
}
std::string DefaultUnprotect(const std::string& stored) {
  return gather_interface::IGatherInterface::UnprotectStoredText(stored);
}

}  // namespace

// Replaces the whole environment: a member left unset in env goes back to its default, even if an
// earlier call had set it.
void SetEnvironment(Environment env) {
  std::lock_guard<std::mutex> lock(*g_env_mu);
  *g_env = std::move(env);
}

std::shared_ptr<store_interface::IStoreInterface> Store() {
  Environment env = Current();
  return env.store ? env.store() : store_interface::IStoreInterface::GetDbInstance();
}

std::shared_ptr<gather_interface::IGatherInterface> Collector() {
  Environment env = Current();
  return env.collector ? env.collector() : gather_interface::IGatherInterface::GetCollectInstance();
}

int64_t NowMs() {
  Environment env = Current();
  if (env.now_ms) return env.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Protection and its reverse fall back to their defaults separately, so a replacement for one
// normally needs a matching replacement for the other.
std::string ProtectRecord(const std::string& plain) {
  Environment env = Current();
  if (env.protect) return env.protect(plain);
  return DefaultProtect(plain);
}

std::string UnprotectRecord(const std::string& stored) {
  Environment env = Current();
  if (env.unprotect) return env.unprotect(stored);
  return DefaultUnprotect(stored);
}

unsigned ControlChannelLimit(uint64_t descriptorLimit) {
  // Up to 264 descriptors the answer is 1; this also keeps the unsigned subtraction below from
  // wrapping round.
  if (descriptorLimit <= kReservedDescriptors + kDescriptorsPerSession) return 1;
  // Rounds down: a limit of 1024 leaves 768 beside the reserve, which gives 96 channels.
  const uint64_t fit = (descriptorLimit - kReservedDescriptors) / kDescriptorsPerSession;
  // The minimum is taken in 64 bits before the narrowing cast, so a huge or unlimited value
  // becomes 256 instead of being truncated.
  return static_cast<unsigned>(std::min<uint64_t>(fit, kMaxControlChannels));
}

uint64_t WantedDescriptorLimit(uint64_t soft, uint64_t hard) {
  // With the present constants this is 256 + 256 * 8 = 2304, the smallest limit for which
  // ControlChannelLimit gives its maximum.
  const uint64_t wall = kReservedDescriptors + uint64_t{kMaxControlChannels} * kDescriptorsPerSession;
  if (soft >= wall) return soft;
  // A soft limit of 1024 becomes 2304 under a hard limit of 4096, but only 2000 under a hard limit
  // of 2000.
  return std::max(soft, std::min(wall, hard));
}

namespace {

// Raises the soft descriptor limit for the wall and returns the limit that
// holds afterwards.
uint64_t PrepareDescriptorLimit() {
  rlimit rl{};
  // Without a known limit nothing is raised, and the assumed 1024 sizes the manager.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    constexpr uint64_t kCommonDefault = 1024;
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[KD_DATA_INTERFACE]descriptor limit unknown; control channels[%u]",
                   ControlChannelLimit(kCommonDefault));
    return kCommonDefault;
  }
  const uint64_t before = rl.rlim_cur;
  const uint64_t wanted = WantedDescriptorLimit(rl.rlim_cur, rl.rlim_max);
  if (wanted != before) {
    rlimit raised = rl;
    raised.rlim_cur = static_cast<rlim_t>(wanted);
    // rl takes the new value only when the system accepted it, so after a refusal the log line and
    // the result still show the old limit. The hard limit is passed back unchanged.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  const uint64_t now = rl.rlim_cur;
  base::LogWrite(base::LOG_LEVEL_INFO,
                 "[KD_DATA_INTERFACE]descriptor limit[%llu] (was %llu, hard %llu); control channels[%u]",
                 static_cast<unsigned long long>(now), static_cast<unsigned long long>(before),
                 static_cast<unsigned long long>(rl.rlim_max), ControlChannelLimit(now));
  return now;
}

}  // namespace

std::shared_ptr<channel_interface::IChannelManagerInterface> ChannelManager(int connectTimeoutMs) {
  static std::mutex* const mu = new std::mutex();
  static auto* const manager = new std::shared_ptr<channel_interface::IChannelManagerInterface>();
  // Held through creation and start, so concurrent first callers wait and then share one manager.
  std::lock_guard<std::mutex> lock(*mu);
  if (!*manager) {
    auto created = channel_interface::IChannelManagerInterface::Create();
    const unsigned limit = ControlChannelLimit(PrepareDescriptorLimit());
    // The shared pointer is stored only after a successful start; a failed manager is dropped here
    // and the next call begins afresh.
    if (!created || created->Start(limit, connectTimeoutMs) != 0) return nullptr;
    *manager = created;
  }
  return *manager;
}

const char* ErrorText(int code) {
  auto it = ErrorTable().find(code);
  return it == ErrorTable().end() ? "" : it->second;
}

std::string AppName() {
  char path[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  std::string full(path, static_cast<size_t>(n));
  size_t slash = full.find_last_of('/');
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

}  // namespace kd_data_interface
