/*
 * Turns udev's view of the machine into the base class's attach and detach calls, and carries HID
 * reports over hidapi. Start opens a monitor, scans what is present and then starts the thread
 * that handles queued events; scan and thread both go through Handle. Added devices get an id and
 * are remembered by sysfs path, so that a repeated add is dropped and a removal finds its entry.
 * mutex_ guards those maps and nextId_, and is released before the base class is called. Each
 * HidrawTransport opens its node at first use and reads input on its own thread.
 */
#include "platform/usb/LinuxUsbHost.h"

#include <hidapi/hidapi.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/kernel/UsbRegistryNames.h"
#include "platform/usb/HidDevice.h"
#include "platform/usb/HidReportDescriptor.h"

namespace platform::usb {

namespace kit = platform::kernel;

namespace {

std::string Attribute(udev_device* device, const char* name) {
    const char* value = device ? udev_device_get_sysattr_value(device, name) : nullptr;
    return value ? value : "";
}

std::optional<std::uint32_t> Hex(const std::string& text) {
    // Eight hex digits are the most that 32 bits hold. Upper and lower case may be mixed: "1a2B"
    // gives 0x1A2B, which is 6699.
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

std::vector<std::uint8_t> ReadBytes(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes;
    char c;
    while (bytes.size() < limit && in.get(c))
        bytes.push_back(static_cast<std::uint8_t>(c));
    return bytes;
}

kit::IOReturn HidError(int result) { return result < 0 ? kit::kIOReturnIOError : kit::kIOReturnSuccess; }

// Reports to and from one hidraw node.
class HidrawTransport final : public HidTransport {
  public:
    explicit HidrawTransport(std::string node) : node_(std::move(node)) {}
    ~HidrawTransport() override {
        // The reader uses the handle, so it has to end before the handle is closed.
        StopInput();
        std::lock_guard guard(mutex_);
        if (device_) hid_close(device_);
    }

    kit::IOReturn SetReport(HidReportType type, std::uint8_t reportId, std::span<const std::uint8_t> report,
                            Duration) override {
        hid_device* device = Device();
        if (!device) return kit::kIOReturnNotOpen;
        // hidapi wants the report id first also for unnumbered reports, as a 0.
        std::vector<std::uint8_t> bytes;
        // For any other id nothing is added, so the caller's report must itself begin with the id.
        // Data 5, 6 with id 0 goes out as 0, 5, 6.
        if (reportId == 0) bytes.push_back(0);
        bytes.insert(bytes.end(), report.begin(), report.end());
        if (type == HidReportType::Feature)
            return HidError(hid_send_feature_report(device, bytes.data(), bytes.size()));
        if (type == HidReportType::Output) {
            const int written = hid_write(device, bytes.data(), bytes.size());
            return written == static_cast<int>(bytes.size()) ? kit::kIOReturnSuccess : kit::kIOReturnIOError;
        }
        return kit::kIOReturnUnsupported;
    }

    kit::IOReturn GetReport(HidReportType type, std::uint8_t reportId, std::vector<std::uint8_t>& report,
                            Duration) override {
        hid_device* device = Device();
        if (!device) return kit::kIOReturnNotOpen;
        std::vector<std::uint8_t> bytes(4096);
        bytes[0] = reportId;
        // Output reports cannot be read back: the -1 turns such a request into an I/O error
        // without a call to hidapi.
        const int n =
            type == HidReportType::Feature ? hid_get_feature_report(device, bytes.data(), bytes.size())
            : type == HidReportType::Input ? hid_get_input_report(device, bytes.data(), bytes.size())
                                           : -1;
        if (n < 0) return kit::kIOReturnIOError;
        const std::size_t skip = reportId == 0 ? 1 : 0;  // hidapi hands back the 0 it was given
        // With id 0 the reply 0, 5, 6 becomes 5, 6; with id 2 the reply 2, 5, 6 stays whole. The
        // min keeps the start from passing the end when n is 0.
        report.assign(bytes.begin() + static_cast<std::ptrdiff_t>(
                                          std::min<std::size_t>(skip, static_cast<std::size_t>(n))),
                      bytes.begin() + n);
        return kit::kIOReturnSuccess;
    }

    void StartInput(std::function<void(std::span<const std::uint8_t>)> sink) override {
        // An earlier reader has to be joined first: assigning over a std::thread that is still
        // joinable ends the program.
        StopInput();
        hid_device* device = Device();
        if (!device) return;
        reading_ = true;
        reader_ = std::thread([this, device, sink = std::move(sink)] {
            std::vector<std::uint8_t> buffer(4096);
            while (reading_) {
                // The timeout of 100 ms lets the loop look at reading_ again when the device is
                // silent, so StopInput waits about that long at most, plus a sink call in
                // progress.
                const int n = hid_read_timeout(device, buffer.data(), buffer.size(), 100);
                if (n < 0) break;  // the node went away
                if (n > 0) sink(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
            }
        });
    }

    void StopInput() override {
        reading_ = false;
        // Inside the sink this is the reader's own thread, which cannot join itself; the cleared
        // flag ends its loop once the sink returns.
        if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    }

  private:
    // The lock makes concurrent callers share one handle. A failed open leaves null, so the next
    // call tries again. Callers use the handle after the lock is released, which holds because
    // only the destructor closes it.
    hid_device* Device() {
        std::lock_guard guard(mutex_);
        if (!device_) device_ = hid_open_path(node_.c_str());
        return device_;
    }

    const std::string node_;
    std::mutex mutex_;
    hid_device* device_ = nullptr;
    std::atomic<bool> reading_{false};
    std::thread reader_;
};

}  // namespace

std::shared_ptr<LinuxUsbHost> LinuxUsbHost::Create() {
    // The constructor is private, so make_shared cannot be used. If Start fails, the destructor
    // releases what it had got so far.
    std::shared_ptr<LinuxUsbHost> host(new LinuxUsbHost());
    if (!host->Start()) return nullptr;
    return host;
}

LinuxUsbHost::~LinuxUsbHost() {
    // Set before the write, so that the woken thread finds it true and leaves its loop.
    stopping_ = true;
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    }
    // The thread uses monitor_ and wake_ and calls into the base class, so it has to end before
    // any of them goes.
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
}

bool LinuxUsbHost::Start() {
    static std::once_flag hidapi;
    std::call_once(hidapi, [] { hid_init(); });
    udev_ = udev_new();
    if (!udev_) return false;
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    // Without a monitor the host still has what the scan below finds, but hears of no later
    // changes.
    if (monitor_) {
        // The filters have to be in place before receiving is enabled.
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device");
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr);
        if (udev_monitor_enable_receiving(monitor_) != 0) {
            udev_monitor_unref(monitor_);
            monitor_ = nullptr;
        }
    }
    // Listening starts before the look at what is there, so nothing attached in between is missed.
    for (const char* subsystem : {"usb", "hidraw"}) {
        udev_enumerate* enumerate = udev_enumerate_new(udev_);
        udev_enumerate_add_match_subsystem(enumerate, subsystem);
        udev_enumerate_scan_devices(enumerate);
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
            udev_device* device = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
            if (device) {
                Handle(device, true);
                udev_device_unref(device);
            }
        }
        udev_enumerate_unref(enumerate);
    }
    if (monitor_) {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Without this descriptor the thread could not be woken from its endless poll when the
        // host ends, so monitoring is given up.
        if (wake_ < 0) {
            udev_monitor_unref(monitor_);
            monitor_ = nullptr;
        }
    }
    // Started after the scan: events from the meantime wait in the monitor's socket, and an add
    // the scan has already handled is dropped as known.
    if (monitor_) thread_ = std::thread([this] { Monitor(); });
    return true;
}

void LinuxUsbHost::Monitor() {
    // Asleep until udev tells of a device or the host ends: nothing else wakes it.
    pollfd waiting[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stopping_) {
        // When only wake_ is readable there is no event to take, and the loop condition is read
        // again.
        if (::poll(waiting, 2, -1) <= 0 || waiting[0].revents == 0) continue;
        udev_device* device = udev_monitor_receive_device(monitor_);
        if (!device) continue;
        const char* action = udev_device_get_action(device);
        if (action && std::strcmp(action, "add") == 0) Handle(device, true);
        if (action && std::strcmp(action, "remove") == 0) Handle(device, false);
        udev_device_unref(device);
    }
}

void LinuxUsbHost::Handle(udev_device* device, bool added) {
    const char* subsystem = udev_device_get_subsystem(device);
    const char* devtype = udev_device_get_devtype(device);
    const std::string sysPath = udev_device_get_syspath(device);
    const bool isUsbDevice =
        subsystem && std::strcmp(subsystem, "usb") == 0 && devtype && std::strcmp(devtype, "usb_device") == 0;
    const bool isHidraw = subsystem && std::strcmp(subsystem, "hidraw") == 0;
    if (added) {
        if (isUsbDevice) UsbDeviceAdded(device);
        if (isHidraw) HidrawAdded(device);
        return;
    }
    if (isUsbDevice) {
        // The information kept from the add is what gets reported, since the attributes in sysfs
        // may be gone by now.
        std::optional<UsbDeviceInfo> gone;
        {
            std::lock_guard guard(mutex_);
            auto it = usbBySysPath_.find(sysPath);
            if (it == usbBySysPath_.end()) return;
            gone = it->second;
            usbBySysPath_.erase(it);
        }
        DeviceDetached(*gone);
    }
    if (isHidraw) {
        std::uint64_t id = 0;
        {
            std::lock_guard guard(mutex_);
            auto it = hidBySysPath_.find(sysPath);
            if (it == hidBySysPath_.end()) return;
            id = it->second;
            hidBySysPath_.erase(it);
        }
        HidInterfaceDetached(id);
    }
}

void LinuxUsbHost::UsbDeviceAdded(udev_device* device) {
    auto location = ParsePortPath(udev_device_get_sysname(device));
    if (!location) return;  // a root hub
    UsbDeviceInfo info;
    info.busNumber = location->first;
    info.ports = location->second;
    info.name = kit::UsbRegistryEntryName(Attribute(device, "product"));
    info.locationId = kit::UsbLocationId(info.busNumber, info.ports);
    info.registryPath =
        kit::UsbDeviceEntryPath(info.busNumber, Attribute(device, "product"), *info.locationId);
    if (auto vendor = Hex(Attribute(device, "idVendor"))) info.vendorId = static_cast<std::uint16_t>(*vendor);
    if (auto product = Hex(Attribute(device, "idProduct")))
        info.productId = static_cast<std::uint16_t>(*product);
    if (auto serial = Attribute(device, "serial"); !serial.empty()) info.serialNumber = std::move(serial);
    {
        std::lock_guard guard(mutex_);
        // The scan and the monitor may both report one device; the first wins, and no id is spent
        // on the second.
        if (usbBySysPath_.count(udev_device_get_syspath(device))) return;
        info.id = nextId_++;
        usbBySysPath_[udev_device_get_syspath(device)] = info;
    }
    DeviceAttached(info);
}

void LinuxUsbHost::HidrawAdded(udev_device* device) {
    const char* node = udev_device_get_devnode(device);
    // The parents belong to `device`, so they are not released here.
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr);
    udev_device* interface = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_interface");
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    if (!node || !hid || !interface || !usb) return;  // a HID device that is not on USB
    auto location = ParsePortPath(udev_device_get_sysname(usb));
    auto interfaceNumber = Hex(Attribute(interface, "bInterfaceNumber"));
    if (!location || !interfaceNumber) return;
    const std::uint32_t locationId = kit::UsbLocationId(location->first, location->second);
    const std::string devicePath =
        kit::UsbDeviceEntryPath(location->first, Attribute(usb, "product"), locationId);
    // A descriptor that cannot be read gives no bytes, and so a summary of zeros.
    const auto descriptor = ReadBytes(std::string(udev_device_get_syspath(hid)) + "/report_descriptor", 4096);
    const HidReportSummary summary = SummariseReportDescriptor(descriptor);
    // Ids that cannot be read are stored as 0, and missing texts as empty strings.
    kit::PropertyTable properties{
        {std::string(kHidVendorIdKey), std::uint64_t{Hex(Attribute(usb, "idVendor")).value_or(0)}},
        {std::string(kHidProductIdKey), std::uint64_t{Hex(Attribute(usb, "idProduct")).value_or(0)}},
        {std::string(kHidLocationIdKey), std::uint64_t{locationId}},
        {std::string(kHidPrimaryUsagePageKey), std::uint64_t{summary.primaryUsagePage}},
        {std::string(kHidPrimaryUsageKey), std::uint64_t{summary.primaryUsage}},
        {std::string(kHidVersionNumberKey), std::uint64_t{Hex(Attribute(usb, "bcdDevice")).value_or(0)}},
        {std::string(kHidMaxInputReportSizeKey), std::uint64_t{summary.maxInputReportSize}},
        {std::string(kHidSerialNumberKey), Attribute(usb, "serial")},
        {std::string(kHidManufacturerKey), Attribute(usb, "manufacturer")},
        {std::string(kHidProductKey), Attribute(usb, "product")},
    };
    std::uint64_t id;
    {
        std::lock_guard guard(mutex_);
        if (hidBySysPath_.count(udev_device_get_syspath(device))) return;
        // One counter serves USB devices and HID interfaces, so the two do not share ids. An
        // interface plugged in again gets a new id, and HidManager therefore makes a new device
        // object for it.
        id = nextId_++;
        hidBySysPath_[udev_device_get_syspath(device)] = id;
    }
    auto hidInterface = std::make_shared<HidInterface>(
        id, kit::UsbInterfaceEntryPath(devicePath, static_cast<std::uint8_t>(*interfaceNumber)),
        std::move(properties), std::make_unique<HidrawTransport>(node));
    HidInterfaceAttached(hidInterface);
}

}  // namespace platform::usb
