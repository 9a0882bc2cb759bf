/*
 * Stores accounts in one SQLite table through a single connection that the constructor opens. Each
 * operation holds mutex_ throughout, prepares its own statement, binds values, steps it and
 * finalises it; queryUsers steps until the rows run out. Failures come back as false, and one
 * while opening shows up only through open() or the operations that follow.
 */
#include "app/core/user_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/hash_util.h"

namespace {

// The primary key on id is what lets saveUser replace an account's row instead of adding a second.
// SQLite does not enforce the varchar lengths.
constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS app_user(id bigint primary key, phone varchar(11), passwd varchar(128), channel "
    "varchar(10), login_date datetime);";

// Year first and zero-padded, so that comparing the texts compares the times; queryUsers sorts on
// this column. tm_year counts from 1900 and tm_mon from 0.
std::string LocalTimeText(int64_t seconds) {
  time_t now = static_cast<time_t>(seconds);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[80];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  return buf;
}

bool Succeeded(int rc) { return rc == ndb::kSQLiteOk || rc == ndb::kSQLiteRow || rc == ndb::kSQLiteDone; }

}  // namespace

bool isMd5Hex(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

UserDB& UserDB::getInstance() {
  // Never destroyed: the sign-in thread may still save at exit.
  static UserDB* db = new UserDB(AppConfig::getInstance().dataDir() + "app.db");
  return *db;
}

UserDB::UserDB(std::string path) : path_(std::move(path)) { open(); }

UserDB::~UserDB() {
  std::lock_guard<std::mutex> lock(mutex_);
  db_.Close();
}

bool UserDB::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Create the file owner-only before SQLite does; its journal files take
  // the same mode.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The mode passed to open applies only to a new file, so fchmod narrows one that already exists.
  // Failing here does not end the call; the database's own open decides.
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  if (!db_.Open(path_, "", ndb::kSQLiteOpenReadWrite | ndb::kSQLiteOpenCreate | ndb::kSQLiteOpenFullMutex)) {
    return false;
  }
  return db_.Query(kCreateTable) == ndb::kSQLiteOk;
}

bool UserDB::saveUser(const UserInfo& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  ndb::SQLiteStatement stmt;
  if (db_.Query(stmt, " INSERT OR REPLACE INTO app_user (id,phone,passwd,channel,login_date) VALUES (?, ?, ?, ?, ?);") !=
      ndb::kSQLiteOk) {
    return false;
  }
  // An empty password field (an SMS-code sign-in) keeps no digest.
  const std::string digest =
      user.password.empty() || isMd5Hex(user.password) ? user.password : stringMd5Hex(user.password);
  // Bound parameters count from 1, while the result columns in queryUsers count from 0.
  stmt.BindInt64(1, user.userId);
  stmt.BindText(2, user.mobilePhone);
  stmt.BindText(3, digest);
  stmt.BindText(4, user.channelCode);
  stmt.BindText(5, LocalTimeText(now_seconds_ ? now_seconds_() : static_cast<int64_t>(::time(nullptr))));
  const int rc = stmt.NextRow();
  stmt.Finalize();
  return Succeeded(rc);
}

bool UserDB::queryUsers(std::vector<UserInfo>& users) {
  users.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  ndb::SQLiteStatement stmt;
  if (db_.Query(stmt, "SELECT id, phone, passwd, channel FROM app_user ORDER BY login_date DESC LIMIT 10") !=
      ndb::kSQLiteOk) {
    return false;
  }
  int rc;
  while ((rc = stmt.NextRow()) == ndb::kSQLiteRow) {
    UserInfo user;
    user.userId = stmt.GetInt64Field(0);
    user.mobilePhone = stmt.GetTextField(1);
    user.password = stmt.GetTextField(2);
    user.registerChannelCode = stmt.GetTextField(3);
    users.push_back(user);
  }
  stmt.Finalize();
  // Any code but a row ends the loop, so an error midway returns false with the rows read so far
  // left in users.
  return rc == ndb::kSQLiteDone || rc == ndb::kSQLiteOk;
}

// The clock runs while saveUser holds mutex_, which is not recursive, so it must not call back
// into this object.
void UserDB::setClockForTesting(std::function<int64_t()> now_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_seconds_ = std::move(now_seconds);
}

// A phone number without a row still counts as success, since a DELETE that matches nothing
// completes normally.
bool UserDB::deleteUser(const std::string& phone) {
  std::lock_guard<std::mutex> lock(mutex_);
  ndb::SQLiteStatement stmt;
  if (db_.Query(stmt, "DELETE FROM app_user WHERE phone=?") != ndb::kSQLiteOk) return false;
  stmt.BindText(1, phone);
  const int rc = stmt.NextRow();
  stmt.Finalize();
  return Succeeded(rc);
}
