/*
 * Drives the external flash update of a simulated headset through its three steps, reconfigure,
 * download and verify, and checks result codes, the reports the headset logged, the bytes it holds
 * and the progress statuses. Tests script the headset's answers, run a step while the clock moves,
 * then compare. A status is a triple of state, event and number: states 3, 4 and 5 stand for the
 * three steps in that order, and events 0 to 3 for started, progress, done and failed. The last
 * test runs the steps through the agent's threads instead of calling the loader directly.
 */
#include <gtest/gtest.h>

#include "native/DFUEngineAgent.h"
#include "native/ExternalFlashLoader.h"
#include "tests/native/NativeDeviceTest.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using nativetest::Status;
using nativetest::TestImage;
using nativetest::UpgradeStatuses;
using sim::FlashAnswer;
using sim::FlashReport;
using sim::FlashScript;

constexpr std::uint16_t kVendor = 0x0A12;
constexpr std::uint16_t kProduct = 0x0001;

// An image of `payload` bytes and its 16-byte trailer.
Bytes ImageWithPayload(std::size_t payload) {
    // The payload length also serves as the second argument, the seed, so images of different
    // lengths are asked for with different seeds.
    return TestImage(payload + 16, static_cast<std::uint32_t>(payload));
}
// Needs an image of at least 16 bytes, because end() - 16 would otherwise point before the
// beginning. The test with a 10-byte image therefore never calls it.
Bytes PayloadOf(const Bytes& image) { return Bytes(image.begin(), image.end() - 16); }

// Progress statuses, event 1, with both ends included: Ticks(3, 1, 98) gives 98 entries. A start
// above the end gives an empty list.
std::vector<Status> Ticks(int state, int from, int to) {
    std::vector<Status> ticks;
    for (int percent = from; percent <= to; ++percent)
        ticks.push_back({state, 1, percent});
    return ticks;
}

// Concatenates the stretches in the order given, so an expected sequence can mix single statuses
// with long runs from Ticks.
std::vector<Status> Join(std::initializer_list<std::vector<Status>> parts) {
    std::vector<Status> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Plugs in one headset per test and keeps its HID function, through which tests script answers and
// read back what arrived. The step helpers read entry_ at the time of the call, so a test can
// redirect them by assigning another path.
class ExternalFlashTest : public nativetest::NativeDeviceTest {
  protected:
    void SetUp() override {
        NativeDeviceTest::SetUp();
        headset_ = Plug(2, &function_);
        entry_ = headset_->EntryPath();
    }

    int Reconfigure() {
        // The loader's result code comes back through WhileClockRuns, with 0 for success. Pauses
        // and late answers need the clock to move while the call is still running.
        return WhileClockRuns(
            [&] { return DFULoader::StartReconfiguringExternalFlashFunc(entry_, kVendor, kProduct); });
    }
    int Download(const Bytes& image) {
        return WhileClockRuns(
            [&] { return DFULoader::StartDownloadingExternalFlashFunc(entry_, image, kVendor, kProduct); });
    }
    int Verify() {
        return WhileClockRuns(
            [&] { return DFULoader::StartVerifyingExternalFlashFunc(entry_, kVendor, kProduct); });
    }
    // Reduces the log to the kinds of report, in order of arrival. It covers all that was logged
    // since the headset was plugged in, not just the latest step.
    std::vector<FlashReport> Reports() const {
        std::vector<FlashReport> reports;
        for (const auto& each : function_->Log())
            reports.push_back(each.report);
        return reports;
    }

    std::shared_ptr<sim::SimulatedHeadset> headset_;
    std::shared_ptr<sim::HeadsetHidFunction> function_;
    std::string entry_;
};

TEST_F(ExternalFlashTest, WholeUpdateWritesTheImageByteForByte) {
    const Bytes image = ImageWithPayload(3 * 1018 + 500);
    // Created before the first step, so that one list collects the statuses of all three.
    UpgradeStatuses statuses;
    ASSERT_EQ(Reconfigure(), 0);
    ASSERT_EQ(Download(image), 0);
    EXPECT_EQ(function_->ReceivedImage(), PayloadOf(image));
    EXPECT_TRUE(function_->ExternalFlash().empty()) << "committed only by the finish command";
    ASSERT_EQ(Verify(), 0);
    EXPECT_EQ(function_->ExternalFlash(), PayloadOf(image));

    // The order is part of the contract: the start command precedes the data, and the verify step
    // sends two commands, Verify and then Finish.
    EXPECT_EQ(Reports(),
              (std::vector<FlashReport>{FlashReport::Reconfigure, FlashReport::StartDownload,
                                        FlashReport::Data, FlashReport::Data, FlashReport::Data,
                                        FlashReport::Data, FlashReport::Verify, FlashReport::Finish}));
    std::vector<std::size_t> sizes;
    for (const auto& each : function_->Log())
        if (each.report == FlashReport::Data) sizes.push_back(each.imageBytes);
    // A report carries at most 1018 image bytes. The payload of 3 * 1018 + 500 = 3554 bytes fills
    // three and leaves 500 for a fourth; the 16 trailer bytes are not sent as data.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1018, 1018, 1018, 500}));

    // Three whole reports: 33 percent a report, never past 98 before the end.
    const auto expected = Join({
        {{3, 0, 0}},
        Ticks(3, 1, 98),
        {{3, 2, 99}},
        {{4, 0, 0}, {4, 1, 33}, {4, 1, 66}, {4, 1, 98}, {4, 1, 98}, {4, 1, 99}, {4, 2, 99}},
        {{5, 0, 0}},
        Ticks(5, 1, 98),
        {{5, 1, 99}, {5, 2, 99}},
    });
    // The download runs 33, 66, then 99 held down to 98. The short fourth report repeats 98, and
    // 99 appears once as progress and once with the closing event.
    EXPECT_EQ(statuses.All(), expected);
}

TEST_F(ExternalFlashTest, DownloadOutcomes) {
    // In a failure the last number of the status is a count of reports, not a percentage. A
    // script's skip lets that many matching reports pass first, so skip = 1 hits the second data
    // report and skip = 4 the last of five. The start command gets three attempts: two refusals or
    // silences still end in 0, three refusals in 14. A failure among the data reports gives 15.
    struct Case {
        const char* name;
        std::vector<FlashScript> scripts;
        int result;
        Status last;
    };
    // Five reports; the acknowledgement of report n is read after report n + 1 has gone, the last
    // one's after the loop. The failure carries the reports counted so far.
    const Case cases[] = {
        {"busy answers are no failure",
         {{.answer = FlashAnswer::Busy, .on = FlashReport::Data, .skip = 1, .busyReports = 3}},
         0,
         {4, 2, 99}},
        {"busy, the answer a second later",
         {{.answer = FlashAnswer::Busy, .on = FlashReport::Data, .busyFor = 1s}},
         0,
         {4, 2, 99}},
        {"start refused twice, then accepted",
         {{.answer = FlashAnswer::Refuse, .on = FlashReport::StartDownload, .times = 2}},
         0,
         {4, 2, 99}},
        {"start silent twice, then accepted",
         {{.answer = FlashAnswer::Silence, .on = FlashReport::StartDownload, .times = 2}},
         0,
         {4, 2, 99}},
        {"start refused three times",
         {{.answer = FlashAnswer::Refuse, .on = FlashReport::StartDownload, .times = 3}},
         14,
         {4, 3, 0}},
        {"second report refused",
         {{.answer = FlashAnswer::Refuse, .on = FlashReport::Data, .skip = 1}},
         15,
         {4, 3, 2}},
        {"second report unanswered",
         {{.answer = FlashAnswer::Silence, .on = FlashReport::Data, .skip = 1}},
         15,
         {4, 3, 5}},
        {"last report refused",
         {{.answer = FlashAnswer::Refuse, .on = FlashReport::Data, .skip = 4}},
         15,
         {4, 3, 5}},
        {"last report unanswered",
         {{.answer = FlashAnswer::Silence, .on = FlashReport::Data, .skip = 4}},
         15,
         {4, 3, 5}},
        {"reset in the middle of the image",
         {{.answer = FlashAnswer::Reset, .on = FlashReport::Data, .skip = 2}},
         15,
         {4, 3, 3}},
        {"reset on the start command",
         {{.answer = FlashAnswer::Reset, .on = FlashReport::StartDownload}},
         0,
         {4, 2, 99}},
        {"reset on the start command, its acknowledgement dropped",
         {{.answer = FlashAnswer::ResetBeforeRead, .on = FlashReport::StartDownload}},
         0,
         {4, 2, 99}},
    };
    std::uint32_t seed = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Each case its own bytes, so that what an earlier case left in the headset never passes.
        const Bytes image = TestImage(5 * 1018 + 16, ++seed);
        // Scripts left from the previous case would otherwise still be in force and change the
        // answers in this one.
        function_->ClearScripts();
        for (const auto& script : each.scripts)
            function_->Script(script);
        UpgradeStatuses statuses;
        EXPECT_EQ(Download(image), each.result);
        // Stops the test here, since back() on an empty vector is undefined.
        ASSERT_FALSE(statuses.All().empty());
        EXPECT_EQ(statuses.All().back(), each.last);
        if (each.result == 0) {
            EXPECT_EQ(function_->ReceivedImage(), PayloadOf(image));
        } else {
            // A failed download must not leave the complete payload in the headset. This
            // comparison means something only because the bytes differ from those of the earlier
            // cases.
            EXPECT_NE(function_->ReceivedImage(), PayloadOf(image));
        }
        // Some cases reset the headset. It has to be back, and at the same path, because the next
        // case downloads through the same entry_; without it the remaining cases would be
        // pointless, hence the assert.
        ASSERT_TRUE(headset_->IsPlugged());
        EXPECT_EQ(headset_->EntryPath(), entry_);
    }
}

// Sizes around the two boundaries, the 16-byte trailer and the 1018-byte report. Below 16 bytes
// the download fails with 15; at exactly 16 the payload is empty, no data report goes out and
// progress jumps from 0 to 99. A single report, full or partly filled, shows 98 first.
TEST_F(ExternalFlashTest, ImagesWithoutAWholeReport) {
    struct Case {
        const char* name;
        std::size_t size;
        int result;
        std::vector<Status> statuses;
        std::size_t dataReports;
    };
    const Case cases[] = {
        {"shorter than its trailer", 10, 15, {{4, 0, 0}, {4, 3, 0}}, 0},
        {"the trailer alone", 16, 0, {{4, 0, 0}, {4, 1, 99}, {4, 2, 99}}, 0},
        {"less than one report", 16 + 500, 0, {{4, 0, 0}, {4, 1, 98}, {4, 1, 99}, {4, 2, 99}}, 1},
        {"one whole report", 16 + 1018, 0, {{4, 0, 0}, {4, 1, 98}, {4, 1, 99}, {4, 2, 99}}, 1},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The log keeps growing over the cases, so remember where this one begins and count data
        // reports from there on.
        const auto logged = function_->Log().size();
        const Bytes image = TestImage(each.size);
        UpgradeStatuses statuses;
        EXPECT_EQ(Download(image), each.result);
        EXPECT_EQ(statuses.All(), each.statuses);
        std::size_t dataReports = 0;
        for (std::size_t i = logged; i < function_->Log().size(); ++i)
            if (function_->Log()[i].report == FlashReport::Data) ++dataReports;
        EXPECT_EQ(dataReports, each.dataReports);
        // Not even the start command may reach the headset when the image is too short.
        if (each.size < 16) {
            EXPECT_EQ(function_->Log().size(), logged) << "nothing is sent";
        }
    }
}

TEST_F(ExternalFlashTest, LongImagesCountProgressPerGroupOfReports) {
    HidAccessSettings settings;
    settings.reportPause = {};  // 150 reports: the pause would only make the test slow
    // Has to happen before the download, which is the step the shorter pause is meant for.
    SetHidAccessSettings(settings);
    const Bytes image = ImageWithPayload(150 * 1018);
    UpgradeStatuses statuses;
    ASSERT_EQ(Download(image), 0);
    EXPECT_EQ(function_->ReceivedImage(), PayloadOf(image));
    // d = 150, g = 1: a percent every second report.
    const auto expected = Join({{{4, 0, 0}}, Ticks(4, 1, 75), {{4, 1, 99}, {4, 2, 99}}});
    EXPECT_EQ(statuses.All(), expected);
}

TEST_F(ExternalFlashTest, HeadsetWithoutItsHidInterface) {
    UpgradeStatuses statuses;
    // Points the steps at a path other than that of the plugged headset. The headset itself stays
    // connected, so its empty log at the end shows that nothing was sent to it by mistake.
    entry_ = "IOService:/UsbBus@1/Zyr Headset@1a00000";
    EXPECT_EQ(Reconfigure(), 10);
    EXPECT_EQ(Download(ImageWithPayload(100)), 10);
    EXPECT_EQ(Verify(), 10);
    std::vector<Status> failures;
    // Keeps just the failures, one per step, so the check does not depend on which other statuses
    // a step reports before giving up.
    for (const auto& status : statuses.All())
        if (status.event == 3) failures.push_back(status);
    EXPECT_EQ(failures, (std::vector<Status>{{3, 3, 0}, {4, 3, 0}, {5, 3, 0}}));
    EXPECT_TRUE(function_->Log().empty());
}

TEST_F(ExternalFlashTest, CommandsTheHeadsetRefuses) {
    // Holds the expected result codes of the two steps. They are independent: verify still
    // succeeds after a failed reconfigure. The Verify command survives two refusals and fails with
    // 15 on three, whereas a refused Finish gives 11. A reset in answer to Verify still counts as
    // success.
    struct Case {
        const char* name;
        FlashScript script;
        int reconfigure;
        int verify;
    };
    const Case cases[] = {
        {"reconfigure refused", {.answer = FlashAnswer::Refuse, .on = FlashReport::Reconfigure}, 11, 0},
        {"reconfigure unanswered", {.answer = FlashAnswer::Silence, .on = FlashReport::Reconfigure}, 11, 0},
        {"verify refused twice",
         {.answer = FlashAnswer::Refuse, .on = FlashReport::Verify, .times = 2},
         0,
         0},
        {"verify refused three times",
         {.answer = FlashAnswer::Refuse, .on = FlashReport::Verify, .times = 3},
         0,
         15},
        {"finish refused", {.answer = FlashAnswer::Refuse, .on = FlashReport::Finish}, 0, 11},
        {"verify resets the headset", {.answer = FlashAnswer::Reset, .on = FlashReport::Verify}, 0, 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        function_->ClearScripts();
        function_->Script(each.script);
        UpgradeStatuses statuses;
        EXPECT_EQ(Reconfigure(), each.reconfigure);
        EXPECT_EQ(Verify(), each.verify);
        // Verify ran last, so the final status belongs to state 5 whatever became of the
        // reconfigure step before it.
        EXPECT_EQ(statuses.All().back(), (each.verify == 0 ? Status{5, 2, 99} : Status{5, 3, 0}));
    }
}

TEST_F(ExternalFlashTest, AgentRunsTheStepsOnThreadsOfTheirOwn) {
    DFUEngineAgent agent;
    const Bytes image = ImageWithPayload(2 * 1018);
    // Checks the pointer first, so a getter that returns no thread counts as not finished and the
    // wait goes on.
    auto finished = [](const std::shared_ptr<AgentThread>& thread) { return thread && thread->isFinished(); };
    agent.StartDownloadingEF(entry_, image, image.size(), kVendor, kProduct);
    // The agent records the length of the whole image, trailer included, although the headset
    // receives the payload alone.
    EXPECT_EQ(agent._efFileLen(), image.size());
    // The start call does not wait for the step, so the clock is moved until the thread ends; the
    // received image may be compared only after that.
    MoveClockUntil([&] { return finished(agent.DFUEngineDownloadingEFThread()); });
    EXPECT_TRUE(agent.DFUEngineDownloadingEFThread()->isCancelled()) << "the step went as planned";
    EXPECT_EQ(function_->ReceivedImage(), PayloadOf(image));
    EXPECT_FALSE(agent._efFile()) << "the agent's copy goes with the step";

    // Started once the download thread has finished, because verify commits what the headset has
    // received by then.
    agent.StartVerifyingEF(entry_, kVendor, kProduct);
    MoveClockUntil([&] { return finished(agent.DFUEngineVerifyingEFThread()); });
    EXPECT_EQ(function_->ExternalFlash(), PayloadOf(image));
    // The lookup takes the headset's own path and returns that of the interface beneath it.
    EXPECT_EQ(agent.GetHidEfPath(entry_, kVendor, kProduct), entry_ + "/IOUSBHostInterface@1");

    function_->Script({.answer = FlashAnswer::Refuse, .on = FlashReport::Reconfigure});
    agent.StartReconfiguringEF(entry_, kVendor, kProduct);
    // Waiting for the end matters here: a thread that is still running could also report that it
    // is not cancelled, and the check below would then prove nothing.
    MoveClockUntil([&] { return finished(agent.DFUEngineReconfiguringEFThread()); });
    EXPECT_FALSE(agent.DFUEngineReconfiguringEFThread()->isCancelled()) << "a refused step does not";
}

}  // namespace
