#include "testing/http_server/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace vxtest {
namespace {

// A test that fails before its first request stops the server at once; that
// stop must end the accept loop however soon after Start it comes.
TEST(HttpServerFixture, StopsRightAfterStart) {
  for (int i = 0; i < 100; ++i) {
    HttpServer server(false);
    ASSERT_TRUE(server.Start());
    ASSERT_GT(server.port(), 0);
    auto stopped = std::async(std::launch::async, [&server] { server.Stop(); });
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(10))) << "round " << i;
  }
}

}  // namespace
}  // namespace vxtest

namespace vxtest {
namespace {

// A preferred port is taken when free; a second server asking for the same
// port (now taken) listens on another one and both answer.
TEST(HttpServerFixture, PreferredPortOrAnyFreeOne) {
  int port = 0;
  {
    HttpServer probe;
    ASSERT_TRUE(probe.Start());
    port = probe.port();
  }
  HttpServer first, second;
  first.SetPreferredPort(port);
  second.SetPreferredPort(port);
  ASSERT_TRUE(first.Start());
  EXPECT_EQ(first.port(), port);
  ASSERT_TRUE(second.Start());
  EXPECT_GT(second.port(), 0);
  EXPECT_NE(second.port(), port);
}

}  // namespace
}  // namespace vxtest
