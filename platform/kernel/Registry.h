#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/kernel/Properties.h"
#include "platform/kernel/Service.h"

namespace platform::kernel {

class UsbBus;
class UsbHostController;

// A driver personality (one entry of a driver bundle's matching dictionary): the class to make,
// the class its provider must be of, and provider properties that must all match.
struct Personality {
    std::string ioClass;
    std::string providerClass;
    PropertyTable matching;
    std::int32_t probeScore = 0;
    // Copied into every instance, e.g. "IOUserClientClass".
    PropertyTable properties;
};

// The service registry of one kernel: the tree of entries, the class catalogue, driver matching
// and termination. Matching, termination and bus events run in order on one work loop.
class Registry {
  public:
    Registry();
    // Terminates every entry and waits until all of them are stopped and freed.
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    using Factory = std::function<std::shared_ptr<Service>()>;
    void RegisterClass(std::string className, Factory factory);
    std::shared_ptr<Service> CreateInstance(std::string_view className) const;
    // Adds a personality and matches it against the entries already published.
    void AddPersonality(Personality personality);

    // Publishes the devices of a USB backend under "IOService:/UsbBus@<bus number>" and follows its
    // arrivals and departures. Bus numbers must differ between the backends of one registry.
    void AttachBus(std::shared_ptr<UsbBus> bus);
    void DetachBus(const std::shared_ptr<UsbBus>& bus);

    Service* getRoot() const { return root_.get(); }
    // The published, active entries that are of `className`, oldest first.
    std::vector<std::shared_ptr<Service>> GetMatchingServices(std::string_view className) const;
    std::shared_ptr<Service> FindEntry(std::uint64_t entryId) const;
    // The bus entry for `busNumber`, made when first asked for.
    std::shared_ptr<Service> BusEntry(std::uint8_t busNumber);

    // Runs `work` on the work loop, after everything posted before it.
    void Post(std::function<void()> work);
    // True once nothing is queued or running on the work loop; false when `timeout` passed first. A probe
    // a driver asked to be tried again later is queued only once its time has come.
    bool WaitQuiet(Duration timeout);
    void WaitQuiet();

  private:
    friend class Service;

    bool Attach(Service& client, Service& provider);
    void Detach(Service& client, Service& provider);
    bool Terminate(Service& service, IOOptionBits options);
    void FinishTermination(const std::shared_ptr<Service>& service, IOOptionBits options);
    void RegisterService(const std::shared_ptr<Service>& service);
    void Match(const std::shared_ptr<Service>& provider);
    // Matches `provider` again once `delay` has passed on the clock, its `tries` made so far.
    void MatchAgainLater(const std::shared_ptr<Service>& provider, int tries,
                         std::chrono::milliseconds delay);
    void ForgetTries(std::uint64_t entryId);
    std::optional<std::string> PathOf(const Service& service) const;

    mutable std::recursive_mutex treeMutex_;  // links between entries
    std::shared_ptr<Service> root_;
    std::map<std::uint64_t, std::weak_ptr<Service>> entries_;
    std::map<std::uint8_t, std::shared_ptr<Service>> buses_;

    mutable std::mutex catalogueMutex_;
    std::map<std::string, Factory, std::less<>> classes_;
    std::vector<Personality> personalities_;

    std::mutex controllersMutex_;
    std::vector<std::unique_ptr<UsbHostController>> controllers_;

    struct ProbeRetries;
    std::shared_ptr<ProbeRetries> retries_;

    Group pending_;
    SerialQueue workLoop_;
};

}  // namespace platform::kernel
