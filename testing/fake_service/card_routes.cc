// The routes of the phone card and its menu: the permission check before a
// shared phone opens, the operations the service allows for a phone, the
// next scheduled reboot, and the single-phone operations (move to a group,
// reboot, reset, rename, replacement). Each checks its body the
// way the service reads it and answers 400 with what is wrong.
#include <string>

#include "testing/fake_service/fake_service.h"

namespace vxtest {

namespace {

// The decimal equipmentId of a query ("equipmentId=3101&..."); 0 when it is
// missing or not a whole positive number.
int64_t QueryEquipmentId(const std::string& query) {
  const std::string key = "equipmentId=";
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    if (query.compare(pos, key.size(), key) == 0) {
      const std::string v = query.substr(pos + key.size(), end - pos - key.size());
      if (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos) return 0;
      return std::stoll(v);
    }
    pos = end + 1;
  }
  return 0;
}

// A non-empty array whose elements all pass the check.
template <typename Check>
bool ArrayOf(const Json::Value& v, Check check) {
  if (!v.isArray() || v.empty()) return false;
  for (const auto& e : v)
    if (!check(e)) return false;
  return true;
}

bool IsPadCodes(const Json::Value& v) {
  return ArrayOf(v, [](const Json::Value& e) { return e.isString() && !e.asString().empty(); });
}

Json::Value Operation(const std::string& opType, bool canShow, bool canClick) {
  Json::Value op(Json::objectValue);
  op["opType"] = opType;
  op["canShow"] = canShow;
  op["canClick"] = canClick;
  op["opTip"] = "";
  op["clickToast"] = "";
  return op;
}

}  // namespace

void FakeService::RegisterCardRoutes() {
  AddRoute("/vantorix/api/userEquipment/getEquipmentPermissionsStatus", kSession, [](const Call& call) {
    if (QueryEquipmentId(call.request.query) == 0) return Reply(400, "equipmentId missing");
    Json::Value data(Json::objectValue);
    data["permissionsStatus"] = 1;
    return Ok(data);
  });
  // Every phone may change its region, device and configuration.
  AddRoute("/vantorix/api/userEquipment/getEquipmentOperateInfo", kSession, [](const Call& call) {
    if (QueryEquipmentId(call.request.query) == 0) return Reply(400, "equipmentId missing");
    Json::Value data(Json::objectValue);
    data["operateInfos"].append(Operation("zoneChangeOpType", true, true));
    data["operateInfos"].append(Operation("changeConfig", true, true));
    data["operateInfos"].append(Operation("upOrDownConfig", true, true));
    return Ok(data);
  });
  AddRoute("/vantorix/api/timedtask/vcPadTimedTask/nextFire", kSession, [this](const Call& call) {
    const int64_t equipmentId = QueryEquipmentId(call.request.query);
    if (equipmentId == 0 || call.request.query.find("actionType=101") == std::string::npos)
      return Reply(400, "equipmentId or actionType missing");
    Json::Value data(Json::objectValue);
    const std::string next = NextReboot(call.userId, equipmentId);
    data["hasTask"] = !next.empty();
    if (!next.empty()) data["nextFireTime"] = next;
    return Ok(data);
  });
  // Type 3 moves phones into newGroupId; 0 (the group menu's entry), 1
  // create (oldGroupId 0) and 2 rename name oldGroupId and a groupName,
  // which creating and renaming must not leave empty.
  // The demo user's list follows what is done (DemoGroupList).
  AddRoute("/vantorix/api/userPadGroup/operateUserPadGroup", kSession, [this](const Call& call) {
    const Json::Value& b = call.json;
    if (!b.isObject() || !b["operateType"].isInt()) return Reply(400, "operateType expected");
    const int type = b["operateType"].asInt();
    if (type == 3) {
      if (!ArrayOf(b["equipmentList"], [](const Json::Value& e) { return e.isInt(); }) || !b["newGroupId"].isInt())
        return Reply(400, "equipmentList and newGroupId expected");
    } else {
      if (type < 0 || type > 2) return Reply(400, "unknown operateType");
      if (!b["oldGroupId"].isInt() || !b["groupName"].isString())
        return Reply(400, "oldGroupId and groupName expected");
      if ((type == 1) != (b["oldGroupId"].asInt() == 0)) return Reply(400, "oldGroupId does not fit the operation");
      if (type != 0 && b["groupName"].asString().empty()) return Reply(400, "groupName expected");
    }
    if (call.userId == kDemoUserId) NoteGroupOperation(b);
    return Ok();
  });
  // Every group once, "sort" counting 1, 2, ... in the new order.
  AddRoute("/vantorix/api/userPadGroup/saveGroupSort", kSession, [this](const Call& call) {
    const Json::Value& items = call.json.isObject() ? call.json["sortItems"] : Json::Value::nullSingleton();
    if (!items.isArray() || items.empty()) return Reply(400, "sortItems expected");
    int expected = 1;
    for (const Json::Value& item : items) {
      if (!item.isObject() || !item["groupId"].isInt() || !item["sort"].isInt() || item["sort"].asInt() != expected++)
        return Reply(400, "groupId and sort 1..n expected");
    }
    if (call.userId == kDemoUserId) NoteGroupOrder(items);
    return Ok();
  });
  AddRoute("/vantorix/api/padManage/padReboot", kSession, [](const Call& call) {
    const Json::Value& b = call.json;
    if (!b.isObject() || !IsPadCodes(b["padCodes"]) || !b["bindIP"].isString())
      return Reply(400, "padCodes and bindIP expected");
    return Ok();
  });
  for (const char* path : {"/vantorix/api/padManage/padReset", "/vantorix/api/padManage/localPadReset"}) {
    AddRoute(path, kSession, [](const Call& call) {
      if (!call.json.isObject() || !IsPadCodes(call.json["padCodes"])) return Reply(400, "padCodes expected");
      return Ok();
    });
  }
  AddRoute("/vantorix/api/userEquipment/updateUserEquipment", kSession, [this](const Call& call) {
    const Json::Value& b = call.json;
    if (!b.isObject() || !b["equipmentId"].isInt() || !b["padName"].isString() || b["padName"].asString().empty())
      return Reply(400, "equipmentId and padName expected");
    if (call.userId == kDemoUserId) NotePadName(b["equipmentId"].asInt64(), b["padName"].asString());
    return Ok();
  });
  for (const char* path : {"/vantorix/api/vcCloudOper/replacement", "/vantorix/api/vcCloudOper/replacementLocal"}) {
    AddRoute(path, kSession, [](const Call& call) {
      const Json::Value& b = call.json;
      if (!b.isObject() || !b["equipmentId"].isInt() || !b["whetherNormalReplace"].isBool() ||
          !b["holdDataFlag"].isBool())
        return Reply(400, "equipmentId, whetherNormalReplace and holdDataFlag expected");
      return Ok();
    });
  }
}

}  // namespace vxtest
