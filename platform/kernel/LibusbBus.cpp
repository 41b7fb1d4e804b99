/*
 * Connects the driver to real USB hardware through libusb. A thread compares the device list with
 * the devices already held once a second, opens the new ones that the filter accepts and tells the
 * observers who came and who left. Each opened device is an object that turns the kit's requests
 * into synchronous libusb calls and libusb's results into transfer statuses. One mutex guards the
 * device table and another keeps observer callbacks apart from changes to the observer list;
 * callbacks run with the table unlocked. An object handed out stays usable after its device leaves
 * the table, since it holds its own device reference and handle.
 */
#include "platform/kernel/LibusbBus.h"

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/kernel/KernelLog.h"
#include "platform/kernel/UsbDescriptors.h"
#include "platform/kernel/UsbRegistryNames.h"

namespace platform::kernel {

// Some libusb calls return a byte count on success, so positive values read as Completed too: 18
// gives Completed, while a negative code without a case of its own, such as LIBUSB_ERROR_IO, gives
// Error.
UsbTransferStatus LibusbStatus(int libusbError) {
    switch (libusbError) {
        case LIBUSB_SUCCESS:
            return UsbTransferStatus::Completed;
        case LIBUSB_ERROR_TIMEOUT:
            return UsbTransferStatus::Timeout;
        case LIBUSB_ERROR_PIPE:
            return UsbTransferStatus::Stall;
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND:
            return UsbTransferStatus::Disconnected;
        case LIBUSB_ERROR_OVERFLOW:
            return UsbTransferStatus::Overflow;
        case LIBUSB_ERROR_INTERRUPTED:
            return UsbTransferStatus::Cancelled;
        default:
            return libusbError >= 0 ? UsbTransferStatus::Completed : UsbTransferStatus::Error;
    }
}

// The insertion itself is the test: `second` is true only when the key was not yet in the set.
bool OncePerDevice::First(std::uint32_t device) { return named_.insert(device).second; }

void OncePerDevice::KeepOnly(const std::vector<std::uint32_t>& present) {
    std::erase_if(named_, [&](std::uint32_t device) {
        return std::find(present.begin(), present.end(), device) == present.end();
    });
}

// The cast to milliseconds truncates, so 500 microseconds becomes 0 and is raised to 1, as is a
// negative duration. The upper bound of 600000 ms (ten minutes) is applied before narrowing, so a
// huge duration cannot wrap to a small number or to 0.
unsigned int LibusbTimeout(Duration timeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    if (ms <= 0) return 1;
    return static_cast<unsigned int>(std::min<long long>(ms, 600000));
}

namespace {

// A sysfs attribute's text as udev gives it (without its trailing newline); empty when the attribute
// does not exist, none when it cannot be read.
std::optional<std::string> SysfsAttribute(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    // Only a missing file counts as an absent attribute; other failures to open it must stay
    // distinguishable, so they give none.
    if (!file) return errno == ENOENT ? std::optional<std::string>("") : std::nullopt;
    char text[4096];
    // One read of at most 4096 bytes; a longer text would be cut there.
    const std::size_t length = std::fread(text, 1, sizeof text, file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return std::nullopt;
    std::string value(text, length);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
    return value;
}

// The product string the kernel read when it enumerated `device`, from the sysfs folder udev shows
// the application's side; none when that folder is not this enumeration's or cannot be read.
std::optional<std::string> KernelProductString(libusb_device* device) {
    std::uint8_t ports[8] = {};
    const int count = libusb_get_port_numbers(device, ports, sizeof ports);
    // A root hub has no port numbers (count 0) and a failure is negative; neither leads to a
    // folder that can be checked.
    if (count <= 0) return std::nullopt;
    const std::string folder =
        "/sys/bus/usb/devices/" +
        UsbPortPath(libusb_get_bus_number(device), std::span<const std::uint8_t>(ports, count));
    // The port may hold another device by now.
    const auto address = SysfsAttribute(folder + "/devnum");
    // The folder is named by port, not by enumeration, so its devnum must equal the address libusb
    // holds. If libusb says 7 and the folder says 8, the port has been enumerated again and the
    // product text would belong to the newer device.
    if (!address || address->empty() || *address != std::to_string(libusb_get_device_address(device)))
        return std::nullopt;
    return SysfsAttribute(folder + "/product");
}

// One enumeration of a real device, opened for the driver.
class LibusbDevice final : public UsbBusDevice {
  public:
    // Takes over `handle`, which the destructor closes, and adds its own reference to `device`, so
    // the object does not depend on the list it was found in.
    LibusbDevice(libusb_device* device, libusb_device_handle* handle)
        : device_(libusb_ref_device(device)), handle_(handle) {
        // With this set, libusb detaches a kernel driver at claim and attaches it again at
        // release; ClaimInterface and the destructor rely on it.
        libusb_set_auto_detach_kernel_driver(handle_, 1);
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(device_, &descriptor);
        descriptor_ = descriptor;
        productName_ = KernelProductString(device_);
        ReadEndpointTypes();
    }

    ~LibusbDevice() override {
        // Released, the interfaces go back to the kernel drivers detached when they were claimed;
        // closing the handle alone would leave them without one.
        std::vector<std::uint8_t> claimed;
        {
            // The numbers are copied so that the mutex is not held during the libusb calls below.
            std::lock_guard guard(mutex_);
            claimed.assign(claimed_.begin(), claimed_.end());
        }
        for (std::uint8_t number : claimed)
            libusb_release_interface(handle_, number);
        libusb_close(handle_);
        libusb_unref_device(device_);
    }

    void MarkDetached() { attached_ = false; }

    std::uint8_t BusNumber() const override { return libusb_get_bus_number(device_); }

    std::vector<std::uint8_t> PortNumbers() const override {
        std::uint8_t ports[8] = {};
        const int count = libusb_get_port_numbers(device_, ports, sizeof ports);
        // The device address stands in when there are no port numbers, so the result has at least
        // one element.
        if (count <= 0) return {libusb_get_device_address(device_)};
        return {ports, ports + count};
    }

    std::optional<std::string> SystemProductName() const override { return productName_; }

    // Rebuilds the 18 bytes as they travel on the bus. libusb has turned the two-byte fields into
    // host order, so each is split again with its low byte first: a bcdUSB of 0x0200 becomes 00
    // 02.
    std::vector<std::uint8_t> DeviceDescriptor() const override {
        const libusb_device_descriptor& d = descriptor_;
        return {d.bLength,
                d.bDescriptorType,
                static_cast<std::uint8_t>(d.bcdUSB),
                static_cast<std::uint8_t>(d.bcdUSB >> 8),
                d.bDeviceClass,
                d.bDeviceSubClass,
                d.bDeviceProtocol,
                d.bMaxPacketSize0,
                static_cast<std::uint8_t>(d.idVendor),
                static_cast<std::uint8_t>(d.idVendor >> 8),
                static_cast<std::uint8_t>(d.idProduct),
                static_cast<std::uint8_t>(d.idProduct >> 8),
                static_cast<std::uint8_t>(d.bcdDevice),
                static_cast<std::uint8_t>(d.bcdDevice >> 8),
                d.iManufacturer,
                d.iProduct,
                d.iSerialNumber,
                d.bNumConfigurations};
    }

    std::optional<std::vector<std::uint8_t>> ConfigurationDescriptor(std::uint8_t index) const override {
        // Two requests are needed because the full length is known only from the 9-byte header:
        // bytes 2 and 3 hold it, low byte first, so 0x20 0x00 means 32 bytes in all.
        std::uint8_t head[9] = {};
        if (libusb_get_descriptor(handle_, LIBUSB_DT_CONFIG, index, head, sizeof head) != sizeof head)
            return std::nullopt;
        const std::uint16_t total = static_cast<std::uint16_t>(head[2] | (head[3] << 8));
        // A total shorter than the header itself cannot be valid, and 0 would leave an empty
        // buffer to read into.
        if (total < sizeof head) return std::nullopt;
        std::vector<std::uint8_t> whole(total);
        if (libusb_get_descriptor(handle_, LIBUSB_DT_CONFIG, index, whole.data(), total) != total)
            return std::nullopt;
        return whole;
    }

    UsbTransferResult ControlTransfer(const StandardUSB::DeviceRequest& setup, std::span<std::uint8_t> data,
                                      Duration timeout) override {
        // libusb moves up to wLength bytes through the bare pointer and does not know the span's
        // size, so a shorter buffer is refused before the call.
        if (data.size() < setup.wLength) return {UsbTransferStatus::Error, 0};
        const int n =
            libusb_control_transfer(handle_, setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex,
                                    data.data(), setup.wLength, LibusbTimeout(timeout));
        if (n < 0) return {LibusbStatus(n), 0};
        return {UsbTransferStatus::Completed, static_cast<std::size_t>(n)};
    }

    UsbTransferResult Transfer(std::uint8_t endpoint, std::span<std::uint8_t> data,
                               Duration timeout) override {
        int moved = 0;
        // libusb takes an int length. One call therefore moves at most 16777216 bytes (1 << 24),
        // and the caller sees from the returned count how far it got.
        const int length = static_cast<int>(std::min<std::size_t>(data.size(), 1u << 24));
        const unsigned int ms = LibusbTimeout(timeout);
        // The endpoint's type picks the call; an address not recorded by ReadEndpointTypes goes
        // out as bulk.
        const int result = IsInterrupt(endpoint)
                               ? libusb_interrupt_transfer(handle_, endpoint, data.data(), length, &moved, ms)
                               : libusb_bulk_transfer(handle_, endpoint, data.data(), length, &moved, ms);
        // A time-out can still have moved bytes; the kit reports what arrived only on success.
        return {LibusbStatus(result), result == LIBUSB_SUCCESS ? static_cast<std::size_t>(moved) : 0};
    }

    UsbTransferStatus SetConfiguration(std::uint8_t value, Duration) override {
        // Linux refuses a configuration change while the kernel's drivers hold interfaces (btusb, usbhid),
        // and the kernel has already chosen the configuration at enumeration: ask only for a change.
        int current = -1;
        if (libusb_get_configuration(handle_, &current) == LIBUSB_SUCCESS && current == value) {
            // The endpoint list follows the active configuration, so it is read again even when
            // nothing had to change.
            ReadEndpointTypes();
            return UsbTransferStatus::Completed;
        }
        const UsbTransferStatus status = LibusbStatus(libusb_set_configuration(handle_, value));
        if (status == UsbTransferStatus::Completed) ReadEndpointTypes();
        return status;
    }

    // A claim detaches the interface's kernel driver (btusb, usbhid) and lasts until released:
    // usbfs refuses requests to an interface that another driver holds.
    UsbTransferStatus ClaimInterface(std::uint8_t number) override {
        const UsbTransferStatus status = LibusbStatus(libusb_claim_interface(handle_, number));
        // Only successful claims are remembered, as the destructor releases exactly what this set
        // holds.
        if (status == UsbTransferStatus::Completed) {
            std::lock_guard guard(mutex_);
            claimed_.insert(number);
        }
        return status;
    }
    UsbTransferStatus ReleaseInterface(std::uint8_t number) override {
        {
            std::lock_guard guard(mutex_);
            claimed_.erase(number);
        }
        return LibusbStatus(libusb_release_interface(handle_, number));
    }
    UsbTransferStatus ClearHalt(std::uint8_t endpoint) override {
        return LibusbStatus(libusb_clear_halt(handle_, endpoint));
    }
    UsbTransferStatus Reset() override {
        const int result = libusb_reset_device(handle_);
        // Either code means that the handle no longer reaches the device, which must be found
        // again as a new enumeration. IsAttached turns false at once instead of at the next look
        // at the device list.
        if (result == LIBUSB_ERROR_NOT_FOUND || result == LIBUSB_ERROR_NO_DEVICE) attached_ = false;
        return LibusbStatus(result);
    }

    bool IsAttached() const override { return attached_; }

  private:
    // Records the addresses of the active configuration's interrupt endpoints, across all
    // alternate settings, so that a later change of setting needs no new reading. The list is
    // cleared first: if the configuration cannot be read, it stays empty and Transfer treats each
    // endpoint as bulk.
    void ReadEndpointTypes() {
        std::lock_guard guard(mutex_);
        interrupt_.clear();
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(device_, &config) != LIBUSB_SUCCESS || config == nullptr)
            return;
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& interface = config->interface[i];
            for (int a = 0; a < interface.num_altsetting; ++a) {
                const libusb_interface_descriptor& setting = interface.altsetting[a];
                for (int e = 0; e < setting.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                    // The low two bits of bmAttributes hold the transfer type: 0x03 is interrupt,
                    // 0x02 is bulk. The higher bits are masked off, as they do not bear on the
                    // choice.
                    if ((endpoint.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_INTERRUPT)
                        interrupt_.push_back(endpoint.bEndpointAddress);
                }
            }
        }
        libusb_free_config_descriptor(config);
    }

    bool IsInterrupt(std::uint8_t endpoint) const {
        std::lock_guard guard(mutex_);
        return std::find(interrupt_.begin(), interrupt_.end(), endpoint) != interrupt_.end();
    }

    libusb_device* device_;
    libusb_device_handle* handle_;
    libusb_device_descriptor descriptor_{};
    std::optional<std::string> productName_;
    // Atomic because the bus's thread clears it in MarkDetached while other threads may read it or
    // call Reset.
    std::atomic<bool> attached_{true};
    // Guards interrupt_ and claimed_. The descriptor and product name are set in the constructor
    // and not changed afterwards, so they are read without it.
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> interrupt_;
    std::set<std::uint8_t> claimed_;
};

// Bus and address in one number: bus 1, address 5 gives 1 * 256 + 5 = 261. The address fits in the
// low eight bits, so two devices present together cannot share a key.
std::uint32_t DeviceKey(libusb_device* device) {
    return static_cast<std::uint32_t>(libusb_get_bus_number(device)) << 8 | libusb_get_device_address(device);
}

}  // namespace

LibusbBus::LibusbBus(Filter wanted) : wanted_(std::move(wanted)) {}

std::shared_ptr<LibusbBus> LibusbBus::Create(Filter wanted) {
    // The constructor is private, which rules out std::make_shared here.
    std::shared_ptr<LibusbBus> bus(new LibusbBus(std::move(wanted)));
    if (!bus->Start()) return nullptr;
    return bus;
}

LibusbBus::~LibusbBus() {
    {
        std::lock_guard guard(stopMutex_);
        // Set under the mutex Watch waits with, so that the change cannot fall between its test of
        // the flag and its going to sleep, where the notification would be lost.
        stopping_ = true;
    }
    stop_.notify_all();
    // The thread must have ended before the table is emptied and the context closed, since Rescan
    // uses both.
    if (events_.joinable()) events_.join();
    {
        std::lock_guard guard(mutex_);
        for (auto& [device, object] : devices_)
            libusb_unref_device(device);
        devices_.clear();
    }
    libusb_exit(context_);
}

bool LibusbBus::Start() {
    if (libusb_init(&context_) != LIBUSB_SUCCESS) {
        context_ = nullptr;
        return false;
    }
    // The first look runs on the caller's thread, so Devices() already holds the wanted devices
    // that could be opened when Create returns. Starting the thread only afterwards keeps
    // unopened_ free of concurrent use.
    Rescan();
    events_ = std::thread([this] { Watch(); });
    return true;
}

void LibusbBus::Watch() {
    // Arrivals and departures are found by comparing the device list once a second, which also sees
    // devices that re-enumerate faster than hot-plug events are delivered; the debounce of the
    // listeners is longer than that.
    // Nothing here handles libusb's events: every transfer is synchronous, and libusb lets the thread
    // that waits for one handle the events it needs. A thread that handled them for ever in between
    // would poll the open devices' files, and a file that polls ready with nothing to reap (an
    // emulated usbfs node always does) turns such a loop into a spin.
    std::unique_lock lock(stopMutex_);
    // False after a second without a stop, which leads to another scan; true as soon as stopping_
    // is set, which ends the loop.
    while (!stop_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
        // Unlocked during the scan, so the destructor can set stopping_ meanwhile; its join still
        // waits for the scan to finish.
        lock.unlock();
        Rescan();
        lock.lock();
    }
}

bool LibusbBus::IsWanted(libusb_device* device) const {
    // Both descriptors come from what the kernel read at enumeration (sysfs): looking opens nothing.
    libusb_device_descriptor descriptor{};
    // Without a filter no device is wanted.
    if (!wanted_ || libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return false;
    UsbDeviceSummary summary;
    summary.vendorId = descriptor.idVendor;
    summary.productId = descriptor.idProduct;
    libusb_config_descriptor* config = nullptr;
    // Index 0 is the first configuration, not necessarily the active one. If it cannot be read,
    // the filter still decides, from the ids and an empty interface list.
    if (descriptor.bNumConfigurations > 0 &&
        libusb_get_config_descriptor(device, 0, &config) == LIBUSB_SUCCESS && config) {
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& interface = config->interface[i];
            if (interface.num_altsetting < 1) continue;
            const libusb_interface_descriptor& setting = interface.altsetting[0];
            summary.interfaces.push_back({setting.bInterfaceNumber, setting.bInterfaceClass,
                                          setting.bInterfaceSubClass, setting.bInterfaceProtocol});
        }
        libusb_free_config_descriptor(config);
    }
    return wanted_(summary);
}

void LibusbBus::Rescan() {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    // A failed listing says nothing about who left, so the known devices stay as they are until
    // the next look.
    if (count < 0) return;
    std::vector<libusb_device*> present(list, list + count);
    // Departures are collected first and handled after the lock is dropped: Left locks mutex_
    // itself and erases from the map being walked here.
    std::vector<libusb_device*> gone;
    {
        std::lock_guard guard(mutex_);
        for (const auto& [device, object] : devices_)
            if (std::find(present.begin(), present.end(), device) == present.end()) gone.push_back(device);
    }
    // Departures go before arrivals, so a device that enumerated again is reported as detached
    // before its new enumeration is reported as attached.
    for (libusb_device* device : gone)
        Left(device);
    std::vector<std::uint32_t> keys;
    for (libusb_device* device : present)
        keys.push_back(DeviceKey(device));
    unopened_.KeepOnly(keys);
    for (libusb_device* device : present) {
        bool known;
        {
            std::lock_guard guard(mutex_);
            known = devices_.count(device) != 0;
        }
        if (!known && IsWanted(device)) Arrived(device);
    }
    // The 1 drops the list's own reference to each device; those in use survive through the
    // references taken in Arrived and in the device object.
    libusb_free_device_list(list, 1);
}

void LibusbBus::Arrived(libusb_device* device) {
    libusb_device_handle* handle = nullptr;
    const int opened = libusb_open(device, &handle);
    if (opened != LIBUSB_SUCCESS) {
        // Tried again at every look at the list (the rights may come), named in the log once.
        if (unopened_.First(DeviceKey(device)))
            IOLogAt(LogLevel::Error, "ZyrUSBDriver :: Arrived(): cannot open USB device %u-%u: %s\n",
                    static_cast<unsigned>(libusb_get_bus_number(device)),
                    static_cast<unsigned>(libusb_get_device_address(device)), libusb_error_name(opened));
        return;
    }
    auto object = std::make_shared<LibusbDevice>(device, handle);
    {
        std::lock_guard guard(mutex_);
        // The map takes a reference of its own for its key. While it is held, libusb cannot free
        // the device and reuse the pointer for another, so comparing pointers in Rescan is sound.
        devices_.emplace(libusb_ref_device(device), object);
    }
    // mutex_ is already released here, so an observer may call Devices() from its callback.
    std::lock_guard notify(notifyMutex_);
    for (Observer* observer : observers_)
        observer->OnUsbDeviceAttached(object);
}

void LibusbBus::Left(libusb_device* device) {
    std::shared_ptr<UsbBusDevice> object;
    {
        std::lock_guard guard(mutex_);
        auto it = devices_.find(device);
        if (it == devices_.end()) return;
        // The object is moved out before the erase so that it lives on through the notifications
        // below.
        object = std::move(it->second);
        devices_.erase(it);
    }
    // Marked before the observers hear of it, so they find IsAttached() false. The cast holds
    // because Arrived puts nothing but LibusbDevice objects into the map.
    static_cast<LibusbDevice*>(object.get())->MarkDetached();
    libusb_unref_device(device);
    std::lock_guard notify(notifyMutex_);
    for (Observer* observer : observers_)
        observer->OnUsbDeviceDetached(object);
}

// Registering and listing happen under one hold of notifyMutex_, so an arrival too late for the
// returned list still reaches the new observer through its callback.
std::vector<std::shared_ptr<UsbBusDevice>> LibusbBus::AddObserver(Observer* observer) {
    std::lock_guard notify(notifyMutex_);
    observers_.push_back(observer);
    return Devices();
}

// Callbacks run with notifyMutex_ held, so this waits for one in progress on another thread; after
// it returns, no other thread is still calling the observer.
void LibusbBus::RemoveObserver(Observer* observer) {
    std::lock_guard notify(notifyMutex_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

// Returns a copy whose shared pointers keep the devices alive, even if they leave the table right
// afterwards.
std::vector<std::shared_ptr<UsbBusDevice>> LibusbBus::Devices() const {
    std::lock_guard guard(mutex_);
    std::vector<std::shared_ptr<UsbBusDevice>> devices;
    for (const auto& [device, object] : devices_)
        devices.push_back(object);
    return devices;
}

}  // namespace platform::kernel
