#include "platform/end/ProgramEnd.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/dispatch/End.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/http/HttpClient.h"
#include "platform/log/LogFramework.h"

// The leak checker of the sanitizer build; absent from every other build.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace platform {

namespace {

using std::chrono::milliseconds;

enum class Stage { Running, Ending, Ended };
std::atomic<Stage> stage{Stage::Running};

std::mutex& GuardMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}
// What EndOnExit was given, while it lives; under GuardMutex.
std::function<int(int)>* guardEnd = nullptr;

void Say(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
}

void OnExit(int status, void*) {
    std::function<int(int)> end;
    {
        std::lock_guard guard(GuardMutex());
        if (guardEnd != nullptr) end = *guardEnd;
    }
    const Stage now = stage.load();
    if (now == Stage::Ended || (now == Stage::Running && !end)) return;
    if (now == Stage::Ending) {
        Say("exit(" + std::to_string(status) +
            ") was called while the program ended: the process ends without exit's destructors");
        log::Framework::Flush();
        ExitWithoutDestructors(status);
    }
    Say("exit(" + std::to_string(status) +
        ") was called before the program's end: it ends as when told to quit");
    const int ended = end(status);
    // Exit's own look for leaks is skipped with its handlers.
    if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
    ExitWithoutDestructors(ended);
}

}  // namespace

milliseconds EndBudget(milliseconds standard) {
    constexpr milliseconds kLongest = std::chrono::hours(1);
    const char* text = std::getenv("CORVANE_END_BUDGET_MS");
    if (text == nullptr || *text == '\0') return standard;
    char* rest = nullptr;
    errno = 0;
    const long long asked = std::strtoll(text, &rest, 10);
    if (errno != 0 || *rest != '\0' || asked <= 0) return standard;
    return std::max(standard, std::min(milliseconds(asked), kLongest));
}

int EndProgram(int status, milliseconds budget, const EndSteps& steps) {
    Stage running = Stage::Running;
    if (!stage.compare_exchange_strong(running, Stage::Ending)) return status;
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
    if (!stillRuns.empty()) {
        if (steps.stillRunning) steps.stillRunning(stillRuns);
        Say("work still ran at the end of the wait (" + stillRuns +
            "): the process ends without exit's destructors");
        log::Framework::Flush();
        ExitWithoutDestructors(steps.statusWhenCut.value_or(status));
    }
    log::Framework::End();
    stage = Stage::Ended;
    return status;
}

bool HasProgramEnded() { return stage.load() == Stage::Ended; }

EndOnExit::EndOnExit(std::function<int(int status)> end) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        http::HttpClient::StartLibraries();
        ::on_exit(&OnExit, nullptr);
    });
    std::lock_guard guard(GuardMutex());
    delete guardEnd;
    guardEnd = new std::function<int(int)>(std::move(end));
}

void EndOnExit::RegisterAgain() { ::on_exit(&OnExit, nullptr); }

EndOnExit::~EndOnExit() {
    std::lock_guard guard(GuardMutex());
    delete guardEnd;
    guardEnd = nullptr;
}

}  // namespace platform
