// In a program of its own: the singleton lives to the end of the process.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "tests/service/ServiceTest.h"

using namespace servicetest;

namespace {

TEST_F(ServiceTest, TheSingletonIsMadeOnceRegistersItselfAndStartsTheCycle) {
    Info().SetUserForbidAppUpdate(true);
    std::array<FWServerData*, 4> seen{};
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so the array needs no lock, and the joins below make
    // the slots readable here.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &FWServerData::SharedInstance(); });
    for (auto& thread : threads)
        thread.join();
    for (FWServerData* instance : seen)
        EXPECT_EQ(instance, seen[0]);
    FWServerData& shared = *seen[0];
    EXPECT_EQ(Info().UpdateServices().get(), &shared) << "the object itself, not a forwarder";

    shared.SetDeviceHooks(hooks_);
    // Serves the main run loop while waiting, which the plain Soon() used further down does not.
    ASSERT_TRUE(RunMainSoon([&] { return shared.CompletedReads() >= 1; }));
    EXPECT_EQ(shared.DeviceModels().size(), 5u);
    EXPECT_EQ(Info().GetUserId(), 1234) << "registered before the first read";
    EXPECT_TRUE(Soon([&] { return hooks_->Scans() == 1; }));
    EXPECT_EQ(shared.DatabaseCheckInterval(), std::chrono::seconds(900));
    // TearDown waits only for client_. The singleton's own work has to end here, before the server
    // and the folders go away.
    EXPECT_TRUE(Soon([&] { return shared.ActiveWork() == 0; }));
}

}  // namespace
