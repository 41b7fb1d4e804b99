#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/UserClientTransport.h"

// Whether the application can reach the driver host. A host that does not run, that keeps this user
// out, or that runs but does not answer, leaves every headset without its driver whatever is plugged
// in: the windows then say why instead of "no headset". A host that turns this user's connections away
// for now (busy, or too many of them) is told the same way.
enum class DriverHostState { Reachable, NotRunning, AccessRefused, Busy, TooManySessions, NotAnswering };

// What one look at the driver host found: its state and, when it could be reached, the driver
// instances it had published.
struct DriverHostLook {
    DriverHostState state = DriverHostState::Reachable;
    std::vector<platform::kernel::ServiceObject> services;
    // Which look it was: the n-th of the watch to end, from 1.
    std::uint64_t number = 0;
};

// The device core's watch on the driver host: it asks when told to (at start, when a headset
// arrives) and, while the host cannot be reached, again every few seconds until it can. It asks on its
// own queue, never on the caller's thread, one look at a time, and gives a host that does not answer a
// few seconds. Those who ask while a look waits to begin share it; those who ask while one is under
// way share it too when it finds the host cannot be reached (a host silent for the whole look was
// silent when they asked), and otherwise share the next one. The answers of one look are handed over
// one after the other on the watch's queue, before the next look begins.
class DriverHostStatus {
  public:
    // Posted on the watch's queue each time the state changes; the state is read with State().
    static constexpr const char* kChangedNotification = "DriverHostStateChangedNotification";
    static constexpr std::chrono::seconds kRecheckInterval{5};

    DriverHostStatus();
    ~DriverHostStatus();
    DriverHostStatus(const DriverHostStatus&) = delete;
    DriverHostStatus& operator=(const DriverHostStatus&) = delete;

    void Check();
    // Asks as Check does and hands what it found to `then`, on the watch's queue before any later look.
    void CheckThen(std::function<void(DriverHostState)> then);
    // The same with the whole look. With `endedBefore` (what LooksEnded() said when the caller's
    // reason to ask arose, as a headset's arrival), a look that ended since and found the host
    // could not be reached answers at once: the arrival is not made to wait for another.
    void LookThen(std::function<void(const DriverHostLook&)> then,
                  std::optional<std::uint64_t> endedBefore = std::nullopt);
    // How many looks have ended.
    std::uint64_t LooksEnded() const;
    // Runs `work` on the watch's queue after what is queued there now: called while a look hands over
    // its answers, after the last of them.
    void OnQueue(std::function<void()> work);
    // What those who walked on from the last look found: the host did not answer them after all (it
    // answered the look-up but held or refused what followed). It counts as `state` from now on, told and
    // asked again as any look that found it so, until a look reaches it.
    void Unreached(DriverHostState state);
    DriverHostState State() const;
    // How many times the host could be reached again after it could not: each time it came back.
    std::uint64_t Returns() const;

    // Asks the host now, on the caller's thread, for whoever keeps no watch; a few seconds at most.
    static DriverHostState Ask();
    // What the user is told of a headset that cannot be reached while the host is in `state`: why, and
    // what to do about it. Empty for a host that can be reached.
    static std::string Why(DriverHostState state);

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::uint64_t arrivals_ = 0;  // the observer of headset arrivals
};
