// The phone-list refresh: the reply applied to the user state, the key and
// session requests after it, the gate and its watchdog, the expiry
// reminder, popups, user information and configuration.
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "app/backend/analytics_reporter.h"
#include "app/backend/http_image.h"
#include "app/backend/http_manager.h"
#include "app/core/event_bus.h"
#include "app/core/json_text.h"
#include "app/core/user_manager.h"
#include "app/core/utils.h"
#include "app/main_window/pad_list_reply.h"
#include "app/main_window/tests/full_phone_json.h"
#include "app/main_window/tests/main_window_fixture.h"
#include "app/session/pad_control.h"
#include "testing/session_doubles/session_doubles.h"

namespace main_window_test {
namespace {

using namespace std::chrono_literals;
using vxtest::FakeService;

constexpr char kListPath[] = "/vantorix/api/userEquipment/list";
constexpr char kKeyPath[] = "/vantorix/api/padManage/getSecurityToken";
constexpr char kSessionPath[] = "/vantorix/api/baidu/vcBaiduPadManage/getSecurityToken";
constexpr char kPopupsPath[] = "/vantorix/api/vpopDialog/getUserVpopDialog";
constexpr char kSystemConfigPath[] = "/vantorix/api/configure/getSystemConfig";

Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(parseJson(text, &v)) << text;
  return v;
}

void ClearUserState() {
  auto lock = UserManager::getInstance().lock();
  UserManager& users = UserManager::getInstance();
  users.getGroupList().clear();
  users.getGroupMap().clear();
  users.getPadInfoMap().clear();
  users.getSelectedPadList().clear();
  users.getPadCodeMap().clear();
  users.getDeviceTypeFilter().clear();
  users.getPadControlMap().clear();
}

// The reply with `data` read as the refresh reads it, from its text.
PadListApplied Apply(const std::string& data, int64_t now = 0, int64_t userId = 7) {
  PadListReply reply;
  HttpManager::ReplyEnvelope envelope;
  EXPECT_TRUE(readPadListReply("{\"code\":200,\"data\":" + data + "}", &reply, &envelope)) << data;
  PadListPlan plan = planPadListReply(std::move(reply), now, userId);
  auto lock = UserManager::getInstance().lock();
  return applyPadListPlan(plan);
}

// Reads `text` as the refresh does, in pieces of `size` bytes (0: one
// piece); *taken counts the pieces the reader asked for.
bool ReadInPieces(const std::string& text, size_t size, PadListReply* reply, HttpManager::ReplyEnvelope* envelope,
                  PadListLimits limits = {}, bool* tooMany = nullptr, size_t* taken = nullptr) {
  size_t at = 0, count = 0;
  const ReplyPieces next = [&](std::string_view* piece) {
    if (at >= text.size()) return false;
    const size_t n = size == 0 ? text.size() : std::min(size, text.size() - at);
    *piece = std::string_view(text).substr(at, n);
    at += n;
    ++count;
    return true;
  };
  const bool read = readPadListReply(next, reply, envelope, limits, tooMany);
  if (taken) *taken = count;
  return read;
}

std::shared_ptr<PadInfo> Record(int32_t id) {
  auto lock = UserManager::getInstance().lock();
  auto& pads = UserManager::getInstance().getPadInfoMap();
  auto it = pads.find(id);
  return it == pads.end() ? nullptr : it->second;
}

// Local times read as UTC while it lives, so a createTime has one value.
class UtcZone {
 public:
  UtcZone() {
    const char* tz = getenv("TZ");
    had_ = tz != nullptr;
    if (had_) old_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(PadListReply, FirstReplyBuildsTheUserState) {
  ClearUserState();
  UtcZone utc;
  Apply(R"([
    {"groupId":10,"groupName":"A","groupPadCount":2,"defaultFlag":true,"notEnoughFlag":false,"userPads":[
      {"equipmentId":1,"padCode":"P1","padName":"one","supplierType":"5","goodMonthName":"M5a","userId":7,
       "hasScheduledRebootTask":true,"authorizeType":2},
      {"equipmentId":2,"padCode":"P2","padName":"two","supplierType":"1","goodMonthName":"M1a",
       "createTime":"2024-01-01 xx:00:00"}]},
    {"groupId":20,"groupName":"empty","groupPadCount":0,"defaultFlag":false,"notEnoughFlag":true,"userPads":[]},
    {"groupId":30,"groupName":"B","userPads":[
      {"equipmentId":1,"padCode":"P1","padName":"one-again","supplierType":"5","goodMonthName":"M5x"},
      {"equipmentId":3,"padCode":"P3","supplierType":"5","goodMonthName":"M5b","createTime":"2026-01-05 09:30:00",
       "status":2,"cvmStatus":101,"deviceIp":"10.0.0.3","taskId":4294967296,"monthTransferSwitch":true},
      {"equipmentId":4,"padCode":"","supplierType":"12abc","goodMonthName":"M12"},
      {"equipmentId":5,"padCode":"P5","supplierType":"","goodMonthName":"M0","createTime":"2026-01"}]}
  ])");

  auto lock = UserManager::getInstance().lock();
  UserManager& users = UserManager::getInstance();
  EXPECT_EQ(users.getGroupList(), (std::vector<int32_t>{10, 20, 30}));
  ASSERT_EQ(users.getGroupMap().size(), 3u);
  EXPECT_TRUE(users.getGroupMap()[20]->notEnoughFlag);
  EXPECT_EQ(users.getGroupMap()[20]->groupName, "empty");
  EXPECT_TRUE(users.getGroupMap()[10]->defaultFlag);
  // A phone listed twice: once, at its first place, with its last listing.
  EXPECT_EQ(users.getSelectedPadList(), (std::vector<int32_t>{1, 2, 3, 4, 5, 0}));
  const PadInfo& one = *users.getPadInfoMap()[1];
  EXPECT_EQ(one.padName, "one-again");
  EXPECT_EQ(one.groupId, 30);
  EXPECT_FALSE(one.hasScheduledRebootTask);  // absent in the last listing
  EXPECT_EQ(one.authorizeType, 1);
  const PadInfo& two = *users.getPadInfoMap()[2];
  EXPECT_EQ(two.createTime, "2024-01-01 xx:00:00");
  EXPECT_EQ(two.createTimeValue, 0);
  EXPECT_EQ(two.groupId, 10);
  const PadInfo& three = *users.getPadInfoMap()[3];
  EXPECT_EQ(three.createTimeValue, 1767605400000LL);  // 2026-01-05 09:30:00 UTC
  EXPECT_EQ(three.status, 2);
  EXPECT_EQ(three.cvmStatus, 101);
  EXPECT_EQ(three.deviceIp, "10.0.0.3");
  EXPECT_EQ(three.taskId, 4294967296LL);
  EXPECT_TRUE(three.monthTransferSwitch);
  EXPECT_EQ(users.getPadInfoMap()[5]->createTimeValue, 0);  // shorter than a date
  // First goodMonthName per supplier type read as its leading digits.
  EXPECT_EQ(users.getDeviceTypeFilter(),
            (std::map<int32_t, std::string>{{0, "M0"}, {1, "M1a"}, {5, "M5a"}, {12, "M12"}}));
  EXPECT_EQ(users.getPadCodeMap(),
            (std::unordered_map<std::string, int32_t>{{"P1", 1}, {"P2", 2}, {"P3", 3}, {"P5", 5}}));
  const PadInfo& placeholder = *users.getPadInfoMap()[0];
  EXPECT_EQ(placeholder.equipmentId, 0);
  EXPECT_EQ(placeholder.supplierType, "5");
  EXPECT_EQ(placeholder.status, 2);
}

TEST(PadListReply, LaterReplyReusesRecordsAndMarksReplacedPhones) {
  ClearUserState();
  Apply(R"([{"groupId":10,"userPads":[{"equipmentId":1,"padCode":"P1","supplierType":"5"},
                                      {"equipmentId":2,"padCode":"P2","supplierType":"1"},
                                      {"equipmentId":3,"padCode":"P3","supplierType":"5"}]},
            {"groupId":20,"userPads":[]}])");
  auto one = Record(1), two = Record(2), three = Record(3), placeholder = Record(0);
  ASSERT_TRUE(one && two && three && placeholder);
  auto controller = std::make_shared<PadControl>(three);
  {
    auto lock = UserManager::getInstance().lock();
    one->selected = true;
    two->sessionId = "bd-session";
    three->sessionId = "s";
    three->accessKey = "ak";
    three->accessSecretKey = "sk";
    placeholder->padName = "kept";
    UserManager::getInstance().getGroupMap()[20]->expanded = true;
    UserManager::getInstance().getPadControlMap()[3] = controller;
  }

  PadListApplied applied = Apply(R"([{"groupId":30,"groupName":"B2","userPads":[
      {"equipmentId":3,"padCode":"P3new","supplierType":"5"},
      {"equipmentId":2,"padCode":"P2new","supplierType":"1"},
      {"equipmentId":1,"padCode":"P1","supplierType":"5"}]}])");

  auto lock = UserManager::getInstance().lock();
  UserManager& users = UserManager::getInstance();
  EXPECT_EQ(users.getGroupList(), (std::vector<int32_t>{30}));
  // Vanished groups stay in the map with their client flags.
  ASSERT_EQ(users.getGroupMap().count(20), 1u);
  EXPECT_TRUE(users.getGroupMap()[20]->expanded);
  EXPECT_EQ(users.getSelectedPadList(), (std::vector<int32_t>{3, 2, 1, 0}));
  EXPECT_EQ(Record(1), one);
  EXPECT_TRUE(one->selected);
  EXPECT_TRUE(one->previousPadCode.empty());
  EXPECT_EQ(three->padCode, "P3new");
  EXPECT_EQ(three->previousPadCode, "P3");
  EXPECT_EQ(three->sessionId, "");
  EXPECT_EQ(three->accessKey, "");
  EXPECT_EQ(three->accessSecretKey, "");
  ASSERT_EQ(applied.clearCredentials.size(), 1u);
  EXPECT_EQ(applied.clearCredentials[0].get(), controller.get());
  // A supplier-"1" phone loses its session only.
  EXPECT_EQ(two->previousPadCode, "P2");
  EXPECT_EQ(two->sessionId, "");
  EXPECT_EQ(Record(0), placeholder);
  EXPECT_EQ(placeholder->padName, "kept");
  EXPECT_EQ(users.getPadCodeMap(),
            (std::unordered_map<std::string, int32_t>{{"P3new", 3}, {"P2new", 2}, {"P1", 1}}));
  users.getPadControlMap().clear();
}

TEST(PadListReply, RepliesWithoutGroupsKeepOnlyThePlaceholder) {
  for (const char* data : {"[]", "null", "{}", "\"x\"", "[1,\"a\",{\"groupId\":4,\"userPads\":7}]"}) {
    ClearUserState();
    // Only an array is a list (the window refuses a success without one).
    PadListReply reply;
    HttpManager::ReplyEnvelope envelope;
    ASSERT_TRUE(readPadListReply(std::string("{\"code\":200,\"data\":") + data + "}", &reply, &envelope));
    EXPECT_EQ(reply.listed, data[0] == '[') << data;
    Apply(data);
    auto lock = UserManager::getInstance().lock();
    EXPECT_EQ(UserManager::getInstance().getSelectedPadList(), (std::vector<int32_t>{0})) << data;
    EXPECT_EQ(UserManager::getInstance().getPadInfoMap().size(), 1u) << data;
  }
}

TEST(PadListReply, ExpiringPhonesAreTheUsersOwnLessThanThreeDaysAhead) {
  ClearUserState();
  const int64_t now = 1700000000000;
  auto pad = [&](int id, int64_t user, int64_t expiry) {
    return "{\"equipmentId\":" + std::to_string(id) + ",\"userId\":" + std::to_string(user) +
           ",\"signExpirationTimeTamp\":" + std::to_string(expiry) + "}";
  };
  const std::string data = "[{\"groupId\":1,\"userPads\":[" + pad(1, 7, now + 259199999) + "," +
                           pad(2, 7, now + 259200000) + "," + pad(3, 8, now + 1000) + "," + pad(4, 7, 0) + "," +
                           pad(5, 7, now) + "," + pad(6, 7, now + 1) + "," + pad(7, 7, -5) + "]}," +
                           "{\"groupId\":2,\"userPads\":[" + pad(1, 7, now + 259199999) + "]}]";
  EXPECT_EQ(Apply(data, now, 7).expiringCount, 2);  // phones 1 and 6; 1 once although listed twice
  EXPECT_EQ(Apply(data, now, 8).expiringCount, 1);
}

// The reply text is read without a document; it takes and refuses what a
// document reader does, field values included.
TEST(PadListReply, TextReaderTakesWhatADocumentTakes) {
  using Code = HttpManager::ReplyEnvelope::Code;
  // Accepted texts: the envelope read from each.
  struct Taken {
    std::string text;
    Code code;
    int value;
    const char* msg;
    size_t groups;
  };
  const Taken taken[] = {
      {R"({"code":200,"msg":"ok","data":[]})", Code::kWhole, 200, "ok", 0},
      {"\xEF\xBB\xBF /* start */ {\"code\":200, // line\n \"data\":[{\"groupId\":1,\"userPads\":[{},],},],}\n/* end */",
       Code::kWhole, 200, "", 1},
      {R"({"code":2.0E2,"msg":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","data":{"x":[1,{"y":null}]}})", Code::kWhole, 200,
       "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80", 0},
      {R"({"msg":7})", Code::kAbsent, 0, "", 0},
      {R"({"code":null,"data":[{"groupId":1},{"groupId":2}],"data":"x"})", Code::kAbsent, 0, "", 0},
      {R"({"code":"200"})", Code::kOther, 0, "", 0},
      {R"({"code":200.5})", Code::kOther, 0, "", 0},
      {R"({"code":2147483648})", Code::kOther, 0, "", 0},
      {R"({"code":true})", Code::kOther, 0, "", 0},
      {R"({"code":1,"code":-0})", Code::kWhole, 0, "", 0},
      {R"({"code":1e-400})", Code::kWhole, 0, "", 0},
  };
  // Whole, and in pieces that split every token somewhere.
  const size_t pieceSizes[] = {0, 1, 2, 5};
  for (const Taken& t : taken) {
    SCOPED_TRACE(t.text);
    Json::Value doc;
    EXPECT_TRUE(parseJson(t.text, &doc));
    for (size_t size : pieceSizes) {
      SCOPED_TRACE(size);
      PadListReply reply;
      HttpManager::ReplyEnvelope envelope;
      ASSERT_TRUE(ReadInPieces(t.text, size, &reply, &envelope));
      EXPECT_EQ(envelope.codeKind, t.code);
      if (t.code == Code::kWhole) {
        EXPECT_EQ(envelope.code, t.value);
      }
      EXPECT_EQ(envelope.msg, t.msg);
      EXPECT_EQ(reply.groups.size(), t.groups);
    }
  }
  // Refused texts, refused by a document reader too.
  const std::string deep = R"({"code":200,"data":[{"userPads":[{"x":)" + std::string(1200, '[') +
                           std::string(1200, ']') + "}]}]}";
  const std::string refused[] = {
      "",
      "  ",
      "[1,2]",
      R"("text")",
      R"({"code":200,"data":[{"groupId":1,"userPads":[{"equipmentId":1)",
      R"({"code":200} x)",
      R"({"code":200}{})",
      R"({,})",
      R"({"code":200,,"msg":"x"})",
      R"({"data":[,]})",
      R"({"code":200 "msg":"x"})",
      R"({"code":200,"msg":"\x"})",
      R"({"msg":"\u12"})",
      R"({"msg":"\ud83d"})",
      R"({"msg":"\ud83dxxxxxx"})",
      R"({"msg":"open)",
      R"({"code":200} /* open)",
      R"({"code":tru})",
      R"({"code":nul})",
      R"({code:200})",
      R"({'code':200})",
      R"({"code":1e400})",
      deep,
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text.substr(0, 80));
    Json::Value doc;
    EXPECT_FALSE(parseJson(text, &doc) && doc.isObject());
    for (size_t size : pieceSizes) {
      PadListReply reply;
      HttpManager::ReplyEnvelope envelope;
      EXPECT_FALSE(ReadInPieces(text, size, &reply, &envelope)) << size;
      EXPECT_TRUE(reply.groups.empty());
    }
  }
  // Numbers outside the JSON grammar are refused too.
  for (const char* text : {R"({"code":01})", R"({"code":1.})", R"({"code":-})", R"({"code":.5})", R"({"code":1e})",
                           R"({"code":+1})"}) {
    PadListReply reply;
    HttpManager::ReplyEnvelope envelope;
    EXPECT_FALSE(readPadListReply(text, &reply, &envelope)) << text;
  }
}

TEST(PadListReply, TextReaderConvertsFieldsAsADocumentDoes) {
  const std::string text = R"({"code":200,"data":[
    {"userPads":[{"equipmentId":3,"padName":"x","padName":"a\u00e9\"b","status":2.0,"cvmStatus":1e2,
                  "sort":1.5,"taskId":"7","userId":-9223372036854775808,"bootTime":9223372036854775808,
                  "goodId":2147483648,"fileId":-2147483648,"waitMaintenance":1,"monthTransferSwitch":true,
                  "authorizeType":null,"supplierType":5,"unknown":{"padName":"inner"},"padCode":"P3"},
                 7,
                 {"equipmentId":4}],
     "groupName":"G","groupId":12,"groupPadCount":"2","defaultFlag":true},
    {"groupId":13,"userPads":[{"equipmentId":5}],"userPads":{"equipmentId":6}}]})";
  for (size_t size : {0, 1, 3}) {
    SCOPED_TRACE(size);
    PadListReply reply;
    HttpManager::ReplyEnvelope envelope;
    ASSERT_TRUE(ReadInPieces(text, size, &reply, &envelope));
    ASSERT_EQ(reply.groups.size(), 2u);
    const PadListReply::Group& g = reply.groups[0];
    EXPECT_EQ(g.groupId, 12);
    EXPECT_EQ(g.info.groupId, 12);
    EXPECT_EQ(g.info.groupName, "G");
    EXPECT_EQ(g.info.groupPadCount, 0);  // a text, not a number
    EXPECT_TRUE(g.info.defaultFlag);
    ASSERT_EQ(g.pads.size(), 2u);  // the 7 is no phone
    const PadInfo& p = *g.pads[0];
    EXPECT_EQ(p.equipmentId, 3);
    EXPECT_EQ(p.groupId, 12);  // the group's id, read after its phones
    EXPECT_EQ(p.padName, "a\xC3\xA9\"b");
    EXPECT_EQ(p.padCode, "P3");
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.cvmStatus, 100);
    EXPECT_EQ(p.sort, 0);
    EXPECT_EQ(p.taskId, 0);
    EXPECT_EQ(p.userId, INT64_MIN);
    EXPECT_EQ(p.bootTime, 0);
    EXPECT_EQ(p.goodId, 0);
    EXPECT_EQ(p.fileId, INT32_MIN);
    EXPECT_FALSE(p.waitMaintenance);
    EXPECT_TRUE(p.monthTransferSwitch);
    EXPECT_EQ(p.authorizeType, 1);
    EXPECT_EQ(p.supplierType, "");
    const PadInfo& q = *g.pads[1];
    EXPECT_EQ(q.equipmentId, 4);
    EXPECT_EQ(q.authorizeType, 1);
    EXPECT_EQ(q.padName, "");
    EXPECT_EQ(q.groupId, 12);
    // The last "userPads" holds; one that is no array lists no phone.
    EXPECT_EQ(reply.groups[1].groupId, 13);
    EXPECT_TRUE(reply.groups[1].pads.empty());
  }
}

// A list may hold so many phones and groups; one phone or group more and
// the reply is refused as soon as that one begins, empty objects counted
// like any phone, before anything of it is kept.
TEST(PadListReply, ListsPastTheirBoundAreRefusedAsTheyArrive) {
  const PadListLimits limits{3, 2};
  struct Case {
    std::string text;
    size_t phones;     // taken with this many phones
    std::string past;  // or refused at the '{' that starts this
  };
  const Case cases[] = {
      // Three phones in two groups; what is no object is no phone.
      {R"({"code":200,"data":[{"userPads":[{},1,"x",null,{"equipmentId":7}]},{"userPads":[[],{}]}]})", 3, ""},
      {R"({"code":200,"data":[{"userPads":[{},{}]},{"userPads":[{},{"equipmentId":9}]}]})", 0, R"({"equipmentId":9})"},
      {R"({"code":200,"data":[{},{},{"groupId":3}]})", 0, R"({"groupId":3})"},
      // The phones of a "userPads" that a later one replaces were read all
      // the same.
      {R"({"code":200,"data":[{"userPads":[{},{},{}],"userPads":[{}]}]})", 0, "{}]}]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PadListReply reply;
    HttpManager::ReplyEnvelope envelope;
    bool tooMany = true;
    size_t taken = 0;
    const bool read = ReadInPieces(c.text, 1, &reply, &envelope, limits, &tooMany, &taken);
    size_t phones = 0;
    for (const auto& g : reply.groups) phones += g.pads.size();
    EXPECT_EQ(phones, c.phones);
    if (c.past.empty()) {
      ASSERT_TRUE(read);
      EXPECT_FALSE(tooMany);
      const PadInfo& empty = *reply.groups[0].pads[0];
      EXPECT_EQ(empty.equipmentId, 0);
      EXPECT_EQ(empty.authorizeType, 1);
      EXPECT_EQ(reply.groups[0].pads[1]->equipmentId, 7);
      EXPECT_EQ(reply.groups[1].pads[0]->equipmentId, 0);
    } else {
      EXPECT_FALSE(read);
      EXPECT_TRUE(tooMany);
      // One byte a piece: nothing after that '{' was asked for.
      ASSERT_NE(c.text.find(c.past), std::string::npos);
      EXPECT_EQ(taken, c.text.find(c.past) + 1);
    }
  }
  // The program's own bound: 200,000 phones, here as 200,001 empty ones.
  std::string text = R"({"code":200,"data":[{"userPads":[)";
  for (int i = 0; i < 200001; ++i) text += "{},";
  text += "]}]}";
  PadListReply reply;
  HttpManager::ReplyEnvelope envelope;
  bool tooMany = false;
  EXPECT_FALSE(ReadInPieces(text, 16384, &reply, &envelope, PadListLimits(), &tooMany));
  EXPECT_TRUE(tooMany);
}

// A large account as a service fills its list: 100,000 phones with every
// field filled, over 100 MB (about 186 MB), read as it arrives in the
// transfer's pieces.
TEST(PadListReply, AHundredThousandFullPhonesAreRead) {
  UtcZone utc;
  auto phone = [](int i) { return FullPhoneJson(i); };
  constexpr int kPhones = 100000, kGroups = 10;
  // The reply made piece by piece as a service sends it: its head, then
  // each group with its phones, then its tail.
  int group = 0, next = 0;
  size_t bytes = 0;
  std::string piece;
  bool tail = false;
  const ReplyPieces pieces = [&](std::string_view* out) {
    piece.clear();
    if (tail) return false;
    if (group == 0 && next == 0) piece = R"({"code":200,"msg":"success","data":[)";
    if (group == kGroups) {
      piece += "]}";
      tail = true;
    } else {
      if (next % (kPhones / kGroups) == 0)
        piece += (group > 0 ? "]}," : "") + std::string(R"({"groupId":)") + std::to_string(900 + group) +
                 R"(,"groupName":"分组)" + std::to_string(group) + R"(","groupPadCount":10000,"userPads":[)";
      for (int k = 0; k < 50; ++k, ++next) piece += (next % (kPhones / kGroups) ? "," : "") + phone(next);
      if (next % (kPhones / kGroups) == 0) ++group;
      if (group == kGroups) piece += "]}";
    }
    bytes += piece.size();
    *out = piece;
    return true;
  };
  PadListReply reply;
  HttpManager::ReplyEnvelope envelope;
  ASSERT_TRUE(readPadListReply(pieces, &reply, &envelope));
  EXPECT_GT(bytes, size_t(100) << 20);
  EXPECT_EQ(envelope.code, 200);
  ASSERT_EQ(reply.groups.size(), size_t(kGroups));
  size_t phones = 0;
  for (const auto& g : reply.groups) phones += g.pads.size();
  EXPECT_EQ(phones, size_t(kPhones));
  EXPECT_EQ(reply.groups[9].groupId, 909);
  EXPECT_EQ(reply.groups[9].info.groupName, "分组9");
  const PadInfo& last = *reply.groups[9].pads.back();
  EXPECT_EQ(last.equipmentId, 99999);
  EXPECT_EQ(last.padCode, "AC320102399999");
  EXPECT_EQ(last.padName, "云手机-99999-华东一区-高配版");
  EXPECT_EQ(last.supplierType, "1");  // 99999 = 3 × 33333
  EXPECT_EQ(last.groupId, 909);
  EXPECT_EQ(last.sort, 99999);
  EXPECT_EQ(last.taskId, 9876543210);
  EXPECT_EQ(last.authorizedExpirationTimeTamp, 1798732799000);
  EXPECT_EQ(last.dcName, "华东一区 上海 3 号机房");
  EXPECT_TRUE(last.monthTransferSwitch);
  EXPECT_TRUE(last.waitMaintenance);
  EXPECT_TRUE(last.hasScheduledRebootTask);
  EXPECT_EQ(last.authorizeType, 2);
  EXPECT_EQ(last.androidVersionAvatar3, "https://files.example.invalid/avatar/android-12-dark-256x256.png");
  // 2026-01-05 09:30:00 UTC: 20,458 days after 1970-01-01, plus 9.5 hours,
  // in ms.
  EXPECT_EQ(last.createTimeValue, (20458LL * 86400 + 9 * 3600 + 30 * 60) * 1000);
}

// ---------------------------------------------------------------- the window

Json::Value PadJson(int id, const std::string& code, const std::string& supplier, int status, int cvm) {
  Json::Value p(Json::objectValue);
  p["equipmentId"] = id;
  p["padCode"] = code;
  p["supplierType"] = supplier;
  p["status"] = status;
  p["cvmStatus"] = cvm;
  p["userId"] = static_cast<Json::Int64>(FakeService::kDemoUserId);
  return p;
}

Json::Value OneGroup(std::vector<Json::Value> pads) {
  Json::Value group(Json::objectValue);
  group["groupId"] = 1;
  group["groupName"] = "g";
  for (auto& p : pads) group["userPads"].append(std::move(p));
  Json::Value data(Json::arrayValue);
  data.append(group);
  return data;
}

class RefreshTest : public MainWindowTest {
 protected:
  MainForm* OpenAndSettle() { return OpenMainForm(); }
  void Settle(MainForm* form) { SettleRefresh(form); }
  std::vector<std::string> Bodies(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : service.Requests())
      if (r.path == path) out.push_back(r.body);
    return out;
  }
};

TEST_F(RefreshTest, KeysAndSessionsAreAskedOnlyForPhonesThatNeedThem) {
  service.SetReply(kListPath, FakeService::Ok(OneGroup({
                                  PadJson(11, "A-run", "5", 1, 100),      // asked
                                  PadJson(12, "A-stopped", "5", 2, 100),  // billing stopped
                                  PadJson(13, "A-banned", "5", 1, 112),
                                  PadJson(14, "A-connected", "5", 1, 100),
                                  PadJson(15, "A-idle-ctl", "5", 1, 101),  // asked, keys to its controller
                                  PadJson(21, "B-run", "1", 1, 101),      // asked
                                  PadJson(22, "B-has-session", "1", 1, 100),
                                  PadJson(23, "B-stopped", "1", 2, 100),
                                  PadJson(24, "B-banned", "1", 1, 112),
                              })));
  service.SetPadKeys("A-run", "ak-run", "sk-run");
  service.SetPadKeys("A-idle-ctl", "ak-idle", "sk-idle");
  service.SetSwNode("127.0.0.9", 4321, [](const std::string& code) { return "sess-" + code; });
  auto connected = std::make_shared<vxtest::RecordingPad>();
  connected->connected = true;
  auto idle = AddPad(15, false);
  idle->padCode = "A-idle-ctl";
  auto idleControl = std::make_shared<PadControl>(idle);
  auto withSession = AddPad(22, false, "1");
  withSession->padCode = "B-has-session";
  withSession->sessionId = "kept-session";
  {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getPadControlMap()[14] = connected;
    UserManager::getInstance().getPadControlMap()[15] = idleControl;
  }
  Run([&] {
    MainForm* form = OpenAndSettle();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(Bodies(kKeyPath),
              (std::vector<std::string>{"{\"expire\":3600,\"padList\":[\"A-run\",\"A-idle-ctl\"],\"userId\":\"pc_10001\"}\n"}));
    EXPECT_EQ(Bodies(kSessionPath),
              (std::vector<std::string>{"{\"grantControl\":\"CONTROL\",\"idleTime\":1800,\"instanceCodeList\":[\"B-run\"]}\n"}));
    auto run = Record(11), bd = Record(21);
    ASSERT_TRUE(run && bd);
    auto lock = UserManager::getInstance().lock();
    EXPECT_EQ(run->accessKey, "ak-run");
    EXPECT_EQ(run->accessSecretKey, "sk-run");
    EXPECT_EQ(idle->accessKey, "ak-idle");  // written by its controller
    EXPECT_EQ(idleControl->getCredentials(), std::make_pair(std::string("ak-idle"), std::string("sk-idle")));
    EXPECT_EQ(bd->sessionId, "sess-B-run");
    EXPECT_EQ(bd->controlIp, "127.0.0.9");
    EXPECT_EQ(bd->controlPort, 4321);
    EXPECT_EQ(bd->screenIp, "127.0.0.9");
    EXPECT_EQ(bd->screenPort, 4321);
    EXPECT_EQ(withSession->sessionId, "kept-session");
    form->Close();
  });
  auto lock = UserManager::getInstance().lock();
  UserManager::getInstance().getPadControlMap().clear();
}

// The start-up sends a dozen requests beside the phone list, spread over the
// general request threads. The phones' keys and sessions, which the cards
// wait for, follow the list on its own thread: they go out while every
// general thread still waits for a slow reply.
TEST_F(RefreshTest, KeysAndSessionsDoNotWaitBehindTheOtherStartUpRequests) {
  service.SetReply(kListPath,
                   FakeService::Ok(OneGroup({PadJson(11, "A-run", "5", 1, 100), PadJson(21, "B-run", "1", 1, 101)})));
  service.SetPadKeys("A-run", "ak-run", "sk-run");
  service.SetSwNode("127.0.0.9", 4321, [](const std::string& code) { return "sess-" + code; });
  // Six of them, so that each of the five general threads meets one.
  service.SetReply(kSystemConfigPath, FakeService::Ok(Json::Value(Json::objectValue)).Stall());
  Run([&] {
    MainForm* form = OpenMainForm(false);
    const bool held = service.WaitForRequests(5, 10s, kSystemConfigPath);  // every general thread waits
    const bool keys = held && service.WaitForRequests(1, 10s, kKeyPath);
    const bool sessions = keys && service.WaitForRequests(1, 10s, kSessionPath);
    service.SetReply(kSystemConfigPath, FakeService::Ok(Json::Value(Json::objectValue)));  // the sixth answers
    service.ReleaseStalled();
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(held);
    EXPECT_TRUE(keys);
    EXPECT_TRUE(sessions);
    Settle(form);
    {
      auto run = Record(11), bd = Record(21);
      ASSERT_TRUE(run && bd);
      auto lock = UserManager::getInstance().lock();
      EXPECT_EQ(run->accessKey, "ak-run");
      EXPECT_EQ(bd->sessionId, "sess-B-run");
    }
    form->Close();
  });
}

TEST_F(RefreshTest, NothingToProvisionEndsTheRefreshAtOnce) {
  service.SetReply(kListPath, FakeService::Ok(OneGroup({PadJson(12, "A-stopped", "5", 2, 100),
                                                        PadJson(23, "B-banned", "1", 1, 112)})));
  Run([&] {
    MainForm* form = OpenAndSettle();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(service.RequestCount(kKeyPath), 0u);
    EXPECT_EQ(service.RequestCount(kSessionPath), 0u);
    auto lock = UserManager::getInstance().lock();
    // In card order: no names, so the higher id first.
    EXPECT_EQ(UserManager::getInstance().getSelectedPadList(), (std::vector<int32_t>{23, 12, 0}));
    form->Close();
  });
}

TEST_F(RefreshTest, ReplacedPhoneLosesItsControllersKeys) {
  service.Script(kListPath, {FakeService::Ok(OneGroup({PadJson(11, "A-old", "5", 2, 100)})),
                             FakeService::Ok(OneGroup({PadJson(11, "A-new", "5", 2, 100)}))});
  Run([&] {
    MainForm* form = OpenAndSettle();
    ASSERT_NE(form, nullptr);
    auto pad = Record(11);
    ASSERT_TRUE(pad);
    auto control = std::make_shared<PadControl>(pad);
    control->setCredentials("ak", "sk");
    {
      auto lock = UserManager::getInstance().lock();
      pad->accessKey = "ak";
      pad->accessSecretKey = "sk";
      UserManager::getInstance().getPadControlMap()[11] = control;
    }
    form->reqPadInfoAllList(false);
    Settle(form);
    EXPECT_EQ(control->getCredentials(), std::make_pair(std::string(), std::string()));
    {
      auto lock = UserManager::getInstance().lock();
      EXPECT_EQ(pad->accessKey, "");
      // The card rebuild has put a new controller in its place.
      EXPECT_EQ(pad->previousPadCode, "");
      EXPECT_NE(UserManager::getInstance().getPadControlMap()[11], control);
      UserManager::getInstance().getPadControlMap().clear();
    }
    form->Close();
  });
}

TEST_F(RefreshTest, GateRefusesOneOverlapAndWatchdogEndsALostRequest) {
  Run([&] {
    MainForm* form = OpenAndSettle();
    ASSERT_NE(form, nullptr);
    form->refreshClock = [&] { return driver.NowMs(); };
    const size_t before = service.RequestCount(kListPath);
    service.Script(kListPath, {FakeService::Ok(Json::Value(Json::arrayValue)).Stall(),
                               FakeService::Ok(Json::Value(Json::arrayValue))});
    form->reqPadInfoAllList(false);  // sent, stalls
    ASSERT_TRUE(service.WaitForRequests(before + 1, 30s, kListPath));
    form->reqPadInfoAllList(false);  // refused: opens the gate, toast
    driver.RunPending();
    EXPECT_EQ(ToastTexts(), std::vector<std::wstring>{L"刷新的太频繁了"});
    EXPECT_FALSE(form->refreshing.load());
    form->reqPadInfoAllList(false);  // waits for the stalled one, sent once it has ended
    EXPECT_TRUE(form->refreshing.load());
    EXPECT_EQ(service.RequestCount(kListPath), before + 1);
    service.ReleaseStalled();
    ASSERT_TRUE(service.WaitForRequests(before + 2, 30s, kListPath));
    Settle(form);
    EXPECT_EQ(service.RequestCount(kListPath), before + 2);

    // A request that never calls back (dropped before it went out) leaves
    // the refresh under way: the 30 s task skips while it is younger than
    // the watchdog, then sends again.
    const size_t sent = service.RequestCount(kListPath);
    std::promise<void> unblock;
    nbase::ThreadManager::PostTask(kThreadHttpPadList, [done = unblock.get_future().share()] { done.wait(); });
    form->reqPadInfoAllList(false);
    HttpManager::GetInstance()->cancelAll();
    unblock.set_value();
    ASSERT_TRUE(DrainThread(kThreadHttpPadList));
    EXPECT_TRUE(form->refreshing.load());
    int64_t waited = 0;
    for (; waited + MainForm::kRefreshPeriodMs < MainForm::kRefreshLostMs; waited += MainForm::kRefreshPeriodMs) {
      driver.AdvanceTime(MainForm::kRefreshPeriodMs);
      ASSERT_TRUE(DrainThread(kThreadHttpPadList));
      EXPECT_EQ(service.RequestCount(kListPath), sent) << "after " << waited + MainForm::kRefreshPeriodMs << " ms";
    }
    driver.AdvanceTime(MainForm::kRefreshPeriodMs);
    ASSERT_TRUE(service.WaitForRequests(sent + 1, 30s, kListPath));
    Settle(form);
    form->Close();
  });
}

// A reply body sent chunked in `pieces` pieces, each once the test lets it
// go (Let); the sender gives up when the client leaves or after 20 s
// without a go.
struct PacedBody {
  std::mutex mutex;
  std::condition_variable allowedMore;
  int allowed = 0;
  void Let(int n) {
    std::lock_guard<std::mutex> lock(mutex);
    allowed = n;
    allowedMore.notify_all();
  }
  static vxtest::HttpReply Reply(std::shared_ptr<PacedBody> self, std::string text, int pieces) {
    return vxtest::HttpReply(200, "").Stream(-1, [self, text, pieces](const vxtest::StreamIo& io) {
      const size_t size = text.size() / pieces;
      for (int i = 0; i < pieces; ++i) {
        {
          std::unique_lock<std::mutex> lock(self->mutex);
          if (!self->allowedMore.wait_for(lock, 20s, [&] { return self->allowed > i; })) return;
        }
        if (io.peer_closed()) return;
        const size_t at = i * size;
        const size_t n = i + 1 == pieces ? text.size() - at : size;
        if (!io.write(text.data() + at, n)) return;
      }
    });
  }
};

// A list that takes 100 s of the window's clock to arrive, and a refresh
// whose keys take as long, each sent steadily (a piece every 10 s): the
// 30 s task sends no second list while either still arrives, and sends the
// next refresh after it. A refresh asked for meanwhile (twice: the first
// only opens the gate) waits for the one under way and then goes out once.
TEST_F(RefreshTest, OneListAtATimeWhileTheListOrItsKeysStillArrive) {
  struct Case {
    const char* name;
    bool slowList;  // else the keys are slow
    bool askMeanwhile;
  };
  const Case cases[] = {{"a slow list", true, false},
                        {"slow keys", false, false},
                        {"a slow list, a refresh asked for meanwhile", true, true},
                        {"slow keys, a refresh asked for meanwhile", false, true}};
  constexpr int kPieces = 10;
  Run([&] {
    MainForm* form = OpenAndSettle();
    ASSERT_NE(form, nullptr);
    form->refreshClock = [&] { return driver.NowMs(); };
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ++n;
      const std::string code = "A-slow-" + std::to_string(n);
      const Json::Value list = OneGroup({PadJson(300 + n, code, "5", 1, 100)});
      Json::Value keys(Json::arrayValue);
      keys[0]["padCode"] = code;
      keys[0]["accessKey"] = "ak-" + code;
      keys[0]["accessSecretKey"] = "sk-" + code;
      auto paced = std::make_shared<PacedBody>();
      const char* slowPath = c.slowList ? kListPath : kKeyPath;
      service.SetReply(kListPath, c.slowList ? PacedBody::Reply(paced, FakeService::Envelope(200, "success", list), kPieces)
                                             : FakeService::Ok(list));
      service.SetReply(kKeyPath, c.slowList ? FakeService::Ok(keys)
                                            : PacedBody::Reply(paced, FakeService::Envelope(200, "success", keys), kPieces));
      service.ClearRequests();
      form->reqPadInfoAllList(false);
      ASSERT_TRUE(service.WaitForRequests(1, 10s, slowPath));
      for (int i = 0; i < kPieces; ++i) {
        const uint64_t moved = form->refreshMoves->load();
        paced->Let(i + 1);
        // The piece has reached the window (or, for the last, the refresh
        // may already be over).
        if (i + 1 < kPieces) {
          EXPECT_TRUE(PumpUntil([&] { return form->refreshMoves->load() != moved; }));
        }
        driver.AdvanceTime(10000);
        if (c.askMeanwhile && i == 4) {
          form->reqPadInfoAllList(false);
          form->reqPadInfoAllList(false);
        }
        EXPECT_EQ(service.RequestCount(kListPath), 1u) << "at " << (i + 1) * 10 << " s";
      }
      Settle(form);
      {
        auto pad = Record(300 + n);
        ASSERT_TRUE(pad);
        auto lock = UserManager::getInstance().lock();
        EXPECT_EQ(pad->accessKey, "ak-" + code);
      }
      // The refresh that waited went out once, after the slow one; without
      // one, the next 30 s task sends it.
      EXPECT_EQ(service.RequestCount(kListPath), c.askMeanwhile ? 2u : 1u);
      if (!c.askMeanwhile) {
        driver.AdvanceTime(MainForm::kRefreshPeriodMs);
        EXPECT_TRUE(service.WaitForRequests(2, 10s, kListPath));
        Settle(form);
        EXPECT_EQ(service.RequestCount(kListPath), 2u);
      }
      // Over, keys and all, before the next case.
      EXPECT_TRUE(PumpUntil([&] {
        std::lock_guard<std::mutex> state(form->refreshMutex);
        return !form->listUnderWay && !form->refreshing.load();
      }));
      driver.RunPending();
    }
    form->Close();
  });
}

// The clock of the slow transfers' rules (the list, keys and sessions),
// moved by the service as it answers. Each move waits until the client has
// read the clock since, so that the rules have seen the transfer at that
// time whatever the machine's speed.
struct SlowClock {
  std::atomic<int64_t> now{0};
  std::atomic<int64_t> lastRead{0};
  std::atomic<uint64_t> reads{0};
  int64_t Read() {
    reads.fetch_add(1);
    const int64_t t = now.load();
    lastRead.store(t);
    return t;
  }
  // False once the client has gone (or has not looked for 20 s).
  bool Move(int64_t ms, const vxtest::StreamIo& io) {
    now += ms;
    const uint64_t seen = reads.load();
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (reads.load() == seen) {
      if (io.peer_closed() || std::chrono::steady_clock::now() > end || io.wait_release(5ms)) return false;
    }
    return !io.peer_closed();
  }
};

// One step of a slow answer: the clock moves, then the piece (if any) goes.
struct SlowStep {
  int64_t moveMs;
  std::string piece;
};

// How a slow answer went: the clock when the request arrived, and whether
// the service is done with it.
struct SlowAnswerRun {
  std::atomic<int64_t> began{-1};
  std::atomic<bool> done{false};
};

// An answer sent chunked as `steps` say; with holdMs, the connection then
// stays open without a byte more, the clock moving holdMs at a time, until
// the client leaves.
vxtest::HttpReply SlowAnswer(std::shared_ptr<SlowClock> clock, std::vector<SlowStep> steps, int64_t holdMs,
                             std::shared_ptr<SlowAnswerRun> run) {
  return vxtest::HttpReply(200, "").Stream(-1, [clock, steps, holdMs, run](const vxtest::StreamIo& io) {
    struct Done {
      SlowAnswerRun& run;
      ~Done() { run.done = true; }
    } done{*run};
    run->began = clock->now.load();
    for (const SlowStep& step : steps) {
      if (step.moveMs > 0 && !clock->Move(step.moveMs, io)) return;
      if (!step.piece.empty() && !io.write(step.piece.data(), step.piece.size())) return;
    }
    // At most an hour of the clock.
    for (int64_t held = 0; holdMs > 0 && held < 3600000 && clock->Move(holdMs, io); held += holdMs) {
    }
  });
}

// A failed list, keys or session request ends its refresh: the network
// error shows once and the next 30 s task sends the list again. A request
// is ended only as its own rules say: the answer may take two minutes to
// begin (a service that takes in a large request over 45 s and works 45 s
// more on it, then sends its answer over 45 s, is waited for); once it has
// begun, 30 s without 1 KB ends it; ten minutes end it however it moves.
TEST_F(RefreshTest, ARequestEndedByItsRulesEndsTheRefreshAndOnlyThen) {
  const std::string pad(1100, ' ');  // JSON white space, above the stall floor
  const std::string listStart = std::string(R"({"code":200,"msg":"success","data":[)") + pad;
  auto answerOverFortyFive = [&](std::vector<std::string> parts) {
    // Taken in over 45 s, worked on for 45 s more, then sent over 45 s.
    std::vector<SlowStep> steps = {{45000, ""}, {45000, ""}};
    for (size_t i = 0; i < parts.size(); ++i) steps.push_back({i == 0 ? 0 : 9000, parts[i] + pad});
    return steps;
  };
  std::vector<SlowStep> trickle = {{0, listStart}};
  for (int i = 0; i < 30; ++i) trickle.push_back({29000, pad});
  struct Case {
    const char* name;
    const char* slowPath;
    std::vector<SlowStep> steps;
    int64_t holdMs;
    bool drop;
    int64_t endedFrom, endedTo;  // the clock since the request when it ended; -1: not by a rule
  };
  const Case cases[] = {
      // The client may see the first piece only at the clock's first or
      // second step after it.
      {"a list that stops after its first piece", kListPath, {{0, listStart}}, 10000, false, 30000, 50000},
      {"a list of 1,100 bytes every 29 s", kListPath, trickle, 10000, false, 600000, 629000},
      {"a list whose connection drops", kListPath, {}, 0, true, -1, -1},
      {"keys taken in over 45 s and answered over 45 s more", kKeyPath,
       answerOverFortyFive({R"({"code":200,)", R"("msg":"success",)", R"("data":[)",
                            R"({"padCode":"A-slow","accessKey":"ak-slow",)", R"("accessSecretKey":"sk-slow"})", "]}"}),
       0, false, -1, -1},
      {"sessions taken in over 45 s and answered over 45 s more", kSessionPath,
       answerOverFortyFive({R"({"code":200,)", R"("msg":"success",)", R"("data":[)", R"({"padCode":"B-slow",)",
                            R"("sessionId":"s-slow"})", "]}"}),
       0, false, -1, -1},
      {"keys that never begin their answer", kKeyPath, {}, 30000, false, 120000, 120000},
  };
  const Json::Value list = OneGroup({PadJson(31, "A-slow", "5", 1, 100), PadJson(32, "B-slow", "1", 1, 100)});
  Json::Value keys(Json::arrayValue);
  keys[0]["padCode"] = "A-slow";
  keys[0]["accessKey"] = "ak";
  keys[0]["accessSecretKey"] = "sk";
  Json::Value sessions(Json::arrayValue);
  sessions[0]["padCode"] = "B-slow";
  sessions[0]["sessionId"] = "s";
  auto quickReplies = [&] {
    service.SetReply(kListPath, FakeService::Ok(list));
    service.SetReply(kKeyPath, FakeService::Ok(keys));
    service.SetReply(kSessionPath, FakeService::Ok(sessions));
  };
  auto clock = std::make_shared<SlowClock>();
  HttpManager::GetInstance()->setSlowTransferClockForTesting([clock] { return clock->Read(); });
  Run([&] {
    MainForm* form = OpenAndSettle();
    ASSERT_NE(form, nullptr);
    form->refreshClock = [&] { return driver.NowMs(); };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const bool byRule = c.endedFrom >= 0;
      auto run = std::make_shared<SlowAnswerRun>();
      quickReplies();
      service.SetReply(c.slowPath,
                       c.drop ? vxtest::HttpReply(200, "").Drop() : SlowAnswer(clock, c.steps, c.holdMs, run));
      {
        // Asked for again: no session, and no connected controller.
        auto lock = UserManager::getInstance().lock();
        if (auto b = UserManager::getInstance().getPadInfoMap()[32]) b->sessionId.clear();
      }
      service.ClearRequests();
      form->reqPadInfoAllList(false);
      ASSERT_TRUE(service.WaitForRequests(1, 10s, c.slowPath));
      // Each step of the clock waits for the client's next look, about a
      // second apart while nothing moves.
      EXPECT_TRUE(PumpUntil(
          [&] {
            std::lock_guard<std::mutex> state(form->refreshMutex);
            return !form->listUnderWay && !form->refreshing.load();
          },
          180s));
      EXPECT_TRUE(c.drop || PumpUntil([&] { return run->done.load(); }, 30s));
      driver.RunPending();
      if (byRule || c.drop) {
        EXPECT_TRUE(PumpUntil([&] { return !MessageBoxes().empty(); }));
        EXPECT_EQ(MessageBoxTexts(), std::vector<std::string>{"网络好像出问题了，请重试"});
      } else {
        Settle(form);
        EXPECT_TRUE(MessageBoxes().empty());
        auto a = Record(31), b = Record(32);
        ASSERT_TRUE(a && b);
        auto lock = UserManager::getInstance().lock();
        if (std::string(c.slowPath) == kKeyPath) {
          EXPECT_EQ(a->accessKey, "ak-slow");
        } else {
          EXPECT_EQ(b->sessionId, "s-slow");
        }
      }
      if (byRule) {
        const int64_t at = clock->lastRead.load() - run->began.load();
        EXPECT_GE(at, c.endedFrom);
        EXPECT_LE(at, c.endedTo);
      }
      // The next 30 s task sends the list, once.
      quickReplies();
      const size_t lists = service.RequestCount(kListPath);
      driver.AdvanceTime(MainForm::kRefreshPeriodMs);
      EXPECT_TRUE(service.WaitForRequests(lists + 1, 10s, kListPath));
      Settle(form);
      EXPECT_EQ(service.RequestCount(kListPath), lists + 1);
      for (ui::Window* box : MessageBoxes()) ClickInBox(box, "btn_yes");
    }
    form->Close();
  });
}

TEST_F(RefreshTest, FailuresOpenTheGateWithTheErrorBox) {
  struct Case {
    const char* path;
    std::string message;
    size_t keyRequests, sessionRequests;  // what follows the failure
  };
  const Case cases[] = {
      {kListPath, "list busy", 0, 0}, {kKeyPath, "keys busy", 1, 0}, {kSessionPath, "sessions busy", 1, 1}};
  Run([&] {
    MainForm* form = OpenAndSettle();
    ASSERT_NE(form, nullptr);
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      ++n;
      // Fresh codes each round: a phone with a session is not asked again.
      const std::string a = "A-" + std::to_string(n), b = "B-" + std::to_string(n);
      service.SetReply(kListPath, FakeService::Ok(OneGroup({PadJson(100 + n, a, "5", 1, 100),
                                                            PadJson(200 + n, b, "1", 1, 100)})));
      service.SetReply(c.path, FakeService::Reply(500, c.message));
      service.ClearRequests();
      form->reqPadInfoAllList(false);
      EXPECT_TRUE(PumpUntil([&] {
        for (const auto& text : MessageBoxTexts())
          if (text == c.message) return true;
        return false;
      }));
      EXPECT_FALSE(form->refreshing.load());
      for (int t : {kThreadHttp1, kThreadHttp2, kThreadHttp3, kThreadHttp4, kThreadHttp5, kThreadHttp6})
        ASSERT_TRUE(DrainThread(t));
      EXPECT_EQ(service.RequestCount(kKeyPath), c.keyRequests);
      EXPECT_EQ(service.RequestCount(kSessionPath), c.sessionRequests);
      service.ClearReply(c.path);
    }
    form->Close();
  });
}

// A list reply that is cut short or otherwise no JSON object reaches the
// window as a format error; the list it had stays as it was.
TEST_F(RefreshTest, AnUnreadableListKeepsThePreviousOne) {
  service.SetReply(kListPath, FakeService::Ok(OneGroup({PadJson(11, "A-kept", "5", 2, 100)})));
  Run([&] {
    MainForm* form = OpenAndSettle();
    ASSERT_NE(form, nullptr);
    auto kept = Record(11);
    ASSERT_TRUE(kept);
    const std::string whole = FakeService::Envelope(
        200, "success", OneGroup({PadJson(11, "A-new", "5", 2, 100), PadJson(12, "A-more", "5", 2, 100)}));
    for (const std::string& body : {whole.substr(0, whole.size() / 2), whole + "]", "[" + whole + "]"}) {
      SCOPED_TRACE(body);
      for (ui::Window* box : MessageBoxes()) box->DestroyWindow();
      service.SetReply(kListPath, vxtest::HttpReply(200, body));
      form->reqPadInfoAllList(false);
      EXPECT_TRUE(PumpUntil([&] { return MessageBoxTexts() == std::vector<std::string>{"服务器返回数据格式错误"}; }));
      EXPECT_FALSE(form->refreshing.load());
      auto lock = UserManager::getInstance().lock();
      EXPECT_EQ(UserManager::getInstance().getSelectedPadList(), (std::vector<int32_t>{11, 0}));
      EXPECT_EQ(kept->padCode, "A-kept");
      EXPECT_EQ(UserManager::getInstance().getPadInfoMap().count(12), 0u);
    }
    form->Close();
  });
}

TEST_F(RefreshTest, ExpiryReminderShowsUnlessDismissed) {
  Json::Value expiring = PadJson(11, "A-soon", "5", 2, 100);
  expiring["signExpirationTimeTamp"] = static_cast<Json::Int64>(currentTimeStamp() + 24LL * 3600 * 1000);
  service.Script(kListPath, {FakeService::Ok(OneGroup({expiring})), FakeService::Ok(OneGroup({expiring})),
                             FakeService::Ok(OneGroup({})), FakeService::Ok(OneGroup({expiring}))});
  Run([&] {
    MainForm* form = OpenAndSettle();
    ASSERT_NE(form, nullptr);
    auto* popup = form->FindControl(std::wstring(L"box_expire_remind_popup"));
    auto* button = form->FindControl(std::wstring(L"btn_expire_remind"));
    auto* label = form->FindControl(std::wstring(L"label_expire_count"));
    ASSERT_TRUE(popup && button && label);
    auto refresh = [&] {
      form->reqPadInfoAllList(false);
      Settle(form);
    };
    EXPECT_EQ(form->expiringCount, 1);
    EXPECT_TRUE(popup->IsVisible());
    EXPECT_FALSE(button->IsVisible());
    EXPECT_EQ(label->GetText(), L"1");
    form->expiryReminderDismissed = true;
    popup->SetVisible(false);
    refresh();  // still one, dismissed: the popup stays closed
    EXPECT_FALSE(popup->IsVisible());
    refresh();  // none: both hidden, dismissal forgotten
    EXPECT_EQ(form->expiringCount, 0);
    EXPECT_FALSE(form->expiryReminderDismissed);
    EXPECT_FALSE(popup->IsVisible());
    EXPECT_FALSE(button->IsVisible());
    refresh();
    EXPECT_TRUE(popup->IsVisible());
    form->Close();
  });
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST_F(RefreshTest, FirstUsablePopupDecidesAndAnImageWins) {
  struct Case {
    const char* data;
    const char* opened;  // the opener that runs, if any
    const wchar_t* floatImage;  // "image_activity" afterwards: only an activity sets it
  };
  const wchar_t kFloat[] = L"https://localhost/float.png";
  const Case cases[] = {
      {R"([{"name":"skip","popContent":"","popImgUrl":"","floatBtnImgUrl":"https://localhost/skipped.png"},
           {"name":"n","popContent":"text","popImgUrl":"https://localhost/p.png","activityCode":"ACT-1",
            "floatBtnImgUrl":"https://localhost/float.png"},
           {"name":"later","popContent":"later"}])",
       "MainForm::openActivityForm", kFloat},
      {R"([{"popImgUrl":""},{"name":"公告","popContent":"hello","floatBtnImgUrl":"https://localhost/notice.png"},
           {"popImgUrl":"https://localhost/p.png"}])",
       "MainForm::openNoticeForm", kFloat},
      {R"([{"popImgUrl":"","popContent":""},7])", nullptr, kFloat},
  };
  DailyLogFile log;
  Run([&] {
    MainForm* form = OpenAndSettle();
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(DrainThread(kThreadHttp4));
    driver.RunPending();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.data);
      const std::string before = log.Text();
      service.SetReply(kPopupsPath, FakeService::Ok(Parse(c.data)));
      const size_t sent = service.RequestCount(kPopupsPath);
      form->reqUserPopups();
      ASSERT_TRUE(service.WaitForRequests(sent + 1, 30s, kPopupsPath));
      ASSERT_TRUE(DrainThread(kThreadHttp4));
      driver.RunPending();
      const std::string after = log.Text();
      for (const char* opener : {"MainForm::openActivityForm", "MainForm::openNoticeForm"}) {
        const size_t expected = c.opened && std::string(c.opened) == opener ? 1 : 0;
        EXPECT_EQ(Occurrences(after, opener) - Occurrences(before, opener), expected) << opener;
      }
      if (c.opened && std::string(c.opened) == "MainForm::openActivityForm") {
        EXPECT_NE(after.find("code ACT-1"), std::string::npos);
      }
      // The popup is open over the main window, which stays disabled until
      // it closes.
      for (const char* cls : {"ActivityForm", "NoticeForm"}) {
        const bool expected = c.opened && std::string(c.opened) == std::string("MainForm::open") + cls;
        const auto open = ui::TestDriver::FindWindows(ui::Utf8ToWide(cls));
        ASSERT_EQ(open.size(), expected ? 1u : 0u) << cls;
        if (!expected) continue;
        EXPECT_FALSE(form->IsWindowEnabled());
        EXPECT_EQ(ui::GetParent(open[0]->GetHWND()), form->GetHWND());
        if (std::string(cls) == "NoticeForm") {
          EXPECT_EQ(driver.Text(driver.Find(open[0], "content")), "hello");
        }
        open[0]->Close();
      }
      driver.RunPending();
      EXPECT_TRUE(form->IsWindowEnabled());
      auto* floatImage = dynamic_cast<ui::HttpImage*>(form->FindControl(std::wstring(L"image_activity")));
      ASSERT_NE(floatImage, nullptr);
      EXPECT_EQ(floatImage->GetUrl(), c.floatImage);
    }
    form->Close();
  });
}

TEST_F(RefreshTest, UserInformationAndConfigurationLand) {
  service.SetReply("/vantorix/api/user/getUserInfo", FakeService::Ok(Parse(R"({
      "userId":10001,"mobilePhone":"13800000000","password":"service-copy","couponNumber":5,
      "accountBalance":77,"whetherBigUser":true,"replacementWhiteUser":true,"nickName":"新名字"})")));
  {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getUserInfo().password = "sign-in-digest";
  }
  Run([&] {
    MainForm* form = OpenAndSettle();
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(PumpUntil([&] {
      return form->FindControl(std::wstring(L"btn_coupon_num"))->GetText() == L"优惠券：5";
    }));
    ASSERT_TRUE(service.WaitForRequests(6, 30s, "/vantorix/api/configure/getSystemConfig"));
    ASSERT_TRUE(service.WaitForRequests(1, 30s, "/vantorix/api/configure/getCommonConfig"));
    for (int t : {kThreadHttp1, kThreadHttp2, kThreadHttp3, kThreadHttp4, kThreadHttp5, kThreadHttp6})
      ASSERT_TRUE(DrainThread(t));
    {
      auto lock = UserManager::getInstance().lock();
      UserManager& users = UserManager::getInstance();
      const UserInfo& user = users.getUserInfo();
      EXPECT_EQ(user.couponNumber, 5);
      EXPECT_EQ(user.password, "sign-in-digest");
      EXPECT_EQ(user.token, token);
      EXPECT_TRUE(user.whetherBigUser);
      EXPECT_TRUE(user.replacementWhiteUser);  // read from "replacementWhiteUser" when the other is absent
      EXPECT_EQ(user.nickName, "新名字");
      const ServiceConfig& config = users.getServiceConfig();
      EXPECT_TRUE(config.received);
      EXPECT_EQ(config.volcanoProductId, "vp-demo");
      EXPECT_EQ(config.baiduShortNumber, 5);
      EXPECT_EQ(config.volcanoShortNumber, 6);
      EXPECT_EQ(config.adbButtonSwitch, 1);
      EXPECT_EQ(config.halvexShortNumber, 4);
      EXPECT_EQ(config.cvmStatusTexts.at(112), "已封禁");
      EXPECT_EQ(config.cvmStatusTexts.at(100), "运行中");
      const SystemConfig& system = users.getSystemConfig();
      EXPECT_EQ(system.video_quality, "2");
      EXPECT_EQ(system.video_scale, "1.0");
      EXPECT_EQ(system.volcano_group_control_start_total_limit, "20");
      EXPECT_EQ(system.baidu_group_control_start_limit, "10");
      EXPECT_EQ(system.group_control_device_max_number, "50");
      EXPECT_EQ(system.customer_service_group, "group-demo");
      EXPECT_EQ(system.volcengine_account_id, "");  // never asked for at start-up
    }
    EXPECT_EQ(form->FindControl(std::wstring(L"btn_bean_num"))->GetText(), L"77");
    EXPECT_EQ(form->FindControl(std::wstring(L"label_main_phone"))->GetText(), L"138****0000");
    // Query values are percent-encoded.
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getUserInfo().mobilePhone = "138 0&x=1";
    }
    service.ClearReply("/vantorix/api/user/getUserInfo");
    service.ClearRequests();
    form->reqUserInfo();
    ASSERT_TRUE(service.WaitForRequests(1, 30s, "/vantorix/api/user/getUserInfo"));
    EXPECT_EQ(service.Requests().front().query, "mobilePhone=138%200%26x%3D1");
    EXPECT_TRUE(PumpUntil([&] { return !MessageBoxTexts().empty(); }));  // no such account
    form->Close();
  });
}

TEST_F(RefreshTest, UserInformationWithoutSomeKeysKeepsTheirValues) {
  // No "userId", "mobilePhone", "token" or "whetherBigUser": what the
  // record holds for them stays, the keys sent land.
  service.SetReply("/vantorix/api/user/getUserInfo",
                   FakeService::Ok(Parse(R"({"couponNumber":3,"accountBalance":12,"nickName":"只有部分"})")));
  int64_t id = 0;
  std::string phone;
  {
    auto lock = UserManager::getInstance().lock();
    UserInfo& user = UserManager::getInstance().getUserInfo();
    user.whetherBigUser = true;
    id = user.userId;
    phone = user.mobilePhone;
  }
  ASSERT_EQ(id, 10001);
  ASSERT_EQ(phone, "13800000000");
  Run([&] {
    MainForm* form = OpenAndSettle();
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(PumpUntil([&] {
      return form->FindControl(std::wstring(L"btn_coupon_num"))->GetText() == L"优惠券：3";
    }));
    {
      auto lock = UserManager::getInstance().lock();
      const UserInfo& user = UserManager::getInstance().getUserInfo();
      EXPECT_EQ(user.userId, id);
      EXPECT_EQ(user.mobilePhone, phone);
      EXPECT_EQ(user.token, token);
      EXPECT_TRUE(user.whetherBigUser);
      EXPECT_EQ(user.accountBalance, 12);
      EXPECT_EQ(user.nickName, "只有部分");
    }
    EXPECT_EQ(form->FindControl(std::wstring(L"label_main_phone"))->GetText(), L"138****0000");
    form->Close();
  });
}

TEST_F(RefreshTest, TriggersSendTheListAndTheCloudOptionOnlyWhenAsked) {
  std::vector<std::string> events;
  AnalyticsReporter::setRecordingHook(
      [&](const std::string& id, const AnalyticsReporter::Params&) { events.push_back(id); });
  Run([&] {
    MainForm* form = OpenAndSettle();
    ASSERT_NE(form, nullptr);
    // What each trigger sends: list requests, user-information requests.
    auto sent = [&](const std::function<void()>& trigger) {
      const size_t lists = service.RequestCount(kListPath);
      const size_t users = service.RequestCount("/vantorix/api/user/getUserInfo");
      trigger();
      driver.RunPending();
      Settle(form);
      return std::make_pair(service.RequestCount(kListPath) - lists,
                            service.RequestCount("/vantorix/api/user/getUserInfo") - users);
    };
    using Sent = std::pair<size_t, size_t>;
    form->ProcessLayout();
    EXPECT_EQ(sent([&] { driver.Click(driver.Find(form, "btn_refresh")); }), Sent(1, 1));
    EXPECT_EQ(sent([&] { EventBus<>::getInstance().postEvent(EVENT_REQ_PADINFOLIST); }), Sent(1, 0));
    EXPECT_EQ(sent([&] { form->selectNavOption(1); driver.Click(driver.Find(form, "btn_cloud")); }), Sent(0, 0));
    form->refreshPending = true;
    EXPECT_EQ(sent([&] { form->selectNavOption(1); driver.Click(driver.Find(form, "btn_cloud")); }), Sent(1, 0));
    EXPECT_FALSE(form->refreshPending);
    Settings().setIntegerForKey("remaining_time", 0);
    // The settings page is not shown: select the options as a click would.
    auto select = [&](const char* name) {
      auto* option = dynamic_cast<ui::Option*>(driver.Find(form, name));
      ASSERT_NE(option, nullptr) << name;
      option->Selected(true, true);
    };
    EXPECT_EQ(sent([&] { select("option_remaining_time_display"); }), Sent(1, 0));
    EXPECT_EQ(Settings().getIntegerForKey("remaining_time", 9), 1);
    EXPECT_EQ(sent([&] { select("option_remaining_time_hide"); }), Sent(1, 0));
    EXPECT_EQ(Settings().getIntegerForKey("remaining_time", 9), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"PC_CLICK_CLOUD_MACHINE_REFRESH", "PC_CLICK_SIDE_NAV_CLOUD_MACHINE",
                                                "PC_CLICK_SIDE_NAV_CLOUD_MACHINE"}));
    // Refused while a synchronised operation runs.
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getViewState().syncState = 1;
    }
    form->refreshPending = true;
    EXPECT_EQ(sent([&] { driver.Click(driver.Find(form, "btn_refresh")); }), Sent(0, 0));
    EXPECT_EQ(sent([&] { form->selectNavOption(1); driver.Click(driver.Find(form, "btn_cloud")); }), Sent(0, 0));
    EXPECT_TRUE(form->refreshPending);
    form->Close();
  });
  AnalyticsReporter::setRecordingHook(nullptr);
}

}  // namespace
}  // namespace main_window_test
