// The service's routes of authorisation management: the list of phones the
// user has authorised to other accounts, ending authorisations, and
// extending them. Each user has a list of its own; the demo user starts
// with a few.
#include <algorithm>

#include "testing/fake_service/fake_service.h"

namespace vxtest {

namespace {

constexpr char kListPath[] = "/vantorix/api/padmanage/padAuthorize/list";
constexpr char kStopPath[] = "/vantorix/api/userEquipment/stopEquipmentAuthorize";
constexpr char kExtendPath[] = "/vantorix/api/padmanage/padAuthorize/extendAuthorizationTime";

// "3天4小时5分钟", the way the service words a remaining time.
std::string MinutesText(int64_t minutes) {
  if (minutes < 0) minutes = 0;
  return std::to_string(minutes / 1440) + "天" + std::to_string(minutes / 60 % 24) + "小时" +
         std::to_string(minutes % 60) + "分钟";
}

Json::Value RecordJson(const FakeService::Authorization& a) {
  Json::Value v(Json::objectValue);
  v["equipmentId"] = a.equipmentId;
  v["padCode"] = a.padCode;
  v["padName"] = a.padName;
  v["authorizedUserPhone"] = a.authorizedUserPhone;
  v["authorizedExpirationTime"] = MinutesText(a.authorizedMinutes);
  v["signExpirationTime"] = MinutesText(a.signMinutes);
  v["authorizedExpirationTimeLong"] = Json::Int64(a.authorizedMinutes);
  v["signExpirationTimeLong"] = Json::Int64(a.signMinutes);
  return v;
}

// The ids of {"equipmentIds":[...]}: a non-empty array of 32-bit integers,
// each once. False when the body is anything else.
bool ReadIds(const Json::Value& body, std::vector<int32_t>* ids) {
  if (!body.isObject() || !body["equipmentIds"].isArray() || body["equipmentIds"].empty()) return false;
  for (const auto& v : body["equipmentIds"]) {
    if (!v.isInt()) return false;
    const int32_t id = v.asInt();
    if (std::find(ids->begin(), ids->end(), id) != ids->end()) return false;
    ids->push_back(id);
  }
  return true;
}

}  // namespace

void FakeService::SetAuthorizations(int64_t userId, std::vector<Authorization> list) {
  std::lock_guard<std::mutex> lock(mutex_);
  authorizations_[userId] = std::move(list);
}

std::vector<FakeService::Authorization> FakeService::Authorizations(int64_t userId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = authorizations_.find(userId);
  return it == authorizations_.end() ? std::vector<Authorization>() : it->second;
}

void FakeService::RegisterAuthorizeRoutes() {
  SetAuthorizations(kDemoUserId, {
                                     {30001, "AC3201000A123456", "办公手机", "13812345678", 100, 1540},
                                     {30002, "AC3201000B654321", "测试机二号", "13900001111", 4320, 43200},
                                     {30003, "PD7788", "游戏挂机", "18600002222", 60, 600},
                                     {30004, "AC3201000C777888", "直播备用", "17700003333", 20160, 129600},
                                 });

  // The body is exactly {"":""}; there is no paging.
  AddRoute(kListPath, kSession, [this](const Call& call) {
    if (!call.json.isObject() || call.json.size() != 1 || !call.json.isMember("") || !call.json[""].isString() ||
        !call.json[""].asString().empty())
      return Reply(400, "bad request");
    Json::Value data(Json::arrayValue);
    for (const auto& a : Authorizations(call.userId)) data.append(RecordJson(a));
    return Ok(data);
  });

  // Ends every listed authorisation, or none when one of them is not the
  // user's.
  AddRoute(kStopPath, kSession, [this](const Call& call) {
    std::vector<int32_t> ids;
    if (!ReadIds(call.json, &ids)) return Reply(400, "equipmentIds missing");
    std::lock_guard<std::mutex> lock(mutex_);
    auto& list = authorizations_[call.userId];
    for (int32_t id : ids)
      if (std::none_of(list.begin(), list.end(), [id](const Authorization& a) { return a.equipmentId == id; }))
        return Reply(500, "设备未授权");
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Authorization& a) {
                                return std::find(ids.begin(), ids.end(), a.equipmentId) != ids.end();
                              }),
               list.end());
    return Ok();
  });

  // Adds the minutes to every listed authorisation, or to none when one of
  // them is not the user's or would outlast its phone's rental.
  AddRoute(kExtendPath, kSession, [this](const Call& call) {
    std::vector<int32_t> ids;
    if (!ReadIds(call.json, &ids) || !call.json["minutes"].isInt() || call.json["minutes"].asInt() <= 0)
      return Reply(400, "equipmentIds or minutes missing");
    const int64_t minutes = call.json["minutes"].asInt();
    std::lock_guard<std::mutex> lock(mutex_);
    auto& list = authorizations_[call.userId];
    for (int32_t id : ids) {
      auto it = std::find_if(list.begin(), list.end(), [id](const Authorization& a) { return a.equipmentId == id; });
      if (it == list.end()) return Reply(500, "设备未授权");
      if (it->authorizedMinutes + minutes > it->signMinutes) return Reply(500, "授权时长不能超过云机剩余时长");
    }
    for (auto& a : list)
      if (std::find(ids.begin(), ids.end(), a.equipmentId) != ids.end()) a.authorizedMinutes += minutes;
    return Ok();
  });
}

}  // namespace vxtest
