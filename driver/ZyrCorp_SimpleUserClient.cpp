/*
 * Carries a client's numbered calls to the USB driver. externalMethod picks an entry of sMethods
 * by selector; its static handler unpacks the arguments and calls either a method of this client
 * or, for ScalarIScalarO, the driver itself. The client's own data calls need an attached provider
 * that this client has open, and they swap the record's bytes for a client of the other byte
 * order. Opening comes before the data calls and before clientMemoryForType; closing happens on
 * request, in clientClose and in didTerminate.
 */
#include "driver/ZyrCorp_SimpleUserClient.h"

#include <cstring>
#include "driver/ZyrCorp_ZyrUSBDriver.h"

#include "platform/kernel/KernelLog.h"

namespace zyr {

using namespace platform::kernel;

namespace {

// 0x0102 becomes 0x0201. The shift is done in int, and the cast drops the bits above 16.
std::uint16_t Swap16(std::uint16_t value) { return static_cast<std::uint16_t>((value << 8) | (value >> 8)); }

// A client of the other byte order sends and receives the record's two fields swapped.
void SwapRecord(MySampleStruct& record) {
    record.request = Swap16(record.request);
    // Swapped as unsigned so that the right shift brings in no sign bits: -2 is 0xFFFE, which
    // becomes 0xFEFF, or -257.
    record.status = static_cast<std::int16_t>(Swap16(static_cast<std::uint16_t>(record.status)));
}

}  // namespace

// An entry's position is its selector, so the order is part of the interface with clients. After
// the handler come the scalar input count, structure input size, scalar output count and structure
// output size. The handlers index and copy their arguments without a test of their own, so these
// numbers must cover what each one reads and writes.
const ExternalMethodDispatch ZyrCorp_SimpleUserClient::sMethods[kNumberOfMethods] = {
    {&ZyrCorp_SimpleUserClient::sOpenUserClient, 0, 0, 0, 0},
    {&ZyrCorp_SimpleUserClient::sCloseUserClient, 0, 0, 0, 0},
    {&ZyrCorp_SimpleUserClient::sScalarIStructI, 1, sizeof(MySampleStruct), 0, 0},
    {&ZyrCorp_SimpleUserClient::sScalarIStructO, 2, 0, 0, sizeof(MySampleStruct)},
    {&ZyrCorp_SimpleUserClient::sScalarIScalarO, 2, 0, 1, 0},
    {&ZyrCorp_SimpleUserClient::sStructIStructO, 0, sizeof(MySampleStruct), 0, sizeof(MySampleStruct)},
    {nullptr, 0, 0, 0, 0},
};

ZyrCorp_SimpleUserClient::ZyrCorp_SimpleUserClient() : UserClient({kUserClientClassName}) {}

ZyrCorp_SimpleUserClient::~ZyrCorp_SimpleUserClient() = default;

void ZyrCorp_SimpleUserClient::Log(const char* operation) const {
    IOLog("%s[%p]::%s()\n", getName().c_str(), static_cast<const void*>(this), operation);
}

// fProvider alone is not enough: it stays set after termination, when the client is inactive.
bool ZyrCorp_SimpleUserClient::Attached() const { return fProvider != nullptr && !isInactive(); }

IOReturn ZyrCorp_SimpleUserClient::externalMethod(std::uint32_t selector, ExternalMethodArguments* arguments,
                                                  const ExternalMethodDispatch* dispatch, Service* target,
                                                  void* reference) {
    IOLog("%s[%p]::%s(%d, %p, %p, %p, %p)\n", getName().c_str(), static_cast<const void*>(this),
          "externalMethod", static_cast<int>(selector), static_cast<const void*>(arguments),
          static_cast<const void*>(dispatch), static_cast<const void*>(target), reference);
    // A selector inside the table overrides the dispatch passed in; one beyond it goes to the base
    // class with the caller's dispatch and target unchanged.
    if (selector < kNumberOfMethods) {
        dispatch = &sMethods[selector];
        // The target must be of the type that the handler casts to, since static_cast checks
        // nothing: sScalarIScalarO expects the driver, the others this client. A target given by
        // the caller is kept.
        if (!target) target = selector == kSelectorScalarIScalarO ? static_cast<Service*>(fProvider) : this;
    }
    return UserClient::externalMethod(selector, arguments, dispatch, target, reference);
}

IOReturn ZyrCorp_SimpleUserClient::sOpenUserClient(Service* target, void*, ExternalMethodArguments*) {
    auto* client = static_cast<ZyrCorp_SimpleUserClient*>(target);
    return client ? client->openUserClient() : kIOReturnError;
}

IOReturn ZyrCorp_SimpleUserClient::sCloseUserClient(Service* target, void*, ExternalMethodArguments*) {
    auto* client = static_cast<ZyrCorp_SimpleUserClient*>(target);
    return client ? client->closeUserClient() : kIOReturnError;
}

IOReturn ZyrCorp_SimpleUserClient::sScalarIStructI(Service* target, void*,
                                                   ExternalMethodArguments* arguments) {
    auto* client = static_cast<ZyrCorp_SimpleUserClient*>(target);
    if (!client) return kIOReturnError;
    // The handler works on a copy because ScalarIStructI may swap the record in place; the
    // caller's input stays as it was sent.
    MySampleStruct record{};
    std::memcpy(&record, arguments->structureInput, sizeof record);
    return client->ScalarIStructI(static_cast<int>(arguments->scalarInput[0]), &record,
                                  arguments->structureInputSize);
}

IOReturn ZyrCorp_SimpleUserClient::sScalarIStructO(Service* target, void*,
                                                   ExternalMethodArguments* arguments) {
    auto* client = static_cast<ZyrCorp_SimpleUserClient*>(target);
    if (!client) return kIOReturnError;
    return client->ScalarIStructO(
        static_cast<int>(arguments->scalarInput[0]), static_cast<int>(arguments->scalarInput[1]),
        static_cast<MySampleStruct*>(arguments->structureOutput), &arguments->structureOutputSize);
}

IOReturn ZyrCorp_SimpleUserClient::sScalarIScalarO(Service* target, void*,
                                                   ExternalMethodArguments* arguments) {
    // The target is the driver here, so this call passes none of the Attached() and isOpen() tests
    // that the client's methods make.
    auto* driver = static_cast<ZyrCorp_ZyrUSBDriver*>(target);
    if (!driver) return kIOReturnError;
    int out = 0;
    const IOReturn rc = driver->ScalarIScalarO(static_cast<int>(arguments->scalarInput[0]),
                                               static_cast<int>(arguments->scalarInput[1]), &out);
    // Widened through a signed type, so a negative result keeps its value: -1 fills all 64 bits.
    // The output is written on failure too, and is 0 unless the driver has set it.
    arguments->scalarOutput[0] = static_cast<std::uint64_t>(static_cast<std::int64_t>(out));
    return rc;
}

IOReturn ZyrCorp_SimpleUserClient::sStructIStructO(Service* target, void*,
                                                   ExternalMethodArguments* arguments) {
    auto* client = static_cast<ZyrCorp_SimpleUserClient*>(target);
    if (!client) return kIOReturnError;
    // The input is copied for the same reason as in sScalarIStructI, while the output is written
    // straight into the caller's buffer.
    MySampleStruct record{};
    std::memcpy(&record, arguments->structureInput, sizeof record);
    return client->StructIStructO(&record, static_cast<MySampleStruct*>(arguments->structureOutput),
                                  arguments->structureInputSize, &arguments->structureOutputSize);
}

bool ZyrCorp_SimpleUserClient::initWithTask(const Task& owningTask, void* securityToken, std::uint32_t type,
                                            const PropertyTable* properties) {
    Log("initWithTask");
    if (!UserClient::initWithTask(owningTask, securityToken, type, properties)) return false;
    fCrossEndian = false;
    // Swapping is switched on only if the client asked for it and the compatibility property could
    // be set. Without properties, or with the key absent, records pass unswapped.
    if (properties && BooleanProperty(*properties, "IOUserClientCrossEndian").value_or(false) &&
        setProperty("IOUserClientCrossEndianCompatible", true)) {
        fCrossEndian = true;
        IOLog("%s[%p]::%s(): fCrossEndian = true\n", getName().c_str(), static_cast<const void*>(this),
              "initWithTask");
    }
    fTask = owningTask;
    fProvider = nullptr;
    return true;
}

bool ZyrCorp_SimpleUserClient::start(Service* provider) {
    Log("start");
    // The cast yields null for a provider of another class. The start then fails before the base
    // class is started, and every later call finds no provider.
    fProvider = OSDynamicCast<ZyrCorp_ZyrUSBDriver>(provider);
    if (!fProvider) return false;
    return UserClient::start(provider);
}

void ZyrCorp_SimpleUserClient::stop(Service* provider) {
    Log("stop");
    UserClient::stop(provider);
}

IOReturn ZyrCorp_SimpleUserClient::clientClose() {
    Log("clientClose");
    // The result is not needed: a client that never opened the driver, or has closed it already,
    // gets an error code here and still goes on to terminate.
    closeUserClient();
    if (!terminate())
        IOLog("%s[%p]::%s(): terminate() failed.\n", getName().c_str(), static_cast<const void*>(this),
              "clientClose");
    // Success is returned even when terminate() fails; the failure appears only in the log.
    return kIOReturnSuccess;
}

IOReturn ZyrCorp_SimpleUserClient::clientDied() {
    Log("clientDied");
    return UserClient::clientDied();
}

bool ZyrCorp_SimpleUserClient::willTerminate(Service* provider, IOOptionBits options) {
    Log("willTerminate");
    return UserClient::willTerminate(provider, options);
}

bool ZyrCorp_SimpleUserClient::didTerminate(Service* provider, IOOptionBits options, bool* defer) {
    Log("didTerminate");
    // Covers a client that ends without having closed, which would otherwise leave the driver open
    // for it. After an earlier close this call finds the driver not open and changes nothing.
    closeUserClient();
    // Set before the base class is called, which receives the same pointer and so may still change
    // the answer.
    if (defer) *defer = false;
    return UserClient::didTerminate(provider, options, defer);
}

bool ZyrCorp_SimpleUserClient::terminate(IOOptionBits options) {
    Log("terminate");
    return UserClient::terminate(options);
}

bool ZyrCorp_SimpleUserClient::finalize(IOOptionBits options) {
    Log("finalize");
    return UserClient::finalize(options);
}

IOReturn ZyrCorp_SimpleUserClient::openUserClient() {
    Log("openUserClient");
    if (!Attached()) return kIOReturnNotAttached;
    // A refused open is reported as exclusive access, and nothing needs to be undone at that
    // point.
    if (!fProvider->open(this)) return kIOReturnExclusiveAccess;
    MemoryChanged();  // this open's own block
    if (!fProvider->GetClientSharedMemoryPointer()) {
        // The open has succeeded by now, so it is given back; otherwise the driver would stay open
        // for a client that was told its open failed.
        fProvider->close(this);
        return kIOReturnNoMemory;
    }
    return kIOReturnSuccess;
}

IOReturn ZyrCorp_SimpleUserClient::closeUserClient() {
    Log("closeUserClient");
    // Tests the pointer instead of Attached(), because didTerminate also comes through here and an
    // inactive client must still be able to close.
    if (!fProvider) {
        IOLog("%s[%p]::%s(): returning kIOReturnNotAttached.\n", getName().c_str(),
              static_cast<const void*>(this), "closeUserClient");
        return kIOReturnNotAttached;
    }
    // Asks about this client in particular, so one client cannot end an open that belongs to
    // another.
    if (!fProvider->isOpen(this)) {
        IOLog("%s[%p]::%s(): returning kIOReturnNotOpen.\n", getName().c_str(),
              static_cast<const void*>(this), "closeUserClient");
        return kIOReturnNotOpen;
    }
    fProvider->close(this);
    MemoryChanged();  // the block went with the close
    return kIOReturnSuccess;
}

IOReturn ZyrCorp_SimpleUserClient::ScalarIStructI(int inNumber, MySampleStruct* inStruct,
                                                  std::uint32_t inStructSize) {
    Log("ScalarIStructI");
    if (!Attached()) return kIOReturnNotAttached;
    if (!fProvider->isOpen(this)) return kIOReturnNotOpen;
    // The driver works in the host's byte order, so the input is swapped before it gets there.
    if (fCrossEndian && inStruct) SwapRecord(*inStruct);
    return fProvider->ScalarIStructI(inNumber, inStruct, inStructSize);
}

IOReturn ZyrCorp_SimpleUserClient::ScalarIStructO(int inNumber1, int inNumber2, MySampleStruct* outStruct,
                                                  std::uint32_t* outStructSize) {
    IOLog("%s[%p]::%s(inNumber1 = %d, inNumber2 = %d)\n", getName().c_str(), static_cast<const void*>(this),
          "ScalarIStructO", inNumber1, inNumber2);
    if (!Attached()) return kIOReturnNotAttached;
    if (!fProvider->isOpen(this)) return kIOReturnNotOpen;
    const IOReturn rc = fProvider->ScalarIStructO(inNumber1, inNumber2, outStruct, outStructSize);
    // The answer is swapped whatever rc says, so after a failure the client still gets the record
    // in its own byte order.
    if (fCrossEndian && outStruct) SwapRecord(*outStruct);
    return rc;
}

IOReturn ZyrCorp_SimpleUserClient::StructIStructO(MySampleStruct* inStruct, MySampleStruct* outStruct,
                                                  std::uint32_t inStructSize, std::uint32_t* outStructSize) {
    Log("StructIStructO");
    if (!Attached()) return kIOReturnNotAttached;
    if (!fProvider->isOpen(this)) return kIOReturnNotOpen;
    // Input and output are separate records when called through sStructIStructO, so each is
    // swapped exactly once, one before the driver's call and one after.
    if (fCrossEndian && inStruct) SwapRecord(*inStruct);
    const IOReturn rc = fProvider->StructIStructO(inStruct, outStruct, inStructSize, outStructSize);
    if (fCrossEndian && outStruct) SwapRecord(*outStruct);
    return rc;
}

IOReturn ZyrCorp_SimpleUserClient::clientMemoryForType(std::uint32_t type, IOOptionBits*,
                                                       std::shared_ptr<MemoryDescriptor>* memory) {
    IOLog("%s[%p]::%s(%u)\n", getName().c_str(), static_cast<const void*>(this), "clientMemoryForType", type);
    if (!Attached()) {
        IOLog("%s[%p]::%s() - return kIOReturnNotAttached\n", getName().c_str(),
              static_cast<const void*>(this), "clientMemoryForType");
        return kIOReturnNotAttached;
    }
    // The shared block belongs to an open, so a client that has not opened the driver, or has
    // closed it again, has nothing to map.
    if (!fProvider->isOpen(this)) {
        IOLog("%s[%p]::%s() - return kIOReturnNotOpen\n", getName().c_str(), static_cast<const void*>(this),
              "clientMemoryForType");
        return kIOReturnNotOpen;
    }
    // An unknown type and a null result pointer both end in kIOReturnBadArgument below, but only
    // after the attachment and open tests have passed.
    if (type == kClientSharedMemoryType && memory) {
        auto block = fProvider->GetClientSharedMemoryPointer();
        if (!block) {
            IOLog("%s[%p]::%s() - return kIOReturnNoMemory\n", getName().c_str(),
                  static_cast<const void*>(this), "clientMemoryForType");
            return kIOReturnNoMemory;
        }
        *memory = std::move(block);  // the caller's reference keeps the block alive
        IOLog("%s[%p]::%s() - return kIOReturnSuccess\n", getName().c_str(), static_cast<const void*>(this),
              "clientMemoryForType");
        return kIOReturnSuccess;
    }
    IOLog("%s[%p]::%s() - return kIOReturnBadArgument\n", getName().c_str(), static_cast<const void*>(this),
          "clientMemoryForType");
    return kIOReturnBadArgument;
}

}  // namespace zyr
