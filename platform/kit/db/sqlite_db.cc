/*
 * Wraps SQLite connections and prepared statements, answering calls without a handle with a misuse
 * code or an empty value. An open connection compiles SQL into a statement, which is then bound,
 * stepped and read. Statements must be finalized before their connection can close.
 */
#include "platform/kit/db/sqlite_db.h"

#include <sqlite3.h>

namespace ndb {

SQLiteStatement::~SQLiteStatement() { Finalize(); }

void SQLiteStatement::Finalize() {
  if (stmt_) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

int SQLiteStatement::BindInt64(int index, int64_t value) {
  return stmt_ ? sqlite3_bind_int64(stmt_, index, value) : kSQLiteMisuse;
}
int SQLiteStatement::BindInt(int index, int value) {
  return stmt_ ? sqlite3_bind_int(stmt_, index, value) : kSQLiteMisuse;
}
int SQLiteStatement::BindText(int index, const std::string& value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so value may die before the statement runs.
  return stmt_ ? sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT)
               : kSQLiteMisuse;
}
int SQLiteStatement::BindNull(int index) { return stmt_ ? sqlite3_bind_null(stmt_, index) : kSQLiteMisuse; }

int SQLiteStatement::NextRow() { return stmt_ ? sqlite3_step(stmt_) : kSQLiteMisuse; }
int SQLiteStatement::Reset() { return stmt_ ? sqlite3_reset(stmt_) : kSQLiteMisuse; }

int64_t SQLiteStatement::GetInt64Field(int column) const { return stmt_ ? sqlite3_column_int64(stmt_, column) : 0; }
int SQLiteStatement::GetIntField(int column) const { return stmt_ ? sqlite3_column_int(stmt_, column) : 0; }
std::string SQLiteStatement::GetTextField(int column) const {
  if (!stmt_) return "";
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (!text) return "";
  // The byte count is asked for after the text, since fetching the text may convert the column and
  // change its size.
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}
bool SQLiteStatement::IsNullField(int column) const {
  return !stmt_ || sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

SQLiteDB::~SQLiteDB() { Close(); }

bool SQLiteDB::Open(const std::string& path, const std::string& key, int flags) {
  Close();
  if (!key.empty()) return false;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it still has to be closed.
    if (db) sqlite3_close(db);
    return false;
  }
  // Waits up to 5000 ms for another connection's lock before giving SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  db_ = db;
  return true;
}

bool SQLiteDB::Close() {
  if (!db_) return true;
  // Fails while statements are unfinalized; db_ is kept so that closing can be retried.
  if (sqlite3_close(db_) != SQLITE_OK) return false;
  db_ = nullptr;
  return true;
}

int SQLiteDB::Query(const char* sql) {
  if (!db_) return kSQLiteMisuse;
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

int SQLiteDB::Query(SQLiteStatement& statement, const char* sql) {
  statement.Finalize();
  if (!db_) return kSQLiteMisuse;
  // Compiles only the first statement in sql; the ignored tail is not reported.
  return sqlite3_prepare_v2(db_, sql, -1, &statement.stmt_, nullptr);
}

std::string SQLiteDB::LastErrorMessage() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

}  // namespace ndb
