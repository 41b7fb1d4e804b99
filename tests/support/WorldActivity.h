#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/kernel/UserClientTransport.h"

namespace testsupport {

// Which threads are doing the kernel's work for a user call now, and which threads wait on the
// clock. The world moves its fake clock only while every such worker waits on the clock for a
// deadline still to come: a request under way never sees simulated seconds pass that it did not
// wait for itself (a time-out of 5 s stays 5 s, however slow the machine), and a request that waits
// on the clock (a device that does not answer, a chip's poll time-out) gets its time.
class ThreadActivity {
  public:
    void EnterWork();
    void LeaveWork();
    void EnterClockWait(platform::TimePoint deadline);
    void LeaveClockWait();
    // True when no thread works, or each one that does waits on the clock for a later time than `now`.
    bool WorkersWaitPast(platform::TimePoint now) const;

  private:
    struct PerThread {
        int work = 0;
        int waits = 0;
        platform::TimePoint deadline{};
    };
    mutable std::mutex mutex_;
    std::map<std::thread::id, PerThread> threads_;
};

// The world's clock: the fake clock, with its waits told to the activity record.
class ActivityClock final : public platform::Clock {
  public:
    ActivityClock(std::shared_ptr<platform::FakeClock> clock, std::shared_ptr<ThreadActivity> activity)
        : clock_(std::move(clock)), activity_(std::move(activity)) {}

    platform::TimePoint Now() const override { return clock_->Now(); }
    platform::WallTime WallNow() const override { return clock_->WallNow(); }
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   platform::TimePoint deadline, const std::function<bool()>& pred) override;

  private:
    const std::shared_ptr<platform::FakeClock> clock_;
    const std::shared_ptr<ThreadActivity> activity_;
};

// A transport to the driver instances whose calls count as work of the calling thread (the kernel's
// side of a call runs on it), and which remembers which instances were opened.
class TrackingTransport final : public platform::kernel::UserClientTransport {
  public:
    TrackingTransport(std::shared_ptr<platform::kernel::UserClientTransport> inner,
                      std::shared_ptr<ThreadActivity> activity)
        : inner_(std::move(inner)), activity_(std::move(activity)) {}

    platform::kernel::IOReturn GetMatchingServices(
        std::string_view className, std::vector<platform::kernel::ServiceObject>* services) override;
    std::optional<std::string> GetPath(const platform::kernel::ServiceObject& service,
                                       std::string_view plane = "IOService") override;
    std::optional<platform::kernel::PropertyValue> GetProperty(const platform::kernel::ServiceObject& service,
                                                               std::string_view key) override;
    platform::kernel::IOReturn Open(const platform::kernel::ServiceObject& service, std::uint32_t type,
                                    std::unique_ptr<platform::kernel::UserConnection>* connection,
                                    const platform::kernel::PropertyTable& properties = {}) override;

    // The registry paths of the instances opened, in order (also the opens that failed).
    std::vector<std::string> Opened() const;
    void ClearOpened();

  private:
    const std::shared_ptr<platform::kernel::UserClientTransport> inner_;
    const std::shared_ptr<ThreadActivity> activity_;
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

}  // namespace testsupport
