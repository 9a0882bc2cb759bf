// One desktop-client version as the service's update check describes it
// (the reply's "data"). A plain value: copied into the task that carries it
// to the UI thread and again by the update window, which keeps its own.
// Texts are UTF-8. A key missing from the reply, or of another type, reads
// as 0, false or empty text.
#pragma once

#include <json/json.h>

#include <string>

struct VersionInfo {
  std::string id;
  int versionCode = 0;
  std::string versionName;
  std::string downloadUrl;
  std::string createBy;
  std::string createTime;
  std::string updateBy;
  std::string updateTime;
  int status = 0;
  int versionSize = 0;
  std::string updateContent;
  bool forceUpdate = false;
  std::string channel;
  bool isRenew = false;
  // The package's MD5 ("md5"), which some replies carry; empty when absent.
  // When present the update window starts only a package that matches it.
  std::string md5;
};

// The record of an update reply's "data" object (anything else gives the
// empty record).
VersionInfo readVersionInfo(const Json::Value& data);
