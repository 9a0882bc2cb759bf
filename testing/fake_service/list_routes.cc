// The main window's routes: the phone list with its groups, supplier-"1"
// sessions for listed phones, the user's information, the common and the
// system configuration, the status texts of the phones and the popups.
// The demo user owns a small phone wall in two groups (see DemoPadList).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/fake_service/fake_service.h"

namespace vxtest {

namespace {

// The list route compares the raw query with this whole text, so the same two members in the other
// order are answered with 400.
constexpr char kListQuery[] = "queryAuthorizedEquipments=true&supplierType=0";
// The LL suffix makes the product 64-bit: thirty of these days are 2,592,000,000 ms, more than a
// 32-bit int holds.
constexpr int64_t kDayMs = 24LL * 3600 * 1000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One %XX-decoded query value of a raw query text; false when the name is
// absent or an escape is malformed.
bool QueryValue(const std::string& query, const std::string& name, std::string* out) {
  size_t pos = 0;
  // The "<=" gives an empty query one harmless pass. After the last member end is query.size(), so
  // pos becomes size + 1 and the loop stops.
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(pos, end - pos);
    // Matching the name together with its "=" at the very start keeps "configKey" from matching
    // "configKeys=1". The first match decides; later duplicates are not looked at.
    if (part.rfind(name + "=", 0) == 0) {
      out->clear();
      for (size_t i = name.size() + 1; i < part.size(); ++i) {
        if (part[i] != '%') {
          out->push_back(part[i]);
          continue;
        }
        // Both digits must lie inside this member and be hexadecimal, so std::stoi below cannot
        // throw. "%2B" becomes "+", while "%4" at the end fails. On failure the output holds only
        // the part decoded so far and must not be used.
        if (i + 2 >= part.size() || !std::isxdigit(static_cast<unsigned char>(part[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(part[i + 2])))
          return false;
        out->push_back(static_cast<char>(std::stoi(part.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      }
      return true;
    }
    pos = end + 1;
  }
  return false;
}

// Builds one phone's record. Supplier "1" selects one set of product texts and any other supplier
// the second. The boot time is always an hour before the call, so two lists built at different
// moments differ in it.
Json::Value Pad(int equipmentId, const std::string& padCode, const std::string& name, const std::string& supplier,
                int status, int cvmStatus, int64_t expiry, int64_t userId) {
  Json::Value p(Json::objectValue);
  p["equipmentId"] = equipmentId;
  p["padCode"] = padCode;
  p["padName"] = name;
  p["supplierType"] = supplier;
  p["status"] = status;
  p["cvmStatus"] = cvmStatus;
  p["userId"] = static_cast<Json::Int64>(userId);
  p["signExpirationTimeTamp"] = static_cast<Json::Int64>(expiry);
  p["bootTime"] = static_cast<Json::Int64>(NowMs() - 3600 * 1000);
  p["goodId"] = supplier == "1" ? 21 : 51;
  p["goodMonthName"] = supplier == "1" ? "安卓10 标准版" : "安卓12 高配版";
  p["goodName"] = supplier == "1" ? "标准版" : "高配版";
  p["androidVersion"] = supplier == "1" ? "10" : "12";
  p["configId"] = 3;
  p["configCode"] = "cfg-3";
  p["dcName"] = "华东一区";
  p["createTime"] = "2026-01-05 09:30:00";
  p["authorizedUserId"] = "";
  p["authorizeType"] = 1;
  p["hasScheduledRebootTask"] = false;
  p["waitMaintenance"] = false;
  return p;
}

Json::Value Group(int64_t groupId, const std::string& name, bool defaultFlag, Json::Value pads) {
  Json::Value g(Json::objectValue);
  g["groupId"] = static_cast<Json::Int64>(groupId);
  g["groupName"] = name;
  // The count must be taken before the phones are moved into the record below; afterwards the
  // moved-from value could no longer be relied on for it.
  g["groupPadCount"] = static_cast<int>(pads.size());
  g["defaultFlag"] = defaultFlag;
  g["notEnoughFlag"] = false;
  g["userPads"] = std::move(pads);
  return g;
}

}  // namespace

// DemoPadList takes these codes by fixed index, four for "5" and two for "1", so shortening either
// list would make it read past the end.
std::vector<std::string> FakeService::DemoPadCodes(const std::string& supplierType) {
  if (supplierType == "5") return {"AC32011", "AC32012", "AC32013", "AC32014"};
  if (supplierType == "1") return {"BD10021", "BD10022"};
  return {};
}

// Builds the starting wall afresh on each call, three phones in each group. The expiry times share
// one reading of the clock, so the gaps between them are exact, such as 28 days between the first
// two phones.
Json::Value FakeService::DemoPadList(int64_t userId) {
  const int64_t now = NowMs();
  const auto five = DemoPadCodes("5");
  const auto one = DemoPadCodes("1");
  Json::Value defaults(Json::arrayValue);
  defaults.append(Pad(3101, five[0], "云手机-运行", "5", 1, 100, now + 30 * kDayMs, userId));
  defaults.append(Pad(3102, five[1], "云手机-即将到期", "5", 1, 100, now + 2 * kDayMs, userId));
  defaults.append(Pad(2101, one[0], "云手机-一号", "1", 1, 100, now + 30 * kDayMs, userId));
  Json::Value work(Json::arrayValue);
  work.append(Pad(3103, five[2], "云手机-已停费", "5", 2, 100, now + 10 * kDayMs, userId));
  work.append(Pad(3104, five[3], "云手机-已封禁", "5", 1, 112, now + 10 * kDayMs, userId));
  work.append(Pad(2102, one[1], "云手机-二号", "1", 1, 101, now + 30 * kDayMs, userId));
  Json::Value groups(Json::arrayValue);
  groups.append(Group(1, "默认分组", true, std::move(defaults)));
  groups.append(Group(2, "工作", false, std::move(work)));
  return groups;
}

// Lays the recorded changes over the base list and returns the result; the base itself is not
// altered. The lock covers only taking the snapshot, so building a long list does not hold up
// other requests that need the mutex.
Json::Value FakeService::DemoGroupList(int64_t userId) const {
  DemoGroups changes;
  std::shared_ptr<const Json::Value> set;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changes = demo_groups_;
    set = demo_pad_list_;
  }
  // The one deep copy made of an installed set: it is shared and const, while the steps below
  // empty the list they work on.
  Json::Value listed = set ? *set : DemoPadList(userId);
  // The list is taken apart and put together by moving its values: a
  // large account's list holds tens of thousands of phones, and each deep
  // copy of it costs as much as writing the reply.
  std::map<int64_t, Json::Value> groups;
  // The map sorts by group id, so the listed order is kept separately for the final arrangement.
  std::vector<int64_t> order;
  for (Json::Value& g : listed) {
    order.push_back(g["groupId"].asInt64());
    // The swap leaves a null value behind in the list. If two listed groups have the same id, the
    // later one takes the place of the earlier.
    groups[order.back()].swap(g);
  }
  // Created and renamed groups share this table. An id the base list lacks becomes a new empty
  // group, which moved phones can then enter; this must therefore come before the moves.
  for (const auto& [id, name] : changes.names) {
    if (!groups.count(id)) {
      groups[id] = Group(id, name, false, Json::Value(Json::arrayValue));
      order.push_back(id);
    }
    groups[id]["groupName"] = name;
  }
  // Moved phones leave their group for the new one (when it exists).
  if (!changes.pad_names.empty() || !changes.moved.empty()) {
    for (auto& [id, g] : groups) {
      Json::Value kept(Json::arrayValue);
      Json::Value pads;
      // The phones are taken out first so that the group can be refilled from "kept" while other
      // groups' arrays grow. A phone moved from group 1 to 2 is appended to 2 and met again there,
      // where its target equals the current id, so it stays.
      pads.swap(g["userPads"]);
      for (Json::Value& pad : pads) {
        const int64_t equipmentId = pad["equipmentId"].asInt64();
        auto name = changes.pad_names.find(equipmentId);
        if (name != changes.pad_names.end()) pad["padName"] = name->second;
        auto move = changes.moved.find(equipmentId);
        // A phone stays if it has no recorded move, is already in its target group, or its target
        // does not exist; no phone is lost to an unknown group id.
        if (move == changes.moved.end() || move->second == id || !groups.count(move->second))
          kept.append(std::move(pad));
        else
          groups[move->second]["userPads"].append(std::move(pad));
      }
      g["userPads"].swap(kept);
    }
  }
  // The saved order first, groups it does not name after it.
  std::vector<int64_t> sorted;
  // Unknown ids and repeats are dropped. With groups 1 and 2 and a saved order of 2, 9, 2, this
  // loop yields 2 and the next one adds 1.
  for (int64_t id : changes.order)
    if (groups.count(id) && std::find(sorted.begin(), sorted.end(), id) == sorted.end()) sorted.push_back(id);
  for (int64_t id : order)
    if (std::find(sorted.begin(), sorted.end(), id) == sorted.end()) sorted.push_back(id);
  Json::Value list(Json::arrayValue);
  for (int64_t id : sorted) {
    Json::Value& g = groups[id];
    // Counted again only now, because moves change the sizes and an installed set may carry a
    // different number.
    g["groupPadCount"] = static_cast<int>(g["userPads"].size());
    list.append(std::move(g));
  }
  return list;
}

// Returns the installed set only when DemoGroupList would have nothing to change in it, otherwise
// null, and the caller builds the list instead. The shared pointer keeps the set alive while a
// reply is written, even if SetDemoPadList replaces it meanwhile.
std::shared_ptr<const Json::Value> FakeService::DemoListAsSet() const {
  std::shared_ptr<const Json::Value> set;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const DemoGroups& c = demo_groups_;
    if (!c.order.empty() || !c.names.empty() || !c.moved.empty() || !c.pad_names.empty()) return nullptr;
    set = demo_pad_list_;
  }
  if (!set || !set->isArray()) return nullptr;
  // The stored type is tested because isIntegral() would also accept a real such as 3.0, which
  // DemoGroupList would rewrite as the integer 3.
  auto whole = [](const Json::Value& v) { return v.type() == Json::intValue || v.type() == Json::uintValue; };
  std::set<int64_t> ids;
  for (const Json::Value& g : *set) {
    if (!g.isObject()) return nullptr;
    const Json::Value* id = g.find("groupId", "groupId" + 7);
    const Json::Value* count = g.find("groupPadCount", "groupPadCount" + 13);
    const Json::Value* pads = g.find("userPads", "userPads" + 8);
    // A repeated group id is refused because DemoGroupList would fold the two groups into one.
    if (!id || !whole(*id) || !ids.insert(id->asInt64()).second) return nullptr;
    // A count of 5 over three phones is refused here; the rebuilt list then says 3.
    if (!pads || !pads->isArray() || !count || !whole(*count) || count->asInt64() != pads->size()) return nullptr;
  }
  return set;
}

// Replaces the base list only. Names, moves and order recorded earlier stay and apply to the new
// list as well.
void FakeService::SetDemoPadList(Json::Value groups) {
  auto set = std::make_shared<const Json::Value>(std::move(groups));
  std::lock_guard<std::mutex> lock(mutex_);
  demo_pad_list_ = std::move(set);
}

// Records the change without touching the list; DemoGroupList applies it at the next request. A
// later rename or move of the same id overwrites the earlier one, and an unlisted operateType
// changes nothing.
void FakeService::NoteGroupOperation(const Json::Value& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (body["operateType"].asInt()) {
    case 1:
      // Each new group uses up the next id, and becomes visible as an empty group because the base
      // list has none with that id.
      demo_groups_.names[next_group_id_++] = body["groupName"].asString();
      break;
    case 2:
      demo_groups_.names[body["oldGroupId"].asInt64()] = body["groupName"].asString();
      break;
    // The target group is not checked here; a move to a missing one has no effect while the list
    // is built.
    case 3:
      for (const Json::Value& id : body["equipmentList"])
        demo_groups_.moved[id.asInt64()] = body["newGroupId"].asInt64();
      break;
    default:
      break;
  }
}

void FakeService::NotePadName(int64_t equipmentId, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  demo_groups_.pad_names[equipmentId] = name;
}

// The first enabled task in stored order that targets the phone decides, not the earliest time. An
// empty nextFireTime falls back to startTime, and no match gives an empty text.
std::string FakeService::NextReboot(int64_t userId, int64_t equipmentId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto tasks = timed_tasks_.find(userId);
  if (tasks == timed_tasks_.end()) return "";
  for (const TimedTask& task : tasks->second) {
    const Json::Value& r = task.record;
    if (r["actionType"].asInt() != 101 || r["enabled"].asInt() == 0) continue;
    for (const Json::Value& target : task.targets) {
      if (target["equipmentId"].asInt64() != equipmentId) continue;
      const std::string next = r["nextFireTime"].asString();
      return next.empty() ? r["startTime"].asString() : next;
    }
  }
  return "";
}

// The new order replaces the old one entirely. Groups left out of it are still listed, after the
// named ones.
void FakeService::NoteGroupOrder(const Json::Value& items) {
  std::lock_guard<std::mutex> lock(mutex_);
  demo_groups_.order.clear();
  for (const Json::Value& item : items) demo_groups_.order.push_back(item["groupId"].asInt64());
}

void FakeService::RegisterListRoutes() {
  // The demo user's phone wall; other users have none.
  AddRoute("/vantorix/api/userEquipment/list", kSession, [this](const Call& call) {
    if (call.request.query != kListQuery) return Reply(400, "query must be " + std::string(kListQuery));
    if (call.userId != kDemoUserId) return Ok(Json::Value(Json::arrayValue));
    // A large account's list is written where it is, not copied first.
    if (auto set = DemoListAsSet()) return Ok(*set);
    // Reached when changes are recorded, no set is installed or the set fails the checks of
    // DemoListAsSet.
    return Ok(DemoGroupList(call.userId));
  });
  // Supplier-"1" sessions for listed phones, handed out as the single-token
  // route does.
  AddRoute("/vantorix/api/baidu/vcBaiduPadManage/getSecurityToken", kSession, [this](const Call& call) {
    // The object test comes first because looking up a member by name in an array or a plain value
    // is an error in JsonCpp.
    if (!call.json.isObject() || !call.json["idleTime"].isIntegral()) return Reply(400, "idleTime missing");
    return SingleTokenRoute(call);
  });
  // The session's own account, asked for by its (percent-encoded) number.
  AddRoute("/vantorix/api/user/getUserInfo", kSession, [this](const Call& call) {
    std::string mobile;
    if (!QueryValue(call.request.query, "mobilePhone", &mobile)) return Reply(400, "mobilePhone missing");
    Account account;
    // An unknown number and another user's number get the same reply, so the answer does not
    // reveal which accounts exist.
    if (!FindAccount(mobile, &account) || account.userId != call.userId) return Reply(1001, "账号不存在");
    Json::Value data(Json::objectValue);
    data["userId"] = static_cast<Json::Int64>(account.userId);
    data["mobilePhone"] = account.mobile;
    data["nickName"] = account.nickName;
    data["token"] = call.token;
    // The service's own copy; the client must not keep it.
    data["password"] = Md5Hex(account.password);
    data["userImg"] = "";
    // The demo balance is above 2,147,483,647, so a client that reads it into 32 bits shows a
    // wrong amount.
    data["accountBalance"] = static_cast<Json::Int64>(account.userId == kDemoUserId ? 12345678901 : 0);
    data["couponNumber"] = 3;
    data["userType"] = 1;
    data["whetherBigUser"] = true;
    data["baiduReplacementWhiteUser"] = true;
    data["replacementWhiteUser"] = true;
    return Ok(data);
  });
  AddRoute("/vantorix/api/configure/getCommonConfig", kSession, [](const Call&) {
    Json::Value data(Json::objectValue);
    data["volcanoProductId"] = "vp-demo";
    data["baiduShortNumber"] = 5;
    data["volcanoShortNumber"] = 6;
    data["adbButtonSwitch"] = 1;
    data["halvexShortNumber"] = 4;
    data["serviceTel"] = "400-000-0000";  // a key the client does not keep
    return Ok(data);
  });
  AddRoute("/vantorix/api/configure/getSystemConfig", kSession, [](const Call& call) {
    static const std::map<std::string, std::string> kValues = {
        {"video_quality", "2"},
        {"video_scale", "1.0"},
        {"volcengine_account_id", "vc-demo"},
        {"group_control_device_max_number", "50"},
        {"baidu_group_control_start_limit", "10"},
        {"volcano_group_control_start_total_limit", "20"},
        {"customer_service_group", "group-demo"},
    };
    std::string key;
    if (!QueryValue(call.request.query, "configKey", &key)) return Reply(400, "configKey missing");
    auto it = kValues.find(key);
    // An unknown key is an error reply rather than an empty value, so a misspelt key shows up at
    // once.
    if (it == kValues.end()) return Reply(404, "no such key");
    Json::Value data(Json::objectValue);
    data["configKey"] = it->first;
    data["configValue"] = it->second;
    return Ok(data);
  });
  AddRoute("/vantorix/api/cvmStatusConfig/list", kSession, [](const Call& call) {
    // The comparison is exact, including the newline after "null"; an empty body is refused.
    if (call.request.body != "null\n") return Reply(400, "body must be null");
    static const std::pair<int, const char*> kTexts[] = {
        {100, "运行中"}, {101, "运行中"}, {102, "重启中"}, {103, "重置中"}, {112, "已封禁"}};
    Json::Value data(Json::arrayValue);
    // One entry per code, even where two codes share a text, as 100 and 101 do.
    for (const auto& [status, text] : kTexts) {
      Json::Value entry(Json::objectValue);
      entry["cvmStatus"] = status;
      entry["copywriting"] = text;
      data.append(entry);
    }
    return Ok(data);
  });
  // No popup for anyone unless a test scripts one.
  AddRoute("/vantorix/api/vpopDialog/getUserVpopDialog", kSession, [](const Call& call) {
    if (call.request.query != "allPopups=1") return Reply(400, "allPopups missing");
    return Ok(Json::Value(Json::arrayValue));
  });
}

}  // namespace vxtest
