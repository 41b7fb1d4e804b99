#pragma once

#include <cstdint>

namespace platform::kernel {

// Blocks the calling thread for `milliseconds` on the platform clock (a test's fake clock included).
void IOSleep(std::uint32_t milliseconds);

// The platform clock's present time in nanoseconds (since an arbitrary start), for deadlines.
std::uint64_t UptimeNanoseconds();

}  // namespace platform::kernel
