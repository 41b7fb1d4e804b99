#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The work of corvane-driver-helper, the one program the application runs with administrator rights.
//
//   corvane-driver-helper install <archive> <driver-name> <version> <sha256-of-the-archive>
//   corvane-driver-helper restart
//
// Started through pkexec it works on the fixed system driver folder, takes only an archive that belongs
// to the user who asked, and restarts the fixed unit of the driver host; no argument can name another
// folder or a command. Started directly (tests, a developer), it needs "--root <folder>" first, works
// below that folder and restarts nothing; a folder that is the system's own root is refused.
namespace DriverHelper {

enum ExitCode : int {
    kSucceeded = 0,
    kUsage = 2,          // arguments refused
    kRefused = 3,        // the archive, or a folder on the way, is not one the helper works with
    kCopyFailed = 4,     // the system driver folder could not be written
    kRestartFailed = 5,  // the host did not come up; the previous version is current again
};

// Restarts the driver host and waits for it to be up; false with `error` set when it is not. With
// `host`, that program must be the one that runs (the start program passes over what it cannot run).
using Restart = std::function<bool(const std::string& host, std::string& error)>;

struct Request {
    std::string archive;  // absolute path of the downloaded archive
    std::string name;     // the service's name of the driver
    std::string version;
    std::string sha256;  // of the archive as the application downloaded it
    uid_t caller = 0;    // who asked: the archive must be theirs
};

// Refuses a version that is not newer than the packaged host, touching nothing. Else copies the archive
// into a staging folder of its own below the system driver folder (below `root`,
// every folder on the way belonging to `owner` and writable by nobody else), checks it is the one
// the application downloaded, unpacks it there with the application's rules and puts its
// "ZyrUSBDriver/" folder in place as `version`, records the name beside it, points the current link at
// it and restarts the host with `restart` when one is given. A host that does not come up is rolled
// back: the version that was there and the current link as they were, and that host restarted.
int Install(const std::string& root, uid_t owner, const Request& request, const Restart& restart,
            std::string& error);

struct Invocation {
    // The user pkexec ran the helper for (PKEXEC_UID); none when it was started directly.
    std::optional<uid_t> pkexecCaller;
    uid_t user = 0;  // the real user id
    uid_t effectiveUser = 0;
};

// A user id written in decimal, as pkexec writes PKEXEC_UID; none for anything else.
std::optional<uid_t> ParseUid(const std::string& text);

// The command line without the program name.
int Main(const std::vector<std::string>& arguments, const Invocation& invocation, std::ostream& errors);

}  // namespace DriverHelper
