// An update whose step cannot reach the driver host when it starts (the host restarting, turning this
// client away, its socket gone), at its look-up of the driver instances or after it, when it goes to
// open the headset's: the update ends as failed, the user is told why, and the headset is left for the
// next update, which passes once the host is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "device/DriverHostStatus.h"
#include "device/SimpleDevice.h"
#include "device/UpdateSession.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "native/DFULoader.h"
#include "native/DriverConnection.h"
#include "platform/notify/NotificationCenter.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/support/UpdateWatch.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using platform::kernel::HostReachability;
using Bytes = std::vector<std::uint8_t>;

// How a host goes once a step has looked the driver instances up, before the step opens the
// headset's.
enum class Going {
    Gone,             // nothing answers any more: no host runs
    TurnsAwayAtOpen,  // the host reads the instance's path, then turns the open (and every look-up) away
    Restarts,         // away when the step walks the instances; back at the next look-up after that
};

// The application's way to the driver instances, whose host cannot be reached while it is told to, as
// a host that is not running or turns this client away; everything else goes through.
class RefusingTransport final : public platform::kernel::UserClientTransport {
  public:
    explicit RefusingTransport(std::shared_ptr<platform::kernel::UserClientTransport> inner)
        : inner_(std::move(inner)) {}

    // The look-up of the instances is turned away, `why`; none: the host answers again.
    void Refuse(std::optional<HostReachability> why) {
        std::lock_guard guard(mutex_);
        refusing_ = why;
        openRefused_.reset();
        backAtNextLookUp_ = false;
    }
    // The host goes now, as `how` says.
    void GoAway(Going how) {
        std::lock_guard guard(mutex_);
        switch (how) {
            case Going::Gone:
                refusing_ = openRefused_ = HostReachability::NotRunning;
                pathAnswered_ = false;
                break;
            case Going::TurnsAwayAtOpen:
                refusing_ = openRefused_ = HostReachability::Busy;
                pathAnswered_ = true;
                break;
            case Going::Restarts:
                openRefused_ = HostReachability::NotRunning;
                pathAnswered_ = false;
                backAtNextLookUp_ = true;
                metAway_ = false;
                break;
        }
    }
    // Calls turned away.
    int Refused() const {
        std::lock_guard guard(mutex_);
        return refused_;
    }

    HostReachability LastReachability() const override {
        {
            std::lock_guard guard(mutex_);
            if (refusing_) return *refusing_;
            if (openRefused_) return *openRefused_;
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
            if (backAtNextLookUp_ && metAway_) {
                openRefused_.reset();
                backAtNextLookUp_ = false;
            }
        }
        return inner_->GetMatchingServices(className, services);
    }
    std::optional<std::string> GetPath(const platform::kernel::ServiceObject& service,
                                       std::string_view plane) override {
        if (RefusedUnlessPathAnswered()) return std::nullopt;
        return inner_->GetPath(service, plane);
    }
    std::optional<platform::kernel::PropertyValue> GetProperty(const platform::kernel::ServiceObject& service,
                                                               std::string_view key) override {
        if (RefusedUnlessPathAnswered()) return std::nullopt;
        return inner_->GetProperty(service, key);
    }
    platform::kernel::IOReturn Open(const platform::kernel::ServiceObject& service, std::uint32_t type,
                                    std::unique_ptr<platform::kernel::UserConnection>* connection,
                                    const platform::kernel::PropertyTable& properties) override {
        {
            std::lock_guard guard(mutex_);
            if (openRefused_) {
                ++refused_;
                metAway_ = true;
                connection->reset();
                return platform::kernel::kIOReturnNotAttached;
            }
        }
        return inner_->Open(service, type, connection, properties);
    }

  private:
    bool RefusedUnlessPathAnswered() {
        std::lock_guard guard(mutex_);
        if (!openRefused_ || pathAnswered_) return false;
        ++refused_;
        metAway_ = true;
        return true;
    }

    const std::shared_ptr<platform::kernel::UserClientTransport> inner_;
    mutable std::mutex mutex_;
    std::optional<HostReachability> refusing_;
    std::optional<HostReachability> openRefused_;
    bool pathAnswered_ = false;
    bool backAtNextLookUp_ = false;
    bool metAway_ = false;
    int refused_ = 0;
};

const Bytes& OldFirmware() {
    static const Bytes old(3000, 0x5A);
    return old;
}

// A headset with old firmware listed on a world whose way to the driver the test controls, and the
// update that is to fail.
class UnreachableHost {
  public:
    UnreachableHost()
        : file_(HeadsetWorld::FirmwareImage(6 * 1023 - 100, 41)),
          payload_(HeadsetWorld::PayloadOf(file_)),
          world_(0),
          transport_(std::make_shared<RefusingTransport>(DriverConnection::Transport())) {
        DriverConnection::SetTransport(transport_);
        headset_ = world_.Plug(
            HeadsetSpec().Edit([](sim::HeadsetConfig& config) { config.firmware = OldFirmware(); }));
        EXPECT_TRUE(world_.WaitListed(1));
        if (world_.Devices().empty()) return;
        entry_ = world_.Devices().front();
        LoadUpdateInto(*entry_);
    }

    HeadsetWorld& World() { return world_; }
    RefusingTransport& Transport() { return *transport_; }
    const std::shared_ptr<ZyrDevice>& Entry() const { return entry_; }

    // Told as a host the application cannot reach: a banner, and the host's state the windows show.
    // Nothing runs for the headset any more, and nothing half-written was left on it. Once the host is
    // back and the user plugs the headset in again, as after any failed update, the update passes.
    void ExpectToldAndTheNextUpdatePasses(DriverHostState told) {
        const std::string banner = Message::Format(MainOf(MessageType::UnableToFindTheDriver),
                                                   {GlobalInfo::SharedInstance().ProductName().value_or("")});
        const auto banners = world_.Banners();
        EXPECT_EQ(std::count(banners.begin(), banners.end(), banner), 1);
        EXPECT_TRUE(world_.RunUntil([&] { return world_.Manager().DriverHost() == told; }));
        EXPECT_EQ(entry_->SimpDevice()->CurrentState(), GlobalState::Idle);
        EXPECT_FALSE(entry_->SimpDevice()->IsUpdateProcess());
        EXPECT_EQ(world_.Manager().RunningUpdate(entry_), nullptr);
        EXPECT_TRUE(headset_->Firmware() == OldFirmware() || headset_->Firmware() == payload_);

        transport_->Refuse(std::nullopt);
        EXPECT_TRUE(
            world_.RunUntil([&] { return world_.Manager().DriverHost() == DriverHostState::Reachable; }));
        world_.ReEnumerate(headset_);
        ASSERT_TRUE(world_.RunUntil(
            [&] { return headset_->IsPlugged() && world_.DeviceOf(*headset_) && world_.PassEnded(); }));
        const auto entry = world_.DeviceOf(*headset_);
        LoadUpdateInto(*entry);
        UpdateWatch again(world_, entry);
        again.Session()->Start();
        EXPECT_EQ(again.Run(), UpdateOutcome::Succeeded) << again.Trail();
        EXPECT_EQ(headset_->Firmware(), payload_);
        EXPECT_EQ(headset_->Mode(), sim::HeadsetMode::RunTime);
    }

    // The update ended failed in the state `reported`.
    static void ExpectFailedIn(const UpdateWatch& watch, DfuState::Value reported) {
        const auto ending = watch.Ending();
        ASSERT_TRUE(ending) << watch.Trail();
        EXPECT_EQ(ending->status.State, reported);
        EXPECT_EQ(ending->status.Event, DfuEventType::Error);
    }

  private:
    // The new firmware, offered to the headset behind `entry`.
    void LoadUpdateInto(ZyrDevice& entry) {
        entry.SimpDevice()->SetCurrentFirmware(world_.LoadFirmware(3, file_));
    }

    const Bytes file_;
    const Bytes payload_;
    HeadsetWorld world_;
    const std::shared_ptr<RefusingTransport> transport_;
    std::shared_ptr<sim::SimulatedHeadset> headset_;
    std::shared_ptr<ZyrDevice> entry_;
};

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
    UnreachableHost fixture;
    ASSERT_TRUE(fixture.Entry());
    auto& world = fixture.World();
    auto& refusing = fixture.Transport();
    {
        UpdateWatch watch(world, fixture.Entry());
        watch.OnReport([&](const UpdateReport& report) {
            if (report.kind == UpdateReport::Kind::StateChanged && report.state == c.step)
                refusing.Refuse(c.why);
        });
        watch.Session()->Start();
        // Without a word from the step the update would wait for ever.
        ASSERT_EQ(watch.Run(), UpdateOutcome::Failed) << watch.Trail();
        ASSERT_GT(refusing.Refused(), 0) << "the step looked the driver up";
        UnreachableHost::ExpectFailedIn(watch, c.reported);
    }
    fixture.ExpectToldAndTheNextUpdatePasses(c.told);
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

// A step whose look-up found the headset's instance, and a host that goes before the step opens it:
// a crash or an upgrade restarts it in the seconds the step waits between the two.
struct HostGoesAfterTheLookUp {
    const char* name;
    DFULoader::UpgradeState state;
    DfuState::Value reported;
    Going how;
    DriverHostState told;
    friend void PrintTo(const HostGoesAfterTheLookUp& c, std::ostream* out) { *out << c.name; }
};

class HostGoneAfterTheLookUpTest : public ::testing::TestWithParam<HostGoesAfterTheLookUp> {};

TEST_P(HostGoneAfterTheLookUpTest, IsToldAsAHostThatCannotBeReachedNotAsTheHeadsetsFailure) {
    const HostGoesAfterTheLookUp& c = GetParam();
    UnreachableHost fixture;
    ASSERT_TRUE(fixture.Entry());
    auto& world = fixture.World();
    auto& transport = fixture.Transport();
    // The step says it started once its look-up succeeded, on its own thread, just before its walk.
    std::atomic<bool> gone = false;
    auto& center = platform::NotificationCenter::Default();
    const auto token =
        center.AddObserver(DFULoader::kUpgradeStatusNotification, [&](const platform::Notification& n) {
            if (n.Text("state") == std::to_string(c.state) &&
                n.Text("event") == std::to_string(DFULoader::kEventStarted) && !gone.exchange(true))
                transport.GoAway(c.how);
        });
    {
        UpdateWatch watch(world, fixture.Entry());
        watch.Session()->Start();
        const UpdateOutcome outcome = watch.Run();
        center.RemoveObserver(token);
        ASSERT_EQ(outcome, UpdateOutcome::Failed) << watch.Trail();
        ASSERT_TRUE(gone) << "the step's look-up succeeded";
        ASSERT_GT(transport.Refused(), 0) << "the step met the host gone";
        UnreachableHost::ExpectFailedIn(watch, c.reported);
        const auto ending = watch.Ending();
        EXPECT_TRUE(ending && ending->status.IsDriverHostUnreachable())
            << (ending ? ending->status.Detail.value_or("no reason") : "no ending");
    }
    fixture.ExpectToldAndTheNextUpdatePasses(c.told);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HostGoneAfterTheLookUpTest,
    ::testing::Values(
        HostGoesAfterTheLookUp{"ReconfigureGone", DFULoader::kStateReconfigure, DfuState::Reconfiguring,
                               Going::Gone, DriverHostState::NotRunning},
        HostGoesAfterTheLookUp{"ReconfigureTurnedAwayAtOpen", DFULoader::kStateReconfigure,
                               DfuState::Reconfiguring, Going::TurnsAwayAtOpen, DriverHostState::Busy},
        HostGoesAfterTheLookUp{"ReconfigureRestarted", DFULoader::kStateReconfigure, DfuState::Reconfiguring,
                               Going::Restarts, DriverHostState::Reachable},
        HostGoesAfterTheLookUp{"DownloadGone", DFULoader::kStateDownload, DfuState::Downloading, Going::Gone,
                               DriverHostState::NotRunning},
        HostGoesAfterTheLookUp{"DownloadTurnedAwayAtOpen", DFULoader::kStateDownload, DfuState::Downloading,
                               Going::TurnsAwayAtOpen, DriverHostState::Busy},
        HostGoesAfterTheLookUp{"DownloadRestarted", DFULoader::kStateDownload, DfuState::Downloading,
                               Going::Restarts, DriverHostState::Reachable},
        HostGoesAfterTheLookUp{"VerifyGone", DFULoader::kStateVerify, DfuState::Verifying, Going::Gone,
                               DriverHostState::NotRunning},
        HostGoesAfterTheLookUp{"VerifyTurnedAwayAtOpen", DFULoader::kStateVerify, DfuState::Verifying,
                               Going::TurnsAwayAtOpen, DriverHostState::Busy},
        HostGoesAfterTheLookUp{"VerifyRestarted", DFULoader::kStateVerify, DfuState::Verifying,
                               Going::Restarts, DriverHostState::Reachable}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
