/*
 * Stores start, core and instance records, a message key pair and an expiring session cache in one
 * SQLite file, behind methods that each run a prepared statement. Init has to succeed first: it
 * opens the file, creates missing tables, brings the layout to kDbVersion and compiles the
 * statements, and only then sets state_ to kOpen, which the data methods check before anything
 * else. Such a method takes its statement from data_stmts_ by index and wraps it in a Run, which
 * locks, binds, steps and resets it. Failures are logged where they occur and reach the caller as
 * -1. Close, a failed Init and the destructor finalize the statements before closing the
 * connection.
 */
#include "sdk/store_interface/database.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sdk/base/base.h"

namespace store_interface {

// CreateTable runs these in order on each Init, so they need IF NOT EXISTS. The two tables that
// reference start_recode may come before it, because SQLite does not look up a foreign key's
// parent table when the child is created. UpgradeTable picks the session_cache statement by its
// position, 5, so inserting or reordering entries means changing that index too.
const char* const kCreateTableSql[6] = {
    "CREATE TABLE IF NOT EXISTS db_version(id INTEGER PRIMARY KEY AUTOINCREMENT, version "
    "VARCHAR(64) NOT NULL)",
    "CREATE TABLE IF NOT EXISTS message_collect_key ( message_access_key TEXT NOT NULL, "
    "message_access_secret_key TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS core_recode (id INTEGER PRIMARY KEY AUTOINCREMENT, dump_file_path "
    "VARCHAR(256) NOT NULL, log_file_path VARCHAR(256) NOT NULL, start_recode_id INTEGER NOT NULL, "
    "create_time BIGINT NOT NULL, FOREIGN KEY (start_recode_id) REFERENCES start_recode(id) ON "
    "DELETE CASCADE);",
    "CREATE TABLE IF NOT EXISTS instance_info (id INTEGER PRIMARY KEY AUTOINCREMENT, instance_no "
    "VARCHAR(64) NOT NULL, session_id VARCHAR(256) NOT NULL, business_type int NOT NULL, "
    "protocol_type VARCHAR(64) NOT NULL, start_recode_id INTEGER NOT NULL, create_time BIGINT NOT "
    "NULL, FOREIGN KEY (start_recode_id) REFERENCES start_recode(id) ON DELETE CASCADE);",
    "CREATE TABLE IF NOT EXISTS start_recode ( id INTEGER PRIMARY KEY AUTOINCREMENT, sdk_version "
    "VARCHAR(64) NOT NULL, sdk_type VARCHAR(64) NOT NULL, start_time BIGINT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS session_cache(id INTEGER PRIMARY KEY AUTOINCREMENT, session_key "
    "VARCHAR(256) NOT NULL UNIQUE, session_value VARCHAR(1024) NOT NULL, expire_time BIGINT NOT "
    "NULL);",
};

namespace {

// SQLite enforces foreign keys per connection and leaves them off by default. Without this the ON
// DELETE CASCADE clauses would do nothing, and deleting a start_recode row would leave its
// children behind.
constexpr const char* kForeignKeysSql = "PRAGMA foreign_keys = ON;";
constexpr const char* kWalSql = "PRAGMA journal_mode = WAL;";
constexpr const char* kSyncNormalSql = "PRAGMA synchronous = NORMAL;";
// The two referencing tables go before start_recode: with foreign keys on, dropping a parent first
// deletes its rows, which would have to be checked against the children.
constexpr const char* kDropTablesSql =
    "DROP TABLE IF EXISTS core_recode;DROP TABLE IF EXISTS instance_info;DROP TABLE IF EXISTS "
    "start_recode;DROP TABLE IF EXISTS session_cache;";

// Looked up by position through kSelectDbVersion, kInsertDbVersion and kUpdateDbVersion, so the
// order here has to match those constants.
const char* const kVersionSql[3] = {
    "SELECT id, version from db_version LIMIT 1",
    "INSERT INTO db_version (version) VALUES (:version)",
    "UPDATE db_version SET version = :version WHERE id = :id",
};

// Position is the statement's identity here as well: a new entry needs its index constant and
// kDataStmtCount kept in step. Statements with RETURNING id produce a row and are run through
// Run::One to fetch the new id. The cache treats expire_time strictly on both sides: a row
// expiring at 100 is not selected at time 100, is not yet swept by a delete with 100, and is swept
// with 101.
const char* const kDataSql[18] = {
    "SELECT message_access_key, message_access_secret_key FROM message_collect_key LIMIT 1",
    "INSERT INTO message_collect_key(message_access_key, message_access_secret_key) "
    "VALUES(:message_access_key, :message_access_secret_key)",
    "INSERT INTO start_recode (sdk_version, sdk_type, start_time) VALUES(:sdk_version, :sdk_type, "
    ":start_time) RETURNING id",
    "SELECT sdk_version, sdk_type, start_time FROM start_recode WHERE id = :id LIMIT 1",
    "DELETE FROM start_recode WHERE id = :id",
    "DELETE FROM start_recode",
    "INSERT INTO core_recode (dump_file_path, log_file_path, start_recode_id, create_time) "
    "VALUES(:dump_file_path, :log_file_path, :start_recode_id, :create_time) RETURNING id",
    "SELECT id, dump_file_path, log_file_path, start_recode_id, create_time FROM core_recode",
    "DELETE FROM core_recode WHERE id = :id",
    "INSERT OR REPLACE INTO instance_info  (instance_no, session_id, business_type, protocol_type, "
    "start_recode_id, create_time) VALUES (:instance_no, :session_id, :business_type, "
    ":protocol_type, :start_recode_id, :create_time) RETURNING id",
    "SELECT id, instance_no, session_id, business_type, protocol_type, start_recode_id,create_time "
    " FROM instance_info WHERE start_recode_id = :start_recode_id",
    "UPDATE instance_info SET session_id = :session_id WHERE id = :id",
    "DELETE FROM instance_info WHERE id = :id",
    "DELETE FROM session_cache WHERE expire_time < :expire_time",
    "DELETE FROM session_cache WHERE session_key = :session_key;",
    "INSERT OR REPLACE INTO session_cache(session_key, session_value, expire_time) VALUES "
    "(:session_key, :session_value, :expire_time);",
    "SELECT session_value FROM session_cache WHERE session_key = :session_key AND expire_time > "
    ":expire_time;",
    "DELETE FROM session_cache;",
};

constexpr const char* kQualified = "store_interface::CDatabase::";

// Extended result codes carry the primary code in their low byte. SQLITE_BUSY_SNAPSHOT, for
// example, is 517, and 517 & 0xff is 5, which is SQLITE_BUSY.
bool IsBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// Starting a statement over after the engine reported the file busy: short,
// growing pauses (so the process holding the file can finish) until
// kBusyTimeoutMs have passed since the first attempt.
class BusyRetry {
 public:
  BusyRetry() : start_(std::chrono::steady_clock::now()) {}
  // Returns false once the time is used up, otherwise sleeps and returns true. The clock is read
  // before the sleep, so the last pause may run past the limit.
  bool Wait() {
    if (std::chrono::steady_clock::now() - start_ >= std::chrono::milliseconds(kBusyTimeoutMs)) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
    // The value doubles while it is below 50 and then settles: the pauses run 1, 2, 4, 8, 16, 32,
    // 64, 50, 50 and so on.
    pause_ms_ = pause_ms_ < 50 ? pause_ms_ * 2 : 50;
    return true;
  }

 private:
  std::chrono::steady_clock::time_point start_;
  int pause_ms_ = 1;
};

// Text of a column up to its first NUL; a NULL value reads as empty.
std::string ColumnText(sqlite3_stmt* stmt, int column) {
  // The engine owns this buffer and may release it on the next step or reset, so the text is
  // copied out here.
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// One run of an operation's statement: holds its mutex, binds by name, steps
// and finally resets, so the statement is ready for the next call whatever
// happened.
class Run {
 public:
  Run(SqlStmt& stmt, const char* op)
      : lock_(stmt.mutex()), stmt_(stmt), handle_(stmt.handle()), op_(op) {}
  ~Run() {
    // One stops after its first row, so this reset is what ends such a statement and the implicit
    // transaction it runs in. A select left standing on a row would keep its read lock on the
    // file.
    sqlite3_reset(handle_);
    // Texts are bound without copying; forget them before the caller's
    // buffers go away.
    sqlite3_clear_bindings(handle_);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // The length is in bytes and the text needs no terminator. The caller's buffer has to stay
  // unchanged until this Run is destroyed.
  bool Text(const char* name, const char* text, size_t len) {
    int rc = sqlite3_bind_text64(handle_, Index(name), text, len, SQLITE_STATIC, SQLITE_UTF8);
    return Check(rc, "sqlite3_bind_text", name);
  }
  bool Text(const char* name, const std::string& text) {
    return Text(name, text.data(), text.size());
  }
  bool Int(const char* name, int32_t value) {
    return Check(sqlite3_bind_int(handle_, Index(name), value), "sqlite3_bind_int", name);
  }
  bool Int64(const char* name, int64_t value) {
    return Check(sqlite3_bind_int64(handle_, Index(name), value), "sqlite3_bind_int64", name);
  }

  // SQLITE_ROW, SQLITE_DONE, or -1 after writing the failure line.
  int Step() {
    sqlite3* db = sqlite3_db_handle(handle_);
    // The time starts before the first step, and sqlite3_step may itself wait up to the busy
    // timeout set in Init. If the engine has already waited that long, Wait normally refuses at
    // once, so the two waits do not add up to double the time.
    BusyRetry retry;
    while (true) {
      // Hold the connection while stepping and reading its error text, so
      // the text is this statement's and not another thread's.
      sqlite3_mutex_enter(sqlite3_db_mutex(db));
      // The connection mutex is recursive, so the engine can take it again inside the step while
      // this thread holds it.
      int rc = sqlite3_step(handle_);
      if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
        if (rc == SQLITE_ROW) stepped_row_ = true;
        sqlite3_mutex_leave(sqlite3_db_mutex(db));
        return rc;
      }
      // Another process holds the file. The engine gives up at once where
      // waiting could deadlock; the statement then has to let go of its
      // locks (reset) and start over. Rows already handed out cannot be
      // taken back, so only a statement that gave none starts over.
      if (IsBusy(rc) && !stepped_row_) {
        // Reset keeps the bindings, so the next round runs with the same values. The connection
        // mutex is released before the pause to let other threads use the connection meanwhile.
        sqlite3_reset(handle_);
        sqlite3_mutex_leave(sqlite3_db_mutex(db));
        if (retry.Wait()) continue;
        // The shared failure path below releases the mutex once more, so it has to be held again
        // here.
        sqlite3_mutex_enter(sqlite3_db_mutex(db));
      }
      base::LogWrite(base::LOG_LEVEL_ERROR, "[database]%s%s sqlite3_step with sql[%s] failed:%s",
                     kQualified, op_, stmt_.sql(), sqlite3_errmsg(db));
      sqlite3_mutex_leave(sqlite3_db_mutex(db));
      return -1;
    }
  }

  // For statements that give no rows: done or a row is success.
  int Exec() { return Step() == -1 ? -1 : 0; }

  // For statements that give at most one row: 1 after `read` has taken the
  // row's columns, 0 when there is no row, -1 when the step failed.
  template <typename Read>
  int One(Read read) {
    int rc = Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? 0 : -1;
    // The row's columns stay readable only while the statement stands on the row, so the reader
    // copies what it needs before the Run ends.
    read(handle_);
    return 1;
  }

  // Hands every row to `read`; the number of rows, or -1 when a step failed.
  template <typename Read>
  int Each(Read read) {
    int count = 0;
    int rc;
    while ((rc = Step()) == SQLITE_ROW) {
      read(handle_);
      ++count;
    }
    // Rows read before a failing step have already been handed out. If two rows were read and the
    // third step fails, the result is -1 although the reader has seen two.
    return rc == SQLITE_DONE ? count : -1;
  }

  sqlite3_stmt* handle() const { return handle_; }

 private:
  // The name includes its colon, as in ":id". An unknown name gives index 0, which the bind call
  // rejects as out of range, so a misspelled name ends up as a logged failure in Check.
  int Index(const char* name) { return sqlite3_bind_parameter_index(handle_, name); }

  // Turns a bind result into a bool, so that callers can chain binds with || and stop at the first
  // one that fails.
  bool Check(int rc, const char* call, const char* name) {
    if (rc == SQLITE_OK) return true;
    sqlite3* db = sqlite3_db_handle(handle_);
    base::LogWrite(base::LOG_LEVEL_ERROR, "[database]%s%s %s with sql[%s] at[%s] failed:%s",
                   kQualified, op_, call, stmt_.sql(), name, sqlite3_errmsg(db));
    return false;
  }

  // Declared first, so it is locked before the other members are set up and released after them.
  // The destructor body runs before members are destroyed, so the reset and the clearing of
  // bindings still happen under the lock.
  std::lock_guard<std::mutex> lock_;
  SqlStmt& stmt_;
  sqlite3_stmt* handle_;
  const char* op_;
  // Set once a row has been given out. From then on Step does not restart the statement, because a
  // restart would deliver the same rows twice.
  bool stepped_row_ = false;
};

}  // namespace

// Pairs of a version and the SQL that a file older than that version needs. VersionChangeDb walks
// the list from front to back, so a step that builds on another belongs after it.
const std::vector<std::pair<std::string, std::string>>& UpgradeTable() {
  // Files before 1.12.0 had no session cache.
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"1.12.0", kCreateTableSql[5]},
  };
  return table;
}

bool VersionSplit(const std::string& version, int32_t& major, int32_t& minor, int32_t& patch) {
  int32_t parts[3];
  size_t count = 0;
  size_t begin = 0;
  while (true) {
    size_t dot = version.find('.', begin);
    std::string part =
        version.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
    // A fourth part has been found, so the version is too long. This check also keeps the write
    // into parts within its bounds.
    if (count == 3) return false;
    const char* text = part.c_str();
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success. A leftover ERANGE
    // would make a good number look bad.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // end == text catches a part without a number, such as the middle of "1..0". The INT32 limits
    // matter where long is 64 bits wide. Characters after the digits are ignored, so "0-rc" reads
    // as 0.
    if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
    parts[count++] = static_cast<int32_t>(value);
    if (dot == std::string::npos) break;
    begin = dot + 1;
  }
  if (count != 3) return false;
  major = parts[0];
  minor = parts[1];
  patch = parts[2];
  return true;
}

// Gives 0 when equal, 1 when a is older, 2 when a is newer and -1 when either string cannot be
// split. Parts are compared as numbers: "1.9.0" against "1.12.0" gives 1 because 9 is less than
// 12, while a text comparison would call 1.9.0 the newer one.
int VersionCompare(const std::string& a, const std::string& b) {
  int32_t av[3];
  int32_t bv[3];
  if (!VersionSplit(a, av[0], av[1], av[2])) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[database]%s VersionSplit with version[%s] failed",
                   "store_interface::CDatabase::VersionCompare", a.c_str());
    return -1;
  }
  if (!VersionSplit(b, bv[0], bv[1], bv[2])) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[database]%s VersionSplit with version[%s] failed",
                   "store_interface::CDatabase::VersionCompare", b.c_str());
    return -1;
  }
  for (int i = 0; i < 3; ++i) {
    if (av[i] != bv[i]) return av[i] > bv[i] ? 2 : 1;
  }
  return 0;
}

SqlStmt::SqlStmt(sqlite3* db, const char* sql) : sql_(sql) {
  if (!db || !sql) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // A failed prepare leaves a null handle, which is how InitStmt recognizes the failure, since a
  // constructor has no result to return.
  if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[database]prepare sql[%s] failed:%s", sql,
                   sqlite3_errmsg(db));
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

SqlStmt::~SqlStmt() {
  std::lock_guard<std::mutex> lock(mutex_);
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

// After Close or a failed Init the lists are empty and db_ is null, so this has nothing left to
// do.
CDatabase::~CDatabase() {
  // A store dropped while open still lets go of its file.
  version_stmts_.clear();
  data_stmts_.clear();
  CloseConnection();
}

// Runs SQL that may hold several statements, such as the table drops. A retry starts again from
// the first of them, so whatever is passed here has to tolerate being repeated. func is used only
// in the log line.
bool CDatabase::Exec(const char* func, const char* sql) {
  char* error = nullptr;
  BusyRetry retry;
  int rc;
  // These statements (schema, pragmas) may all run again after a busy file.
  while (IsBusy(rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error)) && retry.Wait()) {
    // sqlite3_exec allocates a new message on each failure, so the old one is freed before the
    // next attempt. After the last attempt the message is kept for the log and freed below.
    sqlite3_free(error);
    error = nullptr;
  }
  if (rc != SQLITE_OK) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[database]%s sqlite3_exec with sql[%s] failed:%s", func,
                   sql, error ? error : sqlite3_errmsg(db_));
    sqlite3_free(error);
    return false;
  }
  return true;
}

void CDatabase::UseWriteAheadLog() {
  // Every phone session writes its rows while it connects, a wall of them at
  // once. With a rollback journal each commit creates, flushes and deletes
  // the journal and flushes the file (four disk flushes), one commit after
  // another: on a busy disk that held connections up by tens to hundreds of
  // milliseconds each. Commits appended to a write-ahead log are not flushed
  // one by one; the file stays whole through a crash of the program, and a
  // power cut can at most lose the last commits of what is a cache and
  // statistics. The mode stays with the file, so every process that opens
  // it later uses it too. A file another process holds in a transaction
  // keeps its old mode for this run.
  std::string mode;
  char* error = nullptr;
  auto read = [](void* out, int n, char** values, char**) {
    if (n > 0 && values[0]) *static_cast<std::string*>(out) = values[0];
    return 0;
  };
  // SQLite can decline the switch without an error and simply report the old mode, so the returned
  // name has to be checked too. Init carries on either way.
  if (sqlite3_exec(db_, kWalSql, read, &mode, &error) != SQLITE_OK || mode != "wal") {
    base::LogWrite(base::LOG_LEVEL_WARN, "[database]write-ahead log not in use (mode[%s]):%s", mode.c_str(),
                   error ? error : "");
    sqlite3_free(error);
    return;
  }
  // Unlike the journal mode, this setting belongs to the connection and is not kept in the file,
  // so it is made on each Init. A failure is logged and the connection stays at its previous
  // setting.
  Exec("store_interface::CDatabase::Init", kSyncNormalSql);
}

void CDatabase::CloseConnection() {
  if (!db_) return;
  // A plain close is refused while statements are still alive, and the connection then stays
  // valid, which is why its error text can still be read.
  if (sqlite3_close(db_) != SQLITE_OK) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[database]Close sqlite3 failed:%s", sqlite3_errmsg(db_));
    // Let the engine finish closing once nothing refers to it any more.
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
}

int CDatabase::FailInit() {
  // Statements first: a connection with live statements does not close.
  version_stmts_.clear();
  data_stmts_.clear();
  CloseConnection();
  // Set last, so that another Init can start only after the old connection is gone. The -1 lets
  // Init end with this call directly.
  state_.store(kClosed);
  return -1;
}

int CDatabase::Init(const char* path) {
  if (!path) return -1;
  int32_t expected = kClosed;
  // Only a closed store can be opened. A second Init on an open or opening store gets -1 and
  // leaves the existing connection untouched.
  if (!state_.compare_exchange_strong(expected, kOpening)) return -1;

  // The file holds the statistics key pair: create it readable by its owner
  // only. The engine gives its journal files the same mode.
  int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[database]Open sqlite3 file[%s] failed:%s", path,
                   std::strerror(errno));
    return FailInit();
  }
  // A file made by an older version or by hand may be readable by others.
  struct stat st;
  // Only the owner's bits are kept: 0644 has 044 set for others and becomes 0600. Special files
  // are left alone, and a failed change is only a warning.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
      ::fchmod(fd, st.st_mode & 0700) != 0) {
    base::LogWrite(base::LOG_LEVEL_WARN, "[database]Tighten mode of file[%s] failed:%s", path,
                   std::strerror(errno));
  }
  ::close(fd);

  // Even a failed open usually yields a handle that carries the error text and has to be closed,
  // which FailInit does. SQLITE_OPEN_FULLMUTEX gives the connection the mutex that Run::Step
  // locks.
  if (sqlite3_open_v2(path, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[database]Open sqlite3 file[%s] failed:%s", path,
                   db_ ? sqlite3_errmsg(db_) : "out of memory");
    return FailInit();
  }
  // Other processes of the user open the same file: wait for them.
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (!Exec("store_interface::CDatabase::Init", kForeignKeysSql)) return FailInit();
  UseWriteAheadLog();
  if (!CreateTable()) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[database]CreateTable failed");
    return FailInit();
  }
  // Preparing a statement fails if its table does not exist, so this has to follow CreateTable.
  if (InitStmt(version_stmts_, kVersionSql, kVersionStmtCount) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[database]InitStmt failed");
    return FailInit();
  }
  if (!CheckAndUpdateDb()) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[database]CheckAndUpdateDb failed");
    return FailInit();
  }
  // Compiled after the version check, which may drop and rebuild the tables these statements use.
  if (InitStmt(data_stmts_, kDataSql, kDataStmtCount) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[database]InitStmt failed");
    return FailInit();
  }
  state_.store(kOpen);
  return 0;
}

// Does nothing unless the store is open, so a repeated Close is harmless. Afterwards Init can be
// called again.
void CDatabase::Close() {
  int32_t expected = kOpen;
  if (!state_.compare_exchange_strong(expected, kClosing)) return;
  version_stmts_.clear();
  data_stmts_.clear();
  CloseConnection();
  state_.store(kClosed);
}

// An existing table is left exactly as it is, so a changed column list above does not reach files
// that already have the table. Such a change needs an UpgradeTable entry.
bool CDatabase::CreateTable() {
  for (const char* sql : kCreateTableSql) {
    if (!Exec("store_interface::CDatabase::CreateTable", sql)) return false;
  }
  return true;
}

// Also runs the create statements for the two tables that were not dropped; IF NOT EXISTS turns
// those into no-ops.
bool CDatabase::ReCreateTable() {
  if (!Exec("store_interface::CDatabase::ReCreateTable", kDropTablesSql) || !CreateTable()) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[database]ReCreateTable failed");
    return false;
  }
  return true;
}

// All or nothing: one failed prepare empties the list. On success, position i holds sqls[i], which
// the index constants rely on.
int CDatabase::InitStmt(std::vector<std::shared_ptr<SqlStmt>>& list, const char* const* sqls,
                        size_t count) {
  list.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    list.push_back(std::make_shared<SqlStmt>(db_, sqls[i]));
    if (!list.back()->handle()) {
      list.clear();
      return -1;
    }
  }
  return 0;
}

bool CDatabase::CheckAndUpdateDb() {
  int32_t id = 0;
  std::string stored;
  int found = SelectDbVersion(id, stored);
  if (found == -1) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[database]SelectDbVersion failed");
    return false;
  }
  // No version row means a file that has not been through this step yet. CreateTable has already
  // run, so recording the current version is enough.
  if (found == 0) {
    if (InsertDbVersion() != 0) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[database]InsertDbVersion failed");
      return false;
    }
    return true;
  }
  switch (VersionCompare(stored, kDbVersion)) {
    case 0:
      return true;
    case 1:
      if (!VersionChangeDb(stored)) {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[database]VersionChangeDb failed");
        return false;
      }
      break;
    case 2:
      // Written by a newer SDK whose layout we cannot know: start over with
      // empty tables. The version row and the key pair stay.
      if (!ReCreateTable()) return false;
      break;
    // Reached with -1, when the stored version cannot be split into three numbers. Init then fails
    // and the data is left as it was.
    default:
      base::LogWrite(base::LOG_LEVEL_ERROR, "[database]VersionCompare with[%s][%s] failed",
                     stored.c_str(), kDbVersion);
      return false;
  }
  // Written after the layout work has succeeded. If that work fails, the old version stays in the
  // file and the next Init tries again.
  if (UpdateDbVersion(id) != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[database]UpdateDbVersion failed");
    return false;
  }
  return true;
}

bool CDatabase::VersionChangeDb(const std::string& old_version) {
  for (const auto& [version, sql] : UpgradeTable()) {
    int cmp = VersionCompare(old_version, version);
    if (cmp == -1) {
      base::LogWrite(base::LOG_LEVEL_ERROR,
                     "[database]%s VersionCompare with oldDbVersion[%s] newDbVersion[%s] failed",
                     "store_interface::CDatabase::VersionChangeDb", old_version.c_str(),
                     version.c_str());
      return false;
    }
    // Applies the steps newer than the file: a file at 1.9.0 gets the 1.12.0 step, while one at
    // 1.12.0 compares as 0 and skips it.
    if (cmp == 1 && !Exec("store_interface::CDatabase::VersionChangeDb", sql.c_str())) return false;
  }
  return true;
}

// The version methods do not check state_, because they run inside Init while it is still
// kOpening. The result is 1 with both outputs set, 0 when the table is empty, or -1.
int CDatabase::SelectDbVersion(int32_t& id, std::string& version) {
  Run run(*version_stmts_[kSelectDbVersion], "SelectDbVersion");
  return run.One([&](sqlite3_stmt* h) {
    id = sqlite3_column_int(h, 0);
    version = ColumnText(h, 1);
  });
}

int CDatabase::InsertDbVersion() {
  Run run(*version_stmts_[kInsertDbVersion], "InsertDbVersion");
  if (!run.Text(":version", kDbVersion, std::strlen(kDbVersion))) return -1;
  return run.Exec();
}

int CDatabase::UpdateDbVersion(int32_t id) {
  Run run(*version_stmts_[kUpdateDbVersion], "UpdateDbVersion");
  if (!run.Text(":version", kDbVersion, std::strlen(kDbVersion)) || !run.Int(":id", id)) return -1;
  return run.Exec();
}

// Gives 1 when a pair was read, 0 when none is stored and -1 on failure. The outputs change only
// in the first case.
int CDatabase::SelectMessageCollectKey(std::string& key, std::string& secret) {
  if (state_.load() != kOpen) return -1;
  Run run(*data_stmts_[kSelectMessageCollectKey], "SelectMessageCollectKey");
  return run.One([&](sqlite3_stmt* h) {
    key = ColumnText(h, 0);
    secret = ColumnText(h, 1);
  });
}

// Adds a row and returns 0 on success. The table has no unique column, so a second call does not
// replace the first pair, and the select reads one row.
int CDatabase::InsertMessageCollectKey(const char* key, size_t key_len, const char* secret,
                                       size_t secret_len) {
  if (state_.load() != kOpen || !key || !secret) return -1;
  Run run(*data_stmts_[kInsertMessageCollectKey], "InsertMessageCollectKey");
  if (!run.Text(":message_access_key", key, key_len) ||
      !run.Text(":message_access_secret_key", secret, secret_len))
    return -1;
  return run.Exec();
}

// Success is 1 here, not 0, because the new id arrives as a row from RETURNING. The other inserts
// that return an id behave the same way.
int CDatabase::InsertStartRecode(int32_t& id, const char* sdk_version, size_t sdk_version_len,
                                 const char* sdk_type, size_t sdk_type_len, int64_t start_time) {
  if (state_.load() != kOpen || !sdk_version || !sdk_type) return -1;
  Run run(*data_stmts_[kInsertStartRecode], "InsertStartRecode");
  if (!run.Text(":sdk_version", sdk_version, sdk_version_len) ||
      !run.Text(":sdk_type", sdk_type, sdk_type_len) || !run.Int64(":start_time", start_time))
    return -1;
  return run.One([&](sqlite3_stmt* h) { id = sqlite3_column_int(h, 0); });
}

int CDatabase::SelectStartRecode(int32_t id, std::string& sdk_version, std::string& sdk_type,
                                 int64_t& start_time) {
  if (state_.load() != kOpen) return -1;
  Run run(*data_stmts_[kSelectStartRecode], "SelectStartRecode");
  if (!run.Int(":id", id)) return -1;
  return run.One([&](sqlite3_stmt* h) {
    sdk_version = ColumnText(h, 0);
    sdk_type = ColumnText(h, 1);
    start_time = sqlite3_column_int64(h, 2);
  });
}

// The cascade also removes the core_recode and instance_info rows that belong to this start. An id
// that does not exist still gives 0, since a delete that matches nothing is no error.
int CDatabase::DeleteStartRecode(int32_t id) {
  if (state_.load() != kOpen) return -1;
  Run run(*data_stmts_[kDeleteStartRecode], "DeleteStartRecode");
  if (!run.Int(":id", id)) return -1;
  return run.Exec();
}

int CDatabase::DeleteAllStartRecode() {
  if (state_.load() != kOpen) return -1;
  Run run(*data_stmts_[kDeleteAllStartRecode], "DeleteAllStartRecode");
  return run.Exec();
}

// data.start_recode_id has to name an existing start_recode row, otherwise the foreign key rejects
// the insert. data.id is an output and its incoming value is not used.
int CDatabase::InsertCoreRecode(CoreRecodeData& data) {
  if (state_.load() != kOpen) return -1;
  Run run(*data_stmts_[kInsertCoreRecode], "InsertCoreRecode");
  if (!run.Text(":dump_file_path", data.dump_file_path) ||
      !run.Text(":log_file_path", data.log_file_path) ||
      !run.Int(":start_recode_id", data.start_recode_id) ||
      !run.Int64(":create_time", data.create_time))
    return -1;
  return run.One([&](sqlite3_stmt* h) { data.id = sqlite3_column_int(h, 0); });
}

// Appends to the list without clearing it and returns the number of rows added. After -1 the list
// may hold the rows read before the failure.
int CDatabase::SelectAllCoreRecode(std::vector<CoreRecodeData>& list) {
  if (state_.load() != kOpen) return -1;
  Run run(*data_stmts_[kSelectAllCoreRecode], "SelectAllCoreRecode");
  return run.Each([&](sqlite3_stmt* h) {
    CoreRecodeData row;
    row.id = sqlite3_column_int(h, 0);
    row.dump_file_path = ColumnText(h, 1);
    row.log_file_path = ColumnText(h, 2);
    row.start_recode_id = sqlite3_column_int(h, 3);
    row.create_time = sqlite3_column_int64(h, 4);
    list.push_back(std::move(row));
  });
}

int CDatabase::DeleteCoreRecode(int32_t id) {
  if (state_.load() != kOpen) return -1;
  Run run(*data_stmts_[kDeleteCoreRecode], "DeleteCoreRecode");
  if (!run.Int(":id", id)) return -1;
  return run.Exec();
}

// The id is not bound and no other column is unique, so OR REPLACE finds nothing to replace and
// each successful call adds a row. The id stored in data is what the update and delete below take.
int CDatabase::InsertInstanceInfo(InstanceInfoData& data) {
  if (state_.load() != kOpen) return -1;
  Run run(*data_stmts_[kInsertInstanceInfo], "InsertInstanceInfo");
  if (!run.Text(":instance_no", data.instance_no) || !run.Text(":session_id", data.session_id) ||
      !run.Int(":business_type", data.business_type) ||
      !run.Text(":protocol_type", data.protocol_type) ||
      !run.Int(":start_recode_id", data.start_recode_id) ||
      !run.Int64(":create_time", data.create_time))
    return -1;
  return run.One([&](sqlite3_stmt* h) { data.id = sqlite3_column_int(h, 0); });
}

// Appends like SelectAllCoreRecode; 0 means that this start has no instances.
int CDatabase::SelectInstanceInfoWithStartRecodeId(int32_t start_recode_id,
                                                   std::vector<InstanceInfoData>& list) {
  if (state_.load() != kOpen) return -1;
  Run run(*data_stmts_[kSelectInstanceInfoWithStartRecodeId],
          "SelectInstanceInfoWithStartRecodeId");
  if (!run.Int(":start_recode_id", start_recode_id)) return -1;
  return run.Each([&](sqlite3_stmt* h) {
    InstanceInfoData row;
    row.id = sqlite3_column_int(h, 0);
    row.instance_no = ColumnText(h, 1);
    row.session_id = ColumnText(h, 2);
    row.business_type = sqlite3_column_int(h, 3);
    row.protocol_type = ColumnText(h, 4);
    row.start_recode_id = sqlite3_column_int(h, 5);
    row.create_time = sqlite3_column_int64(h, 6);
    list.push_back(std::move(row));
  });
}

// A result of 0 means the statement ran, not that a row with this id was found.
int CDatabase::UpdataInstanceSessionId(int32_t id, const char* session_id, size_t session_id_len) {
  if (state_.load() != kOpen || !session_id) return -1;
  Run run(*data_stmts_[kUpdataInstanceSessionId], "UpdataInstanceSessionId");
  if (!run.Text(":session_id", session_id, session_id_len) || !run.Int(":id", id)) return -1;
  return run.Exec();
}

int CDatabase::DeleteInstanceInfo(int32_t id) {
  if (state_.load() != kOpen) return -1;
  Run run(*data_stmts_[kDeleteInstanceInfo], "DeleteInstanceInfo");
  if (!run.Int(":id", id)) return -1;
  return run.Exec();
}

// Removes rows whose expire_time is below the given time, which has to be in the same unit the
// inserts used.
int CDatabase::DeleteSessionCache(int64_t time) {
  if (state_.load() != kOpen) return -1;
  Run run(*data_stmts_[kDeleteSessionCache], "DeleteSessionCache");
  if (!run.Int64(":expire_time", time)) return -1;
  return run.Exec();
}

int CDatabase::DeleteSessionCacheWithKey(const char* key) {
  if (state_.load() != kOpen || !key) return -1;
  Run run(*data_stmts_[kDeleteSessionCacheWithKey], "DeleteSessionCacheWithKey");
  if (!run.Text(":session_key", key, std::strlen(key))) return -1;
  return run.Exec();
}

// session_key is unique, so storing a key again replaces its row, value and expiry together.
int CDatabase::InsertSessionCache(const char* key, const char* value, int64_t expire_time) {
  if (state_.load() != kOpen || !key || !value) return -1;
  Run run(*data_stmts_[kInsertSessionCache], "InsertSessionCache");
  if (!run.Text(":session_key", key, std::strlen(key)) ||
      !run.Text(":session_value", value, std::strlen(value)) ||
      !run.Int64(":expire_time", expire_time))
    return -1;
  return run.Exec();
}

// The unique key allows at most one match, so the result is 1 when found, 0 when missing or
// expired, and -1 on failure. value is left as it was unless a row is read.
int CDatabase::SelectSessionCache(const char* key, int64_t time, std::string& value) {
  if (state_.load() != kOpen || !key) return -1;
  Run run(*data_stmts_[kSelectSessionCache], "SelectSessionCache");
  if (!run.Text(":session_key", key, std::strlen(key)) || !run.Int64(":expire_time", time))
    return -1;
  return run.Each([&](sqlite3_stmt* h) {
    value = ColumnText(h, 0);
  });
}

int CDatabase::DeleteAllSessionCache() {
  if (state_.load() != kOpen) return -1;
  Run run(*data_stmts_[kDeleteAllSessionCache], "DeleteAllSessionCache");
  return run.Exec();
}

}  // namespace store_interface
