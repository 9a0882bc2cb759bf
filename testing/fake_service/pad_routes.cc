// The service's routes of the phone-session controllers: per-phone
// credentials (getSecurityToken), reassigning a phone to the user, and the
// two screenshot requests with the picture the screenshot link names.
#include "testing/fake_service/fake_service.h"

namespace vxtest {

namespace {

constexpr char kPadManage[] = "/vantorix/api/padManage/";

bool IsDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

void FakeService::SetPadKeys(const std::string& padCode, const std::string& accessKey,
                             const std::string& accessSecretKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  pad_keys_[padCode] = {accessKey, accessSecretKey};
}

void FakeService::RegisterPadRoutes() {
  SetPadKeys("AC32010", "demo-ak-AC32010", "demo-sk-AC32010");

  // {"expire":3600,"padList":[codes],"userId":"pc_<id>"}: one entry per
  // listed phone that has keys, in the order asked; phones without keys are
  // left out.
  AddRoute(std::string(kPadManage) + "getSecurityToken", kSession, [this](const Call& call) {
    const Json::Value& pads = call.json["padList"];
    if (!call.json.isObject() || !pads.isArray() || !call.json["userId"].isString() ||
        call.json["userId"].asString() != "pc_" + std::to_string(call.userId))
      return Reply(400, "bad request");
    Json::Value data(Json::arrayValue);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& code : pads) {
      auto it = code.isString() ? pad_keys_.find(code.asString()) : pad_keys_.end();
      if (it == pad_keys_.end()) continue;
      Json::Value entry(Json::objectValue);
      entry["padCode"] = it->first;
      entry["accessKey"] = it->second.first;
      entry["accessSecretKey"] = it->second.second;
      data.append(std::move(entry));
    }
    return Ok(std::move(data));
  });
  AddRoute("/vantorix/api/halvex/halvexVcPadManage/padAssignToUser", kSession, [](const Call& call) {
    if (!call.json.isObject() || !call.json["padCode"].isString() || call.json["padCode"].asString().empty())
      return Reply(400, "padCode missing");
    return Ok();
  });
  // The object-storage token of supplier "5" phones: "demo-sts-<user id>".
  AddRoute(std::string(kPadManage) + "getStsToken", kSession, [](const Call& call) {
    if (call.request.query != "supplierType=5") return Reply(400, "supplierType missing");
    Json::Value data(Json::objectValue);
    data["token"] = "demo-sts-" + std::to_string(call.userId);
    return Ok(data);
  });
  AddRoute(std::string(kPadManage) + "padScreenshots", kSession, [](const Call& call) {
    const std::string& q = call.request.query;
    if (q.rfind("versionCode=", 0) != 0 || !IsDigits(q.substr(12))) return Reply(400, "versionCode missing");
    if (!call.json["padCodes"].isArray() || call.json["padCodes"].empty()) return Reply(400, "padCodes missing");
    return Ok();
  });
  // Paths below it: "saveScreenshotToLocal/<padCode>".
  AddRoute(std::string(kPadManage) + "saveScreenshotToLocal/", kSession, [](const Call&) { return Ok(); });
  // The phone window's anti-fraud request: {"padCodes":["<code>"]}; the
  // client ignores the reply, so the record is what tests look at.
  AddRoute("/vantorix/api/userEquipment/antiFraudScreenshot", kSession, [](const Call&) { return Ok(); });
  // A phone's current screenshot (a PadInfo's screenshotLink).
  const std::string shot = PngBytes(9, 16, [](int, int y) { return y < 8 ? kFileGreen : kFileBlue; });
  AddRoute("/files/screenshot.png", kOpen, [shot](const Call&) { return HttpReply(200, shot, "image/png"); });
}

}  // namespace vxtest
