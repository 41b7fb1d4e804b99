#include "platform/system/PrivilegedRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "platform/NoDestructor.h"
#include "platform/dispatch/Jobs.h"

extern char** environ;

namespace platform::system {
namespace {

constexpr std::size_t kOutputLimit = 4096;
constexpr const char* kPkexec = "/usr/bin/pkexec";

PrivilegedRunResult Failure(const std::string& program, int exitStatus, std::string message,
                            std::string output = {}) {
    PrivilegedRunResult result;
    result.exitStatus = exitStatus;
    result.errorInfo["program"] = program;
    result.errorInfo["exitStatus"] = std::to_string(exitStatus);
    result.errorInfo["message"] = std::move(message);
    if (!output.empty()) result.errorInfo["output"] = std::move(output);
    return result;
}

using SteadyClock = std::chrono::steady_clock;

enum class Drained { Ended, Late, Woken };

// Reads the pipe to its end, keeping the first `kOutputLimit` bytes, unless the deadline comes first or
// `wake` (when given) becomes readable.
Drained Drain(int fd, std::optional<SteadyClock::time_point> deadline, std::string& kept, int wake = -1) {
    char buffer[1024];
    for (;;) {
        if (deadline || wake >= 0) {
            int wait = -1;
            if (deadline) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now())
                        .count();
                if (left <= 0) return Drained::Late;
                wait = static_cast<int>(std::min<long long>(left, 1000));
            }
            pollfd ready[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            const int polled = ::poll(ready, wake >= 0 ? 2 : 1, wait);
            if (polled < 0 && errno != EINTR) return Drained::Ended;
            if (polled <= 0) continue;
            if (wake >= 0 && ready[1].revents != 0) return Drained::Woken;
        }
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return Drained::Ended;
        const std::size_t room = kOutputLimit - std::min(kept.size(), kOutputLimit);
        kept.append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
}

enum class Reaped { Ended, Lost, Late };

// Waits for `pid` until the deadline, if any.
Reaped Reap(pid_t pid, std::optional<SteadyClock::time_point> deadline, int& status) {
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
        if (done == pid) return Reaped::Ended;
        if (done < 0 && errno != EINTR) return Reaped::Lost;
        if (deadline && SteadyClock::now() >= *deadline) return Reaped::Late;
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The children of the privileged runs under way, until each is reaped; the program's end ends them.
struct PrivilegedRuns {
    struct Child {
        int wake = -1;        // an eventfd the end writes: its run stops reading the child's output
        bool exited = false;  // exited and not reaped yet: its pid is still its own, no one else's
    };
    std::mutex mutex;
    std::condition_variable reaped;
    std::map<pid_t, Child> children;
};

PrivilegedRuns& Runs() {
    static NoDestructor<PrivilegedRuns> runs;
    return *runs;
}

// The child's result once it has ended: failed with the reason, or succeeded.
PrivilegedRunResult ResultOf(const std::string& program, int status, std::string output) {
    if (!WIFEXITED(status)) {
        return Failure(program, -1,
                       WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "ended",
                       std::move(output));
    }
    const int exitStatus = WEXITSTATUS(status);
    if (exitStatus != 0)
        return Failure(program, exitStatus, "exited with status " + std::to_string(exitStatus),
                       std::move(output));
    return {true, 0, {}};
}

std::mutex runnerLock;
std::shared_ptr<PrivilegedRunner>& BoundRunner() {
    static NoDestructor<std::shared_ptr<PrivilegedRunner>> runner;
    return *runner;
}

// Starts `program` with its output and error output into a pipe: the child's pid and the pipe's reading
// end; or why not, in `failed`.
std::optional<std::pair<pid_t, int>> Spawn(const std::string& program, const std::vector<std::string>& argv,
                                           PrivilegedRunResult& failed) {
    if (program.empty() || program.front() != '/') {
        failed = Failure(program, -1, "not an absolute path");
        return std::nullopt;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        failed = Failure(program, -1, std::strerror(errno));
        return std::nullopt;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);

    std::vector<std::string> copies = argv;
    std::vector<char*> pointers;
    for (auto& argument : copies)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    // The program begins as a program does: with no signal blocked and every one at its default, whatever
    // this process blocks (the application takes SIGTERM, SIGINT and SIGHUP from a signal file) or ignores.
    // Otherwise the end's SIGTERM would never reach it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t every;
    sigfillset(&every);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &every);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        failed = Failure(program, -1, std::string("cannot start: ") + std::strerror(spawned));
        return std::nullopt;
    }
    return std::pair{pid, pipeFds[0]};
}

// A privileged run: RunProgram without a limit, whose child the program's end ends (EndPrivilegedRuns).
// None starts once the end began.
PrivilegedRunResult RunPrivileged(const std::string& program, const std::vector<std::string>& argv) {
    if (platform::IsShuttingDown()) return Failure(program, -1, "not started: the program ends");
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return Failure(program, -1, std::strerror(errno));
    PrivilegedRunResult failed = Failure(program, -1, "not started: the program ends");
    std::optional<std::pair<pid_t, int>> child;
    auto& runs = Runs();
    {
        // Started and made known to the end in one step: the end that looks for runs finds it, or looked
        // before it and none starts. One started as the end began goes with the program at once.
        std::lock_guard guard(runs.mutex);
        if (!platform::IsShuttingDown()) child = Spawn(program, argv, failed);
        if (child) {
            runs.children[child->first].wake = wake;
            if (platform::IsShuttingDown()) ::kill(child->first, SIGKILL);
        }
    }
    if (!child) {
        ::close(wake);
        return failed;
    }
    const auto [pid, output] = *child;
    std::string kept;
    bool ended = Drain(output, std::nullopt, kept, wake) == Drained::Woken;
    ::close(output);

    // Waited for without being reaped, so that its pid stays its own while the end may still signal it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        std::lock_guard guard(runs.mutex);
        runs.children[pid].exited = true;
    }
    int status = 0;
    const Reaped reaped = Reap(pid, std::nullopt, status);
    ended = ended || (platform::IsShuttingDown() && WIFSIGNALED(status));
    {
        std::lock_guard guard(runs.mutex);
        runs.children.erase(pid);
    }
    runs.reaped.notify_all();
    ::close(wake);
    if (reaped == Reaped::Lost) return Failure(program, -1, std::strerror(errno), std::move(kept));
    if (ended) return Failure(program, -1, "ended: the program ends", std::move(kept));
    return ResultOf(program, status, std::move(kept));
}

}  // namespace

PrivilegedRunResult RunProgram(const std::string& program, const std::vector<std::string>& argv,
                               std::optional<std::chrono::milliseconds> limit, std::string* kept) {
    PrivilegedRunResult failed;
    const auto child = Spawn(program, argv, failed);
    if (!child) return failed;
    const auto [pid, outputFd] = *child;
    std::optional<SteadyClock::time_point> deadline;
    if (limit) deadline = SteadyClock::now() + *limit;
    std::string output;
    const bool drained = Drain(outputFd, deadline, output) == Drained::Ended;
    ::close(outputFd);
    if (kept != nullptr) *kept = output;

    int status = 0;
    const Reaped reaped = drained ? Reap(pid, deadline, status) : Reaped::Late;
    if (reaped == Reaped::Lost) return Failure(program, -1, std::strerror(errno), std::move(output));
    if (reaped == Reaped::Late) {
        ::kill(pid, SIGKILL);
        Reap(pid, std::nullopt, status);
        return Failure(program, -1, "did not end within " + std::to_string(limit->count()) + " ms",
                       std::move(output));
    }
    return ResultOf(program, status, std::move(output));
}

bool EndPrivilegedRuns(std::chrono::milliseconds wait) {
    auto& runs = Runs();
    const auto deadline = SteadyClock::now() + wait;
    // pkexec waits for its prompt's answer as this user, who may end it; the program it runs once the
    // prompt was answered runs as root, and is left to finish.
    const auto send = [&](int number) {
        for (const auto& [pid, child] : runs.children) {
            if (child.exited) continue;
            ::kill(pid, number);
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(child.wake, &one, sizeof one);
        }
    };
    std::unique_lock lock(runs.mutex);
    send(SIGTERM);
    // A moment to leave on its own, then no choice.
    if (!runs.reaped.wait_until(lock, SteadyClock::now() + wait / 3, [&] { return runs.children.empty(); }))
        send(SIGKILL);
    return runs.reaped.wait_until(lock, deadline, [&] { return runs.children.empty(); });
}

PrivilegedRunResult PkexecRunner::Run(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"pkexec", program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    PrivilegedRunResult result = RunPrivileged(kPkexec, argv);
    if (!result.succeeded) {
        result.errorInfo["program"] = program;
        // pkexec's own statuses: the prompt was dismissed, or the user is not authorised.
        if (result.exitStatus == 126) result.errorInfo["message"] = "authorisation dismissed";
        if (result.exitStatus == 127)
            result.errorInfo["message"] = "not authorised, or the program is missing";
    }
    return result;
}

PrivilegedRunResult FakePrivilegedRunner::Run(const std::string& program,
                                              const std::vector<std::string>& arguments) {
    std::string standIn;
    std::vector<std::string> argv;
    PrivilegedRunResult answer;
    std::function<void(const Call&)> afterPrompt;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({program, arguments});
        standIn = standIn_;
        argv = leadingArguments_;
        answer = answer_;
        afterPrompt = afterPrompt_;
    }
    if (afterPrompt) afterPrompt({program, arguments});
    if (standIn.empty()) return answer;
    argv.insert(argv.begin(), standIn);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunPrivileged(standIn, argv);
}

void FakePrivilegedRunner::AnswerWith(PrivilegedRunResult result) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(result);
    standIn_.clear();
}

void FakePrivilegedRunner::RunDirectly(std::string standIn, std::vector<std::string> leadingArguments) {
    std::lock_guard lock(mutex_);
    standIn_ = std::move(standIn);
    leadingArguments_ = std::move(leadingArguments);
}

void FakePrivilegedRunner::AfterPrompt(std::function<void(const Call&)> hook) {
    std::lock_guard lock(mutex_);
    afterPrompt_ = std::move(hook);
}

std::vector<FakePrivilegedRunner::Call> FakePrivilegedRunner::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::shared_ptr<PrivilegedRunner> GetPrivilegedRunner() {
    std::lock_guard lock(runnerLock);
    if (!BoundRunner()) BoundRunner() = std::make_shared<PkexecRunner>();
    return BoundRunner();
}

void SetPrivilegedRunner(std::shared_ptr<PrivilegedRunner> runner) {
    std::lock_guard lock(runnerLock);
    BoundRunner() = std::move(runner);
}

}  // namespace platform::system
