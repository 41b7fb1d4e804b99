#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/IOReturn.h"
#include "platform/kernel/Properties.h"

// The user side of the kit (the platform's user-side I/O registry and user-client calls): find
// driver instances by class name, read their registry paths and properties, open connections, call
// methods by selector and map a connection's memory.
//
// Every argument and answer is a plain value or a byte span, so that a transport to a driver host
// in another process (a Unix-domain socket, with shared memory passed as a memory file) implements
// the same interface; the in-process transport serves tests and the simulator.
namespace platform::kernel {

// A registry entry as a user names it (io_service_t); valid for as long as the entry exists.
struct ServiceObject {
    std::uint64_t entryId = 0;
    std::string className;  // the entry's most derived class (IOObjectGetClass)
    // The host that named the entry, as UserClientTransport::CurrentHost tells it: a host started
    // afresh numbers its entries anew, so an id means nothing to another host. 0 when unknown.
    std::uint64_t host = 0;
};

// A connection's memory mapped into the user's address space (IOConnectMapMemory). The bytes stay
// valid while this object lives, also after the connection closed or the driver went.
class MappedMemory {
  public:
    virtual ~MappedMemory() = default;
    virtual std::uint8_t* Address() const = 0;
    virtual std::size_t Length() const = 0;
    // A memory file holding the bytes, for handing the mapping to another process; -1 when none.
    virtual int FileDescriptor() const { return -1; }
};

// One open connection to a user client (io_connect_t). Dropping it without Close is the user's
// death, which the driver side handles as a close.
class UserConnection {
  public:
    virtual ~UserConnection() = default;

    // IOConnectCallMethod. `scalarOutputCount` and `structureOutputSize` hold capacities on entry
    // and what was written on return; either may be null when no output of that kind is wanted.
    virtual IOReturn CallMethod(std::uint32_t selector, std::span<const std::uint64_t> scalarInput,
                                std::span<const std::uint8_t> structureInput, std::uint64_t* scalarOutput,
                                std::uint32_t* scalarOutputCount, void* structureOutput,
                                std::size_t* structureOutputSize) = 0;
    // IOConnectMapMemory: `mapping` receives the memory of `memoryType`.
    virtual IOReturn MapMemory(std::uint32_t memoryType, std::unique_ptr<MappedMemory>* mapping) = 0;
    // IOServiceClose.
    virtual IOReturn Close() = 0;
    // Moves on whenever the memory MapMemory would hand out may have changed; a mapping taken at one
    // generation is the one MapMemory gives for as long as the generation stays.
    virtual std::uint64_t MemoryGeneration() const { return 0; }
    // Whether the user client behind the connection has its service open (the exclusive open): a
    // host never lets such a connection go to make room for another client.
    virtual bool HoldsServiceOpen() const { return false; }
    // Whether the host behind the connection went away or stopped answering during a call (the
    // connection ended, or an answer did not come in time): what failed since is the host's doing, not
    // the device's. Never for instances in this process.
    virtual bool HostLost() const { return false; }

    // IOConnectCallScalarMethod and IOConnectCallStructMethod.
    IOReturn CallScalarMethod(std::uint32_t selector, std::span<const std::uint64_t> input = {},
                              std::uint64_t* output = nullptr, std::uint32_t* outputCount = nullptr);
    IOReturn CallStructMethod(std::uint32_t selector, const void* input, std::size_t inputSize, void* output,
                              std::size_t* outputSize);
};

// Whether the driver instances can be reached at all: the host process that serves them may not be
// running, may not let this user in, may have turned this client away for now (it is busy, or this
// user's other clients hold every place one user may have), or may run and take the connection but not
// answer in time.
enum class HostReachability { Reachable, NotRunning, Refused, Busy, TooManySessions, NotAnswering };

// What Open answers, without reaching the device, for a device at a USB port that another application
// holds for its update (UserClientTransport::HoldPort).
inline constexpr IOReturn kIOReturnHeldElsewhere = kIOReturnBusy;

// A USB port held for an update: while it lives, the host opens the devices at that port for no other
// application. Letting it go (destroying it) gives the port back.
class PortHold {
  public:
    virtual ~PortHold() = default;
};

enum class HoldAnswer {
    Held,           // this application's own requests go on as before; the others' are kept away
    HeldElsewhere,  // another application holds the port: nothing was held
    NotHeld,        // the host could not be asked, or holds no ports: the update goes on as before
};

class UserClientTransport {
  public:
    virtual ~UserClientTransport() = default;

    // What the latest attempt to reach the instances found (Reachable before any); instances in this
    // process are always reachable.
    virtual HostReachability LastReachability() const { return HostReachability::Reachable; }
    // Whether other applications may be clients of the same instances (a host in another process): a
    // driver open by another client may then be another application's request, not a step of this one.
    virtual bool SharedWithOtherApplications() const { return false; }
    // Which host serves the instances now: another value once another host has taken the place of the
    // one before (a restart). 0 when it cannot be told: no host, or instances in this process.
    virtual std::uint64_t CurrentHost() const { return 0; }

    // IOServiceGetMatchingServices: the published instances of `className` (or of a subclass).
    virtual IOReturn GetMatchingServices(std::string_view className,
                                         std::vector<ServiceObject>* services) = 0;
    // The same look-up as a check of the host: a host that runs answers it at once, asking no device,
    // so one that has not answered within a few seconds is given up on (LastReachability says so).
    // The requests of an operation keep the long wait a slow device may need.
    virtual IOReturn CheckMatchingServices(std::string_view className, std::vector<ServiceObject>* services) {
        return GetMatchingServices(className, services);
    }
    // The same way to the instances for a check of the host and the walk that follows it: every call
    // waits at most as long as a check does (a host that runs answers a path or an open at once, asking
    // no device) and gives up at the program's end, so that nobody waits on a silent host for longer.
    // Each call makes a new one, whose LastReachability tells what its own calls found. None when the
    // calls wait no longer than that anyway (instances in this process): this one serves.
    virtual std::shared_ptr<UserClientTransport> ForCheck() { return nullptr; }
    // IORegistryEntryGetPath; none when the entry is gone.
    virtual std::optional<std::string> GetPath(const ServiceObject& service,
                                               std::string_view plane = "IOService") = 0;
    // IORegistryEntryCreateCFProperty.
    virtual std::optional<PropertyValue> GetProperty(const ServiceObject& service, std::string_view key) = 0;
    // IOServiceOpen: a connection of `type` to a new user client of `service`. `properties` reach
    // the user client's initialisation (for instance "IOUserClientCrossEndian").
    virtual IOReturn Open(const ServiceObject& service, std::uint32_t type,
                          std::unique_ptr<UserConnection>* connection,
                          const PropertyTable& properties = {}) = 0;
    // Holds the USB port at `location` (a location id) for this application's update of the device there,
    // which leaves the bus and comes back at that port in another mode: no other application's request
    // reaches it until the hold is let go, or this application ends or falls silent. A hold is returned
    // unless another application holds the port. Instances in this process serve one application: the
    // hold keeps nobody away.
    virtual std::unique_ptr<PortHold> HoldPort(std::uint32_t location, HoldAnswer* answer);
};

}  // namespace platform::kernel
