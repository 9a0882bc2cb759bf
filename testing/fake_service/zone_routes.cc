// The service's routes of the region change: a phone's current offer and
// zone, the zones it may move to with their nodes and stock levels, and the
// request that starts a move. Every phone of a signed-in user gets the same
// demo zones; a move may name any node (tests give zones of their own).
#include <charconv>

#include "testing/fake_service/fake_service.h"

namespace vxtest {

namespace {

constexpr char kEquipmentPath[] = "/vantorix/api/userEquipment/getZoneChangeEquipment";
constexpr char kZoneListPath[] = "/vantorix/api/userEquipment/getZoneChangeZoneList";
constexpr char kStartPath[] = "/vantorix/api/userEquipment/addZoneChangeTask";

// The equipment id of a query "equipmentId=<n>", whole and positive; 0
// otherwise.
int32_t QueryEquipmentId(const std::string& query) {
  constexpr std::string_view kKey = "equipmentId=";
  if (query.rfind(kKey, 0) != 0) return 0;
  const char* first = query.data() + kKey.size();
  const char* last = query.data() + query.size();
  int32_t id = 0;
  auto [end, ec] = std::from_chars(first, last, id);
  return ec == std::errc() && end == last && id > 0 ? id : 0;
}

}  // namespace

Json::Value FakeService::ZoneJson(const char* zoneId, const char* zoneName, std::vector<ZoneNodeSpec> nodes) {
  Json::Value zone(Json::objectValue);
  zone["zoneId"] = zoneId;
  zone["zoneName"] = zoneName;
  zone["nodes"] = Json::Value(Json::arrayValue);
  for (const ZoneNodeSpec& node : nodes) {
    Json::Value n(Json::objectValue);
    n["dc"] = node.dc;
    n["dcName"] = node.dcName;
    n["inventory"] = node.inventory;
    zone["nodes"].append(n);
  }
  return zone;
}

Json::Value FakeService::DemoZoneList() {
  Json::Value zones(Json::arrayValue);
  zones.append(ZoneJson(kDemoZoneId, "华东", {{"dc-sh-01", "上海一区", 1}, {"dc-hz-02", "杭州二区", 3}}));
  zones.append(ZoneJson("zone-south", "华南", {{"dc-gz-01", "广州一区", 2}, {"dc-sz-01", "深圳一区", 4}}));
  zones.append(ZoneJson("zone-north", "华北", {}));  // nothing left there
  return zones;
}

void FakeService::RegisterZoneRoutes() {
  AddRoute(kOfferIconPath, kOpen, [](const Call&) {
    // A blue square with a white band: the offer's picture.
    return HttpReply(200, PngBytes(48, 48, [](int, int y) { return y >= 20 && y < 28 ? 0xFFFFFFu : 0x2F6BFFu; }),
                     "image/png");
  });
  AddRoute(kEquipmentPath, kSession, [this](const Call& call) {
    const int32_t id = QueryEquipmentId(call.request.query);
    if (id == 0) return Reply(500, "设备不存在");
    Json::Value data(Json::objectValue);
    data["equipmentId"] = id;
    data["padName"] = "云手机" + std::to_string(id);
    data["padCode"] = "AC3201" + std::to_string(id);
    data["goodId"] = 11;
    data["goodMonthName"] = "标准版月卡";
    data["configId"] = 21;
    data["configName"] = "标准版";
    data["configBlurb"] = "8核 6G";
    data["configIconUrl"] = Url(kOfferIconPath);
    data["serviceProviderType"] = 1;
    data["dc"] = "dc-sh-01";
    data["dcName"] = "上海一区";
    data["zoneId"] = kDemoZoneId;
    data["zoneName"] = "华东";
    data["inventory"] = 1;
    return Ok(data);
  });
  AddRoute(kZoneListPath, kSession, [](const Call& call) {
    if (QueryEquipmentId(call.request.query) == 0) return Reply(500, "设备不存在");
    Json::Value data(Json::objectValue);
    data["zoneList"] = DemoZoneList();
    return Ok(data);
  });
  AddRoute(kStartPath, kSession, [](const Call& call) {
    const Json::Value& b = call.json;
    if (!b.isObject() || !b["equipmentId"].isInt() || b["equipmentId"].asInt() <= 0 || !b["holdDataFlag"].isBool() ||
        !b["targetDc"].isString() || b.size() != 3)
      return Reply(400, "参数错误");
    if (b["targetDc"].asString().empty()) return Reply(500, "目标机房不存在");
    return Ok();
  });
}

}  // namespace vxtest
