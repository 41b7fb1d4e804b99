#pragma once

#include <chrono>
#include <optional>

#include "platform/dispatch/Clock.h"

namespace platform::kernel {

// A call that comes in from a user runs to a deadline on its thread: the USB requests and sleeps the
// kit makes on its behalf are cut to what is left of it, and after it they fail at once as timed
// out. However long a device keeps saying "busy", no request keeps its user waiting much past this,
// and the user side of a socket waits longer than this before it gives up on an answer.
inline constexpr Duration kLongestUserCall = std::chrono::seconds(120);

class UserCallDeadline {
  public:
    explicit UserCallDeadline(Duration budget = kLongestUserCall);
    ~UserCallDeadline();
    UserCallDeadline(const UserCallDeadline&) = delete;
    UserCallDeadline& operator=(const UserCallDeadline&) = delete;

  private:
    std::optional<TimePoint> outer_;
};

// `timeout` cut to what is left of the user call under way on this thread (all of it outside one).
Duration WithinUserCall(Duration timeout);

}  // namespace platform::kernel
