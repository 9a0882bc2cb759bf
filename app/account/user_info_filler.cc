/*
 * Turns the service's JSON about a user into a UserInfo and stores a signed-in user. Typed readers
 * give a default for a missing or wrongly typed value, and one table of keys serves both a full
 * fill and a partial update. Storing goes in a fixed order: the shared user under its lock, then
 * the settings file, then the saved accounts. Nothing on that path tests the reply, so
 * opensSession is the question to ask before storing.
 */
#include "app/account/user_info_filler.h"

#include <string>
#include <utility>
#include <vector>

#include "app/core/debug_log.h"
#include "app/core/storage_manager.h"
#include "app/core/user_db.h"

namespace account {

namespace {

// A missing key reads as JSON null and gives an empty string, and a number is not turned into
// text. These readers need an object: jsoncpp does not allow a key lookup on an array or a string.
std::string Text(const Json::Value& data, const char* key) {
  const Json::Value& v = data[key];
  return v.isString() ? v.asString() : std::string();
}

// Too large a value is capped: 9223372036854775808 gives 9223372036854775807. Strings, fractions
// and anything below the 64-bit range give 0.
int64_t Int64(const Json::Value& data, const char* key) {
  const Json::Value& v = data[key];
  if (v.isInt64()) return v.asInt64();
  if (v.isUInt64()) return INT64_MAX;
  return 0;
}

// Unlike Int64 this does not cap: 3000000000 does not fit and gives 0.
int32_t Int32(const Json::Value& data, const char* key) {
  const Json::Value& v = data[key];
  return v.isInt() ? v.asInt() : 0;
}

double Double(const Json::Value& data, const char* key) {
  const Json::Value& v = data[key];
  return v.isNumeric() ? v.asDouble() : 0.0;
}

// Takes JSON true and false alone; 1 and "true" both read as false.
bool Flag(const Json::Value& data, const char* key) {
  const Json::Value& v = data[key];
  return v.isBool() ? v.asBool() : false;
}

}  // namespace

namespace {

// Copies each service field of `data` into `user`; with onlyPresent a key
// that the reply does not carry leaves the field as it was.
void Fill(UserInfo& user, const Json::Value& data, bool onlyPresent) {
  // In a full fill every key counts as present, so an absent one resets its field. In an update a
  // key sent as null is present too, and also resets its field.
  auto has = [&](const char* key) { return !onlyPresent || data.isMember(key); };
  auto text = [&](const char* key, std::string& field) {
    if (has(key)) field = Text(data, key);
  };
  auto int64 = [&](const char* key, int64_t& field) {
    if (has(key)) field = Int64(data, key);
  };
  auto int32 = [&](const char* key, int32_t& field) {
    if (has(key)) field = Int32(data, key);
  };
  auto flag = [&](const char* key, bool& field) {
    if (has(key)) field = Flag(data, key);
  };
  int64("userId", user.userId);
  text("openId", user.openId);
  text("token", user.token);
  text("mobilePhone", user.mobilePhone);
  text("nickName", user.nickName);
  text("userImg", user.userImg);
  int64("accountBalance", user.accountBalance);
  int64("cumulativeUseTime", user.cumulativeUseTime);
  text("channelCode", user.channelCode);
  text("versionCode", user.versionCode);
  text("uuid", user.uuid);
  int64("storageCapacityLimit", user.storageCapacityLimit);
  int64("storageUsedAvail", user.storageUsedAvail);
  int64("accountType", user.accountType);
  if (has("predictUseTime")) user.predictUseTime = Double(data, "predictUseTime");
  text("autoStopFlag", user.autoStopFlag);
  int32("replacementCount", user.replacementCount);
  int32("userType", user.userType);
  int32("agentUserStatus", user.agentUserStatus);
  flag("beanDiscount", user.beanDiscount);
  int64("userMobileChangeLogTime", user.userMobileChangeLogTime);
  flag("isFreeze", user.isFreeze);
  text("registerChannelCode", user.registerChannelCode);
  int32("couponNumber", user.couponNumber);
  flag("baiduReplacementWhiteUser", user.baiduReplacementWhiteUser);
  // The first key wins whenever it is there, in both modes: sent as false, it hides a true under
  // the second.
  if (data.isMember("halvexReplacementWhiteUser")) user.replacementWhiteUser = Flag(data, "halvexReplacementWhiteUser");
  else flag("replacementWhiteUser", user.replacementWhiteUser);
}

}  // namespace

// Anything but an object resets the whole user. An object leaves the fields outside the table,
// such as password and whetherBigUser, as they were.
void fillUserInfo(UserInfo& user, const Json::Value& in) {
  if (!in.isObject()) {
    user = UserInfo{};
    return;
  }
  Fill(user, in, false);
}

// Here a reply that is not an object changes nothing, where fillUserInfo would clear the user.
void updateUserInfo(UserInfo& user, const Json::Value& data) {
  if (data.isObject()) Fill(user, data, true);
}

namespace {

// The password comes from the caller, not the reply. A null phone keeps the reply's number;
// otherwise the given one replaces it.
UserInfo Store(const Json::Value& data, const std::string& password, const std::string* phone, bool autoLogin) {
  UserInfo filled;
  fillUserInfo(filled, data);
  filled.password = password;
  if (phone) filled.mobilePhone = *phone;
  LogInfo("HttpManager::GetInstance()->http_post_token: userId ={}", static_cast<long long>(filled.userId));
  UserInfo copy;
  {
    UserManager& users = UserManager::getInstance();
    // Covers the exchange and the copy only. The file and database writes below use the copy, so
    // nobody waits for the disk on this lock.
    auto lock = users.lock();
    UserInfo& user = users.getUserInfo();
    // Fields the service does not send (whetherBigUser) are left alone.
    const bool bigUser = user.whetherBigUser;
    user = filled;
    user.whetherBigUser = bigUser;
    copy = user;
  }
  // One rewrite of the settings file for all of them: the main window
  // waits for this.
  std::vector<std::pair<std::string, std::string>> values = {
      {"userId", std::to_string(copy.userId)},
      {"mobilePhone", copy.mobilePhone},
      {"token", copy.token},
      {"nickName", copy.nickName},
      {"userImg", copy.userImg},
      {"couponNumber", std::to_string(copy.couponNumber)},
      {"accountBalance", std::to_string(copy.accountBalance)}};
  // When false the key is left out, so an earlier value stays; it is not set to 0.
  if (autoLogin) values.emplace_back("autoLogin", "1");
  StorageManager::getInstance().setStringsForKeys(values);
  // A failure is only logged: the user is already in memory and in the settings, and is still
  // returned.
  if (!UserDB::getInstance().saveUser(copy)) LogError("storeSignedInUser the account could not be saved");
  return copy;
}

}  // namespace

// Fills a probe, so the current user is untouched. {"token":"t-1"} fails because the id reads as
// 0, and so does an id sent as the string "10001".
bool opensSession(const Json::Value& data) {
  UserInfo probe;
  fillUserInfo(probe, data);
  return probe.userId > 0 && !probe.token.empty();
}

UserInfo storeSignedInUser(const Json::Value& data, const std::string& passwordDigest) {
  return Store(data, passwordDigest, nullptr, false);
}

// The saved phone is kept even if the reply carries another or none, so the account is stored
// under the number it was chosen by.
UserInfo storeSwitchedUser(const Json::Value& data, const std::string& savedPhone, const std::string& savedPassword) {
  return Store(data, savedPassword, &savedPhone, true);
}

}  // namespace account
