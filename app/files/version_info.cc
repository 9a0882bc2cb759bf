/*
 * Turns the "data" object of an update reply into a VersionInfo, one lookup per key through the
 * shared JSON helpers.
 */
#include "app/files/version_info.h"

#include "app/core/json_text.h"

VersionInfo readVersionInfo(const Json::Value& reply) {
  VersionInfo info;
  // Null, an array or a bare string leaves here with the defaults, so the lookups below can count
  // on an object.
  if (!reply.isObject()) return info;
  info.id = jsonText(reply, "id");
  info.versionCode = jsonInt(reply, "versionCode");
  info.versionName = jsonText(reply, "versionName");
  info.downloadUrl = jsonText(reply, "downloadUrl");
  info.createBy = jsonText(reply, "createBy");
  info.createTime = jsonText(reply, "createTime");
  info.updateBy = jsonText(reply, "updateBy");
  info.updateTime = jsonText(reply, "updateTime");
  info.status = jsonInt(reply, "status");
  info.versionSize = jsonInt(reply, "versionSize");
  info.updateContent = jsonText(reply, "updateContent");
  info.forceUpdate = jsonFlag(reply, "forceUpdate");
  info.channel = jsonText(reply, "channel");
  info.isRenew = jsonFlag(reply, "isRenew");
  info.md5 = jsonText(reply, "md5");
  return info;
}
