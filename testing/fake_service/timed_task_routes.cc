// The service's scheduled reboot tasks: the create route checks the body
// the way the service reads it and answers the new task's id and the time
// of its first run; the list, targets, toggle and delete routes work on the
// session user's stored tasks.
#include <algorithm>
#include <string>
#include <vector>

#include "testing/fake_service/fake_service.h"

namespace vxtest {

namespace {

constexpr char kBase[] = "/vantorix/api/timedtask/vcPadTimedTask/";
constexpr char kCreatePath[] = "/vantorix/api/timedtask/vcPadTimedTask/create";

// A rule as the list gives it: the object's compact text.
std::string RuleText(const Json::Value& rule) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, rule);
}

// A phone of the demo wall as the targets route lists it; an unknown id
// with empty texts.
Json::Value Target(int32_t equipmentId) {
  // The defaults remain when no phone of the wall has the id, so an unknown phone still gives a
  // complete entry and no error.
  Json::Value t(Json::objectValue);
  t["equipmentId"] = equipmentId;
  t["padCode"] = "";
  t["padName"] = "";
  t["supplierType"] = 0;
  t["status"] = 0;
  for (const auto& group : FakeService::DemoPadList(FakeService::kDemoUserId))
    for (const auto& pad : group["userPads"])
      if (pad["equipmentId"].asInt() == equipmentId) {
        t["padCode"] = pad["padCode"];
        t["padName"] = pad["padName"];
        // The wall holds the supplier as a text and a target as a number: "5" becomes 5.
        t["supplierType"] = std::stoi(pad["supplierType"].asString());
        t["status"] = pad["status"];
      }
  return t;
}

// Builds a stored task in the form the list route returns. targetCount is taken from phones, so it
// can't disagree with the targets.
FakeService::TimedTask Task(int32_t id, const char* name, int type, const Json::Value& rule, int enabled,
                            const std::vector<int32_t>& phones) {
  FakeService::TimedTask task;
  Json::Value& r = task.record;
  r["taskId"] = id;
  r["taskName"] = name;
  r["actionType"] = 101;
  r["scheduleType"] = type;
  // Stored as text and not as an object, the same as for tasks made by the create route.
  r["scheduleRule"] = RuleText(rule);
  r["nextFireTime"] = "";
  r["enabled"] = enabled;
  r["targetCount"] = static_cast<int>(phones.size());
  r["startTime"] = "2026-12-01 00:00:00";
  r["remark"] = "";
  for (int32_t phone : phones) task.targets.push_back(Target(phone));
  return task;
}

Json::Value Rule(const char* time, std::vector<int> days = {}) {
  Json::Value rule(Json::objectValue);
  rule["time"] = time;
  // Without days the member is left out altogether, which suits a type 2 rule; type 3 rules pass
  // them.
  if (!days.empty()) {
    rule["weekDays"] = Json::Value(Json::arrayValue);
    for (int d : days) rule["weekDays"].append(d);
  }
  return rule;
}

// The paging members of a list or targets body; empty when sound.
std::string CheckPaging(const Json::Value& b) {
  // Has to come first: jsoncpp allows lookup by name only on an object or null. A member that is
  // absent then reads as null and fails the type checks below.
  if (!b.isObject()) return "body is not an object";
  if (!b["pageNo"].isInt() || b["pageNo"].asInt() < 1) return "pageNo missing";
  if (!b["pageSize"].isInt() || b["pageSize"].asInt() < 1) return "pageSize missing";
  // The filter is optional, but an empty one is refused and not taken as "no filter".
  if (b.isMember("padCode") && (!b["padCode"].isString() || b["padCode"].asString().empty()))
    return "padCode must be a non-empty text";
  return "";
}

// An empty filter lets every target through; otherwise any part of the code will do: "201" finds
// "AC32014".
bool Matches(const Json::Value& target, const std::string& filter) {
  return filter.empty() || (target["padCode"].isString() && target["padCode"].asString().find(filter) != std::string::npos);
}

// One page of `all`: {"total","records"}.
Json::Value PageOf(const std::vector<Json::Value>& all, const Json::Value& b) {
  const size_t size = b["pageSize"].asInt();
  // Pages count from 1: page 2 of size 10 starts at index 10 and ends before 20. A page past the
  // end has no records, but total still gives the full number.
  const size_t start = (b["pageNo"].asInt() - 1) * size;
  Json::Value data(Json::objectValue);
  data["total"] = static_cast<int>(all.size());
  data["records"] = Json::Value(Json::arrayValue);
  for (size_t i = start; i < all.size() && i < start + size; ++i) data["records"].append(all[i]);
  return data;
}

// The callers check that id is an integer first, since asInt throws on a text.
bool SameId(const FakeService::TimedTask& task, const Json::Value& id) {
  return task.record["taskId"].isInt() && task.record["taskId"].asInt() == id.asInt();
}

// "HH:MM:SS", each part in range.
bool IsTime(const Json::Value& v) {
  if (!v.isString()) return false;
  const std::string t = v.asString();
  if (t.size() != 8 || t[2] != ':' || t[5] != ':') return false;
  // With the length and colons settled, checking the six digits means stoi below can't fail.
  // "23:59:59" passes and "24:00:00" doesn't.
  for (int i : {0, 1, 3, 4, 6, 7})
    if (t[i] < '0' || t[i] > '9') return false;
  return std::stoi(t.substr(0, 2)) < 24 && std::stoi(t.substr(3, 2)) < 60 && std::stoi(t.substr(6, 2)) < 60;
}

// Empty when the body is sound, else what is wrong with it.
std::string CheckCreate(const Json::Value& b) {
  // The first fault found is the one reported. The create route reads the members without further
  // checks, so whatever it relies on has to be tested here.
  if (!b.isObject()) return "body is not an object";
  if (!b["taskName"].isString() || b["taskName"].asString().empty()) return "taskName missing";
  if (!b["actionType"].isInt()) return "actionType missing";
  const Json::Value& rule = b["scheduleRule"];
  if (!rule.isObject() || !IsTime(rule["time"])) return "scheduleRule.time missing";
  if (!b["scheduleType"].isInt()) return "scheduleType missing";
  const int type = b["scheduleType"].asInt();
  // Type 3 runs on given weekdays and needs their list; type 2 needs only the time; other types
  // are refused.
  if (type == 3) {
    const Json::Value& days = rule["weekDays"];
    if (!days.isArray() || days.empty()) return "weekDays missing";
    // Starting at 0 and demanding a larger day each time rules out 0, repeats and disorder at
    // once: 6, 7 passes, while 1, 3, 3 fails at the second 3.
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

std::vector<FakeService::TimedTask> FakeService::DemoTimedTasks() {
  // The set covers both schedule types, phones shared between tasks, and one disabled task, 8003.
  return {
      Task(8001, "每日凌晨重启", 2, Rule("03:00:00"), 1, {3101, 3102, 2101}),
      Task(8002, "工作日重启", 3, Rule("08:30:00", {1, 2, 3, 4, 5}), 1, {3103, 2102}),
      Task(8003, "周末重启", 3, Rule("22:00:00", {6, 7}), 0, {3101}),
      Task(8004, "周三重启", 3, Rule("12:00:00", {3}), 1, {2101, 2102}),
  };
}

void FakeService::SetTimedTasks(int64_t userId, std::vector<TimedTask> tasks) {
  // Replaces the user's whole list and adds nothing to the old one.
  std::lock_guard<std::mutex> lock(mutex_);
  timed_tasks_[userId] = std::move(tasks);
}

std::vector<FakeService::TimedTask> FakeService::TimedTasks(int64_t userId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Looks up with find, so a question about an unknown user doesn't create an entry; the caller
  // gets a copy that later requests can't change.
  auto it = timed_tasks_.find(userId);
  return it == timed_tasks_.end() ? std::vector<TimedTask>() : it->second;
}

void FakeService::RegisterTimedTaskRoutes() {
  // Only the demo user starts with tasks. For others the routes' lookup by user id creates an
  // empty list on first use.
  timed_tasks_[kDemoUserId] = DemoTimedTasks();
  AddRoute(kCreatePath, kSession, [this](const Call& call) {
    const std::string wrong = CheckCreate(call.json);
    if (!wrong.empty()) return Reply(400, wrong);
    const Json::Value& b = call.json;
    Json::Value data(Json::objectValue);
    // The first 11 characters of startTime are the date and a space; its own time of day gives way
    // to the rule's. "2026-12-15 00:00:00" with "04:30:00" gives "2026-12-15 04:30:00".
    data["nextFireTime"] = b["startTime"].asString().substr(0, 11) + b["scheduleRule"]["time"].asString();
    TimedTask task;
    for (const auto& t : b["targets"]) task.targets.push_back(Target(t["equipmentId"].asInt()));
    Json::Value& r = task.record;
    // Members the body lacks stay out of the record; remark isn't checked at all and may be
    // absent. scheduleRule is missing from this list because it is stored as text below.
    for (const char* key : {"taskName", "actionType", "scheduleType", "startTime", "enabled", "remark"})
      if (b.isMember(key)) r[key] = b[key];
    r["scheduleRule"] = RuleText(b["scheduleRule"]);
    r["nextFireTime"] = data["nextFireTime"];
    r["targetCount"] = static_cast<int>(task.targets.size());
    // Locked only now, as the work above uses nothing shared. The counter and the list change
    // under the same lock, so two creations can't get one id.
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t id = static_cast<int32_t>(next_task_id_++);
    data["taskId"] = id;
    r["taskId"] = id;
    auto& tasks = timed_tasks_[call.userId];
    // New tasks go to the front, so the list shows the latest first. The move empties task, to
    // which r refers, so the id has to be set before it.
    tasks.insert(tasks.begin(), std::move(task));
    return Ok(data);
  });
  AddRoute(std::string(kBase) + "list", kSession, [this](const Call& call) {
    const std::string wrong = CheckPaging(call.json);
    if (!wrong.empty()) return Reply(400, wrong);
    // An absent padCode reads as null, which gives an empty text and so no filter.
    const std::string filter = call.json["padCode"].asString();
    std::vector<Json::Value> shown;
    std::lock_guard<std::mutex> lock(mutex_);
    // One matching phone is enough to show a task, and its record comes whole, with targetCount
    // still counting all its phones.
    for (const auto& task : timed_tasks_[call.userId])
      if (filter.empty() || std::any_of(task.targets.begin(), task.targets.end(),
                                        [&](const Json::Value& t) { return Matches(t, filter); }))
        shown.push_back(task.record);
    return Ok(PageOf(shown, call.json));
  });
  AddRoute(std::string(kBase) + "targets", kSession, [this](const Call& call) {
    std::string wrong = CheckPaging(call.json);
    // Looks at taskId only if the paging check passed, which also means the body is an object.
    if (wrong.empty() && !call.json["taskId"].isInt()) wrong = "taskId missing";
    if (!wrong.empty()) return Reply(400, wrong);
    const std::string filter = call.json["padCode"].asString();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& task : timed_tasks_[call.userId]) {
      if (!SameId(task, call.json["taskId"])) continue;
      std::vector<Json::Value> shown;
      for (const auto& t : task.targets)
        if (Matches(t, filter)) shown.push_back(t);
      return Ok(PageOf(shown, call.json));
    }
    // Reached for an unknown id and for another user's task alike, since only the session user's
    // list is searched.
    return Reply(500, "任务不存在");
  });
  AddRoute(std::string(kBase) + "toggle", kSession, [this](const Call& call) {
    const Json::Value& b = call.json;
    // The size check refuses any further member. Here enabled has to be true or false, though the
    // create route takes a number.
    if (!b.isObject() || !b["taskId"].isInt() || !b["enabled"].isBool() || b.size() != 2)
      return Reply(400, "body must be exactly {taskId, enabled}");
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& task : timed_tasks_[call.userId]) {
      if (!SameId(task, b["taskId"])) continue;
      // Turned into 1 or 0, the form the other records use.
      task.record["enabled"] = b["enabled"].asBool() ? 1 : 0;
      return Ok();
    }
    return Reply(500, "任务不存在");
  });
  AddRoute(std::string(kBase) + "delete", kSession, [this](const Call& call) {
    const Json::Value& b = call.json;
    if (!b.isObject() || !b["taskId"].isInt() || b.size() != 1) return Reply(400, "body must be exactly {taskId}");
    std::lock_guard<std::mutex> lock(mutex_);
    auto& tasks = timed_tasks_[call.userId];
    // Removing an id that isn't there is no error in itself, so an unchanged size is what tells
    // the unknown task.
    const size_t before = tasks.size();
    tasks.erase(std::remove_if(tasks.begin(), tasks.end(), [&](const TimedTask& t) { return SameId(t, b["taskId"]); }),
                tasks.end());
    if (tasks.size() == before) return Reply(500, "任务不存在");
    return Ok();
  });
}

}  // namespace vxtest
