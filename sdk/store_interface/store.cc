// The process-wide store and where its file lives.
#include <chrono>
#include <mutex>

#include "sdk/base/base.h"
#include "sdk/store_interface/database.h"

namespace store_interface {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int OpenProcessStore(IStoreInterface& store, const std::string& path, int64_t now_ms) {
  int rc = store.Init(path.c_str());
  if (rc == 0) store.DeleteSessionCache(now_ms);
  return rc;
}

std::shared_ptr<IStoreInterface> IStoreInterface::GetDbInstance() {
  // Never torn down: threads that outlive main may still reach the store.
  static auto* const instance =
      new std::shared_ptr<IStoreInterface>(std::make_shared<CDatabase>());
  static std::once_flag opened;
  std::call_once(opened, [] {
    OpenProcessStore(**instance, base::IBaseLogInterface::GetDefaultLogPath() + "kddata", NowMs());
  });
  return *instance;
}

std::shared_ptr<IStoreInterface> IStoreInterface::CreateStoreInterface() {
  return std::make_shared<CDatabase>();
}

}  // namespace store_interface
