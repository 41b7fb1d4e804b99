#include "device/DriverHostStatus.h"

#include <iterator>
#include <mutex>
#include <utility>

#include "foundation/Logger.h"
#include "native/DriverConnection.h"
#include "platform/dispatch/Queue.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/store/Localization.h"

namespace {

DriverHostState StateOf(platform::kernel::HostReachability reachability) {
    switch (reachability) {
        case platform::kernel::HostReachability::NotRunning:
            return DriverHostState::NotRunning;
        case platform::kernel::HostReachability::Refused:
            return DriverHostState::AccessRefused;
        case platform::kernel::HostReachability::Busy:
            return DriverHostState::Busy;
        case platform::kernel::HostReachability::TooManySessions:
            return DriverHostState::TooManySessions;
        case platform::kernel::HostReachability::NotAnswering:
            return DriverHostState::NotAnswering;
        case platform::kernel::HostReachability::Reachable:
            break;
    }
    return DriverHostState::Reachable;
}

void LogChange(DriverHostState state) {
    switch (state) {
        case DriverHostState::NotRunning:
            Logger::Error(
                "DriverHostStatus Check(): the driver host ZyrUSBDriver is not running "
                "(ZyrUSBDriver.service): "
                "no headset can be reached");
            break;
        case DriverHostState::AccessRefused:
            Logger::Error(
                "DriverHostStatus Check(): the driver host ZyrUSBDriver does not let this user in: the user "
                "must be a member of the plugdev group");
            break;
        case DriverHostState::Busy:
            Logger::Error(
                "DriverHostStatus Check(): the driver host ZyrUSBDriver turned this user away: it is busy "
                "with other clients");
            break;
        case DriverHostState::TooManySessions:
            Logger::Error(
                "DriverHostStatus Check(): the driver host ZyrUSBDriver turned this user away: the user's "
                "other connections hold every place one user may have");
            break;
        case DriverHostState::NotAnswering:
            Logger::Error(
                "DriverHostStatus Check(): the driver host ZyrUSBDriver runs but does not answer: no headset "
                "can be reached");
            break;
        case DriverHostState::Reachable:
            Logger::Info("DriverHostStatus Check(): the driver host ZyrUSBDriver can be reached");
            break;
    }
}

}  // namespace

// What the checks share; they hold it only while they run, so the watch may go at any time.
struct DriverHostStatus::Shared {
    using Then = std::function<void(const DriverHostLook&)>;

    platform::SerialQueue queue{"DriverHostStatus", platform::QoS::Utility};
    mutable std::mutex mutex;  // everything below
    DriverHostState state = DriverHostState::Reachable;
    std::uint64_t returns = 0;
    bool recheckArmed = false;
    bool lookQueued = false;  // a look waits on the queue to begin; `next` shares it
    std::vector<Then> next;
    bool looking = false;  // a look is under way; `late` asked since
    std::vector<Then> late;
    std::uint64_t looksEnded = 0;
    std::optional<DriverHostLook> last;  // what the last look that ended found

    static void Ask(const std::shared_ptr<Shared>& shared, Then then,
                    std::optional<std::uint64_t> endedBefore) {
        bool queueLook = false;
        std::optional<DriverHostLook> found;
        {
            std::lock_guard guard(shared->mutex);
            if (endedBefore && shared->looksEnded > *endedBefore && shared->last &&
                shared->last->state != DriverHostState::Reachable) {
                found = shared->last;
            } else if (shared->looking) {
                shared->late.push_back(std::move(then));
            } else {
                shared->next.push_back(std::move(then));
                queueLook = !std::exchange(shared->lookQueued, true);
            }
        }
        const std::weak_ptr<Shared> weak = shared;
        if (found) {
            // Still on the queue: whoever asks hears before any later look.
            if (then)
                shared->queue.Async([weak, then = std::move(then), look = std::move(*found)] {
                    if (weak.lock()) then(look);
                });
        } else if (queueLook) {
            shared->queue.Async([weak] {
                if (const auto again = weak.lock()) Look(again);
            });
        }
    }

    static void Look(const std::shared_ptr<Shared>& shared) {
        std::vector<Then> answered;
        {
            std::lock_guard guard(shared->mutex);
            shared->lookQueued = false;
            shared->looking = true;
            answered = std::move(shared->next);
            shared->next.clear();
        }
        DriverHostLook look;
        look.state = StateOf(DriverConnection::CheckHost(&look.services));
        DriverHostState before;
        bool arm = false;
        bool queueLook = false;
        {
            std::lock_guard guard(shared->mutex);
            shared->looking = false;
            ++shared->looksEnded;
            shared->last = look;
            before = std::exchange(shared->state, look.state);
            if (look.state == DriverHostState::Reachable && before != DriverHostState::Reachable)
                ++shared->returns;
            if (look.state != DriverHostState::Reachable) {
                answered.insert(answered.end(), std::make_move_iterator(shared->late.begin()),
                                std::make_move_iterator(shared->late.end()));
                if (!shared->recheckArmed) arm = shared->recheckArmed = true;
            } else if (!shared->late.empty()) {
                // The host answers: what it published before they asked may not be what they ask about.
                shared->next = std::move(shared->late);
                queueLook = !std::exchange(shared->lookQueued, true);
            }
            shared->late.clear();
        }
        if (look.state != before) {
            LogChange(look.state);
            platform::NotificationCenter::Default().Post(kChangedNotification);
        }
        const std::weak_ptr<Shared> weak = shared;
        if (arm)
            shared->queue.AsyncAfter(kRecheckInterval, [weak] {
                const auto again = weak.lock();
                if (!again) return;
                {
                    std::lock_guard guard(again->mutex);
                    again->recheckArmed = false;
                }
                Ask(again, {}, std::nullopt);
            });
        if (queueLook)
            shared->queue.Async([weak] {
                if (const auto again = weak.lock()) Look(again);
            });
        for (const auto& then : answered)
            if (then) then(look);
    }
};

DriverHostStatus::DriverHostStatus() : shared_(std::make_shared<Shared>()) {
    // A headset that arrives while the host is gone would otherwise just never be listed.
    arrivals_ = platform::NotificationCenter::Default().AddObserver(
        "DeviceArrivalNotification", [weak = std::weak_ptr<Shared>(shared_)](const platform::Notification&) {
            if (const auto shared = weak.lock()) Shared::Ask(shared, {}, std::nullopt);
        });
}

DriverHostStatus::~DriverHostStatus() { platform::NotificationCenter::Default().RemoveObserver(arrivals_); }

void DriverHostStatus::Check() { Shared::Ask(shared_, {}, std::nullopt); }

void DriverHostStatus::CheckThen(std::function<void(DriverHostState)> then) {
    LookThen([then = std::move(then)](const DriverHostLook& look) { then(look.state); });
}

void DriverHostStatus::LookThen(std::function<void(const DriverHostLook&)> then,
                                std::optional<std::uint64_t> endedBefore) {
    Shared::Ask(shared_, std::move(then), endedBefore);
}

std::uint64_t DriverHostStatus::LooksEnded() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->looksEnded;
}

DriverHostState DriverHostStatus::State() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->state;
}

std::uint64_t DriverHostStatus::Returns() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->returns;
}

DriverHostState DriverHostStatus::Ask() { return StateOf(DriverConnection::CheckHost()); }

std::string DriverHostStatus::Why(DriverHostState state) {
    const char* key = nullptr;
    switch (state) {
        case DriverHostState::NotRunning:
            key = "DriverHostNotRunning";
            break;
        case DriverHostState::AccessRefused:
            key = "DriverHostAccessRefused";
            break;
        case DriverHostState::Busy:
            key = "DriverHostBusy";
            break;
        case DriverHostState::TooManySessions:
            key = "DriverHostTooManySessions";
            break;
        case DriverHostState::NotAnswering:
            key = "DriverHostNotAnswering";
            break;
        case DriverHostState::Reachable:
            return {};
    }
    return platform::store::LocalizedString(key, "DriverHost");
}
