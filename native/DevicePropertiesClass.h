#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Timer.h"
#include "platform/usb/HidDevice.h"

// Connect types a record gathers in its debounce window, and record types.
inline constexpr std::uint32_t kConnectTypeUsbArrival = 1;
inline constexpr std::uint32_t kConnectTypeHidArrival = 2;
inline constexpr std::uint32_t kConnectTypeUsbRemoval = 3;
inline constexpr std::uint32_t kDeviceTypeUsb = 1;
inline constexpr std::uint32_t kDeviceTypeHid = 2;

// The debounce window: 2.0 s from a device's first event; each further event of the device moves the
// deadline to what remained plus 1.5 s.
inline constexpr platform::Duration kDebounceWindow = std::chrono::milliseconds(2000);
inline constexpr platform::Duration kDebounceExtension = std::chrono::milliseconds(1500);

// What a closed window announces: the row of the decision table that applied.
struct DebounceDecision {
    int row = 0;
    bool arrival = false;
    bool clearsForceConnect = false;
};

// The net result of a window's connect types. `forceConnect` is asked afresh where a row tests it.
DebounceDecision DecideDebounce(std::span<const std::uint32_t> connectTypes,
                                const std::function<bool()>& forceConnect);

// The record of one attached headset as the native listener sees it: its USB identity, registry path
// and location, its HID device and the connect events of its debounce window. When the window closes,
// the record announces one net result as "DeviceArrivalNotification" or "DeviceRemoveNotification"
// with the user info {"device": std::shared_ptr<DevicePropertiesClass>}. Observers keep it as the
// device's native handle: its HID exchanges stay usable while the device is present.
//
// Every accessor is safe from any thread.
class DevicePropertiesClass : public std::enable_shared_from_this<DevicePropertiesClass> {
  public:
    using HidDeviceRef = std::shared_ptr<platform::usb::HidDevice>;
    // HID command reports are this long, without their report id.
    static constexpr std::size_t kHidCommandLength = 19;
    static constexpr std::size_t kInputBufferSize = 256;
    static constexpr std::uint8_t kHidReportId = 2;

    DevicePropertiesClass() = default;
    DevicePropertiesClass(std::optional<std::int64_t> vendorId, std::optional<std::int64_t> productId,
                          std::optional<std::string> productName, std::optional<std::string> devicePath,
                          std::uint32_t type, HidDeviceRef inIOHIDDeviceRef, std::int32_t locationId,
                          std::optional<std::vector<std::uint8_t>> data);
    ~DevicePropertiesClass();
    DevicePropertiesClass(const DevicePropertiesClass&) = delete;
    DevicePropertiesClass& operator=(const DevicePropertiesClass&) = delete;

    std::optional<std::int64_t> VendorId() const;
    void setVendorId(std::optional<std::int64_t> value);
    std::optional<std::int64_t> ProductId() const;
    // Whether the product id is one a headset shows in DFU mode.
    bool HasDfuModeProductId() const;
    void setProductId(std::optional<std::int64_t> value);
    std::optional<std::string> ProductName() const;
    void setProductName(std::optional<std::string> value);
    // The registry path of the USB device; it selects the driver instance that serves the device.
    std::optional<std::string> DevicePath() const;
    void setDevicePath(std::optional<std::string> value);
    std::uint32_t Type() const;
    void setType(std::uint32_t value);
    HidDeviceRef InIOHIDDeviceRef() const;
    void setInIOHIDDeviceRef(HidDeviceRef value);
    std::int32_t LocationId() const;
    void setLocationId(std::int32_t value);
    // The USB serial number string of the device's latest enumeration; absent when it shows none.
    std::optional<std::string> SerialNumber() const;
    void setSerialNumber(std::optional<std::string> value);
    // The listener's number of the latest arrival this record took in (ArrivalsHeard); 0 while it took none.
    std::uint64_t ArrivalNumber() const;
    void setArrivalNumber(std::uint64_t value);
    std::vector<std::uint32_t> ConnectTypes() const;
    void setConnectTypes(std::vector<std::uint32_t> value);
    void AddConnectType(std::uint32_t value);
    // The bytes of this record's last HID input report (report id first); absent while a read waits.
    std::optional<std::vector<std::uint8_t>> Data() const;
    void setData(std::optional<std::vector<std::uint8_t>> value);
    // The window's deadline while its timer runs.
    std::optional<platform::TimePoint> HandleDeviceTimerDeadline() const;

    // Opens the window of a new record: a one-shot timer of 2.0 s on the calling thread's run loop.
    void StartHandleDeviceTimer();
    // Extends the window after a further event: the running timer gives way to one of (remaining
    // time + 1.5 s) on the calling thread's run loop. Without a running timer it only logs.
    void ContinueHandleDeviceTimer();
    // Closes the window: the record leaves the listener's list and its result is posted, on this thread.
    void HandleDeviceTimer_Elapsed();

    // HID command exchanges: `buffer` goes out as an output report with report id 2, cut or padded
    // with zeros to 19 bytes. An empty buffer, or no HID device, does nothing and answers 0.
    // 0 when sent, 1 when the send failed.
    int SendHIDCommand(std::span<const std::uint8_t> buffer);
    // Sends on the record's HID device and keeps its answer in Data.
    void ReadHIDData(std::span<const std::uint8_t> buffer);
    // The same on a new device object for the HID interface at the record's location.
    void ReadHIDDataFromNewInstance(std::span<const std::uint8_t> buffer);
    // Sends on a new device object for the interface at the record's location; 0 when sent (or when
    // nothing was there to send on), otherwise the low 8 bits of the platform's failure status.
    int SendHIDCommandForNewInstance(std::span<const std::uint8_t> buffer);

  private:
    void Fired(std::uint64_t generation);
    void CloseWindow(std::optional<std::uint64_t> firedGeneration);
    void ArmTimer(platform::Duration interval);
    void RegisterInputHandler(platform::usb::HidDevice& device);
    HidDeviceRef NewInstance(bool readAnswer);
    std::string Describe() const;

    mutable std::mutex mutex_;
    std::optional<std::int64_t> vendorId_;
    std::optional<std::int64_t> productId_;
    std::optional<std::string> productName_;
    std::optional<std::string> devicePath_;
    std::uint32_t type_ = 0;
    HidDeviceRef hidDevice_;
    std::int32_t locationId_ = 0;
    std::optional<std::string> serialNumber_;
    std::uint64_t arrivalNumber_ = 0;
    std::vector<std::uint32_t> connectTypes_;
    std::optional<std::vector<std::uint8_t>> data_;

    std::unique_ptr<platform::Timer> timer_;
    platform::TimePoint deadline_{};
    std::uint64_t timerGeneration_ = 0;

    // The device objects the new-instance exchanges opened; kept until the next such exchange, so
    // that the answer to the last read can still arrive.
    HidDeviceRef readInstance_;
    HidDeviceRef sendInstance_;
};
