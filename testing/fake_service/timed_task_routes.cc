// The service's route that creates a scheduled reboot task: it checks the
// body the way the service reads it and answers the new task's id and the
// time of its first run.
#include "testing/fake_service/fake_service.h"

namespace vxtest {

namespace {

constexpr char kCreatePath[] = "/vantorix/api/timedtask/vcPadTimedTask/create";

// "HH:MM:SS", each part in range.
bool IsTime(const Json::Value& v) {
  if (!v.isString()) return false;
  const std::string t = v.asString();
  if (t.size() != 8 || t[2] != ':' || t[5] != ':') return false;
  for (int i : {0, 1, 3, 4, 6, 7})
    if (t[i] < '0' || t[i] > '9') return false;
  return std::stoi(t.substr(0, 2)) < 24 && std::stoi(t.substr(3, 2)) < 60 && std::stoi(t.substr(6, 2)) < 60;
}

// Empty when the body is sound, else what is wrong with it.
std::string CheckCreate(const Json::Value& b) {
  if (!b.isObject()) return "body is not an object";
  if (!b["taskName"].isString() || b["taskName"].asString().empty()) return "taskName missing";
  if (!b["actionType"].isInt()) return "actionType missing";
  const Json::Value& rule = b["scheduleRule"];
  if (!rule.isObject() || !IsTime(rule["time"])) return "scheduleRule.time missing";
  if (!b["scheduleType"].isInt()) return "scheduleType missing";
  const int type = b["scheduleType"].asInt();
  if (type == 3) {
    const Json::Value& days = rule["weekDays"];
    if (!days.isArray() || days.empty()) return "weekDays missing";
    int last = 0;
    for (const auto& d : days)
      if (!d.isInt() || d.asInt() <= last || d.asInt() > 7) return "weekDays out of order or range";
      else last = d.asInt();
  } else if (type != 2) {
    return "scheduleType unknown";
  }
  if (!b["startTime"].isString()) return "startTime missing";
  if (!b["enabled"].isInt()) return "enabled missing";
  if (!b["targets"].isArray() || b["targets"].empty()) return "targets missing";
  for (const auto& t : b["targets"])
    if (!t.isObject() || !t["equipmentId"].isInt()) return "targets malformed";
  return "";
}

}  // namespace

void FakeService::RegisterTimedTaskRoutes() {
  AddRoute(kCreatePath, kSession, [this](const Call& call) {
    const std::string wrong = CheckCreate(call.json);
    if (!wrong.empty()) return Reply(400, wrong);
    Json::Value data(Json::objectValue);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      data["taskId"] = Json::Int64(next_task_id_++);
    }
    data["nextFireTime"] = call.json["startTime"].asString().substr(0, 11) + call.json["scheduleRule"]["time"].asString();
    return Ok(data);
  });
}

}  // namespace vxtest
