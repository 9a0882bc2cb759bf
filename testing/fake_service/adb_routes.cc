// The ADB routes of a phone window's ADB panel: switching a pod's ADB on
// or off, and its state. A pod switched on reports status 1 at once with a
// loopback address and an expiry a day ahead; one never switched on, or
// switched off, reports status 0 with no address. Each checks its body the
// way the service reads it and answers 400 with what is wrong.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testing/fake_service/fake_service.h"

namespace vxtest {

namespace {

struct AdbPods {
  std::mutex mutex;
  std::map<std::string, int64_t> enabledUntil;  // padCode -> expiry, seconds
  int nextPort = 5555;
  std::map<std::string, int> ports;
};

}  // namespace

void FakeService::RegisterAdbRoutes() {
  auto pods = std::make_shared<AdbPods>();
  AddRoute("/vexacloud/api/volcano/updatePodAdb", kSession, [pods](const Call& call) {
    const Json::Value& b = call.json;
    if (!b.isObject() || !b["podId"].isString() || b["podId"].asString().empty() || !b["enable"].isBool())
      return Reply(400, "podId and enable expected");
    const std::string pod = b["podId"].asString();
    std::lock_guard<std::mutex> lock(pods->mutex);
    if (b["enable"].asBool()) {
      const int64_t now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      pods->enabledUntil[pod] = now + 24 * 3600;
      if (!pods->ports.count(pod)) pods->ports[pod] = pods->nextPort++;
    } else {
      pods->enabledUntil.erase(pod);
    }
    return Ok();
  });
  AddRoute("/vexacloud/api/volcano/detailPod", kSession, [pods](const Call& call) {
    const Json::Value& b = call.json;
    if (!b.isObject() || !b["padCode"].isString() || b["padCode"].asString().empty())
      return Reply(400, "padCode expected");
    const std::string pod = b["padCode"].asString();
    Json::Value data(Json::objectValue);
    std::lock_guard<std::mutex> lock(pods->mutex);
    auto it = pods->enabledUntil.find(pod);
    if (it == pods->enabledUntil.end()) {
      data["adbStatus"] = 0;
      data["adb"] = "";
      data["adbExpireTime"] = 0;
    } else {
      data["adbStatus"] = 1;
      data["adb"] = "127.0.0.1:" + std::to_string(pods->ports[pod]);
      data["adbExpireTime"] = static_cast<Json::Int64>(it->second);
    }
    data["padCode"] = pod;
    return Ok(data);
  });
}

}  // namespace vxtest
