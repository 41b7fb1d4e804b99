// The application's end as the first catalogue read comes in: the listener's scan that the read starts
// begins once the end's first steps have stopped the listener (its pool thread ran late), or while they
// run. The scan listens to nothing and returns, so that the end's wait for the queues ends in order, and
// nothing of the listener is left.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/CompositionRoot.h"
#include "device/DeviceManager.h"
#include "native/DeviceManager_objc.h"
#include "native/VendorProduct.h"
#include "platform/dispatch/Jobs.h"
#include "service/FWServerData.h"
#include "service/FWServerHooks.h"
#include "tests/support/HeadsetWorld.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// The device core's hooks as the application binds them, but the scan the read starts waits at its start
// until the test lets it go.
class HeldScan final : public ServiceDeviceHooks {
  public:
    explicit HeldScan(DeviceManager& manager) : manager_(manager) {}

    void SetVendorProductArray(const std::vector<VendorProductPair>& pairs) override {
        std::vector<VendorProduct> list;
        for (const auto& pair : pairs)
            list.emplace_back(pair.vendorId, pair.productId);
        VendorProduct::SetVendorProductArray(std::move(list));
    }
    void DetectUSB() override {
        {
            std::unique_lock lock(mutex_);
            began_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, kPatience, [&] { return released_; });
        }
        DeviceManager_objc().detectUSB();
        std::lock_guard guard(mutex_);
        returned_ = true;
        changed_.notify_all();
    }
    bool IsAnyHeadsetListed() override { return !manager_.ZyrDevices().empty(); }

    bool Began() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return began_; });
    }
    void Release() {
        std::lock_guard guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool Returned(std::chrono::milliseconds within = kPatience) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return returned_; });
    }

  private:
    DeviceManager& manager_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool began_ = false;
    bool released_ = false;
    bool returned_ = false;
};

struct Case {
    const char* name;
    bool scanAfterTheSteps;  // the scan let go once the steps are over, or as they begin
    int rounds;              // each order of the two as the threads happen to run
};

TEST(CatalogueAtTheEndTest, TheScanTheFirstReadStartsAsTheEndBeginsListensToNothingAndReturns) {
    const Case cases[] = {
        {"the scan begins once the end's first steps are over", true, 1},
        {"the scan begins as the end's first steps begin", false, 20},
    };
    for (const auto& each : cases) {
        for (int round = 0; round < each.rounds && !::testing::Test::HasFailure(); ++round) {
            SCOPED_TRACE(std::string(each.name) + ", round " + std::to_string(round));
            HeadsetWorld world(1, WorldOptions().CatalogueLater());
            const auto scan = std::make_shared<HeldScan>(world.Manager());
            world.Service().SetDeviceHooks(scan);
            ASSERT_TRUE(world.ReadCatalogue());
            ASSERT_TRUE(scan->Began()) << "the first read started no scan";

            if (!each.scanAfterTheSteps) scan->Release();
            // The application's end, up to the queues.
            for (const auto& step : CompositionRoot::EndSteps().first)
                EXPECT_TRUE(step.end(1500ms)) << step.what << " did not end";
            scan->Release();
            EXPECT_TRUE(scan->Returned()) << "the scan serves a loop nothing stops: the end's wait for the "
                                             "queues would never end";
            EXPECT_TRUE(DeviceManager_objc::DeviceProperties().empty()) << "the listener heard the headset";

            // A scan that serves its loop for good is stopped, so that the test goes on whatever it found.
            while (!scan->Returned(20ms))
                DeviceManager_objc::StopListening();
            world.Service().SetDeviceHooks(nullptr);
            platform::ResetShutdownForTesting();
        }
    }
}

}  // namespace
