/*
 * Keeps a tree of services under one root, pairs published services with driver classes and takes
 * subtrees down again. Publishing an entry or adding a personality posts Match to the serial work
 * loop, where the best-scoring class that probes and starts is attached below the provider.
 * Termination marks a subtree inactive at once in the caller's thread, then posts the stopping and
 * freeing to the same loop, so it does not overlap with matching. The tree, the class catalogue,
 * the controllers and the retry counts have a lock each. Driver callbacks run with none of these
 * held, which lets them call back into the registry.
 */
#include "platform/kernel/Registry.h"

#include <algorithm>

#include "platform/kernel/KernelLog.h"
#include "platform/kernel/UsbHostController.h"
#include "platform/kernel/UsbRegistryNames.h"

namespace platform::kernel {

namespace {

class RootService final : public Service {
  public:
    RootService() : Service({"IORegistryRoot"}) { setName(""); }
};

class BusService final : public Service {
  public:
    BusService() : Service({"IOUSBHostController"}) {}
};

// Lists a subtree with clients ahead of their provider, so that teardown works from the leaves up.
// If A has clients B and C, and B has client D, the result is D, B, C, A. The list holds strong
// references, so entries detached along the way stay alive until it goes.
void CollectPostOrder(const std::shared_ptr<Service>& service,
                      const std::function<std::vector<std::shared_ptr<Service>>(const Service&)>& clientsOf,
                      std::vector<std::shared_ptr<Service>>& out) {
    // clientsOf returns a copy, so the loop is unaffected when the provider's own list changes and
    // no lock is held during the recursion.
    for (const auto& client : clientsOf(*service))
        CollectPostOrder(client, clientsOf, out);
    out.push_back(service);
}

}  // namespace

// The probes drivers asked to be tried again: the tries each provider has had, and the registry, until it
// ends (the retries still to come then find none). Shared with the retries waiting for their time, which
// may come after the registry has gone.
struct Registry::ProbeRetries {
    std::mutex mutex;
    Registry* registry = nullptr;
    std::map<std::uint64_t, int> tries;  // by entry id
};

Registry::Registry()
    : root_(std::make_shared<RootService>()),
      retries_(std::make_shared<ProbeRetries>()),
      workLoop_("kernel.registry") {
    retries_->registry = this;
    root_->registry_ = this;
    // Set directly rather than through RegisterService, so making the root queues no match.
    root_->registered_ = true;
    entries_.emplace(root_->id_, root_);
}

Registry::~Registry() {
    {
        // Must come first: a retry whose time comes from here on finds no registry and posts
        // nothing. One that already holds this mutex has finished its Post before we go on, so
        // WaitQuiet below covers it.
        std::lock_guard guard(retries_->mutex);
        retries_->registry = nullptr;
        retries_->tries.clear();
    }
    std::vector<std::unique_ptr<UsbHostController>> controllers;
    {
        std::lock_guard guard(controllersMutex_);
        // Swapped out so that Stop runs without controllersMutex_ held. The controllers themselves
        // live until the loop is quiet, by which time work posted up to then has run.
        controllers.swap(controllers_);
    }
    for (auto& controller : controllers)
        controller->Stop();
    std::vector<std::shared_ptr<Service>> top;
    {
        std::lock_guard guard(treeMutex_);
        // A copy, because the terminations queued below remove entries from root_->clients_ on the
        // work loop while this thread is still going through them.
        top = root_->clients_;
    }
    for (auto& service : top)
        Terminate(*service, 0);
    WaitQuiet();
    controllers.clear();
    std::lock_guard guard(treeMutex_);
    root_->clients_.clear();
    buses_.clear();
}

void Registry::RegisterClass(std::string className, Factory factory) {
    std::lock_guard guard(catalogueMutex_);
    // A second registration under the same name replaces the factory; instances already made are
    // not touched.
    classes_.insert_or_assign(std::move(className), std::move(factory));
}

// Returns null for an unknown class name and for an empty factory. The factory is copied out and
// run after the lock is released, because catalogueMutex_ is not recursive and a constructor may
// want to use the catalogue.
std::shared_ptr<Service> Registry::CreateInstance(std::string_view className) const {
    Factory factory;
    {
        std::lock_guard guard(catalogueMutex_);
        auto it = classes_.find(className);
        if (it == classes_.end()) return nullptr;
        factory = it->second;
    }
    return factory ? factory() : nullptr;
}

void Registry::AddPersonality(Personality personality) {
    {
        std::lock_guard guard(catalogueMutex_);
        personalities_.push_back(std::move(personality));
    }
    // The personality is stored before this is posted, so no entry is missed: one published too
    // late for the snapshot below has its own Match queued, and that Match already sees the new
    // personality.
    Post([this] {
        std::vector<std::shared_ptr<Service>> published;
        {
            std::lock_guard guard(treeMutex_);
            for (const auto& [id, weak] : entries_)
                if (auto entry = weak.lock(); entry && entry->isRegistered() && !entry->isInactive())
                    published.push_back(entry);
        }
        // Match runs outside the tree lock because it calls into drivers. Entries that already
        // have a driver return from it at once.
        for (const auto& entry : published)
            Match(entry);
    });
}

void Registry::AttachBus(std::shared_ptr<UsbBus> bus) {
    auto controller = std::make_unique<UsbHostController>(*this, std::move(bus));
    UsbHostController* started = controller.get();
    {
        std::lock_guard guard(controllersMutex_);
        controllers_.push_back(std::move(controller));
    }
    started->Start();
}

// Returns once the controller has stopped and the work loop has drained; an unknown bus is
// ignored. Must not be called from work on the loop, since WaitQuiet would then wait for the very
// work that is calling it.
void Registry::DetachBus(const std::shared_ptr<UsbBus>& bus) {
    std::unique_ptr<UsbHostController> controller;
    {
        std::lock_guard guard(controllersMutex_);
        auto it = std::find_if(controllers_.begin(), controllers_.end(),
                               [&](const auto& each) { return each->Bus() == bus; });
        if (it == controllers_.end()) return;
        controller = std::move(*it);
        controllers_.erase(it);
    }
    controller->Stop();
    WaitQuiet();
}

std::vector<std::shared_ptr<Service>> Registry::GetMatchingServices(std::string_view className) const {
    std::vector<std::shared_ptr<Service>> found;
    std::lock_guard guard(treeMutex_);
    // Entry ids only grow, so walking the map in key order gives the oldest entries first.
    for (const auto& [id, weak] : entries_) {
        auto entry = weak.lock();
        if (entry && entry->isRegistered() && !entry->isInactive() && entry->metaCast(className))
            found.push_back(std::move(entry));
    }
    return found;
}

std::shared_ptr<Service> Registry::FindEntry(std::uint64_t entryId) const {
    std::lock_guard guard(treeMutex_);
    auto it = entries_.find(entryId);
    return it == entries_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<Service> Registry::BusEntry(std::uint8_t busNumber) {
    std::lock_guard guard(treeMutex_);
    // operator[] leaves a null slot for a new bus number, which the next lines fill under the same
    // lock, so two callers cannot make two entries. Attach takes treeMutex_ again, which is one
    // reason it is recursive.
    auto& bus = buses_[busNumber];
    if (!bus) {
        bus = std::make_shared<BusService>();
        bus->setName(kUsbBusEntryName);
        bus->setLocation(std::to_string(busNumber));
        bus->setProperty("busNumber", static_cast<std::uint64_t>(busNumber));
        Attach(*bus, *root_);
        bus->registered_ = true;
    }
    return bus;
}

void Registry::Post(std::function<void()> work) {
    // Entered before queueing, so a waiter arriving between the two steps already counts this
    // work.
    pending_.Enter();
    // The group is held by copy: once Leave wakes a waiter, the registry may already be gone.
    workLoop_.Async([pending = pending_, work = std::move(work)]() mutable {
        work();
        // Destroys what the work captured before Leave, so that references to services are dropped
        // by the time a waiter wakes.
        work = nullptr;
        pending.Leave();
    });
}

bool Registry::WaitQuiet(Duration timeout) { return pending_.Wait(timeout); }

void Registry::WaitQuiet() { pending_.Wait(); }

// Links both ways: the provider owns the client and the client holds the provider. Fails if the
// provider is inactive or the client was ever attached, since Detach leaves provider_ set.
// Checking under the tree lock means that Terminate, which marks a subtree under the same lock,
// cannot miss a client being added.
bool Registry::Attach(Service& client, Service& provider) {
    std::lock_guard guard(treeMutex_);
    if (provider.isInactive() || client.provider_) return false;
    client.registry_ = this;
    client.provider_ = provider.shared_from_this();
    provider.clients_.push_back(client.shared_from_this());
    entries_.emplace(client.id_, client.weak_from_this());
    return true;
}

void Registry::Detach(Service& client, Service& provider) {
    std::lock_guard guard(treeMutex_);
    auto& clients = provider.clients_;
    clients.erase(std::remove_if(clients.begin(), clients.end(),
                                 [&](const std::shared_ptr<Service>& each) { return each.get() == &client; }),
                  clients.end());
    entries_.erase(client.id_);
    // The client keeps its provider: whoever still holds the client may call into it safely.
}

bool Registry::Terminate(Service& service, IOOptionBits options) {
    std::shared_ptr<Service> target;
    {
        std::lock_guard guard(treeMutex_);
        // Only the first caller goes on. Descendants are marked below as well, so a later
        // Terminate on one of them returns false and leaves the work to this termination.
        if (service.inactive_.exchange(true)) return false;
        target = service.shared_from_this();
        std::vector<Service*> stack;
        for (const auto& client : service.clients_)
            stack.push_back(client.get());
        while (!stack.empty()) {
            Service* each = stack.back();
            stack.pop_back();
            each->inactive_ = true;
            for (const auto& client : each->clients_)
                stack.push_back(client.get());
        }
    }
    Post([this, target, options] { FinishTermination(target, options); });
    return true;
}

// Runs on the work loop. For a device with a driver and a user client below that, the order is
// user client, driver, device. The first two are told that their provider is going; the device,
// where the termination began, is not.
void Registry::FinishTermination(const std::shared_ptr<Service>& service, IOOptionBits options) {
    std::vector<std::shared_ptr<Service>> order;
    CollectPostOrder(
        service,
        [this](const Service& each) {
            std::lock_guard guard(treeMutex_);
            return each.clients_;
        },
        order);
    // Waits for the whole subtree before stopping anything, since a call that came in through one
    // entry may be using those above it.
    for (const auto& each : order)
        each->WaitForCalls();
    for (const auto& each : order) {
        Service* provider = each->getProvider();
        if (each != service && provider) {
            each->willTerminate(provider, options);
            bool defer = false;
            each->didTerminate(provider, options, &defer);
        }
        // Only entries whose start succeeded are stopped, and the exchange keeps stop from running
        // twice.
        if (each->started_.exchange(false)) each->stop(provider);
        each->finalize(options);
        if (provider) Detach(*each, *provider);
        each->CallFree();
    }
}

void Registry::RegisterService(const std::shared_ptr<Service>& service) {
    // Publishing twice queues only one match.
    if (service->registered_.exchange(true)) return;
    Post([this, service] { Match(service); });
}

void Registry::Match(const std::shared_ptr<Service>& provider) {
    if (provider->isInactive() || provider->matched_) return ForgetTries(provider->id_);
    std::vector<Personality> candidates;
    {
        std::lock_guard guard(catalogueMutex_);
        const PropertyTable properties = provider->copyProperties();
        for (const auto& personality : personalities_)
            if (provider->metaCast(personality.providerClass) &&
                PropertiesMatch(personality.matching, properties))
                candidates.push_back(personality);
    }
    // Highest score first; equal scores keep the order in which they were added. Scores 0, 100, 0
    // are tried as the second, the first, then the third.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Personality& a, const Personality& b) { return a.probeScore > b.probeScore; });
    // A provider without a record is on try 1. A failed try that asked for another stores its own
    // number, so after a stored 1 this one is try 2.
    int tries = 1;
    {
        std::lock_guard guard(retries_->mutex);
        if (auto it = retries_->tries.find(provider->id_); it != retries_->tries.end())
            tries = it->second + 1;
    }
    std::optional<std::chrono::milliseconds> again;
    for (const auto& personality : candidates) {
        if (provider->isInactive()) return ForgetTries(provider->id_);
        auto instance = CreateInstance(personality.ioClass);
        if (!instance) continue;
        if (!instance->init(&personality.properties)) {
            instance->CallFree();
            continue;
        }
        if (!instance->attach(provider.get())) {
            instance->CallFree();
            continue;
        }
        std::int32_t score = personality.probeScore;
        instance->probeTry_ = tries;
        // A probe accepts only by returning the instance itself; null or another object counts as
        // a refusal. The instance is attached before the probe, so a refusal has to be undone with
        // detach.
        if (instance->probe(provider.get(), &score) != instance.get() || !instance->start(provider.get())) {
            // The first refusing candidate that asked for a retry sets the delay, but lower-scored
            // candidates still get their turn now, and if one starts no retry is scheduled.
            if (!again) again = instance->probeAgainAfter_;
            instance->detach(provider.get());
            instance->CallFree();
            continue;
        }
        instance->started_ = true;
        provider->matched_ = true;
        ForgetTries(provider->id_);
        IOLogAt(LogLevel::Info, "ZyrUSBDriver: %s attached to %s\n", personality.ioClass.c_str(),
                provider->getPath().value_or("a device").c_str());
        return;
    }
    if (again && !provider->isInactive())
        MatchAgainLater(provider, tries, *again);
    else
        ForgetTries(provider->id_);
}

void Registry::MatchAgainLater(const std::shared_ptr<Service>& provider, int tries,
                               std::chrono::milliseconds delay) {
    {
        std::lock_guard guard(retries_->mutex);
        retries_->tries[provider->id_] = tries;
    }
    // The wait is the clock's, off the work loop: the other entries' matching and termination go on.
    // Once its time has come, the match is queued like any other work.
    platform::detail::ScheduleAt(
        platform::Now() + delay,
        [retries = retries_, weak = std::weak_ptr<Service>(provider), id = provider->id_] {
            // Held through Post, so the destructor cannot clear the registry between the check and
            // the queueing. The weak pointer keeps a waiting retry from prolonging the provider's
            // life.
            std::lock_guard guard(retries->mutex);
            if (!retries->registry) return;
            auto entry = weak.lock();
            if (!entry || entry->isInactive()) {
                retries->tries.erase(id);
                return;
            }
            Registry* registry = retries->registry;
            registry->Post([registry, entry] { registry->Match(entry); });
        });
}

void Registry::ForgetTries(std::uint64_t entryId) {
    std::lock_guard guard(retries_->mutex);
    retries_->tries.erase(entryId);
}

std::optional<std::string> Registry::PathOf(const Service& service) const {
    std::lock_guard guard(treeMutex_);
    if (!entries_.count(service.id_)) return std::nullopt;  // terminated and detached
    std::vector<const Service*> chain;
    // Walks up to the root, which is left out of the path, then prints in reverse. Entry B without
    // a location below A at location 1 gives "IOService:/A@1/B". The root itself has an empty
    // chain and so no path.
    for (const Service* at = &service; at && at != root_.get(); at = at->provider_.get())
        chain.push_back(at);
    if (chain.empty() || chain.back()->provider_.get() != root_.get())
        return std::nullopt;  // not in the tree (any more)
    std::string path = "IOService:";
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += '/';
        path += (*it)->getName();
        const std::string location = (*it)->getLocation();
        if (!location.empty()) path += '@' + location;
    }
    return path;
}

}  // namespace platform::kernel
