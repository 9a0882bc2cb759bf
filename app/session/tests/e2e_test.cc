// PadControl over the real session facade, against the fake platform
// (signed HTTPS) and fake phone nodes (wss, x264 streams) on loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/core/app_config.h"
#include "app/core/storage_manager.h"
#include "app/core/thread_ids.h"
#include "app/core/user_manager.h"
#include "app/session/pad_control.h"
#include "app/session/tests/session_test_env.h"
#include "platform/kit/ui/control.h"
#include "sdk/channel_interface/frame.h"
#include "testing/fake_node/fake_node.h"
#include "testing/fake_service/fake_service.h"
#include "testing/fake_platform/fake_platform.h"
#include "testing/session_doubles/session_doubles.h"
#include "testing/streams/streams.h"
#include "testing/test_ca/test_ca.h"

namespace {

using vxtest::RecordingCard;
using vxtest::RecordingPadForm;
using vxtest::RecordingSink;

// A card's display box: a control that takes frames.
struct SinkBox : ui::Control, RecordingSink {};

constexpr int kW = 240, kH = 320, kFrames = 30;

class SessionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // HTTPS and WSS trust the test CA.
    setenv("VANTORIX_CA_FILE", vxtest::GetTestCa().ca_file.c_str(), 1);
    ASSERT_TRUE(platform.Start());
    setenv("VANTORIX_SDK_URL", platform.BaseUrl().c_str(), 1);
    setenv("VANTORIX_STATS_URL", platform.BaseUrl().c_str(), 1);  // the SDK's statistics, too
    node = startNode();
    ASSERT_TRUE(node);
    platform.SetStreamAddress("127.0.0.1", node->port());
    StorageManager::getInstance().setIntegerForKey("setting_cloud_keyboard", 0);
  }
  void TearDown() override { unsetenv("VANTORIX_SDK_URL"); }

  static std::unique_ptr<vxtest::FakeNode> startNode() {
    vxtest::FakeNode::Options o;
    o.tls = true;
    streams::VideoSpec v;
    v.width = kW;
    v.height = kH;
    v.fps = 30;
    v.frames = kFrames;
    v.gop = kFrames;
    o.video = v;
    o.max_stream_ms = 60000;
    o.stream_every_connection = true;
    auto n = std::make_unique<vxtest::FakeNode>(o);
    if (!n->Start()) return nullptr;
    return n;
  }

  // A phone of its own pad code, so that no earlier run's cached session
  // applies.
  std::shared_ptr<PadInfo> makePad(int id) {
    auto pad = makePadInfo();
    pad->equipmentId = id;
    pad->padCode = "S33-" + std::to_string(getpid()) + "-" + std::to_string(id) + "-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    pad->status = 1;
    pad->cvmStatus = 101;
    pad->accessKey = platform.access_key();
    pad->accessSecretKey = platform.secret_key();
    return pad;
  }

  static void expectNodePicture(const RecordingSink& sink) {
    auto f = sink.last();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->getWidth(), uint32_t(kW));
    EXPECT_EQ(f->getHeight(), uint32_t(kH));
    EXPECT_EQ(f->getStride(), uint32_t(kW * 4));
    EXPECT_EQ(f->getRotation(), 0);
    EXPECT_LT(streams::NearestPictureDifference(f->getData(), f->getSize(), kW, kH, kFrames), 6.0);
  }

  // The play request of one connection of a node.
  static vxtest::NodeMessage playOf(vxtest::FakeNode& n, size_t index = 0) {
    auto plays = n.Received(channel_interface::kPlayReq);
    return plays.size() > index ? plays[index] : vxtest::NodeMessage{};
  }

  vxtest::FakePlatform platform;
  std::unique_ptr<vxtest::FakeNode> node;
};

TEST_F(SessionEndToEnd, PreviewFromACardThenLargeFlowInAWindow) {
  auto pad = makePad(31);
  auto control = std::make_shared<PadControl>(pad);
  RecordingCard card;
  SinkBox box;
  card.displayBox = &box;
  control->setPadCardItem(&card);
  control->start2();
  EXPECT_EQ(control->getStatus(), 1);
  ASSERT_TRUE(box.waitForFrames(5, std::chrono::seconds(30)));
  expectNodePicture(box);
  EXPECT_TRUE(control->isRunning());
  auto play = playOf(*node);
  EXPECT_EQ(std::vector<int64_t>({play.I("width"), play.I("height"), play.I("fps"), play.I("bitrate")}),
            std::vector<int64_t>({182, 323, 1, 1024}));
  EXPECT_GE(box.frames().back().thread, -1);
  control->stop2();
  EXPECT_FALSE(control->isRunning());

  // A phone window starts the large flow at the user's level.
  StorageManager::getInstance().setIntegerForKey("quality_level", 2);
  RecordingPadForm window;
  RecordingSink renderer;
  window.display = &renderer;
  control->setPadForm(&window);
  control->start();
  EXPECT_EQ(window.count("onStreamConnected"), 1u);
  ASSERT_TRUE(renderer.waitForFrames(5, std::chrono::seconds(30)));
  expectNodePicture(renderer);
  ASSERT_TRUE(node->WaitForCount(channel_interface::kPlayReq, 2));
  play = playOf(*node, 1);
  EXPECT_EQ(std::vector<int64_t>({play.I("width"), play.I("height"), play.I("fps"), play.I("bitrate")}),
            std::vector<int64_t>({360, 640, 15, 614400}));
  const size_t boxFrames = box.count();
  control->stop2();
  control->setPadForm(nullptr);
  control->setPadCardItem(nullptr);
  EXPECT_EQ(box.count(), boxFrames);  // the card got nothing of the window's stream
}

TEST_F(SessionEndToEnd, FortySessionsInOneProcessAllDeliverFrames) {
  // 32 phone windows and 8 card previews; the phones spread over four nodes
  // named per phone, each node streaming to all of its sessions.
  constexpr int kWindows = 32, kPreviews = 8, kNodes = 4;
  sessiontest::LogCapture log;
  std::vector<std::unique_ptr<vxtest::FakeNode>> nodes;
  for (int n = 0; n < kNodes; ++n) {
    nodes.push_back(startNode());
    ASSERT_TRUE(nodes.back());
  }
  struct Phone {
    std::shared_ptr<PadControl> control;
    RecordingPadForm window;
    RecordingSink renderer;
    RecordingCard card;
    SinkBox box;
  };
  std::vector<std::unique_ptr<Phone>> phones;
  for (int i = 0; i < kWindows + kPreviews; ++i) {
    auto pad = makePad(100 + i);
    platform.SetStreamAddress(pad->padCode, "127.0.0.1", nodes[size_t(i % kNodes)]->port());
    auto p = std::make_unique<Phone>();
    p->control = std::make_shared<PadControl>(pad);
    p->renderer.keep = 1;
    p->box.keep = 1;
    if (i < kWindows) {
      p->window.display = &p->renderer;
      p->control->setPadForm(&p->window);
      p->control->start();
    } else {
      p->card.displayBox = &p->box;
      p->control->setPadCardItem(&p->card);
      p->control->start2();
    }
    EXPECT_EQ(p->control->getStatus(), 1) << i;
    phones.push_back(std::move(p));
  }
  for (size_t i = 0; i < phones.size(); ++i) {
    RecordingSink& sink = i < kWindows ? static_cast<RecordingSink&>(phones[i]->renderer) : phones[i]->box;
    ASSERT_TRUE(sink.waitForFrames(3, std::chrono::seconds(60))) << "session " << i;
    expectNodePicture(sink);
  }
  // Previews are silent and keep running. The test machine's sound stand-in
  // opens one output at a time, so windows after the first may hear "Start
  // Audio Play failed" (60706001): they play on without sound. No other
  // error may come.
  for (size_t i = kWindows; i < phones.size(); ++i) EXPECT_TRUE(phones[i]->control->isRunning()) << i;
  for (const auto& line : log.matching("PadControl::OnError")) {
    EXPECT_TRUE(line.ends_with(" 0 success") ||
                line.ends_with(" 60706001 Start Audio Play failed: playing without sound"))
        << line;
  }
  for (auto& n : nodes) EXPECT_EQ(n->StreamingConnections(), size_t((kWindows + kPreviews) / kNodes));
  EXPECT_EQ(node->ConnectionCount(), 0u);  // every phone went to its own node
  for (auto& p : phones) p->control->stop2();
}

// ---------------------------------------------------------------- credential recovery

// The same phones with the service beside the platform: the platform refuses
// the keys (60102029) as often as a test says, then answers soundly; the
// service hands the phone's keys out again. Recovery runs on the program's
// numbered threads.
class RecoveryEndToEnd : public SessionEndToEnd {
 protected:
  static constexpr char kConnectPath[] = "/sdk/instance/phone-connect";
  static constexpr char kTokenPath[] = "/vantorix/api/padManage/getSecurityToken";

  void SetUp() override {
    SessionEndToEnd::SetUp();
    ASSERT_TRUE(service.Start());
    sessiontest::useService(service);  // the same test CA as the platform's
  }
  void TearDown() override {
    sessiontest::leaveService();
    SessionEndToEnd::TearDown();
  }

  // A card preview of a new phone whose connect requests are refused
  // `refusals` times.
  std::shared_ptr<PadControl> startRefused(int id, int refusals) {
    pad = makePad(id);
    service.SetPadKeys(pad->padCode, platform.access_key(), platform.secret_key());
    const vxtest::HttpReply refused(200, R"({"code":60102029,"msg":"access key expired","data":null})");
    platform.ScriptThenDefault(kConnectPath, std::vector<vxtest::HttpReply>(size_t(refusals), refused));
    auto control = std::make_shared<PadControl>(pad);
    card.displayBox = &box;
    control->setPadCardItem(&card);
    control->SendPlayControlReq(false, true);  // the card comes into view
    return control;
  }
  std::vector<vxtest::HttpRequestRecord> tokenRequests() {
    std::vector<vxtest::HttpRequestRecord> out;
    for (auto& r : service.Records())
      if (r.request.path == kTokenPath) {
        EXPECT_EQ(r.rejected, "");
        out.push_back(r.request);
      }
    return out;
  }
  // The first line holding each part, in the order given.
  static void expectInOrder(const sessiontest::LogCapture& log, const std::vector<std::string>& parts) {
    const auto lines = log.lines();
    size_t at = 0;
    for (const auto& part : parts) {
      while (at < lines.size() && lines[at].find(part) == std::string::npos) ++at;
      ASSERT_LT(at, lines.size()) << "missing or out of order: " << part;
      ++at;
    }
  }
  // Neither key of the platform (nor a text given) is written in clear into
  // any log.
  void expectNoSecretsInLogs(const sessiontest::LogCapture& log, const std::string& text = "") {
    std::vector<std::string> secrets = {platform.access_key(), platform.secret_key()};
    if (!text.empty()) secrets.push_back(text);
    for (const auto& line : log.lines())
      for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    // Every data folder of the test process (the SDK's log folder among them).
    const char* home = std::getenv("XDG_DATA_HOME");
    const std::filesystem::path data = home ? std::filesystem::path(home) : std::filesystem::path(AppConfig::getInstance().dataDir());
    std::error_code ec;
    size_t files = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(data, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const auto& file = it->path();
      if (!it->is_regular_file() || (file.extension() != ".log" && file.extension() != ".txt")) continue;
      std::ifstream in(file, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << file;
      ++files;
    }
    EXPECT_GT(files, 0u);  // the session library's own log at least
  }

  vxtest::FakeService service;
  std::shared_ptr<PadInfo> pad;
  RecordingCard card;
  SinkBox box;
};

TEST_F(RecoveryEndToEnd, KeysRefusedOnceAreFetchedAgainAndThePreviewPlays) {
  sessiontest::LogCapture log;
  auto control = startRefused(41, 1);
  ASSERT_TRUE(log.waitFor("stage=sdk-ready-after-rebuild", std::chrono::seconds(30)));
  ASSERT_TRUE(box.waitForFrames(3, std::chrono::seconds(30)));
  expectNodePicture(box);
  EXPECT_EQ(control->getRecoveryState(), 0);
  EXPECT_TRUE(control->isRunning());
  EXPECT_EQ(platform.RequestCount(kConnectPath), 2u);

  auto asked = tokenRequests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].body, "{\"expire\":3600,\"padList\":[\"" + pad->padCode + "\"],\"userId\":\"pc_10001\"}\n");

  const std::string code = "padCode=" + pad->padCode;
  expectInOrder(log, {"stage=sdk-start " + code + " flow=preview-small",
                      "stage=sdk-expired " + code,
                      "stage=stop-expired-session " + code,
                      "PadControl::stop2 " + code + " reason=credential-expired",
                      "batch stage=backend-request requestCount=1 uniquePadCount=1",
                      "batch stage=backend-response result=success requestCount=1 returnedCount=1",
                      "stage=backend-response " + code,
                      "stage=sdk-start " + code + " flow=preview-small",
                      "PadControl::OnPlayNotic->m_isRunning=true",
                      "stage=sdk-ready-after-rebuild " + code});
  EXPECT_TRUE(log.contains("sameAsSdkExpiredSession=true classification=backend-reissued-same-credential"));
  EXPECT_TRUE(log.contains("changedFromExpiredSession=false duplicateCallbacks=0 classification=sdk-accepted-rebuilt-session"));
  // The session is stopped 100 ms after the notice, on the video thread,
  // which also restarts it.
  EXPECT_GE(log.timeOf("stage=stop-expired-session") - log.timeOf("stage=sdk-expired " + code),
            std::chrono::milliseconds(100));
  auto asks = card.calls("getDisplayBox");
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[1].thread, kThreadVideo1 + 41 % 5);
  // The phone's clipboard is logged by its length only.
  const std::string copied = "copied-secret-text";
  ASSERT_TRUE(node->SendClipboard(copied));
  ASSERT_TRUE(log.waitFor("PadControl::OnClipboardNotic rClipboard length=18"));
  control->stop2();
  control->setPadCardItem(nullptr);
  expectNoSecretsInLogs(log, copied);
}

TEST_F(RecoveryEndToEnd, ASecondRefusalAfterTheRebuildStopsThePreviewForGood) {
  sessiontest::LogCapture log;
  auto control = startRefused(42, 2);
  ASSERT_TRUE(log.waitFor("reason=credential-rebuild-expired", std::chrono::seconds(30)));
  const std::string code = "padCode=" + pad->padCode;
  expectInOrder(log, {"stage=sdk-expired " + code,
                      "stage=stop-expired-session " + code,
                      "stage=backend-response " + code,
                      "stage=sdk-start " + code + " flow=preview-small",
                      "stage=sdk-expired-after-rebuild " + code,
                      "stage=stop-rejected-rebuild " + code,
                      "PadControl::stop2 " + code + " reason=credential-rebuild-expired"});
  EXPECT_TRUE(log.contains("changedFromOriginalExpired=false classification=sdk-expired-backend-reissued-same-credential "
                           "duplicateCallbacks=0 automaticRetry=false"));
  EXPECT_GE(log.timeOf("stage=stop-rejected-rebuild") - log.timeOf("stage=sdk-expired-after-rebuild"),
            std::chrono::milliseconds(100));
  EXPECT_EQ(control->getRecoveryState(), 3);
  EXPECT_FALSE(control->isRunning());
  EXPECT_EQ(control->getStatus(), 0);
  EXPECT_FALSE(log.contains("stage=sdk-ready-after-rebuild"));
  // Nothing starts it again: not the recovery, not the card's preview.
  control->start2();
  EXPECT_TRUE(log.contains("PadControl::start2 blocked by credential recovery state=3 " + code));
  EXPECT_EQ(platform.RequestCount(kConnectPath), 2u);
  EXPECT_EQ(tokenRequests().size(), 1u);
  EXPECT_EQ(box.count(), 0u);
  control->setPadCardItem(nullptr);
  expectNoSecretsInLogs(log);
}

}  // namespace
