#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/DriverHostStatus.h"
#include "platform/dispatch/Queue.h"
#include "platform/notify/NotificationCenter.h"

class DeviceEvent;
class DeviceManager;
class DevicePropertiesClass;

// Which headset an event is about, as the device list matches it: the location of its port, else (a
// location of 0) its path.
struct HeadsetKey {
    std::int32_t location = 0;
    std::string path;

    static HeadsetKey Of(const DevicePropertiesClass& record);
    std::string ToString() const;
    // Whether a device is at this port now, as the USB host sees it (a removal may still be in the
    // listener's settling). Taken for there while no host can tell.
    bool IsOnTheBus() const;
    // The enumerations at this port now (UsbDeviceInfo::id), as the USB host sees them; none while no
    // host can tell.
    std::optional<std::set<std::uint64_t>> Enumerations() const;
    friend auto operator<=>(const HeadsetKey&, const HeadsetKey&) = default;
};

// The driver gate: a USB headset is identified only once the driver host publishes the driver instance
// that serves it. Its parts, each in one place:
//
//   asked     a headset whose gate is asked waits, and so do its events that come meanwhile, in the order
//             they came (`waiting_`, under the device manager's monitor); the rest of the event pass goes on.
//   looked    the driver host's watch answers on its queue, one look shared by those who asked together
//             (DriverHostStatus::LookThen); the answers of one look are taken together there and each
//             headset's instance is walked to as the look was made (DriverConnection::CheckServes: the
//             check's wait, never an update request's). A walk that did not reach the host is the host not
//             answering, for that headset and those after it: never a missing driver.
//   kept      a headset with a reason to be asked again later stays waiting, its events held (`kept_`);
//             one timer on the program's clock asks every kept headset again, together, every
//             kLookAgainEvery, so that headsets kept together share their looks and their decision. The
//             reasons (KeepsLooking): an arrival the host answers for but does not serve yet, which a busy
//             host may still be probing, kept until kProbeTime after the look that first found it so (and
//             with those first found so within kTogether of the first of them, as long as they are;
//             NotProbedYet); an arrival the host keeps for another application's update, kept until that
//             update has ended (UpdatedElsewhere: nothing is decided for it, it is read only then); an
//             arrival whose driver another application has open, kept until that one closes it
//             (OpenElsewhere: read then, so that no read under the monitor waits for another's request).
//   answered  on the global queue under the monitor: each headset's answer is handed to what asked (list
//             it, or go on with its return), then its held events are replayed in their order; one that
//             asks again holds the rest. An arrival in another application's hands (its port held for
//             that one's update, or its driver open) is never handed on (nothing can be read of it now):
//             it is kept, or it gave way to its own later removal or arrival, replayed in their turn.
//   decided   what to do about the arrivals a look found without their driver (kept no longer) is decided
//             once for all of them, on a serial queue of its own, so that an administrator's prompt holds no
//             look, answer, arrival or removal of any headset. Nothing is decided for a headset whose removal
//             came with or after its answer, or which is no longer on the bus, nor once the program's end
//             began. A decision acts on what is true when it acts: one asked before another decision
//             restarted the host or installed a driver is asked again instead (the host may serve it now),
//             and the headsets of a decision that acted are asked again too, nothing more decided for them,
//             so that those the host now serves are listed. The gate alone keeps the rule that the first
//             headset without its driver in a run has the host reloaded and later ones an install.
//   parked    an arrival that found the host unreachable is asked again, without a word to the user, once
//             the host can be reached (its removal or a new arrival forgets it).
//
// Of the device manager the gate uses its monitor and the two handlings an answer goes on with
// (HandleDeviceChange, ConnectPastTheGate).
class DriverGate {
  public:
    // What the asker does with the answer (true: the gate applies, no driver serves the headset), with
    // the manager's monitor held.
    using Answered = std::function<void(DeviceManager&, bool applies)>;
    // The serial queue the decisions run on.
    static constexpr const char* kDecisionsLabel = "DriverDecisions";
    // How long an arrival the host answers for but does not serve is looked for again before its missing
    // driver is decided, from the look that first found it so. The host was measured taking 26 ms to 4.5 s
    // from the plug to serve a headset on a busy machine; the first look comes 2 s or more after the plug
    // (the listener's settling time), so the host has 12 s or more, well over twice the slowest probe
    // seen, and a headset that truly lacks its driver waits only seconds longer for its prompt.
    static constexpr std::chrono::seconds kProbeTime{10};
    // How often a kept headset is looked for again: a look is one exchange with the host for all of them.
    static constexpr std::chrono::milliseconds kLookAgainEvery{500};
    // Arrivals first kept within this time of the first of them are decided together, when the last of
    // them has had kProbeTime: headsets plugged in at once are announced over the listener's settling time.
    static constexpr std::chrono::seconds kTogether{2};

    DriverGate(std::weak_ptr<DeviceManager> manager, DriverHostStatus& watch);
    ~DriverGate();
    DriverGate(const DriverGate&) = delete;
    DriverGate& operator=(const DriverGate&) = delete;

    // With the monitor held, for every event before it is handled: true when the event's headset waits for
    // its gate, and the event with it. A removal that is handled forgets the headset and drops the
    // decisions still to come for it; a new arrival forgets it too (it asks again itself).
    bool Holds(const std::shared_ptr<DeviceEvent>& event);
    // With the monitor held: asks the gate for the event's headset (`connecting`: it is not listed, and a
    // missing driver is decided for it), and hands the answer to `answered`.
    void Ask(const std::shared_ptr<DeviceEvent>& event, bool connecting, Answered answered);
    // With the monitor held: an arrival whose reads met the headset in another application's hands waits
    // for the gate's next look (kLookAgainEvery from now, never at once), and for every one after it while
    // another application holds the headset or has its driver open; then the answer is handed to
    // `answered`. Said once in the log until the headset is answered free.
    void AskOnceFree(const std::shared_ptr<DeviceEvent>& arrival, Answered answered);
    // True until the first USB headset without its driver in this run has had the host reloaded.
    bool ReloadIsLeft() const { return reloadLeft_.load(); }
    // How many headsets wait for their gate's answer, from any thread.
    std::size_t Waiting() const { return waitingCount_.load(); }

  private:
    struct Asked;
    struct Kept;
    struct Undecided;
    using Batch = std::vector<std::shared_ptr<Asked>>;

    // With the monitor held: the headsets wait for one look, together (a look that ended after
    // `endedBefore` and found the host unreachable answers them at once).
    void AskFor(const Batch& asks, std::optional<std::uint64_t> endedBefore);
    // An arrival to ask anew about a headset no look answers now, listed when served: `again`, the user was
    // told of its host already; `decides`, a missing driver is decided for it.
    static std::shared_ptr<Asked> Anew(const std::shared_ptr<DevicePropertiesClass>& record, bool again,
                                       bool decides);
    // On the watch's queue.
    void Looked(const std::shared_ptr<Asked>& asked, const DriverHostLook& look);
    void Walk(const DriverHostLook& look);
    void HostChanged();
    // With the monitor held.
    void Answer(const Batch& batch);
    // Whether an arrival whose events bring no removal is kept to be asked again later, for any reason.
    bool KeepsLooking(Asked& asked);
    bool NotProbedYet(Asked& asked);
    bool UpdatedElsewhere(Asked& asked);
    bool OpenElsewhere(Asked& asked);
    // Keeps the ask for the next look on the gate's pace.
    void Keep(const std::shared_ptr<Asked>& asked);
    // Says once, until the headset is answered free, that another application has it.
    void TellElsewhere(const HeadsetKey& key, const std::string& why);
    void LookAgain();
    void Replay(const HeadsetKey& key, std::deque<std::shared_ptr<DeviceEvent>> held);
    void AskParkedAgain();
    void Forget(const HeadsetKey& key);
    // On the decisions' queue.
    void Decide(std::vector<Undecided> undecided, DriverHostState host);
    void Install(const std::vector<Undecided>& undecided);
    // The headsets are asked again, from any thread, unless they left meanwhile.
    void AskAgain(const std::vector<Undecided>& headsets, bool decides);

    const std::weak_ptr<DeviceManager> manager_;
    DriverHostStatus& watch_;
    platform::NotificationCenter::Token hostChanged_ = 0;

    // Under the monitor.
    std::map<HeadsetKey, std::deque<std::shared_ptr<DeviceEvent>>> waiting_;
    std::atomic<std::size_t> waitingCount_{0};  // waiting_.size(), for readers without the monitor
    std::map<HeadsetKey, std::shared_ptr<DeviceEvent>> parked_;
    // The decisions still to come, each headset's flag set when it left.
    std::multimap<HeadsetKey, std::weak_ptr<std::atomic<bool>>> deciding_;
    Batch kept_;
    // The headsets the log said another application has, until an answer finds them free.
    std::set<HeadsetKey> toldElsewhere_;
    std::shared_ptr<Kept> keptLast_;
    bool lookAgainArmed_ = false;

    // The answers of each look (by its number), taken together once the look has handed them all over.
    std::mutex mutex_;
    std::map<std::uint64_t, Batch> looked_;

    // How many decisions have restarted the host or looked for and installed a driver: one asked before the
    // last of them is asked again before it acts.
    std::atomic<std::uint64_t> acted_{0};
    std::atomic<bool> reloadLeft_{true};
    platform::SerialQueue decisions_{kDecisionsLabel, platform::QoS::Utility};
    // On the decisions' queue: how often the host had come back (DriverHostStatus::Returns) when an
    // arrival last restarted it; the last looks whose arrivals were told the host cannot be reached (an
    // answer comes from one of the last few).
    std::optional<std::uint64_t> returnsAtRestart_;
    static constexpr std::size_t kToldLooksKept = 16;
    std::set<std::uint64_t> toldLooks_;
};
