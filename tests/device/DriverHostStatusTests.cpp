// The device core's watch on the driver host: what it tells, logs and posts when the host cannot be
// reached, and how it notices the host coming back.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/DriverHostStatus.h"
#include "native/DriverConnection.h"
#include "platform/dispatch/Queue.h"
#include "platform/notify/NotificationCenter.h"
#include "tests/model/LogCapture.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace platform::kernel;
using namespace std::chrono_literals;

// A way to the driver instances that finds the host as the test says. Held, each look waits until the
// test lets it end, as a look at a host that takes its time does.
class ScriptedHost final : public UserClientTransport {
  public:
    std::atomic<HostReachability> reach{HostReachability::NotRunning};
    std::atomic<HostReachability> found{HostReachability::NotRunning};
    std::atomic<int> lookUps{0};

    void Hold() {
        std::lock_guard guard(mutex_);
        held_ = true;
    }
    // Looks under way, held.
    int Held() const {
        std::lock_guard guard(mutex_);
        return waiting_;
    }
    // Lets the held look end.
    void LetOneEnd() {
        std::lock_guard guard(mutex_);
        ++letGo_;
        cv_.notify_all();
    }

    // As the socket's transport: what the last look found.
    HostReachability LastReachability() const override { return found.load(); }
    IOReturn GetMatchingServices(std::string_view, std::vector<ServiceObject>* services) override {
        ++lookUps;
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            cv_.wait(lock, [&] { return !held_ || letGo_ > 0; });
            --waiting_;
            if (held_) --letGo_;
        }
        found = reach.load();
        services->clear();
        return found == HostReachability::Reachable ? kIOReturnSuccess : kIOReturnNotAttached;
    }
    std::optional<std::string> GetPath(const ServiceObject&, std::string_view) override {
        return std::nullopt;
    }
    std::optional<PropertyValue> GetProperty(const ServiceObject&, std::string_view) override {
        return std::nullopt;
    }
    IOReturn Open(const ServiceObject&, std::uint32_t, std::unique_ptr<UserConnection>*,
                  const PropertyTable&) override {
        return kIOReturnNotAttached;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    int waiting_ = 0;
    int letGo_ = 0;
};

class DriverHostStatusTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        DriverConnection::SetTransport(host_);
        token_ = platform::NotificationCenter::Default().AddObserver(
            DriverHostStatus::kChangedNotification, [this](const platform::Notification&) { ++posts_; });
    }
    void TearDown() override {
        platform::NotificationCenter::Default().RemoveObserver(token_);
        DriverConnection::SetTransport(nullptr);
        CorvaneTest::TearDown();
    }

    // The watch waits on the clock for its next look.
    bool RecheckArmed() { return Clock().HasWaiterUntil(Clock().Now() + DriverHostStatus::kRecheckInterval); }

    std::shared_ptr<ScriptedHost> host_ = std::make_shared<ScriptedHost>();
    LogCapture log_;
    std::atomic<int> posts_{0};
    platform::NotificationCenter::Token token_ = 0;
};

TEST_F(DriverHostStatusTest, SaysWhichWayTheHostCannotBeReachedUntilItCan) {
    DriverHostStatus status;
    // Time moves only once the next look is waiting for it, or the look would wait past the move.
    const auto recheck = [&] {
        ASSERT_TRUE(testsupport::Eventually([&] { return RecheckArmed(); }));
        Clock().Advance(DriverHostStatus::kRecheckInterval);
    };
    status.Check();
    ASSERT_TRUE(testsupport::Eventually([&] { return status.State() == DriverHostState::NotRunning; }));
    EXPECT_TRUE(testsupport::Eventually([&] { return posts_ == 1; }));
    EXPECT_TRUE(log_.Has(LogLevels::Error,
                         "DriverHostStatus Check(): the driver host ZyrUSBDriver is not running "
                         "(ZyrUSBDriver.service): no headset can be reached"));

    // Asked again every few seconds; a state that stays is neither posted nor logged again. The look
    // has ended once it armed the next one.
    const int asked = host_->lookUps;
    recheck();
    ASSERT_TRUE(testsupport::Eventually([&] { return host_->lookUps == asked + 1 && RecheckArmed(); }));
    EXPECT_EQ(posts_, 1);

    host_->reach = HostReachability::Refused;
    recheck();
    ASSERT_TRUE(testsupport::Eventually([&] { return status.State() == DriverHostState::AccessRefused; }));
    EXPECT_TRUE(testsupport::Eventually([&] { return posts_ == 2; }));
    EXPECT_TRUE(log_.Has(LogLevels::Error,
                         "DriverHostStatus Check(): the driver host ZyrUSBDriver does not let this user in: "
                         "the user must be a member of the plugdev group"));

    // Turned away for now: told why, and asked again as long as it lasts.
    host_->reach = HostReachability::Busy;
    recheck();
    ASSERT_TRUE(testsupport::Eventually([&] { return status.State() == DriverHostState::Busy; }));
    EXPECT_TRUE(testsupport::Eventually([&] { return posts_ == 3; }));
    EXPECT_TRUE(
        log_.Has(LogLevels::Error,
                 "DriverHostStatus Check(): the driver host ZyrUSBDriver turned this user away: it is busy "
                 "with other clients"));
    host_->reach = HostReachability::TooManySessions;
    recheck();
    ASSERT_TRUE(testsupport::Eventually([&] { return status.State() == DriverHostState::TooManySessions; }));
    EXPECT_TRUE(testsupport::Eventually([&] { return posts_ == 4; }));
    EXPECT_TRUE(
        log_.Has(LogLevels::Error,
                 "DriverHostStatus Check(): the driver host ZyrUSBDriver turned this user away: the user's "
                 "other connections hold every place one user may have"));

    // Running, but silent: told as such, not as a host that does not run.
    host_->reach = HostReachability::NotAnswering;
    recheck();
    ASSERT_TRUE(testsupport::Eventually([&] { return status.State() == DriverHostState::NotAnswering; }));
    EXPECT_TRUE(testsupport::Eventually([&] { return posts_ == 5; }));
    EXPECT_TRUE(
        log_.Has(LogLevels::Error,
                 "DriverHostStatus Check(): the driver host ZyrUSBDriver runs but does not answer: no "
                 "headset can be reached"));

    host_->reach = HostReachability::Reachable;
    recheck();
    ASSERT_TRUE(testsupport::Eventually([&] { return status.State() == DriverHostState::Reachable; }));
    EXPECT_TRUE(testsupport::Eventually([&] { return posts_ == 6; }));
    EXPECT_TRUE(
        log_.Has(LogLevels::Info, "DriverHostStatus Check(): the driver host ZyrUSBDriver can be reached"));

    // A host that can be reached is not asked again on its own. The watch looks on one queue: once a
    // look asked for by an arrival has begun, the one before it has ended, and a recheck it armed
    // would be due before a mark set on the clock after it.
    const int settled = host_->lookUps;
    platform::NotificationCenter::Default().Post("DeviceArrivalNotification");
    ASSERT_TRUE(testsupport::Eventually([&] { return host_->lookUps == settled + 1; }));
    const auto marked = std::make_shared<std::atomic<bool>>(false);
    platform::GlobalQueue().AsyncAfter(DriverHostStatus::kRecheckInterval, [marked] { *marked = true; });
    Clock().Advance(DriverHostStatus::kRecheckInterval);
    ASSERT_TRUE(testsupport::Eventually([&] { return marked->load(); }));
    // Whatever the clock handed the watch's queue by now comes before a look asked for now.
    host_->reach = HostReachability::NotRunning;
    platform::NotificationCenter::Default().Post("DeviceArrivalNotification");
    ASSERT_TRUE(testsupport::Eventually([&] { return status.State() == DriverHostState::NotRunning; }));
    EXPECT_EQ(host_->lookUps, settled + 2) << "the two arrivals' looks, and no other";
}

TEST_F(DriverHostStatusTest, WhatFollowsACheckHearsItOnTheWatchsQueueAfterTheChangeWasPosted) {
    std::mutex mutex;
    std::thread::id posted;
    std::thread::id heard;
    int postsBefore = -1;
    const auto token = platform::NotificationCenter::Default().AddObserver(
        DriverHostStatus::kChangedNotification, [&](const platform::Notification&) {
            std::lock_guard guard(mutex);
            posted = std::this_thread::get_id();
        });
    DriverHostStatus status;
    std::atomic<DriverHostState> found{DriverHostState::Reachable};
    status.CheckThen([&](DriverHostState state) {
        std::lock_guard guard(mutex);
        heard = std::this_thread::get_id();
        postsBefore = posts_;
        found = state;
    });
    EXPECT_TRUE(testsupport::Eventually([&] {
        std::lock_guard guard(mutex);
        return heard != std::thread::id();
    }));
    platform::NotificationCenter::Default().RemoveObserver(token);
    std::lock_guard guard(mutex);
    EXPECT_EQ(found.load(), DriverHostState::NotRunning);
    EXPECT_EQ(postsBefore, 1);
    EXPECT_EQ(posted, heard) << "the change is posted on the watch's queue, whoever asked";
    EXPECT_NE(heard, std::this_thread::get_id());
}

TEST_F(DriverHostStatusTest, AHeadsetThatArrivesMakesItAskAgain) {
    host_->reach = HostReachability::Reachable;
    DriverHostStatus status;
    status.Check();
    ASSERT_TRUE(testsupport::Eventually([&] { return host_->lookUps == 1; }));
    host_->reach = HostReachability::NotRunning;
    platform::NotificationCenter::Default().Post("DeviceArrivalNotification");
    EXPECT_TRUE(testsupport::Eventually([&] { return status.State() == DriverHostState::NotRunning; }));
    EXPECT_TRUE(testsupport::Eventually([&] { return posts_ == 1; }));
}

TEST_F(DriverHostStatusTest, AsksMadeTogetherShareALookAndALookUnderWaySharesOnlyASilentHost) {
    host_->reach = HostReachability::NotAnswering;
    host_->Hold();
    DriverHostStatus status;
    std::mutex mutex;
    std::vector<DriverHostState> heard;
    const auto ask = [&] {
        status.CheckThen([&](DriverHostState state) {
            std::lock_guard guard(mutex);
            heard.push_back(state);
        });
    };
    const auto heardSoFar = [&] {
        std::lock_guard guard(mutex);
        return heard;
    };
    using States = std::vector<DriverHostState>;
    const auto silent = DriverHostState::NotAnswering;
    const auto reachable = DriverHostState::Reachable;

    // Asked while a look is under way at a host that then proves silent: that look answers them all.
    ask();
    ASSERT_TRUE(testsupport::Eventually([&] { return host_->Held() == 1; }));
    ask();
    status.Check();
    ask();
    host_->LetOneEnd();
    ASSERT_TRUE(testsupport::Eventually([&] { return heardSoFar().size() == 3; }));
    EXPECT_EQ(heardSoFar(), (States{silent, silent, silent}));
    EXPECT_EQ(host_->lookUps, 1);
    EXPECT_EQ(status.LooksEnded(), 1u);

    // A look that ended since a reason to ask arose, and found the host silent, answers at once; one
    // that ended before does not.
    std::atomic<int> shared{0};
    status.LookThen([&](const DriverHostLook& look) { shared += look.state == silent ? 1 : 100; }, 0);
    ASSERT_TRUE(testsupport::Eventually([&] { return shared == 1; }));
    EXPECT_EQ(host_->lookUps, 1);
    status.LookThen([&](const DriverHostLook& look) { shared += look.state == reachable ? 1 : 100; }, 1);
    ASSERT_TRUE(testsupport::Eventually([&] { return host_->Held() == 1; }));
    host_->reach = HostReachability::Reachable;

    // The host answers that look: those who asked while it ran may ask about what it published only
    // later, so they share the next look, begun after they asked.
    ask();
    ask();
    host_->LetOneEnd();
    ASSERT_TRUE(testsupport::Eventually([&] { return shared == 2 && host_->Held() == 1; }));
    EXPECT_EQ(heardSoFar().size(), 3u);
    host_->LetOneEnd();
    ASSERT_TRUE(testsupport::Eventually([&] { return heardSoFar().size() == 5; }));
    EXPECT_EQ(heardSoFar(), (States{silent, silent, silent, reachable, reachable}));
    EXPECT_EQ(host_->lookUps, 3);

    // Asked while a look waits to begin (what a look asked for before still runs on the watch's
    // queue): they share that look.
    std::condition_variable released;
    bool release = false;
    status.CheckThen([&](DriverHostState) {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
    });
    ASSERT_TRUE(testsupport::Eventually([&] { return host_->Held() == 1; }));
    host_->LetOneEnd();
    ASSERT_TRUE(testsupport::Eventually([&] { return host_->Held() == 0 && status.LooksEnded() == 4; }));
    ask();
    status.Check();
    ask();
    {
        std::lock_guard guard(mutex);
        release = true;
        released.notify_all();
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return host_->Held() == 1; }));
    host_->LetOneEnd();
    ASSERT_TRUE(testsupport::Eventually([&] { return heardSoFar().size() == 7; }));
    EXPECT_EQ(host_->lookUps, 5);
    EXPECT_EQ(status.LooksEnded(), 5u);
}

// A look that ended since the reason to ask arose answers at once only when it found the host
// unreachable: one that reached the host may have looked before what the asker asks about was published,
// so the asker has a look of its own.
TEST_F(DriverHostStatusTest, ALookThatEndedSinceAndReachedTheHostAnswersOnlyAfterALookOfItsOwn) {
    host_->reach = HostReachability::Reachable;
    DriverHostStatus status;
    status.Check();
    ASSERT_TRUE(testsupport::Eventually([&] { return status.LooksEnded() == 1; }));
    host_->Hold();
    std::atomic<int> heard{0};
    status.LookThen([&](const DriverHostLook& look) { heard += look.number == 2 ? 1 : 100; }, 0);
    ASSERT_TRUE(testsupport::Eventually([&] { return host_->Held() == 1; })) << "a look of its own";
    EXPECT_EQ(heard, 0);
    host_->LetOneEnd();
    ASSERT_TRUE(testsupport::Eventually([&] { return heard == 1; }));
    EXPECT_EQ(host_->lookUps, 2);
}

}  // namespace
