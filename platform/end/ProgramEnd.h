#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A step of the caller's own in the program's end: what it ends (named when it did not end in time) and
// the work, given the time left; true when what it ends has ended.
struct EndStep {
    std::string what;
    std::function<bool(std::chrono::milliseconds left)> end;
};

// What a program adds to the end, in the order EndProgram takes it.
struct EndSteps {
    // Work that uses the HTTP client or the queues and goes first (the update under way).
    std::vector<EndStep> first;
    // Told to stop once the HTTP client has stopped, and waited for with the queues.
    std::vector<std::function<void()>> beforeQueues;
    // What nothing uses once the queues have ended (the bindings to the machine and their threads).
    std::vector<EndStep> last;
    // Told what still runs at the end of the wait, before the process ends without exit's destructors.
    std::function<void(const std::string& running)> stillRunning;
    // The status the process then ends with, when not the one EndProgram was given.
    std::optional<int> statusWhenCut;
};

// `standard`, or longer when CORVANE_END_BUDGET_MS says so: the tests give the end all the time a
// loaded machine takes, so that they see the orderly end. Never shorter.
std::chrono::milliseconds EndBudget(std::chrono::milliseconds standard);

// The program's end: the one way every program here ends, its main thread's last work. In order, within
// `budget` in all:
//   1. `first`;
//   2. the shared HTTP client: the requests under way are answered as failed, its worker joined;
//   3. `beforeQueues`, told to stop;
//   4. the dispatch layer: the delayed work not due yet is dropped, what is queued and running finishes,
//      the pool's threads are joined (a task may wait for the main thread: called on it, the end serves
//      the main run loop meanwhile);
//   5. `last`;
//   6. the log: every line written out, its writer joined.
// Returns `status` when all of it has ended, and no thread the program started runs any more. Otherwise
// (and then `last` is skipped) it says on standard error and to `stillRunning` what still runs, writes
// the log out and ends the process at once with `status` (or `statusWhenCut`), without exit's
// destructors and handlers: they would pull what those threads use from under them. A second call
// returns `status` at once.
int EndProgram(int status, std::chrono::milliseconds budget, const EndSteps& steps = {});
// Whether EndProgram has returned.
bool HasProgramEnded();

// While it lives, exit() called before EndProgram by anyone but main's return (a library: Qt calls it on
// the main thread when its display goes away) ends the program as `end` does (which calls EndProgram),
// on the thread that called exit, with the status exit was given; the process then ends with that status
// without exit's own handlers and destructors (after the leak checker's look, in the sanitizer build).
// An exit handler runs before those registered earlier, and the end's threads may not meet exit's
// clean-up: it must be made before the program's first thread starts, and it starts the HTTP client's
// libraries (OpenSSL's clean-up is an exit handler) before it registers its own. What is made later has
// no destructor that a thread of the program may meet (platform/NoDestructor.h). An exit while
// EndProgram runs ends the process at once.
class EndOnExit {
  public:
    explicit EndOnExit(std::function<int(int status)> end);
    // Registers the handler once more, so that it also runs before the exit handlers registered since
    // (those of the statics a library makes on first use: Qt's, while the first window loads): the end's
    // work on the main thread may still use what they destroy. For a few fixed points: each call takes a
    // place in exit's list for good.
    void RegisterAgain();
    ~EndOnExit();
    EndOnExit(const EndOnExit&) = delete;
    EndOnExit& operator=(const EndOnExit&) = delete;
};

}  // namespace platform
