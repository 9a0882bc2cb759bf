// Public interface of the SDK's local store: one SQLite database file,
// "kddata", holding the schema version, the statistics key pair, one record
// per SDK start with its crash and phone-instance records, and the session
// cache.
//
// Results: -1 failure (also every call on a store that is not open); the
// inserts, updates and deletes give 0; single-row reads and inserts that
// return an id give 1 for a row and 0 for none; list reads give the number of
// rows they appended.
//
// Any thread may call the data operations at any time while the store is
// open; each operation is serialized with itself only. `Close` must not run
// while other calls are in flight. Texts passed in are only read during the
// call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#define STORE_INTERFACE_API __attribute__((visibility("default")))

namespace store_interface {

// One row of core_recode: a crash of an earlier run.
struct STORE_INTERFACE_API CoreRecodeData {
  int32_t id = 0;  // set by InsertCoreRecode
  std::string dump_file_path;
  std::string log_file_path;
  int32_t start_recode_id = 0;
  int64_t create_time = 0;  // milliseconds since 1970-01-01 UTC
};

// One row of instance_info: a phone instance used during an SDK start.
struct STORE_INTERFACE_API InstanceInfoData {
  int32_t id = 0;  // set by InsertInstanceInfo
  std::string instance_no;
  std::string session_id;
  int32_t business_type = 0;
  std::string protocol_type;
  int32_t start_recode_id = 0;
  int64_t create_time = 0;  // milliseconds since 1970-01-01 UTC
};

class STORE_INTERFACE_API IStoreInterface {
 public:
  // The process-wide store. The first call opens "kddata" in the SDK's data
  // folder (IBaseLogInterface::GetDefaultLogPath: $XDG_DATA_HOME/vantorix/)
  // and drops expired session-cache rows. The
  // pointer is returned even when opening failed; every call then gives -1.
  static std::shared_ptr<IStoreInterface> GetDbInstance();
  // A new, closed store; open it with Init.
  static std::shared_ptr<IStoreInterface> CreateStoreInterface();

  // Opens (creating with mode 0600 when missing) the database file at
  // `path`, creates missing tables and brings an older schema up to date; a
  // schema newer than this library's is rebuilt empty (the key pair stays).
  // 0 open, -1 failure or already open.
  virtual int Init(const char* path) = 0;
  virtual void Close() = 0;

  // The first stored key pair: 1 and both filled, 0 none.
  virtual int SelectMessageCollectKey(std::string& key, std::string& secret) = 0;
  virtual int InsertMessageCollectKey(const char* key, size_t key_len, const char* secret,
                                      size_t secret_len) = 0;

  // 1 and `id` set to the new record's id; 0 no id returned.
  virtual int InsertStartRecode(int32_t& id, const char* sdk_version, size_t sdk_version_len,
                                const char* sdk_type, size_t sdk_type_len,
                                int64_t start_time) = 0;
  virtual int SelectStartRecode(int32_t id, std::string& sdk_version, std::string& sdk_type,
                                int64_t& start_time) = 0;
  // Deleting a start record also deletes its crash and instance records.
  virtual int DeleteStartRecode(int32_t id) = 0;
  virtual int DeleteAllStartRecode() = 0;

  virtual int InsertCoreRecode(CoreRecodeData& data) = 0;
  // Appends every crash record to `list` (which is not cleared).
  virtual int SelectAllCoreRecode(std::vector<CoreRecodeData>& list) = 0;
  virtual int DeleteCoreRecode(int32_t id) = 0;

  virtual int InsertInstanceInfo(InstanceInfoData& data) = 0;
  // Appends the instance records of one start to `list` (not cleared).
  virtual int SelectInstanceInfoWithStartRecodeId(int32_t start_recode_id,
                                                  std::vector<InstanceInfoData>& list) = 0;
  virtual int UpdataInstanceSessionId(int32_t id, const char* session_id,
                                      size_t session_id_len) = 0;
  virtual int DeleteInstanceInfo(int32_t id) = 0;

  // Deletes the session-cache rows whose expire time lies before `time`.
  virtual int DeleteSessionCache(int64_t time) = 0;
  virtual int DeleteSessionCacheWithKey(const char* key) = 0;
  // Inserts the row of `key` or replaces it.
  virtual int InsertSessionCache(const char* key, const char* value, int64_t expire_time) = 0;
  // Number of rows of `key` whose expire time lies after `time` (0 or 1);
  // `value` receives the row's value.
  virtual int SelectSessionCache(const char* key, int64_t time, std::string& value) = 0;
  virtual int DeleteAllSessionCache() = 0;

 protected:
  // Stores are owned by the shared pointer that created them.
  ~IStoreInterface() = default;
};

}  // namespace store_interface
