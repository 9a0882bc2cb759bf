/*
 * Checks analytics events end to end: the real reporter sends them, and a fake service hands back
 * each one as it arrived. The fixture points process-wide singletons at a temporary log directory
 * and, through environment variables, at that service, then undoes this after each test. Most
 * tests go through SendOne, which triggers one report and waits for its arrival. One test instead
 * walks the raw bytes of a built message, and another first lets a hook take the events before
 * they are posted.
 */
#include "app/backend/analytics_reporter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "app/backend/crash_reporter.h"
#include "app/backend/http_manager.h"
#include "app/core/user_manager.h"
#include "app/core/utils.h"
#include "testing/fake_service/fake_service.h"

namespace {

using Params = std::map<std::string, std::string>;
using vxtest::FakeService;

// The field numbers of one protobuf message's top level, in wire order, and
// the payload of the first length-delimited field with the given number.
struct Wire {
  // Holds a number once for each time its field occurs, so a repeated field shows up as 1, 1.
  std::vector<int> fields;
  std::map<int, std::string> bytes;
};

// Reads a base-128 number, low seven bits first, and leaves *i just past it: the bytes 0x96 0x01
// give 0x16 + (1 << 7) = 150. False means the input ended, or ten bytes went by, before a byte
// with a clear top bit; *i has moved by then and *v may hold a partial value.
bool ReadVarint(const std::string& s, size_t* i, uint64_t* v) {
  *v = 0;
  for (int shift = 0; *i < s.size() && shift < 64; shift += 7) {
    unsigned char b = static_cast<unsigned char>(s[(*i)++]);
    *v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

Wire Walk(const std::string& s) {
  Wire w;
  size_t i = 0;
  while (i < s.size()) {
    uint64_t key = 0, v = 0;
    if (!ReadVarint(s, &i, &key)) break;
    // The low three bits of a key are the wire type and the rest is the field number: 0x22 is 34,
    // so field 34 >> 3 = 4 with type 34 & 7 = 2, length-delimited.
    const int field = static_cast<int>(key >> 3);
    w.fields.push_back(field);
    switch (key & 7) {
      case 0: ReadVarint(s, &i, &v); break;
      case 2:
        ReadVarint(s, &i, &v);
        // Later payloads under the same number are skipped but still listed in fields. substr
        // shortens a length that runs past the end, and the loop condition then ends the walk.
        if (!w.bytes.count(field)) w.bytes[field] = s.substr(i, v);
        i += v;
        break;
      default: ADD_FAILURE() << "unexpected wire type " << (key & 7); return w;
    }
  }
  return w;
}

std::string NoMachineId() { return ""; }
std::string FixedMachineId() { return "0123456789abcdef0123456789abcdef"; }

class AnalyticsReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/analytics_test_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = std::string(tmpl) + "/logs/";
    CrashReporter::GetInstance()->setLogDirForTesting(dir);
    CrashReporter::GetInstance()->resetForTesting();
    ASSERT_TRUE(service.Start());
    setenv("VANTORIX_CA_FILE", service.ca_file().c_str(), 1);
    setenv("VANTORIX_ANALYTICS_URL", service.Url(FakeService::kAnalyticsPath).c_str(), 1);
    HttpManager::GetInstance()->resetForTesting();
    SetUser(0, 0);
  }
  void TearDown() override {
    // The hook and the reader are static and would otherwise carry over into the next test.
    AnalyticsReporter::setRecordingHook(nullptr);
    AnalyticsReporter::setMachineGuidReader(nullptr);
    HttpManager::GetInstance()->resetForTesting();
    SetUser(0, 0);
    unsetenv("VANTORIX_ANALYTICS_URL");
    unsetenv("VANTORIX_CA_FILE");
    std::error_code ec;
    // dir ends in a slash, so the first parent_path only drops that slash and the second reaches
    // the directory mkdtemp made. With an error code, a failed removal does not throw.
    std::filesystem::remove_all(std::filesystem::path(dir).parent_path().parent_path(), ec);
  }
  static void SetUser(int64_t id, int32_t type) {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getUserInfo().userId = id;
    UserManager::getInstance().getUserInfo().userType = type;
  }
  // Sending is asynchronous, so the result is read only after the wait. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value; when nothing arrived, a
  // default event is returned instead of indexing an empty list.
  FakeService::AnalyticsEvent SendOne(const std::function<void()>& send) {
    service.ClearAnalytics();
    send();
    EXPECT_TRUE(service.WaitForAnalytics(1, std::chrono::seconds(10)));
    auto events = service.AnalyticsEvents();
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? FakeService::AnalyticsEvent() : events[0];
  }

  std::string dir;
  FakeService service;
};

TEST_F(AnalyticsReporterTest, SignedOutClickArrivesWithTheClientIdentity) {
  AnalyticsReporter::setMachineGuidReader(&FixedMachineId);
  const int64_t before = currentTimeStamp();
  auto e = SendOne([] { reportAnalyticsEvent("PC_CLICK_SIDE_NAV_COUPON"); });
  const int64_t after = currentTimeStamp();
  EXPECT_EQ(e.params, (Params{{"clientType", "pc"}}));
  EXPECT_EQ(e.eventId, "PC_CLICK_SIDE_NAV_COUPON");
  EXPECT_EQ(e.appId, "vtx-cloud-phone-tx-service");
  EXPECT_EQ(e.versionCode, 100300018);
  EXPECT_EQ(e.versionName, "1.3.1.8");
  EXPECT_EQ(e.channel, "pc");
  EXPECT_EQ(e.deviceKey, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(e.dataVersion, 3);
  EXPECT_EQ(e.type, 1);
  EXPECT_EQ(e.publicProperties, (Params{{"", ""}}));
  EXPECT_GE(e.timestamp, before);
  EXPECT_LE(e.timestamp, after);
  EXPECT_TRUE(std::regex_match(e.eventUid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << e.eventUid;
  // dataVersion 3, the empty publicProperties entry, type 1.
  const std::string tail("\x18\x03\x22\x04\x0A\x00\x12\x00\x28\x01", 10);
  // Stops the test here on a short body, as the subtraction below would wrap around. The literal
  // above is given its length because it contains zero bytes.
  ASSERT_GE(e.body.size(), tail.size());
  EXPECT_EQ(e.body.substr(e.body.size() - tail.size()), tail);
  // The protobuf header set was checked on the way in.
  for (const auto& r : service.Records()) {
    if (r.request.path == FakeService::kAnalyticsPath) {
      EXPECT_EQ(r.rejected, "");
    }
  }
}

// A user id above 0 adds userId and userType, replacing the caller's: user 7 turns a given "9"
// into "7", and type 0 is still sent. With id 0 neither is added, so the caller's "9" survives and
// type 2 stays out; -3 counts as signed out too.
TEST_F(AnalyticsReporterTest, ReporterKeysComeFirstAndAreNeverOverwritten) {
  struct Case {
    int64_t user;
    int32_t type;
    Params given;
    Params sent;
  } cases[] = {
      {7, 2, {{"clientType", "x"}, {"userId", "9"}, {"k", "v"}},
       {{"clientType", "pc"}, {"userId", "7"}, {"userType", "2"}, {"k", "v"}}},
      {0, 2, {{"clientType", "x"}, {"userId", "9"}, {"k", "v"}}, {{"clientType", "pc"}, {"userId", "9"}, {"k", "v"}}},
      {-3, 1, {}, {{"clientType", "pc"}}},
      {10001, 0, {{"userType", "5"}}, {{"clientType", "pc"}, {"userId", "10001"}, {"userType", "0"}}},
  };
  for (const Case& c : cases) {
    SetUser(c.user, c.type);
    auto e = SendOne([&] { AnalyticsReporter::GetInstance().report("StreamEvent", c.given); });
    EXPECT_EQ(e.params, c.sent) << "user " << c.user;
  }
}

TEST_F(AnalyticsReporterTest, CrashEventUsesItsOwnAppIdAndLeavesTheFunctionPoint) {
  CrashReporter* tracker = CrashReporter::GetInstance();
  auto click = SendOne([] { reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_REFRESH"); });
  EXPECT_EQ(tracker->currentFunctionPoint(), "PC_CLICK_CLOUD_MACHINE_REFRESH");
  // A crash report must not overwrite the function point, which still names the click before it;
  // the ordinary report further down does replace it.
  auto crash = SendOne([] { AnalyticsReporter::GetInstance().reportCrash({{"crashType", "Crash"}}); });
  EXPECT_EQ(crash.appId, "vtx-client-crash-log");
  EXPECT_EQ(crash.eventId, "ON_PC_CRASH");
  EXPECT_EQ(crash.params, (Params{{"clientType", "pc"}, {"crashType", "Crash"}}));
  EXPECT_EQ(tracker->currentFunctionPoint(), "PC_CLICK_CLOUD_MACHINE_REFRESH");
  auto other = SendOne([] { AnalyticsReporter::GetInstance().report("PC_CLICK_COUPON_HISTORY", {}); });
  EXPECT_EQ(tracker->currentFunctionPoint(), "PC_CLICK_COUPON_HISTORY");
  EXPECT_NE(click.eventUid, other.eventUid);
  EXPECT_NE(click.eventUid, crash.eventUid);
}

TEST_F(AnalyticsReporterTest, DeviceKeyIsLeftOutWithoutAMachineId) {
  for (auto reader : {&NoMachineId, &FixedMachineId}) {
    AnalyticsReporter::setMachineGuidReader(reader);
    const Wire analysis = Walk(AnalyticsReporter::buildMessage("E", {{"a", "b"}}, "app"));
    EXPECT_EQ(analysis.fields, (std::vector<int>{1, 2, 3, 4, 5}));
    // The log message is nested as field 1 of the outer one. Its two expected lists differ only in
    // field 7, which is absent, not empty, when the reader returns "".
    const Wire log = Walk(analysis.bytes.at(1));
    const std::vector<int> expected =
        reader == &NoMachineId ? std::vector<int>{1, 1, 2, 3, 4, 5, 6, 8} : std::vector<int>{1, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(log.fields, expected);
  }
}

TEST_F(AnalyticsReporterTest, HookSeesEventsOnTheCallersThreadAndNothingIsPosted) {
  struct Seen {
    std::string id;
    Params params;
    std::thread::id thread;
  };
  std::vector<Seen> seen;
  std::mutex m;
  // The hook refers to locals of this test and runs on two threads, hence the mutex. It has to be
  // gone before they are; if an ASSERT returns early, TearDown removes it.
  AnalyticsReporter::setRecordingHook([&](const std::string& id, const Params& params) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back({id, params, std::this_thread::get_id()});
  });
  reportAnalyticsEvent("PC_CLICK_SETTINGS_LOGOUT");
  std::thread::id other;
  std::thread worker([&] {
    other = std::this_thread::get_id();
    AnalyticsReporter::GetInstance().report("StreamEvent", {{"padCode", "AC1"}});
  });
  worker.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].id, "PC_CLICK_SETTINGS_LOGOUT");
  // The hook gets the parameters as the caller gave them, without the clientType that a posted
  // event carries.
  EXPECT_EQ(seen[0].params, Params{});
  EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
  EXPECT_EQ(seen[1].id, "StreamEvent");
  EXPECT_EQ(seen[1].params, (Params{{"padCode", "AC1"}}));
  EXPECT_EQ(seen[1].thread, other);
  // The function point moves on even while the hook keeps events from being posted.
  EXPECT_EQ(CrashReporter::GetInstance()->currentFunctionPoint(), "StreamEvent");
  // With the hook gone the next event is posted; it is the only one there.
  AnalyticsReporter::setRecordingHook(nullptr);
  auto e = SendOne([] { reportAnalyticsEvent("PC_CLICK_TOP_NAV_MESSAGE_CENTER"); });
  EXPECT_EQ(e.eventId, "PC_CLICK_TOP_NAV_MESSAGE_CENTER");
  ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10), FakeService::kAnalyticsPath));
  EXPECT_EQ(service.RequestCount(FakeService::kAnalyticsPath), 1u);
}

}  // namespace
