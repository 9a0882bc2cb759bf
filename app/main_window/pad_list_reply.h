// The phone-list reply as a value, and how it rewrites the user state.
//
// The reply is parsed on the worker thread that received it, outside any
// lock (parsePadListReply), and everything that does not depend on the
// current user state is worked out from it, still outside the lock
// (planPadListReply); applyPadListPlan then rewrites the user-state
// collections in one short step while the caller holds the user-state lock,
// so readers on other threads see the old state or the new one, never a
// half-built one. Records are reused across refreshes: a phone keeps its
// client flags (ticked, shown, window open ...), its controller and its card.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/backend/http_manager.h"
#include "app/core/user_manager.h"

class PadBase;

struct PadListReply {
  struct Group {
    int64_t groupId = 0;
    GroupInfo info;              // service fields only
    // Service fields only, in reply order; each made as the record it
    // becomes when the phone is new, so that no record is made or copied
    // under the user-state lock.
    std::vector<std::shared_ptr<PadInfo>> pads;
  };
  std::vector<Group> groups;
  // "data" was an array of groups (an empty one included); a success
  // without one is no list at all.
  bool listed = false;
};

// What one list reply may hold: more phones than the program is built for,
// or more groups, and the reply is refused. Phone objects are counted as
// they begin, the empty ones too, before anything of them is kept.
struct PadListLimits {
  size_t phones = 200000;
  size_t groups = 200000;
};

using ReplyPieces = HttpManager::ReplyPieces;

// "data" of the reply envelope: an array of groups. Anything else (missing,
// not an array) gives no groups and `listed` false; an element that is not an object is
// skipped. A phone without a whole createTime gets createTimeValue 0; absent
// "hasScheduledRebootTask" reads false, absent "authorizeType" 1.
PadListReply parsePadListReply(const Json::Value& data);

// The reply read in one pass as its pieces arrive, straight into the value,
// with neither the text nor a JSON document of it held (a large account's
// reply is over a hundred megabytes, and its document several times that):
// "data" as parsePadListReply reads it, and the envelope's "code" and "msg"
// for the caller's checks. False, with no groups, for a text parseJson
// refuses, one that is not an object, or one that lists more than `limits`
// allow (then *tooMany is set, as soon as the first phone or group past
// them begins). While reading it holds the phones in a packed form of
// about their text's size; the records are made once the reply is whole.
bool readPadListReply(const ReplyPieces& next, PadListReply* reply, HttpManager::ReplyEnvelope* envelope,
                      PadListLimits limits = {}, bool* tooMany = nullptr);
// The same for a whole text.
bool readPadListReply(const std::string& text, PadListReply* reply, HttpManager::ReplyEnvelope* envelope);

// Copies the fields the phone-list reply carries (and groupId,
// createTimeValue) from `from` into the record, leaving the client and
// session fields alone. Only fields whose value differs are written, so a
// refresh that changes nothing stores nothing.
void assignPadReplyFields(PadInfo& record, const PadInfo& from);

// Phones of `userId` whose expiry lies less than this far ahead count as
// expiring.
constexpr int64_t kExpiryWarnMs = 259200000;  // three days

// Everything the reply decides without looking at the current user state,
// worked out outside any lock: the new group list, all-phones list,
// pad-code map and device-type names (swapped in whole under the lock) and
// the expiring count. After applyPadListPlan the four containers hold the
// old contents, which are freed when the plan goes, outside the lock.
struct PadListPlan {
  PadListReply reply;
  std::vector<int32_t> groupList;
  std::vector<int32_t> allPads;  // ends with the placeholder 0
  std::unordered_map<std::string, int32_t> codeMap;
  std::map<int32_t, std::string> deviceTypes;
  int expiringCount = 0;
};

// Builds the plan; takes no lock and touches no user state. `now` is the
// current time in ms since 1970, `userId` the signed-in user.
PadListPlan planPadListReply(PadListReply reply, int64_t now, int64_t userId);

struct PadListApplied {
  int expiringCount = 0;
  // Controllers of replaced supplier-"5" phones, whose keys the caller
  // clears once it has let go of the user-state lock.
  std::vector<std::shared_ptr<PadBase>> clearCredentials;
  // For the log, written once the lock is gone: phones seen for the first
  // time, listings with a scheduled reboot task (a phone in two groups
  // counts twice), and known phones whose reboot task came or went.
  int added = 0;
  int withRebootTask = 0;
  std::vector<std::pair<int32_t, bool>> rebootTaskChanges;
};

// Rewrites the group list and map, the phone map, the all-phones list, the
// pad-code map and the device-type names from the plan. The caller holds
// the user-state lock; the work done here is one lookup and the changed
// fields per listed phone and group, plus four container swaps. A phone
// seen for the first time keeps the reply's object as its record.
PadListApplied applyPadListPlan(PadListPlan& plan);
