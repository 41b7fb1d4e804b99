#include "platform/kernel/IOSleep.h"

#include "platform/dispatch/Clock.h"

namespace platform::kernel {

void IOSleep(std::uint32_t milliseconds) { platform::SleepFor(std::chrono::milliseconds(milliseconds)); }

}  // namespace platform::kernel
