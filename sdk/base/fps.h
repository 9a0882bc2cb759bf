// Internal: the frame-rate meter with an injectable clock for the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sdk/base/base.h"

namespace base {

// Monotonic clock in nanoseconds.
using MonotonicClockNs = std::function<int64_t()>;

std::shared_ptr<IStatisticsFps> CreateStatisticsFps(uint64_t interval_window, uint64_t rate_window,
                                                    MonotonicClockNs clock);

}  // namespace base
