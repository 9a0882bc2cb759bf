// The channel connection, its manager and its send operations against the
// fake phone node over real loopback WebSockets. Time rules run on a fake
// wall clock; the engine's own timers (1 s probe, reconnect interval) are
// waited for with deadlines.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/channel_interface/channel_control.h"
#include "sdk/channel_interface/channel_manager.h"
#include "sdk/channel_interface/frame.h"
#include "sdk/channel_interface/tests/recording_notic.h"
#include "testing/fake_node/fake_node.h"
#include "testing/test_ca/test_ca.h"

namespace {

using namespace std::chrono_literals;
using namespace channel_interface;
using vxtest::FakeNode;
using vxtest::NodeMessage;
using vxtest::NoticCall;
using vxtest::RecordingNotic;

// Start value of the fake clock, in milliseconds. The clock moves only through Advance, so tests
// can compare a sent timestamp with kT0 exactly instead of allowing a tolerance.
constexpr uint64_t kT0 = 1700000000000ull;

// Stands in for the wall clock the channel would otherwise read. The value is atomic because a
// test advances it while the channel may be reading it on another thread.
struct FakeClock {
  std::atomic<uint64_t> now{kT0};
  // The returned function keeps a pointer to this object, so the clock must outlive whatever holds
  // the function. Session ensures this by declaring the clock before the manager, which is
  // therefore destroyed first.
  WallClock Fn() {
    return [this] { return now.load(); };
  }
  void Advance(uint64_t ms) { now += ms; }
};

// Gives the full history in the order reported. Use it where a test must show that no other state
// came in between; WaitStates looks at the end only.
std::vector<int64_t> States(RecordingNotic& n) {
  std::vector<int64_t> out;
  for (auto& c : n.Calls("OnConnectState")) out.push_back(c.n[0]);
  return out;
}

// Waits until the connection states reported so far end with `tail`.
bool WaitStates(RecordingNotic& n, std::vector<int64_t> tail, std::chrono::milliseconds t = 10s) {
  // A state that another one has already followed no longer matches. With PLAYING, DISCONNECTED,
  // RECONNECTING recorded, waiting for DISCONNECTED alone runs into the deadline, so such a wait
  // has to start before the reconnect interval is over.
  return n.WaitUntil(
      [&](const std::vector<NoticCall>& calls) {
        std::vector<int64_t> s;
        for (auto& c : calls)
          if (c.name == "OnConnectState") s.push_back(c.n[0]);
        // The size is tested first because the subtraction would otherwise step before the
        // beginning of the vector: with one state recorded and a tail of four, the answer is
        // simply false.
        return s.size() >= tail.size() &&
               std::equal(tail.begin(), tail.end(), s.end() - tail.size());
      },
      t);
}

// One complete client and node pair, built anew by each test so that counts start at zero. Members
// are destroyed in reverse order: the channel goes before the manager, and both go before the
// clock they may read.
struct Session {
  FakeNode node;
  FakeClock clock;
  std::shared_ptr<CChannelManager> manager = std::make_shared<CChannelManager>();
  std::shared_ptr<RecordingNotic> notic = std::make_shared<RecordingNotic>();
  ChannelSysParam sys{};
  ChannelVideoParam video{};
  ChannelAudioParam audio{};
  ChannelReconnectParam reconnect{};
  std::shared_ptr<IChannelInterface> channel;
  // Only the address matters: it is passed as the user pointer, and a test checks that callbacks
  // hand the same pointer back.
  int user_tag = 0;

  // Fills the records with values the manager accepts, so that a test can change a single field
  // and know that this field decides the outcome. The session id and instance number must not be
  // empty, or adding a channel is refused.
  explicit Session(FakeNode::Options o = {}) : node(std::move(o)) {
    std::strcpy(sys.sessionId, "sid-1");
    std::strcpy(sys.instanceNo, "inst-1");
    std::strcpy(sys.sdkVersion, "1.20.2");
    sys.clientType = 3;
    sys.protocol = 2;
    // Codec, width, height, fps and bitrate, in that order, as the play request later shows. The
    // two empty braces zero the remaining members.
    video = ChannelVideoParam{264, 720, 1280, 30, 2048, {}, {}};
    audio = ChannelAudioParam{1, 48000, 2};
    // Automatic reconnection is on with an interval of 1000 ms, the shortest the manager accepts,
    // which keeps the reconnect tests short.
    reconnect = ChannelReconnectParam{true, 1000, true};
  }
  // The manager stops first, so its channels are torn down while the node is still there and do
  // not take the node's shutdown for a lost connection. Stop may be called again, so a test that
  // has stopped the manager itself needs no special care.
  ~Session() {
    manager->Stop();
    node.Stop();
  }

  // The clock and the WebSocket settings are handed over before the manager starts, so that every
  // channel of the session is created with them. The manager gets a limit of ten connections and a
  // connect timeout of 5000 ms.
  bool Start(bool tls = false) {
    if (!node.Start()) return false;
    manager->SetClock(clock.Fn());
    if (tls) {
      // The node's certificate comes from the test CA, which the client has to be told to accept
      // before a wss connection can succeed.
      socket_interface::WebsocketSettings s;
      s.ca_file = vxtest::GetTestCa().ca_file;
      manager->SetWebsocketSettings(s);
    }
    return manager->Start(10, 5000) == 0;
  }
  // Each call adds a further connection with the same records and the same recorder, so the calls
  // of several channels end up in one list. A non-null result means accepted, not connected: a
  // channel is returned even while the node refuses connections.
  std::shared_ptr<IChannelInterface> Add() {
    // The data layer's form: scheme, host and port, no path.
    return manager->AddChannelInterface("user-1", node.Url("").c_str(), &sys, &video, &audio,
                                        &reconnect, notic, &user_tag);
  }
  // Waits for the state and for the result. With the state alone, a test that counts OnPlayRes
  // right afterwards could run before it was recorded.
  bool Play(bool tls = false) {
    if (!Start(tls)) return false;
    channel = Add();
    // The playing state is reported just before the play result.
    return channel && WaitStates(*notic, {CHANNEL_STATE_PLAYING}) && notic->WaitCount("OnPlayRes", 1);
  }
  // Reaches what the public interface lacks, such as AutoReconnect. The result is null when there
  // is no channel.
  CChannelControl* Control() { return dynamic_cast<CChannelControl*>(channel.get()); }
  // Sends a rotation request and waits until the node has it: everything the
  // channel queued before has then reached the node too.
  bool Barrier() {
    // The count is taken before sending. Taken afterwards, it might already include this request,
    // and the wait would be for a second one that never comes.
    size_t before = node.Count(kSetRotationReq);
    return channel->SendSetRotationReq(7, 7) == 0 && node.WaitForCount(kSetRotationReq, before + 1);
  }
};

// Runs the whole course twice, over ws and over wss, with a new session each time, so the expected
// counts are the same in both rounds.
TEST(ChannelConnection, AuthenticatesPlaysAndProbesEverySecond) {
  for (bool tls : {false, true}) {
    FakeNode::Options o;
    o.tls = tls;
    o.hub_version = "hub-7";
    o.codecs = "264,265";
    Session s(o);
    // Must be set before Play, because OnAuthRes is answered during it. The video record says 264,
    // so a 265 in the play request can only stem from this answer.
    s.notic->auth_result = 265;
    ASSERT_TRUE(s.Play(tls)) << (tls ? "wss" : "ws");

    auto conn = s.node.server().Connections().at(0);
    EXPECT_EQ(conn->path(), "/") << "a URL without a path asks for /";
    EXPECT_EQ(conn->subprotocol(), "ws");

    auto auth = s.node.Received(kAuthReq);
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].S("sessionId"), "sid-1");
    EXPECT_EQ(auth[0].S("instanceNo"), "inst-1");
    EXPECT_EQ(auth[0].S("sdkVersion"), "1.20.2");
    EXPECT_EQ(auth[0].I("clientType"), 3);
    EXPECT_EQ(auth[0].I("protocol"), 2);
    EXPECT_TRUE(auth[0].HasText("extra"));
    EXPECT_EQ(uint64_t(auth[0].I("timestamp")), kT0);

    auto onAuth = s.notic->Calls("OnAuthRes");
    ASSERT_EQ(onAuth.size(), 1u);
    EXPECT_EQ(onAuth[0].s[2], "hub-7");
    EXPECT_EQ(onAuth[0].s[3], "264,265");
    EXPECT_EQ(onAuth[0].user, &s.user_tag);

    auto play = s.node.Received(kPlayReq);
    ASSERT_EQ(play.size(), 1u);
    EXPECT_EQ(play[0].I("vCodec"), 265) << "the format OnAuthRes chose";
    EXPECT_EQ(play[0].I("width"), 720);
    EXPECT_EQ(play[0].I("height"), 1280);
    EXPECT_EQ(play[0].I("fps"), 30);
    EXPECT_EQ(play[0].I("bitrate"), 2048);
    EXPECT_EQ(play[0].I("aCodec"), 1);
    EXPECT_EQ(play[0].I("samplerate"), 48000);
    EXPECT_EQ(play[0].I("channel"), 2);
    EXPECT_EQ(play[0].S("sessionId"), "sid-1");

    auto onPlay = s.notic->Calls("OnPlayRes");
    ASSERT_EQ(onPlay.size(), 1u);
    // The code comes first, then codec, bitrate, fps, width and height, then the audio values.
    // Bitrate and fps precede the size here, unlike in ChannelVideoParam.
    EXPECT_EQ(onPlay[0].n, (std::vector<int64_t>{0, 265, 2048, 30, 720, 1280, 1, 48000, 2}));
    // Compares the full history: a first successful connection reports PLAYING and no state before
    // it.
    EXPECT_EQ(States(*s.notic), (std::vector<int64_t>{CHANNEL_STATE_PLAYING}));
    // Other values may be reported as well, so the check looks for a 0 anywhere in the list rather
    // than for an exact sequence.
    std::vector<int64_t> ws;
    for (auto& c : s.notic->Calls("OnTimeConsuming")) ws.push_back(c.n[0]);
    EXPECT_NE(std::find(ws.begin(), ws.end(), 0), ws.end()) << "connected state forwarded";

    // A probe a second, each echoed and acknowledged.
    ASSERT_TRUE(s.node.WaitForCount(kDelayAck, 2, 30s));
    auto probes = s.node.Received(kDelayReq);
    ASSERT_GE(probes.size(), 2u);
    // Both times equal kT0 because nothing advances the clock in this test; the probes are still
    // sent in real time, one a second.
    EXPECT_EQ(uint64_t(probes[0].I("timestamp")), kT0);
    EXPECT_EQ(probes[0].I("sendTime"), probes[0].I("timestamp"));
    EXPECT_EQ(probes[0].S("sessionId"), "sid-1");
    EXPECT_GE(s.notic->Count("OnDelay"), 2u);
  }
}

// An echo 7 ms after its probe is expected to give a delay of 3: half the round trip in whole
// milliseconds, 7 / 2 = 3.
TEST(ChannelConnection, AcknowledgementCarriesTheMeasuredDelay) {
  Session s;
  ASSERT_TRUE(s.Play());
  // The next echo arrives 7 ms (on the channel's clock) after its probe left.
  s.node.SetReplyDelay(300);
  // The node now holds its replies back, which opens a gap between a probe's arrival and its echo.
  // Waiting for one more probe makes sure that it was stamped with kT0, before the clock moves.
  size_t probes = s.node.Count(kDelayReq);
  ASSERT_TRUE(s.node.WaitForCount(kDelayReq, probes + 1, 30s));
  // Has to happen inside that gap. The probe left at kT0 and its echo is handled at kT0 + 7.
  s.clock.Advance(7);
  // Searches all acknowledgements for the value 3, since those of the earlier probes, with no time
  // passed on the fake clock, are in the list too.
  ASSERT_TRUE(s.node.WaitFor([](auto& all) {
    for (auto& m : all)
      if (m.type == kDelayAck && m.I("delay") == 3) return true;
    return false;
  }, 5s));
  NodeMessage ack;
  for (auto& m : s.node.Received(kDelayAck))
    if (m.I("delay") == 3) ack = m;
  EXPECT_EQ(uint64_t(ack.I("timestamp")), kT0 + 7) << "the echo's arrival time";
  EXPECT_TRUE(ack.HasText("msg"));
  EXPECT_EQ(ack.I("code"), 0);
  // The callback and the node's record are filled on different sides of the connection, so the
  // callback gets a wait of its own.
  EXPECT_TRUE(s.notic->WaitUntil([](auto& calls) {
    for (auto& c : calls)
      if (c.name == "OnDelay" && c.n[0] == 3) return true;
    return false;
  }));
}

// Covers both sides of the silence limit. The ten seconds pass on the fake clock at once; only the
// probes, which trigger the check, have to be waited for in real time.
TEST(ChannelConnection, ReconnectsWhenEchoesStop) {
  Session s;
  ASSERT_TRUE(s.Play());
  s.node.SetEchoDelay(false);
  // A probe that goes unanswered: every earlier echo has been handled.
  size_t probes = s.node.Count(kDelayReq);
  ASSERT_TRUE(s.node.WaitForCount(kDelayReq, probes + 1, 30s));
  // With the last echo exactly 10000 ms old the probe still goes out ...
  s.clock.Advance(10000);
  // The last echo was handled at kT0 and the clock reads kT0 + 10000, so its age is exactly the
  // limit. A further probe shows that the limit itself is still allowed.
  ASSERT_TRUE(s.node.WaitForCount(kDelayReq, probes + 2, 30s));
  EXPECT_EQ(s.node.ConnectionCount(), 1u);
  // ... one millisecond later the connection is dropped and comes back.
  s.clock.Advance(1);
  // The tail spans the session from its first state, so an extra state anywhere in between would
  // make the wait fail. Echoes are still off, but the clock now stands still and does not age the
  // new connection.
  ASSERT_TRUE(WaitStates(*s.notic, {CHANNEL_STATE_PLAYING, CHANNEL_STATE_DISCONNECTED,
                                    CHANNEL_STATE_RECONNECTING, CHANNEL_STATE_PLAYING}));
  EXPECT_EQ(s.node.ConnectionCount(), 2u);
  // A new connection authenticates again, so there is one request for each of the two connections.
  EXPECT_EQ(s.node.Count(kAuthReq), 2u);
}

// The error code decides whether the channel returns: the listed code leads to a reconnect, while
// 5 ends the session although automatic reconnection is switched on in the record.
TEST(ChannelConnection, OnlyTheReconnectErrorComesBack) {
  struct Case {
    int code;
    bool back;
  };
  for (Case k : {Case{60103013, true}, Case{5, false}}) {
    Session s;
    ASSERT_TRUE(s.Play());
    // Changes the stored string without sending anything. It is called before the error so that
    // the new value is in place when the reconnect authenticates.
    s.channel->UpdateAuthString("sid-2");  // a refreshed session, for the next authentication
    ASSERT_TRUE(s.node.SendError(k.code, "bye"));
    ASSERT_TRUE(WaitStates(*s.notic, {CHANNEL_STATE_DISCONNECTED})) << k.code;
    // Read without waiting, so this also requires that OnError is reported before the DISCONNECTED
    // state awaited above.
    auto errors = s.notic->Calls("OnError");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].n[0], k.code);
    EXPECT_EQ(errors[0].s[0], "bye");
    if (k.back) {
      ASSERT_TRUE(WaitStates(*s.notic, {CHANNEL_STATE_RECONNECTING, CHANNEL_STATE_PLAYING}));
      EXPECT_EQ(s.node.ConnectionCount(), 2u);
      auto auth = s.node.Received(kAuthReq);
      ASSERT_EQ(auth.size(), 2u);
      EXPECT_EQ(auth[1].S("sessionId"), "sid-2");
      // The node numbers its connections from 1, so this is the one made by the reconnect.
      EXPECT_EQ(auth[1].connection, 2);
    } else {
      // The flag is the stronger proof here. The connection count alone would still be 1 at this
      // moment even if a retry were due after the interval.
      EXPECT_FALSE(s.Control()->AutoReconnect());
      EXPECT_EQ(s.node.ConnectionCount(), 1u);
    }
  }
}

// A refusal counts as final even with automatic reconnection on. It arrives through OnError, and
// the callback for the refused step is not made.
TEST(ChannelConnection, RefusedAuthenticationOrPlayIsFinal) {
  for (bool failAuth : {true, false}) {
    FakeNode::Options o;
    (failAuth ? o.auth_code : o.play_code) = 5;
    Session s(o);
    // Start and Add are called separately because Play waits for a playing state that a refused
    // session never reaches.
    ASSERT_TRUE(s.Start());
    s.channel = s.Add();
    ASSERT_NE(s.channel, nullptr);
    ASSERT_TRUE(WaitStates(*s.notic, {CHANNEL_STATE_DISCONNECTED}));
    EXPECT_EQ(s.notic->Count("OnError"), 1u);
    // A refused authentication stops before the play request. A refused play request has passed
    // authentication, so OnAuthRes was called once by then.
    EXPECT_EQ(s.node.Count(kPlayReq), failAuth ? 0u : 1u);
    EXPECT_EQ(s.notic->Count("OnAuthRes"), failAuth ? 0u : 1u);
    EXPECT_EQ(s.notic->Count("OnPlayRes"), 0u);
    EXPECT_FALSE(s.Control()->AutoReconnect());
  }
}

TEST(ChannelConnection, FirstConnectFailures) {
  Session s;
  ASSERT_TRUE(s.Start());
  // A URL the handle cannot use: Init fails and nothing is registered.
  EXPECT_EQ(s.manager->AddChannelInterface("u", "ws://", &s.sys, &s.video, &s.audio, &s.reconnect,
                                           s.notic, nullptr),
            nullptr);
  EXPECT_EQ(s.manager->GetChannelCount(), 0u);

  // A node that refuses the connection: lost, then retried after the interval.
  s.node.SetAcceptConnections(false);
  // The channel is returned although its connection will be refused: a failed connect is reported
  // through the states, whereas an unusable URL already makes the call return null.
  s.channel = s.Add();
  ASSERT_NE(s.channel, nullptr);
  ASSERT_TRUE(WaitStates(*s.notic, {CHANNEL_STATE_DISCONNECTED}));
  ASSERT_TRUE(WaitStates(*s.notic, {CHANNEL_STATE_RECONNECTING}));
  s.node.SetAcceptConnections(true);
  // An attempt already under way may still be refused before the node accepts again, and the next
  // one follows only after the interval. Hence the longer deadline, and a refusal count of at
  // least one rather than exactly one.
  ASSERT_TRUE(WaitStates(*s.notic, {CHANNEL_STATE_PLAYING}, 15s));
  EXPECT_GE(s.node.RefusedCount(), 1);
}

// Deleting a channel is silent: no DISCONNECTED state is reported for a close the caller asked
// for.
TEST(ChannelConnection, NothingAfterUnInit) {
  Session s;
  ASSERT_TRUE(s.Play());
  s.manager->DelChannelInterface(s.channel);
  EXPECT_EQ(s.manager->GetChannelCount(), 0u);
  auto conn = s.node.server().Connections().at(0);
  // Waits until the node has seen the close, so that a state reported because of it has had time
  // to be recorded before the history is compared.
  ASSERT_TRUE(s.node.server().WaitFor([&] { return conn->IsClosed(); }));
  EXPECT_EQ(States(*s.notic), (std::vector<int64_t>{CHANNEL_STATE_PLAYING}));
  // The test still holds the object, which stays valid after deletion; its sends just fail.
  EXPECT_EQ(s.channel->SendDummyReq(), -1);
}

// ---- send operations ----

TEST(ChannelSend, EveryOperationReachesTheNode) {
  Session s;
  ASSERT_TRUE(s.Play());
  // Done after authentication, so the later checks for sid-2 show that each of these requests
  // takes the current string and not the one the session started with.
  s.channel->UpdateAuthString("sid-2");
  const int xs[] = {10, 20}, ys[] = {30, 40};
  // A table row: the call to make, the message type it must produce, and a check of the decoded
  // fields. The name appears in failure messages only.
  struct Case {
    const char* what;
    std::function<int(IChannelInterface&)> call;
    uint32_t type;
    std::function<void(const NodeMessage&)> check;
  };
  std::vector<Case> cases = {
      {"key", [](auto& c) { return c.SendInKeyReq(false, 24); }, kKeyboardReq,
       [](auto& m) { EXPECT_EQ(m.I("key"), 24); EXPECT_EQ(m.I("down"), 0); }},
      {"touch", [&](auto& c) { return c.SendInTouchReq(1, xs, ys, 2); }, kTouchReq,
       [](auto& m) {
         EXPECT_EQ(m.I("action"), 1);
         // The coordinates go in as two arrays and are paired by index: x 10, 20 and y 30, 40
         // become the points (10, 30) and (20, 40).
         EXPECT_EQ(m.points, (std::vector<std::pair<int, int>>{{10, 30}, {20, 40}}));
       }},
      {"mouse", [](auto& c) { return c.SendInMouseReq(2, true); }, kMouseReq,
       [](auto& m) { EXPECT_EQ(m.I("button"), 2); EXPECT_EQ(m.I("down"), 1); }},
      {"wheel", [](auto& c) { return c.SendInMouseWheelReq(-120); }, kMouseWheelReq,
       [](auto& m) { EXPECT_EQ(m.I("delta"), -120); }},
      {"move", [](auto& c) { return c.SendInMouseMoveReq(-5, 600); }, kMouseMoveReq,
       [](auto& m) { EXPECT_EQ(m.I("x"), -5); EXPECT_EQ(m.I("y"), 600); }},
      {"location", [](auto& c) { return c.SendInLocationReq(1, 2, 3, 4, 5, 6, 7, 8); }, kLocationReq,
       [](auto& m) { EXPECT_EQ(m.F("value1"), 1.0); EXPECT_EQ(m.F("value8"), 8.0); }},
      {"sensor", [](auto& c) { return c.SendInSensorReq(3, 0.5f, -1.0f, 9.75f); }, kSensorReq,
       [](auto& m) {
         EXPECT_EQ(m.I("type"), 3);
         // Values such as 0.5 and 9.75 have an exact binary form, so they compare equal after the
         // trip through float.
         EXPECT_EQ(m.F("value1"), 0.5);
         EXPECT_EQ(m.F("value3"), 9.75);
       }},
      {"msgtrans", [](auto& c) { return c.SendMsgTransReq("svc", "{}"); }, kMsgTransReq,
       [](auto& m) {
         EXPECT_EQ(m.S("service"), "svc");
         EXPECT_EQ(m.S("msg"), "{}");
         EXPECT_EQ(m.S("sessionId"), "sid-2");
         EXPECT_EQ(uint64_t(m.I("timestamp")), kT0);
       }},
      {"copy", [](auto& c) { return c.SendCopyStringReq("clip"); }, kCopyStringReq,
       [](auto& m) { EXPECT_EQ(m.S("text"), "clip"); }},
      {"input", [](auto& c) { return c.SendInputStringReq("typed"); }, kInputStringReq,
       [](auto& m) { EXPECT_EQ(m.S("text"), "typed"); }},
      {"msgtransres", [](auto& c) { return c.SendMsgTransRes("svc", 4); }, kMsgTransRes,
       [](auto& m) {
         EXPECT_EQ(m.I("code"), 4);
         EXPECT_EQ(m.S("service"), "svc");
         EXPECT_TRUE(m.HasText("msg"));
         EXPECT_EQ(m.S("sessionId"), "sid-2");
       }},
      {"playcontrol", [](auto& c) { return c.SendPlayControlReq(false, true); }, kPlayControlReq,
       [](auto& m) {
         EXPECT_EQ(m.I("playVideo"), 0);
         EXPECT_EQ(m.I("playAudio"), 1);
         EXPECT_EQ(m.S("sessionId"), "sid-2");
       }},
      {"videoparam", [](auto& c) { return c.SendSetVideoParamReq(24, 1000, 640, 360); }, kSetVideoParamReq,
       [](auto& m) {
         EXPECT_EQ(m.I("fps"), 24);
         EXPECT_EQ(m.I("bitrate"), 1000);
         EXPECT_EQ(m.I("width"), 640);
         EXPECT_EQ(m.I("height"), 360);
       }},
      {"michead", [](auto& c) { return c.SendInMicParamReq(1, 48000, 2); }, kMicHeadReq,
       [](auto& m) { EXPECT_EQ(m.I("format"), 1); EXPECT_EQ(m.I("samplerate"), 48000); EXPECT_EQ(m.I("value"), 2); }},
      {"micdata", [](auto& c) { return c.SendInMicDataReq("pcm!", 4); }, kMicData,
       [](auto& m) { EXPECT_EQ(m.bytes, "pcm!"); }},
      {"camhead", [](auto& c) { return c.SendInCameraParamReq(264, 640, 480, "sps", 3); }, kCameraHeadReq,
       [](auto& m) { EXPECT_EQ(m.I("value1"), 264); EXPECT_EQ(m.I("value3"), 480); EXPECT_EQ(m.bytes, "sps"); }},
      {"camdata", [](auto& c) { return c.SendInCameraDataReq("\0\0\0\1", 4); }, kCameraData,
       [](auto& m) { EXPECT_EQ(m.bytes, std::string("\0\0\0\1", 4)); }},
      {"inputmode", [](auto& c) { return c.SendInputModeReq(2); }, kInputModeReq,
       [](auto& m) { EXPECT_EQ(m.I("inputMode"), 2); EXPECT_EQ(m.S("sessionId"), "sid-2"); }},
      {"dummy", [](auto& c) { return c.SendDummyReq(); }, kDummy,
       [](auto& m) { EXPECT_EQ(m.payload, "1"); }},
      {"answer", [](auto& c) { return c.SendWRAnswerReq("v=0"); }, kAnswerReq,
       [](auto& m) { EXPECT_EQ(m.S("answer"), "v=0"); EXPECT_EQ(m.S("sessionId"), "sid-2"); }},
      {"candidate", [](auto& c) { return c.SendWRCandidateReq(1, "audio", "cand"); }, kCandidateReq,
       [](auto& m) {
         EXPECT_EQ(m.S("candidate"), "cand");
         EXPECT_EQ(m.S("mid"), "audio");
         EXPECT_EQ(m.I("mlineindex"), 1);
       }},
      {"rotation", [](auto& c) { return c.SendSetRotationReq(1, 2); }, kSetRotationReq,
       [](auto& m) { EXPECT_EQ(m.I("rotation"), 1); EXPECT_EQ(m.I("value"), 2); }},
  };
  for (auto& k : cases) {
    // Counted before each call, because a type may have been sent already. The rows run one at a
    // time, so the newest message of the type is the one just sent.
    size_t before = s.node.Count(k.type);
    ASSERT_EQ(k.call(*s.channel), 0) << k.what;
    ASSERT_TRUE(s.node.WaitForCount(k.type, before + 1)) << k.what;
    auto got = s.node.Received(k.type).back();
    EXPECT_TRUE(got.valid) << k.what;
    k.check(got);
  }
  // A whole frame of the caller's, behind the head room.
  auto raw = std::make_shared<std::vector<uint8_t>>(IChannelProtoInterface::GetSendDataBuffHeadLen() + 9);
  // The buffer is the head room plus nine bytes of frame. The frame is packed at offset 16, right
  // behind the head room, which the caller leaves unfilled.
  IChannelProtoInterface::PackDummy(reinterpret_cast<char*>(raw->data() + 16), 9);
  size_t dummies = s.node.Count(kDummy);
  EXPECT_EQ(s.channel->SendData(raw, true), 0);
  EXPECT_TRUE(s.node.WaitForCount(kDummy, dummies + 1));
}

TEST(ChannelSend, RefusalsAndLimitsOfInput) {
  Session s;
  ASSERT_TRUE(s.Play());
  IChannelInterface& c = *s.channel;
  EXPECT_EQ(c.SendMsgTransReq(nullptr, "x"), -1);
  EXPECT_EQ(c.SendCopyStringReq(nullptr), -1);
  EXPECT_EQ(c.SendWRAnswerReq(nullptr), -1);
  EXPECT_EQ(c.SendWRCandidateReq(0, "m", nullptr), -1);
  EXPECT_EQ(c.SendInCameraParamReq(1, 2, 3, "x", -1), -1);
  // Sizes a 32-bit length field cannot carry are refused before any byte is read.
  char one = 1;
  // Cut to 32 bits this size would become 1, which even matches the one-byte buffer. The check
  // therefore has to be made on the full size_t.
  EXPECT_EQ(c.SendInMicDataReq(&one, (size_t{1} << 32) + 1), -1);
  EXPECT_EQ(c.SendInCameraDataReq(&one, size_t{UINT32_MAX}), -1);
  // The text limit is inclusive: 1048576 characters are sent, one more is refused.
  std::string limit(1048576, 'a');
  EXPECT_EQ(c.SendInputStringReq(limit.c_str()), 0);
  EXPECT_EQ(c.SendInputStringReq((limit + "a").c_str()), -1);
  EXPECT_EQ(c.SendCopyStringReq((limit + "a").c_str()), -1);
  // Once the barrier has passed, an oversized text that had been queued by mistake would have
  // arrived too, which makes the count of one meaningful.
  ASSERT_TRUE(s.Barrier());
  auto texts = s.node.Received(kInputStringReq);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].S("text").size(), 1048576u);
}

TEST(ChannelSend, TouchPointsAndMoveLimit) {
  Session s;
  ASSERT_TRUE(s.Play());
  IChannelInterface& c = *s.channel;
  int xs[9], ys[9];
  // Each point carries its own index as x and y, so the last point received tells where the list
  // was cut: (7, 7) is the eighth.
  for (int i = 0; i < 9; ++i) xs[i] = ys[i] = i;

  EXPECT_EQ(c.SendInTouchReq(1, xs, ys, 9), 0);         // cut to eight
  EXPECT_EQ(c.SendInTouchReq(1, nullptr, nullptr, 0), 0);  // no points, action 1: sent
  // Without points, action 1 is sent while 0 and 2 are refused, so an empty list is judged
  // together with its action.
  EXPECT_EQ(c.SendInTouchReq(2, nullptr, nullptr, 0), -1);
  EXPECT_EQ(c.SendInTouchReq(0, nullptr, nullptr, 0), -1);
  EXPECT_EQ(c.SendInTouchReq(2, xs, ys, 1), 0);   // move at T: sent
  s.clock.Advance(19);
  // Returns 0 although nothing is sent; a caller cannot tell a dropped move from a sent one.
  EXPECT_EQ(c.SendInTouchReq(2, xs, ys, 1), 0);   // 19 ms later: dropped
  EXPECT_EQ(c.SendInTouchReq(1, xs, ys, 1), 0);   // other actions are never limited
  s.clock.Advance(1);
  // The interval runs from the last move that was sent, 19 + 1 = 20 ms ago. If the dropped move
  // counted, only 1 ms would have passed and this one would be dropped too.
  EXPECT_EQ(c.SendInTouchReq(2, xs, ys, 1), 0);   // 20 ms after the last sent move
  ASSERT_TRUE(s.Barrier());

  auto touches = s.node.Received(kTouchReq);
  // The cut list, the empty one, the first move, the action in between and the last move make
  // five; the refused calls and the dropped move are missing.
  ASSERT_EQ(touches.size(), 5u);
  EXPECT_EQ(touches[0].points.size(), 8u);
  EXPECT_EQ(touches[0].points.back(), std::make_pair(7, 7));
  EXPECT_TRUE(touches[1].points.empty());
  EXPECT_EQ(touches[2].I("action"), 2);
  EXPECT_EQ(touches[3].I("action"), 1);
  EXPECT_EQ(touches[4].I("action"), 2);
}

// A request made too soon is kept and reported as success; an echo handled later sends it. The
// clock stands still between the steps, so real time spent waiting does not affect the limit.
TEST(ChannelSend, PlayControlAndVideoParametersAtMostOncePerSecond) {
  Session s;
  ASSERT_TRUE(s.Play());
  IChannelInterface& c = *s.channel;
  EXPECT_EQ(c.SendPlayControlReq(true, false), 0);   // T: sent
  EXPECT_EQ(c.SendSetVideoParamReq(24, 1000, 640, 360), 0);
  s.clock.Advance(300);
  EXPECT_EQ(c.SendPlayControlReq(false, false), 0);  // kept
  EXPECT_EQ(c.SendSetVideoParamReq(24, 1000, 640, 360), 0);  // kept, though unchanged
  s.clock.Advance(200);
  // Only the latest pair is kept, so the one from 200 ms earlier is never sent.
  EXPECT_EQ(c.SendPlayControlReq(true, true), 0);    // replaces the kept pair
  ASSERT_TRUE(s.Barrier());
  // The barrier has passed, so a count of one proves that the later requests were held back and
  // are not merely on their way.
  EXPECT_EQ(s.node.Count(kPlayControlReq), 1u);
  EXPECT_EQ(s.node.Count(kSetVideoParamReq), 1u);

  // The first echo more than a second after the first send flushes both.
  s.clock.Advance(501);
  ASSERT_TRUE(s.node.WaitForCount(kPlayControlReq, 2, 30s));
  ASSERT_TRUE(s.node.WaitForCount(kSetVideoParamReq, 2, 30s));
  auto pc = s.node.Received(kPlayControlReq);
  EXPECT_EQ(pc[0].I("playVideo"), 1);
  EXPECT_EQ(pc[0].I("playAudio"), 0);
  // The second message carries true, true, the replacement, and not the false, false that was kept
  // first.
  EXPECT_EQ(pc[1].I("playVideo"), 1);
  EXPECT_EQ(pc[1].I("playAudio"), 1);
  EXPECT_EQ(s.node.Received(kSetVideoParamReq)[1].I("fps"), 24);

  // The pair sent last is not sent again.
  s.clock.Advance(2000);
  EXPECT_EQ(c.SendPlayControlReq(true, true), 0);
  ASSERT_TRUE(s.Barrier());
  EXPECT_EQ(s.node.Count(kPlayControlReq), 2u);
}

TEST(ChannelSend, EveryOperationFailsBeforeTheWebSocketIsConnected) {
  Session s;
  ASSERT_TRUE(s.Start());
  // Set before Add, so the channel exists but has no connection to send on.
  s.node.SetAcceptConnections(false);
  s.channel = s.Add();
  ASSERT_NE(s.channel, nullptr);
  IChannelInterface& c = *s.channel;
  const int xs[] = {1}, ys[] = {1};
  std::vector<std::function<int()>> ops = {
      [&] { return c.SendInKeyReq(true, 1); },
      [&] { return c.SendInTouchReq(1, xs, ys, 1); },
      [&] { return c.SendInMouseReq(1, true); },
      [&] { return c.SendInMouseWheelReq(1); },
      [&] { return c.SendInMouseMoveReq(1, 1); },
      [&] { return c.SendInLocationReq(1, 1, 1, 1, 1, 1, 1, 1); },
      [&] { return c.SendInSensorReq(1, 1, 1, 1); },
      [&] { return c.SendMsgTransReq("s", "m"); },
      [&] { return c.SendCopyStringReq("t"); },
      [&] { return c.SendInputStringReq("t"); },
      [&] { return c.SendMsgTransRes("s", 0); },
      [&] { return c.SendPlayControlReq(false, false); },
      [&] { return c.SendSetVideoParamReq(1, 1, 1, 1); },
      [&] { return c.SendInMicParamReq(1, 1, 1); },
      [&] { return c.SendInMicDataReq("x", 1); },
      [&] { return c.SendInCameraParamReq(1, 1, 1, "x", 1); },
      [&] { return c.SendInCameraDataReq("x", 1); },
      [&] { return c.SendSetRotationReq(1, 1); },
      [&] { return c.SendInputModeReq(1); },
      [&] { return c.SendDummyReq(); },
      [&] { return c.SendWRAnswerReq("a"); },
      [&] { return c.SendWRCandidateReq(0, "m", "c"); },
  };
  for (size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(ops[i](), -1) << "operation " << i;
}

// ---- manager ----

TEST(ChannelManager, StartChecksTheConnectTimeout) {
  // The timeout range includes both ends, 1000 and 30000. A refused Start leaves the manager
  // unstarted, so the next valid call succeeds, and after Stop it can be started again.
  auto m = std::make_shared<CChannelManager>();
  EXPECT_EQ(m->Start(10, 999), -1);
  EXPECT_EQ(m->Start(10, 30001), -1);
  EXPECT_EQ(m->Start(10, 1000), 0);
  EXPECT_EQ(m->Start(10, 5000), -1) << "already started";
  m->Stop();
  EXPECT_EQ(m->Start(10, 30000), 0);
  m->Stop();
  m->Stop();
  EXPECT_EQ(m->AddChannelInterface("u", "ws://127.0.0.1:1/", nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr),
            nullptr);
}

TEST(ChannelManager, RefusesRecordsOutOfRange) {
  Session s;
  ASSERT_TRUE(s.Start());
  struct Case {
    const char* what;
    std::function<void(Session&)> change;
    bool accepted;
  };
  // The first two rows sit on the limits and must pass; the numeric rows after them step just
  // outside. That gives 100 to 4096 for width and height, 0 to 60 fps, 8000 to 384000 for the
  // sample rate, 1 to 16 channels and 1000 to 60000 ms for the interval.
  std::vector<Case> cases = {
      {"edges", [](Session& x) {
         x.video.width = 4096; x.video.height = 100; x.video.fps = 60;
         x.audio.sampleRate = 384000; x.audio.channels = 16; x.reconnect.reconnectInterval = 60000;
       }, true},
      {"other edges", [](Session& x) {
         x.video.width = 100; x.video.height = 4096; x.video.fps = 0;
         x.audio.sampleRate = 8000; x.audio.channels = 1; x.reconnect.reconnectInterval = 1000;
       }, true},
      {"width 4097", [](Session& x) { x.video.width = 4097; }, false},
      {"width 99", [](Session& x) { x.video.width = 99; }, false},
      {"height 4097", [](Session& x) { x.video.height = 4097; }, false},
      {"fps 61", [](Session& x) { x.video.fps = 61; }, false},
      {"rate 7999", [](Session& x) { x.audio.sampleRate = 7999; }, false},
      {"rate 384001", [](Session& x) { x.audio.sampleRate = 384001; }, false},
      {"0 channels", [](Session& x) { x.audio.channels = 0; }, false},
      {"17 channels", [](Session& x) { x.audio.channels = 17; }, false},
      {"interval 999", [](Session& x) { x.reconnect.reconnectInterval = 999; }, false},
      {"interval 60001", [](Session& x) { x.reconnect.reconnectInterval = 60001; }, false},
      {"interval 0 without auto-reconnect", [](Session& x) {
         // The interval is checked even when automatic reconnection is off, so a caller must
         // always fill it in.
         x.reconnect.autoReconnect = false; x.reconnect.reconnectInterval = 0;
       }, false},
      {"empty session id", [](Session& x) { x.sys.sessionId[0] = 0; }, false},
      {"empty instance", [](Session& x) { x.sys.instanceNo[0] = 0; }, false},
  };
  uint64_t added = 0;
  for (auto& k : cases) {
    // Supplies default records for every row, so that a change made by one row does not carry over
    // into the next.
    Session fresh;  // records only; its node is never started
    s.sys = fresh.sys;
    s.video = fresh.video;
    s.audio = fresh.audio;
    s.reconnect = fresh.reconnect;
    k.change(s);
    auto ch = s.Add();
    EXPECT_EQ(ch != nullptr, k.accepted) << k.what;
    // Accepted channels stay registered, so the count must grow with each accepted row and stay
    // unchanged after a refused one.
    added += ch != nullptr;
    EXPECT_EQ(s.manager->GetChannelCount(), added) << k.what;
  }
  EXPECT_EQ(s.manager->AddChannelInterface("u", s.node.Url().c_str(), &s.sys, &s.video, &s.audio,
                                           &s.reconnect, nullptr, nullptr),
            nullptr)
      << "no callback";
}

TEST(ChannelManager, CountsAddsAndDeletes) {
  Session s;
  ASSERT_TRUE(s.Start());
  auto a = s.Add();
  auto b = s.Add();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(s.manager->GetChannelCount(), 2u);
  // A connection is initialised once.
  auto* control = dynamic_cast<CChannelControl*>(a.get());
  ASSERT_NE(control, nullptr);
  // The arguments are valid, so the refusal is due to the Init already done when the channel was
  // added.
  EXPECT_EQ(control->Init("u", s.node.Url("").c_str(), &s.sys, &s.video, &s.audio, &s.reconnect,
                          s.notic, nullptr),
            -1);
  s.manager->DelChannelInterface(a);
  EXPECT_EQ(s.manager->GetChannelCount(), 1u);
  // Stop also removes channels nobody deleted. The test still owns b, so the object remains usable
  // but its send fails.
  s.manager->Stop();
  EXPECT_EQ(s.manager->GetChannelCount(), 0u);
  EXPECT_EQ(b->SendDummyReq(), -1);
}

TEST(ChannelManager, HoldsNoMoreConnectionsThanItsLimit) {
  Session s;
  ASSERT_TRUE(s.node.Start());
  // Started directly because Session::Start uses a fixed limit of ten.
  ASSERT_EQ(s.manager->Start(2, 5000), 0);
  auto a = s.Add();
  auto b = s.Add();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(s.Add(), nullptr) << "a third connection";
  EXPECT_EQ(s.manager->GetChannelCount(), 2u);
  // Both must have reached the node before one is deleted; otherwise a might never connect and the
  // total below would not be three.
  ASSERT_TRUE(s.node.WaitForConnections(2));
  // A deleted connection frees its place.
  s.manager->DelChannelInterface(a);
  auto c = s.Add();
  ASSERT_TRUE(c);
  ASSERT_TRUE(s.node.WaitForConnections(3));
  // The node counts connections made over its lifetime, including the deleted one: a, b and c.
  EXPECT_EQ(s.node.ConnectionCount(), 3u) << "the refused one never connected";
  EXPECT_EQ(s.Add(), nullptr);
}

// In a child process: the descriptor limit is lowered to the descriptors
// already open, then raised again.
TEST(ChannelManager, RefusesAConnectionWhenNoDescriptorIsLeft) {
  // This style runs the test afresh in the child process instead of continuing from a plain fork,
  // which matters as the test program may have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Passes only if the child exits with 0 and prints "held". On failure the child prints the
  // reason instead, which then shows in the test output.
  EXPECT_EXIT(
      {
        Session s;
        const char* fault = nullptr;
        rlimit before{};
        if (!s.Start() || ::getrlimit(RLIMIT_NOFILE, &before) != 0) {
          fault = "no start";
        } else {
          // Descriptors are handed out lowest first: every one below this is open.
          const int lowest_free = ::dup(2);
          ::close(lowest_free);
          rlimit full = before;
          // A new descriptor must be below the soft limit. If 0 to 11 are open, the lowest free
          // one is 12, and a limit of 12 leaves none to hand out while the open ones keep working.
          // The hard limit is untouched, so the soft one can be raised again.
          full.rlim_cur = static_cast<rlim_t>(lowest_free);
          ::setrlimit(RLIMIT_NOFILE, &full);
          auto refused = s.Add();
          ::setrlimit(RLIMIT_NOFILE, &before);
          // The chain stops at the first fault, and its conditions do the work: the refused
          // channel must not be counted, then a second Add has to succeed and reach the playing
          // state with a single connection at the node.
          if (refused) fault = "added without a descriptor";
          else if (s.manager->GetChannelCount() != 0) fault = "refused one counted";
          else if (!(s.channel = s.Add())) fault = "not added once descriptors were back";
          else if (!WaitStates(*s.notic, {CHANNEL_STATE_PLAYING})) fault = "not playing";
          else if (s.node.ConnectionCount() != 1) fault = "the refused one connected";
        }
        std::fprintf(stderr, "%s\n", fault ? fault : "held");
        std::fflush(stderr);
        std::_Exit(fault ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "held");
}

}  // namespace
