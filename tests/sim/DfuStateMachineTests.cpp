/*
 * Drives a simulated USB DFU device through downloads, manifestation, errors and resets without a
 * real clock. Handle takes a request with its value, length, data and a point in time, and the
 * time passed in alone decides whether a busy period or time-out is over. A table of scenarios
 * checks stall, state and status after each request; the tests after it look at the status bytes,
 * the image and the flash. A download goes block, status request, next block, and ends with a
 * block of length 0 and a status request that starts the manifestation.
 */
#include <gtest/gtest.h>

#include "sim/DfuStateMachine.h"

namespace {

using namespace sim;
using namespace std::chrono_literals;

// One request to the machine and what must follow.
struct Step {
    // The steps of a scenario share one machine, so each starts in the state that the one before
    // left.
    std::uint8_t request;
    std::uint16_t length;   // wLength (the data are zeros)
    // Counted from the start of the scenario and not from the step before, so the times in a table
    // must not go down.
    platform::Duration at;  // from the start
    // Whether the device refuses the request. In DFU mode a refusal mostly goes with dfuERROR, but
    // a manifesting chip stalls and keeps its state.
    bool stall;
    std::uint8_t stateAfter;
    // Steps without an error leave this off; those that end in dfuERROR name the reason.
    std::uint8_t statusAfter = DFU_STATUS_OK;
};

struct Scenario {
    // Becomes part of the name of the test, so it must be unique in the table and use letters,
    // digits or underscores.
    const char* name;
    // Picks EnterDfuMode or EnterRunTime before the first step.
    bool dfuMode;
    DfuStateMachine::Settings settings;
    std::vector<Step> steps;
};

class DfuStateMachineTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(DfuStateMachineTest, FollowsDfu11) {
    // A new machine for each scenario, so nothing carries over from one to the next.
    DfuStateMachine machine(GetParam().settings);
    GetParam().dfuMode ? machine.EnterDfuMode() : machine.EnterRunTime();
    const platform::TimePoint start{};
    int index = 0;
    for (const auto& step : GetParam().steps) {
        const std::vector<std::uint8_t> data(step.length, 0);
        // The second argument is the request's value field. For a detach it is the time-out in
        // milliseconds, which is why the first scenario is still in appDETACH at 999 ms and back
        // in appIDLE at 1000 ms.
        const auto reply = machine.Handle(step.request, step.request == DFU_DETACH ? 1000 : 0, step.length,
                                          data, start + step.at);
        EXPECT_EQ(reply.stall, step.stall) << "step " << index;
        // State gets the time as well, since some states end by the clock without another request:
        // a detach that runs out, or a manifestation that is over.
        EXPECT_EQ(machine.State(start + step.at), step.stateAfter) << "step " << index;
        // Checked even when the step stalled: the error code stays readable until the host clears
        // it.
        EXPECT_EQ(machine.Status(), step.statusAfter) << "step " << index;
        ++index;
    }
}

// The defaults: no wait after a block or for the manifestation, and blocks of up to 1023 bytes,
// since 1024 stalls.
const DfuStateMachine::Settings kInstant{};
// The third value says whether the chip still answers after manifesting, the fourth how long a
// block keeps it busy, the fifth how long the manifestation takes.
const DfuStateMachine::Settings kBusy10ms{1023, 5000, false, 10ms, 0ms};
// With no manifestation time, the state read right after the first status request is
// dfuMANIFEST_SYNC again; a second status request takes the chip to dfuIDLE.
const DfuStateMachine::Settings kTolerant{1023, 5000, true, 0ms, 0ms};
// During the 400 ms this chip answers status requests with dfuMANIFEST; the request at 400 ms
// finds it in dfuIDLE, ready for another download.
const DfuStateMachine::Settings kTolerantSlow{1023, 5000, true, 0ms, 400ms};
// The same 400 ms without tolerance: from the start of the manifestation on requests stall, and
// the chip ends in dfuMANIFEST_WAIT_RESET, where a clear doesn't help either.
const DfuStateMachine::Settings kIntolerantSlow{1023, 5000, false, 0ms, 400ms};

// Steps read: request, length, time, stall, state after it, and the status when it isn't OK. Take
// the 10 ms busy chip: a block at 0 ms leads to dfuDNLOAD_SYNC, a status request at 0 ms to
// dfuDNBUSY, and one at 10 ms to dfuDNLOAD_IDLE, where the next block may come. A request that
// doesn't fit the state in DFU mode stalls with errSTALLEDPKT, and DFU_CLRSTATUS then leads back
// to dfuIDLE. In run time a stalled download leaves appIDLE as it was.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, DfuStateMachineTest,
    ::testing::Values(
        Scenario{"DetachWaitsForResetThenTimesOut",
                 false,
                 kInstant,
                 {{DFU_GETSTATUS, 6, 0ms, false, appIDLE},
                  {DFU_DETACH, 0, 0ms, false, appDETACH},
                  {DFU_GETSTATUS, 6, 999ms, false, appDETACH},
                  {DFU_GETSTATUS, 6, 1000ms, false, appIDLE}}},
        Scenario{"RunTimeStallsDownloads", false, kInstant, {{DFU_DNLOAD, 16, 0ms, true, appIDLE}}},
        Scenario{"DownloadThenManifestThenWaitForReset",
                 true,
                 kInstant,
                 {{DFU_DNLOAD, 1023, 0ms, false, dfuDNLOAD_SYNC},
                  {DFU_GETSTATUS, 6, 0ms, false, dfuDNLOAD_IDLE},
                  {DFU_DNLOAD, 0, 0ms, false, dfuMANIFEST_SYNC},
                  {DFU_GETSTATUS, 6, 0ms, false, dfuMANIFEST_WAIT_RESET},
                  {DFU_GETSTATUS, 6, 0ms, true, dfuMANIFEST_WAIT_RESET}}},
        Scenario{"ToleranChipReturnsToIdle",
                 true,
                 kTolerant,
                 {{DFU_DNLOAD, 8, 0ms, false, dfuDNLOAD_SYNC},
                  {DFU_GETSTATUS, 6, 0ms, false, dfuDNLOAD_IDLE},
                  {DFU_DNLOAD, 0, 0ms, false, dfuMANIFEST_SYNC},
                  {DFU_GETSTATUS, 6, 0ms, false, dfuMANIFEST_SYNC},
                  {DFU_GETSTATUS, 6, 0ms, false, dfuIDLE}}},
        Scenario{"BusyChipAnsweredAfterItsPollTimeout",
                 true,
                 kBusy10ms,
                 {{DFU_DNLOAD, 8, 0ms, false, dfuDNLOAD_SYNC},
                  {DFU_GETSTATUS, 6, 0ms, false, dfuDNBUSY},
                  {DFU_GETSTATUS, 6, 10ms, false, dfuDNLOAD_IDLE}}},
        // Asked again before its poll time-out, a busy chip answers that it is busy; a clear sent
        // into its busy time aborts the download.
        Scenario{"BusyChipAskedTooEarly",
                 true,
                 kBusy10ms,
                 {{DFU_DNLOAD, 8, 0ms, false, dfuDNLOAD_SYNC},
                  {DFU_GETSTATUS, 6, 1ms, false, dfuDNBUSY},
                  {DFU_GETSTATUS, 6, 2ms, false, dfuDNBUSY},
                  {DFU_CLRSTATUS, 0, 3ms, true, dfuERROR, errSTALLEDPKT},
                  {DFU_CLRSTATUS, 0, 4ms, false, dfuIDLE}}},
        Scenario{"TolerantChipManifestsForItsPollTimeout",
                 true,
                 kTolerantSlow,
                 {{DFU_DNLOAD, 8, 0ms, false, dfuDNLOAD_SYNC},
                  {DFU_GETSTATUS, 6, 0ms, false, dfuDNLOAD_IDLE},
                  {DFU_DNLOAD, 0, 0ms, false, dfuMANIFEST_SYNC},
                  {DFU_GETSTATUS, 6, 0ms, false, dfuMANIFEST},
                  {DFU_GETSTATUS, 6, 100ms, false, dfuMANIFEST},  // early: still at work
                  {DFU_ABORT, 0, 200ms, true, dfuMANIFEST},       // nothing stops it
                  {DFU_GETSTATUS, 6, 400ms, false, dfuIDLE}}},
        Scenario{"IntolerantChipAnswersNothingFromManifestationToReset",
                 true,
                 kIntolerantSlow,
                 {{DFU_DNLOAD, 8, 0ms, false, dfuDNLOAD_SYNC},
                  {DFU_GETSTATUS, 6, 0ms, false, dfuDNLOAD_IDLE},
                  {DFU_DNLOAD, 0, 0ms, false, dfuMANIFEST_SYNC},
                  {DFU_GETSTATUS, 6, 0ms, false, dfuMANIFEST},
                  {DFU_GETSTATUS, 6, 100ms, true, dfuMANIFEST},
                  {DFU_GETSTATUS, 6, 400ms, true, dfuMANIFEST_WAIT_RESET},
                  {DFU_CLRSTATUS, 0, 500ms, true, dfuMANIFEST_WAIT_RESET}}},
        Scenario{"ZeroLengthDownloadInIdleIsAnError",
                 true,
                 kInstant,
                 {{DFU_DNLOAD, 0, 0ms, true, dfuERROR, errSTALLEDPKT},
                  {DFU_GETSTATUS, 6, 0ms, false, dfuERROR, errSTALLEDPKT},
                  {DFU_CLRSTATUS, 0, 0ms, false, dfuIDLE}}},
        Scenario{"BlockLargerThanTransferSize",
                 true,
                 kInstant,
                 {{DFU_DNLOAD, 1024, 0ms, true, dfuERROR, errSTALLEDPKT}}},
        Scenario{"ClearStatusOutsideErrorIsAnError",
                 true,
                 kInstant,
                 {{DFU_CLRSTATUS, 0, 0ms, true, dfuERROR, errSTALLEDPKT}}},
        Scenario{"AbortEndsADownload",
                 true,
                 kInstant,
                 {{DFU_DNLOAD, 8, 0ms, false, dfuDNLOAD_SYNC},
                  {DFU_GETSTATUS, 6, 0ms, false, dfuDNLOAD_IDLE},
                  {DFU_ABORT, 0, 0ms, false, dfuIDLE}}},
        Scenario{
            "UploadIsNotOffered", true, kInstant, {{DFU_UPLOAD, 64, 0ms, true, dfuERROR, errSTALLEDPKT}}},
        Scenario{"DetachInDfuModeIsAnError",
                 true,
                 kInstant,
                 {{DFU_DETACH, 0, 0ms, true, dfuERROR, errSTALLEDPKT}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DfuStateMachine, StatusAnswerCarriesThePollTimeoutLeastSignificantByteFirst) {
    // 300 ms needs more than one byte, so a wrong byte order would show.
    DfuStateMachine machine({1023, 5000, false, 300ms, 0ms});
    machine.EnterDfuMode();
    const platform::TimePoint start{};
    const std::vector<std::uint8_t> block(8, 1);
    machine.Handle(DFU_DNLOAD, 0, 8, block, start);
    // Asked at the same moment as the block was sent, so the whole 300 ms are still to come.
    const auto reply = machine.Handle(DFU_GETSTATUS, 0, 6, {}, start);
    // bStatus, bwPollTimeout (300 = 0x00012C), bState, iString
    const std::vector<std::uint8_t> kExpected = {0x00, 0x2C, 0x01, 0x00, dfuDNBUSY, 0x00};
    EXPECT_EQ(reply.data, kExpected);
}

TEST(DfuStateMachine, ForcedBusyIsReportedOnceEvenWithoutDelay) {
    DfuStateMachine machine({});
    machine.EnterDfuMode();
    const platform::TimePoint now{};
    const std::vector<std::uint8_t> block(4, 1);
    // Has to be set before the block it applies to. The zero duration means that no time needs to
    // pass before the busy state can end.
    machine.ForceBusyAfterNextBlock(platform::Duration::zero());
    machine.Handle(DFU_DNLOAD, 0, 4, block, now);
    // Byte 4 of the six status bytes is the state. Both requests carry the same time, so it is the
    // first answer and not the clock that ends the busy state.
    EXPECT_EQ(machine.Handle(DFU_GETSTATUS, 0, 6, {}, now).data[4], dfuDNBUSY);
    EXPECT_EQ(machine.Handle(DFU_GETSTATUS, 0, 6, {}, now).data[4], dfuDNLOAD_IDLE);
}

TEST(DfuStateMachine, ImageIsKeptAndFlashedOnlyByManifestation) {
    DfuStateMachine machine({});
    // Stands for what was flashed earlier, so that the checks can tell old content from new.
    machine.SetFirmware({9, 9});
    machine.EnterDfuMode();
    const platform::TimePoint now{};
    const std::vector<std::uint8_t> first{1, 2, 3};
    const std::vector<std::uint8_t> second{4, 5};
    machine.Handle(DFU_DNLOAD, 0, 3, first, now);
    // Without this status request the machine would still be in dfuDNLOAD_SYNC, and not ready for
    // the next block.
    machine.Handle(DFU_GETSTATUS, 0, 6, {}, now);
    // The value field now carries block number 1 and the length is 2; the bytes are appended to
    // the first three.
    machine.Handle(DFU_DNLOAD, 1, 2, second, now);
    machine.Handle(DFU_GETSTATUS, 0, 6, {}, now);
    EXPECT_EQ(machine.ReceivedImage(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(machine.Firmware(), (std::vector<std::uint8_t>{9, 9}));
    // The old bytes can still be read, but they no longer count as valid once a download is under
    // way.
    EXPECT_FALSE(machine.FirmwareValid());
    EXPECT_TRUE(machine.ResetLeadsToDfuMode(true, now)) << "the flash holds no valid image";

    // Length 0 ends the image. The flash takes it with the status request that follows, not with
    // this one.
    machine.Handle(DFU_DNLOAD, 2, 0, {}, now);
    machine.Handle(DFU_GETSTATUS, 0, 6, {}, now);
    EXPECT_EQ(machine.Firmware(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(machine.ManifestedDownloads(), 1);
    EXPECT_FALSE(machine.ResetLeadsToDfuMode(true, now));
}

TEST(DfuStateMachine, AMachineThatKeepsNoImageStillChecksAndCountsTheBlocks) {
    DfuStateMachine::Settings settings;
    settings.transferSize = 4;
    // Drops the bytes of the blocks but not the bookkeeping: sizes, limits and states work as with
    // a kept image.
    settings.keepImage = false;
    DfuStateMachine machine(settings);
    machine.SetFirmware({9, 9});
    machine.EnterDfuMode();
    const platform::TimePoint now{};
    const std::vector<std::uint8_t> block{1, 2, 3, 4};
    machine.Handle(DFU_DNLOAD, 0, 4, block, now);
    machine.Handle(DFU_GETSTATUS, 0, 6, {}, now);
    // The length says 3 although the data hold four bytes. The size counts the length: 4 + 3 = 7.
    machine.Handle(DFU_DNLOAD, 1, 3, block, now);
    machine.Handle(DFU_GETSTATUS, 0, 6, {}, now);
    EXPECT_EQ(machine.ReceivedImageSize(), 7u);
    EXPECT_TRUE(machine.ReceivedImage().empty());
    EXPECT_TRUE(machine.Handle(DFU_DNLOAD, 2, 5, std::vector<std::uint8_t>(5), now).stall)
        << "a block longer than wTransferSize";
    // The refused block adds nothing, so the size stays at 7, but the download is over.
    EXPECT_EQ(machine.State(now), dfuERROR);
    EXPECT_EQ(machine.ReceivedImageSize(), 7u);

    // Needed before a new download, as the machine is in dfuERROR; this brings it back to dfuIDLE.
    machine.Handle(DFU_CLRSTATUS, 0, 0, {}, now);
    machine.Handle(DFU_DNLOAD, 0, 2, block, now);
    EXPECT_EQ(machine.ReceivedImageSize(), 2u) << "a new download counts from its first block";
    machine.Handle(DFU_GETSTATUS, 0, 6, {}, now);
    machine.Handle(DFU_DNLOAD, 1, 0, {}, now);
    machine.Handle(DFU_GETSTATUS, 0, 6, {}, now);
    EXPECT_EQ(machine.ManifestedDownloads(), 1);
    EXPECT_TRUE(machine.Firmware().empty()) << "the flash keeps no bytes either";
    // The flash counts as valid after the manifestation even though it has no bytes to show.
    EXPECT_FALSE(machine.ResetLeadsToDfuMode(true, now));
}

TEST(DfuStateMachine, ResetAfterDetachLeadsToDfuModeOnlyInTime) {
    DfuStateMachine machine({});
    machine.EnterRunTime();
    const platform::TimePoint start{};
    // The host grants 5000 ms. A reset at 4999 ms still falls inside, one at exactly 5000 ms is
    // too late.
    machine.Handle(DFU_DETACH, 5000, 0, {}, start);
    EXPECT_TRUE(machine.ResetLeadsToDfuMode(false, start + 4999ms));
    EXPECT_FALSE(machine.ResetLeadsToDfuMode(false, start + 5000ms));
}

// A chip that cannot answer after manifesting refuses a bad image at the status request that would
// start the manifestation; a tolerant one reports it when the manifestation is over. Either way the
// flash holds nothing to start and the error stays until it is cleared.
TEST(DfuStateMachine, FailedManifestationIsReportedAsAnErrorAndFlashesNothing) {
    for (bool tolerant : {false, true}) {
        DfuStateMachine machine({1023, 5000, tolerant, 0ms, 400ms});
        machine.SetFirmware({9, 9});
        machine.EnterDfuMode();
        const platform::TimePoint start{};
        const std::vector<std::uint8_t> block(4, 1);
        machine.Handle(DFU_DNLOAD, 0, 4, block, start);
        machine.Handle(DFU_GETSTATUS, 0, 6, {}, start);
        // Set after the block and before the download ends, so it hits the manifestation that this
        // download leads to.
        machine.FailNextManifestation(errVERIFY);
        machine.Handle(DFU_DNLOAD, 1, 0, {}, start);
        auto reply = machine.Handle(DFU_GETSTATUS, 0, 6, {}, start);
        // The tolerant chip first answers that it is manifesting, so its error is fetched at 400
        // ms, when the work is over. For the other chip the first reply already has the error.
        if (tolerant) {
            EXPECT_EQ(reply.data[4], dfuMANIFEST);
            reply = machine.Handle(DFU_GETSTATUS, 0, 6, {}, start + 400ms);
        }
        // Stops here if the request was answered without its six bytes, since bytes 0 and 4 are
        // read next.
        ASSERT_EQ(reply.data.size(), 6u) << tolerant;
        EXPECT_EQ(reply.data[0], errVERIFY) << tolerant;
        EXPECT_EQ(reply.data[4], dfuERROR) << tolerant;
        // The bytes of the old firmware are still there, yet a reset leads to DFU mode: having
        // content is not the same as being valid.
        EXPECT_EQ(machine.Firmware(), (std::vector<std::uint8_t>{9, 9}));
        EXPECT_EQ(machine.ManifestedDownloads(), 0);
        EXPECT_TRUE(machine.ResetLeadsToDfuMode(true, start + 1s)) << "no valid image in the flash";
        // Reading the status doesn't clear the error; that takes DFU_CLRSTATUS.
        EXPECT_EQ(machine.Handle(DFU_GETSTATUS, 0, 6, {}, start + 1s).data[0], errVERIFY) << "it stays";
    }
}

// What the chip asks the host to wait, and whether a request came before that wait was over.
TEST(DfuStateMachine, StatusAnswersAskForWaitsAndMarkEarlyRequests) {
    DfuStateMachine machine({1023, 5000, true, 4ms, 300ms});
    machine.EnterDfuMode();
    const platform::TimePoint start{};
    const std::vector<std::uint8_t> block(8, 1);
    EXPECT_FALSE(machine.Handle(DFU_DNLOAD, 0, 8, block, start).early);
    auto busy = machine.Handle(DFU_GETSTATUS, 0, 6, {}, start + 1ms);
    // The 4 ms run from the block and not from the status request, so at 1 ms there are 3 left.
    EXPECT_EQ(busy.pollAsked, 3ms);
    auto early = machine.Handle(DFU_GETSTATUS, 0, 6, {}, start + 2ms);
    // This request comes at 2 ms, before the wait up to 4 ms is over. pollAsked counts new waiting
    // time and is therefore zero, while the status bytes still tell the host the remaining 2 ms.
    EXPECT_TRUE(early.early);
    EXPECT_EQ(early.pollAsked, 0ms) << "the same wait, asked for again";
    EXPECT_EQ(early.data[1], 2) << "what is left of it";
    auto idle = machine.Handle(DFU_GETSTATUS, 0, 6, {}, start + 4ms);
    // A request at exactly 4 ms is in time: the end of the wait no longer belongs to it.
    EXPECT_FALSE(idle.early);
    EXPECT_EQ(idle.data[4], dfuDNLOAD_IDLE);
    machine.Handle(DFU_DNLOAD, 1, 0, {}, start + 5ms);
    // The manifestation brings a wait of its own, and none of its 300 ms has passed yet.
    EXPECT_EQ(machine.Handle(DFU_GETSTATUS, 0, 6, {}, start + 5ms).pollAsked, 300ms);
}

}  // namespace
