// Many sessions in one process: the sizing of the control-channel manager by
// the descriptor limit, a whole card wall of sessions against the fakes, and
// the session that no longer fits (in a child process with a lowered limit).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "sdk/kd_data_interface/tests/test_support.h"
#include "testing/fake_node/fake_node.h"
#include "testing/fake_platform/fake_platform.h"

namespace {

using namespace kdtest;
using namespace kd_data_interface;
using vxtest::FakeNode;
using vxtest::FakePlatform;

const ::testing::Environment* const kTrust =
    ::testing::AddGlobalTestEnvironment(new kdtest::TrustTestCa);

constexpr uint64_t kNoLimit = RLIM_INFINITY;

TEST(DataWall, ManagerSizeFollowsTheDescriptorLimit) {
  // 256 descriptors stay with the rest of the process, 8 go to each session,
  // at most 256 sessions, at least one.
  const struct {
    uint64_t limit;
    unsigned channels;
  } sizes[] = {
      {0, 1},       {64, 1},      {264, 1},      {272, 2},      {280, 3},
      {1024, 96},   {1280, 128},  {2303, 255},   {2304, 256},   {1048576, 256},
      {kNoLimit, 256},
  };
  for (const auto& c : sizes) EXPECT_EQ(ControlChannelLimit(c.limit), c.channels) << c.limit;

  // The wall wants 256 + 256 * 8 = 2304: raised that far when the hard limit
  // allows, to the hard limit otherwise, never lowered.
  const struct {
    uint64_t soft, hard, wanted;
  } raises[] = {
      {1024, 524288, 2304},   {1024, kNoLimit, 2304}, {64, 280, 280},
      {1024, 1024, 1024},     {4096, 8192, 4096},     {kNoLimit, kNoLimit, kNoLimit},
  };
  for (const auto& c : raises)
    EXPECT_EQ(WantedDescriptorLimit(c.soft, c.hard), c.wanted) << c.soft << "/" << c.hard;
}

FakeNode::Options WallNode(int width, int height, int fps) {
  FakeNode::Options o;
  o.codecs = "264";
  streams::VideoSpec v;
  v.width = width;
  v.height = height;
  v.fps = fps;
  v.frames = fps;
  v.gop = fps;
  o.video = v;
  o.max_stream_ms = 30000;
  o.stream_every_connection = true;
  return o;
}

// Sessions of one world; every session ends before the world does.
struct Wall {
  TestWorld world;
  FakePlatform platform;
  KdDataSystemParam sys;
  std::vector<std::shared_ptr<RecordingOwner>> owners;
  std::vector<std::shared_ptr<CKDDataControl>> sessions;

  Wall() {
    sys.useWss = false;
    sys.reconnectInterval = 1000;
  }
  ~Wall() {
    for (auto& s : sessions) s->UnInit();
  }
  // Starts a session of its own pad (its own phone-connect) on `node`.
  // false when Init or Start refused.
  bool Open(const std::string& pad, FakeNode& node, int width, int height, int fps) {
    platform.SetStreamAddress("127.0.0.1", node.port());
    KdVideoParam video;
    video.width = width;
    video.height = height;
    video.fps = fps;
    video.bitrate = 300;
    auto owner = std::make_shared<RecordingOwner>();
    auto d = std::dynamic_pointer_cast<CKDDataControl>(
        IKDInternalDataInterface::CreateInternalDataInterface());
    if (!d || d->Init("wall-user", platform.access_key().c_str(), platform.secret_key().c_str(),
                      pad.c_str(), 0, owner, &video, &sys, 0, platform.BaseUrl().c_str()) != 0)
      return false;
    owners.push_back(owner);
    sessions.push_back(d);
    if (d->Start() != 0) return false;
    // The phone-connect names the node set above: wait for it before the
    // next session names another. Forty starts in one process under the
    // sanitizers on a busy machine: the limit is generous.
    return owner->WaitCount("OnIspChangeNotic", 1, std::chrono::seconds(60));
  }
};

TEST(DataWall, FortySessionsInOneProcessAllDeliverFrames) {
  FakeNode large(WallNode(176, 320, 10)), previews(WallNode(112, 200, 5));
  Wall wall;
  ASSERT_TRUE(wall.platform.Start());
  ASSERT_TRUE(large.Start());
  ASSERT_TRUE(previews.Start());
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(wall.Open("wall-large-" + std::to_string(i), large, 360, 640, 10)) << i;
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(wall.Open("wall-preview-" + std::to_string(i), previews, 144, 256, 5)) << i;

  for (size_t i = 0; i < wall.owners.size(); ++i) {
    EXPECT_TRUE(wall.owners[i]->WaitVideo(3, 20s)) << "session " << i << " delivered "
                                                   << wall.owners[i]->video_count.load();
    EXPECT_EQ(wall.owners[i]->ErrorCount(KD_DATA_WS_INIT_FAILED), 0) << i;
    EXPECT_EQ(wall.owners[i]->ErrorCount(KD_DATA_WS_DISCONNECT), 0) << i;
  }
  EXPECT_EQ(large.ConnectionCount(), 32u);
  EXPECT_EQ(previews.ConnectionCount(), 8u);
}

// Runs in a child process whose hard descriptor limit is 280: the manager is
// sized for 3 sessions, so of four sessions the fourth does not fit. Returns
// what went wrong, "" when everything held.
std::string FourthSessionDoesNotFit() {
  // A soft limit below the hard one: the first session start raises it.
  rlimit lowered{64, 280};
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return "setrlimit failed";
  FakeNode node(WallNode(112, 200, 10));
  Wall wall;
  if (!wall.platform.Start() || !node.Start()) return "the fakes did not start";
  for (int i = 0; i < 3; ++i) {
    if (!wall.Open("fit-" + std::to_string(i), node, 144, 256, 10))
      return "session " + std::to_string(i) + " did not start";
    if (!wall.owners[i]->WaitVideo(3, 10s)) return "session " + std::to_string(i) + " no frames";
  }
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  if (now.rlim_cur != 280) return "soft limit " + std::to_string(now.rlim_cur) + ", not raised to 280";

  if (!wall.Open("no-fit", node, 144, 256, 10)) return "the fourth session was not taken";
  auto& refused = *wall.owners[3];
  if (!refused.WaitError(KD_DATA_WS_INIT_FAILED, 5s)) return "no error notice for the fourth";
  for (auto& e : refused.Events("OnError"))
    if (e.n[0] == KD_DATA_WS_INIT_FAILED && e.s[0] != "web socket init failed")
      return "error text " + e.s[0];

  // The others keep playing for longer than a reconnect interval, and the
  // fourth neither connects nor tries again meanwhile.
  for (int i = 0; i < 3; ++i) {
    const int before = wall.owners[i]->video_count.load();
    if (!wall.owners[i]->WaitVideo(before + 15, 10s))
      return "session " + std::to_string(i) + " stopped playing";
  }
  std::ostringstream errors;
  for (auto& e : refused.Events("OnError")) errors << e.n[0] << " ";
  if (errors.str() != std::to_string(KD_DATA_WS_INIT_FAILED) + " ")
    return "the fourth reported " + errors.str();
  if (refused.video_count.load() != 0) return "the fourth delivered frames";
  if (node.ConnectionCount() != 3) return std::to_string(node.ConnectionCount()) + " connections";
  return "";
}

TEST(DataWall, SessionBeyondTheDescriptorLimitFailsWithTheErrorNotice) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string fault = FourthSessionDoesNotFit();
        std::fprintf(stderr, "%s\n", fault.empty() ? "held" : fault.c_str());
        std::fflush(stderr);
        std::_Exit(fault.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "held");
}

}  // namespace
