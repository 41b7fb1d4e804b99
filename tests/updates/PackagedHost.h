#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "updates/helper/DriverFolder.h"

namespace updatestest {

// The packaged driver host below `root`, as the package installs it: a driver checker that takes `root`
// for the system's root restarts the host through the privileged runner.
inline void PutPackagedHost(const std::string& root) {
    const std::filesystem::path host = root + DriverFolder::kPackagedHost;
    std::error_code error;
    std::filesystem::create_directories(host.parent_path(), error);
    std::ofstream(host) << "host";
    std::filesystem::permissions(host, std::filesystem::perms::owner_all, error);
}

}  // namespace updatestest
