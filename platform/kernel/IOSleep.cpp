#include "platform/kernel/IOSleep.h"

#include <sys/prctl.h>

#include "platform/dispatch/Clock.h"
#include "platform/kernel/UserCallDeadline.h"

namespace platform::kernel {

namespace {

void SleepPrecisely(platform::Duration duration) {
    // The 50 us the system may add to a sleep by default is a share of a device's poll time-out
    // that every block would pay again.
    thread_local const bool precise = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)precise;
    platform::SleepFor(WithinUserCall(duration));
}

}  // namespace

void IOSleep(std::uint32_t milliseconds) { SleepPrecisely(std::chrono::milliseconds(milliseconds)); }

void IOSleepUntil(std::uint64_t uptimeNanoseconds) {
    const std::uint64_t now = UptimeNanoseconds();
    if (uptimeNanoseconds > now) SleepPrecisely(std::chrono::nanoseconds(uptimeNanoseconds - now));
}

std::uint64_t UptimeNanoseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(platform::Now().time_since_epoch()).count());
}

}  // namespace platform::kernel
