/*
 * Turns the moments at which Tick is called into frame-rate figures. Tick measures the time since
 * the previous call, and Record feeds it into two bounded histories, one of intervals for the
 * average and the deviation, one of rates for the percentiles, and into a running minimum and
 * maximum. The getters read these under the same mutex, so ticks and queries may come from
 * different threads.
 */
#include "sdk/base/fps.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <deque>
#include <mutex>
#include <vector>

namespace base {

namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class CStatisticsFps final : public IStatisticsFps {
 public:
  CStatisticsFps(uint64_t interval_window, uint64_t rate_window, MonotonicClockNs clock)
      : clock_(std::move(clock)), interval_window_(interval_window), rate_window_(rate_window) {}
  ~CStatisticsFps() = default;

  void Tick() override {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t now = clock_();
    ++count_;
    // The first tick after construction or Reset only sets the starting point. A tick with no time
    // gone by is counted but records no interval.
    if (last_tick_ != kNone) {
      double interval = static_cast<double>(now - last_tick_) / 1e9;
      if (interval > 1) interval = 1;  // a pause counts as one slow frame
      if (interval > 0) Record(interval);
    }
    last_tick_ = now;
  }

  double GetFps() override {
    std::lock_guard<std::mutex> lock(mu_);
    return last_rate_;
  }

  double GetAverageFps() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (intervals_.empty()) return 0;
    const double mean = MeanInterval();
    // The reciprocal of the mean interval, not the mean of the rates: 0.01 s and 0.03 s average
    // 0.02 s, so 50, where averaging 100 and 33.3 would give 66.7.
    return mean > 0 ? 1 / mean : 0;
  }

  double GetMinFps() override {
    std::lock_guard<std::mutex> lock(mu_);
    return min_rate_;
  }

  double GetMaxFps() override {
    std::lock_guard<std::mutex> lock(mu_);
    return max_rate_;
  }

  int64_t GetCount() override {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

  double GetFrameTimeStdDevMs() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (intervals_.size() < 2) return 0;
    const double mean = MeanInterval();
    double sum = 0;
    for (double v : intervals_) sum += (v - mean) * (v - mean);
    return std::sqrt(sum / static_cast<double>(intervals_.size())) * 1000;
  }

  double GetPercentileFps(double percent) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (rates_.empty()) return 0;
    std::vector<double> sorted(rates_.begin(), rates_.end());
    std::sort(sorted.begin(), sorted.end());
    // Outside 0..100 (or not a number) the nearest end of the range answers.
    if (!(percent >= 0)) percent = 0;
    if (percent > 100) percent = 100;
    // Rounds down to an existing entry, without interpolation: with 5 rates, 50 percent gives
    // index 2, and 99 percent gives 3.96, so index 3. Low percentages pick the slow frames.
    const auto index = static_cast<uint64_t>(percent / 100 * static_cast<double>(sorted.size() - 1));
    return sorted[std::min<uint64_t>(index, sorted.size() - 1)];
  }

  void Reset() override {
    std::lock_guard<std::mutex> lock(mu_);
    intervals_.clear();
    rates_.clear();
    last_rate_ = min_rate_ = max_rate_ = 0;
    count_ = 0;
    last_tick_ = kNone;
  }

  // The rates, the count and the last tick survive, so the next tick still yields an interval.
  void SetWindow(uint64_t interval_window) override {
    std::lock_guard<std::mutex> lock(mu_);
    interval_window_ = interval_window;
    intervals_.clear();
    min_rate_ = max_rate_ = 0;
  }

 private:
  static constexpr int64_t kNone = INT64_MIN;

  void Record(double interval) {
    const double rate = 1 / interval;
    last_rate_ = rate;
    intervals_.push_back(interval);
    if (intervals_.size() > interval_window_) intervals_.pop_front();
    // A rate window of 0 keeps no rates, as an interval window of 0 keeps no intervals.
    if (rate_window_ > 0) {
      if (rates_.size() >= rate_window_) rates_.pop_front();
      rates_.push_back(rate);
    }
    // Frames a millisecond or less apart are bursts, not a frame rate.
    if (rate > 0 && rate < 1000) {
      // Zero stands for "nothing recorded yet". No real rate can be zero, because Tick caps
      // intervals at one second and so keeps rates at 1 or more.
      if (min_rate_ == 0 || min_rate_ > rate) min_rate_ = rate;
      if (rate > max_rate_) max_rate_ = rate;
    }
  }

  // Callers must rule out an empty history first, as the sum is divided by its size.
  double MeanInterval() const {
    double sum = 0;
    for (double v : intervals_) sum += v;
    return sum / static_cast<double>(intervals_.size());
  }

  const MonotonicClockNs clock_;
  std::mutex mu_;
  uint64_t interval_window_;
  const uint64_t rate_window_;
  std::deque<double> intervals_;
  std::deque<double> rates_;
  double last_rate_ = 0;
  double min_rate_ = 0;
  double max_rate_ = 0;
  int64_t count_ = 0;
  int64_t last_tick_ = kNone;
};

}  // namespace

std::shared_ptr<IStatisticsFps> CreateStatisticsFps(uint64_t interval_window, uint64_t rate_window,
                                                    MonotonicClockNs clock) {
  // An empty function would throw when Tick calls it, so the steady clock takes its place.
  return std::make_shared<CStatisticsFps>(interval_window, rate_window,
                                          clock ? std::move(clock) : MonotonicClockNs(SteadyNowNs));
}

std::shared_ptr<IStatisticsFps> IStatisticsFps::Create(uint64_t interval_window,
                                                       uint64_t rate_window) {
  return CreateStatisticsFps(interval_window, rate_window, SteadyNowNs);
}

}  // namespace base
