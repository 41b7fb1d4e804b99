// An update whose step cannot reach the driver host when it starts (the host restarting, turning this
// client away, its socket gone): the update ends as failed, the user is told why, and the headset is
// left for the next update, which passes once the host is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "device/DriverHostStatus.h"
#include "device/SimpleDevice.h"
#include "device/UpdateSession.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "native/DriverConnection.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/support/UpdateWatch.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using platform::kernel::HostReachability;
using Bytes = std::vector<std::uint8_t>;

// The application's way to the driver instances, whose look-up of them the host turns away while it
// is told to, as a host that cannot be reached does; everything else goes through.
class RefusingTransport final : public platform::kernel::UserClientTransport {
  public:
    explicit RefusingTransport(std::shared_ptr<platform::kernel::UserClientTransport> inner)
        : inner_(std::move(inner)) {}

    // None: the host answers again.
    void Refuse(std::optional<HostReachability> why) {
        std::lock_guard guard(mutex_);
        refusing_ = why;
    }
    int Refused() const {
        std::lock_guard guard(mutex_);
        return refused_;
    }

    HostReachability LastReachability() const override {
        {
            std::lock_guard guard(mutex_);
            if (refusing_) return *refusing_;
        }
        return inner_->LastReachability();
    }
    platform::kernel::IOReturn GetMatchingServices(
        std::string_view className, std::vector<platform::kernel::ServiceObject>* services) override {
        {
            std::lock_guard guard(mutex_);
            if (refusing_) {
                ++refused_;
                services->clear();
                return platform::kernel::kIOReturnNotAttached;
            }
        }
        return inner_->GetMatchingServices(className, services);
    }
    std::optional<std::string> GetPath(const platform::kernel::ServiceObject& service,
                                       std::string_view plane) override {
        return inner_->GetPath(service, plane);
    }
    std::optional<platform::kernel::PropertyValue> GetProperty(const platform::kernel::ServiceObject& service,
                                                               std::string_view key) override {
        return inner_->GetProperty(service, key);
    }
    platform::kernel::IOReturn Open(const platform::kernel::ServiceObject& service, std::uint32_t type,
                                    std::unique_ptr<platform::kernel::UserConnection>* connection,
                                    const platform::kernel::PropertyTable& properties) override {
        return inner_->Open(service, type, connection, properties);
    }

  private:
    const std::shared_ptr<platform::kernel::UserClientTransport> inner_;
    mutable std::mutex mutex_;
    std::optional<HostReachability> refusing_;
    int refused_ = 0;
};

const Bytes& OldFirmware() {
    static const Bytes old(3000, 0x5A);
    return old;
}

// A step and how its host cannot be reached: the host is gone from the moment the update enters the
// step's state, before the step looks the driver up.
struct HostGone {
    const char* name;
    GlobalState::Value step;
    DfuState::Value reported;
    HostReachability why;
    DriverHostState told;
    friend void PrintTo(const HostGone& c, std::ostream* out) { *out << c.name; }
};

class UnreachableHostTest : public ::testing::TestWithParam<HostGone> {};

TEST_P(UnreachableHostTest, EndsTheUpdateToldAndLeavesTheHeadsetForTheNextUpdate) {
    const HostGone& c = GetParam();
    const Bytes file = HeadsetWorld::FirmwareImage(6 * 1023 - 100, 41);
    const Bytes payload(file.begin(), file.end() - 16);
    HeadsetWorld world(0);
    const auto refusing = std::make_shared<RefusingTransport>(DriverConnection::Transport());
    DriverConnection::SetTransport(refusing);
    const auto headset =
        world.Plug(HeadsetSpec().Edit([](sim::HeadsetConfig& config) { config.firmware = OldFirmware(); }));
    ASSERT_TRUE(world.WaitListed(1));
    auto entry = world.Devices().front();
    entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, file));

    {
        UpdateWatch watch(world, entry);
        watch.OnReport([&](const UpdateReport& report) {
            if (report.kind == UpdateReport::Kind::StateChanged && report.state == c.step)
                refusing->Refuse(c.why);
        });
        watch.Session()->Start();
        // Without a word from the step the update would wait for ever.
        ASSERT_EQ(watch.Run(), UpdateOutcome::Failed) << watch.Trail();
        ASSERT_GT(refusing->Refused(), 0) << "the step looked the driver up";
        const auto ending = watch.Ending();
        EXPECT_EQ(ending->status.State, c.reported);
        EXPECT_EQ(ending->status.Event, DfuEventType::Error);
    }
    // Told as a host the application cannot reach: a banner, and the host's state the windows show.
    const std::string told = Message::Format(MainOf(MessageType::UnableToFindTheDriver),
                                             {GlobalInfo::SharedInstance().ProductName().value_or("")});
    const auto banners = world.Banners();
    EXPECT_EQ(std::count(banners.begin(), banners.end(), told), 1);
    EXPECT_TRUE(world.RunUntil([&] { return world.Manager().DriverHost() == c.told; }));
    // Nothing runs for the headset any more, and nothing half-written was left on it.
    EXPECT_EQ(entry->SimpDevice()->CurrentState(), GlobalState::Idle);
    EXPECT_FALSE(entry->SimpDevice()->IsUpdateProcess());
    EXPECT_EQ(world.Manager().RunningUpdate(entry), nullptr);
    EXPECT_TRUE(headset->Firmware() == OldFirmware() || headset->Firmware() == payload);

    // The host is back; the user plugs the headset in again, as after any failed update.
    refusing->Refuse(std::nullopt);
    EXPECT_TRUE(world.RunUntil([&] { return world.Manager().DriverHost() == DriverHostState::Reachable; }));
    world.ReEnumerate(headset);
    ASSERT_TRUE(world.RunUntil(
        [&] { return headset->IsPlugged() && world.DeviceOf(*headset) && world.PassEnded(); }));
    entry = world.DeviceOf(*headset);
    entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, file));
    UpdateWatch again(world, entry);
    again.Session()->Start();
    EXPECT_EQ(again.Run(), UpdateOutcome::Succeeded) << again.Trail();
    EXPECT_EQ(headset->Firmware(), payload);
    EXPECT_EQ(headset->Mode(), sim::HeadsetMode::RunTime);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, UnreachableHostTest,
    ::testing::Values(HostGone{"Reconfigure", GlobalState::Reconfiguring, DfuState::Reconfiguring,
                               HostReachability::NotRunning, DriverHostState::NotRunning},
                      HostGone{"Download", GlobalState::Downloading, DfuState::Downloading,
                               HostReachability::Busy, DriverHostState::Busy},
                      HostGone{"Verify", GlobalState::Verifying, DfuState::Verifying,
                               HostReachability::TooManySessions, DriverHostState::TooManySessions}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
