// DeviceManager: what is known of a headset's removal, and of its return, from the listener's first word of
// it to its handling.
#include <algorithm>

#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "native/DeviceManager_objc.h"
#include "native/DevicePropertiesClass.h"

namespace {

// Whether `record` is of the port of the headset whose record is `own`: by location, else by path.
bool AtPortOf(const DevicePropertiesClass& record, const DevicePropertiesClass& own) {
    const auto location = own.LocationId();
    return location != 0 ? record.LocationId() == location : record.DevicePath() == own.DevicePath();
}

}  // namespace

void DeviceManager::MarkReturning(const std::shared_ptr<ZyrDevice>& entry, bool returning) {
    std::lock_guard guard(listMutex_);
    if (!returning) {
        returning_.erase(entry.get());
    } else if (std::find(zyrDevices_.begin(), zyrDevices_.end(), entry) != zyrDevices_.end()) {
        returning_.insert(entry.get());
    }
}

void DeviceManager::MarkUnidentifiedAtPort(const std::shared_ptr<ZyrDevice>& entry) {
    {
        std::lock_guard guard(listMutex_);
        if (std::find(zyrDevices_.begin(), zyrDevices_.end(), entry) == zyrDevices_.end()) return;
        unidentifiedAtPort_[entry.get()] = entry->SimpDevice();
    }
    platform::NotificationCenter::Default().Post(kUnidentifiedAtPortNotification, {{"device", entry}}, this);
}

bool DeviceManager::IsUnidentifiedAtItsPort(const std::shared_ptr<ZyrDevice>& entry) const {
    const auto headset = entry ? entry->SimpDevice() : nullptr;
    std::lock_guard guard(listMutex_);
    const auto found = unidentifiedAtPort_.find(entry.get());
    return headset && found != unidentifiedAtPort_.end() && found->second.lock() == headset;
}

bool DeviceManager::IsRemovalKnown(const std::shared_ptr<ZyrDevice>& entry) const {
    const auto headset = entry ? entry->SimpDevice() : nullptr;
    const auto own = headset ? headset->DeviceProperties() : nullptr;
    if (!own || headset->IsDisconnectLastReceived()) return true;
    {
        std::lock_guard guard(listMutex_);
        if (std::find(zyrDevices_.begin(), zyrDevices_.end(), entry) == zyrDevices_.end() ||
            departed_.count(entry.get()) != 0 || returning_.count(entry.get()) != 0)
            return true;
    }
    return RemovalPendingAt(*own);
}

bool DeviceManager::RemovalPendingAt(const DevicePropertiesClass& own) const {
    // The listener heard the USB host take it off the bus and settles what follows, or is announcing what
    // it settled: an unplug is known here first, seconds before any event says so. The listener is asked
    // before the event queue, which has what it announced before it lets the record go.
    for (const auto& record : DeviceManager_objc::NotYetAnnounced()) {
        if (!AtPortOf(*record, own)) continue;
        const auto types = record->ConnectTypes();
        if (std::find(types.begin(), types.end(), kConnectTypeUsbRemoval) != types.end()) return true;
    }
    // Settled and queued, not handled yet: its removal, or an arrival at its port, which is this headset
    // back or another one after it left. Its own arrival (the record it was made from) is neither.
    for (const auto& event : events_->EventList()) {
        if (!event->Properties || !AtPortOf(*event->Properties, own)) continue;
        if (event->Type == RaiseEvent::Connect && event->Properties.get() == &own) continue;
        return true;
    }
    return false;
}

bool DeviceManager::HasLeft(const DevicePropertiesClass& record) const {
    return !HeadsetKey::Of(record).IsOnTheBus() || RemovalPendingAt(record);
}

bool DeviceManager::HasLeftSince(const DevicePropertiesClass& record,
                                 const std::optional<std::set<std::uint64_t>>& read) const {
    if (RemovalPendingAt(record)) return true;
    // A headset plugged back meanwhile is another enumeration: its own arrival tells of it.
    const auto now = HeadsetKey::Of(record).Enumerations();
    if (!read || !now) return now && now->empty();
    return std::none_of(read->begin(), read->end(), [&](std::uint64_t id) { return now->count(id) != 0; });
}

bool DeviceManager::IsReturnOnItsWay(const std::shared_ptr<ZyrDevice>& entry) const {
    const auto headset = entry ? entry->SimpDevice() : nullptr;
    const auto own = headset ? headset->DeviceProperties() : nullptr;
    if (!own) return false;
    {
        std::lock_guard guard(listMutex_);
        if (returning_.count(entry.get()) != 0) return true;
    }
    for (const auto& record : DeviceManager_objc::NotYetAnnounced()) {
        if (!AtPortOf(*record, *own)) continue;
        const auto types = record->ConnectTypes();
        if (!types.empty() && types.back() != kConnectTypeUsbRemoval) return true;
    }
    // An arrival other than the one it was read from, or took its record from.
    for (const auto& event : events_->EventList())
        if (event->Type == RaiseEvent::Connect && event->Properties && event->Properties != own &&
            AtPortOf(*event->Properties, *own))
            return true;
    return false;
}
