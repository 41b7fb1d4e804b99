#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

    // The program's end, after the event loop: the update under way is given up as an unplug would end
    // it, every service's background work is asked to stop and waited for, then the HTTP client's worker,
    // the delayed work and the queues' threads end; the log is written out. Waits at most `budget` in
    // all; true when no thread of the program's but the caller's runs any more.
    static bool Stop(std::chrono::milliseconds budget);

  private:
    std::shared_ptr<DeviceManager> devices_;
    std::shared_ptr<FWServerData> service_;
    std::shared_ptr<FWChecker> firmware_;
    std::shared_ptr<VersionChecker> versions_;
    std::shared_ptr<DriverChecker> drivers_;
};
