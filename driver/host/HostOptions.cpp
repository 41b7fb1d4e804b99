/*
 * Turns a host program's command line into HostOptions. ParseHostArguments draws one argument at a
 * time from an Arguments, offers it to the shared options first and to the program's own callback
 * second, and stops at the first that is wrong or unknown. Option handlers draw their values from
 * the same cursor, so an option and its value are used up together. Users and groups become
 * numeric ids while parsing. The reason for a failure stays in the Arguments, where the first one
 * recorded wins.
 */
#include "driver/host/HostOptions.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/kernel/AccountDatabase.h"

namespace zyr::host {

namespace {

// The largest account id; (uid_t)-1 means "no change" to the system, never an account.
constexpr unsigned long long kLargestId = 0xFFFFFFFEull;

// The id of the account database entry `lookUp` finds for `name`, or none.
template <typename Entry, typename Id>
std::optional<Id> LookUp(const std::string& name,
                         int (*lookUp)(const char*, Entry*, char*, std::size_t, Entry**), Id Entry::*id) {
    // The text fields of a passwd or group entry point into this buffer, so it has to live until
    // the entry has been read. Only the numeric id leaves the function.
    std::vector<char> buffer(16384);
    Entry entry{};
    const Entry* found = platform::kernel::ReadAccountEntry(
        entry, buffer, [&](Entry* into, char* bytes, std::size_t size, Entry** result) {
            return lookUp(name.c_str(), into, bytes, size, result);
        });
    if (!found) return std::nullopt;
    return found->*id;
}

}  // namespace

// Shares next_ with ValueOf: in "--log a --quiet" the "a" is used up as a value, and the next call
// here gives "--quiet".
std::optional<std::string> Arguments::Next() {
    if (next_ >= argc_) return std::nullopt;
    return std::string(argv_[next_++]);
}

// Takes the next argument whatever it looks like, even one that starts with dashes: "--socket
// --quiet" gives the value "--quiet", which the caller then refuses because it is no absolute
// path.
std::optional<std::string> Arguments::ValueOf(std::string_view option) {
    if (next_ >= argc_) {
        Fail(std::string(option) + " needs a value");
        return std::nullopt;
    }
    return std::string(argv_[next_++]);
}

// The constant false lets a caller record the reason and fail in one expression.
bool Arguments::Fail(std::string error) {
    if (error_.empty()) error_ = std::move(error);
    return false;
}

// Twenty characters are as many digits as the largest 64-bit number has; leading zeros count
// towards them. Signs and spaces are refused, as is the empty text.
std::optional<unsigned long long> ParseNumber(std::string_view text, unsigned long long largest) {
    if (text.empty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned long long value = 0;
    for (char c : text) {
        const auto digit = static_cast<unsigned long long>(c - '0');
        // Checked before the multiplication, so that value never exceeds the limit or wraps. With
        // largest 4294967294 and value 429496729, a further 4 passes, since (4294967294 - 4) / 10
        // is 429496729; a further 5 fails, since the quotient is then 429496728. The first test
        // keeps the unsigned subtraction from wrapping when largest is below 9.
        if (digit > largest || value > (largest - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The name is tried first, so an account whose name is all digits wins over the id with that
// number. The limit on the number makes it fit uid_t and keeps out the reserved (uid_t)-1.
std::optional<uid_t> ParseUser(const std::string& text) {
    if (const auto id = LookUp<passwd, uid_t>(text, ::getpwnam_r, &passwd::pw_uid)) return id;
    if (const auto number = ParseNumber(text, kLargestId)) return static_cast<uid_t>(*number);
    return std::nullopt;
}

std::optional<gid_t> ParseGroup(const std::string& text) {
    if (const auto id = LookUp<group, gid_t>(text, ::getgrnam_r, &group::gr_gid)) return id;
    if (const auto number = ParseNumber(text, kLargestId)) return static_cast<gid_t>(*number);
    return std::nullopt;
}

namespace {

// Stores a value only after it has passed its checks. Each Failed leaves its reason in
// `arguments`, put there by ValueOf or by the branch itself.
Taken TakeSharedOption(const std::string& argument, Arguments& arguments, HostOptions& options) {
    if (argument == "--socket") {
        const auto path = arguments.ValueOf(argument);
        if (!path) return Taken::Failed;
        if (path->empty() || (*path)[0] != '/') {
            arguments.Fail("--socket needs an absolute path, not \"" + *path + "\"");
            return Taken::Failed;
        }
        // A repeated option replaces the earlier path, whereas each --allow-user or --allow-group
        // adds another id.
        options.socketPath = *path;
    } else if (argument == "--allow-user" || argument == "--allow-group") {
        const bool user = argument == "--allow-user";
        const auto name = arguments.ValueOf(argument);
        if (!name) return Taken::Failed;
        const auto id = user ? ParseUser(*name) : ParseGroup(*name);
        if (!id) {
            arguments.Fail(argument + ": there is no " + (user ? "user" : "group") + " \"" + *name + "\"");
            return Taken::Failed;
        }
        (user ? options.access.users : options.access.groups).push_back(*id);
    } else if (argument == "--log") {
        const auto file = arguments.ValueOf(argument);
        if (!file) return Taken::Failed;
        if (file->empty()) {
            arguments.Fail("--log needs a file name");
            return Taken::Failed;
        }
        options.logFile = *file;
    } else if (argument == "--headsets") {
        const auto path = arguments.ValueOf(argument);
        if (!path) return Taken::Failed;
        if (path->empty() || (*path)[0] != '/') {
            arguments.Fail("--headsets needs an absolute path, not \"" + *path + "\"");
            return Taken::Failed;
        }
        options.namedHeadsetsPath = *path;
    } else if (argument == "--quiet") {
        // --quiet and --verbose set the same field, so the later of the two decides.
        options.echo = HostOptions::Echo::Errors;
    } else if (argument == "--verbose") {
        options.echo = HostOptions::Echo::Trace;
    } else {
        // Nothing beyond the argument itself has been used up here, so the program's own handler
        // can still draw a value for it.
        return Taken::No;
    }
    return Taken::Yes;
}

}  // namespace

// Because the shared options come first, `own` cannot redefine one of them. When `own` returns
// Failed it has to record the reason itself, as none is added here. Options taken before a failure
// stay set in `options`.
bool ParseHostArguments(Arguments& arguments, HostOptions& options,
                        const std::function<Taken(const std::string&)>& own) {
    while (const auto argument = arguments.Next()) {
        Taken taken = TakeSharedOption(*argument, arguments, options);
        if (taken == Taken::No) taken = own(*argument);
        if (taken == Taken::Failed) return false;
        if (taken == Taken::No) return arguments.Fail("unknown argument \"" + *argument + "\"");
    }
    return true;
}

// Each line carries its own newline, so a program can print its own usage lines before and after
// this text.
const char* const kSharedOptionsUsage =
    "  --socket PATH       serve applications on this Unix-domain socket (default: $ZYRUSBDRIVER_SOCKET\n"
    "                      or /run/ZyrUSBDriver/ZyrUSBDriver.sock, its folder made when missing); root\n"
    "                      and the host's own user always get in\n"
    "  --allow-user USER   also let this user (name or id; an id needs no account) in\n"
    "  --allow-group GROUP also let the accounts that are members of this group (name or id) in; the\n"
    "                      first one owns the socket\n"
    "  --log FILE          also append the whole kernel log to FILE\n"
    "  --headsets FILE     read the further headsets an administrator names (vendor:product a line) from\n"
    "                      FILE, taken only when root alone may change it\n"
    "  --quiet             only errors on standard error\n"
    "  --verbose           the driver's whole trace on standard error, not just what happens to devices\n"
    "                      and clients\n";

}  // namespace zyr::host
