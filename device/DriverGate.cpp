#include "device/DriverGate.h"

#include <algorithm>
#include <set>
#include <utility>

#include "device/DeviceEvent.h"
#include "device/DeviceManager.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "native/DevicePropertiesClass.h"
#include "native/DriverConnection.h"
#include "platform/dispatch/Jobs.h"
#include "platform/usb/UsbHost.h"

namespace {

bool IsRemoval(const DeviceEvent& event) {
    return event.Type == RaiseEvent::Disconnect || event.Type == RaiseEvent::ForceDisconnect;
}

// Whether the headset is on the bus now, as the USB host sees it (a removal may still be in the listener's
// debounce). Taken for there while no host can tell.
bool IsOnTheBus(const DevicePropertiesClass& record) {
    const auto host = platform::usb::GetUsbHost();
    if (!host) return true;
    const auto key = HeadsetKey::Of(record);
    for (const auto& device : host->UsbDevices()) {
        const bool same =
            key.location != 0
                ? device.locationId && static_cast<std::int32_t>(*device.locationId) == key.location
                : device.registryPath == key.path;
        if (same) return true;
    }
    return false;
}

}  // namespace

HeadsetKey HeadsetKey::Of(const DevicePropertiesClass& record) {
    if (const auto location = record.LocationId(); location != 0) return {location, {}};
    return {0, record.DevicePath().value_or(std::string())};
}

std::string HeadsetKey::ToString() const {
    return location != 0 ? "location " + std::to_string(location) : "path " + path;
}

// One headset's ask, and what its look found for it.
struct DriverGate::Asked {
    std::shared_ptr<DeviceEvent> event;
    HeadsetKey key;
    bool connecting = false;
    bool again = false;  // a parked arrival asked again: the user was told about the host already
    Answered answered;
    // Set on the watch's queue.
    std::uint64_t look = 0;
    bool applies = false;
    DriverHostState host = DriverHostState::Reachable;
};

// An arrival a look found without its driver, still to be decided.
struct DriverGate::Undecided {
    HeadsetKey key;
    std::shared_ptr<DevicePropertiesClass> record;
    std::shared_ptr<std::atomic<bool>> left;
    std::uint64_t look = 0;  // the look that found it without its driver
};

DriverGate::DriverGate(std::weak_ptr<DeviceManager> manager, DriverHostStatus& watch)
    : manager_(std::move(manager)), watch_(watch) {
    // Posted on the watch's queue.
    hostChanged_ = platform::NotificationCenter::Default().AddObserver(
        DriverHostStatus::kChangedNotification, [weak = manager_](const platform::Notification&) {
            if (const auto self = weak.lock()) self->gate_->HostChanged();
        });
}

DriverGate::~DriverGate() { platform::NotificationCenter::Default().RemoveObserver(hostChanged_); }

bool DriverGate::Holds(const std::shared_ptr<DeviceEvent>& event) {
    const auto key = HeadsetKey::Of(*event->Properties);
    if (const auto waiting = waiting_.find(key); waiting != waiting_.end()) {
        Logger::Debug(
            "DeviceManager OnDeviceChanged(): the headset's driver is being looked for, the event waits");
        waiting->second.push_back(event);
        return true;
    }
    if (IsRemoval(*event)) {
        Forget(key);
    } else {
        parked_.erase(key);  // it asks again itself
    }
    return false;
}

void DriverGate::Forget(const HeadsetKey& key) {
    parked_.erase(key);
    const auto [begin, end] = deciding_.equal_range(key);
    for (auto it = begin; it != end; ++it)
        if (const auto left = it->second.lock()) *left = true;
    deciding_.erase(begin, end);
}

void DriverGate::Ask(const std::shared_ptr<DeviceEvent>& event, bool connecting, Answered answered) {
    AskFor(event, connecting, std::move(answered), false);
}

void DriverGate::AskFor(const std::shared_ptr<DeviceEvent>& event, bool connecting, Answered answered,
                        bool again) {
    auto asked = std::make_shared<Asked>();
    asked->event = event;
    asked->key = HeadsetKey::Of(*event->Properties);
    asked->connecting = connecting;
    asked->again = again;
    asked->answered = std::move(answered);
    waiting_.try_emplace(asked->key);
    // A parked arrival is asked again because a look reached the host: the next look answers it.
    watch_.LookThen(
        [weak = manager_, asked](const DriverHostLook& look) {
            if (const auto self = weak.lock()) self->gate_->Looked(asked, look);
        },
        again ? std::nullopt : event->HostLooksBefore);
}

void DriverGate::Looked(const std::shared_ptr<Asked>& asked, const DriverHostLook& look) {
    bool first = false;
    {
        std::lock_guard guard(mutex_);
        auto& batch = looked_[look.number];
        first = batch.empty();
        batch.push_back(asked);
    }
    // Once the look has handed over every answer: those who asked together are decided together.
    if (first)
        watch_.OnQueue([weak = manager_, look] {
            if (const auto self = weak.lock()) self->gate_->Walk(look);
        });
}

void DriverGate::Walk(const DriverHostLook& look) {
    Batch batch;
    {
        std::lock_guard guard(mutex_);
        const auto found = looked_.find(look.number);
        if (found == looked_.end()) return;
        batch = std::move(found->second);
        looked_.erase(found);
    }
    DriverHostState host = look.state;
    for (const auto& asked : batch) {
        bool served = false;
        if (host == DriverHostState::Reachable) {
            const auto path = asked->event->Properties->DevicePath().value_or(std::string());
            switch (DriverConnection::CheckServes(look.services, path)) {
                case DriverConnection::Served::Yes:
                    served = true;
                    break;
                case DriverConnection::Served::No:
                    break;
                case DriverConnection::Served::HostUnreached:
                    Logger::Warn(
                        "DeviceManager OnDeviceChanged(): the driver host answered its look-up but not the "
                        "walk to the headset's driver: it does not answer");
                    host = DriverHostState::NotAnswering;
                    watch_.Unreached(host);
                    break;
            }
        }
        asked->look = look.number;
        asked->host = host;
        asked->applies = !served;
        if (asked->applies)
            Logger::Debug("DeviceManager OnDeviceChanged(): device has Bluetooth class, install drivers");
    }
    GlobalDefinitions::RunInBackground(0.0, [weak = manager_, batch = std::move(batch)] {
        if (const auto self = weak.lock())
            DeviceManager::synced(self->monitor_, [&] { self->gate_->Answer(batch); });
    });
}

void DriverGate::Answer(const Batch& batch) {
    const auto manager = manager_.lock();
    if (!manager) return;
    std::map<DriverHostState, std::vector<Undecided>> undecided;
    for (const auto& asked : batch) {
        std::deque<std::shared_ptr<DeviceEvent>> held;
        if (const auto waiting = waiting_.find(asked->key); waiting != waiting_.end()) {
            held = std::move(waiting->second);
            waiting_.erase(waiting);
        }
        asked->answered(*manager, asked->applies);
        const bool leaves =
            std::any_of(held.begin(), held.end(), [](const auto& e) { return IsRemoval(*e); });
        if (asked->connecting && asked->applies && !leaves) {
            const bool unreachable = asked->host != DriverHostState::Reachable;
            // Listed once a look reaches the host, unless it leaves or arrives again first.
            if (unreachable) parked_[asked->key] = asked->event;
            if (!(unreachable && asked->again)) {
                auto left = std::make_shared<std::atomic<bool>>(false);
                deciding_.emplace(asked->key, left);
                undecided[asked->host].push_back(
                    {asked->key, asked->event->Properties, std::move(left), asked->look});
            }
        } else if (asked->connecting && asked->applies) {
            Logger::Debug(
                "DeviceManager OnDeviceChanged(): the headset left while its driver was looked for, "
                "nothing is decided for it");
        }
        Replay(asked->key, std::move(held));
    }
    std::erase_if(deciding_, [](const auto& each) { return each.second.expired(); });
    // A look may have reached the host between this answer's look and now.
    if (!parked_.empty() && watch_.State() == DriverHostState::Reachable) AskParkedAgain();
    for (auto& [host, headsets] : undecided)
        decisions_.Async([weak = manager_, headsets = std::move(headsets), host = host] {
            if (const auto self = weak.lock()) self->gate_->Decide(headsets, host, false);
        });
}

void DriverGate::Replay(const HeadsetKey& key, std::deque<std::shared_ptr<DeviceEvent>> held) {
    const auto manager = manager_.lock();
    if (!manager) return;
    while (!held.empty()) {
        if (const auto again = waiting_.find(key); again != waiting_.end()) {
            // It asks the gate in its turn: the rest wait for that answer.
            again->second.insert(again->second.end(), held.begin(), held.end());
            return;
        }
        const auto event = held.front();
        held.pop_front();
        manager->HandleDeviceChange(event);
    }
}

void DriverGate::HostChanged() {
    if (watch_.State() != DriverHostState::Reachable) return;
    GlobalDefinitions::RunInBackground(0.0, [weak = manager_] {
        if (const auto self = weak.lock())
            DeviceManager::synced(self->monitor_, [&] { self->gate_->AskParkedAgain(); });
    });
}

void DriverGate::AskParkedAgain() {
    const auto manager = manager_.lock();
    if (!manager) return;
    auto parked = std::exchange(parked_, {});
    for (const auto& [key, arrival] : parked) {
        if (waiting_.count(key) || manager->FindZyrDevice(*arrival->Properties).first) continue;
        Logger::Debug(
            "DeviceManager OnDeviceChanged(): the driver host can be reached again, the headset at " +
            key.ToString() + " is looked for again");
        const auto again = std::make_shared<DeviceEvent>(RaiseEvent::Connect, arrival->Properties);
        AskFor(
            again, true,
            [again](DeviceManager& self, bool applies) {
                if (!applies) self.ConnectPastTheGate(*again);
            },
            true);
    }
}

void DriverGate::Decide(std::vector<Undecided> undecided, DriverHostState host, bool restartFailed) {
    const auto manager = manager_.lock();
    if (!manager) return;
    // Nothing shows and nothing asks for a password once the program's end began.
    if (platform::IsShuttingDown()) {
        Logger::Info("DeviceManager OnDeviceChanged(): the program ends, nothing is decided for its driver");
        return;
    }
    std::erase_if(undecided, [](const Undecided& headset) {
        return headset.left->load() || !IsOnTheBus(*headset.record);
    });
    if (undecided.empty()) {
        Logger::Debug("DeviceManager OnDeviceChanged(): no headset the driver was looked for is still there");
        return;
    }
    // What an administrator's work can mend depends on why the driver is missing; each try asks for an
    // administrator's password.
    if (host == DriverHostState::NotRunning && !restartFailed) {
        // Restarted once, and again only once it has come back since: a host that stays down after a
        // restart is not brought up by asking again at every arrival.
        manager->isDriverRefreash_ = false;
        const std::uint64_t returns = watch_.Returns();
        if (returnsAtRestart_ && *returnsAtRestart_ == returns) {
            Logger::Debug(
                "DeviceManager OnDeviceChanged(): the driver host was restarted already and has not come "
                "back since");
        } else {
            returnsAtRestart_ = returns;
            const bool restarted = manager->ReinstallDriver();
            // Asked again either way: a host that is back counts as back from now on (and its parked
            // arrivals are looked for again).
            watch_.CheckThen([weak = manager_, undecided, restarted](DriverHostState now) {
                const auto self = weak.lock();
                if (!self || restarted) return;
                self->gate_->decisions_.Async([weak, undecided, now] {
                    if (const auto again = weak.lock()) again->gate_->Decide(undecided, now, true);
                });
            });
            return;
        }
    }
    if (host != DriverHostState::Reachable) {
        // A host that runs but keeps this user out, turns it away or does not answer: no driver would
        // let the headsets in, and a host that runs is not restarted behind the administrator's back.
        // The user is told what would help, once for the headsets one look found so (also when they heard
        // of it apart: one as the look ended, one from the look just ended).
        Logger::Warn(
            "DeviceManager OnDeviceChanged(): the driver host cannot be reached, no driver is installed");
        bool untold = false;
        for (const auto& headset : undecided)
            untold = toldLooks_.insert(headset.look).second || untold;
        while (toldLooks_.size() > kToldLooksKept)
            toldLooks_.erase(toldLooks_.begin());
        if (untold) GlobalInfo::SharedInstance().ShowToolTipMessage(DriverHostStatus::Why(host));
        return;
    }
    // The host serves this user but not these headsets: their driver is missing. The first such headset
    // in this run has the host reloaded; after that, or when the reload fails, the driver is checked and
    // installed.
    const bool reload = manager->isDriverRefreash_.exchange(false);
    if (reload && manager->ReinstallDriver()) return;
    Install(undecided);
}

void DriverGate::Install(const std::vector<Undecided>& undecided) {
    const auto manager = manager_.lock();
    // One search for each kind of headset: one driver serves all of its kind.
    std::set<std::pair<std::int64_t, std::int64_t>> searched;
    for (const auto& headset : undecided) {
        const std::pair ids{headset.record->VendorId().value_or(-1),
                            headset.record->ProductId().value_or(-1)};
        if (!searched.insert(ids).second || headset.left->load() || platform::IsShuttingDown()) continue;
        manager->InstallDrivers(headset.record, nullptr);
    }
}
