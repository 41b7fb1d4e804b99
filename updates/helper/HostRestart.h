#pragma once

#include <chrono>
#include <string>

// Restarting the driver host's unit and knowing whether the new host came up. The unit reports
// readiness (the host says so once its socket is bound), so `systemctl restart` ends only when the
// host is ready, and fails when it exits first or its start times out. A host that dies just after
// it said so is caught by looking again a moment later.
namespace HostRestart {

struct Unit {
    std::string systemctl;  // the program, an absolute path
    std::string name;       // the unit
    // How long a restart may take in all; beyond the unit's own start time-out.
    std::chrono::milliseconds startLimit{120000};
    // How long the new host must keep running, as the same process, to count as up.
    std::chrono::milliseconds settle{3000};
    // `systemctl show` and `is-active` answer at once; a hung one is as good as a failure.
    std::chrono::milliseconds queryLimit{10000};
};

// The host's unit on this system.
Unit HostUnit();

// Restarts `unit` and waits for it to be up; false with `error` set when it is not. With `host`, the
// program the start program became (its first argument) must be that one: a host that came up in
// place of the one asked for is no success.
bool RestartAndWait(const Unit& unit, std::string& error, const std::string& host = {});

}  // namespace HostRestart
