/*
 * Turns the attach and detach events of a simulated bus into device and HID interface news for the
 * user-side USB layer. Create registers the host as an observer and sends the devices already
 * present through AttachedLocked, the path later arrivals take as well; DetachedLocked ends what
 * AttachedLocked began. Entries are keyed by device address and own the device and its HID
 * interface, whose reports SimulatedHidTransport carries as control transfers. The mutex is held
 * while the news goes out, so a departure cannot overtake the arrival it belongs to.
 */
#include "sim/SimulatedUsbHost.h"

#include <algorithm>
#include <utility>

#include "platform/kernel/UsbRegistryNames.h"
#include "platform/usb/HidDevice.h"
#include "sim/HeadsetSession.h"
#include "sim/SimulatedHeadset.h"

namespace sim {

namespace kit = platform::kernel;
namespace usbhid = platform::usb;

namespace {

// The two request types differ in bit 7, the direction: 0x21 | 0x80 is 0xA1, device to host.
constexpr std::uint8_t kRequestTypeClassInterfaceOut = 0x21;
constexpr std::uint8_t kRequestTypeClassInterfaceIn = 0xA1;
// Size of GetReport's buffer and therefore the length it asks the device for; it has to fit the
// 16-bit length field of the setup packet.
constexpr std::size_t kLongestReport = 1024;

kit::IOReturn ResultOf(kit::UsbTransferStatus status) {
    return status == kit::UsbTransferStatus::Completed ? kit::kIOReturnSuccess : kit::ToIOReturn(status);
}

// Reports through HID class requests on the device's control pipe, as the system's HID driver sends
// them for hidraw; input reports from the headset's user-side path.
class SimulatedHidTransport final : public usbhid::HidTransport {
  public:
    SimulatedHidTransport(std::shared_ptr<kit::UsbBusDevice> device, std::weak_ptr<SimulatedHeadset> headset,
                          std::uint8_t interfaceNumber)
        : device_(std::move(device)), headset_(std::move(headset)), interfaceNumber_(interfaceNumber) {}

    kit::IOReturn SetReport(usbhid::HidReportType type, std::uint8_t reportId,
                            std::span<const std::uint8_t> report, platform::Duration timeout) override {
        // The length travels in a 16-bit field. Without this check the cast below would turn 65536
        // bytes into a request for 0.
        if (report.size() > 0xFFFF) return kit::kIOReturnBadArgument;
        // Control takes a writable span because it serves both directions, so the constant report
        // is copied first.
        std::vector<std::uint8_t> data(report.begin(), report.end());
        const kit::StandardUSB::DeviceRequest setup{kRequestTypeClassInterfaceOut, kHidSetReport,
                                                    WValue(type, reportId), interfaceNumber_,
                                                    static_cast<std::uint16_t>(data.size())};
        return ResultOf(Control(setup, data, timeout).status);
    }

    kit::IOReturn GetReport(usbhid::HidReportType type, std::uint8_t reportId,
                            std::vector<std::uint8_t>& report, platform::Duration timeout) override {
        std::vector<std::uint8_t> data(kLongestReport);
        const kit::StandardUSB::DeviceRequest setup{kRequestTypeClassInterfaceIn, kHidGetReport,
                                                    WValue(type, reportId), interfaceNumber_,
                                                    static_cast<std::uint16_t>(data.size())};
        const auto result = Control(setup, data, timeout);
        // A failed transfer returns before `report` is assigned, so the caller's old contents
        // stay.
        if (result.status != kit::UsbTransferStatus::Completed) return ResultOf(result.status);
        // The buffer starts as 1024 zero bytes; cutting it to the transferred length keeps that
        // padding out of the caller's report.
        data.resize(result.length);
        report = std::move(data);
        return kit::kIOReturnSuccess;
    }

    // Registers `sink` with the headset and keeps the token for StopInput. If the headset is gone,
    // nothing is registered and token_ stays as it was. There is room for one token, so a start is
    // to be paired with a stop before the next start.
    void StartInput(std::function<void(std::span<const std::uint8_t>)> sink) override {
        auto headset = headset_.lock();
        if (!headset) return;
        std::lock_guard guard(mutex_);
        token_ = headset->AddHidInputObserver(std::move(sink));
    }

    void StopInput() override {
        int token = 0;
        {
            // Taking the token and leaving 0 in one locked step makes a second stop do nothing.
            // The removal itself runs after the mutex is released.
            std::lock_guard guard(mutex_);
            std::swap(token, token_);
        }
        if (auto headset = headset_.lock(); headset && token != 0) headset->RemoveHidInputObserver(token);
    }

  private:
    // A headset session gets the transfer through its system driver entry point, other devices
    // through the general one.
    kit::UsbTransferResult Control(const kit::StandardUSB::DeviceRequest& setup, std::span<std::uint8_t> data,
                                   platform::Duration timeout) {
        if (auto* session = dynamic_cast<HeadsetSession*>(device_.get()))
            return session->SystemDriverControlTransfer(setup, data, timeout);
        return device_->ControlTransfer(setup, data, timeout);
    }

    // Packs the report type into the high byte and the report id into the low one: type 3 with id
    // 5 gives 3 << 8 | 5 = 0x0305.
    static std::uint16_t WValue(usbhid::HidReportType type, std::uint8_t reportId) {
        return static_cast<std::uint16_t>(usbhid::HidClassReportType(type) << 8 | reportId);
    }

    const std::shared_ptr<kit::UsbBusDevice> device_;
    // Weak, so an open transport does not keep the headset alive; the input methods lock it when
    // they need it.
    const std::weak_ptr<SimulatedHeadset> headset_;
    const std::uint8_t interfaceNumber_;
    std::mutex mutex_;
    // 0 means that no observer is registered.
    int token_ = 0;
};

}  // namespace

std::shared_ptr<SimulatedUsbHost> SimulatedUsbHost::Create(std::shared_ptr<SimulatedBus> bus) {
    std::shared_ptr<SimulatedUsbHost> host(new SimulatedUsbHost(std::move(bus)));
    // Registered before the lock is taken, so an arrival may be handled before the loop below
    // reaches the same device; AttachedLocked then ignores the second report.
    const auto present = host->bus_->AddObserver(host.get());
    std::lock_guard guard(host->mutex_);
    // A device may have left since the list was made. Its detach event would have found no entry,
    // so adding it now would leave an entry that nothing removes.
    for (const auto& device : present)
        if (device->IsAttached()) host->AttachedLocked(device);
    return host;
}

SimulatedUsbHost::~SimulatedUsbHost() { bus_->RemoveObserver(this); }

void SimulatedUsbHost::HoldDepartures() {
    std::lock_guard guard(mutex_);
    holdingDepartures_ = true;
}

void SimulatedUsbHost::TellDepartures() {
    std::lock_guard guard(mutex_);
    holdingDepartures_ = false;
    for (const auto* device : std::exchange(heldDepartures_, {}))
        DetachedLocked(device);
}

void SimulatedUsbHost::OnUsbDeviceAttached(const std::shared_ptr<kit::UsbBusDevice>& device) {
    std::lock_guard guard(mutex_);
    // The entry of a held departure is still in the map. Without telling the departure first,
    // AttachedLocked would take the returning device for a duplicate and report nothing.
    if (const auto held = std::find(heldDepartures_.begin(), heldDepartures_.end(), device.get());
        held != heldDepartures_.end()) {
        heldDepartures_.erase(held);
        DetachedLocked(device.get());
    }
    AttachedLocked(device);
}

void SimulatedUsbHost::AttachedLocked(const std::shared_ptr<kit::UsbBusDevice>& device) {
    if (entries_.count(device.get()) != 0) return;
    Entry entry;
    entry.device = device;
    auto& info = entry.info;
    // A new id for each arrival: a device that leaves and returns counts as another one. Its HID
    // interface carries the same id.
    info.id = nextId_++;
    info.busNumber = device->BusNumber();
    info.ports = device->PortNumbers();
    const std::uint32_t location = kit::UsbLocationId(info.busNumber, info.ports);
    info.locationId = location;
    const auto* session = dynamic_cast<const HeadsetSession*>(device.get());
    const std::string name = session ? session->SystemName() : std::string();
    info.name = kit::UsbRegistryEntryName(name);
    info.registryPath = kit::UsbDeviceEntryPath(info.busNumber, name, location);
    const auto descriptor = device->DeviceDescriptor();
    // Both ids are little-endian, in bytes 8 to 11: 34 12 reads as 0x1234. A shorter descriptor
    // leaves them at their defaults.
    if (descriptor.size() >= 12) {
        info.vendorId = static_cast<std::uint16_t>(descriptor[8] | descriptor[9] << 8);
        info.productId = static_cast<std::uint16_t>(descriptor[10] | descriptor[11] << 8);
    }

    if (auto headset = bus_->HeadsetOf(*device)) {
        const auto hid = headset->HidInterface();
        const auto layout = headset->Layout();
        // The serial number the system read of this enumeration: the headset's, unless it has moved
        // on to its other mode already.
        if (!layout.serialNumber.empty() && info.productId == layout.productId)
            info.serialNumber = layout.serialNumber;
        const InterfaceLayout* hidLayout = layout.InterfaceWith(InterfaceFunction::Hid);
        // The headset may have moved on to another enumeration already; then this one has no HID.
        if (hid && hidLayout &&
            hid->path == kit::UsbInterfaceEntryPath(info.registryPath, hidLayout->number)) {
            kit::PropertyTable properties{
                {std::string(usbhid::kHidVendorIdKey), std::uint64_t{hid->vendorId}},
                {std::string(usbhid::kHidProductIdKey), std::uint64_t{hid->productId}},
                {std::string(usbhid::kHidLocationIdKey), std::uint64_t{hid->locationId}},
                {std::string(usbhid::kHidPrimaryUsagePageKey), std::uint64_t{hid->primaryUsagePage}},
                {std::string(usbhid::kHidPrimaryUsageKey), std::uint64_t{hid->primaryUsage}},
                {std::string(usbhid::kHidVersionNumberKey), std::uint64_t{hid->releaseNumber}},
                {std::string(usbhid::kHidMaxInputReportSizeKey), std::uint64_t{hid->maxInputReportSize}},
                {std::string(usbhid::kHidSerialNumberKey), hid->serialNumber},
                {std::string(usbhid::kHidManufacturerKey), hid->manufacturer},
                {std::string(usbhid::kHidProductKey), hid->product},
            };
            entry.hid = std::make_shared<usbhid::HidInterface>(
                info.id, hid->path, std::move(properties),
                std::make_unique<SimulatedHidTransport>(device, headset, hidLayout->number));
        }
    }
    // Copies for the news below, since `entry` is moved into the map first.
    auto hid = entry.hid;
    const auto reported = entry.info;
    entries_.emplace(device.get(), std::move(entry));
    // The device is announced before its HID interface; DetachedLocked takes them back in the
    // reverse order.
    DeviceAttached(reported);
    if (hid) HidInterfaceAttached(hid);
}

void SimulatedUsbHost::OnUsbDeviceDetached(const std::shared_ptr<kit::UsbBusDevice>& device) {
    std::lock_guard guard(mutex_);
    if (holdingDepartures_ && entries_.count(device.get()) != 0) {
        // A bare pointer is enough here: the entry stays in the map and keeps the device alive
        // until the departure is told.
        heldDepartures_.push_back(device.get());
        return;
    }
    DetachedLocked(device.get());
}

void SimulatedUsbHost::DetachedLocked(const kit::UsbBusDevice* device) {
    auto it = entries_.find(device);
    if (it == entries_.end()) return;
    // Moved out before the erase, so the device and its HID interface live until both departures
    // have been told.
    Entry entry = std::move(it->second);
    entries_.erase(it);
    if (entry.hid) HidInterfaceDetached(entry.hid->Id());
    DeviceDetached(entry.info);
}

}  // namespace sim
