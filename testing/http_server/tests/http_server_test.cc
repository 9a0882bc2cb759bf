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
