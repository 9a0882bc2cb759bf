#include "app/files/version_info.h"

namespace {

std::string Text(const Json::Value& data, const char* key) {
  const Json::Value& v = data[key];
  return v.isString() ? v.asString() : std::string();
}

int Int(const Json::Value& data, const char* key) {
  const Json::Value& v = data[key];
  return v.isInt() ? v.asInt() : 0;
}

bool Bool(const Json::Value& data, const char* key) {
  const Json::Value& v = data[key];
  return v.isBool() && v.asBool();
}

}  // namespace

VersionInfo readVersionInfo(const Json::Value& reply) {
  VersionInfo info;
  if (!reply.isObject()) return info;
  // Read through a const reference: a missing key must not be added.
  const Json::Value& data = reply;
  info.id = Text(data, "id");
  info.versionCode = Int(data, "versionCode");
  info.versionName = Text(data, "versionName");
  info.downloadUrl = Text(data, "downloadUrl");
  info.createBy = Text(data, "createBy");
  info.createTime = Text(data, "createTime");
  info.updateBy = Text(data, "updateBy");
  info.updateTime = Text(data, "updateTime");
  info.status = Int(data, "status");
  info.versionSize = Int(data, "versionSize");
  info.updateContent = Text(data, "updateContent");
  info.forceUpdate = Bool(data, "forceUpdate");
  info.channel = Text(data, "channel");
  info.isRenew = Bool(data, "isRenew");
  info.md5 = Text(data, "md5");
  return info;
}
