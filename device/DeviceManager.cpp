// DeviceManager: the singleton, its bindings, the device list and the queueing of device events.
#include "device/DeviceManager.h"

#include <algorithm>

#include "device/Backup.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "native/DeviceManager_objc.h"
#include "native/DevicePropertiesClass.h"
#include "native/VendorProduct.h"
#include "platform/dispatch/Timer.h"
#include "service/FWServerData.h"

namespace {

// A function-local static is built on first use, so the mutex is ready even for a caller that runs
// during static initialization.
std::mutex& InstanceMutex() {
    static std::mutex mutex;
    return mutex;
}

// The slot for a test's manager; both users of it hold InstanceMutex while they touch it.
std::shared_ptr<DeviceManager>& TestingInstance() {
    static auto* instance = new std::shared_ptr<DeviceManager>();  // lives to the very end
    return *instance;
}

// The default browser as the native listener reads it from the desktop's settings.
class ListenerBrowserSource final : public DefaultBrowserSource {
  public:
    std::string DefaultBrowserName() override { return DeviceManager_objc::GetDefaultBrowserName(); }
    std::string DefaultBrowserVersion() override { return DeviceManager_objc::GetDefaultBrowserVersion(); }
};

}  // namespace

// What the service client asks of the device side.
class DeviceManager::ServiceHooks final : public ServiceDeviceHooks {
  public:
    // The service client holds these hooks, so they refer to the manager weakly: a strong
    // reference would form a cycle, as the manager holds both the client and the hooks.
    explicit ServiceHooks(std::weak_ptr<DeviceManager> manager) : manager_(std::move(manager)) {}

    void SetVendorProductArray(const std::vector<VendorProductPair>& pairs) override {
        std::vector<VendorProduct> list;
        list.reserve(pairs.size());
        for (const auto& pair : pairs)
            list.emplace_back(pair.vendorId, pair.productId);
        // The new list replaces the accepted pairs in one call, after it has been built in full.
        VendorProduct::SetVendorProductArray(std::move(list));
    }
    void DetectUSB() override {
        // The listener keeps its state at class level; this thread serves its run loop from now on.
        DeviceManager_objc listener;
        listener.detectUSB();
    }
    bool IsAnyHeadsetListed() override {
        // The lock keeps the manager alive for the question; once it is gone, the answer is false.
        const auto manager = manager_.lock();
        return manager && !manager->ZyrDevices().empty();
    }

  private:
    const std::weak_ptr<DeviceManager> manager_;
};

// --- Creation

DeviceManager& DeviceManager::SharedInstance() {
    {
        // A test's manager takes precedence over the process's own. The guard ends with this
        // block, so InstanceMutex is not held while the real manager is being created below.
        std::lock_guard guard(InstanceMutex());
        if (auto& testing = TestingInstance()) return *testing;
    }
    static std::once_flag once;
    // Never destroyed: its queue and timers serve the program to its end.
    static std::shared_ptr<DeviceManager>* instance = nullptr;
    // Concurrent first callers wait here until Create has returned. Nothing that Create runs on
    // this thread may call SharedInstance, because entering the same once_flag again from inside
    // its own call does not work.
    std::call_once(once, [] { instance = new std::shared_ptr<DeviceManager>(Create()); });
    return **instance;
}

void DeviceManager::SetSharedInstanceForTesting(std::shared_ptr<DeviceManager> manager) {
    // Declared before the guard and so destroyed after it: if this was the last reference, the old
    // manager's destructor runs with InstanceMutex already released.
    std::shared_ptr<DeviceManager> previous;
    std::lock_guard guard(InstanceMutex());
    previous = std::exchange(TestingInstance(), std::move(manager));
}

// Two steps, because weak_from_this gives an empty pointer until a shared_ptr owns the object; the
// constructor therefore cannot start anything that needs to refer back to the manager. It is
// private, which rules out make_shared.
std::shared_ptr<DeviceManager> DeviceManager::Create() {
    std::shared_ptr<DeviceManager> manager(new DeviceManager());
    manager->Start();
    return manager;
}

// Builds the parts in the order they depend on each other and registers the observers only
// afterwards. The queue, the gate and the observers get a weak reference, so none of them keeps
// the manager alive through it.
void DeviceManager::Start() {
    std::weak_ptr<DeviceManager> weak = weak_from_this();
    events_ = std::make_shared<EventClass>(weak);
    events_->Run();
    deviceManagerObjC_ = std::make_unique<DeviceManager_objc>();
    driverHost_ = std::make_unique<DriverHostStatus>();
    // The gate is handed the watch itself, so the watch has to be made first and has to outlive
    // the gate; the order of the two members takes care of the second part.
    gate_ = std::make_unique<DriverGate>(weak, *driverHost_);
    driverHost_->Check();

    auto& center = platform::NotificationCenter::Default();
    // Registers one member function for one notification and remembers the token for the
    // destructor. The handler runs on a locked reference, so the manager cannot be destroyed in
    // the middle of it, and a notification that comes once the last owner has let go is ignored.
    const auto observe = [&](const char* name,
                             void (DeviceManager::*handler)(const platform::Notification&)) {
        observers_.push_back(
            center.AddObserver(name, [weak, handler](const platform::Notification& notification) {
                if (auto self = weak.lock()) ((*self).*handler)(notification);
            }));
    };
    // From here on announcements can come in, and QueueIncomingEvent uses events_ and driverHost_
    // without testing them; both must be set before this line.
    observe("DeviceArrivalNotification", &DeviceManager::ProcessArrival);
    observe("DeviceRemoveNotification", &DeviceManager::ProcessRemove);
    observe(DeviceManager_objc::kHeardNotification, &DeviceManager::ListenerHeard);
    observe("ReadHIDDataNotification", &DeviceManager::ReadHIDDataNotification);
    observe("ReadHIDDataFromNewInstanceNotification", &DeviceManager::ReadHIDDataFromNewInstanceNotification);
    observe("Instance_AnyFWVersionDetected", &DeviceManager::Instance_AnyFWVersionDetected);
    observe("UpgradeStatusNotification", &DeviceManager::UpgradeStatusNotification);
    ArmDeleteNewFWTimer();

    // The settings ask the device manager's listener for the default browser.
    browserSource_ = std::make_shared<ListenerBrowserSource>();
    GlobalInfo::SharedInstance().SetBrowserSource(browserSource_);
}

// Cuts the ties to objects that outlive the manager: the notification center, the settings and the
// service client. The null checks also cover a manager whose Start ended early with an exception.
DeviceManager::~DeviceManager() {
    if (deleteNewFWTimer_) deleteNewFWTimer_->Stop();
    for (auto token : observers_)
        platform::NotificationCenter::Default().RemoveObserver(token);
    if (events_) events_->Stop();
    auto& info = GlobalInfo::SharedInstance();
    // The settings are reset only if they still hold this manager's source; one that another
    // manager has set since stays in place.
    if (info.BrowserSource() == browserSource_) info.SetBrowserSource(nullptr);
    if (service_) service_->SetDeviceHooks(nullptr);
}

// --- Binding

void DeviceManager::ConnectService(std::shared_ptr<FWServerData> service) {
    // Each binding makes fresh hooks, even when the same client is bound again. A null service
    // just unbinds the previous one.
    auto hooks = std::make_shared<ServiceHooks>(weak_from_this());
    std::shared_ptr<FWServerData> previous;
    {
        std::lock_guard guard(mutex_);
        previous = std::exchange(service_, service);
        serviceHooks_ = hooks;
    }
    // The previous client must not go on asking this manager. When the same client is bound again
    // this is skipped, and the call below simply replaces its hooks.
    if (previous && previous != service) previous->SetDeviceHooks(nullptr);
    // Outside the lock: binding hands over what the client kept for the hooks (and may start the scan).
    if (service) service->SetDeviceHooks(hooks);
}

void DeviceManager::Bind(CoreParts parts) {
    SetWindows(std::move(parts.windows));
    SetFirmwareChecks(std::move(parts.checks));
    SetDriverReloader(std::move(parts.reloader));
    ConnectService(std::move(parts.service));
}

// Like the other getters under mutex_, this returns a reference of the caller's own: the object
// stays alive for the caller even if another thread binds a different one straight after.
std::shared_ptr<FWServerData> DeviceManager::ServiceClient() const {
    std::lock_guard guard(mutex_);
    return service_;
}

void DeviceManager::SetWindows(std::shared_ptr<DeviceWindows> windows) {
    std::lock_guard guard(mutex_);
    windows_ = std::move(windows);
}

std::shared_ptr<DeviceWindows> DeviceManager::WindowsHook() const {
    std::lock_guard guard(mutex_);
    return windows_;
}

void DeviceManager::SetFirmwareChecks(std::shared_ptr<FirmwareChecks> checks) {
    std::lock_guard guard(mutex_);
    firmwareChecks_ = std::move(checks);
}

std::shared_ptr<FirmwareChecks> DeviceManager::FirmwareChecksHook() const {
    std::lock_guard guard(mutex_);
    return firmwareChecks_;
}

void DeviceManager::SetDriverReloader(std::shared_ptr<DriverReloader> reloader) {
    std::lock_guard guard(mutex_);
    driverReloader_ = std::move(reloader);
}

std::shared_ptr<DriverReloader> DeviceManager::DriverReloaderHook() const {
    std::lock_guard guard(mutex_);
    return driverReloader_;
}

// Returns a copy, so the callback can be invoked without holding mutex_ and may itself call
// methods that take that mutex.
DeviceManager::DeviceChangedFunc DeviceManager::VCDeviceChangedFunc() const {
    std::lock_guard guard(mutex_);
    return vcDeviceChangedFunc_;
}

void DeviceManager::SetVCDeviceChangedFunc(DeviceChangedFunc callback) {
    std::lock_guard guard(mutex_);
    vcDeviceChangedFunc_ = std::move(callback);
}

// --- The device list

std::vector<std::shared_ptr<ZyrDevice>> DeviceManager::ZyrDevices() const {
    // A copy of the list: callers can iterate without the lock while entries come and go, but an
    // entry in their copy may already be off the list.
    std::lock_guard guard(listMutex_);
    return zyrDevices_;
}

bool DeviceManager::RemoveZyrDevice(const std::shared_ptr<ZyrDevice>& entry) {
    {
        std::lock_guard guard(listMutex_);
        const auto it = std::find(zyrDevices_.begin(), zyrDevices_.end(), entry);
        // An entry that is not listed leaves its timer alone, so a second removal of the same
        // entry has no effect.
        if (it == zyrDevices_.end()) return false;
        zyrDevices_.erase(it);
        // The marks are keyed by the entry's address and must go together with it. If one stayed
        // behind, a later entry allocated at the same address would inherit it and, for example,
        // count as departed from the start.
        departed_.erase(entry.get());
        returning_.erase(entry.get());
        unidentifiedAtPort_.erase(entry.get());
    }
    // Its removal's timer ends with it: the headset plugged back meanwhile is another entry.
    entry->stopTimer();
    return true;
}

bool DeviceManager::IsDeparted(const std::shared_ptr<ZyrDevice>& entry) const {
    std::lock_guard guard(listMutex_);
    return departed_.count(entry.get()) != 0;
}

// Marks listed entries only: RemoveZyrDevice clears marks just for entries it finds in the list,
// so a mark on one already removed would stay for good.
void DeviceManager::MarkDeparted(const std::shared_ptr<ZyrDevice>& entry) {
    std::lock_guard guard(listMutex_);
    if (std::find(zyrDevices_.begin(), zyrDevices_.end(), entry) != zyrDevices_.end())
        departed_.insert(entry.get());
}

// Re-checks an entry that the caller has held for a while. The index is the position at the time
// of the lock; a later removal of an earlier entry shifts it.
std::pair<std::shared_ptr<ZyrDevice>, int> DeviceManager::FindListed(
    const std::shared_ptr<ZyrDevice>& entry) const {
    std::lock_guard guard(listMutex_);
    const auto it = std::find(zyrDevices_.begin(), zyrDevices_.end(), entry);
    if (!entry || it == zyrDevices_.end() || departed_.count(entry.get())) return {nullptr, -1};
    return {entry, static_cast<int>(it - zyrDevices_.begin())};
}

std::pair<std::shared_ptr<ZyrDevice>, int> DeviceManager::FindZyrDevice(
    const DevicePropertiesClass& record) const {
    const auto location = record.LocationId();
    const auto path = record.DevicePath();
    // With neither location nor path there is nothing to match by. Going on would compare a
    // missing path with a missing path and could return an unrelated entry.
    if (location == 0 && !path) return {nullptr, -1};
    std::lock_guard guard(listMutex_);
    for (std::size_t i = 0; i < zyrDevices_.size(); ++i) {
        // On its way off the list: a headset at its port now is another arrival.
        if (departed_.count(zyrDevices_[i].get())) continue;
        const auto device = zyrDevices_[i]->SimpDevice();
        const auto listed = device ? device->DeviceProperties() : nullptr;
        // An entry without a device or without a record cannot be matched, so it is passed over.
        if (!listed) continue;
        // The arriving record decides what is compared. With a location other than 0 the path is
        // not looked at, so a headset back at the same port under another path still finds its
        // entry; with location 0 the path alone counts.
        const bool matches = location != 0 ? listed->LocationId() == location : listed->DevicePath() == path;
        if (matches) return {zyrDevices_[i], static_cast<int>(i)};
    }
    return {nullptr, -1};
}

// --- Windows

std::shared_ptr<DeviceWindow> DeviceManager::DFUPromptController() const {
    // The window getters hand out shared ownership, so a window replaced meanwhile stays valid for
    // a caller that still uses it. Null means that none is set.
    std::lock_guard guard(mutex_);
    return dfuPromptController_;
}

void DeviceManager::SetDFUPromptController(std::shared_ptr<DeviceWindow> window) {
    std::lock_guard guard(mutex_);
    dfuPromptController_ = std::move(window);
}

std::shared_ptr<FirmwareMessageWindow> DeviceManager::FirmwareMessageController() const {
    std::lock_guard guard(mutex_);
    return firmwareMessageController_;
}

void DeviceManager::SetFirmwareMessageController(std::shared_ptr<FirmwareMessageWindow> window) {
    std::lock_guard guard(mutex_);
    firmwareMessageController_ = std::move(window);
}

std::shared_ptr<DeviceWindow> DeviceManager::FirmwareMessageAfterUpdateController() const {
    std::lock_guard guard(mutex_);
    return firmwareMessageAfterUpdateController_;
}

void DeviceManager::SetFirmwareMessageAfterUpdateController(std::shared_ptr<DeviceWindow> window) {
    std::lock_guard guard(mutex_);
    firmwareMessageAfterUpdateController_ = std::move(window);
}

// --- Events

void DeviceManager::ProcessArrival(const platform::Notification& notification) {
    QueueIncomingEvent(notification, RaiseEvent::Connect);
}

void DeviceManager::ProcessRemove(const platform::Notification& notification) {
    QueueIncomingEvent(notification, RaiseEvent::Disconnect);
}

// Turns an announcement into a queued event. A notification without a record, or whose record has
// no path, ends here without a trace in the queue.
void DeviceManager::QueueIncomingEvent(const platform::Notification& notification, RaiseEvent type) {
    const auto* announced = notification.Get<std::shared_ptr<DevicePropertiesClass>>("device");
    if (!announced || !*announced) return;
    const auto& record = **announced;
    Logger::Debug("DeviceManager QueueIncomingEvent(): received DeviceProp");
    if (!record.DevicePath()) return;
    // The event keeps a copy: the listener goes on changing its record.
    auto copy = std::make_shared<DevicePropertiesClass>(
        record.VendorId(), record.ProductId(), record.ProductName(), record.DevicePath(), record.Type(),
        record.InIOHIDDeviceRef(), record.LocationId(), record.Data());
    // The constructor takes neither the serial number nor the arrival number, so both are carried
    // over separately; a new field of the record needs the same care here.
    copy->setSerialNumber(record.SerialNumber());
    copy->setArrivalNumber(record.ArrivalNumber());
    auto event = std::make_shared<DeviceEvent>(type, std::move(copy));
    // Must be noted before the event is queued, since it may be handled on another thread right
    // away. If 3 looks had ended by now, the fourth is the first that may answer for this arrival.
    // Removals leave the value unset.
    if (type == RaiseEvent::Connect) event->HostLooksBefore = driverHost_->LooksEnded();
    // Queued at once: from the listener's word to its handling, what it announced is known to be on its way
    // (IsRemovalKnown), with no moment between in which the headset passes for one that never left.
    events_->AddEvent(event);
    // Out of the listener's settling and into the queue: a look at the two in between saw neither.
    if (type == RaiseEvent::Connect) TellIdentifyingChanged();
}

// The entry point for one event. The monitor makes handlings follow one another, so the decision
// in GetEventType and the actions that come after it see no other event's handling in between.
void DeviceManager::OnDeviceChanged(const std::shared_ptr<DeviceEvent>& event) {
    Logger::Trace("DeviceManager OnDeviceChanged(): Entering..");
    if (!event) return;
    synced(monitor_, [&] { HandleDeviceChange(event); });
}

// Decides from the kind of event, whether the entry is listed and its workflow state. It is more
// than a query: it starts or stops the disconnect timer and records in the device whether a
// disconnect was the last thing heard, so it should run once per event.
ReturnCode DeviceManager::GetEventType(const DeviceEvent& event, const std::shared_ptr<ZyrDevice>& entry,
                                       int index) {
    Logger::Debug("DeviceManager GetEventType(): index = " + std::to_string(index));
    const auto device = entry ? entry->SimpDevice() : nullptr;
    // An entry that has no device counts as not listed, even with a valid index. The Idle default
    // below is then never used for a decision, because each case returns first.
    const bool listed = index != -1 && device;
    const GlobalState state = device ? device->CurrentState() : GlobalState(GlobalState::Idle);
    if (index != -1) Logger::Debug("DeviceManager GetEventType(): CurrentState = " + state.description());

    switch (event.Type) {
        case RaiseEvent::Connect:
            if (!listed) {
                Logger::Debug("DeviceManager GetEventType(): index = -1, so return ReturnCode.Connect");
                return ReturnCode::Connect;
            }
            // The headset is back, so its countdown has to end; otherwise the timer would run out
            // and force the removal of a headset that is plugged in.
            if (entry->HasDeviceDisconnectTimer()) {
                Logger::Debug("DeviceManager GetEventType(): TIMERS - Stop deviceDisconnectTimer");
                entry->stopTimer();
            }
            device->SetIsDisconnectLastReceived(false);
            Logger::Debug("DeviceManager GetEventType(): return ReturnCode.Reboot");
            // An arrival for a listed entry means a reboot whatever its state, including Idle.
            return ReturnCode::Reboot;

        case RaiseEvent::Disconnect: {
            if (!listed) {
                Logger::Debug("DeviceManager GetEventType(): index = -1, so return ReturnCode.None");
                return ReturnCode::None;
            }
            // No update is under way in these two states, so there is no return to wait for: the
            // departure is reported at once and no timer starts.
            if (state == GlobalState::Idle || state == GlobalState::DeviceConfiguration) {
                device->SetIsDisconnectLastReceived(true);
                Logger::Debug("DeviceManager GetEventType(): return ReturnCode.Disconnect");
                return ReturnCode::Disconnect;
            }
            // An update keeps the 20 s it was given when the headset first left; any other state
            // starts them afresh.
            static constexpr GlobalState::Value kKeepTimer[] = {
                GlobalState::Reconfiguring,
                GlobalState::Downloading,
                GlobalState::DownloadingVerifying,
                GlobalState::Verifying,
                GlobalState::ResetUpdate,
                GlobalState::ReconfiguringExternalFlash,
                GlobalState::DownloadingExternalFlash,
                GlobalState::VerifyingExternalFlash,
                GlobalState::ResetReconfiguringExternalFlash,
                GlobalState::ReadyReconfiguringExternalFlash,
            };
            const bool keep =
                std::find(std::begin(kKeepTimer), std::end(kKeepTimer), state) != std::end(kKeepTimer);
            // A running timer survives only if the state is in the list above. A second removal
            // while Downloading keeps the countdown it has; in a state outside the list it starts
            // again, and without a timer one starts in either case.
            if (!entry->HasDeviceDisconnectTimer() || !keep) {
                Logger::Debug("DeviceManager GetEventType(): TIMERS - Start deviceDisconnectTimer");
                entry->startTimer();
            }
            device->SetIsDisconnectLastReceived(true);
            Logger::Debug("DeviceManager GetEventType(): CurrentState is " + state.description() +
                          ", return ReturnCode.None");
            // No departure is reported yet, since the headset may come back as part of the update.
            // If it does not, the timer running out brings a ForceDisconnect event.
            return ReturnCode::None;
        }

        case RaiseEvent::ForceDisconnect:
            // The entry may have left the list while the forced removal waited in the queue; there
            // is nothing left to remove then. Otherwise the state plays no part, so even an update
            // in progress does not hold this back.
            if (!listed) return ReturnCode::None;
            device->SetIsDisconnectLastReceived(true);
            return ReturnCode::ForceDisconnect;

        default:
            Logger::Debug("DeviceManager GetEventType(): return ReturnCode.None");
            return ReturnCode::None;
    }
}

// --- Driver

bool DeviceManager::ReinstallDriver() {
    // The hook is fetched under mutex_ but called without it, so a lengthy reload does not block
    // the getters. With none bound the answer is false, as for a failed reload.
    if (const auto reloader = DriverReloaderHook()) return reloader->ReinstallDriver();
    Logger::Warn("DeviceManager ReinstallDriver(): no driver reload is available");
    return false;
}

void DeviceManager::InstallDrivers(const std::shared_ptr<DevicePropertiesClass>& record,
                                   const std::shared_ptr<ZyrDevice>& entry) {
    // Without a bound reloader this does nothing, and the caller is not told.
    if (const auto reloader = DriverReloaderHook()) reloader->InstallDrivers(record, entry);
}

// --- HID commands

namespace {

// Common part of the two HID notifications: takes the command bytes and the record out of the
// notification and has that record do the exchange. If either is missing, or the record is null,
// nothing is sent and the poster gets no sign of it.
void ExchangeOf(const platform::Notification& notification, bool newInstance) {
    const auto* command = notification.Get<std::vector<std::uint8_t>>("command");
    const auto* device = notification.Get<std::shared_ptr<DevicePropertiesClass>>("device");
    if (!command || !device || !*device) return;
    if (newInstance) {
        (*device)->ReadHIDDataFromNewInstance(*command);
    } else {
        (*device)->ReadHIDData(*command);
    }
}

}  // namespace

void DeviceManager::ReadHIDDataNotification(const platform::Notification& notification) {
    ExchangeOf(notification, false);
}

void DeviceManager::ReadHIDDataFromNewInstanceNotification(const platform::Notification& notification) {
    ExchangeOf(notification, true);
}
