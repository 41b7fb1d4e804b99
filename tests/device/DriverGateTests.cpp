// A USB headset that arrives without its driver, and the device list under concurrent readers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "native/DevicePropertiesClass.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/HeadsetWorld.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

class RecordingReloader final : public DriverReloader {
  public:
    explicit RecordingReloader(bool reloads) : reloads_(reloads) {}
    bool ReinstallDriver() override {
        ++reloads;
        return reloads_;
    }
    void InstallDrivers(const std::shared_ptr<DevicePropertiesClass>& record,
                        const std::shared_ptr<ZyrDevice>& entry) override {
        EXPECT_TRUE(record);
        EXPECT_FALSE(entry);
        ++installs;
    }
    std::atomic<int> reloads{0};
    std::atomic<int> installs{0};

  private:
    const bool reloads_;
};

// A headset of the catalogue's HID model plugged without its HID and DFU interfaces: a USB device
// that the driver does not serve.
HeadsetSpec WithoutDriver() {
    return HeadsetSpec().Edit([](sim::HeadsetConfig& config) {
        config.vendorId = 1133;
        config.runTimeProductId = 2;
        config.editRunTimeLayout = [withoutHid = config.editRunTimeLayout](sim::DeviceLayout& layout) {
            if (withoutHid) withoutHid(layout);
            std::erase_if(layout.interfaces, [](const sim::InterfaceLayout& interface) {
                return interface.function == sim::InterfaceFunction::Dfu;
            });
        };
    });
}

TEST(DriverGateTest, TheFirstHeadsetWithoutItsDriverHasItReloadedLaterOnesHaveItInstalled) {
    HeadsetWorld world(0);
    const auto reloader = std::make_shared<RecordingReloader>(false);
    world.Manager().SetDriverReloader(reloader);
    EXPECT_TRUE(world.Manager().IsDriverRefreash());
    const auto headset = world.Plug(WithoutDriver());
    ASSERT_TRUE(world.RunUntil([&] { return reloader->installs == 1; }, 30s));
    EXPECT_EQ(reloader->reloads, 1) << "the failed reload is followed by the installation";
    EXPECT_FALSE(world.Manager().IsDriverRefreash());

    world.Unplug(headset);
    world.RunFor(5s);
    world.Replug(headset);
    ASSERT_TRUE(world.RunUntil([&] { return reloader->installs == 2; }, 30s));
    EXPECT_EQ(reloader->reloads, 1) << "reloaded once per run";
    EXPECT_TRUE(world.Devices().empty());
    EXPECT_TRUE(world.Banners().empty());
}

TEST(DriverGateTest, AReloadedDriverEndsTheHandling) {
    HeadsetWorld world(0);
    const auto reloader = std::make_shared<RecordingReloader>(true);
    world.Manager().SetDriverReloader(reloader);
    world.Plug(WithoutDriver());
    ASSERT_TRUE(world.RunUntil([&] { return reloader->reloads == 1; }, 30s));
    world.RunFor(5s);
    EXPECT_EQ(reloader->installs, 0);
    EXPECT_TRUE(world.Devices().empty()) << "listed when it is announced again with its driver";
}

TEST(DeviceListTest, ReadersSeeWholeSnapshotsWhileHeadsetsComeAndGo) {
    HeadsetWorld world(4);
    ASSERT_TRUE(world.WaitListed(4));
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                for (const auto& entry : world.Manager().ZyrDevices())
                    EXPECT_TRUE(entry->SimpDevice());
                ++reads;
            }
        });
    }
    // The main window removes the headsets that leave (on the main queue) while the pass lists
    // those that come back.
    for (int round = 0; round < 2; ++round) {
        for (const auto& headset : world.Headsets())
            world.Unplug(headset);
        ASSERT_TRUE(world.WaitListed(0));
        for (const auto& headset : world.Headsets())
            world.Replug(headset);
        ASSERT_TRUE(world.WaitListed(4));
    }
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_GT(reads, 0);
}

TEST(DeviceListTest, TheWorldRunsThroughTheDriverHostsSocketToo) {
    HeadsetWorld world(1, WorldOptions().ThroughSocket());
    ASSERT_TRUE(world.WaitListed(1));
    const auto device = world.Devices().front()->SimpDevice();
    EXPECT_EQ(device->Name(), world::kModelName);
    EXPECT_EQ(device->MultipointOption(), UserYesNoChoice::Yes);
    EXPECT_EQ(device->DeviceIdString(), "13398 18 91 2");
}

}  // namespace
