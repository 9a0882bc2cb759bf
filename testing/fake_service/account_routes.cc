// The account forms' routes: their SMS codes, the password change, the
// rebind of the account's number and the safety password.
#include <algorithm>

#include "testing/fake_service/fake_service.h"

namespace vxtest {

namespace {

// Checks the form only: 32 characters, each a digit or a to f. Upper-case hex fails, and so does a
// missing field, which reads as null.
bool IsLowerMd5(const Json::Value& v) {
  if (!v.isString() || v.asString().size() != 32) return false;
  const std::string s = v.asString();
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Exactly 11 ASCII digits. AccountSmsRoute relies on that length when it cuts off the last six.
bool IsNumber(const Json::Value& v) {
  if (!v.isString() || v.asString().size() != 11) return false;
  const std::string s = v.asString();
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A missing field, a field of another type and a body that is not an object all read as an empty
// string, so callers cannot tell them from an empty value.
std::string Text(const Json::Value& body, const char* key) {
  return body.isObject() && body[key].isString() ? body[key].asString() : std::string();
}

}  // namespace

// Empty when no code is waiting for this number and type, which includes a code already used.
std::string FakeService::SentSmsCode(const std::string& mobile, int smsType) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sms_codes_.find({mobile, smsType});
  return it == sms_codes_.end() ? std::string() : it->second;
}

// A changed password is kept apart from the account as a hash and takes precedence. Until then the
// hash is computed from the account's own password, and an unknown user gives an empty string.
std::string FakeService::PasswordMd5(int64_t userId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto changed = password_md5_.find(userId);
  if (changed != password_md5_.end()) return changed->second;
  auto account = accounts_.find(userId);
  return account == accounts_.end() ? std::string() : Md5Hex(account->second.password);
}

std::string FakeService::SecurityPwdMd5(int64_t userId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = security_pwd_md5_.find(userId);
  return it == security_pwd_md5_.end() ? std::string() : it->second;
}

// A match uses the code up, while a wrong guess leaves it valid. The code counts only for the
// number and smsType it was sent for. This locks mutex_, so the caller must not hold it.
bool FakeService::UseSmsCode(const std::string& mobile, int smsType, const std::string& code) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sms_codes_.find({mobile, smsType});
  if (it == sms_codes_.end() || code.empty() || it->second != code) return false;
  sms_codes_.erase(it);
  return true;
}

HttpReply FakeService::AccountSmsRoute(const Call& call, int smsType) {
  const std::string mobile = Text(call.json, "mobilePhone");
  if (!IsNumber(call.json["mobilePhone"])) return Reply(400, "手机号输入不正确");
  std::lock_guard<std::mutex> lock(mutex_);
  auto user = accounts_.find(call.userId);
  if (user == accounts_.end()) return Reply(1001, "账号不存在");
  const Account* holder = nullptr;
  for (const auto& [id, account] : accounts_)
    if (account.mobile == mobile) holder = &account;
  if (holder && holder->userId != call.userId) return Reply(1006, "该手机号已被其他账号绑定");
  // A number that no account holds is accepted only for type 4, the type changeBindingMobile looks
  // up for the new number.
  if (!holder && smsType != 4) return Reply(1004, "手机号与当前账号不一致");
  // A number without an account gets its last six digits as the code: 13812345678 gives 345678.
  // Sending again for the same number and type replaces the earlier code.
  sms_codes_[{mobile, smsType}] = holder ? holder->smsCode : mobile.substr(mobile.size() - 6);
  return Ok();
}

void FakeService::RegisterAccountRoutes() {
  AddRoute("/vantorix/api/user/updateUserPassword", kSession, [this](const Call& call) {
    const Json::Value& body = call.json;
    const std::string mobile = Text(body, "mobilePhone");
    Account account;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = accounts_.find(call.userId);
      if (it == accounts_.end()) return Reply(1001, "账号不存在");
      // The account is copied so that the lock can be released before UseSmsCode takes it.
      account = it->second;
    }
    if (mobile != account.mobile) return Reply(1004, "手机号与当前账号不一致");
    if (!IsLowerMd5(body["newPassword"])) return Reply(400, "newPassword");
    // The code is checked last because success uses it up; a wrong number or a malformed password
    // leaves it valid for another try.
    if (!UseSmsCode(mobile, 6, Text(body, "verifyCode"))) return Reply(1003, "验证码错误");
    std::lock_guard<std::mutex> lock(mutex_);
    password_md5_[call.userId] = body["newPassword"].asString();
    return Ok();
  });
  AddRoute("/vantorix/api/user/changeBindingMobile", kSession, [this](const Call& call) {
    const Json::Value& body = call.json;
    const std::string oldMobile = Text(body, "oldMobilePhone");
    const std::string newMobile = Text(body, "newMobilePhone");
    {
      // One lock covers the checks and the change, so no other request can take the new number in
      // between. UseSmsCode would lock mutex_ again, so the codes are compared here directly.
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = accounts_.find(call.userId);
      if (it == accounts_.end()) return Reply(1001, "账号不存在");
      if (oldMobile != it->second.mobile) return Reply(1004, "原手机号不正确");
      if (!IsNumber(body["newMobilePhone"]) || newMobile == oldMobile) return Reply(400, "新手机号不正确");
      for (const auto& [id, account] : accounts_)
        if (account.mobile == newMobile) return Reply(1006, "该手机号已被其他账号绑定");
      // Both codes must be right before either is used up.
      auto oldCode = sms_codes_.find({oldMobile, 4});
      auto newCode = sms_codes_.find({newMobile, 4});
      if (oldCode == sms_codes_.end() || oldCode->second != Text(body, "oldVerifyCode") ||
          newCode == sms_codes_.end() || newCode->second != Text(body, "newVerifyCode"))
        return Reply(1003, "验证码错误");
      // The two numbers differ, as checked above, so these are separate entries and erasing one
      // does not affect the other.
      sms_codes_.erase(oldCode);
      sms_codes_.erase(newCode);
      it->second.mobile = newMobile;
    }
    return Ok();
  });
  AddRoute("/vantorix/api/userEquipment/setSecurityPwd", kSession, [this](const Call& call) {
    const Json::Value& body = call.json;
    const std::string phone = Text(body, "phone");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = accounts_.find(call.userId);
      if (it == accounts_.end()) return Reply(1001, "账号不存在");
      if (phone != it->second.mobile) return Reply(1004, "手机号与当前账号不一致");
    }
    if (!IsLowerMd5(body["pwd"]) || !IsLowerMd5(body["enterAgainPwd"])) return Reply(400, "pwd");
    if (body["pwd"].asString() != body["enterAgainPwd"].asString()) return Reply(1007, "两次密码不一致");
    // Comes after the format and equality checks, so a mistyped repeat is answered with 1007 and
    // the code can still be used.
    if (!UseSmsCode(phone, 12, Text(body, "smsVerCode"))) return Reply(1003, "验证码错误");
    std::lock_guard<std::mutex> lock(mutex_);
    security_pwd_md5_[call.userId] = body["pwd"].asString();
    return Ok();
  });
}

}  // namespace vxtest
