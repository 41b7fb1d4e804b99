/*
 * Keeps one deadline per thread, which nested guards set and put back in reverse order, and cuts
 * timeouts to it.
 */
#include "platform/kernel/UserCallDeadline.h"

#include <algorithm>

namespace platform::kernel {

namespace {

thread_local std::optional<TimePoint> tDeadline;

}  // namespace

UserCallDeadline::UserCallDeadline(Duration budget) : outer_(tDeadline) {
    const TimePoint deadline = platform::Now() + budget;
    tDeadline = outer_ ? std::min(*outer_, deadline) : deadline;  // a nested call never extends its caller's
}

UserCallDeadline::~UserCallDeadline() { tDeadline = outer_; }

Duration WithinUserCall(Duration timeout) {
    if (!tDeadline) return timeout;
    const Duration left = *tDeadline - platform::Now();
    // With 2 s left, 5 s becomes 2 s; past the deadline, the negative rest becomes zero.
    return std::clamp(left, Duration::zero(), timeout);
}

}  // namespace platform::kernel
