#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace platform {

// Background work with an owner. Each job runs on the global pool with the owner's stop token; Stop
// asks every job to end and waits until none runs, so the owner may go with nothing of it left
// behind. A job started after Stop does not run.
class Jobs {
  public:
    explicit Jobs(std::string label);
    // Stops and waits for the jobs, however long they take.
    ~Jobs();
    Jobs(const Jobs&) = delete;
    Jobs& operator=(const Jobs&) = delete;

    // False when the owner was stopped and `job` was dropped.
    bool Run(std::function<void()> job);
    bool Run(std::function<void(std::stop_token)> job);

    std::stop_token Token() const;
    bool StopRequested() const;
    // Asks the jobs to end and waits at most `realTimeout` for them (real time: the program's end does
    // not wait on a test's clock). True when none runs.
    bool Stop(std::chrono::milliseconds realTimeout);
    const std::string& Label() const { return label_; }

  private:
    struct State;
    std::string label_;
    std::shared_ptr<State> state_;
};

// The program's end was asked for: from then on every sleep on the clock returns at once, so that a
// job in a wait sees its stop instead of sleeping it out.
void RequestShutdown();
bool IsShuttingDown();
// Undoes RequestShutdown, for tests that end a world and start another in one process.
void ResetShutdownForTesting();

namespace detail {
// The sleepers' lock and signal that RequestShutdown wakes.
struct SleepSignal;
SleepSignal& Sleepers();
}  // namespace detail

}  // namespace platform
