#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/HeadsetWorld.h"

using namespace std::chrono_literals;
using testsupport::HeadsetWorld;
using testsupport::WorldOptions;

namespace {

TEST(HeadsetWorldTest, AReadThatOutlastsThePatienceFailsTheTestEvenWhileItAsksTheUser) {
    HeadsetWorld world(1, WorldOptions().CatalogueLater().ReadPatience(200ms));
    // The first group fails after the patience; the read then offers the last update in a box that
    // only the main thread shows, while the world is still waiting for the read.
    testsupport::FixtureResponse late{500, "{}"};
    late.delay = 1s;
    world.Server().Route(std::string(testsupport::world::kServicePrefix) + "GetAdkDto", late);
    world.Presenter().Answer(1);  // No
    EXPECT_FALSE(world.ReadCatalogue());
    EXPECT_EQ(world.Presenter().Boxes().size(), 1u) << "the offer was shown while the world waited";
}

// A read whose request fails offers the last update; accepted, the read waits a while of program time
// before it tells the failure, and the world lets that time pass: the read is told as failed.
TEST(HeadsetWorldTest, AFailedReadWhoseOfferIsAcceptedEndsAsAFailure) {
    HeadsetWorld world(1, WorldOptions().CatalogueLater().ReadPatience(200ms));
    world.Server().Route(std::string(testsupport::world::kServicePrefix) + "GetAdkDto",
                         testsupport::FixtureResponse{500, "{}"});
    world.Presenter().Answer(0);  // Yes
    EXPECT_FALSE(world.ReadCatalogue());
    EXPECT_EQ(world.Presenter().Boxes().size(), 1u);
}

}  // namespace
