#pragma once

#include <vector>

#include <sys/types.h>

namespace testsupport {

// Prints to standard error the stack of each of this process's threads `threads` (thread ids), each
// thread printing its own from a signal: for the reader of a test that stood still, once it has failed.
// A thread that does not take the signal within a few seconds is passed over.
void PrintStacksOf(const std::vector<pid_t>& threads);

}  // namespace testsupport
