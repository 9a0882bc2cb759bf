// The store behind IStoreInterface: one SQLite connection and one prepared
// statement per operation, each with its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/store_interface/store_interface.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store_interface {

// How long an operation waits for other processes holding the file.
inline constexpr int kBusyTimeoutMs = 5000;

// The schema version this library writes.
inline constexpr const char* kDbVersion = "1.20.2";

// The table statements, in the order they are run on every open.
extern const char* const kCreateTableSql[6];

// Schema steps for files older than a given version, in ascending order.
const std::vector<std::pair<std::string, std::string>>& UpgradeTable();

// Splits "major.minor.patch"; false unless there are exactly three parts and
// each starts with a decimal number in the 32-bit range.
bool VersionSplit(const std::string& version, int32_t& major, int32_t& minor, int32_t& patch);
// 1 when a is older than b, 2 when newer, 0 when equal, -1 when either text
// is not a version.
int VersionCompare(const std::string& a, const std::string& b);

// One prepared statement and the mutex that serializes its bind-step-reset
// sequence. A statement that failed to prepare keeps a null handle.
class SqlStmt {
 public:
  SqlStmt(sqlite3* db, const char* sql);
  ~SqlStmt();
  SqlStmt(const SqlStmt&) = delete;
  SqlStmt& operator=(const SqlStmt&) = delete;

  sqlite3_stmt* handle() const { return stmt_; }
  const char* sql() const { return sql_; }
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  sqlite3_stmt* stmt_ = nullptr;
  const char* sql_;
};

class CDatabase : public IStoreInterface, public std::enable_shared_from_this<CDatabase> {
 public:
  enum State : int32_t { kClosed = 0, kOpening = 1, kOpen = 2, kClosing = 3 };

  CDatabase() = default;
  virtual ~CDatabase();

  int Init(const char* path) override;
  void Close() override;

  int SelectMessageCollectKey(std::string& key, std::string& secret) override;
  int InsertMessageCollectKey(const char* key, size_t key_len, const char* secret,
                              size_t secret_len) override;
  int InsertStartRecode(int32_t& id, const char* sdk_version, size_t sdk_version_len,
                        const char* sdk_type, size_t sdk_type_len, int64_t start_time) override;
  int SelectStartRecode(int32_t id, std::string& sdk_version, std::string& sdk_type,
                        int64_t& start_time) override;
  int DeleteStartRecode(int32_t id) override;
  int DeleteAllStartRecode() override;
  int InsertCoreRecode(CoreRecodeData& data) override;
  int SelectAllCoreRecode(std::vector<CoreRecodeData>& list) override;
  int DeleteCoreRecode(int32_t id) override;
  int InsertInstanceInfo(InstanceInfoData& data) override;
  int SelectInstanceInfoWithStartRecodeId(int32_t start_recode_id,
                                          std::vector<InstanceInfoData>& list) override;
  int UpdataInstanceSessionId(int32_t id, const char* session_id, size_t session_id_len) override;
  int DeleteInstanceInfo(int32_t id) override;
  int DeleteSessionCache(int64_t time) override;
  int DeleteSessionCacheWithKey(const char* key) override;
  int InsertSessionCache(const char* key, const char* value, int64_t expire_time) override;
  int SelectSessionCache(const char* key, int64_t time, std::string& value) override;
  int DeleteAllSessionCache() override;

  int32_t state() const { return state_.load(); }

 private:
  // The data statements, in interface order.
  enum DataStmt {
    kSelectMessageCollectKey,
    kInsertMessageCollectKey,
    kInsertStartRecode,
    kSelectStartRecode,
    kDeleteStartRecode,
    kDeleteAllStartRecode,
    kInsertCoreRecode,
    kSelectAllCoreRecode,
    kDeleteCoreRecode,
    kInsertInstanceInfo,
    kSelectInstanceInfoWithStartRecodeId,
    kUpdataInstanceSessionId,
    kDeleteInstanceInfo,
    kDeleteSessionCache,
    kDeleteSessionCacheWithKey,
    kInsertSessionCache,
    kSelectSessionCache,
    kDeleteAllSessionCache,
    kDataStmtCount
  };
  enum VersionStmt { kSelectDbVersion, kInsertDbVersion, kUpdateDbVersion, kVersionStmtCount };

  bool Exec(const char* func, const char* sql);
  void UseWriteAheadLog();
  bool CreateTable();
  bool ReCreateTable();
  bool CheckAndUpdateDb();
  bool VersionChangeDb(const std::string& old_version);
  int InitStmt(std::vector<std::shared_ptr<SqlStmt>>& list, const char* const* sqls, size_t count);
  int SelectDbVersion(int32_t& id, std::string& version);
  int InsertDbVersion();
  int UpdateDbVersion(int32_t id);
  int FailInit();
  void CloseConnection();

  std::vector<std::shared_ptr<SqlStmt>> version_stmts_;
  std::vector<std::shared_ptr<SqlStmt>> data_stmts_;
  std::atomic<int32_t> state_{kClosed};
  sqlite3* db_ = nullptr;
};

// The one-time opening of the process-wide store: Init with `path`, then,
// when that succeeded, drop the session-cache rows expired at `now_ms`.
int OpenProcessStore(IStoreInterface& store, const std::string& path, int64_t now_ms);

}  // namespace store_interface
