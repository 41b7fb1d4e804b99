#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/kernel/UserClientServer.h"

namespace zyr::host {

// What the driver hosts (the shipped one and the simulated one of the tests) take from their
// arguments alike.
struct HostOptions {
    // What reaches standard error (the journal, under the service manager): errors only, what happens
    // to devices and clients (attach, claim, release, refusals, errors), or the driver's trace too.
    enum class Echo { Errors, Events, Trace };

    std::string socketPath;  // empty: the standard place
    platform::kernel::AccessPolicy access;
    std::string logFile;
    Echo echo = Echo::Events;
    // The administrator's list of further headsets; empty: none is named. Each program has its default.
    std::string namedHeadsetsPath;
};

// The arguments of a program, one after the other; the first error found is kept for the usage
// message.
class Arguments {
  public:
    Arguments(int argc, char** argv) : argc_(argc), argv_(argv) {}

    // The next argument; none at the end.
    std::optional<std::string> Next();
    // The argument after `option`, its value; none (and the error) when the arguments end first.
    std::optional<std::string> ValueOf(std::string_view option);
    // Keeps the first error; always false.
    bool Fail(std::string error);
    const std::string& Error() const { return error_; }

  private:
    int argc_;
    char** argv_;
    int next_ = 1;
    std::string error_;
};

// A decimal number, the whole text and nothing but digits, no larger than `largest`.
std::optional<unsigned long long> ParseNumber(std::string_view text, unsigned long long largest);
// A user or group named by the account database, or given by its number; none for a name the
// database does not know.
std::optional<uid_t> ParseUser(const std::string& text);
std::optional<gid_t> ParseGroup(const std::string& text);

// What became of an argument: taken (with its value), not one of the options asked about, or taken
// but its value is missing or wrong (the error is in the Arguments).
enum class Taken { Yes, No, Failed };
// Reads every argument: the options the hosts share, and through `own` those of one program. False
// at the first wrong or unknown one, the reason in `arguments`.
bool ParseHostArguments(Arguments& arguments, HostOptions& options,
                        const std::function<Taken(const std::string&)>& own);

// The usage lines of the shared options.
extern const char* const kSharedOptionsUsage;

}  // namespace zyr::host
