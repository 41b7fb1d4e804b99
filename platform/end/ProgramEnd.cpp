#include "platform/end/ProgramEnd.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/dispatch/End.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/http/HttpClient.h"
#include "platform/log/LogFramework.h"
#include "platform/store/Places.h"

// The leak checker of the sanitizer build; absent from every other build.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace platform {

namespace {

using std::chrono::milliseconds;

enum class Stage { Running, Ending, Ended };

// What the end and a held exit share; never destroyed: a held thread waits on it to the process's end.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;  // `stage` changed
    std::atomic<Stage> stage{Stage::Running};
    // What EndOnExit was given, while it lives.
    std::function<int(int)>* end = nullptr;
    milliseconds wait{0};
    bool handedOver = false;  // an exit on another thread has asked the main thread for the end
    // While the end runs: the thread that runs it, and the status it ends with.
    std::thread::id ender;
    int endStatus = 0;
    bool checkingLeaks = false;  // the leak checker looks (CheckForLeaks)
};

// The process that set the end up; none before EndOnExit. There from the program's load: an exit() in a
// child made by fork() reads it and nothing else before it ends.
constinit std::atomic<pid_t> owner{0};

Shared& State() {
    static auto* shared = new Shared();
    return *shared;
}

void SetStage(Stage stage) {
    {
        std::lock_guard guard(State().mutex);
        State().stage = stage;
    }
    State().changed.notify_all();
}

void Say(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
}

using ExitFunction = void (*)(int);

// The C library's exit, which the program's own exit() stands in front of.
ExitFunction LibraryExit() {
    static const ExitFunction found = [] {
        ExitFunction function = nullptr;
        void* symbol = ::dlsym(RTLD_NEXT, "exit");
        static_assert(sizeof symbol == sizeof function);
        std::memcpy(&function, &symbol, sizeof function);
        return function;
    }();
    return found;
}

[[noreturn]] void EndNow(int status, const std::string& why) {
    Say(why + ": the process ends without exit's destructors");
    log::Framework::Flush();
    ExitWithoutDestructors(status);
}

// The end exit asked for, on the main thread; the process ends with its status.
[[noreturn]] void EndOnTheMainThread(std::function<int(int)> end, int status) {
    const int ended = end(status);
    // Exit's own look for leaks is skipped with its handlers.
    CheckForLeaks();
    ExitWithoutDestructors(ended);
}

// Holds the thread that called exit until the main thread has ended the process, or ends it when the
// main thread does not.
[[noreturn]] void Hold(int status, std::unique_lock<std::mutex>& lock) {
    Shared& shared = State();
    const auto past = [&shared](Stage stage) { return [&shared, stage] { return shared.stage != stage; }; };
    if (!shared.changed.wait_for(lock, shared.wait, past(Stage::Running))) {
        lock.unlock();
        EndNow(status, "the main thread did not take the end exit(" + std::to_string(status) + ") asked for");
    }
    if (!shared.changed.wait_for(lock, 2 * shared.wait, past(Stage::Ending))) {
        lock.unlock();
        EndNow(status, "the end exit(" + std::to_string(status) + ") asked for did not finish");
    }
    // Ended: the main thread ends the process, unless its teardown waits for this very thread. The leak
    // checker's look is no such wait, and on a loaded machine may take longer than the whole end: the time
    // counts again from its end.
    const auto checking = [&shared] { return shared.checkingLeaks; };
    while (shared.changed.wait_for(lock, 2 * shared.wait, checking))
        shared.changed.wait(lock, [&shared] { return !shared.checkingLeaks; });
    lock.unlock();
    EndNow(status, "the process did not end after the end exit(" + std::to_string(status) + ") asked for");
}

// exit(`status`), before any of its handlers has run.
[[noreturn]] void OnExit(int status) {
    // A child made by fork() has none of the threads the end waits for, and the handlers and statics it
    // would run are the parent's: they would wait for threads that are not there and write to what the
    // parent still uses. It ends as the C library's exit ends a process, short of those: its standard
    // streams written out. Decided before any lock or allocation: a thread of the parent may have held one
    // at the fork (the allocator's own).
    if (const pid_t setUp = owner.load(); setUp != 0 && setUp != ::getpid()) ExitWithoutDestructors(status);
    Shared& shared = State();
    std::unique_lock lock(shared.mutex);
    const bool onMainThread = RunLoop::IsMainThread();
    // Once the program has ended, main's return ends the process.
    if (shared.stage == Stage::Ended && !onMainThread) Hold(status, lock);
    if (shared.end == nullptr || shared.stage == Stage::Ended) {
        lock.unlock();
        LibraryExit()(status);
        std::abort();
    }
    if (shared.stage == Stage::Ending) {
        // The end cannot wait for itself: called from within it, the end is cut with its own status.
        if (std::this_thread::get_id() == shared.ender) {
            const int ending = shared.endStatus;
            lock.unlock();
            EndNow(ending, "exit(" + std::to_string(status) + ") was called while the program ended");
        }
        // The end under way goes on, as for a thread that handed it over, and ends with its own status.
        Hold(shared.endStatus, lock);
    }
    if (onMainThread) {
        std::function<int(int)> end = *shared.end;
        lock.unlock();
        Say("exit(" + std::to_string(status) +
            ") was called before the program's end: it ends as when told to quit");
        EndOnTheMainThread(std::move(end), status);
    }
    if (!shared.handedOver) {
        shared.handedOver = true;
        Say("exit(" + std::to_string(status) +
            ") was called on another thread before the program's end: the main thread ends it as when told "
            "to quit");
        RunLoop::Main().Post([status] {
            std::unique_lock taking(State().mutex);
            // Not when an end has begun meanwhile, nor once the guard is gone with what it ends.
            if (State().stage != Stage::Running || State().end == nullptr) return;
            std::function<int(int)> end = *State().end;
            taking.unlock();
            EndOnTheMainThread(std::move(end), status);
        });
    }
    Hold(status, lock);
}

}  // namespace

milliseconds EndBudget(milliseconds standard) {
    constexpr milliseconds kLongest = std::chrono::hours(1);
    const std::string text = store::Environment("CORVANE_END_BUDGET_MS");
    if (text.empty()) return standard;
    char* rest = nullptr;
    errno = 0;
    const long long asked = std::strtoll(text.c_str(), &rest, 10);
    if (errno != 0 || *rest != '\0' || asked <= 0) return standard;
    return std::max(standard, std::min(milliseconds(asked), kLongest));
}

int EndProgram(int status, milliseconds budget, const EndSteps& steps) {
    {
        std::lock_guard guard(State().mutex);
        if (State().stage != Stage::Running) return status;
        State().stage = Stage::Ending;
        State().ender = std::this_thread::get_id();
        State().endStatus = status;
    }
    State().changed.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + budget;
    const auto left = [deadline] {
        return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                             deadline - std::chrono::steady_clock::now()));
    };
    std::string stillRuns;
    const auto wait = [&stillRuns](bool ended, const std::string& what) {
        if (!ended) stillRuns += (stillRuns.empty() ? "" : ", ") + what;
    };
    for (const auto& step : steps.first)
        wait(step.end(left()), step.what);
    // Requests under way are answered as failed before the work that waits for them is waited for.
    wait(http::HttpClient::StopShared(left()), "the HTTP client");
    for (const auto& ask : steps.beforeQueues)
        ask();
    const bool onMainThread = RunLoop::IsMainThread();
    wait(EndDispatch(deadline,
                     [onMainThread] {
                         if (onMainThread) RunLoop::Main().RunPending();
                     }),
         "the queues");
    if (stillRuns.empty()) {
        for (const auto& step : steps.last)
            wait(step.end(left()), step.what);
    }
    // What the steps said is written out even when they took the whole budget; a writer that cannot write
    // it out meanwhile (a file system that does not answer) is left to itself.
    if (stillRuns.empty())
        wait(log::Framework::End(std::max(left(), log::Framework::kLongestWait)), "the log");
    if (!stillRuns.empty()) {
        if (steps.stillRunning) steps.stillRunning(stillRuns);
        Say("work still ran at the end of the wait (" + stillRuns +
            "): the process ends without exit's destructors");
        log::Framework::Flush();
        ExitWithoutDestructors(steps.statusWhenCut.value_or(status));
    }
    SetStage(Stage::Ended);
    return status;
}

bool HasProgramEnded() { return State().stage.load() == Stage::Ended; }

// Exit's handlers stop Qt's D-Bus thread and wait for it only until it says it has finished; it lets go
// of its thread data later, as it leaves, through a thread-specific key that a later handler of Qt's
// deletes. On a busy core the key can go first: the data is then lost, and the look at exit reports it.
// Before those handlers the thread and all it holds are still in reach.
void CheckForLeaks() {
    if (__lsan_do_leak_check == nullptr) return;
    Shared& shared = State();
    const auto tell = [&shared](bool checking) {
        {
            std::lock_guard guard(shared.mutex);
            shared.checkingLeaks = checking;
        }
        shared.changed.notify_all();
    };
    tell(true);
    __lsan_do_leak_check();
    tell(false);
}

EndOnExit::EndOnExit(std::function<int(int status)> end, milliseconds wait) {
    // Before the program's first thread: the HTTP client's libraries do not start safely beside threads.
    http::HttpClient::StartLibraries();
    LibraryExit();
    owner = ::getpid();
    std::lock_guard guard(State().mutex);
    delete State().end;
    State().end = new std::function<int(int)>(std::move(end));
    State().wait = wait;
}

EndOnExit::~EndOnExit() {
    std::lock_guard guard(State().mutex);
    delete State().end;
    State().end = nullptr;
}

}  // namespace platform

// Every call of exit() through the dynamic linker comes here first (the program's definition is the one
// such a call finds, in libraries loaded later too), before any of exit's handlers runs. The C library's
// calls within itself do not: error(), error_at_line(), err(), errx() and their v-forms, argp's, the last
// thread's pthread_exit and main's return reach its exit directly. <stdlib.h> already declares it never
// returns.
extern "C" void exit(int status) noexcept { platform::OnExit(status); }
