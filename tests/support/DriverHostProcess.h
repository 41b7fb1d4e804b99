#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// The ZyrUSBDriver host as its own process, serving the machine's USB headsets (--usb) on a socket in
// `folder`, its kernel log in a file there. Stopped (SIGTERM, then SIGKILL) when the object goes.
class DriverHostProcess {
  public:
    // The host's descriptors start here (below it, /dev/null), far from those of the processes beside it.
    static constexpr int kFirstHostDescriptor = 256;

    DriverHostProcess(const std::string& program, const std::string& folder,
                      std::vector<std::string> extra = {});
    ~DriverHostProcess();
    DriverHostProcess(const DriverHostProcess&) = delete;
    DriverHostProcess& operator=(const DriverHostProcess&) = delete;

    // Waits until the host serves its socket; false when it died or took too long.
    bool WaitUntilServing(std::chrono::milliseconds guard = std::chrono::milliseconds(10000));
    bool Running();
    // Stops the host and answers its exit status (as waitpid gives it); -1 when it was not running.
    int Stop();

    const std::string& SocketPath() const { return socket_; }
    std::string Log() const;

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string socket_;
    std::string log_;
};

// Runs `arguments` (the program first) to its end, its output and errors into `outputPath`; its exit
// status, or -1 when it could not start or did not exit normally.
int RunProgram(const std::vector<std::string>& arguments, const std::string& outputPath);

}  // namespace testsupport
