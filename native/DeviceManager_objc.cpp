#include "native/DeviceManager_objc.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "foundation/Logger.h"
#include "native/DevicePropertiesClass.h"
#include "native/VendorProduct.h"
#include "platform/dispatch/Jobs.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/usb/HidManager.h"

namespace {

std::atomic<bool> forceConnect{false};
std::atomic<std::uint64_t> arrivalsHeard{0};

// A device the listener accepted, as it read it at its arrival: its removal may come without
// readable properties and must still reach its record.
struct AcceptedDevice {
    std::int64_t vendorId = 0;
    std::int64_t productId = 0;
    std::string name;
    std::string path;
    std::int32_t locationId = 0;
};

struct ListenerState {
    std::recursive_mutex lock;  // the listener lock
    std::vector<std::shared_ptr<DevicePropertiesClass>> records;
    // Out of `records`, their announcement still being posted.
    std::vector<std::shared_ptr<DevicePropertiesClass>> announcing;
    std::map<std::uint64_t, AcceptedDevice> accepted;
    // The HID interfaces whose arrival was heard, while they are attached.
    std::map<std::uint64_t, std::weak_ptr<platform::usb::HidInterface>> acceptedHid;

    std::mutex setupMutex;  // the notifications and the HID manager
    std::unique_ptr<platform::usb::UsbWatch> watch;
    std::unique_ptr<platform::usb::HidManager> hidManager;
    std::weak_ptr<platform::RunLoop> usbLoop;
    // The devices attached when the listening began have been heard.
    std::atomic<bool> looked{false};

    std::mutex versionMutex;
    std::string osReleaseFile = "/etc/os-release";
    std::string kernelReleaseFile = "/proc/sys/kernel/osrelease";
};

ListenerState& State() {
    static auto* state = new ListenerState();  // lives to the very end: the listener thread never ends
    return *state;
}

void TellHeard() { platform::NotificationCenter::Default().Post(DeviceManager_objc::kHeardNotification, {}); }

// Lines the listener writes on standard output beside its log.
void Console(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

std::optional<std::string> ReadText(const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// "VERSION_ID" of an os-release text, without its quotes.
std::optional<std::string> VersionId(const std::string& osRelease) {
    std::istringstream lines(osRelease);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("VERSION_ID=", 0) != 0) continue;
        std::string value = line.substr(11);
        std::erase(value, '"');
        std::erase(value, '\'');
        return value;
    }
    return std::nullopt;
}

// The leading digits of each dot-separated component ("6.1.0-18-amd64" gives 6, 1, 0).
std::vector<int> Components(const std::string& text) {
    std::vector<int> numbers;
    std::istringstream parts(text);
    std::string part;
    while (std::getline(parts, part, '.')) {
        std::size_t digits = 0;
        while (digits < part.size() && digits < 9 && part[digits] >= '0' && part[digits] <= '9')
            ++digits;
        if (digits == 0) break;
        numbers.push_back(std::stoi(part.substr(0, digits)));
        if (digits < part.size()) break;  // "0-18-amd64": nothing after it is a version
    }
    return numbers;
}

std::pair<int, int> SystemVersion() {
    auto& state = State();
    std::string osRelease;
    std::string kernelRelease;
    {
        std::lock_guard guard(state.versionMutex);
        osRelease = state.osReleaseFile;
        kernelRelease = state.kernelReleaseFile;
    }
    std::optional<std::string> productVersion;
    if (auto text = ReadText(osRelease)) productVersion = VersionId(*text);
    return DeviceManager_objc::ParseSystemVersion(productVersion, ReadText(kernelRelease));
}

}  // namespace

bool DeviceManager_objc::IsForceConnect() { return forceConnect.load(); }

void DeviceManager_objc::setIsForceConnect(bool value) { forceConnect.store(value); }

// ---- listening -------------------------------------------------------------------------------

void DeviceManager_objc::detectUSB() {
    TraceScope trace("IOServiceUsbListener", "detectUSB");
    Logger::Debug("IOServiceUsbListener detectUSB(): detect!");
    auto& loop = platform::RunLoop::Current();
    // A scan that starts once the end has begun (the first catalogue read came in as it began), or while
    // an earlier one listens, serves no loop the end would have to stop.
    if (!StartListening(loop)) return;
    loop.Run();
}

namespace {

// On the listening loop, in its order among the host's events: the USB devices attached now. Those heard
// already are not heard again.
void HearAttachedUsbDevices() {
    auto& state = State();
    // Not once the listening has stopped: nothing would end the windows opened here.
    std::lock_guard guard(state.setupMutex);
    const auto host = platform::usb::GetUsbHost();
    if (!host || state.usbLoop.lock().get() != &platform::RunLoop::Current()) return;
    for (const auto& device : host->UsbDevices())
        DeviceManager_objc::usb_device_added(device);
}

// On the main run loop, where the HID manager tells its devices: the HID devices attached now.
void HearAttachedHidDevices() {
    auto& state = State();
    std::lock_guard guard(state.setupMutex);
    if (!state.hidManager) return;
    for (const auto& device : state.hidManager->CopyDevices())
        DeviceManager_objc::hid_device_added(device);
}

}  // namespace

bool DeviceManager_objc::StartListening(platform::RunLoop& usbLoop) {
    auto& state = State();
    std::lock_guard guard(state.setupMutex);
    // Decided under the lock StopListening takes after the end's RequestShutdown: a start either comes
    // before that stop, which then stops its loop, or sees the end and installs nothing.
    if (platform::IsShuttingDown()) {
        Logger::Debug("IOServiceUsbListener StartListening(): the program ends, nothing is listened to");
        return false;
    }
    // A later scan (a catalogue read again before any model was known) leaves the listening where it is:
    // the windows settling there end on that loop, and every device keeps its one record. What is attached
    // now is looked at again, as the supported ids may have changed: each device not heard yet is heard.
    if (const auto listening = state.usbLoop.lock()) {
        Logger::Debug(
            "IOServiceUsbListener StartListening(): listening already, the devices attached are looked "
            "at again");
        listening->Post(&HearAttachedUsbDevices);
        platform::RunLoop::Main().Post(&HearAttachedHidDevices);
        return false;
    }
    auto host = platform::usb::GetUsbHost();

    // HID: every HID device matches here; the vendor/product list decides in hid_device_added.
    state.hidManager = std::make_unique<platform::usb::HidManager>(host);
    state.hidManager->RegisterDeviceMatchingCallback(&DeviceManager_objc::hid_device_added);
    state.hidManager->ScheduleWithRunLoop(platform::RunLoop::Main());
    if (state.hidManager->Open() != platform::kernel::kIOReturnSuccess)
        std::fputs("IOHIDManagerOpen failed.\n", stderr);

    // USB: first-match and terminate notifications on the listener's loop; the devices already
    // attached come first, as arrivals.
    state.usbLoop = usbLoop.shared_from_this();
    if (host)
        state.watch = host->WatchDevices(usbLoop, &DeviceManager_objc::usb_device_added,
                                         &DeviceManager_objc::usb_device_removed);
    // After the devices attached now, which the watch has posted to the same loop.
    usbLoop.Post([] {
        State().looked = true;
        TellHeard();
    });
    return true;
}

void DeviceManager_objc::StopListening() {
    auto& state = State();
    std::unique_ptr<platform::usb::UsbWatch> watch;
    std::unique_ptr<platform::usb::HidManager> hidManager;
    std::shared_ptr<platform::RunLoop> loop;
    {
        std::lock_guard guard(state.setupMutex);
        watch = std::move(state.watch);
        hidManager = std::move(state.hidManager);
        loop = state.usbLoop.lock();
        state.usbLoop.reset();
        state.looked = false;
    }
    // Without the listener lock: ending the watch waits for a callback under way, which takes it.
    watch.reset();
    hidManager.reset();
    std::vector<std::shared_ptr<DevicePropertiesClass>> dropped;
    {
        std::lock_guard guard(state.lock);
        dropped.swap(state.records);
        state.accepted.clear();
        state.acceptedHid.clear();
    }
    dropped.clear();  // their timers stop with them
    if (loop) loop->Stop();
}

// ---- the record list -------------------------------------------------------------------------

std::recursive_mutex& DeviceManager_objc::ListenerLock() { return State().lock; }

std::vector<std::shared_ptr<DevicePropertiesClass>> DeviceManager_objc::DeviceProperties() {
    std::lock_guard guard(ListenerLock());
    return State().records;
}

std::vector<std::shared_ptr<DevicePropertiesClass>> DeviceManager_objc::NotYetAnnounced() {
    std::lock_guard guard(ListenerLock());
    auto records = State().records;
    records.insert(records.end(), State().announcing.begin(), State().announcing.end());
    return records;
}

void DeviceManager_objc::RemoveDeviceProperties(const DevicePropertiesClass& record) {
    auto& state = State();
    const auto found = std::find_if(state.records.begin(), state.records.end(),
                                    [&](const auto& each) { return each.get() == &record; });
    if (found == state.records.end()) return;
    // Between leaving the list and its observers hearing of it, what the record saw is still known here.
    state.announcing.push_back(*found);
    state.records.erase(found);
}

void DeviceManager_objc::AnnouncementPosted(const DevicePropertiesClass& record) {
    std::lock_guard guard(ListenerLock());
    std::erase_if(State().announcing, [&](const auto& each) { return each.get() == &record; });
}

std::uint64_t DeviceManager_objc::ArrivalsHeard() { return arrivalsHeard.load(); }

bool DeviceManager_objc::HasLookedAtTheBus() { return State().looked.load(); }

std::shared_ptr<DevicePropertiesClass> DeviceManager_objc::FindDevicePropertiesByLocationId(
    std::int32_t locationId) {
    std::lock_guard guard(ListenerLock());
    for (const auto& record : State().records)
        if (record->LocationId() == locationId) return record;
    return nullptr;
}

// ---- events ----------------------------------------------------------------------------------

void DeviceManager_objc::hid_device_added(const std::shared_ptr<platform::usb::HidDevice>& device) {
    if (!device) return;
    // Read as signed 32-bit numbers; a missing property reads 0.
    auto read = [&](std::string_view key) {
        return static_cast<std::int32_t>(device->NumberProperty(key).value_or(0));
    };
    const std::int32_t vendorId = read(platform::usb::kHidVendorIdKey);
    const std::int32_t productId = read(platform::usb::kHidProductIdKey);
    if (!VendorProduct::IsVendorProductMatches(vendorId, productId)) return;
    {
        std::lock_guard guard(ListenerLock());
        auto& heard = State().acceptedHid;
        std::erase_if(heard, [](const auto& each) {
            const auto interface = each.second.lock();
            return !interface || !interface->IsAttached();
        });
        // Each interface's arrival is heard once, also when a later scan offers it again.
        if (!heard.emplace(device->InterfaceId(), device->Interface()).second) return;
    }
    Logger::Debug("IOServiceUsbListener hid_device_added(): add device " + std::to_string(vendorId) + " " +
                  std::to_string(productId));
    Console("********* hid_device_added ********* \n");
    const std::int32_t locationId = read(platform::usb::kHidLocationIdKey);
    Logger::Debug("IOServiceUsbListener hid_device_added(): location: " + std::to_string(locationId));
    AddOrUpdateDevice(std::nullopt, std::nullopt, std::nullopt, std::nullopt, kDeviceTypeHid, device,
                      locationId, kConnectTypeHidArrival);
    TellHeard();
}

void DeviceManager_objc::usb_device_added(const platform::usb::UsbDeviceInfo& device) {
    if (!device.vendorId || !device.productId) return;
    const std::int64_t vendorId = *device.vendorId;
    const std::int64_t productId = *device.productId;
    if (!VendorProduct::IsVendorProductMatches(vendorId, productId)) return;
    const auto locationId = static_cast<std::int32_t>(device.locationId.value_or(0));
    {
        std::lock_guard guard(ListenerLock());
        // Each enumeration's arrival is heard once, also when a later scan offers it again.
        if (!State()
                 .accepted
                 .emplace(device.id,
                          AcceptedDevice{vendorId, productId, device.name, device.registryPath, locationId})
                 .second)
            return;
    }
    Console("********* usb_device_added ********* \n");
    Logger::Debug("IOServiceUsbListener usb_device_added(): add device " + std::to_string(vendorId) + " " +
                  std::to_string(productId));
    Console("\tName:\t" + device.name + "\n");
    Logger::Debug("IOServiceUsbListener usb_device_added(): name: " + device.name +
                  ", location: " + std::to_string(locationId) + ", device path: " + device.registryPath);
    AddOrUpdateDevice(vendorId, productId, device.name, device.registryPath, kDeviceTypeUsb, nullptr,
                      locationId, kConnectTypeUsbArrival, device.serialNumber);
    TellHeard();
}

void DeviceManager_objc::usb_device_removed(const platform::usb::UsbDeviceInfo& device) {
    std::optional<AcceptedDevice> known;
    {
        std::lock_guard guard(ListenerLock());
        auto& accepted = State().accepted;
        if (auto it = accepted.find(device.id); it != accepted.end()) {
            known = it->second;
            accepted.erase(it);
        }
    }
    std::optional<std::int64_t> vendorId = device.vendorId;
    std::optional<std::int64_t> productId = device.productId;
    std::int32_t location = static_cast<std::int32_t>(device.locationId.value_or(0));
    std::string name = device.name;
    std::string path = device.registryPath;
    // A device that has gone may no longer tell its properties; what it told at its arrival stands in.
    if (known) {
        if (!vendorId) vendorId = known->vendorId;
        if (!productId) productId = known->productId;
        if (!device.locationId) location = known->locationId;
        if (name.empty()) name = known->name;
        if (path.empty()) path = known->path;
    }
    // A device that was announced is also taken away, even when the list changed meanwhile.
    if (!known && !VendorProduct::IsVendorProductMatches(vendorId, productId)) return;
    Logger::Debug("IOServiceUsbListener usb_device_removed(): remove device " +
                  std::to_string(vendorId.value_or(0)) + " " + std::to_string(productId.value_or(0)));
    Console("********* usb_device_removed ********* \n");
    Console("\tName:\t" + name + "\n");
    Logger::Debug("IOServiceUsbListener usb_device_removed(): name: " + name +
                  ", location: " + std::to_string(location) + ", device path: " + path);
    AddOrUpdateDevice(vendorId, productId, name, path, kDeviceTypeUsb, nullptr, location,
                      kConnectTypeUsbRemoval);
    TellHeard();
}

void DeviceManager_objc::AddOrUpdateDevice(std::optional<std::int64_t> vendorId,
                                           std::optional<std::int64_t> productId,
                                           std::optional<std::string> name,
                                           std::optional<std::string> devicePath, std::uint32_t type,
                                           std::shared_ptr<platform::usb::HidDevice> hidDevice,
                                           std::int32_t locationId, std::uint32_t connectType,
                                           std::optional<std::string> serialNumber) {
    std::lock_guard guard(ListenerLock());
    TraceScope trace("IOServiceUsbListener", "AddOrUpdateDevice");
    Logger::Debug("IOServiceUsbListener AddOrUpdateDevice(): connectType: " + std::to_string(connectType) +
                  ", type = " + std::to_string(type));
    const bool arrival = connectType == kConnectTypeUsbArrival || connectType == kConnectTypeHidArrival;
    const std::uint64_t arrivalNumber = arrival ? arrivalsHeard.fetch_add(1) + 1 : 0;
    auto record = FindDevicePropertiesByLocationId(locationId);
    if (record) {
        Logger::Debug("IOServiceUsbListener AddOrUpdateDevice(): modify existing DeviceProperties");
        if (arrival) {
            record->setArrivalNumber(arrivalNumber);
            if (vendorId && *vendorId != 0) record->setVendorId(vendorId);
            if (productId && *productId != 0) record->setProductId(productId);
            if (name && !name->empty()) record->setProductName(name);
            if (devicePath && !devicePath->empty()) record->setDevicePath(devicePath);
            if (type == kDeviceTypeHid && record->Type() == kDeviceTypeUsb) {
                Logger::Debug("IOServiceUsbListener AddOrUpdateDevice(): change type to HID");
                record->setType(kDeviceTypeHid);
            }
            if (hidDevice) record->setInIOHIDDeviceRef(hidDevice);
            // A USB enumeration tells its serial number, or that it has none.
            if (connectType == kConnectTypeUsbArrival) record->setSerialNumber(std::move(serialNumber));
        } else {
            record->setInIOHIDDeviceRef(hidDevice);
        }
        record->AddConnectType(connectType);
        record->ContinueHandleDeviceTimer();
        return;
    }
    Logger::Debug("IOServiceUsbListener AddOrUpdateDevice(): create new DeviceProperties");
    record =
        std::make_shared<DevicePropertiesClass>(vendorId, productId, std::move(name), std::move(devicePath),
                                                type, std::move(hidDevice), locationId, std::nullopt);
    record->setSerialNumber(std::move(serialNumber));
    record->setArrivalNumber(arrivalNumber);
    record->setConnectTypes({connectType});
    State().records.push_back(record);
    record->StartHandleDeviceTimer();
}

// ---- the system's version --------------------------------------------------------------------

int DeviceManager_objc::getMajorVersion() { return SystemVersion().first; }

int DeviceManager_objc::getMinorVersion() { return SystemVersion().second; }

std::pair<int, int> DeviceManager_objc::ParseSystemVersion(const std::optional<std::string>& productVersion,
                                                           const std::optional<std::string>& kernelRelease) {
    if (productVersion) {
        const auto numbers = Components(*productVersion);
        if (numbers.size() >= 2) return {numbers[0], numbers[1]};
    }
    if (kernelRelease) {
        const auto numbers = Components(*kernelRelease);
        if (numbers.size() >= 2) return {numbers[0], numbers[1]};
        if (numbers.size() == 1) return {numbers[0], 0};
    }
    return {0, 0};
}

void DeviceManager_objc::SetSystemVersionFilesForTesting(std::string osRelease, std::string kernelRelease) {
    auto& state = State();
    std::lock_guard guard(state.versionMutex);
    state.osReleaseFile = std::move(osRelease);
    state.kernelReleaseFile = std::move(kernelRelease);
}
