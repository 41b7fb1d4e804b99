#include "native/DriverConnection.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "native/LoggerObjc.h"

using namespace platform::kernel;

namespace {

// The block holds the path as a C string of at most this many bytes.
constexpr std::size_t kMaxEntryPath = 2999;

std::mutex& TransportMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<UserClientTransport>& TransportSlot() {
    // Never destroyed: the steps and the host's watch ask for it from their threads.
    static auto* transport = new std::shared_ptr<UserClientTransport>();
    return *transport;
}

}  // namespace

void DriverConnection::SetTransport(std::shared_ptr<UserClientTransport> transport) {
    {
        std::lock_guard guard(TransportMutex());
        TransportSlot() = std::move(transport);
    }
    ForgetInstances();
}

std::shared_ptr<UserClientTransport> DriverConnection::Transport() {
    std::lock_guard guard(TransportMutex());
    return TransportSlot();
}

IOReturn DriverConnection::MyOpenUserClient(UserConnection& connection) {
    return connection.CallScalarMethod(zyr::kSelectorOpenUserClient);
}

IOReturn DriverConnection::MyCloseUserClient(UserConnection& connection) {
    return connection.CallScalarMethod(zyr::kSelectorCloseUserClient);
}

IOReturn DriverConnection::MyStructureIStructureO(UserConnection& connection, const zyr::MySampleStruct& in,
                                                  zyr::MySampleStruct* out) {
    std::size_t outSize = sizeof *out;
    return connection.CallStructMethod(zyr::kSelectorStructIStructO, &in, sizeof in, out, &outSize);
}

DriverConnection::Answer DriverConnection::Request(
    UserConnection& connection, std::uint16_t code, const std::function<void(zyr::ClientSharedBlock&)>& fill,
    const std::function<void(const zyr::ClientSharedBlock&)>& read) {
    Answer answer;
    std::unique_ptr<MappedMemory> mapping;
    answer.call = connection.MapMemory(zyr::kClientSharedMemoryType, &mapping);
    if (answer.call != kIOReturnSuccess) return answer;
    // A block of another size is another protocol: nothing in it can be trusted.
    if (!mapping || mapping->Length() != zyr::kClientSharedBlockSize) {
        answer.call = kIOReturnBadArgument;
        return answer;
    }
    auto* block = reinterpret_cast<zyr::ClientSharedBlock*>(mapping->Address());
    if (fill) fill(*block);
    const zyr::MySampleStruct in{code, 0};
    zyr::MySampleStruct out{code, 0};
    answer.call = MyStructureIStructureO(connection, in, &out);
    answer.status = static_cast<std::uint16_t>(out.status);
    if (answer.call == kIOReturnSuccess && read) read(*block);
    return answer;
}

bool DriverConnection::IsEntryPathEquals(UserConnection& connection, std::string_view entryPath) {
    const Answer answer =
        Request(connection, zyr::kRequestIsEntryPathEquals, [&](zyr::ClientSharedBlock& block) {
            const std::size_t length = std::min(entryPath.size(), kMaxEntryPath);
            std::memcpy(block.string, entryPath.data(), length);
            block.string[length] = '\0';
        });
    return answer.Succeeded();
}

IOReturn DriverConnection::LookUp(std::vector<ServiceObject>* services) {
    services->clear();
    auto transport = Transport();
    if (!transport) return kIOReturnNotAttached;
    return transport->GetMatchingServices(zyr::kDriverClassName, services);
}

namespace {

// The look-up of a check, on the way that waits as a check does.
IOReturn CheckMatching(UserClientTransport& transport, std::vector<ServiceObject>* services,
                       HostReachability* reachability = nullptr) {
    const auto check = transport.ForCheck();
    const IOReturn rc = check ? check->GetMatchingServices(zyr::kDriverClassName, services)
                              : transport.CheckMatchingServices(zyr::kDriverClassName, services);
    if (reachability) *reachability = (check ? *check : transport).LastReachability();
    return rc;
}

}  // namespace

IOReturn DriverConnection::CheckLookUp(std::vector<ServiceObject>* services) {
    services->clear();
    auto transport = Transport();
    if (!transport) return kIOReturnNotAttached;
    return CheckMatching(*transport, services);
}

platform::kernel::HostReachability DriverConnection::CheckHost(std::vector<ServiceObject>* services) {
    std::vector<ServiceObject> found;
    if (!services) services = &found;
    services->clear();
    auto transport = Transport();
    if (!transport) return HostReachability::Reachable;
    HostReachability reachability = HostReachability::Reachable;
    const IOReturn rc = CheckMatching(*transport, services, &reachability);
    // A look-up that failed without saying why (an answer that is none, no descriptor left here) did
    // not reach the host: it is not told as reachable, nor restarted for it.
    if (rc == kIOReturnNotAttached && reachability == HostReachability::Reachable)
        reachability = HostReachability::NotAnswering;
    if (rc != kIOReturnSuccess || reachability != HostReachability::Reachable) services->clear();
    return reachability;
}

IOReturn DriverConnection::MyUserClientOpenExample(const ServiceObject& service,
                                                   std::unique_ptr<UserConnection>* connection) {
    auto transport = Transport();
    IOReturn rc =
        transport ? transport->Open(service, zyr::kUserClientType, connection) : kIOReturnNotAttached;
    if (rc != kIOReturnSuccess) {
        LoggerObjc::DebugObjc("DFULoader MyUserClientOpenExample(): IOServiceOpen bad, returned " +
                              std::to_string(rc));
        connection->reset();
        return rc;
    }
    rc = MyOpenUserClient(**connection);
    if (rc != kIOReturnSuccess) {
        // The connection stays with the caller, which closes it.
        LoggerObjc::DebugObjc("DFULoader MyUserClientOpenExample(): MyOpenUserClient bad, returned " +
                              std::to_string(rc));
        return rc;
    }
    return kIOReturnSuccess;
}

void DriverConnection::MyUserClientCloseExample(UserConnection& connection) {
    IOReturn rc = MyCloseUserClient(connection);
    if (rc != kIOReturnSuccess)
        LoggerObjc::DebugObjc("DFULoader MyUserClientCloseExample(): MyCloseUserClient bad, returned " +
                              std::to_string(rc));
    rc = connection.Close();
    if (rc != kIOReturnSuccess)
        LoggerObjc::DebugObjc("DFULoader MyUserClientCloseExample(): IOServiceClose bad, returned " +
                              std::to_string(rc));
}

namespace {

// Which instance served an entry path last: tried first, so that an operation costs one path
// lookup, not one per headset.
std::mutex& CacheMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::uint64_t, std::less<>>& InstanceCache() {
    static auto* cache = new std::map<std::string, std::uint64_t, std::less<>>();
    return *cache;
}

constexpr std::size_t kMaxCachedPaths = 256;

std::optional<std::uint64_t> CachedInstance(std::string_view entryPath) {
    std::lock_guard guard(CacheMutex());
    const auto& cache = InstanceCache();
    const auto found = cache.find(entryPath);
    if (found == cache.end()) return std::nullopt;
    return found->second;
}

void RememberInstance(std::string_view entryPath, std::uint64_t entryId) {
    std::lock_guard guard(CacheMutex());
    auto& cache = InstanceCache();
    if (cache.size() >= kMaxCachedPaths && !cache.count(entryPath)) cache.clear();
    cache.insert_or_assign(std::string(entryPath), entryId);
}

}  // namespace

void DriverConnection::ForgetInstances() {
    std::lock_guard guard(CacheMutex());
    InstanceCache().clear();
}

namespace {

// Whether an instance at registry path `path` is attached to the USB device at `entryPath`: its path
// is the device's and its own name.
bool IsInstancePathOf(const std::optional<std::string>& path, std::string_view entryPath) {
    if (!path || path->size() <= entryPath.size() + 1 || path->compare(0, entryPath.size(), entryPath) != 0 ||
        (*path)[entryPath.size()] != '/')
        return false;
    return path->find('/', entryPath.size() + 1) == std::string::npos;
}

}  // namespace

bool DriverConnection::ServesEntryPath(const ServiceObject& service, std::string_view entryPath) {
    auto transport = Transport();
    return IsInstancePathOf(transport ? transport->GetPath(service) : std::nullopt, entryPath);
}

namespace {

// What a pass over the instances met besides its match.
struct PassNotes {
    bool unreached = false;  // the host could not be reached, turned this client away or did not answer
    bool hostLost = false;   // the host went away, or stopped answering, during the operation
};

// One pass of the walk over `services`; true when an instance matched. It ends as soon as the host
// cannot be reached: every further call would meet the same, a host that does not answer once more
// after its whole time-out.
bool WalkPass(UserClientTransport* transport, const std::vector<ServiceObject>& services,
              std::string_view entryPath, const DriverConnection::WalkStyle& style,
              const std::function<bool(UserConnection&)>& operation, PassNotes& notes) {
    const auto unreached = [&] {
        if (transport && transport->LastReachability() != HostReachability::Reachable) notes.unreached = true;
        return notes.unreached;
    };
    // Whether the instance serves the headset; nullopt once the host cannot be reached.
    const auto serves = [&](const ServiceObject& service) -> std::optional<bool> {
        auto path = transport ? transport->GetPath(service) : std::nullopt;
        if (!path && unreached()) return std::nullopt;
        return IsInstancePathOf(path, entryPath);
    };

    // Only the instance of this headset is opened: an open is exclusive, and opening another headset's
    // instance could make that headset's own operation (an update under way) fail to open it.
    std::vector<const ServiceObject*> candidates;
    const auto cached = CachedInstance(entryPath);
    if (cached) {
        for (const ServiceObject& service : services) {
            if (service.entryId != *cached || service.className != zyr::kDriverClassName) continue;
            const auto served = serves(service);
            if (!served) return false;
            if (*served) candidates.push_back(&service);
        }
    }
    bool scanned = false;
    const auto scan = [&] {
        scanned = true;
        for (const ServiceObject& service : services) {
            if (style.logServiceFound) LoggerObjc::DebugObjc(style.prefix + "service found");
            if (service.className != zyr::kDriverClassName) {
                if (style.logged) LoggerObjc::DebugObjc(style.prefix + "name is not ZyrCorp_USBDriver");
                continue;
            }
            if (cached && service.entryId == *cached) continue;
            const auto served = serves(service);
            if (!served) return false;
            if (*served) candidates.push_back(&service);
        }
        return true;
    };
    if (candidates.empty() && !scan()) return false;

    for (std::size_t i = 0; i < candidates.size() || !scanned; ++i) {
        if (i == candidates.size()) {
            // The remembered instance is gone or refused: look for the headset's present one.
            if (!scan()) return false;
            if (i == candidates.size()) break;
        }
        const ServiceObject& service = *candidates[i];
        std::unique_ptr<UserConnection> connection;
        if (style.logged) {
            DriverConnection::MyUserClientOpenExample(service, &connection);
        } else if (transport &&
                   transport->Open(service, zyr::kUserClientType, &connection) == kIOReturnSuccess) {
            // The path check below fails on a connection the driver refused to open.
            DriverConnection::MyOpenUserClient(*connection);
        } else {
            connection.reset();
        }
        if (!connection) {
            if (style.logged) LoggerObjc::DebugObjc(style.prefix + "connect = IO_OBJECT_NULL");
            if (unreached()) return false;
            continue;
        }
        const bool matches = DriverConnection::IsEntryPathEquals(*connection, entryPath);
        if (matches) {
            RememberInstance(entryPath, service.entryId);
            operation(*connection);
            notes.hostLost = connection->HostLost();
        } else if (style.logged) {
            LoggerObjc::DebugObjc(style.prefix + "entry path not equals");
        }
        if (style.logged) {
            DriverConnection::MyUserClientCloseExample(*connection);
        } else {
            DriverConnection::MyCloseUserClient(*connection);
            connection->Close();
        }
        if (matches) return true;
        if (connection->HostLost()) {
            notes.unreached = true;
            return false;
        }
    }
    return false;
}

}  // namespace

DriverConnection::Served DriverConnection::CheckServes(const std::vector<ServiceObject>& services,
                                                       std::string_view entryPath) {
    const auto transport = Transport();
    if (!transport || entryPath.size() > kMaxEntryPath) return Served::No;
    const auto check = transport->ForCheck();
    UserClientTransport& way = check ? *check : *transport;
    PassNotes notes;
    if (WalkPass(
            &way, services, entryPath, Silent(), [](UserConnection&) { return false; }, notes))
        return Served::Yes;
    return notes.unreached ? Served::HostUnreached : Served::No;
}

int DriverConnection::Walk(const std::vector<ServiceObject>& services, std::string_view entryPath,
                           const WalkStyle& style, const std::function<bool(UserConnection&)>& operation,
                           bool* hostUnreachable) {
    auto transport = Transport();
    if (hostUnreachable) *hostUnreachable = false;
    // The driver holds no longer path: such a path never matches.
    if (entryPath.size() > kMaxEntryPath) return 0;

    PassNotes notes;
    if (WalkPass(transport.get(), services, entryPath, style, operation, notes)) {
        if (hostUnreachable) *hostUnreachable = notes.hostLost;
        return 1;
    }
    if (!hostUnreachable) return 0;

    // The services come from a look-up that may be seconds old. A host that went away since, or turns
    // this client away now, answered none of them and said so through the transport. One that was
    // restarted meanwhile numbers its instances afresh, and a headset that came back is a new instance:
    // the walk goes on over what a look-up finds now that the first one did not.
    bool unreachable = notes.unreached || !transport;
    if (!unreachable) {
        std::vector<ServiceObject> now;
        if (transport->GetMatchingServices(zyr::kDriverClassName, &now) != kIOReturnSuccess) {
            unreachable = true;  // a host that died while it answered leaves no word until it is asked
        } else {
            const std::uint64_t before = services.empty() ? 0 : services.front().host;
            const std::uint64_t after = now.empty() ? transport->CurrentHost() : now.front().host;
            const bool replaced = before != 0 && after != 0 && before != after;
            if (!replaced) {
                std::erase_if(now, [&](const ServiceObject& fresh) {
                    return std::any_of(services.begin(), services.end(), [&](const ServiceObject& old) {
                        return old.entryId == fresh.entryId;
                    });
                });
            }
            PassNotes again;
            if (!now.empty() && WalkPass(transport.get(), now, entryPath, style, operation, again)) {
                *hostUnreachable = again.hostLost;
                return 1;
            }
            // The same host without the headset's instance: the headset left. Another host that does not
            // serve it (yet) is told as the host.
            unreachable = again.unreached || replaced;
        }
    }
    *hostUnreachable = unreachable;
    if (unreachable && style.logged)
        LoggerObjc::DebugObjc(style.prefix + "the driver host cannot be reached");
    return 0;
}
