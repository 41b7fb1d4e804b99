#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/usb/HidDevice.h"
#include "platform/usb/UsbHost.h"

// Test doubles of the USB layer: a host that reports whatever a test tells it, and a HID transport
// that records what is sent and answers as scripted. For the listener's own rules (missing properties,
// unreadable removals); device behaviour is the simulated headset's business (sim/).
namespace platform::usb {

class FakeHidTransport final : public HidTransport {
  public:
    struct Sent {
        HidReportType type;
        std::uint8_t reportId;
        std::vector<std::uint8_t> report;  // its id first
    };

    IOReturn SetReport(HidReportType type, std::uint8_t reportId, std::span<const std::uint8_t> report,
                       Duration timeout) override;
    IOReturn GetReport(HidReportType type, std::uint8_t reportId, std::vector<std::uint8_t>& report,
                       Duration timeout) override;
    void StartInput(std::function<void(std::span<const std::uint8_t> report)> sink) override;
    void StopInput() override;

    // An input report from the device, its id first; dropped while input is stopped.
    void SendInputReport(std::vector<std::uint8_t> report);
    std::vector<Sent> SentReports() const;
    // Whether the interface is reading input now.
    bool IsReading() const;
    // What SetReport answers; success by default.
    void SetResult(IOReturn result);
    // What GetReport answers for a report id; without an entry it fails.
    void SetGetReport(std::uint8_t reportId, std::vector<std::uint8_t> report);

  private:
    mutable std::mutex mutex_;
    std::function<void(std::span<const std::uint8_t>)> sink_;
    std::vector<Sent> sent_;
    IOReturn result_ = 0;
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> getReports_;
};

class FakeUsbHost final : public UsbHostBase {
  public:
    // A USB device arrives; an id of 0 gets the next free one. Answers what was reported.
    UsbDeviceInfo Attach(UsbDeviceInfo device);
    // It leaves; the removal carries exactly `device` (a test may leave out what could not be read).
    void Detach(const UsbDeviceInfo& device);

    // A HID interface arrives, with the properties given (missing ones stay missing).
    std::shared_ptr<HidInterface> AttachHid(std::string path, platform::kernel::PropertyTable properties,
                                            std::shared_ptr<FakeHidTransport> transport = nullptr);
    void DetachHid(const std::shared_ptr<HidInterface>& interface);
    // The transport behind an interface this host made.
    std::shared_ptr<FakeHidTransport> TransportOf(const HidInterface& interface) const;

  private:
    mutable std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::vector<std::pair<std::weak_ptr<HidInterface>, std::shared_ptr<FakeHidTransport>>> transports_;
};

}  // namespace platform::usb
