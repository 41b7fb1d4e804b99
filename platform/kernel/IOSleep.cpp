#include "platform/kernel/IOSleep.h"

#include "platform/dispatch/Clock.h"
#include "platform/kernel/UserCallDeadline.h"

namespace platform::kernel {

void IOSleep(std::uint32_t milliseconds) {
    platform::SleepFor(WithinUserCall(std::chrono::milliseconds(milliseconds)));
}

}  // namespace platform::kernel
