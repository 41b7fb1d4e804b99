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

// Whether the held events bring a new arrival of the headset (it came back at its port, perhaps in another
// mode under another path, and the listener told the removal and the return as one arrival): what was
// looked for is gone, and the new arrival asks for itself.
bool ArrivesAgain(const std::deque<std::shared_ptr<DeviceEvent>>& held) {
    return std::any_of(held.begin(), held.end(),
                       [](const auto& e) { return e->Type == RaiseEvent::Connect; });
}

std::string OpenElsewhereText(const HeadsetKey& key) {
    return "another application has the headset at " + key.ToString() +
           ", it is listed once that one lets it go";
}

}  // namespace

HeadsetKey HeadsetKey::Of(const DevicePropertiesClass& record) {
    if (const auto location = record.LocationId(); location != 0) return {location, {}};
    return {0, record.DevicePath().value_or(std::string())};
}

std::string HeadsetKey::ToString() const {
    return location != 0 ? "location " + std::to_string(location) : "path " + path;
}

bool HeadsetKey::IsOnTheBus() const {
    const auto here = Enumerations();
    return !here || !here->empty();
}

std::optional<std::set<std::uint64_t>> HeadsetKey::Enumerations() const {
    const auto host = platform::usb::GetUsbHost();
    if (!host) return std::nullopt;
    std::set<std::uint64_t> here;
    for (const auto& device : host->UsbDevices()) {
        const bool same = location != 0
                              ? device.locationId && static_cast<std::int32_t>(*device.locationId) == location
                              : device.registryPath == path;
        if (same) here.insert(device.id);
    }
    return here;
}

// One headset's ask, and what its look found for it.
struct DriverGate::Asked {
    std::shared_ptr<DeviceEvent> event;
    HeadsetKey key;
    bool connecting = false;
    bool again = false;   // a parked arrival asked again: the user was told about the host already
    bool decides = true;  // not after a decision that acted for it: nothing more is decided then
    Answered answered;
    std::uint64_t actedBefore = 0;  // the decisions that had acted when it was last asked
    // Under the monitor: those it is kept with while the host does not serve it yet.
    std::shared_ptr<Kept> kept;
    // Set on the watch's queue.
    std::uint64_t look = 0;
    bool applies = false;
    bool heldElsewhere = false;  // the host keeps it for another application's update
    bool openElsewhere = false;  // another application has its driver open
    DriverHostState host = DriverHostState::Reachable;
};

// Arrivals first found without their driver close together, kept together until the last of them had the
// time a probe takes.
struct DriverGate::Kept {
    platform::TimePoint opened;
    platform::TimePoint until;
};

// An arrival a look found without its driver, still to be decided.
struct DriverGate::Undecided {
    HeadsetKey key;
    std::shared_ptr<DevicePropertiesClass> record;
    std::shared_ptr<std::atomic<bool>> left;
    std::uint64_t look = 0;         // the look that found it without its driver
    std::uint64_t actedBefore = 0;  // the decisions that had acted when it was asked for that look
};

DriverGate::DriverGate(std::weak_ptr<DeviceManager> manager, DriverHostStatus& watch)
    : manager_(std::move(manager)), watch_(watch) {
    // Posted on the watch's queue. The manager owns the gate: while it lives, so does the gate.
    hostChanged_ = platform::NotificationCenter::Default().AddObserver(
        DriverHostStatus::kChangedNotification, [this, weak = manager_](const platform::Notification&) {
            if (const auto self = weak.lock()) HostChanged();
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
    auto asked = std::make_shared<Asked>();
    asked->event = event;
    asked->key = HeadsetKey::Of(*event->Properties);
    asked->connecting = connecting;
    asked->answered = std::move(answered);
    AskFor({asked}, event->HostLooksBefore);
}

void DriverGate::AskOnceFree(const std::shared_ptr<DeviceEvent>& arrival, Answered answered) {
    auto asked = std::make_shared<Asked>();
    asked->event = arrival;
    asked->key = HeadsetKey::Of(*arrival->Properties);
    asked->connecting = true;
    asked->answered = std::move(answered);
    asked->actedBefore = acted_.load();
    TellElsewhere(asked->key, OpenElsewhereText(asked->key));
    // Its events wait with it; those of an ask answered now follow them in their turn (Replay).
    waiting_.try_emplace(asked->key);
    waitingCount_ = waiting_.size();
    Keep(asked);
}

void DriverGate::Keep(const std::shared_ptr<Asked>& asked) {
    kept_.push_back(asked);
    if (lookAgainArmed_) return;
    lookAgainArmed_ = true;
    platform::GlobalQueue().AsyncAfter(kLookAgainEvery, [this, weak = manager_] {
        if (const auto self = weak.lock()) DeviceManager::synced(self->monitor_, [&] { LookAgain(); });
    });
}

void DriverGate::TellElsewhere(const HeadsetKey& key, const std::string& why) {
    if (toldElsewhere_.insert(key).second) Logger::Info("DeviceManager OnDeviceChanged(): " + why);
}

std::shared_ptr<DriverGate::Asked> DriverGate::Anew(const std::shared_ptr<DevicePropertiesClass>& record,
                                                    bool again, bool decides) {
    const auto arrival = std::make_shared<DeviceEvent>(RaiseEvent::Connect, record);
    auto asked = std::make_shared<Asked>();
    asked->event = arrival;
    asked->key = HeadsetKey::Of(*record);
    asked->connecting = true;
    asked->again = again;
    asked->decides = decides;
    asked->answered = [arrival](DeviceManager& self, bool applies) {
        if (!applies) self.ConnectPastTheGate(*arrival);
    };
    return asked;
}

void DriverGate::AskFor(const Batch& asks, std::optional<std::uint64_t> endedBefore) {
    if (asks.empty()) return;
    for (const auto& asked : asks) {
        asked->actedBefore = acted_.load();
        waiting_.try_emplace(asked->key);
        waitingCount_ = waiting_.size();
    }
    // One ask of the watch for all of them: they meet one look, and one decision.
    watch_.LookThen(
        [this, weak = manager_, asks](const DriverHostLook& look) {
            if (const auto self = weak.lock())
                for (const auto& asked : asks)
                    Looked(asked, look);
        },
        endedBefore);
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
        watch_.OnQueue([this, weak = manager_, look] {
            if (const auto self = weak.lock()) Walk(look);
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
                case DriverConnection::Served::HeldElsewhere:
                    served = true;
                    asked->heldElsewhere = true;
                    break;
                case DriverConnection::Served::InUse:
                    served = true;
                    asked->openElsewhere = true;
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
        if (asked->applies && !asked->kept)
            Logger::Debug("DeviceManager OnDeviceChanged(): device has Bluetooth class, install drivers");
    }
    GlobalDefinitions::RunInBackground(0.0, [this, weak = manager_, batch = std::move(batch)] {
        const auto self = weak.lock();
        if (!self) return;
        DeviceManager::synced(self->monitor_, [&] { Answer(batch); });
        self->TellIdentifyingChanged();
    });
}

void DriverGate::Answer(const Batch& batch) {
    const auto manager = manager_.lock();
    if (!manager) return;
    std::map<DriverHostState, std::vector<Undecided>> undecided;
    for (const auto& asked : batch) {
        std::deque<std::shared_ptr<DeviceEvent>> held;
        if (const auto waiting = waiting_.find(asked->key); waiting != waiting_.end()) {
            const bool leaving = std::any_of(waiting->second.begin(), waiting->second.end(),
                                             [](const auto& e) { return IsRemoval(*e); });
            if (!leaving && !ArrivesAgain(waiting->second) && KeepsLooking(*asked)) {
                Keep(asked);
                continue;
            }
            held = std::move(waiting->second);
            waiting_.erase(waiting);
            waitingCount_ = waiting_.size();
        }
        if (asked->connecting && (asked->heldElsewhere || asked->openElsewhere)) {
            // Gone from the port, or back at it as a new arrival that asks for itself: nothing of this
            // arrival is read (the reads would wait for the other or be refused), and its events are
            // handled once, in their order.
            Logger::Debug("DeviceManager OnDeviceChanged(): the headset at " + asked->key.ToString() +
                          ", in another application's hands, left or arrived again: its events are handled");
            Replay(asked->key, std::move(held));
            continue;
        }
        asked->answered(*manager, asked->applies);
        if (!asked->applies && !waiting_.count(asked->key) && toldElsewhere_.erase(asked->key))
            Logger::Info("DeviceManager OnDeviceChanged(): another application has let the headset at " +
                         asked->key.ToString() + " go, it is read again");
        const bool leaves =
            std::any_of(held.begin(), held.end(), [](const auto& e) { return IsRemoval(*e); });
        if (asked->connecting && asked->applies && !leaves && ArrivesAgain(held)) {
            Logger::Debug("DeviceManager OnDeviceChanged(): the headset at " + asked->key.ToString() +
                          " arrived again while its driver was looked for, its new arrival is looked at");
        } else if (asked->connecting && asked->applies && !leaves) {
            const bool unreachable = asked->host != DriverHostState::Reachable;
            // Listed once a look reaches the host, unless it leaves or arrives again first.
            if (unreachable) parked_[asked->key] = asked->event;
            if (!asked->decides) {
                Logger::Debug("DeviceManager OnDeviceChanged(): the headset at " + asked->key.ToString() +
                              " had its driver decided on already, nothing more is decided for it");
            } else if (!(unreachable && asked->again)) {
                auto left = std::make_shared<std::atomic<bool>>(false);
                deciding_.emplace(asked->key, left);
                undecided[asked->host].push_back(
                    {asked->key, asked->event->Properties, std::move(left), asked->look, asked->actedBefore});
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
        decisions_.Async([this, weak = manager_, headsets = std::move(headsets), host = host] {
            if (const auto self = weak.lock()) Decide(headsets, host);
        });
}

bool DriverGate::KeepsLooking(Asked& asked) {
    if (!asked.connecting || platform::IsShuttingDown()) return false;
    // Each reason to look again later, in turn.
    return NotProbedYet(asked) || UpdatedElsewhere(asked) || OpenElsewhere(asked);
}

bool DriverGate::OpenElsewhere(Asked& asked) {
    // Another application's request under way: it is read once that request has ended, without a wait
    // that would hold other headsets' events.
    if (!asked.openElsewhere) return false;
    TellElsewhere(asked.key, OpenElsewhereText(asked.key));
    return true;
}

bool DriverGate::UpdatedElsewhere(Asked& asked) {
    // Not a headset that cannot be read: another application (another user's) updates it, and it is read
    // once that update has ended. The host lets such a hold go with its application, or its silence.
    if (!asked.heldElsewhere) return false;
    TellElsewhere(asked.key, "another application is updating the headset at " + asked.key.ToString() +
                                 ", it is listed once that update has ended");
    return true;
}

bool DriverGate::NotProbedYet(Asked& asked) {
    // An arrival the host answers for but does not serve: a busy host may not have probed it yet.
    if (!asked.applies || asked.host != DriverHostState::Reachable) return false;
    const auto now = platform::Now();
    if (!asked.kept) {
        // Headsets plugged in at once come over the listener's settling time: they are decided together,
        // once the last of them has had its time.
        if (!keptLast_ || now - keptLast_->opened > kTogether)
            keptLast_ = std::make_shared<Kept>(Kept{now, now});
        keptLast_->until = now + kProbeTime;
        asked.kept = keptLast_;
        Logger::Debug("DeviceManager OnDeviceChanged(): the driver host does not serve the headset at " +
                      asked.key.ToString() + " yet, it is looked for again for " +
                      std::to_string(kProbeTime.count()) + " s");
    }
    return now < asked.kept->until;
}

void DriverGate::LookAgain() {
    lookAgainArmed_ = false;
    if (platform::IsShuttingDown()) return;
    auto again = std::exchange(kept_, {});
    for (const auto& asked : again) {
        asked->look = 0;
        asked->applies = false;
        asked->heldElsewhere = false;
        asked->openElsewhere = false;
        asked->host = DriverHostState::Reachable;
    }
    AskFor(again, std::nullopt);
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
    GlobalDefinitions::RunInBackground(0.0, [this, weak = manager_] {
        if (const auto self = weak.lock()) DeviceManager::synced(self->monitor_, [&] { AskParkedAgain(); });
    });
}

void DriverGate::AskParkedAgain() {
    const auto manager = manager_.lock();
    if (!manager) return;
    Batch asks;
    for (const auto& [key, arrival] : std::exchange(parked_, {})) {
        if (waiting_.count(key) || manager->FindZyrDevice(*arrival->Properties).first) continue;
        Logger::Debug(
            "DeviceManager OnDeviceChanged(): the driver host can be reached again, the headset at " +
            key.ToString() + " is looked for again");
        asks.push_back(Anew(arrival->Properties, true, true));
    }
    AskFor(asks, std::nullopt);
}

void DriverGate::AskAgain(const std::vector<Undecided>& headsets, bool decides) {
    if (headsets.empty()) return;
    GlobalDefinitions::RunInBackground(0.0, [this, weak = manager_, headsets, decides] {
        const auto self = weak.lock();
        if (!self) return;
        DeviceManager::synced(self->monitor_, [&] {
            if (platform::IsShuttingDown()) return;
            Batch asks;
            for (const auto& headset : headsets) {
                // Gone, or asked about already by an arrival of its own.
                if (headset.left->load() || waiting_.count(headset.key) ||
                    self->FindZyrDevice(*headset.record).first)
                    continue;
                Logger::Debug("DeviceManager OnDeviceChanged(): the headset at " + headset.key.ToString() +
                              " is looked for again before anything more is decided for it");
                parked_.erase(headset.key);
                asks.push_back(Anew(headset.record, false, decides));
            }
            AskFor(asks, std::nullopt);
        });
    });
}

void DriverGate::Decide(std::vector<Undecided> undecided, DriverHostState host) {
    const auto manager = manager_.lock();
    if (!manager) return;
    // Nothing shows and nothing asks for a password once the program's end began.
    if (platform::IsShuttingDown()) {
        Logger::Info("DeviceManager OnDeviceChanged(): the program ends, nothing is decided for its driver");
        return;
    }
    std::erase_if(undecided,
                  [](const Undecided& headset) { return headset.left->load() || !headset.key.IsOnTheBus(); });
    if (undecided.empty()) {
        Logger::Debug("DeviceManager OnDeviceChanged(): no headset the driver was looked for is still there");
        return;
    }
    // Looked for before another decision restarted the host or installed a driver (its prompt may have
    // been up for minutes): what that look found may be untrue now.
    const std::uint64_t acted = acted_.load();
    const auto stale =
        std::stable_partition(undecided.begin(), undecided.end(),
                              [acted](const Undecided& headset) { return headset.actedBefore == acted; });
    AskAgain({stale, undecided.end()}, true);
    undecided.erase(stale, undecided.end());
    if (undecided.empty()) return;
    // What an administrator's work can mend depends on why the driver is missing; each try asks for an
    // administrator's password. Whatever it did, its headsets are asked again (the host may serve them
    // now), and so is every decision still to come that was looked for before it.
    const auto actedFor = [&](bool decidesAgain) {
        ++acted_;
        AskAgain(undecided, decidesAgain);
    };
    if (host == DriverHostState::NotRunning) {
        // Restarted once, and again only once it has come back since: a host that stays down after a
        // restart is not brought up by asking again at every arrival.
        reloadLeft_ = false;
        const std::uint64_t returns = watch_.Returns();
        if (returnsAtRestart_ && *returnsAtRestart_ == returns) {
            Logger::Debug(
                "DeviceManager OnDeviceChanged(): the driver host was restarted already and has not come "
                "back since");
        } else {
            returnsAtRestart_ = returns;
            // A host that stays down is told as such by the look after it.
            actedFor(!manager->ReinstallDriver());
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
    if (reloadLeft_.exchange(false) && manager->ReinstallDriver()) {
        actedFor(false);
        return;
    }
    Install(undecided);
    actedFor(false);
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
