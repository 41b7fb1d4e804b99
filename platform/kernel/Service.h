#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/IOReturn.h"
#include "platform/kernel/Properties.h"

namespace platform::kernel {

class Registry;
class UserClient;

inline constexpr const char* gIOServicePlane = "IOService";

// Open options.
inline constexpr IOOptionBits kIOServiceSeize = 0x00000001;

// The user process a connection belongs to (task_t).
struct Task {
    std::uint64_t id = 0;
    std::string name;
};
Task CurrentTask();

class Service;

// A snapshot of registry entries (OSIterator); it keeps its entries alive until it goes.
class ServiceIterator {
  public:
    explicit ServiceIterator(std::vector<std::shared_ptr<Service>> entries) : entries_(std::move(entries)) {}
    Service* getNextObject() { return next_ < entries_.size() ? entries_[next_++].get() : nullptr; }
    void reset() { next_ = 0; }

  private:
    std::vector<std::shared_ptr<Service>> entries_;
    std::size_t next_ = 0;
};

// A registry entry with the platform's service life cycle (IOService): made by the registry's
// matching, attached to its provider, probed, started, opened by one client at a time, terminated
// when its provider goes, stopped and freed.
//
// The registry owns entries through the provider-to-client links; a client also holds its provider,
// so anything that holds a client (a user's connection) keeps the chain above it alive, inactive
// but safe to call.
class Service : public std::enable_shared_from_this<Service> {
  public:
    virtual ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Class identity: the most derived class name, and whether the object is of a class by name.
    const std::string& getClassName() const { return classChain_.front(); }
    bool metaCast(std::string_view className) const;

    // Registry entry.
    Registry* getRegistry() const { return registry_; }
    std::uint64_t getRegistryEntryID() const { return id_; }
    std::string getName() const;
    void setName(std::string name);
    std::string getLocation() const;
    void setLocation(std::string location);
    // The path in `plane` ("IOService:/UsbBus@1/Headset@1200000"). As the platform's: `length`
    // holds the capacity on entry and the path's length on return; false when it does not fit.
    bool getPath(char* path, int* length, const char* plane) const;
    std::optional<std::string> getPath(const char* plane = gIOServicePlane) const;
    Service* getProvider() const;
    std::unique_ptr<ServiceIterator> getChildIterator(const char* plane) const;

    // Properties.
    bool setProperty(std::string_view key, bool value);
    bool setProperty(std::string_view key, std::uint64_t value);
    bool setProperty(std::string_view key, std::string value);
    bool setProperty(std::string_view key, const char* value) { return setProperty(key, std::string(value)); }
    bool setProperty(std::string_view key, std::vector<std::uint8_t> value);
    void removeProperty(std::string_view key);
    std::optional<PropertyValue> getProperty(std::string_view key) const;
    PropertyTable copyProperties() const;

    // Life cycle, driven by the registry.
    virtual bool init(const PropertyTable* properties = nullptr);
    virtual void free();
    virtual Service* probe(Service* provider, std::int32_t* score);
    // From a probe that fails for a reason that may pass (a device that answered a request late, or was
    // busy): asks the registry to probe the provider again later, as it does up to kProbeTries times in
    // all, without holding up other entries. False when this probe was the last try; otherwise
    // `delayMs` tells how long until the next. Nothing is tried again for a provider that has gone.
    bool probeAgainLater(std::uint32_t* delayMs = nullptr);
    // Which of the registry's tries at the provider this probe is, from 1.
    int probeTry() const { return probeTry_; }
    static constexpr int kProbeTries = 4;
    virtual bool start(Service* provider);
    virtual void stop(Service* provider);
    // Called on a client when its provider (or one above it) is terminated.
    virtual bool willTerminate(Service* provider, IOOptionBits options);
    virtual bool didTerminate(Service* provider, IOOptionBits options, bool* defer);
    // Makes this entry and everything below it inactive at once; stops and frees them later on
    // the registry's work loop, after calls under way through their user clients have returned.
    virtual bool terminate(IOOptionBits options = 0);
    virtual bool finalize(IOOptionBits options);

    bool attach(Service* provider);
    void detach(Service* provider);
    // Publishes the entry: users can find it, and drivers are matched against it.
    void registerService(IOOptionBits options = 0);
    bool isInactive() const { return inactive_.load(); }
    bool isRegistered() const { return registered_.load(); }

    // One client at a time may have a service open.
    bool open(Service* forClient, IOOptionBits options = 0, void* arg = nullptr);
    void close(Service* forClient, IOOptionBits options = 0);
    bool isOpen(const Service* forClient = nullptr) const;

    // Makes a user client of the class named by the property "IOUserClientClass".
    virtual IOReturn newUserClient(const Task& owningTask, void* securityID, std::uint32_t type,
                                   const PropertyTable* properties, std::shared_ptr<UserClient>* handler);

    // Counts a call that came in from a user; termination waits until none is under way.
    class CallScope {
      public:
        explicit CallScope(Service& service);
        ~CallScope();
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

      private:
        Service& service_;
    };

  protected:
    // `classChain` names the class and its ancestors, most derived first; "IOService" is added.
    explicit Service(std::vector<std::string> classChain);

    virtual bool handleOpen(Service* forClient, IOOptionBits options, void* arg);
    virtual void handleClose(Service* forClient, IOOptionBits options);
    virtual bool handleIsOpen(const Service* forClient) const;

  private:
    friend class Registry;

    void CallFree();
    void WaitForCalls();

    std::vector<std::string> classChain_;
    Registry* registry_ = nullptr;
    std::uint64_t id_;

    mutable std::mutex mutex_;  // name, location, properties
    std::string name_;
    std::string location_;
    PropertyTable properties_;

    // Links, guarded by the registry's tree lock.
    std::shared_ptr<Service> provider_;
    std::vector<std::shared_ptr<Service>> clients_;

    mutable std::recursive_mutex openMutex_;
    std::uint64_t owner_ = 0;  // entry id of the client that has this service open

    std::atomic<bool> inactive_{false};
    std::atomic<bool> registered_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> freed_{false};
    std::atomic<bool> matched_{false};
    // Set by the registry for a probe, and by a probe that asks to be tried again.
    int probeTry_ = 1;
    std::optional<std::chrono::milliseconds> probeAgainAfter_;

    std::mutex callMutex_;
    std::condition_variable callsDone_;
    int callsUnderWay_ = 0;
};

template <typename T>
T* OSDynamicCast(Service* service) {
    return dynamic_cast<T*>(service);
}

// The same cast, keeping a reference (a retained object).
template <typename T>
std::shared_ptr<T> OSDynamicCastRetained(Service* service) {
    return service ? std::dynamic_pointer_cast<T>(service->shared_from_this()) : nullptr;
}

}  // namespace platform::kernel
