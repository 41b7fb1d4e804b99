/*
 * Ends a program through the platform on a 20-second budget, keeping its result across the leak
 * check.
 */
#include "tests/support/ProgramEnd.h"

#include <chrono>

#include "platform/end/ProgramEnd.h"

namespace testsupport {

int EndProgram(int status) {
    const int ended = platform::EndProgram(status, platform::EndBudget(std::chrono::seconds(20)));
    platform::CheckForLeaks();
    return ended;
}

}  // namespace testsupport
