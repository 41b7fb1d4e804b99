/*
 * Restarts a systemd unit through systemctl and decides whether its new main process stays up.
 * RestartAndWait does the restart, keeps the process id, sleeps for the settle time, then asks
 * again and compares; a given host path is checked last, against the process's command line. The
 * systemctl calls go through Systemctl, whose Answer carries both the outcome and the text for the
 * error message.
 */
#include "updates/helper/HostRestart.h"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "platform/system/PrivilegedRunner.h"
#include "updates/helper/DriverFolder.h"

namespace HostRestart {
namespace {

struct Answer {
    bool succeeded = false;
    std::string message;
    std::string output;  // trimmed
};

// Builds `systemctl <arguments> <unit>`; the vector is taken by value because it is extended at
// both ends.
Answer Systemctl(const Unit& unit, std::vector<std::string> arguments, std::chrono::milliseconds limit) {
    arguments.insert(arguments.begin(), "systemctl");
    arguments.push_back(unit.name);
    Answer answer;
    const auto result = platform::system::RunProgram(unit.systemctl, arguments, limit, &answer.output);
    answer.succeeded = result.succeeded;
    if (const auto message = result.errorInfo.find("message"); message != result.errorInfo.end())
        answer.message = message->second;
    // MainPid's text is compared with "0" and put into a /proc path, so "812\n" must become "812".
    while (!answer.output.empty() && (answer.output.back() == '\n' || answer.output.back() == ' '))
        answer.output.pop_back();
    return answer;
}

std::string Why(const Answer& answer) {
    return answer.output.empty() ? answer.message : answer.message + ": " + answer.output;
}

// The process id of the unit's main process; "0" when none runs, nothing when it cannot be told (`why`).
std::optional<std::string> MainPid(const Unit& unit, std::string* why = nullptr) {
    const auto answer = Systemctl(unit, {"show", "--property=MainPID", "--value"}, unit.queryLimit);
    if (!answer.succeeded || answer.output.empty()) {
        if (why != nullptr) *why = Why(answer);
        return std::nullopt;
    }
    return answer.output;
}

}  // namespace

Unit HostUnit() {
    Unit unit;
    unit.name = DriverFolder::kHostUnit;
    unit.systemctl = ::access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
    return unit;
}

bool RestartAndWait(const Unit& unit, std::string& error, const std::string& host) {
    const auto restarted = Systemctl(unit, {"restart"}, unit.startLimit);
    if (!restarted.succeeded) {
        error = "the driver host did not report ready: " + Why(restarted);
        return false;
    }
    std::string why;
    // Captures by reference, so it reports what `why` holds when it is called.
    const auto untold = [&] {
        error = "the driver host's main process could not be told: " + why;
        return false;
    };
    const auto started = MainPid(unit, &why);
    if (!started) return untold();
    if (*started == "0") {
        error = "the driver host is not running after its restart";
        return false;
    }
    std::this_thread::sleep_for(unit.settle);
    const bool active = Systemctl(unit, {"is-active", "--quiet"}, unit.queryLimit).succeeded;
    // Not asked when the unit is inactive, so an empty `still` then means stopped, not untold.
    const auto still = active ? MainPid(unit, &why) : std::optional<std::string>();
    if (active && !still) return untold();
    // Another id, say 812 and then 901, means the first process ended and was replaced, even
    // though the unit is active.
    if (!active || *still != *started) {
        error = "the driver host stopped after it reported ready";
        return false;
    }
    if (!host.empty()) {
        std::ifstream commandLine("/proc/" + *started + "/cmdline");
        std::string running;
        // Arguments in cmdline end with a zero byte, so this reads just the first; an unreadable
        // file leaves it empty and fails the comparison.
        std::getline(commandLine, running, '\0');
        if (running != host) {
            error =
                "the driver host that runs is " + (running.empty() ? "unknown" : running) + ", not " + host;
            return false;
        }
    }
    return true;
}

}  // namespace HostRestart
