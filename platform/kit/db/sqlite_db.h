// A small SQLite wrapper in the kit's database namespace: one connection and
// its prepared statements. Texts are bound with copies, so the caller's
// buffers need not outlive the statement. Plain SQLite: a non-empty key is
// refused at Open, because no cipher is linked in.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace ndb {

// SQLite result codes the callers look at.
constexpr int kSQLiteOk = 0;
constexpr int kSQLiteError = 1;
constexpr int kSQLiteMisuse = 21;
constexpr int kSQLiteRow = 100;
constexpr int kSQLiteDone = 101;
// Open flags: read-write, create, full mutex (0x10006 together).
constexpr int kSQLiteOpenReadWrite = 0x00000002;
constexpr int kSQLiteOpenCreate = 0x00000004;
constexpr int kSQLiteOpenFullMutex = 0x00010000;

class SQLiteStatement {
 public:
  SQLiteStatement() = default;
  ~SQLiteStatement();
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;

  bool IsValid() const { return stmt_ != nullptr; }
  // Binding positions start at 1. Each returns the SQLite result code
  // (misuse when the statement is not valid).
  int BindInt64(int index, int64_t value);
  int BindInt(int index, int value);
  int BindText(int index, const std::string& value);
  int BindNull(int index);
  // Steps once: kSQLiteRow, kSQLiteDone or an error code.
  int NextRow();
  int Reset();
  // Columns start at 0; NULL reads as 0 or the empty text.
  int64_t GetInt64Field(int column) const;
  int GetIntField(int column) const;
  std::string GetTextField(int column) const;
  bool IsNullField(int column) const;
  void Finalize();

 private:
  friend class SQLiteDB;
  sqlite3_stmt* stmt_ = nullptr;
};

class SQLiteDB {
 public:
  SQLiteDB() = default;
  ~SQLiteDB();
  SQLiteDB(const SQLiteDB&) = delete;
  SQLiteDB& operator=(const SQLiteDB&) = delete;

  // Opens (and with kSQLiteOpenCreate creates) the database. False when it
  // cannot be opened, or when a key is given (no cipher is available).
  bool Open(const std::string& path, const std::string& key, int flags);
  // Closes the connection; false when SQLite refuses (the connection then
  // stays open).
  bool Close();
  bool IsValid() const { return db_ != nullptr; }

  // Runs one or more statements without results; the result code.
  int Query(const char* sql);
  // Prepares `sql` into `statement` (finalising what it held); the result
  // code (misuse without a connection).
  int Query(SQLiteStatement& statement, const char* sql);

  std::string LastErrorMessage() const;

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace ndb
