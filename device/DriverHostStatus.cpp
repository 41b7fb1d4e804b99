/*
 * Keeps a current view of whether the driver host can be reached and hands each look's result to
 * those who asked for it. An ask enters through Shared::Ask, which joins a look already waiting or
 * under way, or queues a new one. Shared::Look runs on the serial queue, stores the result, passes
 * its state to Tell and then calls the askers. Tell records the state, logs and posts a change,
 * and arms a timed recheck while the host is out of reach. One mutex guards the shared fields and
 * is released before the host is asked and before callbacks run.
 */
#include "device/DriverHostStatus.h"

#include <mutex>
#include <utility>

#include "foundation/Logger.h"
#include "native/DriverConnection.h"
#include "platform/dispatch/Queue.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/store/Localization.h"

namespace {

// No default case, so a compiler can warn when an enumerator is added. Reachable leaves the switch
// and gets its value from the final return.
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

// Tell calls this only when the state differs from the one before, so a host that stays down gives
// one line, not one for each recheck.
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
    using Asks = std::vector<Then>;

    platform::SerialQueue queue{"DriverHostStatus", platform::QoS::Utility};
    mutable std::mutex mutex;  // everything below
    // Starting as Reachable makes a first look that succeeds no change: nothing is logged or
    // posted and `returns` stays 0. A first look that fails is a change.
    DriverHostState state = DriverHostState::Reachable;
    std::uint64_t returns = 0;
    bool recheckArmed = false;
    std::optional<Asks> waiting;         // a look waits on the queue to begin; these share it
    std::optional<Asks> underWay;        // a look is under way; these asked since it began
    std::optional<DriverHostLook> last;  // what the last look that ended found

    // Called with the mutex held: a look for `asks` waits to begin, queued now unless one waits already.
    static void QueueLookLocked(const std::shared_ptr<Shared>& shared, Asks asks) {
        if (shared->waiting) {
            for (auto& then : asks)
                shared->waiting->push_back(std::move(then));
            return;
        }
        shared->waiting = std::move(asks);
        // The weak pointer keeps a queued look from extending the life of Shared: if the watch
        // goes first, the look does not run and its askers are not called.
        shared->queue.Async([weak = std::weak_ptr<Shared>(shared)] {
            if (const auto again = weak.lock()) Look(again);
        });
    }

    // Either answers from the last look, joins the look under way, or waits for one to begin. With
    // `endedBefore` 4, a last look numbered 5 that found NotRunning answers without a new look;
    // one numbered 4 does not, since it had ended before the reason to ask arose.
    static void Ask(const std::shared_ptr<Shared>& shared, Then then,
                    std::optional<std::uint64_t> endedBefore) {
        std::optional<DriverHostLook> found;
        {
            std::lock_guard guard(shared->mutex);
            const auto& last = shared->last;
            if (endedBefore && last && last->number > *endedBefore &&
                last->state != DriverHostState::Reachable) {
                found = last;
            } else if (shared->underWay && !shared->waiting) {
                shared->underWay->push_back(std::move(then));
                return;
            } else {
                Asks asks;
                // An empty `then`, as Check passes, is stored too: it still causes a look, and
                // Look skips it when handing out answers.
                asks.push_back(std::move(then));
                QueueLookLocked(shared, std::move(asks));
                return;
            }
        }
        // Still on the queue: whoever asks hears before any later look.
        if (then)
            shared->queue.Async(
                [weak = std::weak_ptr<Shared>(shared), then = std::move(then), look = std::move(*found)] {
                    if (weak.lock()) then(look);
                });
    }

    static void Look(const std::shared_ptr<Shared>& shared) {
        Asks answered;
        {
            std::lock_guard guard(shared->mutex);
            answered = std::move(shared->waiting).value_or(Asks());
            // Moving the vector out leaves the optional engaged. Without this reset,
            // QueueLookLocked would believe a look still waits and would queue no more of them.
            shared->waiting.reset();
            shared->underWay.emplace();
        }
        DriverHostLook look;
        // Asked without the mutex, so that State(), Ask and the other callers are not held up
        // while the host takes its time.
        look.state = StateOf(DriverConnection::CheckHost(&look.services));
        Asks next;
        {
            std::lock_guard guard(shared->mutex);
            // Numbers are given as looks end, starting at 1, so that 0 from LooksEnded() can mean
            // that none has ended.
            look.number = shared->last ? shared->last->number + 1 : 1;
            shared->last = look;
            Asks late = std::move(*shared->underWay);
            shared->underWay.reset();
            if (look.state != DriverHostState::Reachable) {
                // Silent for the whole look, the host was so when they asked.
                for (auto& then : late)
                    answered.push_back(std::move(then));
            } else {
                // The host answers: what it published before they asked may not be what they ask about.
                next = std::move(late);
            }
        }
        // Told before the answers go out, so a callback that reads State() does not find the state
        // from before this look. Tell takes the mutex itself, so it must not be held here.
        Tell(shared, look.state);
        // Callbacks run without the mutex and may ask again. All get this local `look`, so an
        // Unreached() call from one of them does not alter what the next receives.
        for (const auto& then : answered)
            if (then) then(look);
        if (!next.empty()) {
            std::lock_guard guard(shared->mutex);
            // While the callbacks ran, someone may have queued a look already; the late askers
            // then join that one instead of causing a second.
            QueueLookLocked(shared, std::move(next));
        }
    }

    // The host counts as `now`: a change is logged and posted, and a host that cannot be reached is
    // asked again in a while.
    static void Tell(const std::shared_ptr<Shared>& shared, DriverHostState now) {
        DriverHostState before;
        bool arm = false;
        {
            std::lock_guard guard(shared->mutex);
            before = std::exchange(shared->state, now);
            // Counts only the step from unreachable to Reachable: NotRunning, Busy, Reachable adds
            // one, and a further Reachable adds none.
            if (now == DriverHostState::Reachable && before != DriverHostState::Reachable) ++shared->returns;
            // The flag allows one timer at a time, however many looks or Unreached() calls report
            // failure before it fires.
            if (now != DriverHostState::Reachable && !shared->recheckArmed) arm = shared->recheckArmed = true;
        }
        if (now != before) {
            LogChange(now);
            platform::NotificationCenter::Default().Post(kChangedNotification);
        }
        if (arm)
            shared->queue.AsyncAfter(kRecheckInterval, [weak = std::weak_ptr<Shared>(shared)] {
                const auto again = weak.lock();
                if (!again) return;
                {
                    std::lock_guard guard(again->mutex);
                    // Cleared before asking, so that a look which fails again can arm the next
                    // recheck. Left set, the rechecks would end after the first.
                    again->recheckArmed = false;
                }
                Ask(again, {}, std::nullopt);
            });
    }
};

DriverHostStatus::DriverHostStatus() : shared_(std::make_shared<Shared>()) {
    // A headset that arrives while the host is gone would otherwise just never be listed.
    arrivals_ = platform::NotificationCenter::Default().AddObserver(
        "DeviceArrivalNotification", [weak = std::weak_ptr<Shared>(shared_)](const platform::Notification&) {
            if (const auto shared = weak.lock()) Shared::Ask(shared, {}, std::nullopt);
        });
}

// A look already running holds Shared until it ends, so its callbacks may still be called after
// the watch is gone.
DriverHostStatus::~DriverHostStatus() { platform::NotificationCenter::Default().RemoveObserver(arrivals_); }

void DriverHostStatus::Check() { Shared::Ask(shared_, {}, std::nullopt); }

// The wrapper is never empty, so Look's test for an empty callback does not cover `then`: it must
// be callable.
void DriverHostStatus::CheckThen(std::function<void(DriverHostState)> then) {
    LookThen([then = std::move(then)](const DriverHostLook& look) { then(look.state); });
}

void DriverHostStatus::LookThen(std::function<void(const DriverHostLook&)> then,
                                std::optional<std::uint64_t> endedBefore) {
    Shared::Ask(shared_, std::move(then), endedBefore);
}

// A caller takes this number when its reason to ask arises and passes it to LookThen later as
// `endedBefore`.
std::uint64_t DriverHostStatus::LooksEnded() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->last ? shared_->last->number : 0;
}

void DriverHostStatus::OnQueue(std::function<void()> work) {
    shared_->queue.Async([weak = std::weak_ptr<Shared>(shared_), work = std::move(work)] {
        if (weak.lock()) work();
    });
}

// Reachable is ignored, since only a look may declare the host back.
void DriverHostStatus::Unreached(DriverHostState state) {
    if (state == DriverHostState::Reachable) return;
    {
        std::lock_guard guard(shared_->mutex);
        // Those who ask later hear it at once, as from a look that found it so.
        if (shared_->last) shared_->last->state = state;
    }
    Shared::Tell(shared_, state);
}

DriverHostState DriverHostStatus::State() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->state;
}

std::uint64_t DriverHostStatus::Returns() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->returns;
}

// Leaves Shared alone: the result gets no number, log line or notification, and State() does not
// change.
DriverHostState DriverHostStatus::Ask() { return StateOf(DriverConnection::CheckHost()); }

std::string DriverHostStatus::Why(DriverHostState state) {
    // Set for every state except Reachable, which returns before the lookup, so no null key
    // reaches LocalizedString.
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
