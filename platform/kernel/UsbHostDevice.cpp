/*
 * Builds a device's registry entry from its descriptors and carries out drivers' requests on it.
 * withBusDevice checks the device descriptor, collects the configurations and names the entry;
 * Enumerate, which the host controller calls once the entry is attached, selects the first
 * configuration and publishes its interfaces. setConfiguration takes the same path through
 * PublishInterfaces for a client that has the device open. Configuration bytes sit behind shared
 * pointers, so that interface entries can keep pointing into them, and configurationMutex_ is
 * released before the device is asked for anything.
 */
#include "platform/kernel/UsbHostDevice.h"

#include <span>

#include "platform/kernel/KernelLog.h"
#include "platform/kernel/UsbHostInterface.h"
#include "platform/kernel/UsbRegistryNames.h"

namespace platform::kernel {

namespace {

// A device busy with other traffic stalls or drops a string request now and then; a USB stack asks
// again rather than take the first failure for no string (the Linux core tries three times).
constexpr int kStringTries = 3;

// The result points into the vector and owns nothing, so it is valid as long as some shared
// pointer still holds the bytes. Null in gives null out.
const StandardUSB::ConfigurationDescriptor* AsConfiguration(
    const std::shared_ptr<const std::vector<std::uint8_t>>& bytes) {
    return bytes ? reinterpret_cast<const StandardUSB::ConfigurationDescriptor*>(bytes->data()) : nullptr;
}

// Gives nullptr both for no answer and for a malformed one; a caller that must tell them apart
// looks at has_value() before it moves the bytes in.
std::shared_ptr<const std::vector<std::uint8_t>> WellFormed(std::optional<std::vector<std::uint8_t>> bytes) {
    if (!bytes || !StandardUSB::IsWellFormedConfiguration(bytes->data(), bytes->size())) return nullptr;
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
}

// The status travels with the bytes so that the retry loop can tell a device that has gone from
// one that merely failed to answer.
struct StringAnswer {
    UsbTransferStatus status = UsbTransferStatus::Error;
    std::optional<std::vector<std::uint8_t>> bytes;  // the whole descriptor, header included
};

StringAnswer RequestString(UsbBusDevice& device, std::uint8_t index, std::uint16_t languageID) {
    // A descriptor states its length in one byte, so 255 bytes hold the longest one and a single
    // request is enough.
    std::vector<std::uint8_t> bytes(255);
    const StandardUSB::DeviceRequest request{
        StandardUSB::kRequestDirectionIn | StandardUSB::kRequestTypeStandard |
            StandardUSB::kRequestRecipientDevice,
        StandardUSB::kRequestGetDescriptor,
        static_cast<std::uint16_t>((StandardUSB::kDescriptorTypeString << 8) | index), languageID,
        static_cast<std::uint16_t>(bytes.size())};
    const auto result = device.ControlTransfer(request, bytes, kDefaultControlTimeout);
    if (result.status != UsbTransferStatus::Completed) return {result.status, std::nullopt};
    // The reply must hold the two header bytes, be a string descriptor and be as long as it
    // claims: 10 bytes received with a stated length of 12 are refused. Such a reply counts as an
    // error, so it is asked for again like a failed transfer.
    if (result.length < 2 || bytes[1] != StandardUSB::kDescriptorTypeString || bytes[0] < 2 ||
        bytes[0] > result.length)
        return {UsbTransferStatus::Error, std::nullopt};
    // Cuts the buffer from 255 bytes to the stated length, so that no unused tail is read as text:
    // a stated length of 18 leaves the header and 16 bytes of text.
    bytes.resize(bytes[0]);
    return {UsbTransferStatus::Completed, std::move(bytes)};
}

std::optional<std::vector<std::uint8_t>> RequestStringPersistently(UsbBusDevice& device, std::uint8_t index,
                                                                   std::uint16_t languageID) {
    // The loop ends inside its body: on a good answer, on a disconnected device, for which more
    // tries are pointless, or after the last try, when the empty answer is returned. The tries
    // follow one another without a pause.
    for (int attempt = 1;; ++attempt) {
        auto answer = RequestString(device, index, languageID);
        if (answer.bytes || answer.status == UsbTransferStatus::Disconnected || attempt == kStringTries)
            return std::move(answer.bytes);
    }
}

// The name of a device's registry entry. The application's side finds a headset by a path built
// from the system's product string: where the backend knows that text, it is the name, whatever this
// process could read; elsewhere the product string is read from the device.
std::string RegistryNameOf(UsbBusDevice& device, const StandardUSB::DeviceDescriptor& descriptor,
                           const std::string& portPath) {
    if (auto name = device.SystemProductName()) return *name;
    // Index 0 means that the device has no product string, so nothing is requested and no warning
    // is logged. The empty result makes UsbRegistryEntryName use the default name.
    if (descriptor.iProduct == 0) return {};
    if (const auto product = RequestStringPersistently(device, descriptor.iProduct, kLanguageIDEnglishUS))
        return StringDescriptorText(product->data(), product->size());
    IOLogAt(LogLevel::Warning, "ZyrUSBDriver: USB device %s gave no product string in %d tries, named %s\n",
            portPath.c_str(), kStringTries, kUsbDeviceDefaultName);
    return {};
}

}  // namespace

UsbHostDevice::UsbHostDevice(std::shared_ptr<UsbBusDevice> device)
    : Service({"IOUSBHostDevice"}), device_(std::move(device)) {}

std::shared_ptr<UsbHostDevice> UsbHostDevice::withBusDevice(std::shared_ptr<UsbBusDevice> device) {
    if (!device) return nullptr;
    auto descriptor = device->DeviceDescriptor();
    // The size is tested first, so that reading the type byte, and later the whole structure
    // through getDeviceDescriptor, stays within the bytes.
    if (descriptor.size() < sizeof(StandardUSB::DeviceDescriptor) ||
        descriptor[1] != StandardUSB::kDescriptorTypeDevice)
        return nullptr;
    auto entry = std::make_shared<UsbHostDevice>(device);
    entry->deviceDescriptor_ = std::move(descriptor);
    // Taken after the move above, because it points into the entry's own copy of the bytes.
    const auto* parsed = entry->getDeviceDescriptor();
    for (std::uint8_t index = 0; index < parsed->bNumConfigurations; ++index) {
        auto bytes = device->ConfigurationDescriptor(index);
        // Must be read before the bytes are moved away in the next step.
        const bool answered = bytes.has_value();
        // Both vectors grow together, one slot per index. A good descriptor gives bytes and false,
        // a malformed one null and false, and no answer null and true; getConfigurationDescriptor
        // asks again in the last case alone.
        entry->configurations_.push_back(WellFormed(std::move(bytes)));
        entry->unanswered_.push_back(!answered);
    }
    const auto ports = device->PortNumbers();
    const std::string portPath = UsbPortPath(device->BusNumber(), ports);
    entry->locationId_ = UsbLocationId(device->BusNumber(), ports);
    entry->setName(UsbRegistryEntryName(RegistryNameOf(*device, *parsed, portPath)));
    entry->setLocation(HexText(entry->locationId_));
    entry->setProperty("idVendor", static_cast<std::uint64_t>(parsed->idVendor));
    entry->setProperty("idProduct", static_cast<std::uint64_t>(parsed->idProduct));
    entry->setProperty("bcdDevice", static_cast<std::uint64_t>(parsed->bcdDevice));
    entry->setProperty("bDeviceClass", static_cast<std::uint64_t>(parsed->bDeviceClass));
    entry->setProperty("locationID", static_cast<std::uint64_t>(entry->locationId_));
    entry->setProperty("busNumber", static_cast<std::uint64_t>(device->BusNumber()));
    entry->setProperty("PortPath", portPath);
    return entry;
}

const StandardUSB::DeviceDescriptor* UsbHostDevice::getDeviceDescriptor() const {
    return reinterpret_cast<const StandardUSB::DeviceDescriptor*>(deviceDescriptor_.data());
}

const StandardUSB::ConfigurationDescriptor* UsbHostDevice::getConfigurationDescriptor(
    std::uint8_t index) const {
    {
        std::lock_guard guard(configurationMutex_);
        if (index >= configurations_.size()) return nullptr;
        // A filled slot is final, and so is an empty one whose device did answer: that descriptor
        // was malformed, and null is the lasting result.
        if (configurations_[index] || !unanswered_[index]) return AsConfiguration(configurations_[index]);
    }
    if (isInactive()) return nullptr;
    // A device that did not answer the enumeration's request in time mostly answers a later one.
    auto bytes = device_->ConfigurationDescriptor(index);
    const bool answered = bytes.has_value();
    auto configuration = WellFormed(std::move(bytes));
    std::lock_guard guard(configurationMutex_);
    // The lock was free during the request, so another thread may have filled the slot meanwhile.
    // Its bytes stay, since a driver may already hold a pointer into them. A malformed late answer
    // stores null and clears the flag, which ends the asking.
    if (!configurations_[index] && answered) {
        configurations_[index] = std::move(configuration);
        unanswered_[index] = false;
    }
    return AsConfiguration(configurations_[index]);
}

bool UsbHostDevice::configurationDescriptorUnanswered(std::uint8_t index) const {
    // For a device that has gone, asking again cannot help, so the answer is false whatever the
    // slot says. An index out of range gives false too.
    if (isInactive() || !device_->IsAttached()) return false;
    std::lock_guard guard(configurationMutex_);
    return index < unanswered_.size() && unanswered_[index];
}

const StandardUSB::ConfigurationDescriptor* UsbHostDevice::getCurrentConfigurationDescriptor() const {
    std::lock_guard guard(configurationMutex_);
    // currentConfiguration_ is 0 until PublishInterfaces sets it; until then this gives nullptr
    // unless a stored configuration carries the value 0.
    return AsConfiguration(ConfigurationBytesWithValue(currentConfiguration_));
}

std::shared_ptr<const std::vector<std::uint8_t>> UsbHostDevice::ConfigurationBytesWithValue(
    std::uint8_t value) const {
    // Searches by the value the descriptor carries, which is not its index: the configuration at
    // index 0 often has the value 1. Empty slots are skipped, and of two equal values the lower
    // index wins.
    for (const auto& bytes : configurations_)
        if (bytes && AsConfiguration(bytes)->bConfigurationValue == value) return bytes;
    return nullptr;
}

IOReturn UsbHostDevice::setConfiguration(Service* forClient, std::uint8_t value, bool matchInterfaces) {
    if (isInactive()) return kIOReturnNoDevice;
    if (!isOpen(forClient)) return kIOReturnNotOpen;
    std::shared_ptr<const std::vector<std::uint8_t>> configuration;
    {
        std::lock_guard guard(configurationMutex_);
        // Holding a shared pointer keeps the bytes alive without the lock, which is not held
        // during the bus request below.
        configuration = ConfigurationBytesWithValue(value);
    }
    // A value without a usable stored descriptor is refused before the device is touched, since
    // there would be no interfaces to publish from it.
    if (!configuration) return kIOReturnBadArgument;
    const auto status = device_->SetConfiguration(value, kDefaultControlTimeout);
    // On failure the present interface entries and currentConfiguration_ stay as they were.
    if (status != UsbTransferStatus::Completed) return ToIOReturn(status);
    PublishInterfaces(configuration, matchInterfaces);
    return kIOReturnSuccess;
}

void UsbHostDevice::PublishInterfaces(const std::shared_ptr<const std::vector<std::uint8_t>>& configuration,
                                      bool matchInterfaces) {
    std::vector<std::shared_ptr<UsbHostInterface>> created;
    std::vector<std::weak_ptr<UsbHostInterface>> replaced;
    {
        std::lock_guard guard(configurationMutex_);
        const std::uint8_t value = AsConfiguration(configuration)->bConfigurationValue;
        // Keeps the entries of an unchanged configuration. If it yielded none so far, the walk
        // below runs again.
        if (value == currentConfiguration_ && !interfaces_.empty()) return;
        replaced.swap(interfaces_);
        currentConfiguration_ = value;
        const auto* parsed = AsConfiguration(configuration);
        for (const auto* interface = StandardUSB::getNextInterfaceDescriptor(parsed, nullptr); interface;
             interface = StandardUSB::getNextInterfaceDescriptor(parsed, interface)) {
            // Alternate settings repeat the same interface number, so an entry is made from
            // setting 0 alone: interface 1 with settings 0, 1 and 2 gives one entry.
            if (interface->bAlternateSetting != 0) continue;
            auto entry = std::make_shared<UsbHostInterface>(device_, configuration, interface);
            if (!entry->attach(this)) continue;
            interfaces_.push_back(entry);
            // interfaces_ holds weak pointers; this list keeps the new entries at hand for
            // registration once the lock is released.
            created.push_back(entry);
        }
    }
    // Old entries end before new ones are offered for matching, and both happen without
    // configurationMutex_. That mutex is not recursive, so a driver run from here that asked for a
    // configuration descriptor would otherwise block on it.
    for (auto& old : replaced)
        if (auto entry = old.lock()) entry->terminate();
    if (matchInterfaces)
        for (auto& entry : created)
            entry->registerService();
}

void UsbHostDevice::Enumerate() {
    std::shared_ptr<const std::vector<std::uint8_t>> configuration;
    {
        std::lock_guard guard(configurationMutex_);
        if (!configurations_.empty()) configuration = configurations_[0];
    }
    // Without its first configuration the device is left unconfigured: a driver that gets the
    // descriptor later sets it itself.
    if (configuration) {
        const std::uint8_t first = AsConfiguration(configuration)->bConfigurationValue;
        // Goes to the bus device directly, because setConfiguration demands a client that has the
        // device open.
        if (device_->SetConfiguration(first, kDefaultControlTimeout) == UsbTransferStatus::Completed)
            PublishInterfaces(configuration, true);
    }
    const auto* descriptor = getDeviceDescriptor();
    const std::pair<std::uint8_t, const char*> strings[] = {{descriptor->iProduct, "USB Product Name"},
                                                            {descriptor->iManufacturer, "USB Vendor Name"},
                                                            {descriptor->iSerialNumber, "USB Serial Number"}};
    // A string with index 0, or one that fails its single request, leaves its property unset.
    for (const auto& [index, key] : strings)
        if (auto bytes = getStringDescriptor(index))
            setProperty(key, StringDescriptorText(bytes->data(), bytes->size()));
}

std::optional<std::vector<std::uint8_t>> UsbHostDevice::getStringDescriptor(std::uint8_t index,
                                                                            std::uint16_t languageID) {
    // Index 0 is not a string in USB but the list of languages, so it is treated as no string.
    if (index == 0 || isInactive()) return std::nullopt;
    return RequestString(*device_, index, languageID).bytes;
}

IOReturn UsbHostDevice::deviceRequest(Service* forClient, StandardUSB::DeviceRequest& request, void* data,
                                      std::uint32_t& bytesTransferred, std::uint32_t completionTimeoutMs) {
    // Cleared first, so that the early returns report 0 bytes.
    bytesTransferred = 0;
    if (isInactive()) return kIOReturnNoDevice;
    if (!isOpen(forClient)) return kIOReturnNotOpen;
    return ControlRequest(*device_, request, data, bytesTransferred, completionTimeoutMs);
}

IOReturn UsbHostDevice::reset() {
    // Unlike setConfiguration and deviceRequest, a reset needs no client with the device open.
    if (isInactive()) return kIOReturnNoDevice;
    return ToIOReturn(device_->Reset());
}

}  // namespace platform::kernel
