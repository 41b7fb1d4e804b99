#include "platform/system/PrivilegedRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/NoDestructor.h"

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

// Reads the pipe to its end, keeping the first `kOutputLimit` bytes; false when the deadline came first.
bool Drain(int fd, std::optional<SteadyClock::time_point> deadline, std::string& kept) {
    char buffer[1024];
    for (;;) {
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
            if (left <= 0) return false;
            pollfd ready{fd, POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 1000)));
            if (polled < 0 && errno != EINTR) return true;
            if (polled <= 0) continue;
        }
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;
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

std::mutex runnerLock;
std::shared_ptr<PrivilegedRunner>& BoundRunner() {
    static NoDestructor<std::shared_ptr<PrivilegedRunner>> runner;
    return *runner;
}

}  // namespace

PrivilegedRunResult RunProgram(const std::string& program, const std::vector<std::string>& argv,
                               std::optional<std::chrono::milliseconds> limit, std::string* kept) {
    if (program.empty() || program.front() != '/') return Failure(program, -1, "not an absolute path");
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Failure(program, -1, std::strerror(errno));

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

    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return Failure(program, -1, std::string("cannot start: ") + std::strerror(spawned));
    }
    std::optional<SteadyClock::time_point> deadline;
    if (limit) deadline = SteadyClock::now() + *limit;
    std::string output;
    const bool drained = Drain(pipeFds[0], deadline, output);
    ::close(pipeFds[0]);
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

PrivilegedRunResult PkexecRunner::Run(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"pkexec", program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    PrivilegedRunResult result = RunProgram(kPkexec, argv);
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
    return RunProgram(standIn, argv);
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
