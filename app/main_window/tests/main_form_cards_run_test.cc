// The card wall of the real program on a virtual screen of its own, against
// the loopback service, platform API and phone nodes: after sign-in the
// demo account's phones show as cards whose previews play the nodes'
// picture, and cards scrolled out of view have their streams paused.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/channel_interface/frame.h"
#include "testing/fake_node/fake_node.h"
#include "testing/fake_platform/fake_platform.h"
#include "testing/fake_service/fake_service.h"
#include "testing/program_runner/program_runner.h"
#include "testing/program_runner/sign_in_steps.h"
#include "testing/program_runner/signed_in_run.h"
#include "testing/program_runner/skin_points.h"
#include "testing/streams/streams.h"
#include "testing/sw_node/sw_node.h"

namespace {

using namespace std::chrono_literals;
using vxtest::FakeService;
using vxtest::ProgramRunner;

const std::string kRoot = VX_SOURCE_DIR "/resources/";
constexpr int kStreamWidth = 360;
constexpr int kStreamHeight = 640;
constexpr int kStreamFrames = 60;
constexpr int kMorePhones = 24;
// Big portrait cards on a 1920-pixel screen, and the room between them.
constexpr int kCardWidth = 180;
constexpr int kCardHeight = 368;
constexpr int kCardMargin = 10;
// The card's picture area: inside its 1-pixel border, above the 48 pixels
// of name and remaining time.
constexpr int kScreenHeight = kCardHeight - 2 - 48;

struct Region {
  int left, top, width, height;
};

// Pixels (0xRRGGBB) of a grid over the region, step pixels apart, all
// from one moment.
std::vector<uint32_t> Sample(ProgramRunner& run, unsigned long window, const Region& r, int step) {
  const std::vector<uint32_t> all = run.Pixels(window, r.left, r.top, r.width, r.height);
  std::vector<uint32_t> out;
  if (all.empty()) return out;
  for (int y = 0; y < r.height; y += step)
    for (int x = 0; x < r.width; x += step) out.push_back(all[static_cast<size_t>(y) * r.width + x]);
  return out;
}

// The smallest mean difference per colour byte between the sampled grid
// and the stream's pictures, each scaled to the region.
double NearestStreamPicture(const std::vector<uint32_t>& pixels, const Region& r, int step) {
  double best = 1e9;
  if (pixels.empty()) return best;
  for (int index = 0; index < kStreamFrames; ++index) {
    const std::vector<uint8_t> bgra = streams::PictureBgra(kStreamWidth, kStreamHeight, index);
    double sum = 0;
    size_t n = 0, k = 0;
    for (int y = 0; y < r.height; y += step) {
      for (int x = 0; x < r.width; x += step, ++k) {
        const int px = std::min(kStreamWidth - 1, (2 * x + 1) * kStreamWidth / (2 * r.width));
        const int py = std::min(kStreamHeight - 1, (2 * y + 1) * kStreamHeight / (2 * r.height));
        const uint8_t* p = &bgra[(static_cast<size_t>(py) * kStreamWidth + px) * 4];
        const uint32_t got = pixels[k];
        sum += std::abs(int(got & 0xFF) - p[0]) + std::abs(int((got >> 8) & 0xFF) - p[1]) +
               std::abs(int((got >> 16) & 0xFF) - p[2]);
        n += 3;
      }
    }
    best = std::min(best, sum / static_cast<double>(n));
  }
  return best;
}

// The demo account's wall with more running supplier-"5" phones, so the
// card list scrolls its first rows out of view; every supplier-"5" phone gets keys the platform
// takes.
Json::Value WallList(FakeService& service, const vxtest::FakePlatform& platform) {
  Json::Value list = FakeService::DemoPadList(FakeService::kDemoUserId);
  for (const std::string& code : FakeService::DemoPadCodes("5"))
    service.SetPadKeys(code, platform.access_key(), platform.secret_key());
  const Json::Value running = list[0]["userPads"][0];  // 3101, running
  Json::Value more(Json::objectValue);
  more["groupId"] = 3;
  more["groupName"] = "更多";
  more["defaultFlag"] = false;
  more["notEnoughFlag"] = false;
  more["userPads"] = Json::Value(Json::arrayValue);
  for (int i = 1; i <= kMorePhones; ++i) {
    Json::Value pad = running;
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "%02d", i);
    pad["equipmentId"] = 3200 + i;
    pad["padCode"] = std::string("AC332") + suffix;
    // After "云手机-运行" (3101) in name order.
    pad["padName"] = std::string("云手机-运行") + suffix;
    service.SetPadKeys(pad["padCode"].asString(), platform.access_key(), platform.secret_key());
    more["userPads"].append(pad);
  }
  more["groupPadCount"] = kMorePhones;
  list.append(more);
  return list;
}

TEST(CardWallRun, PreviewsPlayTheNodesPictureAndCardsOutOfViewPause) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  vxtest::FakePlatform platform;
  ASSERT_TRUE(platform.Start());
  vxtest::FakeNode::Options nodeOptions;
  streams::VideoSpec video;
  video.width = kStreamWidth;
  video.height = kStreamHeight;
  video.fps = 30;
  video.frames = kStreamFrames;
  video.gop = kStreamFrames;
  nodeOptions.video = video;
  nodeOptions.max_stream_ms = 180000;
  nodeOptions.stream_every_connection = true;
  nodeOptions.tls = true;
  vxtest::FakeNode node(nodeOptions);
  ASSERT_TRUE(node.Start());
  platform.SetStreamAddress("127.0.0.1", node.port());
  vxtest::ServiceWithSwNode fakes;
  ASSERT_TRUE(fakes.Start());
  FakeService& service = fakes.service;
  service.SetReply("/vantorix/api/userEquipment/list", FakeService::Ok(WallList(service, platform)));

  // The card list fills the cards page of "tabbox_result".
  vxtest::SkinRect tiles;
  ASSERT_TRUE(vxtest::ControlRect(kRoot, "vexa/main_form.xml", "tabbox_result", &tiles));
  // Cards in name order: 2101, 2102 (supplier "1"), 3102, 3103 (billing
  // stopped), 3104 (banned), 3101, then the others. The columns share the
  // list's width; each card sits in the middle of its cell.
  const int width = tiles.right - tiles.left;
  const int columns = std::max(1, (width - kCardWidth) / (kCardWidth + kCardMargin) + 1);
  ASSERT_GE(columns, 3);
  const int total = width - kCardMargin * (columns - 1);
  auto cardLeft = [&](int column) {
    int x = tiles.left;
    for (int j = 0; j < column; ++j) x += total / columns + (j < total % columns ? 1 : 0) + kCardMargin;
    const int cell = total / columns + (column < total % columns ? 1 : 0);
    return x + (cell - kCardWidth) / 2;
  };
  // The middle of the picture area of a card in the first row.
  auto screenOf = [&](int column) {
    return Region{cardLeft(column) + 1 + 20, tiles.top + 1 + 40, kCardWidth - 2 - 40, kScreenHeight - 80};
  };
  // Where the picture of the whole area maps: the same region in the
  // picture's coordinates (the area shows the whole 9:16 picture).
  auto pictureOf = [&](int column) {
    return Region{cardLeft(column) + 1, tiles.top + 1, kCardWidth - 2, kScreenHeight};
  };

  vxtest::OwnDisplay display;
  ASSERT_TRUE(display.Start(1920, 1080));
  vxtest::UseDisplay use(display.name());
  ProgramRunner run(VX_PROGRAM_PATH);
  run.SetEnv("VANTORIX_API_URL", service.BaseUrl());
  run.SetEnv("VANTORIX_H5_URL", service.BaseUrl());
  run.SetEnv("VANTORIX_CA_FILE", platform.ca_file());
  run.SetEnv("VANTORIX_SDK_URL", platform.BaseUrl());
  // Session statistics go to a loopback port where nothing listens, as they
  // fail at once where the statistics service cannot be reached: the wall
  // is what counts here.
  run.SetEnv("VANTORIX_STATS_URL", "https://127.0.0.1:" + std::to_string(vxtest::ClosedLoopbackPort()));
  ASSERT_TRUE(run.Start());
  unsigned long login = run.WaitForWindow("LoginForm", 30s);
  ASSERT_NE(login, 0u) << run.Output();
  ASSERT_TRUE(vxtest::SignInWithPassword(run, login, kRoot, FakeService::kDemoMobile, FakeService::kDemoPassword,
                                         false));
  unsigned long main = run.WaitForWindow("MainForm", 30s);
  ASSERT_NE(main, 0u) << run.ReadLog();
  ASSERT_TRUE(node.WaitForConnections(1, 60s)) << run.ReadLog();

  // The third card (3102, supplier "5"): its picture changes and is the
  // node's picture; the first (2101, supplier "1") moves too.
  const int step = 6;
  auto moving = [&](int column) {
    const Region r = screenOf(column);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<uint32_t> first = Sample(run, main, r, step);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);  // a few frames apart
      std::vector<uint32_t> next = Sample(run, main, r, step);
      const bool blank = std::all_of(next.begin(), next.end(), [&](uint32_t p) { return p == next.front(); });
      if (!blank && next != first) return true;
      first = std::move(next);
    }
    return false;
  };
  EXPECT_TRUE(moving(2)) << run.ReadLog();
  EXPECT_TRUE(moving(0)) << run.ReadLog();
  {
    // The best of the reads until one is close: a read may catch the box
    // while it draws the next picture over the last, which on a busy machine
    // can happen many times running.
    const Region whole = pictureOf(2);
    double difference = 1e9;
    const auto readsEnd = std::chrono::steady_clock::now() + 30s;
    for (int read = 0; difference >= 24.0 && (read < 5 || std::chrono::steady_clock::now() < readsEnd); ++read) {
      if (read > 0) std::this_thread::sleep_for(100ms);
      difference = std::min(difference, NearestStreamPicture(Sample(run, main, whole, step), whole, step));
    }
    std::printf("nearest picture difference %.2f\n", difference);
    EXPECT_LT(difference, 24.0);
    // Another card's picture area (a stopped phone's status page) is far
    // from it.
    const Region stopped = pictureOf(3);
    EXPECT_GT(NearestStreamPicture(Sample(run, main, stopped, step), stopped, step), 2 * difference + 10);
  }

  // Scrolled to the end, the first rows leave the view: their supplier-"5"
  // streams are paused at their node.
  const size_t playingBefore = node.StreamingConnections();
  ASSERT_GE(playingBefore, 1u);
  ASSERT_TRUE(run.Wheel(main, (tiles.left + tiles.right) / 2, (tiles.top + tiles.bottom) / 2, 40));
  EXPECT_TRUE(node.WaitFor(
      [](const std::vector<vxtest::NodeMessage>& messages) {
        return std::any_of(messages.begin(), messages.end(), [](const vxtest::NodeMessage& m) {
          return m.type == channel_interface::kPlayControlReq && m.I("playVideo") == 0;
        });
      },
      30s))
      << run.ReadLog();

  ASSERT_TRUE(vxtest::ExitThroughCloseBox(run, main, kRoot)) << run.ReadLog();
  ASSERT_TRUE(run.WaitForExit(30s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0) << "signal " << run.TermSignal() << "\n" << run.Output() << run.ReadLog();
}

// A supplier-"1" card in the landscape card layout: its preview box turns
// the phone's portrait picture a quarter counter-clockwise into the wide
// card, so the picture stands upright there instead of being squeezed in
// as it comes.
TEST(CardWallRun, LandscapeCardsShowTheSupplier1PreviewTurnedUpright) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  vxtest::ServiceWithSwNode fakes;
  ASSERT_TRUE(fakes.Start());
  vxtest::SwNode& sw = fakes.sw;
  FakeService& service = fakes.service;
  // The pictures it streams, for comparing.
  const vxtest::SwNode::Options swOptions = vxtest::ServiceWithSwNode::Lasting();
  // Only the demo account's supplier-"1" phones, in one group: 2101
  // (running, the first card in name order) and 2102.
  Json::Value list = FakeService::DemoPadList(FakeService::kDemoUserId);
  Json::Value pads(Json::arrayValue);
  for (const Json::Value& group : list)
    for (const Json::Value& pad : group["userPads"])
      if (pad["supplierType"].asString() == "1") pads.append(pad);
  ASSERT_EQ(pads.size(), 2u);
  ASSERT_EQ(pads[0]["equipmentId"].asInt(), 2101);
  list.resize(1);
  list[0]["userPads"] = pads;
  list[0]["groupPadCount"] = 2;
  service.SetReply("/vantorix/api/userEquipment/list", FakeService::Ok(list));

  // Landscape cards on a 1920-pixel screen: (1920 - 400) / 5 - 10 = 294
  // wide, 294 x 0.5625 + 48 = 213 high; the picture inside the 1-pixel
  // border above the 48 pixels of name and time: 292 x 163. The first
  // card sits in the middle of the first column's cell.
  vxtest::SkinRect tiles;
  ASSERT_TRUE(vxtest::ControlRect(kRoot, "vexa/main_form.xml", "tabbox_result", &tiles));
  const int cardWidth = 294, margin = 10;
  const int width = tiles.right - tiles.left;
  const int columns = std::max(1, (width - cardWidth) / (cardWidth + margin) + 1);
  const int total = width - margin * (columns - 1);
  const int cell = total / columns + (0 < total % columns ? 1 : 0);
  const Region picture{tiles.left + (cell - cardWidth) / 2 + 1, tiles.top + 1, cardWidth - 2, 163};

  vxtest::OwnDisplay display;
  ASSERT_TRUE(display.Start(1920, 1080));
  vxtest::UseDisplay use(display.name());
  ProgramRunner run(VX_PROGRAM_PATH);
  {
    // The layout the user chose last time.
    std::filesystem::create_directories(run.dataDir());
    std::ofstream settings(run.dataDir() + "UserDefault.xml");
    settings << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<userDefaultRoot>\n"
                "    <card_dirction>1</card_dirction>\n</userDefaultRoot>\n";
  }
  vxtest::PointAtService(run, service);
  run.SetEnv("VANTORIX_STATS_URL", "https://127.0.0.1:" + std::to_string(vxtest::ClosedLoopbackPort()));
  const unsigned long main = vxtest::StartSignedIn(run, kRoot);
  ASSERT_NE(main, 0u) << run.ReadLog();
  ASSERT_TRUE(sw.WaitFor([&] { return !sw.LoggedIn().empty() && sw.Stream(sw.LoggedIn().back()).units_sent > 0; },
                         60s))
      << run.ReadLog();
  const vxtest::SwNode::StreamState stream = sw.Stream(sw.LoggedIn().back());
  ASSERT_GT(stream.width, 0);
  ASSERT_LT(stream.width, stream.height);  // the phone's portrait picture

  // The smallest mean difference per colour byte between the card's
  // picture (inside an inset, away from the border) and the stream's
  // pictures, each mapped into the card by `source` (card fractions to
  // picture fractions).
  const int step = 5, inset = 12;
  auto nearest = [&](const std::vector<uint32_t>& all, auto source) {
    double best = 1e9;
    if (all.empty()) return best;
    for (int index = 0; index < swOptions.frames; ++index) {
      const std::vector<uint8_t> bgra = streams::PictureBgra(stream.width, stream.height, index);
      double sum = 0;
      size_t n = 0;
      for (int y = inset; y < picture.height - inset; y += step) {
        for (int x = inset; x < picture.width - inset; x += step) {
          auto [u, v] = source((x + 0.5) / picture.width, (y + 0.5) / picture.height);
          const int px = std::clamp(static_cast<int>(u * stream.width), 0, stream.width - 1);
          const int py = std::clamp(static_cast<int>(v * stream.height), 0, stream.height - 1);
          const uint8_t* p = &bgra[(static_cast<size_t>(py) * stream.width + px) * 4];
          const uint32_t got = all[static_cast<size_t>(y) * picture.width + x];
          sum += std::abs(int(got & 0xFF) - p[0]) + std::abs(int((got >> 8) & 0xFF) - p[1]) +
                 std::abs(int((got >> 16) & 0xFF) - p[2]);
          n += 3;
        }
      }
      best = std::min(best, sum / static_cast<double>(n));
    }
    return best;
  };
  // Turned a quarter counter-clockwise: the picture's top edge runs down
  // the card's left side, its left edge along the card's bottom.
  auto turned = [](double x, double y) { return std::pair<double, double>(1.0 - y, x); };
  auto squeezed = [](double x, double y) { return std::pair<double, double>(x, y); };
  double upright = 1e9, asItCame = 1e9;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (upright >= 24.0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    const std::vector<uint32_t> all = run.Pixels(main, picture.left, picture.top, picture.width, picture.height);
    const bool blank = all.empty() || std::all_of(all.begin(), all.end(), [&](uint32_t p) { return p == all[0]; });
    if (blank) continue;
    const double t = nearest(all, turned);
    if (t < upright) {
      upright = t;
      asItCame = nearest(all, squeezed);
    }
  }
  std::printf("turned %.2f, squeezed %.2f\n", upright, asItCame);
  EXPECT_LT(upright, 24.0) << run.ReadLog();
  EXPECT_GT(asItCame, 2 * upright + 10);

  ASSERT_TRUE(vxtest::ExitThroughCloseBox(run, main, kRoot)) << run.ReadLog();
  ASSERT_TRUE(run.WaitForExit(30s)) << run.ReadLog();
  EXPECT_EQ(run.ExitCode(), 0) << "signal " << run.TermSignal() << "\n" << run.Output() << run.ReadLog();
}

}  // namespace
