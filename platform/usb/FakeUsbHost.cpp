/*
 * Simulates USB and HID arrivals and removals in memory, with transports that record output and
 * play back scripted answers. The host builds real HidInterface objects and announces them through
 * its base class, so the code under test runs its usual paths. A test keeps the FakeHidTransport
 * that the interface writes to, or finds it with TransportOf, and pushes input through the sink
 * the interface installed. Host and transport each guard their state with their own mutex and
 * release it before calling out.
 */
#include "platform/usb/FakeUsbHost.h"

namespace platform::usb {

namespace kit = platform::kernel;

namespace {

// Lets the interface own a transport that the test also holds.
class SharedTransport final : public HidTransport {
  public:
    // HidInterface takes its transport as a unique_ptr, so this forwarding wrapper is what it
    // owns, while the fake behind it stays shared with the test.
    explicit SharedTransport(std::shared_ptr<FakeHidTransport> transport)
        : transport_(std::move(transport)) {}
    IOReturn SetReport(HidReportType type, std::uint8_t reportId, std::span<const std::uint8_t> report,
                       Duration timeout) override {
        return transport_->SetReport(type, reportId, report, timeout);
    }
    IOReturn GetReport(HidReportType type, std::uint8_t reportId, std::vector<std::uint8_t>& report,
                       Duration timeout) override {
        return transport_->GetReport(type, reportId, report, timeout);
    }
    void StartInput(std::function<void(std::span<const std::uint8_t>)> sink) override {
        transport_->StartInput(std::move(sink));
    }
    void StopInput() override { transport_->StopInput(); }

  private:
    std::shared_ptr<FakeHidTransport> transport_;
};

}  // namespace

IOReturn FakeHidTransport::SetReport(HidReportType type, std::uint8_t reportId,
                                     std::span<const std::uint8_t> report, Duration) {
    std::lock_guard guard(mutex_);
    // The bytes are copied because the span is only borrowed for the call. The report is recorded
    // even when the scripted result is a failure.
    sent_.push_back(Sent{type, reportId, std::vector<std::uint8_t>(report.begin(), report.end())});
    return result_;
}

IOReturn FakeHidTransport::GetReport(HidReportType, std::uint8_t reportId, std::vector<std::uint8_t>& report,
                                     Duration) {
    std::lock_guard guard(mutex_);
    for (const auto& [id, bytes] : getReports_) {
        if (id != reportId) continue;
        report = bytes;
        return kit::kIOReturnSuccess;
    }
    // On failure `report` keeps whatever the caller had in it.
    return kit::kIOReturnError;
}

void FakeHidTransport::StartInput(std::function<void(std::span<const std::uint8_t>)> sink) {
    std::lock_guard guard(mutex_);
    sink_ = std::move(sink);
}

void FakeHidTransport::StopInput() {
    std::lock_guard guard(mutex_);
    sink_ = nullptr;
}

void FakeHidTransport::SendInputReport(std::vector<std::uint8_t> report) {
    std::function<void(std::span<const std::uint8_t>)> sink;
    {
        std::lock_guard guard(mutex_);
        // The sink is copied under the lock and called outside it, so code it reaches can use this
        // transport again without deadlocking on mutex_.
        sink = sink_;
    }
    if (sink) sink(report);
}

std::vector<FakeHidTransport::Sent> FakeHidTransport::SentReports() const {
    std::lock_guard guard(mutex_);
    return sent_;
}

void FakeHidTransport::SetResult(IOReturn result) {
    std::lock_guard guard(mutex_);
    result_ = result;
}

void FakeHidTransport::SetGetReport(std::uint8_t reportId, std::vector<std::uint8_t> report) {
    std::lock_guard guard(mutex_);
    getReports_.emplace_back(reportId, std::move(report));
}

UsbDeviceInfo FakeUsbHost::Attach(UsbDeviceInfo device) {
    {
        std::lock_guard guard(mutex_);
        // HID interfaces draw from the same counter: a device attached with id 0, then a HID
        // interface, then another such device get 1, 2 and 3. An id the test supplies is kept and
        // doesn't advance the counter.
        if (device.id == 0) device.id = nextId_++;
    }
    DeviceAttached(device);
    return device;
}

void FakeUsbHost::Detach(const UsbDeviceInfo& device) { DeviceDetached(device); }

std::shared_ptr<HidInterface> FakeUsbHost::AttachHid(std::string path, kit::PropertyTable properties,
                                                     std::shared_ptr<FakeHidTransport> transport) {
    if (!transport) transport = std::make_shared<FakeHidTransport>();
    std::shared_ptr<HidInterface> interface;
    {
        std::lock_guard guard(mutex_);
        interface = std::make_shared<HidInterface>(nextId_++, std::move(path), std::move(properties),
                                                   std::make_unique<SharedTransport>(transport));
        // The entry is added before the arrival is announced, so TransportOf already works for
        // listeners. It holds the interface weakly, so this table doesn't prolong its life.
        transports_.emplace_back(interface, transport);
    }
    HidInterfaceAttached(interface);
    return interface;
}

void FakeUsbHost::DetachHid(const std::shared_ptr<HidInterface>& interface) {
    if (interface) HidInterfaceDetached(interface->Id());
}

std::shared_ptr<FakeHidTransport> FakeUsbHost::TransportOf(const HidInterface& interface) const {
    std::lock_guard guard(mutex_);
    for (const auto& [each, transport] : transports_)
        if (each.lock().get() == &interface) return transport;
    return nullptr;
}

bool FakeHidTransport::IsReading() const {
    std::lock_guard guard(mutex_);
    return static_cast<bool>(sink_);
}

}  // namespace platform::usb
