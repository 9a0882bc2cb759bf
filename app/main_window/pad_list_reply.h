// The phone-list reply as a value, and how it rewrites the user state.
//
// The reply is parsed on the worker thread that received it, outside any
// lock (parsePadListReply); applyPadListReply then rewrites the user-state
// collections in one short step while the caller holds the user-state lock,
// so readers on other threads see the old state or the new one, never a
// half-built one. Records are reused across refreshes: a phone keeps its
// client flags (ticked, shown, window open ...), its controller and its card.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/core/user_manager.h"

class PadBase;

struct PadListReply {
  struct Group {
    int64_t groupId = 0;
    GroupInfo info;              // service fields only
    std::vector<PadInfo> pads;   // service fields only, in reply order
  };
  std::vector<Group> groups;
};

// "data" of the reply envelope: an array of groups. Anything else (missing,
// not an array) gives no groups; an element that is not an object is
// skipped. A phone without a whole createTime gets createTimeValue 0; absent
// "hasScheduledRebootTask" reads false, absent "authorizeType" 1.
PadListReply parsePadListReply(const Json::Value& data);

// Copies the fields the phone-list reply carries (and groupId,
// createTimeValue) from `from` into the record, leaving the client and
// session fields alone.
void assignPadReplyFields(PadInfo& record, const PadInfo& from);

struct PadListApplied {
  int expiringCount = 0;
  // Controllers of replaced supplier-"5" phones, whose keys the caller
  // clears once it has let go of the user-state lock.
  std::vector<std::shared_ptr<PadBase>> clearCredentials;
};

// Phones of `userId` whose expiry lies less than this far ahead count as
// expiring.
constexpr int64_t kExpiryWarnMs = 259200000;  // three days

// Rewrites the group list and map, the phone map, the all-phones list, the
// pad-code map and the device-type names from the reply. The caller holds
// the user-state lock. `now` is the current time in ms since 1970.
PadListApplied applyPadListReply(const PadListReply& reply, int64_t now, int64_t userId);
