// The clock of the cards and menus: remaining rental and authorisation
// times are worked out against it. The system clock unless a test sets its
// own. Any thread.
#pragma once

#include <cstdint>
#include <functional>

// Milliseconds since the epoch.
int64_t phoneListNow();
// An empty function puts the system clock back.
void setPhoneListClockForTesting(std::function<int64_t()> clock);
