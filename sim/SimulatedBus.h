#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/UsbBus.h"
#include "sim/HeadsetConfig.h"

namespace sim {

class SimulatedHeadset;

// A USB bus with simulated headsets on its ports: a backend of the kernel kit (Registry::AttachBus)
// and, through its observers, the source of arrival and removal events for a user-side listener.
// Several headsets may share it, each on its own port and so with its own location id and entry path.
class SimulatedBus final : public platform::kernel::UsbBus,
                           public std::enable_shared_from_this<SimulatedBus> {
  public:
    static std::shared_ptr<SimulatedBus> Create(std::uint8_t busNumber = 1);
    ~SimulatedBus() override;

    std::uint8_t Number() const { return number_; }

    // Plugs a new headset in; no ports: the next free port of the root hub.
    std::shared_ptr<SimulatedHeadset> Plug(HeadsetConfig config = {}, std::vector<std::uint8_t> ports = {});
    void Plug(const std::shared_ptr<SimulatedHeadset>& headset, std::vector<std::uint8_t> ports = {});
    void Unplug(const std::shared_ptr<SimulatedHeadset>& headset);
    std::vector<std::shared_ptr<SimulatedHeadset>> Headsets() const;
    // The headset behind an enumeration this bus reported; nullptr for others.
    std::shared_ptr<SimulatedHeadset> HeadsetOf(const platform::kernel::UsbBusDevice& device) const;

    std::vector<std::shared_ptr<platform::kernel::UsbBusDevice>> AddObserver(Observer* observer) override;
    // After it returns, `observer` is not called again.
    void RemoveObserver(Observer* observer) override;
    std::vector<std::shared_ptr<platform::kernel::UsbBusDevice>> Devices() const override;

  private:
    friend class SimulatedHeadset;

    struct Slot {
        std::shared_ptr<SimulatedHeadset> headset;
        std::vector<std::uint8_t> ports;
        std::shared_ptr<platform::kernel::UsbBusDevice> device;  // the present enumeration, if any
    };

    explicit SimulatedBus(std::uint8_t busNumber) : number_(busNumber) {}

    // Announcements of one headset's enumerations; `device` replaces (or clears) the slot's.
    void Arrived(const SimulatedHeadset& headset, std::shared_ptr<platform::kernel::UsbBusDevice> device);
    void Left(const SimulatedHeadset& headset);

    const std::uint8_t number_;
    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    // Held while observers are told, so that adding or removing one is ordered with the news.
    std::recursive_mutex notifyMutex_;
    std::vector<Observer*> observers_;
};

}  // namespace sim
