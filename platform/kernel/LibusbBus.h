#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kernel/UsbBus.h"

struct libusb_context;
struct libusb_device;

namespace platform::kernel {

// Which devices have already been named in the log: one that cannot be opened is named once, not at
// every look at the device list, and again only once it has left the bus and come back.
class OncePerDevice {
  public:
    // True the first time `device` is asked about while it stays on the bus.
    bool First(std::uint32_t device);
    // Forgets the devices that are no longer among `present`.
    void KeepOnly(const std::vector<std::uint32_t>& present);

  private:
    std::set<std::uint32_t> named_;
};

// The real machine's USB devices through libusb: a device of one of the given vendor/product pairs
// is opened and reported; others are left alone. Arrivals and departures are found by a look at the
// device list every second.
class LibusbBus final : public UsbBus, public std::enable_shared_from_this<LibusbBus> {
  public:
    using Identity = std::pair<std::uint16_t, std::uint16_t>;  // vendor id, product id

    // None when libusb cannot start here.
    static std::shared_ptr<LibusbBus> Create(std::vector<Identity> identities);
    ~LibusbBus() override;

    std::vector<std::shared_ptr<UsbBusDevice>> AddObserver(Observer* observer) override;
    void RemoveObserver(Observer* observer) override;
    std::vector<std::shared_ptr<UsbBusDevice>> Devices() const override;

  private:
    explicit LibusbBus(std::vector<Identity> identities);
    bool Start();
    void EventLoop();
    void Rescan();
    void Arrived(libusb_device* device);
    void Left(libusb_device* device);
    bool IsWanted(libusb_device* device) const;

    std::vector<Identity> identities_;
    libusb_context* context_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread events_;
    mutable std::mutex mutex_;
    std::recursive_mutex notifyMutex_;
    std::map<libusb_device*, std::shared_ptr<UsbBusDevice>> devices_;
    std::vector<Observer*> observers_;
    OncePerDevice unopened_;  // only the event thread
};

// How a libusb result reads as a transfer status (exposed for tests).
UsbTransferStatus LibusbStatus(int libusbError);
// libusb counts 0 as "wait for ever"; the kit's 0 means "what is ready now".
unsigned int LibusbTimeout(Duration timeout);

}  // namespace platform::kernel
