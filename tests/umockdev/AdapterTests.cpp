// A PC's own Bluetooth adapter beside a headset, on the real stacks: the driver host attaches to both
// (they share a BlueCore's interfaces, and the adapter the generic run-time id 0x0A12:0x0001), but takes
// an interface from its kernel driver only while the application sends that device a request. The
// application asks nothing of a device whose pair the catalogue does not list, so the adapter keeps
// btusb for as long as the application runs and updates the headset; listed, it is borrowed for its
// identification and handed back at once.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "native/DFULoader.h"
#include "native/DeviceManager_objc.h"
#include "native/DevicePropertiesClass.h"
#include "native/TestEngineAgent.h"
#include "native/VendorProduct.h"
#include "platform/notify/NotificationCenter.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/TestEnvironment.h"
#include "tests/umockdev/RealUsbFixture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using realusb::DfuFile;
using realusb::Pattern;

constexpr std::uint16_t kHeadsetRunTimeId = 0x4A10;
constexpr std::uint16_t kHeadsetDfuModeId = 0x4A11;

// The application's side beside the host: the listener on udev, keeping the pairs the catalogue
// names, and the paths of the devices it announced.
class ApplicationBesideTheHost {
  public:
    explicit ApplicationBesideTheHost(std::vector<VendorProduct> supported) {
        VendorProduct::SetVendorProductArray(std::move(supported));
        token_ = platform::NotificationCenter::Default().AddObserver(
            "DeviceArrivalNotification", [this](const platform::Notification& notification) {
                const auto* device = notification.Get<std::shared_ptr<DevicePropertiesClass>>("device");
                if (!device || !*device) return;
                std::lock_guard guard(mutex_);
                arrived_.push_back((*device)->DevicePath().value_or(""));
            });
        listener_ = std::thread([this] {
            DeviceManager_objc().detectUSB();
            done_ = true;
        });
    }
    ~ApplicationBesideTheHost() {
        // detectUSB may not have installed its notifications yet; stop until it has returned.
        while (listener_.joinable()) {
            DeviceManager_objc::StopListening();
            if (testsupport::Eventually([&] { return done_.load(); }, 20ms)) listener_.join();
        }
        platform::NotificationCenter::Default().RemoveObserver(token_);
        VendorProduct::SetVendorProductArray({});
    }

    bool Announced(const std::string& path) const {
        std::lock_guard guard(mutex_);
        return std::find(arrived_.begin(), arrived_.end(), path) != arrived_.end();
    }

    // What the device core reads of a headset found on USB: its product string and its name key.
    static bool Identify(const std::string& path) {
        TestEngineAgent agent;
        std::vector<std::int64_t> name;
        return !agent.GetProductString(path).empty() && agent.PSRead(path, sim::kPsKeyDeviceName, name) == 0;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> arrived_;
    platform::NotificationCenter::Token token_ = 0;
    std::thread listener_;
    std::atomic<bool> done_{false};
};

class AdapterBesideAHeadsetTest : public realusb::RealUsbTest, public ::testing::WithParamInterface<bool> {
  protected:
    bool AdapterListed() const { return GetParam(); }

    // Who holds the adapter's HCI and SCO interfaces now.
    std::string AdapterDrivers() const {
        return bridge_->InterfaceDriver(*adapter_, 0) + "," + bridge_->InterfaceDriver(*adapter_, 1);
    }

    std::shared_ptr<sim::SimulatedHeadset> adapter_;
};

TEST_P(AdapterBesideAHeadsetTest, TheAdapterKeepsBtusbUnlessListedAndIsThenOnlyBorrowed) {
    adapter_ = sim::SimulatedHeadset::Create(sim::HeadsetConfig::PlainAdapter());
    bus_->Plug(adapter_, {1});
    sim::HeadsetConfig config;
    config.runTimeProductId = kHeadsetRunTimeId;
    config.dfuProductId = kHeadsetDfuModeId;
    config.firmware = Pattern(3000, 5);
    auto headset = Start(config);
    const std::string adapterPath = adapter_->EntryPath();
    ASSERT_TRUE(Served(adapterPath)) << "the host attaches to what has a headset's interfaces" << HostLog();
    EXPECT_EQ(adapter_->CountRequests(sim::Operation::ClaimInterface), 0u) << "attached, not claimed";
    EXPECT_EQ(AdapterDrivers(), "btusb,btusb");

    std::vector<VendorProduct> supported = {{0x0A12, kHeadsetRunTimeId}, {0x0A12, kHeadsetDfuModeId}};
    if (AdapterListed()) supported.emplace_back(0x0A12, 0x0001);
    StartApplicationUsb();
    ApplicationBesideTheHost application(supported);

    // Every device the listener announces is identified through the driver.
    const std::string runTimePath = headset->EntryPath();
    ASSERT_TRUE(testsupport::Eventually([&] { return application.Announced(runTimePath); }, 20s));
    ASSERT_TRUE(ApplicationBesideTheHost::Identify(runTimePath)) << HostLog();
    if (AdapterListed()) {
        ASSERT_TRUE(testsupport::Eventually([&] { return application.Announced(adapterPath); }, 20s));
        ASSERT_TRUE(ApplicationBesideTheHost::Identify(adapterPath)) << HostLog();
        EXPECT_GT(adapter_->CountRequests(sim::Operation::ClaimInterface), 0u) << "borrowed to be identified";
        EXPECT_EQ(AdapterDrivers(), "btusb,btusb") << "and handed back at once";
    }
    EXPECT_EQ(bridge_->InterfaceDriver(*headset, 0), "btusb") << "the headset's HCI interface went back too";
    const std::size_t claimsBeforeUpdate = adapter_->CountRequests(sim::Operation::ClaimInterface);

    // The update walks every driver instance at every step, the adapter's among them.
    const Bytes payload = Pattern(20 * 1023 + 9, 6);
    EXPECT_TRUE(DFULoader::IsAcceptedResetResult(DFULoader::StartReconfiguringFunc(runTimePath, false)));
    ASSERT_TRUE(testsupport::Eventually([&] { return headset->Mode() == sim::HeadsetMode::Dfu; }));
    const std::string dfuPath = headset->EntryPath();
    ASSERT_TRUE(Served(dfuPath)) << HostLog();
    EXPECT_EQ(headset->ProductId(), kHeadsetDfuModeId);
    ASSERT_EQ(DFULoader::StartDownloadingFunc(dfuPath, DfuFile(payload), false), 0) << HostLog();
    EXPECT_TRUE(DFULoader::IsAcceptedResetResult(DFULoader::StartVerifyingFunc(dfuPath)));
    ASSERT_TRUE(testsupport::Eventually([&] { return headset->Mode() == sim::HeadsetMode::RunTime; }));
    ASSERT_TRUE(Served(runTimePath)) << HostLog();
    EXPECT_EQ(headset->Firmware(), payload);

    EXPECT_EQ(adapter_->CountRequests(sim::Operation::ClaimInterface), claimsBeforeUpdate)
        << "the update took nothing from the adapter";
    if (!AdapterListed()) {
        EXPECT_EQ(adapter_->CountRequests(sim::Operation::ClaimInterface), 0u) << "never detached";
        EXPECT_FALSE(application.Announced(adapterPath));
    }
    EXPECT_EQ(AdapterDrivers(), "btusb,btusb");
    EXPECT_TRUE(adapter_->ClaimedInterfaces().empty());
}

INSTANTIATE_TEST_SUITE_P(Catalogue, AdapterBesideAHeadsetTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ListsTheAdapter" : "LeavesItOut"; });

}  // namespace
