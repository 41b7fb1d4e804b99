#include "native/DriverConnection.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "native/LoggerObjc.h"
#include "platform/dispatch/Jobs.h"
#include "platform/kernel/UsbRegistryNames.h"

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
    bool unreached = false;      // the host could not be reached, turned this client away or did not answer
    bool hostLost = false;       // the host went away, or stopped answering, during the operation
    bool inUse = false;          // the headset's instance was open for another caller (a pass that waits not)
    bool busy = false;           // ... for longer than the pass waits
    bool heldElsewhere = false;  // the host keeps the headset for another application's update
};

// The instances this process has open now. The driver's exclusive open makes a second caller of this
// application skip an instance its first holds (two steps of one update must not wait on each other);
// another client's open is another application's request, and is waited for.
using InstanceKey = std::pair<std::uint64_t, std::uint64_t>;  // host, entry

std::mutex& OwnOpensMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<InstanceKey, int>& OwnOpens() {
    static auto* opens = new std::map<InstanceKey, int>();
    return *opens;
}

class OwnOpen {
  public:
    explicit OwnOpen(const ServiceObject& service) : key_(service.host, service.entryId) {
        std::lock_guard guard(OwnOpensMutex());
        ++OwnOpens()[key_];
    }
    ~OwnOpen() {
        std::lock_guard guard(OwnOpensMutex());
        if (--OwnOpens()[key_] == 0) OwnOpens().erase(key_);
    }
    OwnOpen(const OwnOpen&) = delete;
    OwnOpen& operator=(const OwnOpen&) = delete;

  private:
    InstanceKey key_;
};

bool IsOwnOpen(const ServiceObject& service) {
    std::lock_guard guard(OwnOpensMutex());
    return OwnOpens().count({service.host, service.entryId}) > 0;
}

// Opens `service` for a walk: the platform's open, then the driver's. The driver's refusal leaves the
// connection with the caller, which closes it; a failed platform open leaves none.
IOReturn OpenInstance(UserClientTransport* transport, const ServiceObject& service,
                      const DriverConnection::WalkStyle& style, std::unique_ptr<UserConnection>& connection) {
    if (style.logged) return DriverConnection::MyUserClientOpenExample(service, &connection);
    const IOReturn rc =
        transport ? transport->Open(service, zyr::kUserClientType, &connection) : kIOReturnNotAttached;
    if (rc != kIOReturnSuccess) {
        connection.reset();
        return rc;
    }
    return DriverConnection::MyOpenUserClient(*connection);
}

void CloseInstance(UserConnection& connection, const DriverConnection::WalkStyle& style) {
    if (style.logged) {
        DriverConnection::MyUserClientCloseExample(connection);
    } else {
        DriverConnection::MyCloseUserClient(connection);
        connection.Close();
    }
}

thread_local platform::Duration othersWait = DriverConnection::kOtherClientWait;

// Opens the headset's instance, waiting while another client has it open: each try a little later, up to
// this thread's wait for others. False, with `notes` saying why, when the pass is to end here.
bool OpenWaitingForOthers(UserClientTransport* transport, const ServiceObject& service,
                          const DriverConnection::WalkStyle& style, bool wait,
                          std::unique_ptr<UserConnection>& connection, IOReturn& opened, PassNotes& notes) {
    constexpr platform::Duration kFirstPause = std::chrono::milliseconds(20);
    constexpr platform::Duration kLongestPause = std::chrono::milliseconds(250);
    const bool shared = transport && transport->SharedWithOtherApplications();
    // Another application's open: in this process every client is this application.
    const auto othersOpen = [&] {
        return opened == kIOReturnExclusiveAccess && connection && shared && !IsOwnOpen(service);
    };
    opened = OpenInstance(transport, service, style, connection);
    if (!wait && othersOpen()) {
        CloseInstance(*connection, style);
        connection.reset();
        notes.inUse = true;
        return false;
    }
    std::optional<platform::TimePoint> deadline;
    platform::Duration pause = kFirstPause;
    while (othersOpen()) {
        CloseInstance(*connection, style);
        connection.reset();
        if (!deadline) {
            deadline = platform::Now() + othersWait;
            if (style.logged)
                LoggerObjc::DebugObjc(style.prefix + "the driver is open for another client: waiting for it");
        }
        if (platform::Now() >= *deadline || platform::IsShuttingDown()) {
            if (style.logged)
                LoggerObjc::DebugObjc(style.prefix + "the driver stayed open for another client");
            notes.busy = true;
            return false;
        }
        platform::SleepFor(std::min(pause, *deadline - platform::Now()));
        pause = std::min(pause * 2, kLongestPause);
        opened = OpenInstance(transport, service, style, connection);
    }
    if (opened == kIOReturnHeldElsewhere && !connection) {
        if (style.logged)
            LoggerObjc::DebugObjc(style.prefix + "the headset is held for another application's update");
        notes.heldElsewhere = true;
        return false;
    }
    return true;
}

// One pass of the walk over `services`; true when an instance matched. It ends as soon as the host
// cannot be reached: every further call would meet the same, a host that does not answer once more
// after its whole time-out.
// A pass that does not `wait` (a check) ends at an instance of the headset another caller has open.
bool WalkPass(UserClientTransport* transport, const std::vector<ServiceObject>& services,
              std::string_view entryPath, const DriverConnection::WalkStyle& style,
              const std::function<bool(UserConnection&)>& operation, PassNotes& notes, bool wait = true) {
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
        IOReturn opened = kIOReturnSuccess;
        if (!OpenWaitingForOthers(transport, service, style, wait, connection, opened, notes)) return false;
        if (!connection) {
            if (style.logged) LoggerObjc::DebugObjc(style.prefix + "connect = IO_OBJECT_NULL");
            if (unreached()) return false;
            continue;
        }
        // The path check below fails on a connection the driver refused to open.
        std::optional<OwnOpen> own;
        if (opened == kIOReturnSuccess) own.emplace(service);
        const bool matches = DriverConnection::IsEntryPathEquals(*connection, entryPath);
        if (matches) {
            RememberInstance(entryPath, service.entryId);
            operation(*connection);
            notes.hostLost = connection->HostLost();
        } else if (style.logged) {
            LoggerObjc::DebugObjc(style.prefix + "entry path not equals");
        }
        CloseInstance(*connection, style);
        own.reset();
        if (matches) return true;
        if (connection->HostLost()) {
            notes.unreached = true;
            return false;
        }
    }
    return false;
}

}  // namespace

platform::Duration DriverConnection::SetOthersWaitOnThisThread(platform::Duration longest) {
    return std::exchange(othersWait, std::clamp(longest, platform::Duration::zero(), kOtherClientWait));
}

DriverConnection::Served DriverConnection::CheckServes(const std::vector<ServiceObject>& services,
                                                       std::string_view entryPath) {
    const auto transport = Transport();
    if (!transport || entryPath.size() > kMaxEntryPath) return Served::No;
    const auto check = transport->ForCheck();
    UserClientTransport& way = check ? *check : *transport;
    PassNotes notes;
    if (WalkPass(
            &way, services, entryPath, Silent(), [](UserConnection&) { return false; }, notes, false))
        return Served::Yes;
    if (notes.inUse) return Served::InUse;
    if (notes.heldElsewhere) return Served::HeldElsewhere;
    return notes.unreached ? Served::HostUnreached : Served::No;
}

std::unique_ptr<PortHold> DriverConnection::HoldForUpdate(std::string_view entryPath, HoldAnswer* answer) {
    const auto location = UsbLocationIdOfPath(entryPath);
    const auto transport = Transport();
    if (!location || !transport) {
        if (answer) *answer = HoldAnswer::NotHeld;
        return nullptr;
    }
    return transport->HoldPort(*location, answer);
}

int DriverConnection::Walk(const std::vector<ServiceObject>& services, std::string_view entryPath,
                           const WalkStyle& style, const std::function<bool(UserConnection&)>& operation,
                           bool* hostUnreachable, Refusal* refused) {
    auto transport = Transport();
    if (hostUnreachable) *hostUnreachable = false;
    if (refused) *refused = Refusal::None;
    // The driver holds no longer path: such a path never matches.
    if (entryPath.size() > kMaxEntryPath) return 0;

    PassNotes notes;
    if (WalkPass(transport.get(), services, entryPath, style, operation, notes)) {
        if (hostUnreachable) *hostUnreachable = notes.hostLost;
        return 1;
    }
    // The headset's instance is there, in another's hands: nothing more to look for.
    if (notes.busy || notes.heldElsewhere) {
        if (refused) *refused = notes.busy ? Refusal::Busy : Refusal::HeldElsewhere;
        return 0;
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
            if (again.busy || again.heldElsewhere) {
                if (refused) *refused = again.busy ? Refusal::Busy : Refusal::HeldElsewhere;
                return 0;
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
