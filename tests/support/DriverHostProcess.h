#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TestEnvironment.h"

namespace testsupport {

// A driver host as its own process, serving on a socket in `folder` with its kernel log in a file
// there: by default the shipped ZyrUSBDriver serving the machine's USB headsets (--usb). It takes the
// administrator's list of headsets from `folder` too, never the machine's: no list unless the test
// writes one there. It tells when it serves as it tells systemd, by a "READY=1" datagram to
// $NOTIFY_SOCKET (a socket in `folder`). Stopped (SIGTERM, then SIGKILL) when the object goes, and
// killed when the thread that made it ends, however the test ends: make it on a thread that outlives it.
class DriverHostProcess {
  public:
    // The host's descriptors start here (below it, /dev/null), far from those of the processes beside it.
    static constexpr int kFirstHostDescriptor = 256;

    struct Launch {
        // The arguments after those naming the socket, the log and the list of headsets.
        std::vector<std::string> arguments;
        // A program that starts the host (its arguments first, then the host's), e.g. setpriv.
        std::vector<std::string> launcher;
        // Entries added to the host's environment ("NAME=value").
        std::vector<std::string> environment;
        // Where the host's standard error goes; empty: this process's.
        std::string standardError;
        // Only errors on standard error (--quiet); the log file has every line either way.
        bool quiet = true;
    };

    DriverHostProcess(const std::string& program, const std::string& folder,
                      std::vector<std::string> extra = {});
    DriverHostProcess(const std::string& program, const std::string& folder, Launch launch);
    ~DriverHostProcess();
    DriverHostProcess(const DriverHostProcess&) = delete;
    DriverHostProcess& operator=(const DriverHostProcess&) = delete;

    // Waits until the host says it serves its socket; false when it died or took too long.
    bool WaitUntilServing(std::chrono::milliseconds guard = kPatience);
    bool Running();
    // Stops the host and answers its exit status (as waitpid gives it); -1 when it was not running.
    int Stop();
    // Waits for the host to end by itself; its exit status, or -1 when it was still running after `guard`.
    int Wait(std::chrono::milliseconds guard);

    pid_t Pid() const { return pid_; }
    const std::string& SocketPath() const { return socket_; }
    // The administrator's list of headsets the host was given (in `folder`).
    const std::string& NamedHeadsetsPath() const { return headsets_; }
    std::string Log() const;
    // What the host told the service manager so far, one datagram a line.
    std::vector<std::string> Notices();

  private:
    void Spawn(const std::string& program, std::vector<std::string> arguments, const Launch& launch);

    pid_t pid_ = -1;
    int status_ = -1;
    int notify_ = -1;
    std::string socket_;
    std::string log_;
    std::string headsets_;
    std::string notifyPath_;
    std::vector<std::string> notices_;
};

// Runs `arguments` (the program first) to its end, its output and errors into `outputPath`; its exit
// status, or -1 when it could not start or did not exit normally.
int RunProgram(const std::vector<std::string>& arguments, const std::string& outputPath);

// Starts `argv[0]` (a path) as posix_spawn would, `prepare` run in the child before the exec (only what
// is safe after a fork in a test with threads: dup2, fcntl and system calls made directly), in a child that
// the kernel kills when the calling thread ends, also when this process is killed. A launcher that changes
// the user or group loses that. The child's id, or -1 with errno set when it could not start.
pid_t SpawnTied(char* const argv[], char* const envp[], const std::function<bool()>& prepare = {});

}  // namespace testsupport
