#pragma once

#include <cstdint>

namespace platform::kernel {

// Blocks the calling thread for `milliseconds` on the platform clock (a test's fake clock included),
// never past the deadline of the user call under way.
void IOSleep(std::uint32_t milliseconds);

}  // namespace platform::kernel
