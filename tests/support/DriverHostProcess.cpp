#include "tests/support/DriverHostProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

using namespace std::chrono_literals;

DriverHostProcess::DriverHostProcess(const std::string& program, const std::string& folder,
                                     std::vector<std::string> extra)
    : socket_(folder + "/ZyrUSBDriver.sock"), log_(folder + "/ZyrUSBDriver.log") {
    std::vector<std::string> arguments = {program, "--usb", "--socket", socket_, "--log", log_, "--quiet"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Under umockdev a process's uevent socket is named after its descriptor number, and the latest
    // process to bind a name takes every later uevent of it: an application whose udev monitor got
    // the number the host's libusb monitor has would leave the host deaf to every re-enumeration. The
    // host's own descriptors therefore start above any number an application's monitor gets.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 3; fd < kFirstHostDescriptor; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

DriverHostProcess::~DriverHostProcess() { Stop(); }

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

bool DriverHostProcess::WaitUntilServing(std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    struct stat info {};
    while (std::chrono::steady_clock::now() < deadline) {
        if (!Running()) return false;
        if (::stat(socket_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

int DriverHostProcess::Stop() {
    if (!Running()) return status_;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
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
    std::vector<char*> argv;
    for (auto& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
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
