#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/dispatch/Clock.h"

namespace platform {

class WakeUpWork;

// A thread's loop of posted tasks and timed tasks. Each thread has one, made on first use; the main
// run loop belongs to the thread that called BindMainThread and is served by the application's event
// loop, or by the test that drives it.
class RunLoop : public std::enable_shared_from_this<RunLoop> {
  public:
    using Task = std::function<void()>;
    using TimerId = std::uint64_t;

    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    static RunLoop& Current();
    static RunLoop& Main();
    // Makes the calling thread the main thread: its current run loop becomes the main run loop.
    static void BindMainThread();
    static bool IsMainThread();

    void Post(Task task);
    TimerId PostAt(TimePoint deadline, Task task);
    void Cancel(TimerId id);

    // Serves the loop on the calling thread until Stop().
    void Run();
    void Stop();
    // Runs as many tasks as were posted before the call, oldest first, and the timed tasks due now;
    // never waits. A task may serve the loop again from inside (a modal window's event loop): the
    // tasks behind it then run there, still in order.
    std::size_t RunPending();
    // Blocks until the loop has something to run or is woken (a task posted, a timed task due, a
    // clock change, Stop) or `until` has come, whichever is first; at once when a task is waiting.
    // False when `until` came first.
    bool WaitForWork(TimePoint until);
    // Serves the loop until `done()` holds; `realTimeout` only guards a test against hanging.
    bool RunUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds realTimeout = std::chrono::milliseconds(5000));

    // Called from any thread when work is added, so a foreign event loop can serve this one.
    void SetWakeUpHandler(std::function<void()> handler);
    std::optional<TimePoint> NextDeadline() const;

  private:
    void WakeUp();

    // Shared with the clock-change listener, which may outlive a loop being destroyed.
    struct Signal {
        std::mutex mutex;
        std::condition_variable cv;
        std::uint64_t wakeUps = 0;
    };
    std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
    std::deque<Task> tasks_;
    std::map<std::pair<TimePoint, TimerId>, Task> timed_;
    std::unordered_map<TimerId, TimePoint> timedIndex_;
    TimerId nextId_ = 1;
    bool stop_ = false;
    std::function<void()> wakeUpHandler_;
    int clockListener_ = 0;
    // Served by Run(): its thread reports its own work (see Activity.h).
    bool served_ = false;
    std::unique_ptr<WakeUpWork> wake_;
};

}  // namespace platform
