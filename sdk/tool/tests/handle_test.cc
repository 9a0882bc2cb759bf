// The test handle without a network: node matching and the record it fills,
// rounds of delay and loss from echoes fed to its loop callbacks on a fixed
// clock, the frames it drops, and its stop rules.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sdk/tool/net_quality_handle.h"
#include "sdk/tool/tests/recording_notic.h"
#include "sdk/tool/tests/wire_view.h"

namespace {

using namespace tool_interface;
using gate_interface::GetLinkCheckInfoRsp;
using tooltest::Call;
using tooltest::RecordingNotic;

// Accepts every request and records nothing: the handle's thread is never
// started in these tests.
class NullService : public INetQualityHandleNotic {
 public:
  // Each call answers 0 and drops its argument, so no socket connects and no timer fires. A handle
  // on this service sees just the callbacks that a test feeds it.
  int32_t StatMessageCollect(std::shared_ptr<gate_interface::MessageCollectReq>) override { return 0; }
  int32_t AddWebsocket(std::shared_ptr<socket_interface::IWebsocketHandleInterface>) override { return 0; }
  int32_t AddTimer(std::shared_ptr<socket_interface::ITimerHandleInterface>) override { return 0; }
  int32_t DelWebsocket(std::shared_ptr<socket_interface::IWebsocketHandleInterface>) override { return 0; }
  int32_t DelTimer(std::shared_ptr<socket_interface::ITimerHandleInterface>) override { return 0; }
};

// The label goes into the WebSocket domain, so Isp("SATELLITE", "sat", 3) yields "ws-sat.invalid"
// on port 3 and a mixed-up entry shows in several fields at once. Names under .invalid are
// reserved and never resolve.
gate_interface::IspInfo Isp(const std::string& code, const std::string& label, int port) {
  gate_interface::IspInfo i;
  i.ispCode = code;
  i.label = label;
  i.udpDomain = "udp.invalid";
  i.udpPort = 9;
  i.webSocketDomain = "ws-" + label + ".invalid";
  i.webSocketPort = port;
  return i;
}

// Two instances on two nodes; "inst-b" is served by "node-2" with three entry points.
std::shared_ptr<GetLinkCheckInfoRsp> Reply() {
  auto r = std::make_shared<GetLinkCheckInfoRsp>();
  r->code = 0;
  // The two lists are joined by the node name: "inst-b" leads to "node-2", and "node-2" leads to
  // the second check entry. The wanted instance stands second, so code that simply takes the first
  // element fails the tests.
  r->instanceInfoList = {{"inst-a", "sess-a", "node-1"}, {"inst-b", "sess-b", "node-2"}};
  gate_interface::LinkCheckInfo n1{"node-1", {Isp("DEFAULT", "d", 1)}};
  gate_interface::LinkCheckInfo n2{
      "node-2", {Isp("CHINA_MOBILE", "cm", 2), Isp("SATELLITE", "sat", 3), Isp("CHINA_UNICOM", "cu", 4)}};
  r->checkInfoList = {n1, n2};
  return r;
}

// The value needs more than 32 bits, so the tests that subtract from it also show whether times
// are cut down before or after the subtraction.
constexpr int64_t kNow = 1765636800000;

// The handle's clock captures the fixture, so a handle must not outlive it. The tests keep their
// handles in locals, which are gone before the fixture is destroyed.
class ToolHandle : public ::testing::Test {
 protected:
  std::shared_ptr<CNetQualityHandle> Make(const std::string& instance, bool full = true) {
    auto h = std::make_shared<CNetQualityHandle>(instance, 7, notic_, service_, full, 1000);
    // The clock reads now_ at each call rather than a copy, and nothing moves it on by itself, so
    // a delay depends on the fed sendTime and hold alone.
    h->SetClock([this] { return now_; });
    return h;
  }
  // Fills slots 0, 2 and 3 of the table and leaves slot 1 out. The travel time comes from the
  // fixed clock: sendTime kNow - 25 with a hold of 5 gives 20 ms.
  void Echo(CNetQualityHandle& h, size_t link, int32_t seq, int64_t sendTime, int32_t hold) {
    auto p = tooltest::TableBuilder().I32(0, seq).I64(2, sendTime).I32(3, hold).Payload();
    auto f = tooltest::MakeFrame(kTestPingRes, p);
    Feed(h, link, f);
  }
  void Feed(CNetQualityHandle& h, size_t link, const std::vector<uint8_t>& bytes,
            socket_interface::WebsocketDataType type = socket_interface::WEBSOCKET_DATA_BINARY) {
    // The link's index travels as the user pointer, and the socket argument is null, so the
    // callback can tell links apart by that index alone. Tick does the same for the timer.
    h.OnRecv(nullptr, bytes.data(), bytes.size(), type, reinterpret_cast<void*>(uintptr_t(link)));
  }
  void Tick(CNetQualityHandle& h, size_t link) { h.OnTimer(nullptr, reinterpret_cast<void*>(uintptr_t(link))); }

  std::shared_ptr<RecordingNotic> notic_ = std::make_shared<RecordingNotic>();
  std::shared_ptr<NullService> service_ = std::make_shared<NullService>();
  int64_t now_ = kNow;
};

TEST(ToolRounds, DelayAndLossOfOneWindow) {
  struct Case {
    const char* name;
    std::vector<int32_t> window;  // the first round's 100 entries (missing ones -1)
    int32_t delay, loss;
  };
  std::vector<int32_t> half(100, -1);
  // Fills the 50 even places, 25 with 30 and 25 with 31. The mean over the answered entries is
  // 30.5, cut to 30, and 50 lost of 100 is 0 in whole numbers.
  for (int i = 0; i < 100; i += 2) half[i] = i % 4 == 0 ? 30 : 31;
  const Case cases[] = {
      {"no echo", {}, 0, 1},
      {"one echo of 40 ms", {40}, 40, 0},
      {"average is truncated", {10, 11}, 10, 0},
      {"half answered is no loss as a whole number", half, 30, 0},
      {"negative entries count as unanswered", {-5, 20}, 20, 0},
  };
  for (const auto& c : cases) {
    // Five windows of 100 entries; round n reads the places n * 100 to n * 100 + 99, and -1 marks
    // a probe without an echo.
    std::vector<int32_t> table(500, -1);
    for (size_t i = 0; i < c.window.size(); ++i) table[i] = c.window[i];
    RoundFigures f = EvaluateRound(table, 100, 0);
    EXPECT_EQ(f.delayMs, c.delay) << c.name;
    EXPECT_EQ(f.lossValue, c.loss) << c.name;
  }
  // Later rounds look at their own window only.
  std::vector<int32_t> table(500, -1);
  // Place 400 is the first of round 4 and lies just behind round 3, so a window that is off by one
  // at its edge fails one of the next two checks.
  table[400] = 12;
  EXPECT_EQ(EvaluateRound(table, 100, 3).lossValue, 1);
  EXPECT_EQ(EvaluateRound(table, 100, 4).delayMs, 12);
  // A window beyond the table and an empty round size.
  EXPECT_EQ(EvaluateRound(table, 100, 5).lossValue, 1);
  // With a round size of 0 there is nothing to divide by: the result has to be 0, not a division
  // by zero. An empty table must be just as harmless.
  EXPECT_EQ(EvaluateRound(table, 0, 0).lossValue, 0);
  EXPECT_EQ(EvaluateRound({}, 100, 0).delayMs, 0);
}

// The result is now minus sendTime minus hold. It is not clamped: 40 - 60 stays -20, and the round
// evaluation later treats such a negative entry as unanswered.
TEST(ToolRounds, RoundTripTakesTheHoldTimeOff) {
  EXPECT_EQ(RoundTripMs(kNow, kNow - 40, 0), 40);
  EXPECT_EQ(RoundTripMs(kNow, kNow - 40, 15), 25);
  EXPECT_EQ(RoundTripMs(kNow, kNow - 40, 60), -20);
  // Node-supplied extremes wrap instead of overflowing: 0 - 0 + 2^31.
  EXPECT_EQ(RoundTripMs(0, 0, INT32_MIN), INT32_MIN);
  // Subtracting INT64_MIN adds 2^63 modulo 2^64, which leaves the low 32 bits alone, so the low
  // half of kNow is what remains.
  EXPECT_EQ(RoundTripMs(kNow, INT64_MIN, 0), static_cast<int32_t>(uint32_t(kNow)));
}

// Prepare does the matching without starting the thread, so the record can be checked in its
// initial state: everything about the entry points filled in, everything measured still empty.
TEST_F(ToolHandle, MatchesTheInstanceAndItsNode) {
  auto h = Make("inst-b");
  ASSERT_EQ(h->Prepare(Reply(), false), 0);
  auto data = h->NetStateData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->sessionId, "sess-b");
  EXPECT_EQ(data->instanceNo, "inst-b");
  // The reply does carry a UDP domain and port for each entry point, yet no UDP record may come of
  // them.
  EXPECT_TRUE(data->udpNetState.empty());
  ASSERT_EQ(data->wsNetState.size(), 3u);
  const char* labels[] = {"cm", "sat", "cu"};
  const char* codes[] = {"CHINA_MOBILE", "SATELLITE", "CHINA_UNICOM"};
  for (size_t i = 0; i < 3; ++i) {
    const auto& item = data->wsNetState[i];
    EXPECT_EQ(item.label, labels[i]);
    EXPECT_EQ(item.ispCode, codes[i]);
    EXPECT_EQ(item.webSocketDomain, std::string("ws-") + labels[i] + ".invalid");
    EXPECT_EQ(item.webSocketPort, int(i) + 2);
    EXPECT_FALSE(item.netState);
    EXPECT_TRUE(item.externalIp.empty());
    EXPECT_TRUE(item.delay.empty());
  }
  auto req = h->Request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->metricType, gate_interface::STAT_INFO);
  EXPECT_EQ(req->collectType, gate_interface::NET_STATE);
  EXPECT_EQ(req->businessType, gate_interface::CLOUD_PHONE);
  // This compares pointers: the request refers to the same record that the callbacks fill, so
  // later results need no copying into it.
  EXPECT_EQ(req->data, data);
}

TEST_F(ToolHandle, AnInstanceOrNodeMissingFromTheListIsRefused) {
  auto r = Reply();
  EXPECT_EQ(Make("inst-c")->Prepare(r, true), -1);
  EXPECT_EQ(Make("INST-B")->Prepare(r, true), -1) << "instance numbers match byte for byte";
  // Now the instance is found but its node has no check entry, which is the second way for the
  // lookup to fail. StartTest must refuse before it leaves a record or calls back.
  r->instanceInfoList[1].idcServerNodeNo = "node-9";
  auto h = Make("inst-b");
  EXPECT_EQ(h->StartTest(r, true), -1);
  EXPECT_FALSE(h->NetStateData());
  EXPECT_EQ(notic_->Count(), 0u);
}

TEST_F(ToolHandle, EchoesBecomeRoundsOfDelayAndLoss) {
  auto h = Make("inst-b");
  ASSERT_EQ(h->Prepare(Reply(), false), 0);
  h->ResetRounds();
  // Round 1: one echo of 40 ms. Round 2: nothing. Round 3: an echo whose hold
  // time exceeds its travel time, and echoes outside the table.
  Echo(*h, 2, 7, kNow - 40, 0);
  // 30 - 45 is -15, so sequence 250 leaves the third round without a valid echo: delay 0 and loss
  // 1.
  Echo(*h, 2, 250, kNow - 30, 45);
  // 500 and -1 are the places just behind and just before the 500-entry table. They come from the
  // node, so they have to be checked before they are used as an index.
  Echo(*h, 2, 500, kNow - 10, 0);
  Echo(*h, 2, -1, kNow - 10, 0);
  // 399 is the last place of the fourth window (300 to 399), and 25 - 5 gives its delay of 20.
  Echo(*h, 2, 399, kNow - 25, 5);
  // Each tick reports the next window, so five ticks walk through the whole table.
  for (int i = 0; i < 5; ++i) Tick(*h, 2);

  auto rounds = notic_->Calls(Call::kLinkRound);
  ASSERT_EQ(rounds.size(), 5u);
  const int32_t delay[] = {40, 0, 0, 20, 0};
  const int32_t loss[] = {0, 1, 1, 0, 1};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rounds[i].testId, 7);
    EXPECT_EQ(rounds[i].ispCode, 3);
    EXPECT_EQ(rounds[i].label, "cu");
    EXPECT_EQ(rounds[i].kind_arg, 0);
    EXPECT_EQ(rounds[i].delayMs, delay[i]) << "round " << i;
    EXPECT_EQ(rounds[i].lossValue, loss[i]) << "round " << i;
  }
  auto item = h->NetStateData()->wsNetState[2];
  EXPECT_EQ(item.delay, std::vector<int32_t>(delay, delay + 5));
  EXPECT_EQ(item.lossRate, std::vector<int32_t>(loss, loss + 5));
  EXPECT_TRUE(h->NetStateData()->wsNetState[0].delay.empty());
}

TEST_F(ToolHandle, AuthReplyIsReportedWithWhatTheNodeSaw) {
  auto h = Make("inst-b");
  ASSERT_EQ(h->Prepare(Reply(), false), 0);
  auto reply = tooltest::TableBuilder().I32(0, 0).Str(3, "203.0.113.5").Str(4, "Shanghai").Str(5, "ipc-2").Payload();
  Feed(*h, 1, tooltest::MakeFrame(kTestAuthRes, reply));
  // A second reply for the same link does not count again.
  Feed(*h, 1, tooltest::MakeFrame(kTestAuthRes, reply));
  // A reply for a link the node does not have is not reported.
  Feed(*h, 9, tooltest::MakeFrame(kTestAuthRes, reply));
  auto auths = notic_->Calls(Call::kLinkAuth);
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0].testId, 7);
  EXPECT_EQ(auths[0].ispCode, -1) << "an unknown carrier text maps to -1";
  EXPECT_EQ(auths[0].label, "sat");
  EXPECT_EQ(auths[0].externalIp, "203.0.113.5");
  EXPECT_EQ(auths[0].location, "Shanghai");
  EXPECT_EQ(auths[0].ipcName, "ipc-2");
}

TEST_F(ToolHandle, MalformedMessagesAreDropped) {
  auto h = Make("inst-b");
  ASSERT_EQ(h->Prepare(Reply(), false), 0);
  h->ResetRounds();
  // A correct echo of 40 ms that falls into the first round. The damaged messages are made from
  // it, and feeding it whole at the end proves that the damage caused the drops.
  auto echo = tooltest::MakeFrame(kTestPingRes, tooltest::TableBuilder().I32(0, 3).I64(2, kNow - 40).Payload());
  auto auth = tooltest::MakeFrame(kTestAuthRes, tooltest::TableBuilder().Str(3, "203.0.113.5").Payload());
  // One byte short of the 8-byte head, so not even type and length may be read.
  std::vector<uint8_t> seven(echo.begin(), echo.begin() + 7);
  std::vector<uint8_t> longer = echo;
  longer.push_back(0);  // one byte more than the head announces
  // Head and length are right here, so only the check of the payload can refuse it: the offset to
  // the root table points far past the eight bytes.
  std::vector<uint8_t> garbage = tooltest::MakeFrame(kTestPingRes, {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4});
  std::vector<uint8_t> garbage_auth = tooltest::MakeFrame(kTestAuthRes, {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4});
  // 1001 is the authentication request, which goes from client to node; as an incoming message it
  // has no meaning.
  std::vector<uint8_t> unknown = tooltest::MakeFrame(1001, tooltest::TableBuilder().I32(0, 3).Payload());
  for (const auto* m : {&seven, &longer, &garbage, &garbage_auth, &unknown}) Feed(*h, 0, *m);
  Feed(*h, 0, echo, socket_interface::WEBSOCKET_DATA_TEXT);
  Feed(*h, 0, auth, socket_interface::WEBSOCKET_DATA_TEXT);
  Tick(*h, 0);
  auto rounds = notic_->Calls(Call::kLinkRound);
  ASSERT_EQ(rounds.size(), 1u);
  EXPECT_EQ(rounds[0].lossValue, 1) << "no dropped echo may count";
  EXPECT_TRUE(notic_->Calls(Call::kLinkAuth).empty());
  // The sound echo is taken.
  h->ResetRounds();
  // The reset above puts the handle back to the first window, where sequence 3 belongs. Without it
  // the next tick would look at places 100 to 199.
  Feed(*h, 0, echo);
  Tick(*h, 0);
  EXPECT_EQ(notic_->Calls(Call::kLinkRound).back().delayMs, 40);
}

TEST_F(ToolHandle, StartTestAfterStopStartsNoThread) {
  auto h = Make("inst-b");
  h->Stop();
  EXPECT_EQ(h->StartTest(Reply(), false), -1);
  h->Stop();  // twice is fine
  EXPECT_EQ(notic_->Count(), 0u);
}

TEST_F(ToolHandle, ATestWithoutItsServiceEndsEveryLinkAsInterrupted) {
  // The service is gone before the thread runs: no connection can be added.
  auto h = std::make_shared<CNetQualityHandle>("inst-b", 8, notic_, std::make_shared<NullService>(), false, 1000);
  // Nobody outside the handle keeps this service alive. Starting still succeeds, because the
  // thread finds out later and reports it through the callbacks.
  ASSERT_EQ(h->StartTest(Reply(), false), 0);
  ASSERT_TRUE(notic_->WaitForEnd(8, std::chrono::seconds(10)));
  h->Stop();
  auto ends = notic_->Calls(Call::kLinkEnd);
  ASSERT_EQ(ends.size(), 3u);
  for (const auto& e : ends) {
    EXPECT_EQ(e.code, NET_QUALITY_INTERRUPT);
    EXPECT_EQ(e.message, "test exceptional interrupt");
  }
  auto end = notic_->Calls(Call::kTestEnd);
  ASSERT_EQ(end.size(), 1u);
  // The interruption belongs to the links; the test as a whole still ends with 0.
  EXPECT_EQ(end[0].code, 0);
  EXPECT_EQ(end[0].message, "success");
  EXPECT_EQ(notic_->Calls().back().kind, Call::kTestEnd) << "the end is the last callback";
}

}  // namespace
