#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

// The work of corvane-driver-helper, the one program the application runs with administrator rights.
//
//   corvane-driver-helper install <unpacked-archive-folder> <driver-name> <version>
//   corvane-driver-helper restart
//
// Started through pkexec it works on the fixed system driver folder and restarts the fixed unit of
// the driver host; no argument can name another folder or a command. Started directly (tests, a
// developer), it needs "--root <folder>" first, works below that folder and restarts nothing.
namespace DriverHelper {

enum ExitCode : int {
    kSucceeded = 0,
    kUsage = 2,          // arguments refused
    kRefused = 3,        // the unpacked driver is not one the helper installs
    kCopyFailed = 4,     // the system driver folder could not be written
    kRestartFailed = 5,  // the host did not restart; the previous version is current again
};

// Restarts the driver host; false with `error` set when it did not.
using Restart = std::function<bool(std::string& error)>;

// Copies "<source>/ZyrUSBDriver/" (plain files and folders only, bounded in size) into the system
// driver folder below `root` as `version`, records `name` beside it, points the current link at it and
// restarts the host with `restart` when one is given. A failed restart points the link back at the
// version that was current before (or removes it) and restarts that one.
int Install(const std::string& root, const std::string& source, const std::string& name,
            const std::string& version, const Restart& restart, std::string& error);

// systemctl restart of the host's unit.
bool RestartHostUnit(std::string& error);

// The command line without the program name; `startedByPkexec` when pkexec started the helper.
int Main(const std::vector<std::string>& arguments, bool startedByPkexec, std::ostream& errors);

}  // namespace DriverHelper
