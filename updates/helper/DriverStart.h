#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "updates/helper/SafeFiles.h"

// What corvane-driver-start, the program the host's unit starts, runs: the newer of the installed
// driver update and the packaged host, by version. It becomes that host (same process), so the unit
// sees the host itself, its readiness included.
namespace DriverStart {

struct Choice {
    SafeFiles::Fd program;  // open, checked: what runs is what was checked
    std::string path;
    std::string version;
    bool isUpdate = false;
};

// Chooses the host below `root`; a program and every folder on its way must belong to `owner` and be
// writable by nobody else. An update that is not newer, or fails that check, leaves the packaged host;
// `notes` says why. None, with `error`, when the packaged host fails it too.
std::optional<Choice> Choose(const std::string& root, uid_t owner, std::string& notes, std::string& error);

// The packaged host alone, held to the same checks.
std::optional<Choice> ChoosePackaged(const std::string& root, uid_t owner, std::string& error);

// The command line: [--root <folder>] followed by the host's own arguments. An update that cannot be
// executed gives way to the packaged host. Returns only on failure.
int Main(int argc, char** argv);

}  // namespace DriverStart
