#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/RunLoop.h"

// The user side of USB and HID: which devices are attached, their matching notifications, and their
// HID interfaces. The system's code sees only these classes; a backend feeds them: the simulated bus
// of sim/ today, libusb with hidapi and udev on a real machine.
namespace platform::usb {

class HidInterface;

// One enumeration of a USB device as the registry shows it.
struct UsbDeviceInfo {
    // Unique for one enumeration of one device; its removal carries the same id. A device that
    // leaves and comes back (a reset into another mode, a re-plug) gets a new one.
    std::uint64_t id = 0;
    // The registry path of the device, "IOService:/UsbBus@1/Zyr Headset@1200000": the same text the
    // driver instance attached to it holds (platform/kernel/UsbRegistryNames.h).
    std::string registryPath;
    std::string name;  // the registry entry name: the product string made fit for a path
    // Absent when the backend could not read them (a device that has already gone, say).
    std::optional<std::uint16_t> vendorId;
    std::optional<std::uint16_t> productId;
    std::optional<std::uint32_t> locationId;
    // The serial number string; absent when the device shows none.
    std::optional<std::string> serialNumber;
    std::uint8_t busNumber = 0;
    std::vector<std::uint8_t> ports;
};

// Matching notifications of one watcher; they stop when this object goes.
class UsbWatch {
  public:
    virtual ~UsbWatch() = default;
};

// What the system asks of a USB stack. UsbHostBase does the bookkeeping; a backend derives from it and
// reports what its bus does.
class UsbHost {
  public:
    using DeviceCallback = std::function<void(const UsbDeviceInfo&)>;
    using HidArrival = std::function<void(const std::shared_ptr<HidInterface>&)>;

    virtual ~UsbHost() = default;

    // Matching notifications, delivered on `loop` in the order they happened: `added` once for every
    // device attached at the call (first match), then for each arrival; `removed` for each device
    // that leaves (terminate). None is missed or reported twice.
    virtual std::unique_ptr<UsbWatch> WatchDevices(RunLoop& loop, DeviceCallback added,
                                                   DeviceCallback removed) = 0;
    virtual std::vector<UsbDeviceInfo> UsbDevices() const = 0;

    // The HID interfaces attached now, oldest first.
    virtual std::vector<std::shared_ptr<HidInterface>> HidInterfaces() const = 0;
    // `arrived` is called on the backend's thread for each HID interface that attaches later; it
    // must not block. After RemoveHidObserver returns it is not called again.
    virtual int AddHidObserver(HidArrival arrived) = 0;
    virtual void RemoveHidObserver(int token) = 0;
};

// The common part of every backend: the devices present, the watchers and the HID observers.
class UsbHostBase : public UsbHost {
  public:
    UsbHostBase();
    ~UsbHostBase() override;

    std::unique_ptr<UsbWatch> WatchDevices(RunLoop& loop, DeviceCallback added,
                                           DeviceCallback removed) override;
    std::vector<UsbDeviceInfo> UsbDevices() const override;
    std::vector<std::shared_ptr<HidInterface>> HidInterfaces() const override;
    int AddHidObserver(HidArrival arrived) override;
    void RemoveHidObserver(int token) override;

  protected:
    // What the backend saw. A removal carries what the backend could still read of the device; only
    // `id` is sure to be there.
    void DeviceAttached(const UsbDeviceInfo& device);
    void DeviceDetached(const UsbDeviceInfo& device);
    void HidInterfaceAttached(const std::shared_ptr<HidInterface>& interface);
    // Detaches the interface (its clients hear of the removal) and forgets it.
    void HidInterfaceDetached(std::uint64_t interfaceId);

  private:
    struct Watch;
    class WatchHandle;

    mutable std::mutex mutex_;
    std::map<std::uint64_t, UsbDeviceInfo> devices_;
    std::vector<std::shared_ptr<Watch>> watches_;
    std::vector<std::shared_ptr<HidInterface>> interfaces_;
    std::map<int, std::shared_ptr<HidArrival>> hidObservers_;
    int nextObserver_ = 1;
    // Held while observers run, so that removing one waits for them; recursive, so that one may remove
    // itself.
    std::recursive_mutex hidNotifyMutex_;
};

// The host of this process, set once by the application or a test; none until then.
void SetUsbHost(std::shared_ptr<UsbHost> host);
std::shared_ptr<UsbHost> GetUsbHost();

}  // namespace platform::usb
