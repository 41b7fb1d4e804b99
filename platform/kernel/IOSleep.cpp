#include "platform/kernel/IOSleep.h"

#include "platform/dispatch/Clock.h"

namespace platform::kernel {

void IOSleep(std::uint32_t milliseconds) { platform::SleepFor(std::chrono::milliseconds(milliseconds)); }

std::uint64_t UptimeNanoseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(platform::Now().time_since_epoch()).count());
}

}  // namespace platform::kernel
