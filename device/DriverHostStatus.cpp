#include "device/DriverHostStatus.h"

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
    platform::SerialQueue queue{"DriverHostStatus", platform::QoS::Utility};
    mutable std::mutex mutex;
    DriverHostState state = DriverHostState::Reachable;
    std::uint64_t returns = 0;
    bool recheckArmed = false;

    static DriverHostState Run(const std::shared_ptr<Shared>& shared, bool recheck) {
        const DriverHostState found = DriverHostStatus::Ask();
        DriverHostState before;
        bool arm = false;
        {
            std::lock_guard guard(shared->mutex);
            if (recheck) shared->recheckArmed = false;
            before = std::exchange(shared->state, found);
            if (found == DriverHostState::Reachable && before != DriverHostState::Reachable)
                ++shared->returns;
            if (found != DriverHostState::Reachable && !shared->recheckArmed)
                arm = shared->recheckArmed = true;
        }
        if (found != before) {
            LogChange(found);
            platform::NotificationCenter::Default().Post(kChangedNotification);
        }
        if (arm)
            shared->queue.AsyncAfter(kRecheckInterval, [weak = std::weak_ptr<Shared>(shared)] {
                if (const auto again = weak.lock()) Run(again, true);
            });
        return found;
    }

    static void AskLater(const std::weak_ptr<Shared>& weak, std::function<void(DriverHostState)> then = {}) {
        if (const auto shared = weak.lock())
            shared->queue.Async([weak, then = std::move(then)] {
                const auto again = weak.lock();
                if (!again) return;
                const DriverHostState found = Run(again, false);
                if (then) then(found);
            });
    }
};

DriverHostStatus::DriverHostStatus() : shared_(std::make_shared<Shared>()) {
    // A headset that arrives while the host is gone would otherwise just never be listed.
    arrivals_ = platform::NotificationCenter::Default().AddObserver(
        "DeviceArrivalNotification",
        [weak = std::weak_ptr<Shared>(shared_)](const platform::Notification&) { Shared::AskLater(weak); });
}

DriverHostStatus::~DriverHostStatus() { platform::NotificationCenter::Default().RemoveObserver(arrivals_); }

void DriverHostStatus::Check() { Shared::AskLater(shared_); }

void DriverHostStatus::CheckThen(std::function<void(DriverHostState)> then) {
    Shared::AskLater(shared_, std::move(then));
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
