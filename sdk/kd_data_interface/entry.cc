// The library's exported entry points: log set-up, the once-per-process
// preparation and the factories.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "sdk/base/base.h"
#include "sdk/gather_interface/gather_interface.h"
#include "sdk/kd_data_interface/data_control.h"
#include "sdk/kd_data_interface/data_env.h"
#include "sdk/kd_data_interface/kd_data_interface.h"
#include "sdk/resolver/resolver.h"

namespace kd_data_interface {

namespace {

std::atomic<bool> g_log_param_set{false};

KdLogParam DefaultLogParam() {
  KdLogParam p{};
  p.level = 20;
  // The SDK's data folder, not the current folder (which may be anything,
  // and shared by other users).
  std::snprintf(p.logDir, sizeof p.logDir, "%sKDLog", base::IBaseLogInterface::GetDefaultLogPath().c_str());
  std::strcpy(p.logPrefix, "KD_DATA");
  p.bufferSize = 1024;
  p.echo = 0;
  p.keepFiles = 5;
  return p;
}

void ApplyDefaultLogParamOnce() {
  if (!g_log_param_set.load()) IKDDataInterface::SetLogParam(nullptr);
}

// Runs inside the crash handler: CoreHappen only writes a small note.
void OnCrashDump(const char* path) { gather_interface::IGatherInterface::CoreHappen(path); }

}  // namespace

void IKDDataInterface::SetLogParam(KdLogParam* param) {
  const KdLogParam defaults = DefaultLogParam();
  const KdLogParam& p = param != nullptr ? *param : defaults;
  char folder[sizeof p.logDir + 1];
  std::memcpy(folder, p.logDir, sizeof p.logDir);
  folder[sizeof p.logDir] = '\0';
  char prefix[sizeof p.logPrefix + 1];
  std::memcpy(prefix, p.logPrefix, sizeof p.logPrefix);
  prefix[sizeof p.logPrefix] = '\0';

  // The handler keeps every callback it is given (a crashing thread may be
  // inside the old one): hand ours over once, later calls move the folder.
  static std::atomic<bool> callbackGiven{false};
  if (!callbackGiven.exchange(true)) {
    base::IMiniJump::GenerateMiniDump(folder, OnCrashDump);
  } else {
    base::IMiniJump::GenerateMiniDump(folder, nullptr);
  }
  auto log = base::IBaseLogInterface::GetLogInstance();
  const uint32_t level = static_cast<uint32_t>(p.level < 0 ? 0 : p.level);
  log->SetLogLevel(&level);
  if (param != nullptr && folder[0] != '\0') log->SetLogPath(folder);
  log->SetLogName(prefix);
  const uint32_t buffer = static_cast<uint32_t>(p.bufferSize < 0 ? 0 : p.bufferSize);
  log->SetBufferSize(&buffer);
  const uint8_t echo = p.echo != 0 ? 1 : 0;
  log->SetEcho(&echo);
  const int32_t keep = p.keepFiles;
  log->SetKeepFileCount(&keep);
  log->PurgeOldFiles();
  g_log_param_set = true;
}

void IKDDataInterface::Prepare() {
  static std::once_flag once;
  std::call_once(once, [] {
    ApplyDefaultLogParamOnce();
    gather_interface::IGatherInterface::SetSdkType("data_interface");
    Collector();
    resolver_interface::IResolverInterface::Prepare(3);
  });
}

std::shared_ptr<IKDDataInterface> IKDDataInterface::Create() {
  static std::once_flag once;
  std::call_once(once, [] {
    ApplyDefaultLogParamOnce();
    gather_interface::IGatherInterface::SetSdkType("data_interface");
    Collector();
    base::LogWrite(base::LOG_LEVEL_INFO, "[KD_DATA_INTERFACE]KD Data Interface Version[%s]",
                   kSdkVersion);
  });
  return std::make_shared<CKDDataControl>(0);
}

std::shared_ptr<IKDInternalDataInterface> IKDInternalDataInterface::CreateInternalDataInterface() {
  return std::make_shared<CKDDataControl>(1);
}

void IKDInternalDataInterface::SetSdkType(const char* sdkType) {
  gather_interface::IGatherInterface::SetSdkType(sdkType);
  Collector();
}

}  // namespace kd_data_interface
