#pragma once

namespace testsupport {

// The end of a program of the tests, of the demo world and of the benchmarks: the program's one end
// (platform::EndProgram), with the patience a loaded machine needs (20 s, longer when
// CORVANE_END_BUDGET_MS says so), then the sanitizer build's look for leaks (platform::CheckForLeaks):
// main returns right after it. Returns `status`, or ends the process with it when work still runs.
int EndProgram(int status);

}  // namespace testsupport
