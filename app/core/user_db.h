// The saved accounts: "app.db" in the data folder, table app_user, one row
// per account (user id, phone, password digest, channel, time of the last
// sign-in). One lock serialises the operations; any thread.
//
// No typed password is kept: the passwd column holds the 32-hex MD5 that
// the sign-in request sends, empty for an empty password field (a text that
// already is 32 hex digits, as the account switch passes back, is kept as
// it is). The file is plain SQLite with mode 0600.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/user_manager.h"
#include "platform/kit/db/sqlite_db.h"

class UserDB {
 public:
  // The database in AppConfig's data folder.
  static UserDB& getInstance();
  // A database at another path (tests, tools).
  explicit UserDB(std::string path);
  virtual ~UserDB();

  // Opens the file and creates the table; false on failure (the operations
  // then fail).
  bool open();
  // Inserts or replaces the account's row (keyed by user id), stamped with
  // the local time now.
  bool saveUser(const UserInfo& user);
  // Up to ten saved accounts, most recent first: userId, mobilePhone,
  // password (the stored digest) and registerChannelCode (the channel).
  bool queryUsers(std::vector<UserInfo>& users);
  // Removes every row of the phone number.
  bool deleteUser(const std::string& phone);

  // The clock that stamps saves (seconds since 1970); tests inject one.
  void setClockForTesting(std::function<int64_t()> now_seconds);

 private:
  std::string path_;
  std::mutex mutex_;
  ndb::SQLiteDB db_;
  std::function<int64_t()> now_seconds_;
};

// True for a text of exactly 32 hexadecimal digits.
bool isMd5Hex(const std::string& text);
