// A stand-in for systemctl that runs the driver host's unit as systemd runs a Type=notify service: it
// starts the unit's ExecStart line (the start program taken from this build, below the test's root) with
// NOTIFY_SOCKET set, and the restart ends only when the main process says READY=1; it fails when that
// process exits first or the start time-out passes. The main process goes on after the stand-in ends,
// until it is stopped or the process that ran the restart (the test) ends, however that ends: no
// service manager is left to stop it then.
//
//   systemctl restart|stop|is-active [--quiet]|show --property=MainPID --value <unit>
//
// Its environment: FAKE_SYSTEMD_STATE (a folder for its socket, the main process id and the host's
// output, and the start time-out in milliseconds in its file start-timeout-ms, which a test changes
// between restarts), FAKE_SYSTEMD_UNIT (the unit file), FAKE_SYSTEMD_START (the start program to run for
// the installed one), FAKE_SYSTEMD_ROOT (the root it runs below).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "updates/helper/DriverFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        std::fprintf(stderr, "systemctl stand-in: %s is not set\n", name);
        std::exit(2);
    }
    return value;
}

std::string State(const char* name) { return Env("FAKE_SYSTEMD_STATE") + "/" + name; }

bool Alive(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    // A zombie has ended; nobody may be left to reap it here.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t MainPid() {
    std::ifstream in(State("pid"));
    pid_t pid = 0;
    in >> pid;
    return Alive(pid) ? pid : 0;
}

// As systemd stops a unit: SIGTERM, then SIGKILL if the process has not ended within five seconds.
void Terminate(pid_t pid) {
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) return;
    ::syscall(SYS_pidfd_send_signal, process, SIGTERM, nullptr, 0);
    pollfd ended{process, POLLIN, 0};
    if (::poll(&ended, 1, 5000) != 1) ::syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0);
    ::close(process);
}

void Stop() {
    if (const pid_t pid = MainPid(); pid != 0) Terminate(pid);
    ::unlink(State("pid").c_str());
}

std::vector<std::string> ExecStart() {
    std::ifstream unit(Env("FAKE_SYSTEMD_UNIT"));
    std::string line;
    while (std::getline(unit, line)) {
        if (line.rfind("ExecStart=", 0) != 0) continue;
        std::istringstream words(line.substr(std::strlen("ExecStart=")));
        std::vector<std::string> argv;
        for (std::string word; words >> word;)
            argv.push_back(word);
        if (!argv.empty() && argv[0] == DriverFolder::kStartProgram) {
            argv[0] = Env("FAKE_SYSTEMD_START");
            argv.insert(argv.begin() + 1, {"--root", Env("FAKE_SYSTEMD_ROOT")});
        }
        return argv;
    }
    return {};
}

// Leaves a watcher, in a session of its own, that kills the main process once `owner` has ended and
// ends with the main process.
void EndWithOwner(pid_t owner, pid_t main, int notify) {
    const int mainEnd = static_cast<int>(::syscall(SYS_pidfd_open, main, 0));
    if (mainEnd < 0) return;
    const int ownerEnd = owner > 1 ? static_cast<int>(::syscall(SYS_pidfd_open, owner, 0)) : -1;
    if (::fork() == 0) {
        ::setsid();
        // Nothing of the stand-in's: whoever runs it reads its output until the last writer is gone.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(notify);
        pollfd ends[2] = {{mainEnd, POLLIN, 0}, {ownerEnd, POLLIN, 0}};
        while (ownerEnd >= 0 && ::poll(ends, 2, -1) < 0 && errno == EINTR) {
        }
        if (!(ends[0].revents & POLLIN)) ::syscall(SYS_pidfd_send_signal, mainEnd, SIGKILL, nullptr, 0);
        ::_exit(0);
    }
    ::close(mainEnd);
    if (ownerEnd >= 0) ::close(ownerEnd);
}

int Fail(const std::string& unit, const char* why) {
    std::fprintf(stderr, "Job for %s failed because %s.\n", unit.c_str(), why);
    return 1;
}

int Restart(const std::string& unit, pid_t owner) {
    Stop();
    const auto argv = ExecStart();
    if (argv.empty()) return Fail(unit, "the unit has no ExecStart line");

    const std::string socketPath = State("notify");
    ::unlink(socketPath.c_str());
    const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    const int on = 1;
    if (notify < 0 || ::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::setsockopt(notify, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        return Fail(unit, "its notify socket cannot be made");

    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        const int log = ::open(State("host.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
        std::vector<char*> pointers;
        for (const auto& argument : argv)
            pointers.push_back(const_cast<char*>(argument.c_str()));
        pointers.push_back(nullptr);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    if (child < 0) return Fail(unit, "the main process cannot be started");

    long long timeOut = 0;
    std::ifstream(State("start-timeout-ms")) >> timeOut;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeOut);
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            return Fail(unit, WIFSIGNALED(status) ? "a fatal signal was delivered to the control process"
                                                  : "the control process exited with error code");
        }
        pollfd ready{notify, POLLIN, 0};
        if (::poll(&ready, 1, 10) <= 0) continue;
        char text[4096];
        char control[CMSG_SPACE(sizeof(ucred))];
        iovec part{text, sizeof text - 1};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(notify, &message, 0);
        if (got <= 0) continue;
        text[got] = '\0';
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        ucred sender{};
        if (header != nullptr && header->cmsg_type == SCM_CREDENTIALS)
            std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
        // NotifyAccess=main: only the main process is heard.
        if (sender.pid != child) continue;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line != "READY=1") continue;
            std::ofstream(State("pid")) << child << "\n";
            EndWithOwner(owner, child, notify);
            return 0;
        }
    }
    Terminate(child);
    ::waitpid(child, nullptr, 0);
    return Fail(unit, "a timeout was exceeded");
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 2 && arguments[0] == "restart") return Restart(arguments[1], ::getppid());
    if (arguments.size() == 2 && arguments[0] == "stop") {
        Stop();
        return 0;
    }
    if (!arguments.empty() && arguments[0] == "is-active") {
        const bool active = MainPid() != 0;
        if (arguments.size() == 2) std::printf("%s\n", active ? "active" : "failed");
        return active ? 0 : 3;
    }
    if (arguments.size() == 4 && arguments[0] == "show" && arguments[1] == "--property=MainPID" &&
        arguments[2] == "--value") {
        std::printf("%d\n", static_cast<int>(MainPid()));
        return 0;
    }
    std::fprintf(stderr, "systemctl stand-in: unknown command\n");
    return 2;
}
