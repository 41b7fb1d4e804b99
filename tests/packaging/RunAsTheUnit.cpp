// Starts a driver host as its systemd unit starts it, without systemd: no capability (none in the
// bounding, inheritable or ambient sets, so root gets none at exec), NoNewPrivileges, and the unit's
// system-call filter (the calls allowed are given one a line; any other fails with EPERM, for the
// native architecture alone). Then it waits for the host's READY=1 on a notification socket of its own
// and for an answer to a look-up on the host's socket, and stops the host.
// The unit's root user keeps its groups; its Group= becomes the process's group, and its UMask= is set.
// usage: run-as-the-unit SYSCALLS_FILE HOST_SOCKET GROUP UMASK -- PROGRAM [ARGUMENT]...
// Exit status 0 when the host reported ready and answered; what went wrong on standard error otherwise.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr auto kPatience = std::chrono::seconds(60);  // a sanitized host on a loaded machine starts slowly

int Fail(const std::string& what) {
    std::fprintf(stderr, "run-as-the-unit: %s\n", what.c_str());
    return 1;
}

// Killed when `parent` ends, however it ends; false when it has ended already.
bool EndWith(pid_t parent) { return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent; }

// In the child: the unit's rights, then the host. Returns only when something failed.
int BecomeTheUnit(const std::vector<std::string>& allowed, gid_t group, mode_t mask, char** program,
                  pid_t parent) {
    if (::initgroups("root", group) != 0 || ::setgid(group) != 0) return Fail("cannot take the unit's group");
    // After the change of group, which would clear it: the host goes with this launcher.
    if (!EndWith(parent)) return Fail("the launcher has ended");
    ::umask(mask);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Fail("no NoNewPrivileges");
    for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability)
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return Fail("cannot empty the bounding set");
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return Fail("cannot clear ambient");
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return Fail("cannot read the capabilities");
    data[0].inheritable = data[1].inheritable = 0;
    if (::syscall(SYS_capset, &header, data) != 0) return Fail("cannot clear the inheritable set");

    scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!filter) return Fail("no seccomp filter");
    for (const std::string& name : allowed) {
        const int number = ::seccomp_syscall_resolve_name(name.c_str());
        if (number == __NR_SCMP_ERROR) continue;  // not a call of this architecture
        if (::seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, 0) != 0) return Fail("cannot allow " + name);
    }
    if (::seccomp_load(filter) != 0) return Fail("cannot load the filter");
    ::execv(program[0], program);
    return Fail(std::string("cannot run ") + program[0] + ": " + std::strerror(errno));
}

// Whether the host answers a look-up on its socket with a whole answer.
bool LookUpAnswered(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // The length, then GetMatchingServices (1) of the driver's class.
        const std::string name = "ZyrCorp_ZyrUSBDriver";
        std::vector<std::uint8_t> message(4, 0);
        message.push_back(1);
        for (int i = 0; i < 4; ++i)
            message.push_back(static_cast<std::uint8_t>(name.size() >> (8 * i)));
        message.insert(message.end(), name.begin(), name.end());
        message[0] = static_cast<std::uint8_t>(message.size() - 4);
        std::uint8_t answer[64];
        // Its result and its count: 8 bytes after the length, at least.
        answered = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(message.size()) &&
                   ::recv(fd, answer, sizeof answer, MSG_WAITALL) >= 12;
    }
    ::close(fd);
    return answered;
}

std::string StatusLine(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", key.size() + 1));
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7 || std::strcmp(argv[5], "--") != 0) {
        std::fputs("usage: run-as-the-unit SYSCALLS_FILE HOST_SOCKET GROUP UMASK -- PROGRAM [ARGUMENT]...\n",
                   stderr);
        return 2;
    }
    // This launcher goes with the script that runs it, and its host with it.
    if (!EndWith(::getppid())) return Fail("the script that runs it has ended");
    const group* unitGroup = ::getgrnam(argv[3]);
    if (!unitGroup) return Fail(std::string("there is no group ") + argv[3]);
    const gid_t gid = unitGroup->gr_gid;
    const auto mask = static_cast<mode_t>(std::strtoul(argv[4], nullptr, 8));
    std::vector<std::string> allowed;
    std::ifstream list(argv[1]);
    for (std::string name; std::getline(list, name);)
        if (!name.empty()) allowed.push_back(name);
    if (allowed.empty()) return Fail("no system calls allowed");
    const std::string hostSocket = argv[2];

    // systemd's notification socket: a datagram socket, named in the host's environment.
    const std::string notifyPath = hostSocket + ".notify";
    const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, notifyPath.c_str(), sizeof address.sun_path - 1);
    ::unlink(notifyPath.c_str());
    if (::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Fail("cannot bind " + notifyPath);
    ::setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);

    const pid_t launcher = ::getpid();
    const pid_t host = ::fork();
    if (host == 0) ::_exit(BecomeTheUnit(allowed, gid, mask, argv + 6, launcher));
    if (host < 0) return Fail("cannot fork");

    int status = 0;
    bool ready = false;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!ready && std::chrono::steady_clock::now() < until) {
        pollfd waiting{notify, POLLIN, 0};
        if (::poll(&waiting, 1, 200) == 1) {
            char message[4096];
            const ssize_t size = ::recv(notify, message, sizeof message - 1, 0);
            if (size > 0) {
                const std::string lines = "\n" + std::string(message, static_cast<std::size_t>(size)) + "\n";
                ready = lines.find("\nREADY=1\n") != std::string::npos;
            }
        } else if (::waitpid(host, &status, WNOHANG) == host) {
            return Fail("the host ended before it reported ready, status " + std::to_string(status));
        }
    }
    int result = 0;
    if (!ready) {
        result = Fail("the host did not report ready");
    } else {
        // What the host runs with, as the kernel sees it.
        const std::string effective = StatusLine(host, "CapEff");
        const std::string bounding = StatusLine(host, "CapBnd");
        const std::string noNewPrivileges = StatusLine(host, "NoNewPrivs");
        const std::string seccomp = StatusLine(host, "Seccomp");
        std::printf("host %d: CapEff %s, CapBnd %s, NoNewPrivs %s, Seccomp %s\n", static_cast<int>(host),
                    effective.c_str(), bounding.c_str(), noNewPrivileges.c_str(), seccomp.c_str());
        if (effective != "0000000000000000" || bounding != "0000000000000000")
            result = Fail("the host has capabilities");
        if (noNewPrivileges != "1") result = Fail("the host may gain privileges");
        if (seccomp != "2") result = Fail("the host runs without the filter");
        if (!LookUpAnswered(hostSocket)) result = Fail("the host did not answer on " + hostSocket);
    }
    ::kill(host, SIGTERM);
    ::waitpid(host, &status, 0);
    ::unlink(notifyPath.c_str());
    if (result == 0) std::printf("the host reported ready and answered on its socket\n");
    return result;
}
