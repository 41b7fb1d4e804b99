#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::system {

// The outcome of a run with administrator rights. A run that could not start, was refused its
// authorisation or ended with a status other than 0 has failed; `errorInfo` then says why, entry by
// entry ("program", "exitStatus", "message", "output").
struct PrivilegedRunResult {
    bool succeeded = false;
    // The program's exit status; -1 when it never ran or did not exit by itself.
    int exitStatus = -1;
    std::map<std::string, std::string> errorInfo;
};

// Runs one fixed program with administrator rights, with an argument vector: no shell ever reads a
// text built from strings. The call blocks until the program has ended, the authorisation prompt
// included, or until the program's end ends the run (EndPrivilegedRuns); none starts once the program's
// end began (platform::RequestShutdown). A run ended so has failed.
class PrivilegedRunner {
  public:
    virtual ~PrivilegedRunner() = default;
    virtual PrivilegedRunResult Run(const std::string& program,
                                    const std::vector<std::string>& arguments) = 0;
};

// Through polkit's pkexec (/usr/bin/pkexec), which asks for the authorisation that the program's
// polkit action requires.
class PkexecRunner final : public PrivilegedRunner {
  public:
    PrivilegedRunResult Run(const std::string& program, const std::vector<std::string>& arguments) override;
};

// For tests: records every run and either answers a scripted result (success by default) or runs a
// stand-in program directly, without rights, with `leadingArguments` before the caller's, as a privileged
// run (the program's end ends it).
class FakePrivilegedRunner final : public PrivilegedRunner {
  public:
    struct Call {
        std::string program;
        std::vector<std::string> arguments;
    };

    PrivilegedRunResult Run(const std::string& program, const std::vector<std::string>& arguments) override;

    void AnswerWith(PrivilegedRunResult result);
    void RunDirectly(std::string standIn, std::vector<std::string> leadingArguments);
    // Runs `hook` at the point of no return: the password prompt answered, the program not started yet.
    void AfterPrompt(std::function<void(const Call&)> hook);
    std::vector<Call> Calls() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::function<void(const Call&)> afterPrompt_;
    PrivilegedRunResult answer_{true, 0, {}};
    std::string standIn_;
    std::vector<std::string> leadingArguments_;
};

// The runner of the process: pkexec unless a test bound another one (null restores pkexec).
std::shared_ptr<PrivilegedRunner> GetPrivilegedRunner();
void SetPrivilegedRunner(std::shared_ptr<PrivilegedRunner> runner);

// The program's end, once it began (platform::RequestShutdown): the children of the privileged runs under
// way are ended (SIGTERM, SIGKILL after a third of `wait`), pkexec with its prompt, so that no prompt
// outlives the application and no answer to one runs anything unseen; each run reaps its child and
// returns as failed. Waits at most `wait` (real time) for that; true when no run is left. The program
// pkexec runs once its prompt was answered runs as root: it cannot be ended and is left to finish.
bool EndPrivilegedRuns(std::chrono::milliseconds wait);

// Starts `program` (an absolute path, never looked up in PATH) with `argv` (argv[0] included), waits
// for it and keeps at most 4 KiB of what it wrote to its output and error output, in `output` when
// given. With a `limit`, a program still running then is killed and the run has failed.
PrivilegedRunResult RunProgram(const std::string& program, const std::vector<std::string>& argv,
                               std::optional<std::chrono::milliseconds> limit = std::nullopt,
                               std::string* output = nullptr);

}  // namespace platform::system
