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

void assignPadReplyFields(PadInfo& r, const PadInfo& f) {
  r.padCode = f.padCode;
  r.cvmStatus = f.cvmStatus;
  r.deviceIp = f.deviceIp;
  r.padIp = f.padIp;
  r.screenshotLink = f.screenshotLink;
  r.equipmentId = f.equipmentId;
  r.userId = f.userId;
  r.status = f.status;
  r.padName = f.padName;
  r.bootTime = f.bootTime;
  r.cumulativeUseTime = f.cumulativeUseTime;
  r.fileId = f.fileId;
  r.lastBackupTime = f.lastBackupTime;
  r.taskId = f.taskId;
  r.taskType = f.taskType;
  r.taskStatus = f.taskStatus;
  r.taskContent = f.taskContent;
  r.taskResult = f.taskResult;
  r.maintainContent = f.maintainContent;
  r.goodId = f.goodId;
  r.goodName = f.goodName;
  r.startupTime = f.startupTime;
  r.startupErrorMsg = f.startupErrorMsg;
  r.signExpirationTime = f.signExpirationTime;
  r.signExpirationTimeTamp = f.signExpirationTimeTamp;
  r.supplierType = f.supplierType;
  r.androidVersionAvatar = f.androidVersionAvatar;
  r.goodMonthName = f.goodMonthName;
  r.goodConfigName = f.goodConfigName;
  r.androidVersionAvatar2 = f.androidVersionAvatar2;
  r.androidVersionAvatar3 = f.androidVersionAvatar3;
  r.sort = f.sort;
  r.configId = f.configId;
  r.configCode = f.configCode;
  r.androidVersion = f.androidVersion;
  r.authorizedUserId = f.authorizedUserId;
  r.authorizedExpirationTime = f.authorizedExpirationTime;
  r.authorizedExpirationTimeTamp = f.authorizedExpirationTimeTamp;
  r.dcName = f.dcName;
  r.monthTransferSwitch = f.monthTransferSwitch;
  r.changeConfig = f.changeConfig;
  r.createTime = f.createTime;
  r.waitMaintenance = f.waitMaintenance;
  r.hasScheduledRebootTask = f.hasScheduledRebootTask;
  r.authorizeType = f.authorizeType;
  r.groupId = f.groupId;
  r.createTimeValue = f.createTimeValue;
}

PadListApplied applyPadListReply(const PadListReply& reply, int64_t now, int64_t userId) {
  UserManager& users = UserManager::getInstance();
  auto& groupList = users.getGroupList();
  auto& groupMap = users.getGroupMap();
  auto& padMap = users.getPadInfoMap();
  auto& allPads = users.getSelectedPadList();
  auto& codeMap = users.getPadCodeMap();
  auto& deviceTypes = users.getDeviceTypeFilter();
  auto& controllers = users.getPadControlMap();
  groupList.clear();
  allPads.clear();
  codeMap.clear();
  deviceTypes.clear();

  PadListApplied applied;
  std::unordered_set<int32_t> seen;
  for (const PadListReply::Group& g : reply.groups) {
    std::shared_ptr<GroupInfo>& group = groupMap[g.groupId];
    if (!group) group = std::make_shared<GroupInfo>();
    group->groupId = g.info.groupId;
    group->groupName = g.info.groupName;
    group->groupPadCount = g.info.groupPadCount;
    group->defaultFlag = g.info.defaultFlag;
    group->notEnoughFlag = g.info.notEnoughFlag;
    groupList.push_back(g.info.groupId);

    for (const PadInfo& pad : g.pads) {
      std::shared_ptr<PadInfo>& record = padMap[pad.equipmentId];
      if (!record) record = makePadInfo();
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
      LogDebug("MainForm::reqPadInfoAllList - equipmentId: {}, hasScheduledRebootTask: {}", pad.equipmentId,
               pad.hasScheduledRebootTask);
      const int64_t type = parseLeadingInt(utf8ToWide(pad.supplierType));
      deviceTypes.emplace(static_cast<int32_t>(std::clamp<int64_t>(type, INT32_MIN, INT32_MAX)), pad.goodMonthName);
      if (!pad.padCode.empty()) codeMap[pad.padCode] = pad.equipmentId;
      if (!seen.insert(pad.equipmentId).second) continue;
      allPads.push_back(pad.equipmentId);
      // Counted once per phone, also when it is listed in two groups.
      if (pad.userId == userId && pad.signExpirationTimeTamp > 0) {
        const int64_t left = pad.signExpirationTimeTamp - now;
        if (left > 0 && left < kExpiryWarnMs) ++applied.expiringCount;
      }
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
  allPads.push_back(0);
  return applied;
}
