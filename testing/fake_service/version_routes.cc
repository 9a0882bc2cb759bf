// The version checks: the desktop client's newest version for its channel
// ("pcVersion/pcCheckForceUpdateInfo") and the phone app's download link
// ("appVersion/checkUpdateInfo?channelName=app").
#include <string>

#include "testing/fake_service/fake_service.h"

namespace vxtest {

namespace {

// Whether the raw query holds exactly this name=value pair.
bool HasQueryPair(const std::string& query, const std::string& pair) {
  size_t pos = 0;
  // Walks the segments between ampersands. With "a=1&channelName=pc" the first ends at 3 and the
  // next starts at 4. The <= lets an empty query be looked at once, as one empty segment.
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    // Compares the whole segment, so "channelName=pc2" does not match "channelName=pc". Nothing is
    // percent-decoded.
    if (query.compare(pos, end - pos, pair) == 0) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

// Only id and versionCode follow the argument; the version name and the package stay the same
// whatever code is asked for.
Json::Value FakeService::DemoPcVersion(int versionCode) const {
  Json::Value data(Json::objectValue);
  data["id"] = "pc-" + std::to_string(versionCode);
  data["versionCode"] = versionCode;
  data["versionName"] = "1.3.1.8";
  data["downloadUrl"] = Url(std::string(kUpdatePath) + "vantorix.deb");
  // Computed from the generated bytes rather than written down, so it follows changes to the
  // generator. The hash is worked out anew on each call.
  data["md5"] = UpdatePackageMd5();
  data["createBy"] = "admin";
  data["createTime"] = "2026-11-02 10:00:00";
  data["updateBy"] = "admin";
  data["updateTime"] = "2026-11-02 10:00:00";
  data["status"] = 1;
  // The download link carries no size query, so its route serves kUpdatePackageSize bytes, the
  // number given here. The constant must fit an int.
  data["versionSize"] = static_cast<int>(kUpdatePackageSize);
  data["updateContent"] = "修复已知问题";
  data["forceUpdate"] = false;
  data["channel"] = "pc";
  data["isRenew"] = false;
  return data;
}

Json::Value FakeService::DemoAppVersion() const {
  Json::Value data(Json::objectValue);
  data["versionId"] = 12;
  data["versionCode"] = 20500;
  data["versionName"] = "2.5.0";
  data["channelCode"] = 2;
  data["channelName"] = "app";
  data["downloadUrl"] = Url(kAppDownloadPath);
  data["md5"] = kDemoAppMd5;
  data["versionSize"] = 31457280;
  data["updateContent"] = "全新界面";
  data["isRenew"] = false;
  data["forceUpdate"] = false;
  data["backgroundUrl"] = "";
  return data;
}

void FakeService::RegisterVersionRoutes() {
  AddRoute("/vantorix/api/pcVersion/pcCheckForceUpdateInfo", kSession, [this](const Call& call) {
    // Other channels, or none, get an error reply instead of a version.
    if (!HasQueryPair(call.request.query, "channelName=pc")) return Reply(500, "渠道不存在");
    return Ok(DemoPcVersion(kDemoPcVersionCode));
  });
  AddRoute("/vantorix/api/appVersion/checkUpdateInfo", kSession, [this](const Call& call) {
    if (!HasQueryPair(call.request.query, "channelName=app")) return Reply(500, "渠道不存在");
    return Ok(DemoAppVersion());
  });
}

}  // namespace vxtest
