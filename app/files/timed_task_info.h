// The records of the scheduled-reboot task list and of a task's phones, as
// the service's list replies give them, and the texts a task row shows.
//
// Reading is typed: an integer field counts only when its value is an
// integer, a text field only when its value is a string; anything else
// leaves the field's default. An entry without an integer "taskId" (a task)
// or "equipmentId" (a phone) is no record at all.
//
// Pure functions over jsoncpp values; any thread.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>

struct TimedTaskInfo {
  int32_t taskId = 0;
  std::wstring taskName;
  int32_t actionType = 0;
  int32_t scheduleType = 0;  // 2 every day, 3 on chosen week days
  std::wstring scheduleRule = L"{}";  // a JSON object held as text
  std::wstring nextFireTime;
  bool enabled = false;  // only the integer 1 switches a task on
  int32_t targetCount = 0;
  std::wstring startTime;
  std::wstring remark;
  // Made by GetRepeatText from the rule and the type.
  std::wstring timeText;
  std::wstring repeatText;
};

struct TaskTargetInfo {
  int32_t equipmentId = 0;
  std::wstring padCode;
  int32_t supplierType = 0;
  int32_t status = 0;
  std::wstring padName;
  // The name a row shows: padName, else padCode, else "设备" and the id.
  std::wstring displayName;
};

// One task of a list reply, its texts filled; none (and a log line) when
// the entry has no integer "taskId".
std::optional<TimedTaskInfo> readTimedTask(const Json::Value& entry);
// One phone of a targets reply, its display name filled; none (and a log
// line) when the entry has no integer "equipmentId".
std::optional<TaskTargetInfo> readTaskTarget(const Json::Value& entry);

// Fills timeText and repeatText from scheduleRule and scheduleType:
// "--:--:--" when the rule holds no time; 每天, the first two chosen days
// (with "..." when more follow), 每周 when none is usable, 未知类型 for
// another type; 未知 for a rule that is not JSON and 解析失败 for one whose
// members cannot be read.
void GetRepeatText(TimedTaskInfo& task);

std::wstring displayNameOf(const TaskTargetInfo& target);
