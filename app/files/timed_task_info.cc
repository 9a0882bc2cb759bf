/*
 * Turns single entries of a JSON reply into task and target records and derives their display
 * texts. Each reader checks the id first and gives up without it, then copies the fields, and
 * derives its texts last because they depend on those fields. A task's rule is JSON held inside a
 * string, so it is parsed separately; a bad rule changes only the texts and the record survives.
 */
#include "app/files/timed_task_info.h"

#include <exception>
#include <stdexcept>
#include <vector>

#include "app/core/debug_log.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"

namespace {

constexpr const wchar_t* kNoTime = L"--:--:--";
// Indexed by day number minus one, so 1 is Monday and 7 is Sunday.
constexpr const wchar_t* kDayNames[] = {L"每周一", L"每周二", L"每周三", L"每周四", L"每周五", L"每周六", L"每周日"};

std::wstring wideText(const Json::Value& entry, const char* key) { return utf8ToWide(jsonText(entry, key)); }

bool hasInt(const Json::Value& entry, const char* key) {
  // jsoncpp's find throws on a text, a number or an array, hence the test before it.
  if (!entry.isObject()) return false;
  const Json::Value* v = entry.find(key, key + std::char_traits<char>::length(key));
  return v && v->isInt();
}

// Whether an entry has its integer id; logs the warning when not.
bool hasId(const Json::Value& entry, const char* key, const char* warning) {
  if (hasInt(entry, key)) return true;
  LogWarn("{}", warning);
  return false;
}

// The week-day text of a type-3 rule. Every element is read as a day
// number; one that cannot be (a text, an object, an array) throws.
std::wstring weekDaysText(const Json::Value& rule) {
  if (!rule.isMember("weekDays") || !rule["weekDays"].isArray()) return L"每周";
  const Json::Value& days = rule["weekDays"];
  std::vector<int> read;
  read.reserve(days.size());
  // asInt converts loosely: null gives 0, which is skipped below, and true gives 1, a Monday.
  for (const Json::Value& d : days) read.push_back(d.asInt());
  // Order is free, but seven entries with a repeat, such as 1,1,2,3,4,5,6, lack a day and fall
  // through to the list.
  if (read.size() == 7) {
    bool every = true;
    for (int want = 1; want <= 7 && every; ++want) {
      bool found = false;
      for (int d : read) found = found || d == want;
      every = found;
    }
    if (every) return L"每天";
  }
  std::wstring text;
  int counted = 0;
  // Days keep the rule's order and repeats count: 3,1,9,5 drops the 9 and gives "每周三、每周一...".
  for (int d : read) {
    if (d < 1 || d > 7) continue;
    ++counted;
    if (counted == 1) text = kDayNames[d - 1];
    else if (counted == 2) text += std::wstring(L"、") + kDayNames[d - 1];
  }
  if (counted == 0) return L"每周";
  if (counted > 2) text += L"...";
  return text;
}

}  // namespace

void GetRepeatText(TimedTaskInfo& task) {
  Json::Value rule;
  if (!parseJson(wideToUtf8(task.scheduleRule), &rule)) {
    task.timeText = kNoTime;
    task.repeatText = L"未知";
    return;
  }
  try {
    // A JSON null passes because isMember is simply false on it; other non-objects would make
    // isMember throw.
    if (!rule.isObject() && !rule.isNull()) throw std::runtime_error("the rule is not an object");
    task.timeText = rule.isMember("time") ? utf8ToWide(rule["time"].asString()) : kNoTime;
    switch (task.scheduleType) {
      case 2:
        task.repeatText = L"每天";
        break;
      case 3:
        task.repeatText = weekDaysText(rule);
        break;
      default:
        task.repeatText = L"未知类型";
        break;
    }
  } catch (const std::exception& e) {
    LogWarn("解析scheduleRule失败: {}", e.what());
    // The time may already be set when the week days throw, so both texts are replaced.
    task.timeText = kNoTime;
    task.repeatText = L"解析失败";
  }
}

std::optional<TimedTaskInfo> readTimedTask(const Json::Value& entry) {
  if (!hasId(entry, "taskId", "警告：任务记录缺少有效的 taskId")) return std::nullopt;
  TimedTaskInfo task;
  task.taskId = jsonInt(entry, "taskId");
  task.taskName = wideText(entry, "taskName");
  task.actionType = jsonInt(entry, "actionType");
  task.scheduleType = jsonInt(entry, "scheduleType");
  // Without a string here the default "{}" stays, which still parses, so a type 2 task shows 每天
  // with no time.
  if (entry["scheduleRule"].isString()) task.scheduleRule = wideText(entry, "scheduleRule");
  task.nextFireTime = wideText(entry, "nextFireTime");
  // hasInt goes first because asInt throws on a text; a JSON true is no integer and leaves the
  // task off.
  task.enabled = hasInt(entry, "enabled") && entry["enabled"].asInt() == 1;
  task.targetCount = jsonInt(entry, "targetCount");
  task.startTime = wideText(entry, "startTime");
  task.remark = wideText(entry, "remark");
  GetRepeatText(task);
  return task;
}

std::wstring displayNameOf(const TaskTargetInfo& target) {
  if (!target.padName.empty()) return target.padName;
  if (!target.padCode.empty()) return target.padCode;
  return L"设备" + std::to_wstring(target.equipmentId);
}

std::optional<TaskTargetInfo> readTaskTarget(const Json::Value& entry) {
  if (!hasId(entry, "equipmentId", "警告：设备记录缺少有效的 equipmentId")) return std::nullopt;
  TaskTargetInfo target;
  target.equipmentId = jsonInt(entry, "equipmentId");
  target.padCode = wideText(entry, "padCode");
  target.supplierType = jsonInt(entry, "supplierType");
  target.status = jsonInt(entry, "status");
  target.padName = wideText(entry, "padName");
  // Needs the id and both pad fields already filled.
  target.displayName = displayNameOf(target);
  return target;
}
