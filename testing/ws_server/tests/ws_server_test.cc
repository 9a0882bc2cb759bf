// The fixture checked with a plain libwebsockets client driven on the test thread.
#include "testing/ws_server/ws_server.h"

#include <gtest/gtest.h>
#include <libwebsockets.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "testing/test_ca/test_ca.h"

namespace vxtest {
namespace {

using namespace std::chrono_literals;

// A client whose event loop turns only inside RunUntil. Send and Close merely record what to do
// and ask for a writable callback; Callback does the work later, on the test's own thread, so the
// fields need no lock. The context keeps a pointer to this object, which must therefore stay at
// its address.
class Client {
 public:
  // What one receive callback delivered: a fragment, not necessarily a whole message. `first` and
  // `final` mark its place in the message.
  struct Frame {
    std::string data;
    bool binary, first, final;
  };

  // ca_file empty: the system store only.
  explicit Client(const std::string& ca_file = "") {
    protocols_[0].name = "ws";
    protocols_[0].callback = &Client::Callback;
    protocols_[0].rx_buffer_size = 65536;
    lws_context_creation_info info{};
    // No listening socket: this context only makes outgoing connections.
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols_;
    // Sets up the TLS library for the process, which the connections with LCCSCF_USE_SSL need.
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.user = this;
    // -1 leaves the process's user and group unchanged.
    info.gid = info.uid = -1;
    info.timeout_secs = 5;
    if (!ca_file.empty()) info.client_ssl_ca_filepath = ca_file.c_str();
    ctx_ = lws_create_context(&info);
  }
  // Destroying the context can still call Callback for an open connection. The members it writes
  // to are alive at this point, as they are destroyed only after this body.
  ~Client() {
    if (ctx_) lws_context_destroy(ctx_);
  }

  // Connects and services until established or failed (or 10 s passed).
  bool Connect(int port, const std::string& path, bool tls, const char* host = "127.0.0.1",
               const char* protocol = "ws") {
    if (!ctx_) return false;
    lws_client_connect_info ci{};
    ci.context = ctx_;
    ci.address = "127.0.0.1";
    ci.port = port;
    ci.path = path.c_str();
    ci.host = host;
    ci.origin = host;
    ci.protocol = protocol;
    ci.ssl_connection = tls ? LCCSCF_USE_SSL : 0;
    // libwebsockets stores the connection handle here, and Callback clears it on failure or close.
    // Send and Close test it for that reason.
    ci.pwsi = &wsi_;
    // An immediate failure is recorded here, so the wait below ends at once instead of running to
    // its timeout.
    if (!lws_client_connect_via_info(&ci)) error_ = true;
    // On a timeout both flags stay false. Tests that expect a refusal therefore check error_ as
    // well as the false result.
    RunUntil([&] { return established_ || error_; });
    return established_;
  }

  // Messages queue up in order and leave one per writable callback, so nothing is sent until the
  // client is serviced.
  void Send(std::string data, bool binary) {
    out_.push_back({std::move(data), binary});
    if (wsi_) lws_callback_on_writable(wsi_);
  }
  // The code takes precedence over the queue in Callback: messages not yet written are dropped.
  // Wait for their effect before calling this.
  void Close(int code) {
    close_code_to_send_ = code;
    if (wsi_) lws_callback_on_writable(wsi_);
  }

  // The predicate is tested before any servicing, so a condition already met returns true at once.
  // The deadline is looked at only between calls of lws_service, so a wait can run somewhat over
  // it.
  template <typename P>
  bool RunUntil(P pred, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      lws_service(ctx_, 0);
    }
    return true;
  }

  std::vector<Frame> frames_;
  bool established_ = false, error_ = false, closed_ = false;
  int peer_close_code_ = 0;

 private:
  static int Callback(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
    // The callback is static; the context's user pointer, set in the constructor, leads back to
    // the object.
    auto* self = static_cast<Client*>(lws_context_user(lws_get_context(wsi)));
    switch (reason) {
      case LWS_CALLBACK_CLIENT_ESTABLISHED:
        self->established_ = true;
        break;
      case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        self->error_ = true;
        // The handle is dead after this callback, and clearing it keeps Send and Close from using
        // it.
        self->wsi_ = nullptr;
        break;
      case LWS_CALLBACK_CLIENT_RECEIVE:
        self->frames_.push_back({std::string(static_cast<const char*>(in), len),
                                 lws_frame_is_binary(wsi) != 0, lws_is_first_fragment(wsi) != 0,
                                 lws_is_final_fragment(wsi) != 0});
        break;
      case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
        // A close frame may carry no code, and peer_close_code_ then stays 0. Otherwise the code
        // is the first two bytes, high byte first: 0x0f 0xa1 is 15 * 256 + 161 = 4001.
        if (len >= 2) {
          auto* p = static_cast<unsigned char*>(in);
          self->peer_close_code_ = (p[0] << 8) | p[1];
        }
        break;
      case LWS_CALLBACK_CLIENT_WRITEABLE:
        if (self->close_code_to_send_) {
          lws_close_reason(wsi, static_cast<lws_close_status>(self->close_code_to_send_), nullptr, 0);
          // A non-zero return tells libwebsockets to close the connection, sending the reason set
          // just above.
          return -1;
        }
        if (!self->out_.empty()) {
          auto [data, binary] = self->out_.front();
          self->out_.pop_front();
          // lws_write puts the frame header in front of the payload, so LWS_PRE writable bytes
          // must precede the data.
          std::vector<unsigned char> buf(LWS_PRE + data.size());
          std::memcpy(buf.data() + LWS_PRE, data.data(), data.size());
          lws_write(wsi, buf.data() + LWS_PRE, data.size(), binary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT);
          // One message is written per callback; the next needs a fresh request, or it would stay
          // in the queue.
          if (!self->out_.empty()) lws_callback_on_writable(wsi);
        }
        break;
      case LWS_CALLBACK_CLIENT_CLOSED:
        self->closed_ = true;
        self->wsi_ = nullptr;
        break;
      default:
        break;
    }
    return 0;
  }

  // The second, zeroed entry marks the end of the list for libwebsockets.
  lws_protocols protocols_[2] = {};
  lws_context* ctx_ = nullptr;
  lws* wsi_ = nullptr;
  std::deque<std::pair<std::string, bool>> out_;
  // 0 means that no close has been asked for.
  int close_code_to_send_ = 0;
};

TEST(WsServer, PlainClientIsEchoedAndRecorded) {
  WsServer::Options o;
  o.echo = true;
  WsServer server(o);
  ASSERT_TRUE(server.Start());
  ASSERT_GT(server.port(), 0);
  EXPECT_EQ(server.Url("/a"), "ws://127.0.0.1:" + std::to_string(server.port()) + "/a");

  Client client;
  ASSERT_TRUE(client.Connect(server.port(), "/ctrl?session=1", false));
  auto conn = server.WaitForConnection(1);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->id(), 1);
  EXPECT_EQ(conn->path(), "/ctrl?session=1");
  EXPECT_EQ(conn->subprotocol(), "ws");

  client.Send("hello", false);
  // The explicit length is needed because the data begins with a zero byte, which would otherwise
  // end the string at once.
  client.Send(std::string("\x00\x01\x02", 3), true);
  ASSERT_TRUE(client.RunUntil([&] { return client.frames_.size() == 2; }));
  EXPECT_EQ(client.frames_[0].data, "hello");
  EXPECT_FALSE(client.frames_[0].binary);
  EXPECT_EQ(client.frames_[1].data, std::string("\x00\x01\x02", 3));
  EXPECT_TRUE(client.frames_[1].binary);
  auto got = conn->Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "hello");
  EXPECT_FALSE(got[0].binary);
  EXPECT_TRUE(got[1].binary);

  client.Close(4002);
  // The client's close goes out only while the client is serviced.
  ASSERT_TRUE(client.RunUntil([&] { return client.closed_; }));
  ASSERT_TRUE(server.WaitFor([&] { return conn->IsClosed(); }));
  EXPECT_EQ(conn->PeerCloseCode(), 4002);
}

TEST(WsServer, SendsFragmentsAndClosesWithACode) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  Client client;
  ASSERT_TRUE(client.Connect(server.port(), "/", false));
  auto conn = server.WaitForConnection(1);
  ASSERT_NE(conn, nullptr);

  // The sizes cover the first six of ten bytes and the remaining four form the last fragment:
  // "abc", "def", "ghij". With the separate text message that makes four frames.
  conn->SendFragmented("abcdefghij", true, {3, 3});
  conn->SendText("next");
  ASSERT_TRUE(client.RunUntil([&] { return client.frames_.size() == 4; }));
  std::vector<std::string> pieces;
  for (auto& f : client.frames_) pieces.push_back(f.data);
  EXPECT_EQ(pieces, (std::vector<std::string>{"abc", "def", "ghij", "next"}));
  EXPECT_TRUE(client.frames_[0].first);
  EXPECT_FALSE(client.frames_[0].final);
  EXPECT_FALSE(client.frames_[1].first);
  EXPECT_TRUE(client.frames_[2].final);
  EXPECT_TRUE(client.frames_[0].binary);
  EXPECT_FALSE(client.frames_[3].binary);

  conn->Close(4001, "bye");
  ASSERT_TRUE(client.RunUntil([&] { return client.closed_; }));
  EXPECT_EQ(client.peer_close_code_, 4001);
  EXPECT_TRUE(server.WaitFor([&] { return conn->IsClosed(); }));
}

TEST(WsServer, ScriptRefusesAndSelectsSubprotocols) {
  WsServer::Options o;
  o.subprotocols = {"ctrl", "ws"};
  o.accept = [](const std::string& path, const std::string&) { return path != "/denied"; };
  WsServer server(o);
  ASSERT_TRUE(server.Start());

  Client refused;
  EXPECT_FALSE(refused.Connect(server.port(), "/denied", false));
  EXPECT_TRUE(refused.error_);
  // The refusal is counted on the server too, so the failure came from the script and not from a
  // broken connection.
  EXPECT_EQ(server.RefusedCount(), 1);

  // Each client offers a single subprotocol, and they connect in the opposite order to the
  // server's list. The results below therefore follow the client's offer, not the list's first
  // entry.
  Client ws, ctrl;
  ASSERT_TRUE(ws.Connect(server.port(), "/one", false, "127.0.0.1", "ws"));
  ASSERT_TRUE(ctrl.Connect(server.port(), "/two", false, "127.0.0.1", "ctrl"));
  ASSERT_NE(server.WaitForConnection(2), nullptr);
  auto conns = server.Connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0]->subprotocol(), "ws");
  EXPECT_EQ(conns[1]->subprotocol(), "ctrl");
}

TEST(WsServer, TlsTrustsOnlyTheTestCaAndItsNames) {
  const TestCa& ca = GetTestCa();
  // Empty cert and key leave the server to its defaults, which must then satisfy a client trusting
  // ca_file under both names. The last case keeps that trust and changes only the certificate, so
  // the name alone makes it fail.
  struct Case {
    const char* name;
    std::string cert, key, client_ca;
    const char* host;
    bool connects;
  } cases[] = {
      {"trusted, localhost", "", "", ca.ca_file, "localhost", true},
      {"trusted, 127.0.0.1", "", "", ca.ca_file, "127.0.0.1", true},
      {"system store only", "", "", "", "localhost", false},
      {"certificate for another name", ca.other_cert, ca.other_key, ca.ca_file, "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer::Options o;
    o.tls = true;
    o.cert_file = c.cert;
    o.key_file = c.key;
    WsServer server(o);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.Url("/x", "localhost"), "wss://localhost:" + std::to_string(server.port()) + "/x");
    Client client(c.client_ca);
    EXPECT_EQ(client.Connect(server.port(), "/", true, c.host), c.connects);
    if (c.connects) {
      ASSERT_NE(server.WaitForConnection(1), nullptr);
    } else {
      EXPECT_TRUE(client.error_);
      // A client that rejects the certificate ends the handshake before there is a WebSocket, so
      // the server has no connection to list.
      EXPECT_TRUE(server.Connections().empty());
    }
  }
}

TEST(WsServer, StopEndsConnectionsAndLaterSendsAreDropped) {
  // Held by pointer so the server can be destroyed while `conn` lives on.
  auto server = std::make_unique<WsServer>();
  ASSERT_TRUE(server->Start());
  Client client;
  ASSERT_TRUE(client.Connect(server->port(), "/", false));
  auto conn = server->WaitForConnection(1);
  ASSERT_NE(conn, nullptr);
  server->Stop();
  EXPECT_TRUE(conn->IsClosed());
  server.reset();
  conn->SendText("into the void");  // must not touch the freed server
  // The client was not serviced while the server stopped, so it notices the end only now.
  EXPECT_TRUE(client.RunUntil([&] { return client.closed_ || client.error_; }));
}

}  // namespace
}  // namespace vxtest

namespace vxtest {
namespace {

// A preferred port is taken when free; a second server asking for the same
// port (now taken) listens on another one.
TEST(WsServer, PreferredPortOrAnyFreeOne) {
  WsServer probe;
  ASSERT_TRUE(probe.Start());
  const int port = probe.port();
  // Frees the port number just learned, so that `first` can ask for it.
  probe.Stop();
  WsServer::Options o;
  o.port = port;
  WsServer first(o);
  ASSERT_TRUE(first.Start());
  EXPECT_EQ(first.port(), port);
  // `first` is still listening here, which is what makes the preferred port unavailable to
  // `second`.
  WsServer second(o);
  ASSERT_TRUE(second.Start());
  EXPECT_GT(second.port(), 0);
  EXPECT_NE(second.port(), port);
}

}  // namespace
}  // namespace vxtest
