// fake_cloud: the fake platform API and fake phone nodes in one process on
// 127.0.0.1, for running the SDK and the program against by hand.
//
//   fake_cloud [--nodes N] [--tls] [--codec h264|h265] [--size WxH] [--fps N] [--follow-requests]
//              [--audio] [--seconds N] [--sw-nodes N] [--popup notice|offer]
//              [--demo] [--phones N,N...] [--base-port N] [--token-file PATH] [--pid-file PATH]
//
// --follow-requests makes the nodes stream at the size, rate and bit rate
// each session asks for (--size and --fps then give the orientation and the
// stream of a request that names none); the demo's nodes always do.
// --demo serves the demo account's whole wall instead (36 phones in three
// groups, a node per supplier-"5" phone, each picture showing its phone's
// number, with sound; see demo_cloud.h); --size and --fps set its portrait
// pictures, --nodes, --codec, --audio and --sw-nodes do not apply;
// --phones keeps only the phones of those numbers on the wall.
// With --demo the addresses stay the same from run to run where the ports
// are free (any free port where one is taken): the service on --base-port
// (default 24100), the platform on the next port, then the object store and
// the supplier-"1" node, and phone n's node on base + 10 + n. --token-file
// keeps the demo user's sign-in token in PATH (made, mode 0600, with a new
// random token when absent), so a sign-in saved in one run still counts in
// the next. Beside it, in the same folder, the demo keeps its test CA and
// server keys ("demo-ca/", private to the user), so a program still running
// trusts a restarted stand-in, and its phones' encoded pictures
// ("demo-pictures/"), so a start after the first encodes nothing again.
// --pid-file writes the process id to PATH once ready and removes it at the
// end, so a later run can find and end a cloud left behind.
//
// It prints the addresses once everything listens, one "key value" line each:
//   platform https://localhost:<port>     the platform API (SDK and statistics)
//   stats_url https://localhost:<port>    the statistics address (VANTORIX_STATS_URL)
//   ca_file <path>                        the test CA to trust (VANTORIX_CA_FILE)
//   access_key <text> / secret_key <text> the keys the platform accepts
//   node <url>                            each phone node; phone-connect names the first
//   sw_node <ip>:<port>                   each supplier-"1" node (--sw-nodes; wss, test CA);
//                                         the service's getSingleToken names the first
//   service <url>                         the service API (VANTORIX_API_URL), demo account inside
//   analytics_url <url>                   its analytics route (VANTORIX_ANALYTICS_URL)
//   object_store <ip>:<port> <bucket>     the object store for uploads (https, test CA)
//   ready
// The service also serves the update package (under /files/update/) and
// three demo files in the demo user's cloud space. With --popup the user-popups
// request answers once with a demo notice or a demo offer (its picture under
// /files/), which the main window opens when it starts.
// and runs until SIGINT or SIGTERM, or for --seconds. Nodes stream the
// synthetic picture (and a 440 Hz tone with --audio) for as long as it runs,
// to every playing connection, so one node serves many sessions at once.
#include <fcntl.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/fake_cloud/demo_cloud.h"
#include "testing/fake_node/fake_node.h"
#include "testing/fake_object_store/fake_object_store.h"
#include "testing/fake_platform/fake_platform.h"
#include "testing/fake_service/fake_service.h"
#include "testing/streams/streams.h"
#include "testing/sw_node/sw_node.h"
#include "testing/test_ca/test_ca.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: fake_cloud [--nodes N] [--tls] [--codec h264|h265] [--size WxH] [--fps N] "
               "[--follow-requests] [--audio] [--seconds N] [--sw-nodes N] [--popup notice|offer] [--demo] [--phones N,N...] "
               "[--base-port N] "
               "[--token-file PATH] [--pid-file PATH]\n");
}

constexpr int kDemoBasePort = 24100;

// The token kept in `path`: read when the file holds one (hex, 16 to 64
// characters), else a new random one written there with mode 0600. Empty
// when neither works.
std::string KeptToken(const std::string& path) {
  {
    std::ifstream in(path);
    std::string token;
    if (in && std::getline(in, token) && token.size() >= 16 && token.size() <= 64 &&
        token.find_first_not_of("0123456789abcdef") == std::string::npos)
      return token;
  }
  std::random_device random;
  std::string token;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) token.push_back(kHex[random() % 16]);
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  const std::string line = token + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (::close(fd) != 0 || !written || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return "";
  }
  return token;
}

// The demo's groups with only the phones of the given numbers in them.
Json::Value DemoPhonesOnly(const std::vector<int>& numbers) {
  Json::Value groups = vxtest::DemoCloud::PadList(vxtest::FakeService::kDemoUserId);
  for (Json::Value& group : groups) {
    Json::Value pads(Json::arrayValue);
    for (const Json::Value& pad : group["userPads"])
      for (int n : numbers)
        if (pad["padCode"].asString() == vxtest::DemoCloud::PhoneByNumber(n).padCode) pads.append(pad);
    group["userPads"] = pads;
    group["groupPadCount"] = static_cast<int>(pads.size());
  }
  return groups;
}

const std::vector<std::unique_ptr<vxtest::FakeNode>>& demo_cloud_nodes(bool demo, const vxtest::DemoCloud& cloud) {
  static const std::vector<std::unique_ptr<vxtest::FakeNode>> none;
  return demo ? cloud.nodes() : none;
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = 1, fps = 30, width = 720, height = 1280, seconds = 0, sw_nodes = 0, base_port = kDemoBasePort;
  bool tls = false, audio = false, demo = false, follow = false;
  std::string popup, pid_file, token_file;
  std::vector<int> phones;
  streams::VideoCodec codec = streams::VideoCodec::kH264;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--nodes" && more) {
      nodes = std::atoi(argv[++i]);
    } else if (a == "--follow-requests") {
      follow = true;
    } else if (a == "--tls") {
      tls = true;
    } else if (a == "--audio") {
      audio = true;
    } else if (a == "--codec" && more) {
      const std::string c = argv[++i];
      if (c == "h265")
        codec = streams::VideoCodec::kH265;
      else if (c != "h264")
        return Usage(), 2;
    } else if (a == "--size" && more) {
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2) return Usage(), 2;
    } else if (a == "--fps" && more) {
      fps = std::atoi(argv[++i]);
    } else if (a == "--seconds" && more) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "--sw-nodes" && more) {
      sw_nodes = std::atoi(argv[++i]);
    } else if (a == "--demo") {
      demo = true;
    } else if (a == "--phones" && more) {
      for (const char* p = argv[++i]; *p != '\0';) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p || n < 1 || n > vxtest::DemoCloud::kPhones || (*end != ',' && *end != '\0')) return Usage(), 2;
        phones.push_back(static_cast<int>(n));
        p = *end == ',' ? end + 1 : end;
      }
    } else if (a == "--base-port" && more) {
      base_port = std::atoi(argv[++i]);
    } else if (a == "--token-file" && more) {
      token_file = argv[++i];
    } else if (a == "--pid-file" && more) {
      pid_file = argv[++i];
    } else if (a == "--popup" && more) {
      popup = argv[++i];
      if (popup != "notice" && popup != "offer") return Usage(), 2;
    } else {
      return Usage(), 2;
    }
  }
  if (nodes < 1 || nodes > 64 || fps < 1 || fps > 60 || width < 16 || height < 16 || seconds < 0 ||
      sw_nodes < 0 || sw_nodes > 64 || base_port < 1024 || base_port > 65000)
    return Usage(), 2;

  // Signals are taken by sigwait below, in every thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  vxtest::DemoCloud demo_cloud;
  if (demo) {
    vxtest::DemoCloud::Options o;
    o.width = width == 720 && height == 1280 ? 360 : width;
    o.height = width == 720 && height == 1280 ? 640 : height;
    o.fps = fps;
    o.max_stream_ms = seconds > 0 ? seconds * 1000 : 0;
    o.base_port = base_port;
    o.follow_requested_video = true;
    if (!token_file.empty()) {
      o.demo_token = KeptToken(token_file);
      if (o.demo_token.empty()) {
        std::fprintf(stderr, "fake_cloud: cannot keep the demo token in %s\n", token_file.c_str());
        return 1;
      }
      const size_t slash = token_file.rfind('/');
      const std::string state = slash == std::string::npos ? "." : slash == 0 ? "/" : token_file.substr(0, slash);
      // Before anything listens: every part serves the kept certificates.
      if (!vxtest::KeepTestCaIn(state + "/demo-ca")) {
        std::fprintf(stderr, "fake_cloud: cannot keep the test CA in %s/demo-ca\n", state.c_str());
        return 1;
      }
      // Without it every start encodes the pictures again: slower, no worse.
      if (!streams::KeepVideoIn(state + "/demo-pictures"))
        std::fprintf(stderr, "fake_cloud: the pictures are not kept in %s/demo-pictures\n", state.c_str());
    }
    if (!demo_cloud.Start(o)) return 1;
    if (!phones.empty()) demo_cloud.service().SetDemoPadList(DemoPhonesOnly(phones));
    nodes = 0;
    sw_nodes = 0;
  }
  vxtest::FakePlatform own_platform;
  vxtest::FakePlatform& platform = demo ? demo_cloud.platform() : own_platform;
  if (!demo && !platform.Start()) {
    std::fprintf(stderr, "fake_cloud: the platform API could not listen\n");
    return 1;
  }
  std::vector<std::unique_ptr<vxtest::FakeNode>> node_list;
  for (int n = 0; n < nodes; ++n) {
    vxtest::FakeNode::Options o;
    o.tls = tls;
    streams::VideoSpec v;
    v.codec = codec;
    v.width = width;
    v.height = height;
    v.fps = fps;
    v.frames = fps * 2;
    v.gop = fps * 2;
    o.video = v;
    if (audio) o.audio = streams::ToneSpec{};
    // Stream for as long as the process runs.
    o.max_stream_ms = seconds > 0 ? seconds * 1000 : 24 * 3600 * 1000;
    o.stream_every_connection = true;
    o.follow_requested_video = follow;
    auto node = std::make_unique<vxtest::FakeNode>(o);
    if (!node->Start()) {
      std::fprintf(stderr, "fake_cloud: phone node %d could not listen\n", n);
      return 1;
    }
    node_list.push_back(std::move(node));
  }
  if (!demo) platform.SetStreamAddress("127.0.0.1", node_list.front()->port());
  std::vector<std::unique_ptr<vxtest::SwNode>> sw_node_list;
  for (int n = 0; n < sw_nodes; ++n) {
    vxtest::SwNode::Options o;
    o.max_stream_ms = seconds > 0 ? seconds * 1000 : 24 * 3600 * 1000;
    auto node = std::make_unique<vxtest::SwNode>(o);
    if (!node->Start()) {
      std::fprintf(stderr, "fake_cloud: supplier-1 node %d could not listen\n", n);
      return 1;
    }
    sw_node_list.push_back(std::move(node));
  }
  vxtest::FakeObjectStore own_store;
  vxtest::FakeObjectStore& object_store = demo ? demo_cloud.object_store() : own_store;
  if (!demo && !object_store.Start()) {
    std::fprintf(stderr, "fake_cloud: the object store could not listen\n");
    return 1;
  }
  vxtest::FakeService own_service;
  vxtest::FakeService& service = demo ? demo_cloud.service() : own_service;
  if (!demo) service.AttachObjectStore(&object_store);
  if (!demo && !service.Start()) {
    std::fprintf(stderr, "fake_cloud: the service API could not listen\n");
    return 1;
  }
  if (!popup.empty()) {
    Json::Value entry(Json::objectValue);
    if (popup == "offer") {
      entry["name"] = "限时优惠";
      entry["popImgUrl"] = service.Url("/files/offer.png");
      entry["floatBtnImgUrl"] = service.Url("/files/green.png");
      entry["activityCode"] = "BIG-DEMO";
    } else {
      entry["name"] = "系统公告";
      entry["popContent"] = "演示公告：今晚 23:00 至 24:00 系统维护，请提前保存数据。";
    }
    Json::Value data(Json::arrayValue);
    data.append(entry);
    service.SetReply("/vantorix/api/vpopDialog/getUserVpopDialog", vxtest::FakeService::Ok(data));
  }
  if (!demo) {
    // The demo user's supplier-"5" phones get keys the platform accepts.
    for (const std::string& code : vxtest::FakeService::DemoPadCodes("5"))
      service.SetPadKeys(code, platform.access_key(), platform.secret_key());
    // The demo user's cloud space holds a few files for the cloud files window.
    vxtest::AddDemoCloudFiles(service);
  }
  if (!sw_node_list.empty()) {
    // The service's single-token route hands out sessions of the first node.
    vxtest::SwNode* first = sw_node_list.front().get();
    service.SetSwNode(first->ip(), first->port(),
                      [first](const std::string& padCode) { return first->IssueSession(padCode); });
  }

  std::printf("platform %s\n", platform.BaseUrl().c_str());
  // The statistics service lives on the same fake: nothing of a session
  // started against it needs to reach outside this machine.
  std::printf("stats_url %s\n", platform.BaseUrl().c_str());
  std::printf("ca_file %s\n", platform.ca_file().c_str());
  std::printf("access_key %s\n", platform.access_key().c_str());
  std::printf("secret_key %s\n", platform.secret_key().c_str());
  for (const auto& node : node_list) std::printf("node %s\n", node->Url().c_str());
  for (const auto& node : demo_cloud_nodes(demo, demo_cloud)) std::printf("node %s\n", node->Url().c_str());
  for (const auto& node : sw_node_list) std::printf("sw_node %s:%d\n", node->ip().c_str(), node->port());
  if (demo) std::printf("sw_node %s:%d\n", demo_cloud.sw_node().ip().c_str(), demo_cloud.sw_node().port());
  std::printf("service %s\n", service.BaseUrl().c_str());
  std::printf("analytics_url %s\n", service.Url(vxtest::FakeService::kAnalyticsPath).c_str());
  std::printf("object_store %s %s\n", object_store.endpoint().c_str(), object_store.bucket().c_str());
  if (!pid_file.empty()) {
    // Written whole under another name, then renamed, so a reader never
    // finds half a number.
    const std::string temp = pid_file + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "w");
    if (!f || std::fprintf(f, "%d\n", static_cast<int>(getpid())) < 0 || std::fclose(f) != 0 ||
        std::rename(temp.c_str(), pid_file.c_str()) != 0) {
      std::fprintf(stderr, "fake_cloud: cannot write the pid file %s\n", pid_file.c_str());
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);

  if (seconds > 0) alarm(static_cast<unsigned>(seconds));
  int sig = 0;
  sigwait(&set, &sig);
  for (auto& node : sw_node_list) node->Stop();
  if (!demo) {
    service.Stop();
    object_store.Stop();
  }
  for (auto& node : node_list) node->Stop();
  if (!demo) platform.Stop();
  demo_cloud.Stop();
  if (!pid_file.empty()) std::remove(pid_file.c_str());
  return 0;
}
