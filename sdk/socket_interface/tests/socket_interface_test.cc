// The WebSocket engine against the loopback WebSocket fixture, ws and wss.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/resolver/resolver.h"
#include "sdk/socket_interface/socket_internal.h"
#include "sdk/socket_interface/socket_interface.h"
#include "testing/test_ca/test_ca.h"
#include "testing/ws_server/ws_server.h"

namespace socket_interface {
namespace {

using namespace std::chrono_literals;
using resolver_interface::AddrInfoList;
using resolver_interface::IResolverInterface;
using vxtest::WsServer;
constexpr auto kDeadline = 10s;

std::string ThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

template <typename F>
bool Eventually(F done) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// No test asks a real name service: the process's resolver knows "localhost"
// and the spellings of 127.0.0.1 that are no literal address to inet_pton but
// that the system's own lookup (which libwebsockets uses) reads as
// 127.0.0.1, such as "127.0.0.01"; nothing else. Each spelling is a cache
// entry of its own, so a test that needs an uncached host takes a fresh one.
bool IsLoopbackName(const char* host) {
  in_addr addr{};
  return std::string(host) == "localhost" ||
         (inet_aton(host, &addr) != 0 && addr.s_addr == htonl(INADDR_LOOPBACK));
}

std::string FreshLoopbackName() {
  static std::atomic<int> zeros{0};
  return "127.0.0." + std::string(static_cast<size_t>(++zeros), '0') + "1";
}

void UseFakeNames() {
  IResolverInterface::SetLookupFunction([](const char* host, const addrinfo* hints, AddrInfoList* out) {
    if (!IsLoopbackName(host)) return EAI_NONAME;
    addrinfo numeric = *hints;
    numeric.ai_flags = AI_NUMERICHOST;
    numeric.ai_family = AF_INET;
    addrinfo* res = nullptr;
    int rc = getaddrinfo("127.0.0.1", nullptr, &numeric, &res);
    if (rc == 0) *out = AddrInfoList(res, [](const addrinfo* p) { freeaddrinfo(const_cast<addrinfo*>(p)); });
    return rc;
  });
}

std::shared_ptr<std::vector<uint8_t>> Bytes(const std::string& s, bool head_room) {
  const size_t room = head_room ? 16 : 0;
  auto v = std::make_shared<std::vector<uint8_t>>(room + s.size(), 0xEE);
  for (size_t i = 0; i < s.size(); ++i) (*v)[room + i] = static_cast<uint8_t>(s[i]);
  return v;
}

// Records what a connection handle reports.
class Recorder : public IWebsocketHandleNotic {
 public:
  struct Msg {
    WebsocketDataType type;
    std::string data;
  };
  void OnRecv(std::shared_ptr<IWebsocketHandleInterface> handle, const uint8_t* data, uint64_t len,
              WebsocketDataType type, void* user) override {
    {
      std::lock_guard<std::mutex> lock(m_);
      msgs_.push_back({type, std::string(reinterpret_cast<const char*>(data), len)});
      users_.push_back(user);
    }
    cv_.notify_all();
    if (on_recv) on_recv(handle);
  }
  void OnState(std::shared_ptr<IWebsocketHandleInterface> handle, WebsocketState state, void* user) override {
    {
      std::lock_guard<std::mutex> lock(m_);
      states_.push_back(state);
      threads_.push_back(ThreadName());
      users_.push_back(user);
    }
    cv_.notify_all();
    if (on_state) on_state(handle, state);
  }
  bool WaitState(int state) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, kDeadline,
                        [&] { return std::find(states_.begin(), states_.end(), state) != states_.end(); });
  }
  bool WaitMessages(size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, kDeadline, [&] { return msgs_.size() >= n; });
  }
  std::vector<int> States() {
    std::lock_guard<std::mutex> lock(m_);
    return states_;
  }
  std::vector<std::string> Threads() {
    std::lock_guard<std::mutex> lock(m_);
    return threads_;
  }
  std::vector<Msg> Messages() {
    std::lock_guard<std::mutex> lock(m_);
    return msgs_;
  }
  std::vector<void*> Users() {
    std::lock_guard<std::mutex> lock(m_);
    return users_;
  }

  std::function<void(std::shared_ptr<IWebsocketHandleInterface>)> on_recv;
  std::function<void(std::shared_ptr<IWebsocketHandleInterface>, WebsocketState)> on_state;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> states_;
  std::vector<std::string> threads_;
  std::vector<Msg> msgs_;
  std::vector<void*> users_;
};

// One ordered log of engine and timer events, shared by a test's callbacks.
class EventLog : public IWebsocketNotic, public ITimerHandleNotic {
 public:
  void OnWebsocketStop(std::shared_ptr<ISocketInterface>, void*) override { Add("stop:" + ThreadName()); }
  void OnTimer(std::shared_ptr<ITimerHandleInterface> timer, void* user) override {
    std::function<void(std::shared_ptr<ITimerHandleInterface>, void*)> hook;
    {
      std::lock_guard<std::mutex> lock(m_);
      hook = on_timer_;
    }
    if (hook) hook(timer, user);
    Add("timer:" + Name(user) + ":" + ThreadName());
  }
  // Runs on the loop thread at each expiry, before the expiry is logged.
  void SetOnTimer(std::function<void(std::shared_ptr<ITimerHandleInterface>, void*)> hook) {
    std::lock_guard<std::mutex> lock(m_);
    on_timer_ = std::move(hook);
  }
  void OnTimerClose(std::shared_ptr<ITimerHandleInterface>, void* user) override { Add("close:" + Name(user)); }

  void Add(std::string e) {
    {
      std::lock_guard<std::mutex> lock(m_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_);
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                             [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
  }
  bool WaitCount(const std::string& prefix, size_t n, std::chrono::milliseconds deadline = kDeadline) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, deadline, [&] {
      return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const std::string& e) {
               return e.rfind(prefix, 0) == 0;
             })) >= n;
    });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }
  static std::string Name(void* user) { return user ? static_cast<const char*>(user) : "?"; }


 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::function<void(std::shared_ptr<ITimerHandleInterface>, void*)> on_timer_;
};

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFakeNames();
    settings_.ca_file = vxtest::GetTestCa().ca_file;
  }
  void TearDown() override {
    if (engine_) engine_->StopAndUninit();
  }
  void StartEngine() {
    engine_ = ISocketInterface::Create(100, 5000, log_, nullptr, settings_);
    ASSERT_EQ(engine_->Start(), 0);
  }
  // Initialises a handle for url and adds it to the engine.
  std::shared_ptr<IWebsocketHandleInterface> Connect(const std::string& url, std::shared_ptr<Recorder> rec,
                                                     void* user = nullptr) {
    auto handle = IWebsocketHandleInterface::Create();
    EXPECT_EQ(handle->Init(url.c_str(), rec, user), 0);
    EXPECT_EQ(engine_->AddWebsocket(handle), 0);
    return handle;
  }

  WebsocketSettings settings_;
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
  std::shared_ptr<ISocketInterface> engine_;
};

TEST_F(SocketTest, ReportsConnectAndCloseStatesInOrder) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  StartEngine();
  auto rec = std::make_shared<Recorder>();
  char tag = 'u';
  auto handle = Connect(server.Url("/ctrl?id=7"), rec, &tag);
  ASSERT_TRUE(rec->WaitState(WEBSOCKET_CONNECTED));
  auto conn = server.WaitForConnection(1);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->path(), "/ctrl?id=7");
  EXPECT_EQ(conn->subprotocol(), "ws");

  ASSERT_EQ(handle->Uninit(), 0);
  ASSERT_TRUE(rec->WaitState(WEBSOCKET_DESTROYED));
  // A literal address never asks the resolver, so no state 5.
  EXPECT_EQ(rec->States(), (std::vector<int>{3, 0, 1, 4}));
  for (const std::string& t : rec->Threads()) EXPECT_EQ(t, "WS");
  for (void* u : rec->Users()) EXPECT_EQ(u, &tag);
  EXPECT_TRUE(server.WaitFor([&] { return conn->IsClosed(); }));
  // Idle again: it can be initialised anew, and sends are refused.
  EXPECT_EQ(handle->Send(Bytes("x", false), WEBSOCKET_DATA_TEXT, false), -1);
  EXPECT_EQ(handle->Init(server.Url("/").c_str(), rec, nullptr), 0);
}

TEST_F(SocketTest, UncachedHostIsResolvedFirstOnAResolverThread) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  StartEngine();
  auto rec = std::make_shared<Recorder>();
  const std::string url = "ws://" + FreshLoopbackName() + ":" + std::to_string(server.port()) + "/";
  auto handle = Connect(url, rec);
  ASSERT_TRUE(rec->WaitState(WEBSOCKET_CONNECTED));
  EXPECT_EQ(rec->States(), (std::vector<int>{5, 3, 0}));
  EXPECT_EQ(rec->Threads()[0], "DnsResolution");
  EXPECT_EQ(rec->Threads()[1], "WS");

  // Now cached: the next connection starts at once.
  auto again = std::make_shared<Recorder>();
  auto second = Connect(url, again);
  ASSERT_TRUE(again->WaitState(WEBSOCKET_CONNECTED));
  EXPECT_EQ(again->States(), (std::vector<int>{3, 0}));
}

TEST_F(SocketTest, UnresolvableHostReportsResolutionFailureOnly) {
  StartEngine();
  auto rec = std::make_shared<Recorder>();
  auto handle = Connect("ws://nowhere.test:1/", rec);
  ASSERT_TRUE(rec->WaitState(WEBSOCKET_RESOLVE_FAILED));
  // Nothing follows once the resolver has answered: a timer queued after it
  // fires after the engine has had every chance to report more.
  auto timer = ITimerHandleInterface::Create(log_, 1, 0, const_cast<char*>("t"));
  ASSERT_EQ(engine_->AddTimer(timer), 0);
  ASSERT_TRUE(log_->WaitCount("timer:t", 1));
  EXPECT_EQ(rec->States(), (std::vector<int>{6}));
}

TEST_F(SocketTest, ClosedPortReportsErrorThenDestroyed) {
  int closed_port;
  {
    WsServer gone;
    ASSERT_TRUE(gone.Start());
    closed_port = gone.port();
  }
  StartEngine();
  auto rec = std::make_shared<Recorder>();
  std::weak_ptr<IWebsocketHandleInterface> weak;
  {
    auto handle = Connect("ws://127.0.0.1:" + std::to_string(closed_port) + "/", rec);
    weak = handle;
  }
  ASSERT_TRUE(rec->WaitState(WEBSOCKET_DESTROYED));
  std::vector<int> states = rec->States();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(std::vector<int>(states.end() - 2, states.end()), (std::vector<int>{2, 4}));
  EXPECT_EQ(std::count(states.begin(), states.end(), 0), 0);
  // The engine lets go of the handle with its last event.
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

TEST_F(SocketTest, ReceivesWholeMessagesOfEveryShape) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  StartEngine();
  auto rec = std::make_shared<Recorder>();
  auto handle = Connect(server.Url("/"), rec);
  auto conn = server.WaitForConnection(1);
  ASSERT_NE(conn, nullptr);

  std::string big(200 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  conn->SendFragmented("abcdefghijkl", true, {4, 4});  // three frames
  conn->SendText("one frame");
  conn->SendFragmented("text in parts", false, {5});
  conn->SendBinary(big);  // longer than the library's receive buffer
  ASSERT_TRUE(rec->WaitMessages(4));
  auto msgs = rec->Messages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].type, WEBSOCKET_DATA_BINARY);
  EXPECT_EQ(msgs[0].data, "abcdefghijkl");
  EXPECT_EQ(msgs[1].type, WEBSOCKET_DATA_TEXT);
  EXPECT_EQ(msgs[1].data, "one frame");
  EXPECT_EQ(msgs[2].type, WEBSOCKET_DATA_TEXT);
  EXPECT_EQ(msgs[2].data, "text in parts");
  EXPECT_EQ(msgs[3].type, WEBSOCKET_DATA_BINARY);
  EXPECT_TRUE(msgs[3].data == big);
}

TEST_F(SocketTest, SendsTextAndBinaryWithAndWithoutHeadRoom) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  StartEngine();
  auto rec = std::make_shared<Recorder>();
  auto handle = Connect(server.Url("/"), rec);
  ASSERT_TRUE(rec->WaitState(WEBSOCKET_CONNECTED));
  auto conn = server.WaitForConnection(1);
  ASSERT_NE(conn, nullptr);

  auto with_room = Bytes(std::string("\x01\x02\x03", 3), true);
  EXPECT_EQ(handle->Send(with_room, WEBSOCKET_DATA_BINARY, true), 0);
  EXPECT_EQ(handle->Send(Bytes("plain text", false), WEBSOCKET_DATA_TEXT, false), 0);
  EXPECT_EQ(handle->Send(Bytes("room text", true), WEBSOCKET_DATA_TEXT, true), 0);
  EXPECT_EQ(handle->Send(Bytes("", true), WEBSOCKET_DATA_BINARY, true), 0);  // empty message
  EXPECT_EQ(handle->Send(Bytes(std::string("\xff\x00", 2), false), WEBSOCKET_DATA_BINARY, false), 0);
  // Too short to hold the head room: refused rather than read out of bounds.
  EXPECT_EQ(handle->Send(std::make_shared<std::vector<uint8_t>>(8), WEBSOCKET_DATA_BINARY, true), -1);
  EXPECT_EQ(handle->Send(nullptr, WEBSOCKET_DATA_BINARY, false), -1);

  ASSERT_TRUE(server.WaitFor([&] { return conn->Received().size() == 5; }));
  auto got = conn->Received();
  struct Expect {
    bool binary;
    std::string data;
  } expected[] = {{true, std::string("\x01\x02\x03", 3)},
                  {false, "plain text"},
                  {false, "room text"},
                  {true, ""},
                  {true, std::string("\xff\x00", 2)}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].binary, expected[i].binary);
    EXPECT_EQ(got[i].data, expected[i].data);
    EXPECT_EQ(got[i].fragments, 1);
  }

  // A close message closes the connection with 1000 and its reason.
  EXPECT_EQ(handle->Send(Bytes("done", false), WEBSOCKET_DATA_CLOSE, false), 0);
  ASSERT_TRUE(rec->WaitState(WEBSOCKET_DESTROYED));
  EXPECT_TRUE(server.WaitFor([&] { return conn->IsClosed(); }));
  EXPECT_EQ(conn->PeerCloseCode(), 1000);
}

TEST_F(SocketTest, SendQueueRefusesPastItsBound) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  StartEngine();
  auto rec = std::make_shared<Recorder>();
  std::vector<int> results;
  std::promise<void> sent;
  // Inside a callback the loop thread writes nothing, so the queue only grows.
  rec->on_recv = [&](std::shared_ptr<IWebsocketHandleInterface> h) {
    if (!results.empty()) return;
    for (int i = 0; i < 514; ++i) {
      results.push_back(h->Send(Bytes(std::to_string(i), true), WEBSOCKET_DATA_TEXT, true));
    }
    sent.set_value();
  };
  auto handle = Connect(server.Url("/"), rec);
  auto conn = server.WaitForConnection(1);
  ASSERT_NE(conn, nullptr);
  conn->SendText("go");
  ASSERT_EQ(sent.get_future().wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(results.size(), 514u);
  EXPECT_EQ(std::count(results.begin(), results.begin() + 513, 0), 513);
  EXPECT_EQ(results[513], -1);
  // Once one is written, the queue takes one more; everything arrives in
  // order. (The second arriving proves the first has left the queue.)
  ASSERT_TRUE(server.WaitFor([&] { return conn->Received().size() >= 2; }));
  EXPECT_EQ(handle->Send(Bytes("513", true), WEBSOCKET_DATA_TEXT, true), 0);
  ASSERT_TRUE(server.WaitFor([&] { return conn->Received().size() == 514; }));
  auto got = conn->Received();
  for (int i = 0; i < 514; ++i) ASSERT_EQ(got[static_cast<size_t>(i)].data, std::to_string(i));
}

TEST_F(SocketTest, OversizedMessageClosesWith1009) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  settings_.max_message_size = 1000;
  StartEngine();
  auto rec = std::make_shared<Recorder>();
  auto handle = Connect(server.Url("/"), rec);
  auto conn = server.WaitForConnection(1);
  ASSERT_NE(conn, nullptr);
  conn->SendText(std::string(1000, 'a'));                     // at the limit: delivered
  conn->SendFragmented(std::string(1500, 'b'), true, {600, 600});  // past it when joined
  ASSERT_TRUE(rec->WaitState(WEBSOCKET_DESTROYED));
  ASSERT_EQ(rec->Messages().size(), 1u);
  EXPECT_EQ(rec->Messages()[0].data.size(), 1000u);
  EXPECT_TRUE(server.WaitFor([&] { return conn->IsClosed(); }));
  EXPECT_EQ(conn->PeerCloseCode(), 1009);
}

TEST_F(SocketTest, HandleReleasedWhileConnectedStillHearsItsEnd) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  StartEngine();
  auto rec = std::make_shared<Recorder>();
  std::weak_ptr<IWebsocketHandleInterface> weak;
  {
    auto handle = Connect(server.Url("/"), rec);
    weak = handle;
    ASSERT_TRUE(rec->WaitState(WEBSOCKET_CONNECTED));
  }
  auto conn = server.WaitForConnection(1);
  ASSERT_NE(conn, nullptr);
  EXPECT_FALSE(weak.expired());
  conn->Close(4000, "server says bye");
  ASSERT_TRUE(rec->WaitState(WEBSOCKET_DESTROYED));
  EXPECT_EQ(rec->States(), (std::vector<int>{3, 0, 1, 4}));
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

TEST_F(SocketTest, TlsVerifiesTheServerCertificateAndName) {
  const vxtest::TestCa& ca = vxtest::GetTestCa();
  struct Case {
    const char* name;
    std::string server_cert, server_key;
    std::string engine_ca;
    bool insecure;
    const char* host;
    bool connects;
  } cases[] = {
      {"test CA trusted, localhost", "", "", ca.ca_file, false, "localhost", true},
      {"test CA trusted, 127.0.0.1", "", "", ca.ca_file, false, "127.0.0.1", true},
      {"unknown CA", "", "", "", false, "localhost", false},
      {"certificate for another name", ca.other_cert, ca.other_key, ca.ca_file, false, "localhost", false},
      {"insecure setting accepts an unknown CA", "", "", "", true, "localhost", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer::Options o;
    o.tls = true;
    o.cert_file = c.server_cert;
    o.key_file = c.server_key;
    WsServer server(o);
    ASSERT_TRUE(server.Start());
    settings_.ca_file = c.engine_ca;
    settings_.insecure_tls = c.insecure;
    StartEngine();
    auto rec = std::make_shared<Recorder>();
    auto handle = Connect(server.Url("/secure", c.host), rec);
    if (c.connects) {
      ASSERT_TRUE(rec->WaitState(WEBSOCKET_CONNECTED));
      auto conn = server.WaitForConnection(1);
      ASSERT_NE(conn, nullptr);
      EXPECT_EQ(conn->path(), "/secure");
    } else {
      ASSERT_TRUE(rec->WaitState(WEBSOCKET_DESTROYED));
      auto states = rec->States();
      EXPECT_EQ(std::vector<int>(states.end() - 2, states.end()), (std::vector<int>{2, 4}));
      EXPECT_TRUE(server.Connections().empty());
    }
    ASSERT_EQ(engine_->StopAndUninit(), 0);
    engine_.reset();
  }
}

TEST(SocketHandle, InitParsesTheUrl) {
  struct Case {
    const char* url;
    int port;
    int ssl;
    const char* address;
    const char* path;
  } cases[] = {
      {"wss://node.example/path", 443, LCCSCF_USE_SSL, "node.example", "/path"},
      {"ws://node.example:8080", 8080, 0, "node.example", "/"},
      {"ws://10.1.2.3:9000/a/b?c=d", 9000, 0, "10.1.2.3", "/a/b?c=d"},
      {"https://[::1]:8443/x", 8443, LCCSCF_USE_SSL, "::1", "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto handle = std::make_shared<CWebsocketHandle>();
    ASSERT_EQ(handle->Init(c.url, nullptr, nullptr), 0);
    lws_client_connect_info info = handle->ConnectInfo();
    EXPECT_EQ(info.port, c.port);
    EXPECT_EQ(info.ssl_connection, c.ssl);
    EXPECT_STREQ(info.address, c.address);
    EXPECT_STREQ(info.host, c.address);
    EXPECT_STREQ(info.path, c.path);
    EXPECT_STREQ(info.protocol, "ws");
    EXPECT_EQ(handle->Init(c.url, nullptr, nullptr), -1);  // not idle
  }
  auto handle = IWebsocketHandleInterface::Create();
  EXPECT_EQ(handle->Init(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(handle->Init("no scheme at all", nullptr, nullptr), -1);
  EXPECT_EQ(handle->Init("ws://", nullptr, nullptr), -1);
  EXPECT_EQ(handle->Init("ws://fine.example/", nullptr, nullptr), 0);  // back to idle after failures
  EXPECT_EQ(handle->Send(Bytes("x", false), WEBSOCKET_DATA_TEXT, false), -1);  // not connected yet
  EXPECT_EQ(IWebsocketHandleInterface::GetSendDataBuffHeadLen(), 16u);
  EXPECT_EQ(handle->Uninit(), 0);
  EXPECT_EQ(handle->Uninit(), -1);
}

TEST_F(SocketTest, TimersFireOnTheLoopAndCloseOnce) {
  StartEngine();
  auto once = ITimerHandleInterface::Create(log_, 5, 0, const_cast<char*>("once"));
  auto every = ITimerHandleInterface::Create(log_, 5, 5, const_cast<char*>("every"));
  ASSERT_EQ(engine_->AddTimer(once), 0);
  ASSERT_EQ(engine_->AddTimer(every), 0);
  ASSERT_TRUE(log_->WaitCount("timer:once", 1));
  ASSERT_TRUE(log_->WaitCount("timer:every", 3));
  // Stop from inside the callback: exactly one close, and no expiry after it.
  std::atomic<bool> stopped{false};
  log_->SetOnTimer([&](std::shared_ptr<ITimerHandleInterface> t, void* user) {
    if (EventLog::Name(user) == "every" && !stopped.exchange(true)) t->Stop();
  });
  ASSERT_TRUE(log_->WaitCount("close:every", 1));
  // Again on the fired one-shot fires it once more.
  EXPECT_EQ(once->Again(), 0);
  ASSERT_TRUE(log_->WaitCount("timer:once", 2));
  auto events = log_->Events();
  auto close = std::find(events.begin(), events.end(), "close:every");
  EXPECT_EQ(std::count_if(close, events.end(), [](const std::string& e) { return e.rfind("timer:every", 0) == 0; }), 0);
  EXPECT_EQ(log_->Count("close:every"), 1u);
  EXPECT_EQ(log_->Count("close:once"), 0u);
  for (const std::string& e : events) {
    if (e.rfind("timer:", 0) == 0) {
      EXPECT_EQ(e.substr(e.rfind(':') + 1), "WS");
    }
  }
  // Adding a running timer again replaces its loop timer: one close.
  auto slow = ITimerHandleInterface::Create(log_, 60000, 60000, const_cast<char*>("slow"));
  ASSERT_EQ(engine_->AddTimer(slow), 0);
  ASSERT_EQ(engine_->AddTimer(slow), 0);
  ASSERT_TRUE(log_->WaitCount("close:slow", 1));
  // A timer never added: Stop and Again do nothing.
  auto idle = ITimerHandleInterface::Create(log_, 1, 0, const_cast<char*>("idle"));
  idle->Stop();
  EXPECT_EQ(idle->Again(), 0);
}

TEST_F(SocketTest, AgainRestartsTheCountDown) {
  StartEngine();
  auto timer = ITimerHandleInterface::Create(log_, 600, 0, const_cast<char*>("t"));
  // Restarted from its own loop thread early on, by a helper timer; both
  // times are taken on the loop thread.
  std::chrono::steady_clock::time_point again_at, fired_at;
  auto helper = ITimerHandleInterface::Create(log_, 100, 0, const_cast<char*>("helper"));
  log_->SetOnTimer([&](std::shared_ptr<ITimerHandleInterface>, void* user) {
    if (EventLog::Name(user) == "helper") {
      again_at = std::chrono::steady_clock::now();
      timer->Again();
    } else if (EventLog::Name(user) == "t") {
      fired_at = std::chrono::steady_clock::now();
    }
  });
  ASSERT_EQ(engine_->AddTimer(timer), 0);
  ASSERT_EQ(engine_->AddTimer(helper), 0);
  ASSERT_TRUE(log_->WaitCount("timer:t", 1));
  auto events = log_->Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "timer:helper:WS");
  // A full time-out after the restart (libuv's clock may lag ours by a millisecond).
  EXPECT_GE(fired_at - again_at, 595ms);
}

TEST_F(SocketTest, StopClosesTimersAndConnectionsBeforeReportingStop) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  StartEngine();
  auto rec = std::make_shared<Recorder>();
  auto handle = Connect(server.Url("/"), rec);
  ASSERT_TRUE(rec->WaitState(WEBSOCKET_CONNECTED));
  const char* names[] = {"a", "b", "c"};
  for (const char* n : names) {
    ASSERT_EQ(engine_->AddTimer(ITimerHandleInterface::Create(log_, 60000, 1000, const_cast<char*>(n))), 0);
  }
  // Make sure the timers have started before stopping.
  auto probe = ITimerHandleInterface::Create(log_, 1, 0, const_cast<char*>("probe"));
  ASSERT_EQ(engine_->AddTimer(probe), 0);
  ASSERT_TRUE(log_->WaitCount("timer:probe", 1));

  ASSERT_EQ(engine_->StopAndUninit(), 0);
  // StopAndUninit returned after everything was reported.
  EXPECT_EQ(log_->Count("stop:"), 1u);
  auto events = log_->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "stop:WS");
  EXPECT_EQ(log_->Count("close:"), 4u);
  EXPECT_EQ(rec->States().back(), WEBSOCKET_DESTROYED);
  EXPECT_EQ(engine_->StopAndUninit(), -1);
  EXPECT_EQ(engine_->AddWebsocket(handle), -1);
  EXPECT_EQ(engine_->AddTimer(probe), -1);
  EXPECT_EQ(engine_->DelTimer(probe), -1);
  engine_.reset();
}

TEST_F(SocketTest, StartsStopsAndStartsAgain) {
  WsServer server;
  WsServer::Options o;
  o.echo = true;
  WsServer echo(o);
  ASSERT_TRUE(echo.Start());
  StartEngine();
  EXPECT_EQ(engine_->Start(), -1);  // already running
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto rec = std::make_shared<Recorder>();
    auto handle = Connect(echo.Url("/"), rec);
    ASSERT_TRUE(rec->WaitState(WEBSOCKET_CONNECTED));
    ASSERT_EQ(handle->Send(Bytes("ping " + std::to_string(round), true), WEBSOCKET_DATA_TEXT, true), 0);
    ASSERT_TRUE(rec->WaitMessages(1));
    EXPECT_EQ(rec->Messages()[0].data, "ping " + std::to_string(round));
    ASSERT_EQ(engine_->StopAndUninit(), 0);
    EXPECT_EQ(rec->States().back(), WEBSOCKET_DESTROYED);
    EXPECT_EQ(log_->Count("stop:"), static_cast<size_t>(round + 1));
    if (round < 2) {
      ASSERT_EQ(engine_->Start(), 0);
    }
  }
  engine_.reset();
}

// A loop thread that is slow to come up (a loaded machine) still starts the
// engine: Start waits for it well beyond a second.
TEST_F(SocketTest, StartWaitsForASlowLoopThread) {
  SetLoopStartHookForTest([] { std::this_thread::sleep_for(1500ms); });
  engine_ = ISocketInterface::Create(100, 5000, log_, nullptr, settings_);
  const int32_t rc = engine_->Start();
  SetLoopStartHookForTest(nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(engine_->StopAndUninit(), 0);
}

// A stopping thread held back just before it wakes the loop (a loaded
// machine) finds the loop still running: the loop ends only once it has been
// woken, and never closes what the wake-up writes to under the waker.
TEST_F(SocketTest, StopWakesALoopThatIsStillRunningHoweverLateItSends) {
  StartEngine();
  // Every 5 ms the library's service call returns to the loop thread, as it
  // may whenever the library stops its loop for its own reasons.
  uv_loop_t* loop = std::static_pointer_cast<CWebsocketFrame>(engine_)->loop();
  log_->SetOnTimer([loop](std::shared_ptr<ITimerHandleInterface>, void*) { uv_stop(loop); });
  auto ticker = ITimerHandleInterface::Create(log_, 5, 5, const_cast<char*>("tick"));
  ASSERT_EQ(engine_->AddTimer(ticker), 0);
  ASSERT_TRUE(log_->WaitCount("timer:tick", 2));
  bool held = false;
  SetStopSignalHookForTest([&] {
    held = true;
    // Long enough for a loop that took the stop for itself at its next
    // round (every 5 ms here) to end and report it.
    EXPECT_FALSE(log_->WaitCount("stop:", 1, 300ms)) << "the loop ended before it was woken";
  });
  const int32_t rc = engine_->StopAndUninit();
  SetStopSignalHookForTest(nullptr);
  log_->SetOnTimer(nullptr);
  EXPECT_TRUE(held);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(log_->Count("stop:"), 1u);
  ASSERT_EQ(engine_->Start(), 0);
  EXPECT_EQ(engine_->StopAndUninit(), 0);
  EXPECT_EQ(log_->Count("stop:"), 2u);
}

// What another thread opens while an engine with a live connection stops
// (the program's other threads go on when it quits) stays open. The library
// closes its wake-up descriptor twice: first inside its destroy call, before
// it closes the connections, and again once the loop hands the descriptor's
// poll handle back. A descriptor opened in between, here from the close
// event of the connection, which the destroy call sends, must not be closed
// by the second.
TEST_F(SocketTest, DescriptorsOpenedWhileTheEngineStopsStayOpen) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  auto openCount = [] {
    const std::filesystem::directory_iterator all("/proc/self/fd");
    return static_cast<size_t>(std::distance(begin(all), end(all)));
  };
  StartEngine();
  engine_->StopAndUninit();
  engine_.reset();
  const size_t before = openCount();
  for (int round = 0; round < 3; ++round) {
    StartEngine();
    auto rec = std::make_shared<Recorder>();
    std::vector<int> opened;
    // As many as there could be free numbers below the library's.
    rec->on_state = [&opened](std::shared_ptr<IWebsocketHandleInterface>, WebsocketState s) {
      if (s != WEBSOCKET_CLOSED) return;
      for (int i = 0; i < 32; ++i) opened.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    };
    auto handle = Connect(server.Url("/"), rec);
    ASSERT_TRUE(rec->WaitState(WEBSOCKET_CONNECTED));
    EXPECT_EQ(engine_->StopAndUninit(), 0);
    ASSERT_EQ(opened.size(), 32u) << "the close event comes while the engine stops";
    for (int fd : opened) {
      ASSERT_GE(fd, 0);
      EXPECT_NE(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed by the engine's stop, round " << round;
      close(fd);
    }
    engine_.reset();
  }
  // The server may still be closing its side of the last connection.
  for (int i = 0; i < 100 && openCount() != before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(openCount(), before) << "the engine leaves no descriptor behind";
}

TEST_F(SocketTest, StopFromALoopCallbackReturnsAtOnce) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  StartEngine();
  auto rec = std::make_shared<Recorder>();
  std::atomic<int> result{1};
  rec->on_state = [&](std::shared_ptr<IWebsocketHandleInterface>, WebsocketState s) {
    if (s == WEBSOCKET_CONNECTED) result = engine_->StopAndUninit();
  };
  auto handle = Connect(server.Url("/"), rec);
  ASSERT_TRUE(rec->WaitState(WEBSOCKET_DESTROYED));
  EXPECT_EQ(result.load(), 0);
  ASSERT_TRUE(log_->WaitCount("stop:", 1));
  // Once the old loop thread is done, the engine starts again.
  ASSERT_EQ(engine_->Start(), 0);
  auto rec2 = std::make_shared<Recorder>();
  auto handle2 = Connect(server.Url("/"), rec2);
  ASSERT_TRUE(rec2->WaitState(WEBSOCKET_CONNECTED));
}

TEST_F(SocketTest, OperationsOnAStoppedEngineFail) {
  engine_ = ISocketInterface::Create(100, 5000, log_, nullptr, settings_);
  auto handle = IWebsocketHandleInterface::Create();
  ASSERT_EQ(handle->Init("ws://127.0.0.1:1/", nullptr, nullptr), 0);
  auto timer = ITimerHandleInterface::Create(log_, 1, 0, nullptr);
  EXPECT_EQ(engine_->AddWebsocket(handle), -1);
  EXPECT_EQ(engine_->DelWebsocket(handle), -1);
  EXPECT_EQ(engine_->AddTimer(timer), -1);
  EXPECT_EQ(engine_->DelTimer(timer), -1);
  EXPECT_EQ(engine_->AddWebsocket(nullptr), -1);
  EXPECT_EQ(engine_->StopAndUninit(), -1);
  engine_.reset();
}

}  // namespace
}  // namespace socket_interface
