#include "app/account/user_info_filler.h"

#include <string>
#include <utility>
#include <vector>

#include "app/core/debug_log.h"
#include "app/core/storage_manager.h"
#include "app/core/user_db.h"

namespace account {

namespace {

std::string Text(const Json::Value& data, const char* key) {
  const Json::Value& v = data[key];
  return v.isString() ? v.asString() : std::string();
}

int64_t Int64(const Json::Value& data, const char* key) {
  const Json::Value& v = data[key];
  if (v.isInt64()) return v.asInt64();
  if (v.isUInt64()) return INT64_MAX;
  return 0;
}

int32_t Int32(const Json::Value& data, const char* key) {
  const Json::Value& v = data[key];
  return v.isInt() ? v.asInt() : 0;
}

double Double(const Json::Value& data, const char* key) {
  const Json::Value& v = data[key];
  return v.isNumeric() ? v.asDouble() : 0.0;
}

bool Flag(const Json::Value& data, const char* key) {
  const Json::Value& v = data[key];
  return v.isBool() ? v.asBool() : false;
}

}  // namespace

void fillUserInfo(UserInfo& user, const Json::Value& in) {
  const Json::Value& data = in.isObject() ? in : Json::Value::nullSingleton();
  if (!data.isObject()) {
    user = UserInfo{};
    return;
  }
  user.userId = Int64(data, "userId");
  user.openId = Text(data, "openId");
  user.token = Text(data, "token");
  user.mobilePhone = Text(data, "mobilePhone");
  user.nickName = Text(data, "nickName");
  user.userImg = Text(data, "userImg");
  user.accountBalance = Int64(data, "accountBalance");
  user.cumulativeUseTime = Int64(data, "cumulativeUseTime");
  user.channelCode = Text(data, "channelCode");
  user.versionCode = Text(data, "versionCode");
  user.uuid = Text(data, "uuid");
  user.storageCapacityLimit = Int64(data, "storageCapacityLimit");
  user.storageUsedAvail = Int64(data, "storageUsedAvail");
  user.accountType = Int64(data, "accountType");
  user.predictUseTime = Double(data, "predictUseTime");
  user.autoStopFlag = Text(data, "autoStopFlag");
  user.replacementCount = Int32(data, "replacementCount");
  user.userType = Int32(data, "userType");
  user.agentUserStatus = Int32(data, "agentUserStatus");
  user.beanDiscount = Flag(data, "beanDiscount");
  user.userMobileChangeLogTime = Int64(data, "userMobileChangeLogTime");
  user.isFreeze = Flag(data, "isFreeze");
  user.registerChannelCode = Text(data, "registerChannelCode");
  user.couponNumber = Int32(data, "couponNumber");
  user.baiduReplacementWhiteUser = Flag(data, "baiduReplacementWhiteUser");
  user.replacementWhiteUser = data.isMember("halvexReplacementWhiteUser") ? Flag(data, "halvexReplacementWhiteUser")
                                                                          : Flag(data, "replacementWhiteUser");
}

namespace {

UserInfo Store(const Json::Value& data, const std::string& password, const std::string* phone, bool autoLogin) {
  UserInfo filled;
  fillUserInfo(filled, data);
  filled.password = password;
  if (phone) filled.mobilePhone = *phone;
  LogInfo("HttpManager::GetInstance()->http_post_token: userId ={}", static_cast<long long>(filled.userId));
  UserInfo copy;
  {
    UserManager& users = UserManager::getInstance();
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
  if (autoLogin) values.emplace_back("autoLogin", "1");
  StorageManager::getInstance().setStringsForKeys(values);
  if (!UserDB::getInstance().saveUser(copy)) LogError("storeSignedInUser the account could not be saved");
  return copy;
}

}  // namespace

UserInfo storeSignedInUser(const Json::Value& data, const std::string& passwordDigest) {
  return Store(data, passwordDigest, nullptr, false);
}

UserInfo storeSwitchedUser(const Json::Value& data, const std::string& savedPhone, const std::string& savedPassword) {
  return Store(data, savedPassword, &savedPhone, true);
}

}  // namespace account
