#include "sdk/base/on_demand.h"

#include <zlib.h>

#include <gtest/gtest.h>

// zlib is not linked into this program: the forwarder opens it.
VX_ON_DEMAND("libz.so.1", uLong, adler32, (uLong adler, const Bytef* buf, uInt len), (adler, buf, len))

namespace {

// Adler-32 of "abc" from its start value 1: a = 1 + 97 + 98 + 99 = 0x127,
// b = 98 + 196 + 295 = 0x24d, the sum is b << 16 | a.
TEST(OnDemand, AForwarderReachesTheLibrarysOwnFunction) {
  const Bytef abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(adler32(1, abc, 3), 0x024d0127u);
  // Every later call goes the same way.
  EXPECT_EQ(adler32(1, abc, 3), 0x024d0127u);
}

TEST(OnDemand, AMissingLibraryOrFunctionEndsTheProcessNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(base::OnDemandSymbol("libvx_absent.so.7", "vx_nothing"), "cannot use vx_nothing from libvx_absent.so.7");
  EXPECT_DEATH(base::OnDemandSymbol("libz.so.1", "vx_not_in_zlib"), "cannot use vx_not_in_zlib from libz.so.1");
}

}  // namespace
