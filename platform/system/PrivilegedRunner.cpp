#include "platform/system/PrivilegedRunner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// Reads the pipe to its end, keeping the first `kOutputLimit` bytes.
std::string Drain(int fd) {
    std::string kept;
    char buffer[1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const std::size_t room = kOutputLimit - std::min(kept.size(), kOutputLimit);
        kept.append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
    return kept;
}

std::mutex runnerLock;
std::shared_ptr<PrivilegedRunner>& BoundRunner() {
    static std::shared_ptr<PrivilegedRunner> runner;
    return runner;
}

}  // namespace

PrivilegedRunResult RunProgram(const std::string& program, const std::vector<std::string>& argv) {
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
    std::string output = Drain(pipeFds[0]);
    ::close(pipeFds[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Failure(program, -1, std::strerror(errno), std::move(output));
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
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({program, arguments});
        standIn = standIn_;
        argv = leadingArguments_;
        answer = answer_;
    }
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
