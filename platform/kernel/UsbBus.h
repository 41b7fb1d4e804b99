#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/kernel/IOReturn.h"
#include "platform/kernel/UsbDescriptors.h"

// The backend side of the kit's USB family: what a USB stack must offer so that the kit can publish
// its devices and carry the drivers' requests. Two backends implement it: the simulated bus of sim/
// and libusb. The calls map one to one onto libusb (control and bulk/interrupt transfers with
// time-outs, set configuration, claim and release with the kernel driver detached, clear halt, reset).
namespace platform::kernel {

enum class UsbTransferStatus {
    Completed,
    Error,         // a transfer error on the bus
    Timeout,       // no answer before the time-out
    Stall,         // the device stalled the endpoint
    Disconnected,  // the device has left the bus
    Overflow,      // the device sent more than asked for
    Cancelled,
};

struct UsbTransferResult {
    UsbTransferStatus status = UsbTransferStatus::Error;
    std::size_t length = 0;  // bytes moved
};

IOReturn ToIOReturn(UsbTransferStatus status);
const char* UsbTransferStatusName(UsbTransferStatus status);

// No transfer waits longer than these unless its caller asks for a shorter wait.
inline constexpr Duration kDefaultControlTimeout = std::chrono::milliseconds(5000);
inline constexpr Duration kDefaultTransferTimeout = std::chrono::milliseconds(5000);

// A driver's time-out in milliseconds, where 0 means the default.
inline Duration TimeoutOf(std::uint32_t milliseconds, Duration fallback) {
    return milliseconds == 0 ? fallback : std::chrono::milliseconds(milliseconds);
}

class UsbBusDevice;

// A control request with the family's rules: data for a data stage, a time-out of 0 is the default.
IOReturn ControlRequest(UsbBusDevice& device, StandardUSB::DeviceRequest& request, void* data,
                        std::uint32_t& bytesTransferred, std::uint32_t completionTimeoutMs);

// One enumeration of a device on a bus. A device that leaves and comes back (a reset into another
// mode, a re-plug) is a new object, as libusb hands out a new libusb_device; calls on the old one
// answer Disconnected.
class UsbBusDevice {
  public:
    virtual ~UsbBusDevice() = default;

    virtual std::uint8_t BusNumber() const = 0;
    // The ports from the root hub down (libusb_get_port_numbers); never empty.
    virtual std::vector<std::uint8_t> PortNumbers() const = 0;
    // The product string the system's own USB stack read when the device enumerated, the text the
    // application's side names the device by (udev's "product"; empty when the system found none).
    // None when the backend cannot tell: the kit then reads the string from the device itself.
    virtual std::optional<std::string> SystemProductName() const = 0;

    // The 18-byte device descriptor and the configuration descriptors (whole, wTotalLength bytes).
    virtual std::vector<std::uint8_t> DeviceDescriptor() const = 0;
    virtual std::optional<std::vector<std::uint8_t>> ConfigurationDescriptor(std::uint8_t index) const = 0;

    // A control transfer on endpoint 0. The data stage runs in the direction bit 7 of bmRequestType
    // gives; `data` holds at least wLength bytes. A zero time-out takes what the device has ready.
    virtual UsbTransferResult ControlTransfer(const StandardUSB::DeviceRequest& setup,
                                              std::span<std::uint8_t> data, Duration timeout) = 0;
    // A bulk or interrupt transfer; bit 7 of `endpoint` set: in. A zero time-out takes only what is
    // ready now (an in endpoint without pending data answers Timeout at once).
    virtual UsbTransferResult Transfer(std::uint8_t endpoint, std::span<std::uint8_t> data,
                                       Duration timeout) = 0;

    virtual UsbTransferStatus SetConfiguration(std::uint8_t value, Duration timeout) = 0;
    // Claims an interface for this process, detaching any kernel driver bound to it first.
    virtual UsbTransferStatus ClaimInterface(std::uint8_t number) = 0;
    virtual UsbTransferStatus ReleaseInterface(std::uint8_t number) = 0;
    virtual UsbTransferStatus ClearHalt(std::uint8_t endpoint) = 0;
    // A port reset. The device leaves the bus and enumerates again; Disconnected when it came back
    // as another device (as libusb_reset_device answers LIBUSB_ERROR_NOT_FOUND).
    virtual UsbTransferStatus Reset() = 0;

    virtual bool IsAttached() const = 0;
};

// A source of devices. Observers hear of arrivals and departures on the thread that caused them
// and must not block it.
class UsbBus {
  public:
    class Observer {
      public:
        virtual ~Observer() = default;
        virtual void OnUsbDeviceAttached(const std::shared_ptr<UsbBusDevice>& device) = 0;
        virtual void OnUsbDeviceDetached(const std::shared_ptr<UsbBusDevice>& device) = 0;
    };

    virtual ~UsbBus() = default;

    // Registers `observer` and answers the devices attached at that moment, so that none is missed
    // or reported twice.
    virtual std::vector<std::shared_ptr<UsbBusDevice>> AddObserver(Observer* observer) = 0;
    virtual void RemoveObserver(Observer* observer) = 0;
    virtual std::vector<std::shared_ptr<UsbBusDevice>> Devices() const = 0;
};

}  // namespace platform::kernel
