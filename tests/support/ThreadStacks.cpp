#include "tests/support/ThreadStacks.h"

#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

// The sanitizers' own printer, symbolized; absent from a build without them.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace testsupport {

namespace {

// Posted from the handler: a semaphore is what a signal handler may wake another thread with.
sem_t began;
sem_t printed;

void PrintOwnStack(int) {
    sem_post(&began);
    if (__sanitizer_print_stack_trace) {
        __sanitizer_print_stack_trace();
    } else {
        void* frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
    }
    sem_post(&printed);
}

}  // namespace

void PrintStacksOf(const std::vector<pid_t>& threads) {
    static std::mutex oneAtATime;
    std::lock_guard guard(oneAtATime);
    static const bool made = (sem_init(&began, 0, 0), sem_init(&printed, 0, 0), true);
    (void)made;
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
        while (sem_trywait(&began) == 0 || sem_trywait(&printed) == 0) {
        }
        if (syscall(SYS_tgkill, getpid(), tid, SIGUSR2) != 0) {
            std::fprintf(stderr, "  (it has ended)\n");
            continue;
        }
        // A thread that never takes the signal is passed over soon; one that took it may symbolize slowly
        // on a loaded machine.
        const auto waitFor = [](sem_t& posted, std::chrono::seconds bound) {
            timespec until{};
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += bound.count();
            int result;
            while ((result = sem_timedwait(&posted, &until)) != 0 && errno == EINTR) {
            }
            return result == 0;
        };
        if (!waitFor(began, std::chrono::seconds(10)) || !waitFor(printed, std::chrono::seconds(120)))
            std::fprintf(stderr, "  (it did not print its stack)\n");
    }
    sigaction(SIGUSR2, &before, nullptr);
}

}  // namespace testsupport
