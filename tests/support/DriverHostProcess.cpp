#include "tests/support/DriverHostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

using namespace std::chrono_literals;

namespace {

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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 3; fd < kFirstHostDescriptor; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDONLY, 0);
    if (!launch.standardError.empty())
        posix_spawn_file_actions_addopen(&actions, 2, launch.standardError.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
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
    std::vector<std::string> copies = arguments;
    auto argv = ExecVector(copies);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int status = -1;
    const bool started =
        !copies.empty() && posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
