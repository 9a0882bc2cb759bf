#include "app/backend/http_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>
#include <tuple>

#include "app/backend/curl_request.h"

#include "app/backend/tests/backend_test_util.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "testing/fake_service/fake_service.h"

namespace {

using backend_test::Drain;
using backend_test::EventCounter;
using backend_test::Recorder;
using vxtest::FakeService;
using vxtest::HttpReply;

const auto* const kWorkers = ::testing::AddGlobalTestEnvironment(new backend_test::Workers);

// Polls until `ready` or the deadline.
bool Eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::wstring W(const std::string& s) {
  std::wstring out;
  for (unsigned char c : s) out += static_cast<wchar_t>(c);
  return out;
}

// A folder of its own below the tests' temporary folder, removed at the
// end: runs of these tests side by side (another build's, a sanitizer run,
// a repeat in parallel) would otherwise write into each other's folder.
struct OwnDir {
  explicit OwnDir(const std::string& name) {
    std::string templ = (std::filesystem::path(::testing::TempDir()) / (name + "-XXXXXX")).string();
    if (mkdtemp(templ.data())) path = templ;
  }
  ~OwnDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  OwnDir(const OwnDir&) = delete;
  OwnDir& operator=(const OwnDir&) = delete;
  std::filesystem::path path;
};

class HttpManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Start());
    setenv("VANTORIX_CA_FILE", service.ca_file().c_str(), 1);
    http()->resetForTesting();
    SetUser(0, "");
  }
  void TearDown() override {
    http()->resetForTesting();
    unsetenv("VANTORIX_CA_FILE");
  }
  static HttpManager* http() { return HttpManager::GetInstance(); }
  static void SetUser(int64_t id, const std::string& token) {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getUserInfo().userId = id;
    UserManager::getInstance().getUserInfo().token = token;
  }
  std::wstring Url(const std::string& path) { return W(service.Url(path)); }

  FakeService service;
  Recorder rec;
  EventCounter events;
};

TEST_F(HttpManagerTest, CallbacksRunOnTheRoutedThread) {
  service.AddRoute("/x", FakeService::kOpen, [](const FakeService::Call&) { return FakeService::Ok(); });
  service.AddRoute("/img", FakeService::kOpen,
                   [](const FakeService::Call&) { return HttpReply(200, "\x89PNG....", "image/png"); });
  auto post = [&](const std::string& path, const std::string& tag, bool own = false) {
    http()->http_post_token(Url(path), "{}\n", rec.Ok(tag), rec.Error(tag), own);
  };
  post("/x?u=/vantorix/api/user/login", "login+own", true);
  post("/x?u=/vantorix/api/user/login", "login");
  post("/x?u=/api/userEquipment/list", "list");
  post("/x?u=/api/userEquipment/getEquipmentOperateInfo", "operate");
  post("/x?u=/api/userEquipment/getEquipmentPermissionsStatus", "permissions");
  const char* general[] = {"g1", "g2", "g3"};
  for (const char* tag : general) post("/x", tag);
  http()->http_post_protobuf(Url("/x"), "\x08\x01", nullptr, nullptr);  // takes 6
  http()->http_get_token(Url("/x"), rec.Ok("g5"), rec.Error("g5"));
  http()->http_post(Url("/x"), "{}\n", rec.Ok("g6"), rec.Error("g6"));
  std::string dir = ::testing::TempDir();
  http()->http_download_image(Url("/img"), W(dir + "/i1.png"), rec.Done("d1"), rec.Error("d1"));
  http()->http_download_file(Url("/img"), W(dir + "/f2"), nullptr, rec.Done("d2"), rec.Error("d2"));
  http()->http_download_image(Url("/img"), W(dir + "/i3.png"), rec.Done("d3"), rec.Error("d3"));
  ASSERT_TRUE(rec.WaitFor(13));
  ASSERT_TRUE(service.WaitForRequests(14, std::chrono::seconds(10)));
  std::map<std::string, int> expected = {{"login+own", 5}, {"login", 9}, {"list", 10}, {"operate", 8},
                                         {"permissions", 11}, {"g1", 2}, {"g2", 3}, {"g3", 4},
                                         {"g5", 7}, {"g6", 2}, {"d1", 12}, {"d2", 13}, {"d3", 12}};
  for (const auto& o : rec.List()) {
    EXPECT_EQ(o.thread, expected[o.tag]) << o.tag;
    EXPECT_TRUE(o.kind == "ok" || o.kind == "done") << o.tag;
  }
}

// What each variant makes of each reply, worked out from the envelope rules.
TEST_F(HttpManagerTest, EnvelopeTablePerVariant) {
  enum Variant { kPostToken, kGetToken, kPlain, kSync };
  struct Case {
    const char* name;
    HttpReply reply;
    const char* expected[4];  // "ok", "silent" or "error <code> <msg>"
  };
  const Case cases[] = {
      {"200", HttpReply(200, R"({"code":200,"msg":"ok","data":{"a":1}})"), {"ok", "ok", "ok", "ok"}},
      {"0", HttpReply(200, R"({"code":0,"msg":"zero"})"), {"ok", "ok", "error 0 zero", "ok"}},
      {"1026", HttpReply(200, R"({"code":1026,"msg":"云空间不足"})"),
       {"ok", "error 1026 云空间不足", "error 1026 云空间不足", "ok"}},
      {"2017", HttpReply(200, R"({"code":2017,"msg":"expired"})"),
       {"silent", "silent", "error 2017 expired", "silent"}},
      // The status decides nothing: an envelope under a 4xx or 5xx status
      // counts as under a 200, and only what is no envelope fails.
      {"400", HttpReply(400, R"({"code":40001,"msg":"验证码错误"})"),
       {"error 40001 验证码错误", "error 40001 验证码错误", "error 40001 验证码错误", "error 40001 验证码错误"}},
      {"401 2017", HttpReply(401, R"({"code":2017,"msg":"expired"})"),
       {"silent", "silent", "error 2017 expired", "silent"}},
      {"500", HttpReply(500, R"({"code":500,"msg":"busy"})"),
       {"error 500 busy", "error 500 busy", "error 500 busy", "error 500 busy"}},
      {"200 under 503", HttpReply(503, R"({"code":200,"msg":"ok"})"), {"ok", "ok", "ok", "ok"}},
      {"HTML 502", HttpReply(502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html"), {"error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误"}},
      {"empty 503", HttpReply(503, ""),
       {"error -1 数据返回为空", "error -1 数据返回为空", "error -1 数据返回为空", "error -1 数据返回为空"}},
      // Under a status outside 2xx only an object with a "code" of its own
      // is an envelope: the pages frameworks and gateways send by
      // themselves are format errors, not code 0.
      {"framework 500", FakeService::FrameworkError(500, "Internal Server Error", "/vantorix/api/userEquipment/list"),
       {"error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误"}},
      {"gateway 502", HttpReply(502, R"({"message":"Bad Gateway"})"),
       {"error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误"}},
      {"framework 404", HttpReply(404, R"({"status":404,"error":"Not Found"})"),
       {"error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误"}},
      {"redirect 302", HttpReply(302, R"({"msg":"moved"})"),
       {"error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误"}},
      {"text 500", HttpReply(500, "Internal Server Error", "text/plain"),
       {"error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误"}},
      {"HTML 404", HttpReply(404, "<!DOCTYPE html><html><body><h1>404 Not Found</h1></body></html>", "text/html"),
       {"error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误"}},
      // An envelope of the service's own under an error status keeps its
      // code, 0 included.
      {"0 under 500", HttpReply(500, R"({"code":0,"msg":"zero"})"), {"ok", "ok", "error 0 zero", "ok"}},
      {"no code", HttpReply(200, R"({"msg":"none"})"), {"ok", "ok", "error 0 none", "ok"}},
      {"no code under 201", HttpReply(201, R"({"msg":"none"})"), {"ok", "ok", "error 0 none", "ok"}},
      {"empty", HttpReply(200, ""),
       {"error -1 数据返回为空", "error -1 数据返回为空", "error -1 数据返回为空", "error -1 数据返回为空"}},
      {"not JSON", HttpReply(200, "<html>502</html>", "text/html"), {"error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误"}},
      {"array", HttpReply(200, "[1,2]"), {"error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误"}},
      {"text code", HttpReply(200, R"({"code":"200"})"), {"error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误"}},
      {"huge code", HttpReply(200, R"({"code":18446744073709551615})"), {"error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误"}},
      {"fraction code", HttpReply(200, R"({"code":200.5})"), {"error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误"}},
      // Nested past the reader's limit: the reader throws.
      {"2000 deep", HttpReply(200, R"({"code":200,"data":)" + std::string(2000, '[') + std::string(2000, ']') + "}"),
       {"error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误"}},
      // Larger than the bound, announced and not announced.
      {"9 MiB", HttpReply(200, R"({"code":200,"data":")" + std::string(9 << 20, 'x') + "\"}"), {"error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误"}},
      {"9 MiB chunked", HttpReply(200, "").Stream(-1, [](const vxtest::StreamIo& io) {
         const std::string head = R"({"code":200,"data":")";
         if (!io.write(head.data(), head.size())) return;
         const std::string piece(64 << 10, 'x');
         for (int i = 0; i < 9 * 16; ++i)
           if (!io.write(piece.data(), piece.size())) return;
         io.write("\"}", 2);
       }), {"error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误", "error -2 服务器返回数据格式错误"}},
  };
  for (const Case& c : cases) {
    for (int v = kPostToken; v <= kSync; ++v) {
      http()->resetForTesting();
      rec.Clear();
      int expiresBefore = events.expire();
      service.SetReply("/e", c.reply);
      const std::string tag = c.name;
      switch (v) {
        case kPostToken:
          http()->http_post_token(Url("/e"), "{}\n", rec.Ok(tag), rec.Error(tag), true);
          break;
        case kGetToken:
          http()->http_get_token(Url("/e"), rec.Ok(tag), rec.Error(tag), true);
          break;
        case kPlain:
          http()->http_post(Url("/e"), "{}\n", rec.Ok(tag), rec.Error(tag), true);
          break;
        case kSync:
          http()->http_post_token_sync(Url("/e"), "{}\n", rec.Ok(tag), rec.Error(tag));
          break;
      }
      ASSERT_TRUE(Drain(kThreadHttp4));
      auto list = rec.List();
      std::string got = "silent";
      if (list.size() == 1) {
        got = list[0].kind == "ok" ? "ok"
                                   : "error " + std::to_string(list[0].code) + " " + wideToUtf8(list[0].message);
        if (list[0].kind == "ok") {
          EXPECT_TRUE(list[0].reply.isObject());
          // The document arrives as it came: no member is added.
          Json::Value sent;
          ASSERT_TRUE(parseJson(c.reply.body, &sent));
          EXPECT_EQ(list[0].reply, sent) << c.name;
        }
      } else {
        EXPECT_TRUE(list.empty()) << c.name;
      }
      EXPECT_EQ(got, c.expected[v]) << c.name << " variant " << v;
      bool expires = (std::string(c.name) == "2017" || std::string(c.name) == "401 2017") && v != kPlain;
      EXPECT_EQ(UserManager::getInstance().isTokenExpired(), expires) << c.name << " variant " << v;
      EXPECT_EQ(events.expire() - expiresBefore, expires ? 1 : 0) << c.name << " variant " << v;
    }
  }
  EXPECT_EQ(events.network(), 0);
  ASSERT_FALSE(events.expireMessages().empty());
  EXPECT_EQ(events.expireMessages()[0], L"登录已失效，请重新登录");
}

TEST_F(HttpManagerTest, AfterTokenExpiryOneEventThenSilenceWhileRequestsStillGo) {
  service.AddRoute("/s", FakeService::kSession, [](const FakeService::Call& call) {
    return FakeService::Ok(Json::Value(static_cast<Json::Int64>(call.userId)));
  });
  const std::string token = service.SignIn(FakeService::kDemoUserId);
  SetUser(FakeService::kDemoUserId, token);
  http()->http_post_token(Url("/s"), "{}\n", rec.Ok("first"), rec.Error("first"), true);
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_EQ(rec.List()[0].reply["data"].asInt64(), 10001);

  service.EndSessions(FakeService::kDemoUserId);  // the fake now answers 2017
  for (int i = 0; i < 3; ++i) {
    http()->http_post_token(Url("/s"), "{}\n", rec.Ok("later"), rec.Error("later"), true);
    http()->http_get_token(Url("/s"), rec.Ok("later"), rec.Error("later"), true);
  }
  ASSERT_TRUE(Drain(kThreadHttp4));
  EXPECT_EQ(service.RequestCount("/s"), 7u);
  EXPECT_EQ(rec.List().size(), 1u);
  EXPECT_EQ(events.expire(), 1);
  EXPECT_TRUE(UserManager::getInstance().isTokenExpired());
}

TEST_F(HttpManagerTest, NetworkErrorIsRaisedOncePerLatch) {
  service.SetReply("/drop", HttpReply(200, "").Drop());
  http()->http_post_token(Url("/drop"), "{}\n", rec.Ok("a"), rec.Error("a"), true);
  http()->http_post_token(Url("/drop"), "{}\n", rec.Ok("b"), rec.Error("b"));  // thread 2
  ASSERT_TRUE(Drain(kThreadHttp4));
  ASSERT_TRUE(Drain(kThreadHttp1));
  EXPECT_EQ(events.network(), 1);
  http()->http_get_token(Url("/drop"), rec.Ok("c"), rec.Error("c"), true);
  ASSERT_TRUE(Drain(kThreadHttp4));
  EXPECT_EQ(events.network(), 1);
  UserManager::getInstance().resetNetworkError(false);
  http()->http_post(Url("/drop"), "{}\n", rec.Ok("d"), rec.Error("d"), true);
  ASSERT_TRUE(Drain(kThreadHttp4));
  EXPECT_EQ(events.network(), 2);
  EXPECT_TRUE(rec.List().empty());
  EXPECT_EQ(events.networkMessages()[0], L"网络好像出问题了，请重试");
  // A refused certificate is a failed transfer like any other.
  unsetenv("VANTORIX_CA_FILE");
  UserManager::getInstance().resetNetworkError(false);
  service.SetReply("/ok", FakeService::Ok());
  http()->http_post_token(Url("/ok"), "{}\n", rec.Ok("e"), rec.Error("e"), true);
  ASSERT_TRUE(Drain(kThreadHttp4));
  EXPECT_EQ(events.network(), 3);
  EXPECT_TRUE(rec.List().empty());
}

// A loopback peer that keeps the request head as it arrived (header order
// is lost in a parsed header map).
class RawPeer {
 public:
  RawPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 4);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawPeer() { close(fd_); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Accepts one request and answers {"code":200}; returns its header lines.
  std::vector<std::string> ServeOne() {
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return {};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n{\"code\":200}";
    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    shutdown(c, SHUT_WR);
    while (recv(c, buf, sizeof(buf), 0) > 0) {
    }
    close(c);
    std::vector<std::string> lines;
    size_t start = in.find("\r\n") + 2, end;
    while ((end = in.find("\r\n", start)) != std::string::npos && end > start) {
      std::string line = in.substr(start, end - start);
      if (line.rfind("Host:", 0) != 0 && line.rfind("Accept:", 0) != 0) lines.push_back(line);
      start = end + 2;
    }
    return lines;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(HttpManagerTest, HeaderLinesGoOutInOrder) {
  SetUser(10001, "tok-en");
  RawPeer peer;
  struct Case {
    std::function<void(const std::wstring&)> send;
    std::vector<std::string> lines;
  } cases[] = {
      {[&](const std::wstring& u) { http()->http_post_token(u, "{}\n", rec.Ok("s"), rec.Error("s"), true); },
       {"Content-Type: application/json; charset=utf-8", "userId:10001", "token:tok-en", "pcVersion:100300018",
        "clientType:pc", "channel:pc", "supplierType:0", "terminalType:win", "Content-Length: 3"}},
      {[&](const std::wstring& u) { http()->http_get_token(u, rec.Ok("g"), rec.Error("g"), true); },
       {"Content-Type: application/json; charset=utf-8", "userId:10001", "token:tok-en", "pcVersion:100300018",
        "clientType:pc", "channel:pc", "supplierType:0", "terminalType:win"}},
      {[&](const std::wstring& u) { http()->http_post(u, "{\"a\":1}\n", rec.Ok("p"), rec.Error("p"), true); },
       {"Content-Type: application/json; charset=utf-8", "Content-Length: 8", "clientType: pc", "channel: pc",
        "pcVersion: 100300018"}},
      {[&](const std::wstring& u) { http()->http_post_protobuf(u, "\x08\x01", nullptr, nullptr); },
       {"Content-Type: application/x-protobuf; charset=utf-8", "appId: vexa-cloud-phone", "clientType: pc",
        "channel: pc", "pcVersion: 100300018", "Content-Length: 2"}},
      {[&](const std::wstring& u) { http()->http_download_file(u, W(::testing::TempDir() + "/h"), nullptr, nullptr, nullptr); },
       {"Content-Type: application/octet-stream", "clientType: pc", "channel: pc", "pcVersion: 100300018"}},
  };
  for (const Case& c : cases) {
    c.send(W(peer.Url("/h")));
    EXPECT_EQ(peer.ServeOne(), c.lines);
  }
}

TEST_F(HttpManagerTest, DownloadsWriteOnlyGoodBodies) {
  namespace fs = std::filesystem;
  const std::string png("\x89PNG\r\n\x1a\nbody", 12);
  service.SetReply("/png", HttpReply(200, png, "image/png"));
  service.SetReply("/jpg", HttpReply(200, std::string("\xFF\xD8\xFF\xE1rest", 8), "image/jpeg"));
  service.SetReply("/page", HttpReply(200, "<html>error</html>", "text/html"));
  service.SetReply("/gone", HttpReply(404, png, "image/png"));
  // 40 MiB, made while it is sent: too large to hold as an image, while a
  // file download streams it to disk whole.
  const long long bigSize = 40ll << 20;
  service.SetReply("/big", HttpReply(200, "", "image/png").Stream(bigSize, [png](const vxtest::StreamIo& io) {
    if (!io.write(png.data(), png.size())) return;
    const std::string piece(1 << 20, 'z');
    long long left = (40ll << 20) - static_cast<long long>(png.size());
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<long long>(left, piece.size()));
      if (!io.write(piece.data(), n)) return;
      left -= static_cast<long long>(n);
    }
  }));
  const OwnDir own("downloads");
  const fs::path& dir = own.path;
  ASSERT_FALSE(dir.empty());
  struct Case {
    bool image;
    const char* path;
    const char* file;
    std::string outcome;
  } cases[] = {
      {true, "/png", "a.png", "done"},
      {true, "/jpg", "b.jpg", "done"},
      {true, "/page", "c.png", "error 0 图片下载失败"},
      {true, "/gone", "d.png", "error 0 图片下载失败"},
      {false, "/page", "e.html", "done"},
      {false, "/gone", "f.bin", "error 404 HTTP 404"},
      {false, "/png", "missing-folder/g.bin", "error -1 写入文件失败"},
      {true, "/big", "h.png", "error 0 图片下载失败"},
      {false, "/big", "i.bin", "done"},
  };
  for (const Case& c : cases) {
    rec.Clear();
    const std::wstring target = W((dir / c.file).string());
    if (c.image)
      http()->http_download_image(Url(c.path), target, rec.Done("x"), rec.Error("x"));
    else
      http()->http_download_file(Url(c.path), target, nullptr, rec.Done("x"), rec.Error("x"));
    ASSERT_TRUE(rec.WaitFor(1)) << c.file;
    const auto o = rec.List()[0];
    std::string got = o.kind == "done" ? "done" : "error " + std::to_string(o.code) + " " + wideToUtf8(o.message);
    EXPECT_EQ(got, c.outcome) << c.file;
    EXPECT_EQ(fs::exists(dir / c.file), c.outcome == "done") << c.file;
    if (c.outcome == "done") {
      EXPECT_EQ(o.message, target);
    }
  }
  std::ifstream in(dir / "a.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
  EXPECT_EQ(static_cast<long long>(fs::file_size(dir / "i.bin")), bigSize);
  // No temporary file is left behind.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 4);
}

// A download whose transfer fails says so, instead of leaving its caller
// waiting: an image as any image that did not come, a file with the
// network-failure text. Nothing is written, and the network-error latch,
// which belongs to the API requests, is left alone.
TEST_F(HttpManagerTest, DownloadsThatFailInTransportCallTheirErrorCallback) {
  namespace fs = std::filesystem;
  const std::string png("\x89PNG\r\n\x1a\nbody", 12);
  // Announces 64 KiB, sends the PNG head, and ends the connection.
  service.SetReply("/cut", HttpReply(200, "", "image/png").Stream(64 << 10, [png](const vxtest::StreamIo& io) {
    io.write(png.data(), png.size());
  }));
  service.SetReply("/png", HttpReply(200, png, "image/png"));
  int closedPort = 0;
  {
    // A port that was just free: nothing listens there.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    closedPort = ntohs(a.sin_port);
    close(fd);
  }
  const std::string tlsSpokenPlain = "http://localhost:" + std::to_string(service.port()) + "/png";
  const struct {
    const char* name;
    std::string url;
  } faults[] = {
      {"refused", "https://127.0.0.1:" + std::to_string(closedPort) + "/png"},
      {"plain HTTP to the TLS port", tlsSpokenPlain},
      {"cut short", service.Url("/cut")},
  };
  const OwnDir own("dropped");
  const fs::path& dir = own.path;
  ASSERT_FALSE(dir.empty());
  for (const auto& f : faults) {
    for (bool image : {true, false}) {
      rec.Clear();
      const std::wstring target = W((dir / "target").string());
      if (image)
        http()->http_download_image(W(f.url), target, rec.Done("x"), rec.Error("x"));
      else
        http()->http_download_file(W(f.url), target, nullptr, rec.Done("x"), rec.Error("x"));
      ASSERT_TRUE(rec.WaitFor(1, std::chrono::seconds(15))) << f.name << (image ? " image" : " file");
      const auto o = rec.List()[0];
      const std::string got = o.kind + " " + std::to_string(o.code) + " " + wideToUtf8(o.message);
      EXPECT_EQ(got, image ? "error 0 图片下载失败" : "error -1 网络好像出问题了，请重试")
          << f.name << (image ? " image" : " file");
      EXPECT_TRUE(fs::is_empty(dir)) << f.name;
    }
  }
  EXPECT_EQ(events.network(), 0);
}

// The phone list comes whole in one reply and may be far larger than any
// other: it is read as it arrives, piece by piece, and never held; it has a
// bound of its own, and beyond it is a format error still. Every other
// reply keeps the in-memory bound.
TEST_F(HttpManagerTest, AStreamedReplyIsReadAsItArrivesWithinItsBound) {
  const std::string token = service.SignIn(FakeService::kDemoUserId);
  SetUser(FakeService::kDemoUserId, token);
  const std::string listPath = "/vantorix/api/userEquipment/list";
  constexpr size_t kMiB = size_t(1) << 20;
  // `size` bytes of 'x', sent chunked (no length to refuse it early) or
  // with their length; size 0 sends for as long as the client reads.
  // `ended` is set once the service has stopped sending.
  auto body = [](long long size, bool announced, std::shared_ptr<std::atomic<bool>> ended) {
    return HttpReply(200, "").Stream(announced ? size : -1, [size, ended](const vxtest::StreamIo& io) {
      const std::string piece(64 << 10, 'x');
      for (long long left = size; size == 0 || left > 0;) {
        const size_t n = size == 0 ? piece.size() : static_cast<size_t>(std::min<long long>(left, piece.size()));
        if (!io.write(piece.data(), n)) break;
        left -= static_cast<long long>(n);
      }
      ended->store(true);
    });
  };
  struct Case {
    const char* name;
    long long size;
    bool announced;
    size_t refuseAfter;  // the reader refuses once it has this many bytes (0: never)
    const char* outcome;
    size_t read;  // bytes the reader saw
  };
  const Case cases[] = {
      // Past the bound an in-memory reply has.
      {"80 MiB", 80 * kMiB, false, 0, "ok", 80 * kMiB},
      // The bound, and one byte past it: the reader never sees that byte.
      {"256 MiB", 256 * kMiB, false, 0, "ok", 256 * kMiB},
      {"256 MiB + 1", 256 * kMiB + 1, false, 0, "error -2 服务器返回数据格式错误", 256 * kMiB},
      // A length past the bound is refused before the body is read.
      {"announced 300 MiB", 300 * kMiB, true, 0, "error -2 服务器返回数据格式错误", 0},
      // A body the reader refuses ends there, endless as it is.
      {"refused", 0, false, kMiB, "error -2 服务器返回数据格式错误", kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Clear();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    service.SetReply(listPath, body(c.size, c.announced, ended));
    size_t read = 0, largest = 0;
    const size_t refuseAfter = c.refuseAfter;
    http()->http_get_token_read(
        Url(listPath),
        [&read, &largest, refuseAfter](const HttpManager::ReplyPieces& next, HttpManager::ReplyEnvelope* envelope) {
          std::string_view piece;
          while (next(&piece)) {
            read += piece.size();
            largest = std::max(largest, piece.size());
            if (refuseAfter > 0 && read >= refuseAfter) return false;
          }
          envelope->codeKind = HttpManager::ReplyEnvelope::Code::kWhole;
          envelope->code = 200;
          return true;
        },
        [this] { rec.Ok("x")(Json::Value()); }, rec.Error("x"), true);
    ASSERT_TRUE(rec.WaitFor(1, std::chrono::seconds(60)));
    const auto o = rec.List()[0];
    const std::string got = o.kind == "ok" ? "ok" : o.kind + " " + std::to_string(o.code) + " " + wideToUtf8(o.message);
    EXPECT_EQ(got, c.outcome);
    // The callback runs after the reader has returned.
    if (c.refuseAfter > 0) {
      EXPECT_GE(read, c.read);
      EXPECT_LT(read, c.read + kMiB);
    } else {
      EXPECT_EQ(read, c.read);
    }
    // Pieces as they arrive, not the body whole.
    EXPECT_LE(largest, kMiB);
    EXPECT_TRUE(Eventually([&] { return ended->load(); }, std::chrono::seconds(20)));
  }
  EXPECT_EQ(events.network(), 0);

  // An in-memory reply past its bound.
  rec.Clear();
  service.SetReply("/other", body(9 * kMiB, false, std::make_shared<std::atomic<bool>>(false)));
  http()->http_get_token(Url("/other"), rec.Ok("x"), rec.Error("x"), true);
  ASSERT_TRUE(rec.WaitFor(1, std::chrono::seconds(30)));
  EXPECT_EQ(rec.List()[0].kind + " " + std::to_string(rec.List()[0].code), "error -2");

  // A body cut short by the network is a network failure, not a bad reply.
  rec.Clear();
  service.SetReply(listPath, HttpReply(200, "").Stream(10 * kMiB, [](const vxtest::StreamIo& io) {
    const std::string piece(kMiB, 'x');
    io.write(piece.data(), piece.size());
  }));
  http()->http_get_token_read(
      Url(listPath),
      [](const HttpManager::ReplyPieces& next, HttpManager::ReplyEnvelope*) {
        std::string_view piece;
        while (next(&piece)) {
        }
        return false;
      },
      [this] { rec.Ok("x")(Json::Value()); }, rec.Error("x"), true);
  ASSERT_TRUE(Eventually([&] { return events.network() == 1; }, std::chrono::seconds(30)));
  ASSERT_TRUE(Drain(kThreadHttp4));
  EXPECT_TRUE(rec.List().empty());
}

// Piece i of PiecesAt: "piece <i>", dots up to 1,100 bytes and a line
// end; above the stall rule's floor of 1 KB in 30 s on its own.
std::string Piece(size_t i) {
  std::string piece = "piece " + std::to_string(i);
  piece.resize(1099, '.');
  return piece + "\n";
}

// A body sent chunked in pieces, piece i at `at[i]` seconds after the
// request reached the service (Piece(i), or what `text` gives for it);
// then the connection is held open without a byte more until the client
// leaves (or `hold` has passed). The time of the last piece sent is kept in
// `last`.
HttpReply PiecesAt(std::vector<int> at, int hold, std::shared_ptr<std::atomic<int64_t>> last,
                   std::function<std::string(size_t)> text = Piece) {
  return HttpReply(200, "").Stream(-1, [at, hold, last, text](const vxtest::StreamIo& io) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // Waits until `until`, false once the client has gone or the service stops.
    auto waitUntil = [&io](Clock::time_point until) {
      while (Clock::now() < until) {
        if (io.peer_closed()) return false;
        const auto step = std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(200));
        if (io.wait_release(std::chrono::duration_cast<std::chrono::milliseconds>(step))) return false;
      }
      return true;
    };
    for (size_t i = 0; i < at.size(); ++i) {
      if (!waitUntil(start + std::chrono::seconds(at[i]))) return;
      const std::string piece = text(i);
      if (!io.write(piece.data(), piece.size())) return;
      last->store(Clock::now().time_since_epoch().count());
    }
    waitUntil(Clock::now() + std::chrono::seconds(hold));
  });
}

// Reads a streamed reply whole into `text` and takes it as a success.
HttpManager::StreamReader ReadAll(std::shared_ptr<std::string> text) {
  return [text](const HttpManager::ReplyPieces& next, HttpManager::ReplyEnvelope* envelope) {
    std::string_view piece;
    while (next(&piece)) text->append(piece);
    envelope->codeKind = HttpManager::ReplyEnvelope::Code::kWhole;
    envelope->code = 200;
    return true;
  };
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// These two wait real time, as the service's users do: a minute of a slow
// list and half a minute of silence. Each is a test of its own so that a
// parallel run takes them side by side.
TEST_F(HttpManagerTest, AListSentSlowlyOverAMinuteArrivesWhileOtherRequestsKeepTheirTotalTimeOut) {
  const std::string token = service.SignIn(FakeService::kDemoUserId);
  SetUser(FakeService::kDemoUserId, token);
  const std::string listPath = "/vantorix/api/userEquipment/list";
  const std::string otherPath = "/vantorix/api/user/getUserInfo";
  // Seven pieces over 60 s, never 30 s apart; the other reply the same.
  const std::vector<int> at = {0, 10, 20, 30, 40, 50, 60};
  auto listLast = std::make_shared<std::atomic<int64_t>>(0);
  service.SetReply(listPath, PiecesAt(at, 0, listLast));
  service.SetReply(otherPath, PiecesAt(at, 0, std::make_shared<std::atomic<int64_t>>(0)));
  auto text = std::make_shared<std::string>();
  const auto start = std::chrono::steady_clock::now();
  // The list on its own thread, as the refreshes send it.
  http()->http_get_token_read(Url(listPath), ReadAll(text), [this] { rec.Ok("list")(Json::Value()); },
                              rec.Error("list"), false);
  http()->http_get_token(Url(otherPath), rec.Ok("other"), rec.Error("other"), true);

  // The other request ends at its total time-out, as a network failure.
  ASSERT_TRUE(Eventually([&] { return events.network() == 1; }, std::chrono::seconds(45)));
  const double otherEnded = SecondsSince(start);
  EXPECT_GE(otherEnded, 29.0);
  EXPECT_LT(otherEnded, 40.0);

  ASSERT_TRUE(rec.WaitFor(1, std::chrono::seconds(60)));
  EXPECT_GE(SecondsSince(start), 59.0);
  const auto list = rec.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].tag + " " + list[0].kind, "list ok");
  EXPECT_EQ(*text, Piece(0) + Piece(1) + Piece(2) + Piece(3) + Piece(4) + Piece(5) + Piece(6));
  EXPECT_EQ(events.network(), 1);
}

TEST_F(HttpManagerTest, AListThatStopsSendingIsRefusedOnceNothingHasArrivedForThirtySeconds) {
  const std::string token = service.SignIn(FakeService::kDemoUserId);
  SetUser(FakeService::kDemoUserId, token);
  const std::string listPath = "/vantorix/api/userEquipment/list";
  // Two pieces 10 s apart, then silence on an open connection.
  auto last = std::make_shared<std::atomic<int64_t>>(0);
  service.SetReply(listPath, PiecesAt({0, 10}, 90, last));
  auto text = std::make_shared<std::string>();
  http()->http_get_token_read(Url(listPath), ReadAll(text), [this] { rec.Ok("list")(Json::Value()); },
                              rec.Error("list"), false);
  ASSERT_TRUE(Eventually([&] { return events.network() == 1; }, std::chrono::seconds(70)));
  const auto lastPiece = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last->load()));
  const double silent = SecondsSince(lastPiece);
  // Nothing for 30 s; libcurl's speed is an average over a few seconds,
  // so the end comes up to that much later.
  EXPECT_GE(silent, 30.0);
  EXPECT_LT(silent, 42.0);
  ASSERT_TRUE(Drain(kThreadHttpPadList));
  // A transport failure reaches neither callback.
  EXPECT_TRUE(rec.List().empty());
  EXPECT_EQ(*text, Piece(0) + Piece(1));
}

// The keys and the session data requested for a large account's phones
// come as slowly as its list: a reply sent over 45 s, never 30 s apart,
// arrives whole, where a total time-out of 30 s would have ended it. Real
// time, as the test above; the two side by side (on two threads).
TEST_F(HttpManagerTest, KeysAndSessionsSentOverFortyFiveSecondsArriveWithoutATotalTimeOut) {
  const std::string token = service.SignIn(FakeService::kDemoUserId);
  SetUser(FakeService::kDemoUserId, token);
  const std::vector<std::string> paths = {"/vantorix/api/padManage/getSecurityToken",
                                          "/vantorix/api/baidu/vcBaiduPadManage/getSecurityToken"};
  const std::vector<int> at = {0, 9, 18, 27, 36, 45};
  // {"code":200,"data":["<piece 0>","<piece 1>",...]} with the envelope
  // split over the pieces.
  auto part = [n = at.size()](size_t i) {
    std::string piece = Piece(i);
    piece.pop_back();  // no line end inside a JSON text
    std::string out = i == 0 ? R"({"code":200,"data":[")" : R"(",")";
    out += piece;
    if (i + 1 == n) out += R"("]})";
    return out;
  };
  for (const std::string& path : paths)
    service.SetReply(path, PiecesAt(at, 0, std::make_shared<std::atomic<int64_t>>(0), part));
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < paths.size(); ++i)
    http()->http_post_token(Url(paths[i]), R"({"padList":["A-1"]})", rec.Ok(paths[i]), rec.Error(paths[i]), i == 1);
  ASSERT_TRUE(rec.WaitFor(2, std::chrono::seconds(75)));
  EXPECT_GE(SecondsSince(start), 44.0);
  std::string last = Piece(at.size() - 1);
  last.pop_back();
  const auto list = rec.List();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& outcome : list) {
    SCOPED_TRACE(outcome.tag);
    EXPECT_EQ(outcome.kind, "ok");
    const Json::Value& data = outcome.reply["data"];
    ASSERT_EQ(data.size(), at.size());
    EXPECT_EQ(data[Json::ArrayIndex(at.size() - 1)].asString(), last);
  }
  EXPECT_EQ(events.network(), 0);
}

TEST_F(HttpManagerTest, CancelAllDropsQueuedRequestsButNotTheRunningOne) {
  service.SetReply("/slow", HttpReply(200, R"({"code":200})").Stall());
  service.SetReply("/queued", FakeService::Ok());
  http()->http_post_token(Url("/slow"), "{}\n", rec.Ok("running"), rec.Error("running"), true);
  ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10), "/slow"));
  // Keep the download thread busy so the download below waits in its queue.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  ASSERT_TRUE(nbase::ThreadManager::PostTask(kThreadDownload1, [open] { open.wait(); }));
  http()->http_post_token(Url("/queued"), "{}\n", rec.Ok("queued"), rec.Error("queued"), true);
  http()->http_download_file(Url("/queued"), W(::testing::TempDir() + "/q"), nullptr, rec.Done("queued"),
                             rec.Error("queued"));
  http()->cancelAll();
  gate.set_value();
  service.ReleaseStalled();
  ASSERT_TRUE(Drain(kThreadHttp4));
  ASSERT_TRUE(Drain(kThreadDownload1));
  auto list = rec.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].tag, "running");
  EXPECT_EQ(service.RequestCount("/queued"), 0u);
  // Later requests go out again.
  http()->http_post_token(Url("/queued"), "{}\n", rec.Ok("after"), rec.Error("after"), true);
  ASSERT_TRUE(rec.WaitFor(2));
}

TEST_F(HttpManagerTest, StopEndsAStalledTransferAtOnceWithoutCallbacks) {
  service.SetReply("/stall", HttpReply(200, R"({"code":200})").Stall());
  http()->http_post_token(Url("/stall"), "{}\n", rec.Ok("a"), rec.Error("a"), true);
  http()->http_post_token(Url("/stall"), "{}\n", rec.Ok("b"), rec.Error("b"), true);
  ASSERT_TRUE(service.WaitForRequests(1, std::chrono::seconds(10), "/stall"));
  auto start = std::chrono::steady_clock::now();
  http()->stop();
  // The stall lasts up to 60 s; ending it at once is ending well before half
  // of that.
  ASSERT_TRUE(Drain(kThreadHttp4, std::chrono::seconds(25)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  http()->http_post_token(Url("/stall"), "{}\n", rec.Ok("c"), rec.Error("c"), true);
  http()->http_post_token_sync(Url("/stall"), "{}\n", rec.Ok("d"), rec.Error("d"));
  ASSERT_TRUE(Drain(kThreadHttp4));
  EXPECT_TRUE(rec.List().empty());
  EXPECT_EQ(service.RequestCount("/stall"), 1u);
  EXPECT_EQ(events.network(), 0);
  service.ReleaseStalled();
}

// The file download with byte counts and an expected digest, over the
// service's package routes (256 KiB).
TEST_F(HttpManagerTest, FileDownloadCountsBytesAndKeepsOnlyAMatchingPackage) {
  namespace fs = std::filesystem;
  const OwnDir own("packages");
  const fs::path& dir = own.path;
  ASSERT_FALSE(dir.empty());
  const int64_t size = FakeService::kUpdatePackageSize;
  const std::string md5 = FakeService::UpdatePackageMd5();
  struct Case {
    const char* route;
    std::string expectedMd5;
    std::string outcome;
    int64_t total;  // what the byte callback reports as the total (0: not checked)
    int64_t expectedSize = 0;
  } cases[] = {
      {"vantorix.deb", md5, "done", size},
      {"vantorix.deb", "", "done", size},  // no digest asked for
      {"chunked.deb", md5, "done", -1},
      {"wrong.deb", md5, "error -3 安装包校验失败", size},
      {"wrong.deb", "", "done", size},
      {"missing.deb", md5, "error 404 HTTP 404", 0},
      // The size alone, then before the digest.
      {"vantorix.deb", "", "done", size, size},
      {"vantorix.deb", "", "error -4 安装包大小与更新信息不符", 0, size - 1},
      {"vantorix.deb", "", "error -4 安装包大小与更新信息不符", size, size + 1},
      {"chunked.deb", md5, "error -4 安装包大小与更新信息不符", 0, size - 1},
      {"wrong.deb", md5, "error -3 安装包校验失败", size, size},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.expectedMd5 + " " + std::to_string(c.expectedSize));
    rec.Clear();
    const std::string target = (dir / (std::string("p") + std::to_string(n++))).string();
    struct Count {
      std::mutex m;
      std::vector<std::tuple<int, int64_t, int64_t>> calls;
    };
    auto counts = std::make_shared<Count>();
    HttpManager::FileDownload d;
    d.url = Url(std::string(FakeService::kUpdatePath) + c.route);
    d.path = W(target);
    d.onBytes = [counts](int percent, int64_t received, int64_t total) {
      std::lock_guard<std::mutex> lock(counts->m);
      counts->calls.emplace_back(percent, received, total);
    };
    d.onDone = rec.Done("x");
    d.onFail = rec.Error("x");
    d.expectedMd5 = c.expectedMd5;
    d.expectedSize = c.expectedSize;
    http()->http_download_file(std::move(d));
    ASSERT_TRUE(rec.WaitFor(1));
    const auto o = rec.List()[0];
    std::string got = o.kind == "done" ? "done" : "error " + std::to_string(o.code) + " " + wideToUtf8(o.message);
    EXPECT_EQ(got, c.outcome);
    EXPECT_EQ(fs::exists(target), c.outcome == "done");
    if (c.total != 0) {
      std::lock_guard<std::mutex> lock(counts->m);
      ASSERT_FALSE(counts->calls.empty());
      int64_t last = 0;
      for (const auto& [percent, received, total] : counts->calls) {
        EXPECT_GT(received, last);
        last = received;
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(percent, c.total > 0 ? static_cast<int>(received * 100 / c.total) : -1);
      }
      EXPECT_EQ(last, size);
    }
    if (c.outcome == "done") {
      std::ifstream in(target, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes.size(), static_cast<size_t>(size));
      EXPECT_EQ(bytes == FakeService::UpdatePackageBytes(0, size), std::string(c.route) != "wrong.deb");
    }
  }
  // No temporary file is left behind, once the download threads are done
  // (a failure is reported before its file is removed).
  ASSERT_TRUE(Drain(kThreadDownload1));
  ASSERT_TRUE(Drain(kThreadDownload2));
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 5);
}

// A cancel handle ends its own download at once and nothing of it is
// called afterwards; another download and other requests go on.
TEST_F(HttpManagerTest, CancellingOneDownloadLeavesTheOthers) {
  const std::string dir = ::testing::TempDir();
  auto received = std::make_shared<std::atomic<int64_t>>(0);
  auto start = [&](const std::string& tag, const std::shared_ptr<TransferCancel>& cancel,
                   std::shared_ptr<std::atomic<int64_t>> bytes) {
    HttpManager::FileDownload d;
    d.url = Url(std::string(FakeService::kUpdatePath) + "stalled.deb");
    d.path = W(dir + "/cancel-" + tag);
    d.onBytes = [bytes](int, int64_t r, int64_t) {
      if (bytes) *bytes = r;
    };
    d.onPercent = rec.Progress(tag);
    d.onDone = rec.Done(tag);
    d.onFail = rec.Error(tag);
    d.cancel = cancel;
    http()->http_download_file(std::move(d));
  };
  auto mine = std::make_shared<TransferCancel>();
  auto other = std::make_shared<std::atomic<int64_t>>(0);
  start("mine", mine, received);
  start("other", nullptr, other);
  const int64_t half = FakeService::kUpdatePackageSize / 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((received->load() < half || other->load() < half) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GE(received->load(), half);
  auto before = rec.List().size();
  mine->cancel();
  ASSERT_TRUE(service.WaitForDownloadClosed(1, std::chrono::seconds(30)));
  // A handle cancelled before its download starts: the request never goes out.
  auto early = std::make_shared<TransferCancel>();
  early->cancel();
  start("early", early, nullptr);
  service.ReleaseStalled();
  ASSERT_TRUE(rec.WaitFor(before + 1));
  ASSERT_TRUE(Drain(kThreadDownload1));
  ASSERT_TRUE(Drain(kThreadDownload2));
  for (const auto& o : rec.List()) {
    EXPECT_NE(o.tag, "early");
    if (o.tag == "mine") {
      EXPECT_EQ(o.kind, "progress");
    }
  }
  auto list = rec.List();
  EXPECT_EQ(list.back().tag, "other");
  EXPECT_EQ(list.back().kind, "done");
  EXPECT_EQ(service.DownloadsClosedByPeer(), 1u);
  EXPECT_EQ(service.RequestCount(std::string(FakeService::kUpdatePath) + "stalled.deb"), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/cancel-mine"));
}

}  // namespace
