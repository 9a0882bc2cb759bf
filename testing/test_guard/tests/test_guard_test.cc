// The guard in front of the name service, and the private data folder.
#include <netdb.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "testing/test_guard/test_guard.h"

namespace {

// "mylocalhost", "localhost.com" and "a.b.localhost" show that the whole name is compared, not a
// prefix or suffix; "LocalHost" shows that case is ignored.
TEST(TestGuard, LoopbackLookupsPassOthersAreRefused) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {nullptr, true},           {"", true},
      {"127.0.0.1", true},       {"127.0.0.01", true},
      {"::1", true},             {"10.1.2.3", true},  // numeric: no name service involved
      {"localhost", true},       {"LocalHost", true},
      {"a.b.localhost", false},  {"stat.example.com", false},
      {"localhost.com", false},  {"nosuchhost.invalid", false},
      {"mylocalhost", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vxtest::IsLoopbackLookup(c.host), c.loopback) << (c.host ? c.host : "(null)");
  }
}

// Goes through the guard's own getaddrinfo, so it also proves that allowed lookups are forwarded
// and their results come back.
TEST(TestGuard, LoopbackNamesStillResolve) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    ASSERT_EQ(getaddrinfo(host, "80", &hints, &res), 0) << host;
    ASSERT_NE(res, nullptr);
    freeaddrinfo(res);
  }
}

// The lookup of an outside name ends the process loudly, naming the host.
TEST(TestGuardDeathTest, OutsideLookupEndsTheProcess) {
  // The threadsafe style runs the test program afresh for the dying statement instead of only
  // forking, so threads already running here do no harm.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto lookup = [] {
    addrinfo* res = nullptr;
    getaddrinfo("stat.example.com", "443", nullptr, &res);
  };
  // The text is a regular expression searched for in the child's stderr, so the message may have
  // more around it.
  EXPECT_DEATH(lookup(), "lookup of \"stat.example.com\" refused");
}

// mkdtemp creates the folder with mode 0700; the comparison with XDG_DATA_HOME shows that code
// reading the variable lands in the same place.
TEST(TestGuard, EachProcessHasItsOwnPrivateDataFolder) {
  const std::string home = vxtest::GuardDataHome();
  ASSERT_FALSE(home.empty());
  const char* xdg = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(xdg, nullptr);
  EXPECT_EQ(home, xdg);
  struct stat st{};
  ASSERT_EQ(stat(home.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
