#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "platform/dispatch/Activity.h"
#include "platform/dispatch/Clock.h"
#include "platform/kernel/UserClientTransport.h"

namespace testsupport {

// What every thread the world knows is doing: the tasks queued on the dispatch layer's queues and
// run loops, the threads at work (a task, a loop that is awake, the kernel's side of a driver call)
// and which of them wait on the clock. The world moves its fake clock only while nothing is queued
// and every thread at work waits on the clock for a deadline still to come: work under way never
// sees simulated seconds pass that it did not wait for itself (a time-out of 5 s stays 5 s, however
// slow the machine), and work that waits on the clock (a device that does not answer, a chip's poll
// time-out, a timer) gets its time.
//
// One for the process, installed as the dispatch layer's observer by the first world.
class ThreadActivity final : public platform::ActivityObserver {
  public:
    static const std::shared_ptr<ThreadActivity>& Process();

    void Queued() override;
    void Dequeued() override;
    void WorkBegins() override { EnterWork(); }
    void WorkEnds() override { LeaveWork(); }
    void LockWaitBegins(const std::atomic<bool>& held) override;
    void LockWaitEnds() override;

    void EnterWork();
    void LeaveWork();
    // A wait on the clock until `deadline` or until `ready` holds, tested under `mutex` (the waiter's
    // own lock); both stay valid until LeaveClockWait.
    void EnterClockWait(platform::TimePoint deadline, std::mutex* mutex = nullptr,
                        const std::function<bool()>* ready = nullptr);
    void LeaveClockWait();
    // A driver call handed to the driver host's socket: the calling thread is not at work until the
    // answer is back, and the call is in flight except while the host's side serves it.
    int SendCall();
    void CallAnswered(int work);
    void ServeBegins();
    void ServeEnds();
    // True when nothing is queued and each thread at work waits on the clock for a later time than
    // `now`, its condition still unmet: a waiter already notified but not yet running is at work.
    bool WorkersWaitPast(platform::TimePoint now) const;
    // What keeps the clock still: work (queued, running, on its way), or only waiters whose condition
    // has come true and that are about to run, which says so with no change to the record.
    enum class Hold { None, Waking, Work };
    Hold HoldAt(platform::TimePoint now) const;
    // What keeps the clock still now, for the reader of a failure; empty when nothing does.
    std::string Holding(platform::TimePoint now) const;
    // The threads at work now (their thread ids), for the reader of a failure to see what they do.
    std::vector<pid_t> AtWork(platform::TimePoint now) const;

    // Each change of the record counts; a caller reads the count, looks at the record and, if it must
    // wait, waits for a later count (or `until`): false when `until` came first.
    std::uint64_t Version() const;
    bool WaitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point until);

  private:
    // The record's lock for a change; whoever waits for one hears of it.
    class Change {
      public:
        explicit Change(ThreadActivity& activity) : activity_(activity), guard_(activity.mutex_) {}
        ~Change() {
            ++activity_.version_;
            activity_.changed_.notify_all();
        }
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;

      private:
        ThreadActivity& activity_;
        std::lock_guard<std::mutex> guard_;
    };

    ThreadActivity() = default;
    int queued_ = 0;
    int sent_ = 0;    // driver calls handed to the socket and not answered yet
    int served_ = 0;  // driver calls the kernel's side is carrying out
    struct PerThread {
        pid_t tid = 0;
        int work = 0;
        int waits = 0;
        platform::TimePoint deadline{};
        // The innermost wait's lock and condition; none once it has ended.
        std::mutex* mutex = nullptr;
        const std::function<bool()>* ready = nullptr;
        // Set while the thread waits to take a lock: not at work while another thread holds it.
        const std::atomic<bool>* lockHeld = nullptr;
    };
    // With mutex_ held: a thread in a wait whose condition already holds, so that it is about to run.
    static bool Notified(const PerThread& thread);
    // With mutex_ held: the calling thread's entry, made when it has none.
    PerThread& Own();
    static bool Working(const PerThread& thread, platform::TimePoint now);
    Hold Assess(platform::TimePoint now, std::string* why) const;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t version_ = 0;
    std::map<std::thread::id, PerThread> threads_;
};

// The world's clock: the fake clock (the system's, for a world on real time), with its waits told to
// the activity record.
class ActivityClock final : public platform::Clock {
  public:
    ActivityClock(std::shared_ptr<platform::Clock> clock, std::shared_ptr<ThreadActivity> activity)
        : clock_(std::move(clock)), activity_(std::move(activity)) {}

    platform::TimePoint Now() const override { return clock_->Now(); }
    platform::WallTime WallNow() const override { return clock_->WallNow(); }
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   platform::TimePoint deadline, const std::function<bool()>& pred) override;

  private:
    const std::shared_ptr<platform::Clock> clock_;
    const std::shared_ptr<ThreadActivity> activity_;
};

// A transport to the driver instances whose calls the activity record follows, and which remembers
// which instances were opened. On the kernel's side a call is work of the thread that serves it;
// on the caller's side of the driver host's socket the caller hands it over and waits for the host,
// which is at work or waits on the clock itself.
class TrackingTransport final : public platform::kernel::UserClientTransport {
  public:
    enum class Side { Kernel, Caller };
    TrackingTransport(std::shared_ptr<platform::kernel::UserClientTransport> inner,
                      std::shared_ptr<ThreadActivity> activity, Side side = Side::Kernel)
        : inner_(std::move(inner)), activity_(std::move(activity)), side_(side) {}

    platform::kernel::HostReachability LastReachability() const override {
        return inner_->LastReachability();
    }
    std::uint64_t CurrentHost() const override { return inner_->CurrentHost(); }

    platform::kernel::IOReturn GetMatchingServices(
        std::string_view className, std::vector<platform::kernel::ServiceObject>* services) override;
    platform::kernel::IOReturn CheckMatchingServices(
        std::string_view className, std::vector<platform::kernel::ServiceObject>* services) override;
    std::optional<std::string> GetPath(const platform::kernel::ServiceObject& service,
                                       std::string_view plane = "IOService") override;
    std::optional<platform::kernel::PropertyValue> GetProperty(const platform::kernel::ServiceObject& service,
                                                               std::string_view key) override;
    platform::kernel::IOReturn Open(const platform::kernel::ServiceObject& service, std::uint32_t type,
                                    std::unique_ptr<platform::kernel::UserConnection>* connection,
                                    const platform::kernel::PropertyTable& properties = {}) override;
    // The inner transport's way for a check, followed as this one is.
    std::shared_ptr<platform::kernel::UserClientTransport> ForCheck() override;
    bool SharedWithOtherApplications() const override { return inner_->SharedWithOtherApplications(); }
    std::unique_ptr<platform::kernel::PortHold> HoldPort(std::uint32_t location,
                                                         platform::kernel::HoldAnswer* answer) override {
        return inner_->HoldPort(location, answer);
    }

    // The registry paths of the instances opened, in order (also the opens that failed).
    std::vector<std::string> Opened() const;
    void ClearOpened();

  private:
    const std::shared_ptr<platform::kernel::UserClientTransport> inner_;
    const std::shared_ptr<ThreadActivity> activity_;
    const Side side_;
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

}  // namespace testsupport
