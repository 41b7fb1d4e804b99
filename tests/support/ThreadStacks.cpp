#include "tests/support/ThreadStacks.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

// The sanitizers' own printer, symbolized; absent from a build without them.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace testsupport {

namespace {

std::atomic<bool> began{false};
std::atomic<bool> printed{false};

void PrintOwnStack(int) {
    began.store(true);
    if (__sanitizer_print_stack_trace) {
        __sanitizer_print_stack_trace();
    } else {
        void* frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
    }
    printed.store(true);
}

}  // namespace

void PrintStacksOf(const std::vector<pid_t>& threads) {
    static std::mutex oneAtATime;
    std::lock_guard guard(oneAtATime);
    // The first backtrace loads what it needs; never inside the handler.
    void* frames[1];
    backtrace(frames, 1);
    struct sigaction print {};
    print.sa_handler = PrintOwnStack;
    print.sa_flags = SA_RESTART;
    sigemptyset(&print.sa_mask);
    struct sigaction before {};
    sigaction(SIGUSR2, &print, &before);
    for (const pid_t tid : threads) {
        std::fprintf(stderr, "The stack of thread %d, at work:\n", static_cast<int>(tid));
        std::fflush(stderr);
        began.store(false);
        printed.store(false);
        if (syscall(SYS_tgkill, getpid(), tid, SIGUSR2) != 0) {
            std::fprintf(stderr, "  (it has ended)\n");
            continue;
        }
        // A thread that never takes the signal is passed over soon; one that took it may symbolize slowly
        // on a loaded machine.
        const auto waitFor = [](const std::atomic<bool>& flag, std::chrono::seconds bound) {
            const auto until = std::chrono::steady_clock::now() + bound;
            while (!flag.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return flag.load();
        };
        if (!waitFor(began, std::chrono::seconds(10)) || !waitFor(printed, std::chrono::seconds(120)))
            std::fprintf(stderr, "  (it did not print its stack)\n");
    }
    sigaction(SIGUSR2, &before, nullptr);
}

}  // namespace testsupport
