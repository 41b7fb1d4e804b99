// The device core's watch on the driver host: what it tells, logs and posts when the host cannot be
// reached, and how it notices the host coming back.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "device/DriverHostStatus.h"
#include "native/DriverConnection.h"
#include "platform/notify/NotificationCenter.h"
#include "tests/model/LogCapture.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace platform::kernel;
using namespace std::chrono_literals;

// A way to the driver instances that finds the host as the test says.
class ScriptedHost final : public UserClientTransport {
  public:
    std::atomic<HostReachability> reach{HostReachability::NotRunning};
    std::atomic<int> lookUps{0};

    HostReachability LastReachability() const override { return reach.load(); }
    IOReturn GetMatchingServices(std::string_view, std::vector<ServiceObject>* services) override {
        ++lookUps;
        services->clear();
        return reach == HostReachability::Reachable ? kIOReturnSuccess : kIOReturnNotAttached;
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

    std::shared_ptr<ScriptedHost> host_ = std::make_shared<ScriptedHost>();
    LogCapture log_;
    std::atomic<int> posts_{0};
    platform::NotificationCenter::Token token_ = 0;
};

TEST_F(DriverHostStatusTest, SaysWhichWayTheHostCannotBeReachedUntilItCan) {
    DriverHostStatus status;
    // Time moves only once the next look is waiting for it, or the look would wait past the move.
    const auto recheck = [&] {
        ASSERT_TRUE(testsupport::Eventually(
            [&] { return Clock().HasWaiterUntil(Clock().Now() + DriverHostStatus::kRecheckInterval); }));
        Clock().Advance(DriverHostStatus::kRecheckInterval);
    };
    status.Check();
    ASSERT_TRUE(testsupport::Eventually([&] { return status.State() == DriverHostState::NotRunning; }));
    EXPECT_TRUE(testsupport::Eventually([&] { return posts_ == 1; }));
    EXPECT_TRUE(log_.Has(LogLevels::Error,
                         "DriverHostStatus Check(): the driver host ZyrUSBDriver is not running "
                         "(ZyrUSBDriver.service): no headset can be reached"));

    // Asked again every few seconds; a state that stays is neither posted nor logged again.
    const int asked = host_->lookUps;
    recheck();
    ASSERT_TRUE(testsupport::Eventually([&] { return host_->lookUps == asked + 1; }));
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

    host_->reach = HostReachability::Reachable;
    recheck();
    ASSERT_TRUE(testsupport::Eventually([&] { return status.State() == DriverHostState::Reachable; }));
    EXPECT_TRUE(testsupport::Eventually([&] { return posts_ == 5; }));
    EXPECT_TRUE(
        log_.Has(LogLevels::Info, "DriverHostStatus Check(): the driver host ZyrUSBDriver can be reached"));

    // A host that can be reached is not asked again on its own.
    const int settled = host_->lookUps;
    Clock().Advance(DriverHostStatus::kRecheckInterval * 3);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host_->lookUps, settled);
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

}  // namespace
