/*
 * Drives a USB headset, in normal operation or in its DFU boot loader, and carries out an
 * application's requests on it. probe decides whether the device is a headset and fills the device
 * record with interfaces, DFU limits and pipes; start adds the buffers and the path, then
 * publishes the service. Each open gets a new shared block. ProcessUserLevelRequest copies that
 * block, runs one request on the copy and writes back just the answer fields. Interfaces are
 * claimed at the first request that needs them and given back at close or stop.
 */
#include "driver/ZyrCorp_ZyrUSBDriver.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "driver/ZyrUSBDriverPersonality.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/UsbDescriptors.h"

namespace zyr {

using namespace platform::kernel;

namespace {

// The functional descriptor follows the DFU interface descriptor inside the configuration, and
// probe looks it up by this type.
constexpr std::uint8_t kDescriptorTypeDfuFunctional = 0x21;
constexpr std::uint8_t kDfuManifestationTolerant = 0x04;  // bmAttributes bit 2

// The role follows from class, subclass and protocol, so an interface's number or position does
// not matter.
InterfaceRole RoleOf(const StandardUSB::InterfaceDescriptor* descriptor) {
    return RoleOfInterface(descriptor->bInterfaceClass, descriptor->bInterfaceSubClass,
                           descriptor->bInterfaceProtocol);
}

// A failed request a device may answer when asked again: it did not answer in time, or the bus lost it.
// A stall is the device's refusal.
bool MayPass(IOReturn result) { return result == kIOUSBTransactionTimeout || result == kIOReturnIOError; }

// Puts the value together byte by byte, so neither the host's byte order nor the alignment of the
// descriptor matters. The bytes 0x00 0x04 give 0x0400, which is 1024.
std::uint16_t Le16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

// The device as the headset rule sees it, from the descriptors read at its enumeration.
HeadsetLayout LayoutOf(const StandardUSB::DeviceDescriptor& device,
                       const StandardUSB::ConfigurationDescriptor* configuration) {
    UsbDeviceSummary summary;
    summary.vendorId = device.idVendor;
    summary.productId = device.idProduct;
    // Passing null starts at the first interface descriptor. Other alternate settings repeat an
    // interface number, so counting just setting 0 lists each interface once.
    for (const auto* interface = StandardUSB::getNextInterfaceDescriptor(configuration, nullptr); interface;
         interface = StandardUSB::getNextInterfaceDescriptor(configuration, interface))
        if (interface->bAlternateSetting == 0)
            summary.interfaces.push_back({interface->bInterfaceNumber, interface->bInterfaceClass,
                                          interface->bInterfaceSubClass, interface->bInterfaceProtocol});
    return LayoutOfHeadset(summary, NamedHeadsets());
}

}  // namespace

// Kept outside the unnamed namespace so that other source files can link to it.
void LogEntering(const char* operation) {
    IOLog("ZyrUSBDriver %s :: %s(): Entering..\n", kDriverVersion, operation);
}

ZyrCorp_ZyrUSBDriver::ZyrCorp_ZyrUSBDriver() : Service({kDriverClassName}) {}

ZyrCorp_ZyrUSBDriver::~ZyrCorp_ZyrUSBDriver() = default;

bool ZyrCorp_ZyrUSBDriver::init(const PropertyTable* properties) {
    LogEntering("init");
    return Service::init(properties);
}

// The record goes first, and with it its references to the device, interfaces and pipes. After
// Service::free the object's members must not be touched.
void ZyrCorp_ZyrUSBDriver::free() {
    LogEntering("free");
    device.reset();
    Service::free();
}

// probe calls this too when it fails, at a point where the record or its interfaces may not exist
// yet. ReleaseInterfaces accepts both cases.
void ZyrCorp_ZyrUSBDriver::stop(Service* provider) {
    LogEntering("stop");
    // Handing the interfaces back lets the system's own drivers take them again.
    ReleaseInterfaces();
    Service::stop(provider);
}

// Returns true at once for an interface this driver already has open, so each request can call it
// without opening twice. A null interface gives false. Callers do not close the interface
// afterwards; ReleaseInterfaces does that.
bool ZyrCorp_ZyrUSBDriver::HoldInterface(UsbHostInterface* interface) {
    // Claimed at the first request that needs it and held until the client closes the driver: usbfs
    // refuses requests to an interface a kernel driver (btusb) holds, and a release after every
    // request would hand it back to that driver between two requests of one operation. A device the
    // application never sends a request stays with its kernel drivers.
    return interface && (interface->isOpen(this) || interface->open(this, kIOServiceSeize));
}

// Closes the interfaces but keeps the pointers, so the next client's requests can open them again
// without a new probe. It runs from both handleClose and stop, so it may meet an interface that is
// not open.
void ZyrCorp_ZyrUSBDriver::ReleaseInterfaces() {
    if (!device) return;
    if (device->fpInterface0) device->fpInterface0->close(this);
    if (device->fpInterface) device->fpInterface->close(this);
}

// Works in an order where each step needs the one before: open the device, read descriptors, apply
// the headset rule, set the configuration, collect interfaces, read the DFU limits, find pipes.
// Failures leave through fail, which is final, or failForNow, which may ask for another try. On
// success the device is closed again but the record keeps its reference to it, and the base class
// result is returned.
Service* ZyrCorp_ZyrUSBDriver::probe(Service* provider, std::int32_t* score) {
    LogEntering("probe");
    Service* result = Service::probe(provider, score);

    // A later try starts from a new record, so nothing found by an earlier one is carried over.
    // The nothrow form turns lack of memory into a null that is tested below.
    device.reset(new (std::nothrow) DeviceRecord());
    if (!device) {
        IOLog("ZyrUSBDriver :: probe(): device is null.. return NULL\n");
        stop(provider);
        return nullptr;
    }

    bool deviceOpen = false;
    // Captures deviceOpen by reference, so the same exit serves failures before and after the open
    // and closes the device only if this probe opened it.
    auto fail = [&]() -> Service* {
        if (deviceOpen) device->fpDevice->close(this);
        stop(provider);
        return nullptr;
    };
    // A device that answers a first request late, or is held a moment by another client, is probed
    // again a few times before it is given up; one that left is not.
    auto failForNow = [&]() -> Service* {
        // An inactive provider has been unplugged, so another try would have nothing to talk to.
        if (provider->isInactive()) return fail();
        const std::string path = provider->getPath().value_or("a device");
        // Filled in by probeAgainLater, and printed just on the branch where another try was
        // granted.
        std::uint32_t delayMs = 0;
        if (probeAgainLater(&delayMs))
            IOLogAt(LogLevel::Notice,
                    "ZyrUSBDriver :: probe(): try %d of %d failed, trying again in %u ms: %s\n", probeTry(),
                    kProbeTries, delayMs, path.c_str());
        else
            IOLogAt(
                LogLevel::Error,
                "ZyrUSBDriver :: probe(): try %d of %d failed, the device is given up until it is plugged "
                "in again: %s\n",
                probeTry(), kProbeTries, path.c_str());
        // The current try ends completely even when another one follows: the device is closed and
        // stop has run.
        return fail();
    };

    // A provider that is not a USB device gives null here. That cannot change with time, so it
    // takes the final exit.
    device->fpDevice = OSDynamicCastRetained<UsbHostDevice>(provider);
    if (!device->fpDevice) {
        IOLog("ZyrUSBDriver :: probe(): fpDevice is null.. return NULL\n");
        return fail();
    }
    if (!device->fpDevice->open(this, kIOServiceSeize)) {
        IOLog("ZyrUSBDriver :: probe(): open device failed...\n");
        return failForNow();
    }
    // From here on fail must close the device again.
    deviceOpen = true;
    IOLog("ZyrUSBDriver :: probe(): open device good!\n");

    const StandardUSB::DeviceDescriptor* deviceDescriptor = device->fpDevice->getDeviceDescriptor();
    if (!deviceDescriptor) {
        IOLog("ZyrUSBDriver :: probe(): deviceDescriptor is null.. return NULL\n");
        return fail();
    }
    device->PID = deviceDescriptor->idProduct;
    device->VID = deviceDescriptor->idVendor;
    IOLog("ZyrUSBDriver :: probe(): VID = %4x, PID = %1x\n", device->VID, device->PID);

    // Without this test the request for configuration 0 below would ask for one the device does
    // not have.
    if (deviceDescriptor->bNumConfigurations == 0) {
        IOLog("ZyrUSBDriver :: probe(): device has no configurations!\n");
        return fail();
    }
    const StandardUSB::ConfigurationDescriptor* configDescriptor =
        device->fpDevice->getConfigurationDescriptor(0);
    if (!configDescriptor) {
        IOLog("ZyrUSBDriver :: probe(): couldn't get configuration descriptor\n");
        // Another try is worth making only if the request went unanswered. Otherwise the same
        // question would bring the same result.
        return device->fpDevice->configurationDescriptorUnanswered(0) ? failForNow() : fail();
    }
    // Whoever matched it to the driver, a device that is not a headset is sent nothing: the PC's own
    // Bluetooth adapter shares a headset's ids and its HCI and DFU interfaces.
    const HeadsetLayout layout = LayoutOf(*deviceDescriptor, configDescriptor);
    if (layout == HeadsetLayout::NotAHeadset) {
        IOLogAt(LogLevel::Info, "ZyrUSBDriver :: probe(): %04x:%04x is not a headset, left to its drivers\n",
                device->VID, device->PID);
        return fail();
    }
    device->dfuMode = layout == HeadsetLayout::DfuMode;
    // A failure is kept in configured and does not end the probe here, since the interfaces may be
    // present all the same. If they turn out to be missing, this result decides between another
    // try and giving up.
    const IOReturn configured =
        device->fpDevice->setConfiguration(this, configDescriptor->bConfigurationValue, true);
    if (configured != kIOReturnSuccess) IOLog("ZyrUSBDriver :: probe(): unable to set configuration\n");

    // The interfaces of a configured device appear as its children in the service plane, possibly
    // next to other kinds of child, which the cast below filters out.
    auto iterator = device->fpDevice->getChildIterator(gIOServicePlane);
    if (!iterator) {
        IOLog("ZyrUSBDriver :: probe(): create iterator failed...\n");
        return fail();
    }
    while (Service* child = iterator->getNextObject()) {
        auto interface = OSDynamicCastRetained<UsbHostInterface>(child);
        if (!interface) continue;
        const StandardUSB::InterfaceDescriptor* descriptor = interface->getInterfaceDescriptor();
        if (!descriptor) continue;
        const InterfaceRole role = RoleOf(descriptor);
        // A DFU-mode interface replaces whatever was chosen before, a run-time one fills an empty
        // place only, and the first HCI interface wins. With two HCI interfaces, 0 and 1, and a
        // run-time DFU interface 2, fpInterface0 becomes 0, fpInterface becomes 2, and interface 1
        // is passed over.
        if (role == InterfaceRole::DfuMode) {
            device->fpInterface = interface;
        } else if (role == InterfaceRole::DfuRunTime && !device->fpInterface) {
            device->fpInterface = interface;
        } else if (role == InterfaceRole::Hci && !device->fpInterface0) {
            device->fpInterface0 = interface;
        } else {
            continue;
        }
        IOLog("ZyrUSBDriver :: probe(): Interface found... fpInterface = %8x\n",
              descriptor->bInterfaceNumber);
    }
    iterator.reset();

    const StandardUSB::InterfaceDescriptor* dfuDescriptor =
        device->fpInterface ? device->fpInterface->getInterfaceDescriptor() : nullptr;
    // The DFU interface is needed in both modes, the HCI interface only outside DFU mode.
    if (!dfuDescriptor || (!device->dfuMode && !device->fpInterface0)) {
        IOLog("ZyrUSBDriver :: probe(): Interfaces not found...\n");
        // An unconfigured device shows no interfaces: the configuration may be set on a later try.
        return MayPass(configured) ? failForNow() : fail();
    }
    device->dfuInterfaceNumber = dfuDescriptor->bInterfaceNumber;
    // DFU 1.0 chips end their functional descriptor after wTransferSize (7 bytes), DFU 1.1 ones
    // add bcdDFUVersion (9).
    if (const auto* functional = StandardUSB::getNextAssociatedDescriptorWithType(
            device->fpInterface->getConfigurationDescriptor(), dfuDescriptor, nullptr,
            kDescriptorTypeDfuFunctional);
        functional && functional->bLength >= 7) {
        // After the length and type bytes come bmAttributes at offset 2, wDetachTimeOut at 3 and
        // wTransferSize at 5, so these reads need the seven bytes tested above. The 16-bit fields
        // lie at odd offsets and are therefore read as bytes: 0xFF 0x03 at offset 5 gives a
        // transfer size of 1023.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(functional);
        device->dfuAttributes = bytes[2];
        device->detachTimeoutMs = Le16(bytes + 3);
        device->transferSize = Le16(bytes + 5);
        // A manifestation tolerant chip still answers on the bus after it has programmed its
        // firmware; one without this bit waits for a reset.
        device->manifestationTolerant = (device->dfuAttributes & kDfuManifestationTolerant) != 0;
    }

    if (device->dfuMode) {
        // DFU mode: the boot loader has no HCI interface, so no pipes and no input buffer.
        device->fpDevice->close(this);
        return result;
    }

    // The interfaces are not opened here: opening one claims it from its kernel driver (btusb), and
    // the pipes are found from the descriptors alone.
    if (!FindPipe(0, 1, StandardUSB::kEndpointTypeInterrupt, StandardUSB::kEndpointDirectionIn)) {
        IOLog("ZyrUSBDriver :: probe(): unable to find intInPipe\n");
        return fail();
    }
    IOLog("ZyrUSBDriver :: probe(): found intInPipe!\n");
    // The first argument is the slot in the record, and the 1 after it picks the HCI interface.
    // HCI over USB carries events on the interrupt pipe and ACL data on the two bulk pipes.
    if (!FindPipe(1, 1, StandardUSB::kEndpointTypeBulk, StandardUSB::kEndpointDirectionIn)) {
        IOLog("ZyrUSBDriver :: probe(): unable to find bulkInPipe\n");
        return fail();
    }
    IOLog("ZyrUSBDriver :: probe(): found bulkInPipe!\n");
    if (!FindPipe(2, 1, StandardUSB::kEndpointTypeBulk, StandardUSB::kEndpointDirectionOut)) {
        IOLog("ZyrUSBDriver :: probe(): unable to find bulkOutPipe\n");
        return fail();
    }
    IOLog("ZyrUSBDriver :: probe(): found bulkOutPipe!\n");

    device->inBuffer = BufferMemoryDescriptor::withCapacity(kInputBufferSize, kIODirectionIn);
    if (!device->inBuffer) {
        IOLog("ZyrUSBDriver :: probe(): failed to allocate input buffer\n");
        return fail();
    }
    device->inBuffer->setLength(kInputBufferSize);
    IOLog("ZyrUSBDriver :: probe(): input buffer allocated!\n");

    // Set after the last check has passed, so a device that this probe refuses does not get the
    // property from it.
    device->fpDevice->setProperty("ClassicMustNotSeize", true);

    IOLog("ZyrUSBDriver :: probe(): Close all after ReadPSKeys!\n");
    // Requests that need the device open it again for themselves and close it when done.
    device->fpDevice->close(this);
    return result;
}

// Takes the first endpoint of the chosen interface that has the wanted type and direction, and
// stores its pipe. Slot 0 is interrupt in, 1 bulk in and 2 bulk out. Any other slot stores nothing
// but still returns true, so a new slot needs its own case in the switch.
bool ZyrCorp_ZyrUSBDriver::FindPipe(std::uint8_t slot, std::uint8_t interfaceSelector, std::uint8_t type,
                                    std::uint8_t direction) {
    LogEntering("FindPipe");
    // Both interfaces are required although just one is searched, so this cannot serve a device in
    // DFU mode that has no HCI interface.
    if (!device || !device->fpInterface || !device->fpInterface0) {
        IOLog("ZyrUSBDriver :: FindPipe(): fpInterface or fpInterface0 is null.. return false\n");
        IOLog("ZyrUSBDriver :: FindPipe(): no matching endpoint found\n");
        return false;
    }
    // Zero picks the DFU interface, anything else the HCI one. The pointer is borrowed; the record
    // keeps the interface alive.
    UsbHostInterface* interface = interfaceSelector ? device->fpInterface0.get() : device->fpInterface.get();
    const StandardUSB::ConfigurationDescriptor* configDesc = interface->getConfigurationDescriptor();
    const StandardUSB::InterfaceDescriptor* ifaceDesc = interface->getInterfaceDescriptor();
    if (!configDesc || !ifaceDesc) {
        IOLog("ZyrUSBDriver :: FindPipe(): configDesc = %p, ifaceDesc = %p\n",
              static_cast<const void*>(configDesc), static_cast<const void*>(ifaceDesc));
        return false;
    }
    const StandardUSB::EndpointDescriptor* endpoint = nullptr;
    // Each call continues after the endpoint passed in, and null starts at the first. The loop
    // ends either at a match or with endpoint null, which is how the test below tells the two
    // apart.
    while ((endpoint = StandardUSB::getNextEndpointDescriptor(configDesc, ifaceDesc, endpoint))) {
        const std::uint8_t epDirection = StandardUSB::getEndpointDirection(endpoint);
        const std::uint8_t epType = StandardUSB::getEndpointType(endpoint);
        IOLog("ZyrUSBDriver :: FindPipe(): endpoint found: epDirection = %d, epType = %d\n", epDirection,
              epType);
        if (epDirection == direction && epType == type) break;
    }
    if (!endpoint) {
        IOLog("ZyrUSBDriver :: FindPipe(): no matching endpoint found\n");
        return false;
    }
    auto pipe = interface->copyPipe(StandardUSB::getEndpointAddress(endpoint));
    if (!pipe) {
        IOLog("ZyrUSBDriver :: FindPipe(): copyPipe failed\n");
        return false;
    }
    switch (slot) {
        case 0:
            device->intInPipe = pipe;
            break;
        case 1:
            device->bulkInPipe = pipe;
            break;
        case 2:
            device->bulkOutPipe = pipe;
            break;
        default:
            break;
    }
    IOLog("ZyrUSBDriver :: FindPipe(): return true\n");
    return true;
}

// Relies on the record that probe filled and allocates what requests need later. The device and
// its descriptor are tested before Service::start, so a refusal there leaves the base class
// unstarted.
bool ZyrCorp_ZyrUSBDriver::start(Service* provider) {
    LogEntering("start");
    if (!device) {
        IOLog("ZyrUSBDriver :: start(): device is null.. return false\n");
        return false;
    }
    if (!device->fpDevice) {
        IOLog("ZyrUSBDriver :: start(): fpDevice is null.. return false\n");
        return false;
    }
    const StandardUSB::DeviceDescriptor* deviceDescriptor = device->fpDevice->getDeviceDescriptor();
    if (!deviceDescriptor) {
        IOLog("ZyrUSBDriver :: start(): deviceDescriptor is null.. return false\n");
        return false;
    }
    if (!Service::start(provider)) return false;
    device->PID = deviceDescriptor->idProduct;
    device->VID = deviceDescriptor->idVendor;

    // The trailing parentheses zero the buffer. Its size is the bound that RequestDFUWrite checks
    // before copying a block into it.
    device->buffer.reset(new (std::nothrow) std::uint8_t[DFU_XFER_SIZE]());
    if (!device->buffer) {
        IOLog("ZyrUSBDriver :: start(): buffer is null.. return false\n");
        return false;
    }
    // This is the driver's private copy of the client's block, separate from fClientShared, the
    // memory the client maps. Requests read and write this copy.
    device->shared.reset(new (std::nothrow) ClientSharedBlock());
    if (!device->shared) {
        IOLog("ZyrUSBDriver :: start(): client shared memory is null.. return false\n");
        return false;
    }

    // Goes into getPath as the size of the field and comes back as the length of the path, which
    // RequestIsEntryPathEquals later compares.
    device->path_len = static_cast<std::int32_t>(kDevicePathSize);
    device->path.reset(new (std::nothrow) char[kDevicePathSize]());
    if (!device->path) {
        IOLog("ZyrUSBDriver :: start(): path is null.. return false\n");
        return false;
    }
    if (!device->fpDevice->getPath(device->path.get(), &device->path_len, gIOServicePlane)) {
        // A path longer than the field is kept as no path at all: a cut one could equal another's.
        device->path[0] = '\0';
        // A length of zero makes RequestIsEntryPathEquals answer with an error instead of
        // comparing. The driver still starts, because the other requests do not need the path.
        device->path_len = 0;
        IOLog("ZyrUSBDriver :: start(): device path does not fit in %d bytes\n",
              static_cast<int>(kDevicePathSize));
    }
    IOLog("ZyrUSBDriver :: start(): device->path = %s\n", device->path.get());
    IOLog("ZyrUSBDriver :: start(): device->path_len = %d\n", device->path_len);

    // Published only now that the block and the path exist: a client cannot reach a half-made driver.
    registerService();
    return true;
}

// Accepts the call and does nothing with its arguments, as do the next two methods. Requests
// travel through StructIStructO.
IOReturn ZyrCorp_ZyrUSBDriver::ScalarIStructI(int, MySampleStruct*, std::uint32_t) {
    return kIOReturnSuccess;
}

// outStruct and outStructSize keep whatever the caller put there.
IOReturn ZyrCorp_ZyrUSBDriver::ScalarIStructO(int, int, MySampleStruct*, std::uint32_t*) {
    return kIOReturnSuccess;
}

IOReturn ZyrCorp_ZyrUSBDriver::ScalarIScalarO(int, int, int*) { return kIOReturnSuccess; }

IOReturn ZyrCorp_ZyrUSBDriver::StructIStructO(MySampleStruct* inStruct, MySampleStruct* outStruct,
                                              std::uint32_t inStructSize, std::uint32_t* outStructSize) {
    return ProcessUserLevelRequest(inStruct, outStruct, inStructSize, outStructSize);
}

// Returns its own reference, taken under the lock. A request that holds it can finish its copies
// even if handleClose drops the record's reference meanwhile.
std::shared_ptr<BufferMemoryDescriptor> ZyrCorp_ZyrUSBDriver::GetClientSharedMemoryPointer() {
    std::lock_guard guard(clientSharedMutex_);
    return device ? device->fClientShared : nullptr;
}

// The base class decides first, so a refused open leaves the current block alone. If no block can
// be allocated the open still succeeds, but requests then answer with an error status, because
// ProcessUserLevelRequest finds no block. The allocation is made before the lock is taken, which
// keeps the locked part short.
bool ZyrCorp_ZyrUSBDriver::handleOpen(Service* forClient, IOOptionBits options, void* arg) {
    if (!Service::handleOpen(forClient, options, arg)) return false;
    auto block = BufferMemoryDescriptor::withOptions(kIOMemoryKernelUserShared | kIODirectionInOut,
                                                     kClientSharedBlockSize, 1);
    if (!block) IOLog("ZyrUSBDriver :: handleOpen(): client shared memory is null\n");
    std::lock_guard guard(clientSharedMutex_);
    if (device) device->fClientShared = std::move(block);
    return true;
}

// Gives up the block and the interfaces first and tells the base class last. The inner braces end
// the lock before the interfaces are closed.
void ZyrCorp_ZyrUSBDriver::handleClose(Service* forClient, IOOptionBits options) {
    {
        // The client keeps its mapping; the driver lets go of the memory, and the next open gets new.
        std::lock_guard guard(clientSharedMutex_);
        if (device) device->fClientShared.reset();
    }
    // With its last client gone, the driver hands the interfaces back to their kernel drivers.
    ReleaseInterfaces();
    Service::handleClose(forClient, options);
}

// The caller must have checked that the block is exactly sizeof(ClientSharedBlock) long and that
// the private copy exists. Reading the mapping directly would let a size change between its check
// and its use.
void ZyrCorp_ZyrUSBDriver::TakeClientBlock(BufferMemoryDescriptor& block) {
    // The client may write its mapping at any moment: every field a request uses comes from this copy.
    std::memcpy(device->shared.get(), block.getBytesNoCopy(), sizeof(ClientSharedBlock));
}

// Writes back just the fields that belong to the request's answer, so the rest of the client's
// mapping stays untouched.
void ZyrCorp_ZyrUSBDriver::ReturnAnswer(std::uint16_t request, IOReturn rc,
                                        BufferMemoryDescriptor& block) const {
    auto* out = static_cast<std::uint8_t*>(block.getBytesNoCopy());
    const auto* answer = reinterpret_cast<const std::uint8_t*>(device->shared.get());
    // One offset serves both sides, since the mapping and the private copy have the same layout.
    auto copy = [&](std::size_t offset, std::size_t size) {
        std::memcpy(out + offset, answer + offset, size);
    };
    switch (request) {
        // One copy covers psData and the 16-bit field behind it, so those two must stay next to
        // each other in ClientSharedBlock.
        case kRequestPSRead:
            // A read that failed leaves the words as they were.
            if (rc == kIOReturnSuccess)
                copy(offsetof(ClientSharedBlock, psData),
                     sizeof(ClientSharedBlock::psData) + sizeof(std::uint16_t));
            break;
        // Copied whatever the result. RequestGetProductString clears the field before it asks the
        // device, so a failed read returns empty text; a failure earlier than that returns the
        // client's own bytes.
        case kRequestGetProductString:
            copy(offsetof(ClientSharedBlock, string), kSharedStringSize);
            break;
        // The six bytes are bStatus (1), bwPollTimeout (3), bState (1) and iString (1). They must
        // stay in this order without gaps in ClientSharedBlock.
        case kRequestGetDFUStatus:
            if (rc == kIOReturnSuccess) copy(offsetof(ClientSharedBlock, bStatus), 6);
            break;
        case kRequestDFUWrite:
            // The chip's last answer to a final request that failed (the client's own bytes otherwise).
            copy(offsetof(ClientSharedBlock, bStatus), 6);
            break;
        default:
            break;  // the other requests answer in the record only
    }
}

// Results travel on two levels. The return value says whether the call worked, and
// outStruct->status says how the request ended, so a request that fails normally still returns
// kIOReturnSuccess with a full record. The call itself fails for null arguments and for a DFU
// block larger than DFU_XFER_SIZE.
IOReturn ZyrCorp_ZyrUSBDriver::ProcessUserLevelRequest(MySampleStruct* inStruct, MySampleStruct* outStruct,
                                                       std::uint32_t, std::uint32_t* outStructSize) {
    LogEntering("ProcessUserLevelRequest");
    if (!inStruct || !outStruct || !outStructSize) {
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): inStruct, outStruct or outStructSize is null.. "
            "return "
            "kIOReturnError\n");
        return kIOReturnError;
    }
    // Read before outStruct is written, so both pointers may refer to the same record.
    const std::uint16_t request = inStruct->request;
    outStruct->request = request;
    outStruct->status = 0;

    const std::shared_ptr<BufferMemoryDescriptor> block = GetClientSharedMemoryPointer();
    // The length must match exactly because TakeClientBlock and ReturnAnswer copy by the layout of
    // ClientSharedBlock and do not check bounds themselves.
    if (!device || !device->shared || !block || block->getLength() != sizeof(ClientSharedBlock)) {
        IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): fpDevice is null.. return kIOReturnError(0x2bc)\n");
        // StatusOf gives the small code that fits the 16-bit field. According to the log texts
        // kIOReturnError becomes 0x2bc, which is 700.
        outStruct->status = static_cast<std::int16_t>(StatusOf(kIOReturnError));
    } else {
        TakeClientBlock(*block);
        if (const char* name = RequestName(request))
            IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): REQUEST = %s\n", name);
        else
            IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): REQUEST = %u\n", request);
        IOReturn rc = kIOReturnSuccess;
        switch (request) {
            case kRequestStartReconfiguring:
                rc = RequestStartReconfiguring();
                break;
            case kRequestDFUWrite: {
                // Set for an oversized block. The early return then skips ReturnAnswer and leaves
                // outStructSize as it was.
                bool failCall = false;
                rc = RequestDFUWrite(&failCall);
                if (failCall) return kIOReturnError;
                break;
            }
            case kRequestStartVerifying:
                rc = RequestStartVerifying();
                break;
            case kRequestIsEntryPathEquals:
                rc = RequestIsEntryPathEquals();
                break;
            case kRequestIsInDFUMode:
                rc = RequestIsInDFUMode();
                break;
            case kRequestPSRead:
                rc = RequestPSRead();
                break;
            // These three share one handler, which is told the request number.
            case kRequestPSWrite:
            case kRequestPSClear:
            case kRequestWarmReset:
                rc = RequestForwardHciCommand(request);
                break;
            case kRequestGetProductString:
                rc = RequestGetProductString();
                break;
            case kRequestGetDFUStatus:
                rc = RequestGetDFUStatus();
                break;
            default:
                break;  // unknown requests are answered, and nothing is done
        }
        // Called for failed requests too, because some of them return fields even then; the choice
        // is made there from rc.
        ReturnAnswer(request, rc, *block);
        IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): return %4x\n", rc);
        outStruct->status = static_cast<std::int16_t>(StatusOf(rc));
    }
    IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): REQUEST DONE\n");
    *outStructSize = sizeof(MySampleStruct);
    return kIOReturnSuccess;
}

// Needs the DFU interface, but not the device itself: if opening the device fails, the switch is
// tried anyway. The interface stays held afterwards, while the device is closed if this call
// opened it.
IOReturn ZyrCorp_ZyrUSBDriver::RequestStartReconfiguring() {
    if (!device->fpInterface) {
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): fpInterface is null.. return "
            "kIOReturnError(0x2bc)\n");
        return kIOReturnError;
    }
    if (!HoldInterface(device->fpInterface.get())) {
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): open interface bad.. return kIOReturnError(0x2bc)\n");
        return kIOReturnError;
    }
    const bool deviceOpen = device->fpDevice && device->fpDevice->open(this, kIOServiceSeize);
    if (!deviceOpen)
        IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): open device bad, run SwitchDeviceToDFU anyway\n");
    const IOReturn rc = SwitchDeviceToDFU();
    if (deviceOpen) device->fpDevice->close(this);
    return rc;
}

// The common first step of RequestDFUWrite and RequestGetDFUStatus. It makes sure that the
// interface and the transfer buffer exist and that the interface is claimed, and leaves it claimed
// for the next request.
IOReturn ZyrCorp_ZyrUSBDriver::SeizeDfuInterface() {
    if (!device->fpInterface || !device->buffer) {
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): fpInterface or buffer is null.. return "
            "kIOReturnError(0x2bc)\n");
        return kIOReturnError;
    }
    if (!HoldInterface(device->fpInterface.get())) {
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): open interface bad.. return kIOReturnError(0x2bc)\n");
        return kIOReturnError;
    }
    return kIOReturnSuccess;
}

// Sends one block of the firmware image, with size and block number taken from the private copy.
// The two size limits fail differently: exceeding DFU_XFER_SIZE fails the whole call through
// failCall, while exceeding the chip's own limit comes back as a status.
IOReturn ZyrCorp_ZyrUSBDriver::RequestDFUWrite(bool* failCall) {
    if (const IOReturn seized = SeizeDfuInterface(); seized != kIOReturnSuccess) return seized;
    const std::uint16_t size = device->shared->size;
    const std::uint16_t block = device->shared->block;
    // Keeps the copy below within device->buffer, which is DFU_XFER_SIZE bytes long. A size equal
    // to the limit is accepted.
    if (size > DFU_XFER_SIZE) {
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): device->fClientShared > DFU_XFER_SIZE.. return "
            "kIOReturnError(0x2bc).\n");
        *failCall = true;
        return kIOReturnError;
    }
    // Zero means that no limit is known, and the check is skipped. With a limit of 1023, a block
    // of 1023 bytes passes and one of 1024 is refused.
    if (device->transferSize != 0 && size > device->transferSize) {
        // The chip takes no more than its wTransferSize in one request; more would stall it and
        // end the download.
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): block of %u bytes exceeds wTransferSize %u.. return "
            "kIOReturnBadArgument(0x2c2)\n",
            size, device->transferSize);
        return kIOReturnBadArgument;
    }
    IOReturn rc;
    // In DFU a download of length zero tells the chip that the image is complete. It carries no
    // data, so the buffer is not used.
    if (size == 0) {
        IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): Wtite final block ...\n");
        rc = DFUDownload(nullptr, 0, block);
    } else {
        // Clearing the whole buffer first keeps bytes of an earlier, longer block from staying
        // behind a shorter one.
        std::memset(device->buffer.get(), 0, DFU_XFER_SIZE);
        std::memcpy(device->buffer.get(), device->shared->data, size);
        rc = DFUDownload(device->buffer.get(), size, block);
    }
    return rc;
}

// Resets the device on the bus, even if opening it was refused. The close is paired with an open
// made by this call, so a failed open is not followed by a close.
IOReturn ZyrCorp_ZyrUSBDriver::RequestStartVerifying() {
    if (!device->fpDevice) {
        IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): fpDevice is null.. return kIOReturnError(0x2bc)\n");
        return kIOReturnError;
    }
    const bool opened = device->fpDevice->open(this, kIOServiceSeize);
    const IOReturn rc = device->fpDevice->reset();
    if (opened) device->fpDevice->close(this);
    return rc;
}

// Lets an application find out whether this driver instance belongs to the device path it has in
// mind. Having no stored path gives kIOReturnError, while a different path gives kIOReturnInvalid,
// so the two can be told apart.
IOReturn ZyrCorp_ZyrUSBDriver::RequestIsEntryPathEquals() {
    if (!device->path || device->path_len <= 0) {
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): device->path or device->fClientShared->string is "
            "null.. "
            "return kIOReturnError(0x2bc)\n");
        return kIOReturnError;
    }
    // Bounded by the field: the application's text may lack its terminator.
    const char* wanted = device->shared->string;
    // Equals kSharedStringSize when the field holds no terminator, and the comparison below
    // rejects that value.
    const std::size_t wantedLength = strnlen(wanted, kSharedStringSize);
    IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): device->path = %s\n", device->path.get());
    IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): device->fClientShared->string = %.*s\n",
          static_cast<int>(wantedLength), wanted);
    // The cast is made after path_len was found to be above zero, so a negative length cannot turn
    // into a huge one.
    const auto pathLength = static_cast<std::size_t>(device->path_len);
    // The lengths are compared before the bytes, so a path that merely begins like the other does
    // not match: /usb/1 is not /usb/10. It also keeps memcmp within both texts.
    if (wantedLength < kSharedStringSize && wantedLength == pathLength &&
        std::memcmp(wanted, device->path.get(), pathLength) == 0)
        return kIOReturnSuccess;
    IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): path is invalid.. return kIOReturnInvalid(0x1)\n");
    return kIOReturnInvalid;
}

// Answers from what probe found out and sends nothing to the device. kIOReturnInvalid here simply
// means no.
IOReturn ZyrCorp_ZyrUSBDriver::RequestIsInDFUMode() {
    if (device->dfuMode) return kIOReturnSuccess;
    IOLog(
        "ZyrUSBDriver :: ProcessUserLevelRequest(): device not in DFU mode. return kIOReturnInvalid(0x1)\n");
    return kIOReturnInvalid;
}

// Reads the product string in US English, converts it and stores as much as fits into the size the
// application gave. A longer text is shortened, which does not count as an error.
IOReturn ZyrCorp_ZyrUSBDriver::RequestGetProductString() {
    if (!device->fpDevice) {
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): fpDevice or device->fClientShared->string is null.. "
            "return kIOReturnError(0x2bc)\n");
        return kIOReturnError;
    }
    const StandardUSB::DeviceDescriptor* deviceDescriptor = device->fpDevice->getDeviceDescriptor();
    if (!deviceDescriptor) {
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): deviceDescriptor is null.. return "
            "kIOReturnError(0x2bc)\n");
        return kIOReturnError;
    }
    // What the application asks for never reaches past the field, and the text always ends in a NUL.
    const std::size_t capacity = std::min<std::size_t>(device->shared->size, kSharedStringSize);
    // Clearing the field supplies the terminator for the text copied in later, and makes the
    // failures below return an empty string.
    std::memset(device->shared->string, 0, kSharedStringSize);
    const auto descriptor =
        device->fpDevice->getStringDescriptor(deviceDescriptor->iProduct, kLanguageIDEnglishUS);
    if (!descriptor) {
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): desc is null.. return kIOReturnBadArgument(0x2c2)\n");
        return kIOReturnBadArgument;
    }
    // The first two bytes of a string descriptor are its length and type, so two bytes or fewer
    // hold no text. Both the received size and the length the device states are tested.
    if (descriptor->size() <= 2 || (*descriptor)[0] <= 2) {
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): descriptor size is bad.. return "
            "kIOReturnBadArgument(0x2c2)\n");
        return kIOReturnBadArgument;
    }
    const std::string text = StringDescriptorText(descriptor->data(), descriptor->size());
    // One byte is kept for the terminator: with capacity 16 a text of 20 bytes is cut to 15.
    // Capacity 0 is handled apart because capacity - 1 would wrap around to a huge unsigned value.
    std::size_t length = capacity == 0 ? 0 : std::min(text.size(), capacity - 1);
    // text[length] is the first byte left out. While it is a UTF-8 continuation byte the cut lies
    // inside a character, so it moves back. For the bytes 61 C3 A9 and capacity 3, length starts
    // at 2, A9 is a continuation byte, and length becomes 1, which keeps just the first letter. A
    // text that fits whole skips the loop.
    while (length > 0 && length < text.size() && (static_cast<std::uint8_t>(text[length]) & 0xC0) == 0x80)
        --length;  // never half a character
    // length is at most kSharedStringSize - 1, so the last byte of the field keeps its zero.
    std::memcpy(device->shared->string, text.data(), length);
    IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): product string = %.*s\n", static_cast<int>(length),
          text.data());
    return kIOReturnSuccess;
}

// GetDeviceStatus leaves the chip's answer in the device record. On success it is moved into the
// private copy, from where ReturnAnswer passes it to the client; on failure the client's fields
// stay as they were.
IOReturn ZyrCorp_ZyrUSBDriver::RequestGetDFUStatus() {
    if (const IOReturn seized = SeizeDfuInterface(); seized != kIOReturnSuccess) return seized;
    const IOReturn rc = GetDeviceStatus();
    if (rc == kIOReturnSuccess) {
        device->shared->bStatus = device->status;
        // DFU sends the poll timeout as three bytes, so it is copied as bytes and the application
        // puts the number together.
        std::memcpy(device->shared->bwPollTimeout, device->bwPollTimeout, sizeof device->bwPollTimeout);
        device->shared->bState = device->state;
        device->shared->iString = device->iString;
    }
    return rc;
}

}  // namespace zyr
