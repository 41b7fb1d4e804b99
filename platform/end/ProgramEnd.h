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
//   6. the log: every line written out, its writer joined (with what is left of the budget, and at least
//      log::Framework::kLongestWait).
// Returns `status` when all of it has ended, and no thread the program started runs any more. Otherwise
// (and then what follows is skipped) it says on standard error and to `stillRunning` what still runs,
// writes the log out and ends the process at once with `status` (or `statusWhenCut`), without exit's
// destructors and handlers: they would pull what those threads use from under them. A second call
// returns `status` at once.
int EndProgram(int status, std::chrono::milliseconds budget, const EndSteps& steps = {});
// Whether EndProgram has returned.
bool HasProgramEnded();

// The sanitizer build's look for leaks, as main's last work once the program's end is over and what main
// made is gone: before exit's handlers, which end the libraries' own threads (Qt's D-Bus thread) and let
// them leave on their own schedule, so that a look among those handlers would see, or not, what such a
// thread still held. Made once: exit's own look is not made after it. Nothing in other builds.
void CheckForLeaks();

// While it lives, exit() called before EndProgram by anyone but main's return (a library: Qt calls it on
// the main thread when its display goes away; another on a thread of its own or of the program) ends the
// program as `end` does (which calls EndProgram), on the main thread, with the status exit was given; the
// process then ends with that status without exit's own handlers and destructors (after the leak
// checker's look, in the sanitizer build). The program defines exit() itself, which every call through
// the dynamic linker finds first (the program's, std::exit, any library's), so this is decided before any
// exit handler runs: those run newest first on the exiting thread, and would destroy what a library made
// at any moment (Qt's fonts, its pointing devices) under a main thread that still runs. The C library's
// own error(), error_at_line() and err()/errx() reach its exit directly: called by a library on another
// thread, they run exit's handlers under the main thread as without this guard.
// Called on the main thread, the end runs there at once. Called on another thread, that thread is held
// for good and the end is handed to the main run loop; the end cannot wait for a held thread (work that
// waits for it runs out of time, and the end is cut with exit's status). When the main thread has not
// begun the end within `wait` (it may itself wait for the held thread), or not finished it within twice
// `wait` after that, the held thread ends the process without exit's destructors once the log is written
// out. An exit on another thread while the end runs is held the same way, and the end goes on with its
// own status; one from within the end itself cuts it, with the end's status. In a child made by fork(),
// exit() ends the child at once with its status, its standard streams written out, as the C library's
// does short of the handlers and destructors, which are the parent's: nothing of the end runs there.
// Made on the main thread (RunLoop::BindMainThread), before the program's first thread.
class EndOnExit {
  public:
    explicit EndOnExit(std::function<int(int status)> end,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(1500));
    ~EndOnExit();
    EndOnExit(const EndOnExit&) = delete;
    EndOnExit& operator=(const EndOnExit&) = delete;
};

}  // namespace platform
