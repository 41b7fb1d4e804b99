#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

// What is known of a device before it is opened: its ids and the interfaces (setting 0) of its
// first configuration.
struct UsbDeviceSummary {
    struct Interface {
        std::uint8_t number = 0;
        std::uint8_t interfaceClass = 0;
        std::uint8_t subClass = 0;
        std::uint8_t protocol = 0;
    };
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::vector<Interface> interfaces;
};

// The real machine's USB devices through libusb: a device the filter wants, judged from the
// descriptors the system keeps (without opening it), is opened and reported; others are left alone.
// Arrivals and departures are found by a look at the device list every second.
class LibusbBus final : public UsbBus, public std::enable_shared_from_this<LibusbBus> {
  public:
    using Filter = std::function<bool(const UsbDeviceSummary&)>;

    // None when libusb cannot start here.
    static std::shared_ptr<LibusbBus> Create(Filter wanted);
    ~LibusbBus() override;

    std::vector<std::shared_ptr<UsbBusDevice>> AddObserver(Observer* observer) override;
    void RemoveObserver(Observer* observer) override;
    std::vector<std::shared_ptr<UsbBusDevice>> Devices() const override;

  private:
    explicit LibusbBus(Filter wanted);
    bool Start();
    void Watch();
    void Rescan();
    void Arrived(libusb_device* device);
    void Left(libusb_device* device);
    bool IsWanted(libusb_device* device) const;

    Filter wanted_;
    libusb_context* context_ = nullptr;
    std::mutex stopMutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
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
