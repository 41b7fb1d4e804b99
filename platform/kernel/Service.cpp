/*
 * Implements the base service: its identity, properties, open state and default life-cycle steps.
 * Tree operations are handed to the registry, whose pointer is set when the service is attached;
 * before that, path, child and termination requests fail quietly. An entry is attached first, then
 * started, and published with registerService. Name, location and properties share one mutex, the
 * open state has its own, and the links are read under the registry's tree lock. Calls counted
 * through CallScope hold back the registry's teardown until they have returned.
 */
#include "platform/kernel/Service.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/kernel/Registry.h"
#include "platform/kernel/UserClient.h"

namespace platform::kernel {

namespace {

// Ids start above zero and only increase, so 0 can mean "no owner" in owner_ and an id is not
// given to a second entry.
std::atomic<std::uint64_t> nextEntryId{0x100000500};

// A device that answers a request late mostly answers the next one; the waits grow for one that takes
// longer to settle, and all of them together stay within the application's wait for a headset's driver.
constexpr std::chrono::milliseconds kProbeRetryDelays[Service::kProbeTries - 1] = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};

}  // namespace

Task CurrentTask() { return Task{static_cast<std::uint64_t>(::getpid()), "self"}; }

Service::Service(std::vector<std::string> classChain)
    : classChain_(std::move(classChain)), id_(nextEntryId++) {
    // A chain of just "IOUSBHostController" becomes "IOUSBHostController", "IOService". An empty
    // chain becomes "IOService" alone, so front() is valid here and in getClassName.
    if (classChain_.empty() || classChain_.back() != "IOService") classChain_.emplace_back("IOService");
    name_ = classChain_.front();
}

Service::~Service() = default;

bool Service::metaCast(std::string_view className) const {
    // Compares names from the chain given at construction, not C++ types, so a class matches only
    // the ancestors it listed.
    return std::find(classChain_.begin(), classChain_.end(), className) != classChain_.end();
}

std::string Service::getName() const {
    std::lock_guard guard(mutex_);
    return name_;
}

void Service::setName(std::string name) {
    std::lock_guard guard(mutex_);
    name_ = std::move(name);
}

std::string Service::getLocation() const {
    std::lock_guard guard(mutex_);
    return location_;
}

void Service::setLocation(std::string location) {
    std::lock_guard guard(mutex_);
    location_ = std::move(location);
}

std::optional<std::string> Service::getPath(const char* plane) const {
    if (!plane || std::strcmp(plane, gIOServicePlane) != 0 || !registry_) return std::nullopt;
    return registry_->PathOf(*this);
}

bool Service::getPath(char* path, int* length, const char* plane) const {
    if (!path || !length || *length <= 0) return false;
    const auto text = getPath(plane);
    // Room for the terminating zero is required: a path of 10 characters needs a capacity of at
    // least 11, and 10 is then stored in length. On failure neither the buffer nor the length is
    // changed.
    if (!text || text->size() + 1 > static_cast<std::size_t>(*length)) return false;
    std::memcpy(path, text->c_str(), text->size() + 1);
    *length = static_cast<int>(text->size());
    return true;
}

// The plain pointer stays valid as long as this entry does, because provider_ is kept even after a
// detach.
Service* Service::getProvider() const {
    if (!registry_) return nullptr;
    std::lock_guard guard(registry_->treeMutex_);
    return provider_.get();
}

std::unique_ptr<ServiceIterator> Service::getChildIterator(const char* plane) const {
    if (!plane || std::strcmp(plane, gIOServicePlane) != 0 || !registry_) return nullptr;
    std::lock_guard guard(registry_->treeMutex_);
    // The iterator gets a copy of the list, so clients may come and go while it is being walked.
    return std::make_unique<ServiceIterator>(clients_);
}

bool Service::setProperty(std::string_view key, bool value) {
    std::lock_guard guard(mutex_);
    properties_.insert_or_assign(std::string(key), PropertyValue(value));
    return true;
}

bool Service::setProperty(std::string_view key, std::uint64_t value) {
    std::lock_guard guard(mutex_);
    properties_.insert_or_assign(std::string(key), PropertyValue(value));
    return true;
}

bool Service::setProperty(std::string_view key, std::string value) {
    std::lock_guard guard(mutex_);
    properties_.insert_or_assign(std::string(key), PropertyValue(std::move(value)));
    return true;
}

bool Service::setProperty(std::string_view key, std::vector<std::uint8_t> value) {
    std::lock_guard guard(mutex_);
    properties_.insert_or_assign(std::string(key), PropertyValue(std::move(value)));
    return true;
}

void Service::removeProperty(std::string_view key) {
    std::lock_guard guard(mutex_);
    if (auto it = properties_.find(key); it != properties_.end()) properties_.erase(it);
}

std::optional<PropertyValue> Service::getProperty(std::string_view key) const {
    std::lock_guard guard(mutex_);
    auto it = properties_.find(key);
    if (it == properties_.end()) return std::nullopt;
    return it->second;
}

PropertyTable Service::copyProperties() const {
    std::lock_guard guard(mutex_);
    return properties_;
}

bool Service::init(const PropertyTable* properties) {
    if (properties) {
        std::lock_guard guard(mutex_);
        // Merges into the properties already there; a key present in both takes the value passed
        // in.
        for (const auto& [key, value] : *properties)
            properties_.insert_or_assign(key, value);
    }
    return true;
}

void Service::free() {}

// Returning this accepts the provider. An override refuses by returning anything else, null
// included.
Service* Service::probe(Service*, std::int32_t*) { return this; }

// Only records the wish; the registry reads the delay after the probe or start has failed and
// ignores it when both succeed. Tries 1, 2 and 3 give 250, 500 and 1000 ms, and try 4 returns
// false.
bool Service::probeAgainLater(std::uint32_t* delayMs) {
    if (probeTry_ < 1 || probeTry_ >= kProbeTries) return false;
    probeAgainAfter_ = kProbeRetryDelays[probeTry_ - 1];
    if (delayMs) *delayMs = static_cast<std::uint32_t>(probeAgainAfter_->count());
    return true;
}

bool Service::start(Service* provider) { return provider != nullptr && !isInactive(); }

void Service::stop(Service*) {}

bool Service::willTerminate(Service*, IOOptionBits) { return true; }

bool Service::didTerminate(Service*, IOOptionBits, bool* defer) {
    if (defer) *defer = false;
    return true;
}

// False when the entry was never attached or is already inactive, for instance because something
// above it was terminated.
bool Service::terminate(IOOptionBits options) { return registry_ && registry_->Terminate(*this, options); }

bool Service::finalize(IOOptionBits) { return true; }

bool Service::attach(Service* provider) {
    // Goes through the provider's registry, as this entry's own pointer is set only by a
    // successful Attach.
    return provider && provider->registry_ && provider->registry_->Attach(*this, *provider);
}

void Service::detach(Service* provider) {
    if (provider && registry_) registry_->Detach(*this, *provider);
}

void Service::registerService(IOOptionBits) {
    // Does nothing before attach. The entry must be owned by a shared_ptr, or shared_from_this
    // throws.
    if (registry_ && !isInactive()) registry_->RegisterService(shared_from_this());
}

bool Service::open(Service* forClient, IOOptionBits options, void* arg) {
    if (!forClient || isInactive()) return false;
    // The mutex is recursive, so an override of handleOpen may call isOpen or close on the same
    // service.
    std::lock_guard guard(openMutex_);
    return handleOpen(forClient, options, arg);
}

void Service::close(Service* forClient, IOOptionBits options) {
    if (!forClient) return;
    std::lock_guard guard(openMutex_);
    // A close from a client that does not hold the service is ignored, so it cannot release
    // another's claim.
    if (handleIsOpen(forClient)) handleClose(forClient, options);
}

bool Service::isOpen(const Service* forClient) const {
    std::lock_guard guard(openMutex_);
    return handleIsOpen(forClient);
}

bool Service::handleOpen(Service* forClient, IOOptionBits, void*) {
    // The seize option would ask the present owner to close; no client of this kit agrees to that,
    // so a service held by another client stays with it.
    if (owner_ != 0) return false;
    // Keeps the id, not a pointer, so an open service does not keep its client alive. A second
    // open by the same client fails too, until it closes.
    owner_ = forClient->getRegistryEntryID();
    return true;
}

void Service::handleClose(Service*, IOOptionBits) { owner_ = 0; }

// With null, asks whether anyone has the service open; otherwise whether this client does.
bool Service::handleIsOpen(const Service* forClient) const {
    if (!forClient) return owner_ != 0;
    return owner_ == forClient->getRegistryEntryID();
}

// Makes, initialises, attaches and starts the client in that order, undoing the earlier steps on
// failure. The handler is written only on success; from then on both the caller and this service's
// client list hold the new client.
IOReturn Service::newUserClient(const Task& owningTask, void* securityID, std::uint32_t type,
                                const PropertyTable* properties, std::shared_ptr<UserClient>* handler) {
    if (!handler || !registry_) return kIOReturnBadArgument;
    if (isInactive()) return kIOReturnNotAttached;
    const auto className = TextProperty(copyProperties(), "IOUserClientClass");
    if (!className) return kIOReturnUnsupported;
    auto client = std::dynamic_pointer_cast<UserClient>(registry_->CreateInstance(*className));
    // Null both for a class that is not in the catalogue and for one that is not a UserClient.
    if (!client) return kIOReturnNoMemory;
    if (!client->initWithTask(owningTask, securityID, type, properties)) {
        client->CallFree();
        return kIOReturnBadArgument;
    }
    if (!client->attach(this)) {
        client->CallFree();
        return kIOReturnNotAttached;
    }
    if (!client->start(this)) {
        client->detach(this);
        client->CallFree();
        return kIOReturnError;
    }
    // Tells the registry's teardown to call stop on this client.
    client->started_ = true;
    *handler = std::move(client);
    return kIOReturnSuccess;
}

// Only counts; it does not look at isInactive, so a caller that must not enter a terminated
// service has to check that itself.
Service::CallScope::CallScope(Service& service) : service_(service) {
    std::lock_guard guard(service_.callMutex_);
    ++service_.callsUnderWay_;
}

Service::CallScope::~CallScope() {
    std::lock_guard guard(service_.callMutex_);
    if (--service_.callsUnderWay_ == 0) service_.callsDone_.notify_all();
}

void Service::CallFree() {
    // The registry's failure paths and its teardown all come through here, and the exchange lets
    // free run once at most. The memory itself goes with the last shared_ptr.
    if (!freed_.exchange(true)) free();
}

void Service::WaitForCalls() {
    // Not a time-out: calls under way end on their own, every USB call they make being bounded.
    std::unique_lock lock(callMutex_);
    // This blocks the work loop, so a counted call must not wait for that loop, for example with
    // WaitQuiet: each would then wait for the other.
    callsDone_.wait(lock, [this] { return callsUnderWay_ == 0; });
}

}  // namespace platform::kernel
