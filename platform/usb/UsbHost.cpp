/*
 * Keeps the lists of USB devices and HID interfaces, tells others of changes, and holds the host
 * that the process shares. Device changes go to each watch as a task on its own run loop; HID
 * arrivals go to the observers directly, on the thread that reports them. mutex_ guards the lists,
 * and hidNotifyMutex_ is held over a round of observer calls so that removing an observer can wait
 * for it. Observers are called without mutex_, so that they may ask the host for its lists.
 */
#include "platform/usb/UsbHost.h"

#include <algorithm>
#include <atomic>

#include "platform/usb/HidDevice.h"

namespace platform::usb {

struct UsbHostBase::Watch {
    // Held while a callback runs, so that ending the watch waits for it; recursive, so that a
    // callback may end its own watch.
    std::recursive_mutex mutex;
    // Also read without the lock: a watch that has ended is told nothing, so that nothing is left on
    // its loop, which nobody may serve any more.
    std::atomic<bool> active{true};
    std::weak_ptr<RunLoop> loop;
    DeviceCallback added;
    DeviceCallback removed;

    // The task owns the watch through `self`, so the watch can outlive its handle. When the loop
    // has gone, nothing is posted.
    void Post(const UsbDeviceInfo& device, bool arrival, const std::shared_ptr<Watch>& self) {
        if (!active) return;
        auto target = loop.lock();
        if (!target) return;
        target->Post([self, device, arrival] {
            std::lock_guard guard(self->mutex);
            // The watch may have ended between the posting and the running of this task.
            if (!self->active) return;
            const DeviceCallback& callback = arrival ? self->added : self->removed;
            if (callback) callback(device);
        });
    }
};

class UsbHostBase::WatchHandle final : public UsbWatch {
  public:
    explicit WatchHandle(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
    // Once this returns, no callback of the watch is running or will start, except one that ends
    // its own watch and is still on its way out. The entry in watches_ stays until a later
    // WatchDevices sweeps it.
    ~WatchHandle() override {
        std::lock_guard guard(watch_->mutex);
        watch_->active = false;
    }

  private:
    std::shared_ptr<Watch> watch_;
};

UsbHostBase::UsbHostBase() = default;

UsbHostBase::~UsbHostBase() {
    // Others may still hold these interfaces, so they are detached rather than just let go.
    for (const auto& interface : interfaces_)
        interface->Detach();
}

std::unique_ptr<UsbWatch> UsbHostBase::WatchDevices(RunLoop& loop, DeviceCallback added,
                                                    DeviceCallback removed) {
    auto watch = std::make_shared<Watch>();
    watch->loop = loop.shared_from_this();
    watch->added = std::move(added);
    watch->removed = std::move(removed);
    std::lock_guard guard(mutex_);
    std::erase_if(watches_, [](const std::shared_ptr<Watch>& each) {
        std::lock_guard watchGuard(each->mutex);
        return !each->active;
    });
    watches_.push_back(watch);
    // Posted under the lock, so that no later event overtakes the devices already here.
    for (const auto& [id, device] : devices_)
        watch->Post(device, true, watch);
    return std::make_unique<WatchHandle>(watch);
}

std::vector<UsbDeviceInfo> UsbHostBase::UsbDevices() const {
    std::lock_guard guard(mutex_);
    std::vector<UsbDeviceInfo> devices;
    for (const auto& [id, device] : devices_)
        devices.push_back(device);
    return devices;
}

std::vector<std::shared_ptr<HidInterface>> UsbHostBase::HidInterfaces() const {
    std::lock_guard guard(mutex_);
    return interfaces_;
}

int UsbHostBase::AddHidObserver(HidArrival arrived) {
    std::lock_guard guard(mutex_);
    const int token = nextObserver_++;
    hidObservers_.emplace(token, std::make_shared<HidArrival>(std::move(arrived)));
    return token;
}

// Not to be called with a lock held that the observer takes: HidManager::Close releases its own
// first, because Arrived wants it.
void UsbHostBase::RemoveHidObserver(int token) {
    {
        std::lock_guard guard(mutex_);
        hidObservers_.erase(token);
    }
    std::lock_guard wait(hidNotifyMutex_);  // an arrival being told finishes first
}

void UsbHostBase::DeviceAttached(const UsbDeviceInfo& device) {
    // Held across the change and the posts, so a watch that starts meanwhile either finds the
    // device in devices_ or is posted this arrival, not both.
    std::lock_guard guard(mutex_);
    devices_[device.id] = device;
    for (const auto& watch : watches_)
        watch->Post(device, true, watch);
}

void UsbHostBase::DeviceDetached(const UsbDeviceInfo& device) {
    std::lock_guard guard(mutex_);
    devices_.erase(device.id);
    for (const auto& watch : watches_)
        watch->Post(device, false, watch);
}

void UsbHostBase::HidInterfaceAttached(const std::shared_ptr<HidInterface>& interface) {
    // Attached before it is listed, because HidManager skips listed interfaces that are not
    // attached.
    interface->Attach();
    std::vector<int> tokens;
    {
        std::lock_guard guard(mutex_);
        interfaces_.push_back(interface);
        for (const auto& [token, observer] : hidObservers_)
            tokens.push_back(token);
    }
    std::lock_guard notify(hidNotifyMutex_);
    for (int token : tokens) {
        std::shared_ptr<HidArrival> observer;
        {
            std::lock_guard guard(mutex_);
            // Looked up afresh, since the observer may have been removed after the tokens were
            // taken; the shared pointer keeps it alive through the call.
            auto it = hidObservers_.find(token);
            if (it == hidObservers_.end()) continue;
            observer = it->second;
        }
        (*observer)(interface);
    }
}

void UsbHostBase::HidInterfaceDetached(std::uint64_t interfaceId) {
    std::shared_ptr<HidInterface> gone;
    {
        std::lock_guard guard(mutex_);
        auto it = std::find_if(interfaces_.begin(), interfaces_.end(),
                               [&](const auto& interface) { return interface->Id() == interfaceId; });
        if (it == interfaces_.end()) return;
        gone = *it;
        interfaces_.erase(it);
    }
    gone->Detach();
}

namespace {

std::mutex hostMutex;
std::shared_ptr<UsbHost>& Host() {
    // Never deleted, so that code running at process exit can still reach it.
    static auto* host = new std::shared_ptr<UsbHost>();
    return *host;
}

}  // namespace

void SetUsbHost(std::shared_ptr<UsbHost> host) {
    std::lock_guard guard(hostMutex);
    Host() = std::move(host);
}

std::shared_ptr<UsbHost> GetUsbHost() {
    std::lock_guard guard(hostMutex);
    // Null until SetUsbHost has set a host; a HidManager made with that returns
    // kIOReturnNotAttached from Open.
    return Host();
}

}  // namespace platform::usb
