#pragma once

#include <cstdint>

namespace platform::kernel {

// Blocks the calling thread for `milliseconds` on the platform clock (a test's fake clock included),
// never past the deadline of the user call under way. A driver's sleep is a wait a device asked for:
// it ends as close after its time as the system allows, without the slack of ordinary sleeps.
void IOSleep(std::uint32_t milliseconds);
// The same until the platform clock reaches `uptimeNanoseconds` (at once when it already has).
void IOSleepUntil(std::uint64_t uptimeNanoseconds);

// The platform clock's present time in nanoseconds (since an arbitrary start), for deadlines.
std::uint64_t UptimeNanoseconds();

}  // namespace platform::kernel
