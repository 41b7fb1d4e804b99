#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/end/ProgramEnd.h"

class DeviceManager;
class DriverChecker;
class FWChecker;
class FWServerData;
class VersionChecker;
class ViewController;

// The application's composition root: the one place that builds the long-lived services, hands each
// what it needs, and stops them at the program's end. The device core is bound here once (the test
// worlds bind theirs through the same DeviceManager::Bind); the windows get the checkers from here.
class CompositionRoot {
  public:
    using Start = std::pair<std::string, std::function<void()>>;

    CompositionRoot() = default;
    CompositionRoot(const CompositionRoot&) = delete;
    CompositionRoot& operator=(const CompositionRoot&) = delete;

    // The services in the order of their creation, for the application delegate to run when launching
    // has finished: the firmware checker; the service client, with the device core bound to it and to
    // the firmware checker and the dialog windows; the version checker; the driver checker, with the
    // service's offers and the core's driver requests bound to the checkers; the banner queue.
    std::vector<Start> Starts();
    // Hands the main window the checkers the device core uses.
    void HandTo(ViewController& window) const;

    // The application's part of the program's end (platform::EndProgram, which ends the HTTP client, the
    // queues and the log between them): first the update under way is given up as an unplug would end
    // it and its steps stop, and an administrator's prompt still up is ended with its privileged run
    // (platform::system::EndPrivilegedRuns); the background jobs are told to stop and end with the queues;
    // last the HID layer and the bindings to the machine let go of the USB host (its monitor thread joins)
    // and of the driver host's socket.
    static platform::EndSteps EndSteps();
    // The time the end takes at most: within two seconds, even in the middle of an update, since the
    // session's end waits for no one longer.
    static constexpr std::chrono::milliseconds kEndBudget{1500};

  private:
    std::shared_ptr<DeviceManager> devices_;
    std::shared_ptr<FWServerData> service_;
    std::shared_ptr<FWChecker> firmware_;
    std::shared_ptr<VersionChecker> versions_;
    std::shared_ptr<DriverChecker> drivers_;
};
