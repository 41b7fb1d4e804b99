#pragma once

#include <chrono>

namespace testsupport {

// The end of a program of the tests, as the application's: no thread of the program outlives main. The
// HTTP client's worker, the delayed work, the queues' pool and the log's writer end here; what a test
// left on the main run loop is not run. Work still running after `patience` is reported on standard
// error, and the process then ends at once with `status`, without exit's destructors. Returns `status`.
int EndProgram(int status, std::chrono::seconds patience = std::chrono::seconds(20));

}  // namespace testsupport
