// The routes of the main window's batch operations: the batch rename, the
// one-click new device and the batch replacement. Each checks its body the
// way the service reads it and answers 400 with what is wrong; a sound body
// gets {"code":200}.
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_service/fake_service.h"

namespace vxtest {

namespace {

// Whether every element of a non-empty array has the members and kinds
// given: 'i' a whole number, 's' a non-empty text, 'b' a bool.
bool IsListOf(const Json::Value& list, const std::vector<std::pair<const char*, char>>& members) {
  if (!list.isArray() || list.empty()) return false;
  for (const Json::Value& element : list) {
    if (!element.isObject() || element.size() != members.size()) return false;
    for (const auto& [name, kind] : members) {
      const Json::Value& v = element[name];
      const bool ok = kind == 'i' ? v.isInt() : kind == 'b' ? v.isBool() : v.isString() && !v.asString().empty();
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace

void FakeService::RegisterBatchRoutes() {
  AddRoute("/vantorix/api/userEquipment/batchUpdateEquipmentNameV2", kSession, [this](const Call& call) {
    if (!IsListOf(call.json, {{"equipmentId", 'i'}, {"padNewName", 's'}}))
      return Reply(400, "an array of equipmentId and padNewName expected");
    if (call.userId == kDemoUserId)
      for (const Json::Value& e : call.json) NotePadName(e["equipmentId"].asInt64(), e["padNewName"].asString());
    return Ok();
  });
  AddRoute("/vantorix/api/userEquipment/batchNewEquipment", kSession, [](const Call& call) {
    const Json::Value& codes = call.json.isObject() ? call.json["padCodes"] : Json::Value();
    bool ok = codes.isArray() && !codes.empty() && call.json.size() == 1;
    for (const Json::Value& code : codes) ok = ok && code.isString() && !code.asString().empty();
    if (!ok) return Reply(400, "padCodes expected");
    return Ok();
  });
  AddRoute("/vantorix/api/vcCloudOper/batchReplacement", kSession, [](const Call& call) {
    if (!call.json.isObject() || call.json.size() != 1 ||
        !IsListOf(call.json["equipmentList"],
                  {{"equipmentId", 'i'}, {"holdDataFlag", 'b'}, {"whetherNormalReplace", 'b'}}))
      return Reply(400, "equipmentList of equipmentId, holdDataFlag and whetherNormalReplace expected");
    return Ok();
  });
}

}  // namespace vxtest
