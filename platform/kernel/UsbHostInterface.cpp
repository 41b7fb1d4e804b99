/*
 * Publishes one interface's numbers as properties, claims the interface while a client has it
 * open, and hands out pipes for its endpoints. Opening does Service's part first and then the
 * claim; closing undoes them in reverse. Pipes are made on first request and kept in pipes_.
 * interface_ and the endpoints given to pipes point into configuration_, which is held to keep
 * them valid.
 */
#include "platform/kernel/UsbHostInterface.h"

#include <span>

#include "platform/kernel/KernelLog.h"
#include "platform/kernel/UsbHostDevice.h"
#include "platform/kernel/UsbHostPipe.h"
#include "platform/kernel/UsbRegistryNames.h"

namespace platform::kernel {

// `interface` must not be null and must point into the bytes of `configuration`, since no copy of
// the descriptor is made.
UsbHostInterface::UsbHostInterface(std::shared_ptr<UsbBusDevice> device,
                                   std::shared_ptr<const std::vector<std::uint8_t>> configuration,
                                   const StandardUSB::InterfaceDescriptor* interface)
    : Service({"IOUSBHostInterface"}),
      device_(std::move(device)),
      configuration_(std::move(configuration)),
      interface_(interface) {
    setName(kUsbInterfaceEntryName);
    setLocation(HexText(interface_->bInterfaceNumber));
    setProperty("bInterfaceNumber", static_cast<std::uint64_t>(interface_->bInterfaceNumber));
    setProperty("bInterfaceClass", static_cast<std::uint64_t>(interface_->bInterfaceClass));
    setProperty("bInterfaceSubClass", static_cast<std::uint64_t>(interface_->bInterfaceSubClass));
    setProperty("bInterfaceProtocol", static_cast<std::uint64_t>(interface_->bInterfaceProtocol));
}

const StandardUSB::ConfigurationDescriptor* UsbHostInterface::getConfigurationDescriptor() const {
    return reinterpret_cast<const StandardUSB::ConfigurationDescriptor*>(configuration_->data());
}

UsbHostDevice* UsbHostInterface::getDevice() const { return OSDynamicCast<UsbHostDevice>(getProvider()); }

std::shared_ptr<UsbHostPipe> UsbHostInterface::copyPipe(std::uint8_t address) {
    // Held over both the search and the creation, so that two callers asking for one address get
    // the same pipe. The address includes the direction bit: 0x81 and 0x01 are different pipes.
    std::lock_guard guard(pipesMutex_);
    if (auto it = pipes_.find(address); it != pipes_.end()) return it->second;
    const auto* configuration = getConfigurationDescriptor();
    for (const auto* endpoint = StandardUSB::getNextEndpointDescriptor(configuration, interface_, nullptr);
         endpoint; endpoint = StandardUSB::getNextEndpointDescriptor(configuration, interface_, endpoint)) {
        if (endpoint->bEndpointAddress != address) continue;
        // The pipe stores this as a weak pointer. A strong one would form a cycle with pipes_, and
        // neither object would ever be freed.
        auto self = std::static_pointer_cast<UsbHostInterface>(shared_from_this());
        auto pipe = std::make_shared<UsbHostPipe>(self, device_, configuration_, endpoint);
        pipes_.emplace(address, pipe);
        return pipe;
    }
    return nullptr;
}

IOReturn UsbHostInterface::deviceRequest(Service* forClient, StandardUSB::DeviceRequest& request, void* data,
                                         std::uint32_t& bytesTransferred, std::uint32_t completionTimeoutMs) {
    bytesTransferred = 0;
    if (isInactive()) return kIOReturnNoDevice;
    if (!isOpen(forClient)) return kIOReturnNotOpen;
    return ControlRequest(*device_, request, data, bytesTransferred, completionTimeoutMs);
}

bool UsbHostInterface::handleOpen(Service* forClient, IOOptionBits options, void* arg) {
    if (!Service::handleOpen(forClient, options, arg)) return false;
    // Stored before the claim, because both log lines here and the one in handleClose use it.
    claimedAs_ = getPath().value_or("interface " + std::to_string(interface_->bInterfaceNumber));
    if (device_->ClaimInterface(interface_->bInterfaceNumber) != UsbTransferStatus::Completed) {
        IOLogAt(LogLevel::Warning, "ZyrUSBDriver: cannot claim %s\n", claimedAs_.c_str());
        // Undoes Service's open by calling the base directly: this class's handleClose would
        // release an interface that was not claimed.
        Service::handleClose(forClient, options);
        return false;
    }
    IOLogAt(LogLevel::Info, "ZyrUSBDriver: claimed %s\n", claimedAs_.c_str());
    return true;
}

void UsbHostInterface::handleClose(Service* forClient, IOOptionBits options) {
    // Released while Service still counts the interface as open, so that it is not shown as closed
    // with the claim still held.
    device_->ReleaseInterface(interface_->bInterfaceNumber);
    IOLogAt(LogLevel::Info, "ZyrUSBDriver: released %s\n", claimedAs_.c_str());
    Service::handleClose(forClient, options);
}

}  // namespace platform::kernel
