#include "app/main_window/pad_list_reply.h"

#include <algorithm>
#include <climits>
#include <unordered_set>

#include "app/core/debug_log.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/utils.h"
#include "app/session/pad_control.h"

namespace {

PadInfo parsePad(const Json::Value& p, int32_t groupId) {
  PadInfo pad;
  pad.padCode = jsonText(p, "padCode");
  pad.cvmStatus = jsonInt(p, "cvmStatus");
  pad.deviceIp = jsonText(p, "deviceIp");
  pad.padIp = jsonText(p, "padIp");
  pad.screenshotLink = jsonText(p, "screenshotLink");
  pad.equipmentId = jsonInt(p, "equipmentId");
  pad.userId = jsonInt64(p, "userId");
  pad.status = jsonInt(p, "status");
  pad.padName = jsonText(p, "padName");
  pad.bootTime = jsonInt64(p, "bootTime");
  pad.cumulativeUseTime = jsonInt64(p, "cumulativeUseTime");
  pad.fileId = jsonInt(p, "fileId");
  pad.lastBackupTime = jsonText(p, "lastBackupTime");
  pad.taskId = jsonInt64(p, "taskId");
  pad.taskType = jsonInt(p, "taskType");
  pad.taskStatus = jsonInt(p, "taskStatus");
  pad.taskContent = jsonText(p, "taskContent");
  pad.taskResult = jsonText(p, "taskResult");
  pad.maintainContent = jsonText(p, "maintainContent");
  pad.goodId = jsonInt(p, "goodId");
  pad.goodName = jsonText(p, "goodName");
  pad.startupTime = jsonInt64(p, "startupTime");
  pad.startupErrorMsg = jsonText(p, "startupErrorMsg");
  pad.signExpirationTime = jsonText(p, "signExpirationTime");
  pad.signExpirationTimeTamp = jsonInt64(p, "signExpirationTimeTamp");
  pad.supplierType = jsonText(p, "supplierType");
  pad.androidVersionAvatar = jsonText(p, "androidVersionAvatar");
  pad.goodMonthName = jsonText(p, "goodMonthName");
  pad.goodConfigName = jsonText(p, "goodConfigName");
  pad.androidVersionAvatar2 = jsonText(p, "androidVersionAvatar2");
  pad.androidVersionAvatar3 = jsonText(p, "androidVersionAvatar3");
  pad.sort = jsonInt(p, "sort");
  pad.configId = jsonInt(p, "configId");
  pad.configCode = jsonText(p, "configCode");
  pad.androidVersion = jsonText(p, "androidVersion");
  pad.authorizedUserId = jsonText(p, "authorizedUserId");
  pad.authorizedExpirationTime = jsonText(p, "authorizedExpirationTime");
  pad.authorizedExpirationTimeTamp = jsonInt64(p, "authorizedExpirationTimeTamp");
  pad.dcName = jsonText(p, "dcName");
  pad.monthTransferSwitch = jsonFlag(p, "monthTransferSwitch");
  pad.changeConfig = jsonInt(p, "changeConfig");
  pad.createTime = jsonText(p, "createTime");
  pad.waitMaintenance = jsonFlag(p, "waitMaintenance");
  pad.hasScheduledRebootTask = jsonFlag(p, "hasScheduledRebootTask");
  pad.authorizeType = jsonInt(p, "authorizeType", 1);
  pad.groupId = groupId;
  // A malformed time gives 0 (and one log line); the rest of the phone and
  // of the reply still applies.
  pad.createTimeValue = parseDateTime(pad.createTime);
  return pad;
}

}  // namespace

PadListReply parsePadListReply(const Json::Value& data) {
  PadListReply reply;
  if (!data.isArray()) return reply;
  reply.groups.reserve(data.size());
  for (const Json::Value& g : data) {
    if (!g.isObject()) continue;
    PadListReply::Group group;
    group.groupId = jsonInt64(g, "groupId");
    group.info.groupId = static_cast<int32_t>(group.groupId);
    group.info.groupName = jsonText(g, "groupName");
    group.info.groupPadCount = jsonInt(g, "groupPadCount");
    group.info.defaultFlag = jsonFlag(g, "defaultFlag");
    group.info.notEnoughFlag = jsonFlag(g, "notEnoughFlag");
    const Json::Value* pads = g.find("userPads", "userPads" + 8);
    if (pads && pads->isArray()) {
      group.pads.reserve(pads->size());
      for (const Json::Value& p : *pads) {
        if (p.isObject()) group.pads.push_back(parsePad(p, group.info.groupId));
      }
    }
    reply.groups.push_back(std::move(group));
  }
  return reply;
}

namespace {

// Writes only a changed value: an unchanged string is compared, not copied.
template <typename T>
void Update(T& field, const T& value) {
  if (field != value) field = value;
}

}  // namespace

void assignPadReplyFields(PadInfo& r, const PadInfo& f) {
  Update(r.padCode, f.padCode);
  Update(r.cvmStatus, f.cvmStatus);
  Update(r.deviceIp, f.deviceIp);
  Update(r.padIp, f.padIp);
  Update(r.screenshotLink, f.screenshotLink);
  Update(r.equipmentId, f.equipmentId);
  Update(r.userId, f.userId);
  Update(r.status, f.status);
  Update(r.padName, f.padName);
  Update(r.bootTime, f.bootTime);
  Update(r.cumulativeUseTime, f.cumulativeUseTime);
  Update(r.fileId, f.fileId);
  Update(r.lastBackupTime, f.lastBackupTime);
  Update(r.taskId, f.taskId);
  Update(r.taskType, f.taskType);
  Update(r.taskStatus, f.taskStatus);
  Update(r.taskContent, f.taskContent);
  Update(r.taskResult, f.taskResult);
  Update(r.maintainContent, f.maintainContent);
  Update(r.goodId, f.goodId);
  Update(r.goodName, f.goodName);
  Update(r.startupTime, f.startupTime);
  Update(r.startupErrorMsg, f.startupErrorMsg);
  Update(r.signExpirationTime, f.signExpirationTime);
  Update(r.signExpirationTimeTamp, f.signExpirationTimeTamp);
  Update(r.supplierType, f.supplierType);
  Update(r.androidVersionAvatar, f.androidVersionAvatar);
  Update(r.goodMonthName, f.goodMonthName);
  Update(r.goodConfigName, f.goodConfigName);
  Update(r.androidVersionAvatar2, f.androidVersionAvatar2);
  Update(r.androidVersionAvatar3, f.androidVersionAvatar3);
  Update(r.sort, f.sort);
  Update(r.configId, f.configId);
  Update(r.configCode, f.configCode);
  Update(r.androidVersion, f.androidVersion);
  Update(r.authorizedUserId, f.authorizedUserId);
  Update(r.authorizedExpirationTime, f.authorizedExpirationTime);
  Update(r.authorizedExpirationTimeTamp, f.authorizedExpirationTimeTamp);
  Update(r.dcName, f.dcName);
  Update(r.monthTransferSwitch, f.monthTransferSwitch);
  Update(r.changeConfig, f.changeConfig);
  Update(r.createTime, f.createTime);
  Update(r.waitMaintenance, f.waitMaintenance);
  Update(r.hasScheduledRebootTask, f.hasScheduledRebootTask);
  Update(r.authorizeType, f.authorizeType);
  Update(r.groupId, f.groupId);
  Update(r.createTimeValue, f.createTimeValue);
}

PadListPlan planPadListReply(PadListReply reply, int64_t now, int64_t userId) {
  PadListPlan plan;
  size_t listed = 0;
  for (const PadListReply::Group& g : reply.groups) listed += g.pads.size();
  plan.groupList.reserve(reply.groups.size());
  plan.allPads.reserve(listed + 1);
  plan.codeMap.reserve(listed);
  std::unordered_set<int32_t> seen;
  seen.reserve(listed);
  for (const PadListReply::Group& g : reply.groups) {
    plan.groupList.push_back(g.info.groupId);
    for (const PadInfo& pad : g.pads) {
      const int64_t type = parseLeadingInt(utf8ToWide(pad.supplierType));
      plan.deviceTypes.emplace(static_cast<int32_t>(std::clamp<int64_t>(type, INT32_MIN, INT32_MAX)),
                               pad.goodMonthName);
      if (!pad.padCode.empty()) plan.codeMap[pad.padCode] = pad.equipmentId;
      if (!seen.insert(pad.equipmentId).second) continue;
      plan.allPads.push_back(pad.equipmentId);
      // Counted once per phone, also when it is listed in two groups.
      if (pad.userId == userId && pad.signExpirationTimeTamp > 0) {
        const int64_t left = pad.signExpirationTimeTamp - now;
        if (left > 0 && left < kExpiryWarnMs) ++plan.expiringCount;
      }
    }
  }
  plan.allPads.push_back(0);
  plan.reply = std::move(reply);
  return plan;
}

PadListApplied applyPadListPlan(PadListPlan& plan) {
  UserManager& users = UserManager::getInstance();
  auto& groupMap = users.getGroupMap();
  auto& padMap = users.getPadInfoMap();
  auto& controllers = users.getPadControlMap();

  PadListApplied applied;
  applied.expiringCount = plan.expiringCount;
  for (const PadListReply::Group& g : plan.reply.groups) {
    std::shared_ptr<GroupInfo>& group = groupMap[g.groupId];
    if (!group) group = std::make_shared<GroupInfo>();
    Update(group->groupId, g.info.groupId);
    Update(group->groupName, g.info.groupName);
    Update(group->groupPadCount, g.info.groupPadCount);
    Update(group->defaultFlag, g.info.defaultFlag);
    Update(group->notEnoughFlag, g.info.notEnoughFlag);

    for (const PadInfo& pad : g.pads) {
      std::shared_ptr<PadInfo>& record = padMap[pad.equipmentId];
      if (!record) {
        record = makePadInfo();
        ++applied.added;
      } else if (record->hasScheduledRebootTask != pad.hasScheduledRebootTask) {
        applied.rebootTaskChanges.emplace_back(pad.equipmentId, pad.hasScheduledRebootTask);
      }
      if (pad.hasScheduledRebootTask) ++applied.withRebootTask;
      // The service replaced the phone: its session and keys belong to the
      // old one.
      if (!pad.padCode.empty() && !record->padCode.empty() && pad.padCode != record->padCode) {
        record->previousPadCode = record->padCode;
        record->sessionId.clear();
        if (record->supplierType == "5") {
          auto it = controllers.find(pad.equipmentId);
          if (it != controllers.end() && std::dynamic_pointer_cast<PadControl>(it->second))
            applied.clearCredentials.push_back(it->second);
          record->accessKey.clear();
          record->accessSecretKey.clear();
        }
      }
      assignPadReplyFields(*record, pad);
    }
  }
  // The placeholder: made once, then left as it is.
  std::shared_ptr<PadInfo>& placeholder = padMap[0];
  if (!placeholder) {
    placeholder = makePadInfo();
    placeholder->equipmentId = 0;
    placeholder->supplierType = "5";
    placeholder->status = 2;
  }
  // Swapped, not copied: the old contents leave with the plan, outside the
  // lock.
  users.getGroupList().swap(plan.groupList);
  users.getSelectedPadList().swap(plan.allPads);
  users.getPadCodeMap().swap(plan.codeMap);
  users.getDeviceTypeFilter().swap(plan.deviceTypes);
  return applied;
}
