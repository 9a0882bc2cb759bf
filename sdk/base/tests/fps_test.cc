/*
 * Tests the frame-rate statistics object through its public calls, mostly against a hand-driven
 * clock. The fixture hands each object a callback that reads one nanosecond counter; a test moves
 * the counter, ticks, and compares the rates with values worked out from the gaps. The last case
 * leaves the fixture's counter alone and checks the factory against real elapsed time.
 */
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "sdk/base/fps.h"

namespace {

constexpr int64_t kMs = 1000000;  // nanoseconds

class FpsTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::IStatisticsFps> Make(uint64_t intervals, uint64_t rates) {
    // The callback reads the counter anew at each call, so moving it also moves time for objects
    // already made. It captures the fixture, which must outlive the object.
    return base::CreateStatisticsFps(intervals, rates, [this] { return now_; });
  }
  // Ticks at the given gaps (milliseconds), the first tick at the current time.
  void TickAt(base::IStatisticsFps& fps, std::initializer_list<double> gaps_ms) {
    // A list of n gaps therefore makes n + 1 ticks. On an object that has already ticked at this
    // reading, the opening tick raises the count but adds no interval.
    fps.Tick();
    for (double gap : gaps_ms) {
      now_ += static_cast<int64_t>(gap * kMs);
      fps.Tick();
    }
  }
  int64_t now_ = 5000 * kMs;
};

TEST_F(FpsTest, FirstTickOnlyCountsAndEqualReadingsRecordNothing) {
  auto fps = Make(10, 10);
  fps->Tick();
  EXPECT_EQ(fps->GetCount(), 1);
  fps->Tick();  // same clock reading
  EXPECT_EQ(fps->GetCount(), 2);
  for (double v : {fps->GetFps(), fps->GetAverageFps(), fps->GetMinFps(), fps->GetMaxFps(),
                   fps->GetFrameTimeStdDevMs(), fps->GetPercentileFps(50)}) {
    EXPECT_EQ(v, 0);
  }
}

TEST_F(FpsTest, APauseCountsAsOneSecond) {
  auto fps = Make(10, 10);
  // The 5 s gap is recorded as 1 s; uncapped it would give 0.2 frames per second.
  TickAt(*fps, {5000});
  EXPECT_DOUBLE_EQ(fps->GetFps(), 1);
  EXPECT_DOUBLE_EQ(fps->GetAverageFps(), 1);
  EXPECT_DOUBLE_EQ(fps->GetMinFps(), 1);
  EXPECT_DOUBLE_EQ(fps->GetMaxFps(), 1);
}

TEST_F(FpsTest, AverageIsTheRateOfTheMeanIntervalWithinTheWindow) {
  auto fps = Make(3, 10);
  TickAt(*fps, {40, 40, 40, 40, 40, 40, 40, 40, 40});  // ten ticks
  EXPECT_EQ(fps->GetCount(), 10);
  EXPECT_NEAR(fps->GetAverageFps(), 25, 1e-9);
  EXPECT_NEAR(fps->GetFrameTimeStdDevMs(), 0, 1e-9);

  // SetWindow empties the intervals and the extremes, keeps the rest.
  fps->SetWindow(3);
  EXPECT_EQ(fps->GetAverageFps(), 0);
  EXPECT_EQ(fps->GetMinFps(), 0);
  EXPECT_EQ(fps->GetMaxFps(), 0);
  EXPECT_NEAR(fps->GetFps(), 25, 1e-9);
  EXPECT_EQ(fps->GetCount(), 10);
  // The time of the last tick survived SetWindow, so this tick yields a 20 ms interval, the only
  // one in the emptied window.
  now_ += 20 * kMs;
  fps->Tick();
  EXPECT_NEAR(fps->GetAverageFps(), 50, 1e-9);

  // Only the newest three intervals count: 10, 30, 20 ms -> mean 20 ms.
  auto windowed = Make(3, 10);
  TickAt(*windowed, {100, 10, 30, 20});
  EXPECT_NEAR(windowed->GetAverageFps(), 50, 1e-9);
  // Population deviation of 10, 30, 20 ms: sqrt(200 / 3) ms.
  EXPECT_NEAR(windowed->GetFrameTimeStdDevMs(), std::sqrt(200.0 / 3), 1e-6);
  // The extremes are not windowed: 10 comes from the 100 ms gap that the average has already
  // dropped.
  EXPECT_NEAR(windowed->GetMinFps(), 10, 1e-9);
  EXPECT_NEAR(windowed->GetMaxFps(), 100, 1e-9);

  auto none = Make(0, 10);
  TickAt(*none, {40, 40});
  EXPECT_EQ(none->GetAverageFps(), 0);
  EXPECT_NEAR(none->GetFps(), 25, 1e-9);
}

TEST_F(FpsTest, SubMillisecondFramesLeaveMinimumAndMaximumAlone) {
  auto fps = Make(10, 10);
  TickAt(*fps, {20, 0.5});
  EXPECT_NEAR(fps->GetFps(), 2000, 1e-6);
  EXPECT_NEAR(fps->GetMinFps(), 50, 1e-9);
  EXPECT_NEAR(fps->GetMaxFps(), 50, 1e-9);
  EXPECT_NEAR(fps->GetPercentileFps(100), 2000, 1e-6);
}

TEST_F(FpsTest, PercentileIndexesTheSortedRecentRates) {
  auto fps = Make(10, 4);
  // Rates 10 (dropped: window 4), 100, 50, 25, 20.
  TickAt(*fps, {100, 10, 20, 40, 50});
  // The expected rates fit index floor(percent / 100 * 3) in the sorted 20, 25, 50, 100: 33 gives
  // 0.99, so index 0, and 34 gives 1.02, so index 1. Percentages out of range are clamped, and NaN
  // takes the lowest rate.
  const struct {
    double percent;
    double rate;
  } cases[] = {{0, 20},   {33, 20},   {34, 25},    {50, 25},   {100, 100},
               {-10, 20}, {250, 100}, {std::numeric_limits<double>::quiet_NaN(), 20}};
  for (const auto& c : cases) EXPECT_NEAR(fps->GetPercentileFps(c.percent), c.rate, 1e-9) << c.percent;

  auto no_rates = Make(10, 0);
  TickAt(*no_rates, {10, 10});
  EXPECT_EQ(no_rates->GetPercentileFps(50), 0);
  EXPECT_NEAR(no_rates->GetAverageFps(), 100, 1e-9);
}

TEST_F(FpsTest, ResetStartsOverButKeepsTheWindows) {
  auto fps = Make(2, 10);
  TickAt(*fps, {10, 20, 30});
  fps->Reset();
  EXPECT_EQ(fps->GetCount(), 0);
  EXPECT_EQ(fps->GetFps(), 0);
  EXPECT_EQ(fps->GetPercentileFps(50), 0);
  now_ += 1000 * kMs;
  fps->Tick();  // the first tick after Reset only counts
  EXPECT_EQ(fps->GetFps(), 0);
  // The opening tick repeats the current reading, so only the three gaps count.
  TickAt(*fps, {10, 10, 40});
  EXPECT_NEAR(fps->GetAverageFps(), 1 / 0.025, 1e-9);  // window 2: 10 and 40 ms
}

TEST_F(FpsTest, FactoryUsesTheSteadyClock) {
  auto fps = base::IStatisticsFps::Create(5, 5);
  fps->Tick();
  // At least 2 ms of the steady clock pass between the two ticks, so the
  // rate is positive and at most 500 per second.
  const auto first = std::chrono::steady_clock::now();
  // The start was read after the first tick, so the gap between ticks is at least the time
  // measured here.
  for (int i = 0; i < 1000 && std::chrono::steady_clock::now() - first < std::chrono::milliseconds(2); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(2));
  fps->Tick();
  EXPECT_EQ(fps->GetCount(), 2);
  EXPECT_GT(fps->GetFps(), 0);
  EXPECT_LE(fps->GetFps(), 500.0);
}

}  // namespace
