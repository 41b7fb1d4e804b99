#include "tests/support/ProgramEnd.h"

#include <chrono>

#include "platform/end/ProgramEnd.h"

namespace testsupport {

int EndProgram(int status) {
    return platform::EndProgram(status, platform::EndBudget(std::chrono::seconds(20)));
}

}  // namespace testsupport
