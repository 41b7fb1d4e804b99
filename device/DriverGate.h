#pragma once

#include <atomic>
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
//   answered  on the global queue under the monitor: each headset's answer is handed to what asked (list
//             it, or go on with its return), then its held events are replayed in their order; one that
//             asks again holds the rest.
//   decided   what to do about the arrivals a look found without their driver is decided once for the
//             look, on a serial queue of its own, so that an administrator's prompt holds no look, answer,
//             arrival or removal of any headset. Nothing is decided for a headset whose removal came with
//             or after its answer, or which is no longer on the bus, nor once the program's end began.
//   parked    an arrival that found the host unreachable is asked again, without a word to the user, once
//             the host can be reached (its removal or a new arrival forgets it).
class DriverGate {
  public:
    // What the asker does with the answer (true: the gate applies, no driver serves the headset), with
    // the manager's monitor held.
    using Answered = std::function<void(DeviceManager&, bool applies)>;
    // The serial queue the decisions run on.
    static constexpr const char* kDecisionsLabel = "DriverDecisions";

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

  private:
    struct Asked;
    struct Undecided;
    using Batch = std::vector<std::shared_ptr<Asked>>;

    void AskFor(const std::shared_ptr<DeviceEvent>& event, bool connecting, Answered answered, bool again);
    // On the watch's queue.
    void Looked(const std::shared_ptr<Asked>& asked, const DriverHostLook& look);
    void Walk(const DriverHostLook& look);
    void HostChanged();
    // With the monitor held.
    void Answer(const Batch& batch);
    void Replay(const HeadsetKey& key, std::deque<std::shared_ptr<DeviceEvent>> held);
    void AskParkedAgain();
    void Forget(const HeadsetKey& key);
    // On the decisions' queue.
    void Decide(std::vector<Undecided> undecided, DriverHostState host, bool restartFailed);
    void Install(const std::vector<Undecided>& undecided);

    const std::weak_ptr<DeviceManager> manager_;
    DriverHostStatus& watch_;
    platform::NotificationCenter::Token hostChanged_ = 0;

    // Under the monitor.
    std::map<HeadsetKey, std::deque<std::shared_ptr<DeviceEvent>>> waiting_;
    std::map<HeadsetKey, std::shared_ptr<DeviceEvent>> parked_;
    // The decisions still to come, each headset's flag set when it left.
    std::multimap<HeadsetKey, std::weak_ptr<std::atomic<bool>>> deciding_;

    // The answers of each look (by its number), taken together once the look has handed them all over.
    std::mutex mutex_;
    std::map<std::uint64_t, Batch> looked_;

    platform::SerialQueue decisions_{kDecisionsLabel, platform::QoS::Utility};
    // On the decisions' queue: how often the host had come back (DriverHostStatus::Returns) when an
    // arrival last restarted it; the last looks whose arrivals were told the host cannot be reached (an
    // answer comes from one of the last few).
    std::optional<std::uint64_t> returnsAtRestart_;
    static constexpr std::size_t kToldLooksKept = 16;
    std::set<std::uint64_t> toldLooks_;
};
