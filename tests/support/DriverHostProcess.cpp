#include "tests/support/DriverHostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

using namespace std::chrono_literals;

namespace {

// Between fork and exec the child makes system calls itself: another thread of the test may hold the
// lock of a library that wraps open, close or write (umockdev's preload does), and the child, a copy
// taken while it was held, would wait for it forever.
int OpenInChild(const char* path, int flags, mode_t mode = 0) {
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode));
}
int CloseInChild(int fd) { return static_cast<int>(::syscall(SYS_close, fd)); }

DriverHostProcess::Launch ServingUsb(const std::vector<std::string>& extra) {
    DriverHostProcess::Launch launch;
    launch.arguments = {"--usb"};
    launch.arguments.insert(launch.arguments.end(), extra.begin(), extra.end());
    return launch;
}

}  // namespace

DriverHostProcess::DriverHostProcess(const std::string& program, const std::string& folder,
                                     std::vector<std::string> extra)
    : DriverHostProcess(program, folder, ServingUsb(extra)) {}

DriverHostProcess::DriverHostProcess(const std::string& program, const std::string& folder, Launch launch)
    : socket_(folder + "/ZyrUSBDriver.sock"),
      log_(folder + "/ZyrUSBDriver.log"),
      headsets_(folder + "/headsets"),
      notifyPath_(folder + "/notify.sock") {
    notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, notifyPath_.c_str(), sizeof address.sun_path - 1);
    ::unlink(notifyPath_.c_str());
    if (notify_ < 0 || ::bind(notify_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    std::vector<std::string> arguments = {"--socket", socket_, "--log", log_, "--headsets", headsets_};
    if (launch.quiet) arguments.emplace_back("--quiet");
    arguments.insert(arguments.end(), launch.arguments.begin(), launch.arguments.end());
    Spawn(program, std::move(arguments), launch);
}

void DriverHostProcess::Spawn(const std::string& program, std::vector<std::string> arguments,
                              const Launch& launch) {
    std::vector<std::string> words = launch.launcher;
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    auto argv = ExecVector(words);
    std::vector<std::string> environment = InheritedEnvironment();
    std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("NOTIFY_SOCKET="); });
    environment.push_back("NOTIFY_SOCKET=" + notifyPath_);
    environment.insert(environment.end(), launch.environment.begin(), launch.environment.end());
    auto envp = ExecVector(environment);
    // Under umockdev a process's uevent socket is named after its descriptor number, and the latest
    // process to bind a name takes every later uevent of it: an application whose udev monitor got
    // the number the host's libusb monitor has would leave the host deaf to every re-enumeration. The
    // host's own descriptors therefore start above any number an application's monitor gets.
    const char* standardError = launch.standardError.empty() ? nullptr : launch.standardError.c_str();
    pid_ = SpawnTied(argv.data(), envp.data(), [standardError] {
        const int null = OpenInChild("/dev/null", O_RDONLY);
        if (null < 0) return false;
        for (int fd = 3; fd < kFirstHostDescriptor; ++fd)
            if (fd != null && ::dup2(null, fd) != fd) return false;
        if (null < kFirstHostDescriptor && ::fcntl(null, F_SETFD, 0) != 0) return false;
        if (!standardError) return true;
        const int error = OpenInChild(standardError, O_WRONLY | O_CREAT | O_APPEND, 0644);
        return error >= 0 && ::dup2(error, 2) == 2 && CloseInChild(error) == 0;
    });
}

DriverHostProcess::~DriverHostProcess() {
    Stop();
    if (notify_ >= 0) ::close(notify_);
    ::unlink(notifyPath_.c_str());
}

bool DriverHostProcess::Running() {
    if (pid_ < 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        pid_ = -1;
        return false;
    }
    return true;
}

std::vector<std::string> DriverHostProcess::Notices() {
    char datagram[4096];
    ssize_t size;
    while (notify_ >= 0 && (size = ::recv(notify_, datagram, sizeof datagram, 0)) >= 0)
        notices_.emplace_back(datagram, static_cast<std::size_t>(size));
    return notices_;
}

bool DriverHostProcess::WaitUntilServing(std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto notices = Notices();
        if (std::find(notices.begin(), notices.end(), "READY=1") != notices.end()) return true;
        if (!Running()) return false;
        pollfd waiting{notify_, POLLIN, 0};
        ::poll(&waiting, 1, 10);
    }
    return false;
}

int DriverHostProcess::Wait(std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (Running()) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

int DriverHostProcess::Stop() {
    if (!Running()) return status_;
    ::kill(pid_, SIGTERM);
    // A sanitized host checks its memory for leaks on the way out: on a loaded machine that takes a
    // while, and a SIGKILL would make an orderly end look like a failure.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = status;
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

std::string DriverHostProcess::Log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int RunProgram(const std::vector<std::string>& arguments, const std::string& outputPath) {
    if (arguments.empty()) return -1;
    std::vector<std::string> copies = arguments;
    auto argv = ExecVector(copies);
    const char* output = outputPath.c_str();
    const pid_t pid = SpawnTied(argv.data(), environ, [output] {
        const int fd = OpenInChild(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        return fd >= 0 && ::dup2(fd, 1) == 1 && ::dup2(fd, 2) == 2 && CloseInChild(fd) == 0;
    });
    int status = -1;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t SpawnTied(char* const argv[], char* const envp[], const std::function<bool()>& prepare) {
    // The child says why it did not get to its program; a pipe that closes empty means it did.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    // Above the descriptors a child's preparation sets up.
    if (const int high = ::fcntl(report[1], F_DUPFD_CLOEXEC, DriverHostProcess::kFirstHostDescriptor);
        high >= 0) {
        ::close(report[1]);
        report[1] = high;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        CloseInChild(report[0]);
        int error = ECHILD;  // the test was gone before the child could tie itself to it
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent) {
            errno = 0;
            if (!prepare || prepare()) ::execve(argv[0], argv, envp);
            error = errno != 0 ? errno : EIO;
        }
        [[maybe_unused]] const long told = ::syscall(SYS_write, report[1], &error, sizeof error);
        ::_exit(127);
    }
    const int forkError = errno;
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        errno = forkError;
        return -1;
    }
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got <= 0) return child;
    ::waitpid(child, nullptr, 0);
    errno = error;
    return -1;
}

}  // namespace testsupport
