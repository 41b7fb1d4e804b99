/*
 * Plays the host of a headset that is updated through HID reports, against a simulated headset on
 * a simulated bus. An update goes reconfigure, start, data reports, verify, finish, and the image
 * reaches the external flash with the last of them. Exchange writes a report and collects the
 * acknowledgements that are there at once. Scripts make the function answer busy, refuse, keep
 * silent or reset, and the test clock brings the answers that come later. The fixture keeps a
 * pointer to the function it gave the headset, so tests can look at its phase, image and log.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "sim/HeadsetHidFunction.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using sim::FlashAnswer;
using sim::FlashReport;
using sim::FlashScript;

// Output reports as the host puts them on the wire: report id 2, then the payload.
const Bytes kReconfigure = {
    0x02,                    // report id
    0x01, 0x01, 0x03,        // reconfigure
    0x00, 0x00, 0x00, 0x00,  // no meaning
    0x00,
};
const Bytes kStartDownload = {0x02, 0x01, 0x02, 0x00, 0, 0, 0, 0, 0};
const Bytes kVerify = {0x02, 0x01, 0x05, 0x03, 0, 0, 0, 0, 0};
// Differs from kReconfigure in a single byte, the fourth: 0 here and 3 there.
const Bytes kFinish = {0x02, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0};

// Acknowledgements: report id 2, reset indicator, status.
const Bytes kAccepted = {0x02, 0x00, 0x00};
const Bytes kBusy = {0x02, 0x00, 0x01};
// Has the same status byte as kBusy; the reset indicator before it makes the difference.
const Bytes kResetting = {0x02, 0x01, 0x01};

// A data report: id 2, {1, 3}, k (most significant byte first), k image bytes, padding to 1023.
Bytes DataReport(const Bytes& image, std::size_t k) {
    // Five header bytes and up to 1018 image bytes make 1023, which leaves one byte of padding
    // even in a full report.
    Bytes report(1 + 1023, 0);
    report[0] = 0x02;
    report[1] = 0x01;
    report[2] = 0x03;
    // For 1018 = 0x03FA this gives 03, then FA.
    report[3] = static_cast<std::uint8_t>(k >> 8);
    report[4] = static_cast<std::uint8_t>(k & 0xFF);
    // k may be larger than the image, so that a test can announce more bytes than it has; just the
    // bytes that exist are copied.
    std::copy_n(image.begin(), std::min(k, image.size()), report.begin() + 5);
    return report;
}

Bytes Image(std::size_t size) {
    // Adding i / 256 keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is
    // 1792 + 1, cut to 1. A block that is lost or put in the wrong place then changes the image.
    Bytes image(size);
    for (std::size_t i = 0; i < size; ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    return image;
}

class HeadsetHidFunctionTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        // The base class is set up first, since the bus and the headset are built on its
        // environment.
        CorvaneTest::SetUp();
        bus_ = sim::SimulatedBus::Create(1);
        headset_ = bus_->Plug(sim::HeadsetConfig{}, {2});
        function_ = std::make_shared<sim::HeadsetHidFunction>();
        headset_->SetHidFunction(function_);
    }

    // Writes a report and answers the acknowledgements it produced at once.
    std::vector<Bytes> Exchange(const Bytes& report) {
        // A failed write is recorded but doesn't stop the loop below, which then returns whatever
        // was queued.
        EXPECT_TRUE(headset_->WriteHidOutputReport(report));
        std::vector<Bytes> answers;
        // With a wait of zero the loop ends at the first empty read. An answer due later isn't
        // part of the result.
        while (auto answer = headset_->ReadHidInputReport(0s))
            answers.push_back(*answer);
        return answers;
    }

    std::shared_ptr<sim::SimulatedBus> bus_;
    std::shared_ptr<sim::SimulatedHeadset> headset_;
    std::shared_ptr<sim::HeadsetHidFunction> function_;
};

TEST_F(HeadsetHidFunctionTest, WholeUpdateWritesTheFlash) {
    // One full data report of 1018 bytes and a shorter one of 500, so the end of the image falls
    // inside a report.
    const Bytes image = Image(1018 + 500);
    const std::vector<Bytes> accepted{kAccepted};
    EXPECT_EQ(Exchange(kReconfigure), accepted);
    EXPECT_EQ(function_->CurrentPhase(), sim::HeadsetHidFunction::Phase::UpdateMode);
    EXPECT_EQ(Exchange(kStartDownload), accepted);
    EXPECT_EQ(Exchange(DataReport(image, 1018)), accepted);
    EXPECT_EQ(Exchange(DataReport(Bytes(image.begin() + 1018, image.end()), 500)), accepted);
    EXPECT_EQ(function_->ReceivedImage(), image);
    EXPECT_TRUE(function_->ExternalFlash().empty()) << "nothing is committed before finish";
    EXPECT_EQ(Exchange(kVerify), accepted);
    EXPECT_EQ(Exchange(kFinish), accepted);
    EXPECT_EQ(function_->ExternalFlash(), image);
    EXPECT_EQ(function_->CurrentPhase(), sim::HeadsetHidFunction::Phase::Idle);

    const auto log = function_->Log();
    // Reconfigure, start, two data reports, verify and finish. Entries 2 and 3 are the data
    // reports.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[2].report, FlashReport::Data);
    EXPECT_EQ(log[3].imageBytes, 500u);
}

TEST_F(HeadsetHidFunctionTest, DataTheHeadsetCannotTakeIsRefused) {
    const std::vector<Bytes> refused{{0x02, 0x00, 0x02}};
    EXPECT_EQ(Exchange(DataReport(Image(10), 10)), refused) << "no download started";
    EXPECT_EQ(Exchange(kStartDownload), std::vector<Bytes>{kAccepted});
    // The announced length alone is enough for the refusal; the image has ten bytes here as well.
    EXPECT_EQ(Exchange(DataReport(Image(10), 1019)), refused) << "more than 1018 image bytes";
    EXPECT_TRUE(function_->ReceivedImage().empty());
}

TEST_F(HeadsetHidFunctionTest, ScriptedAnswers) {
    struct Case {
        const char* name;
        FlashScript script;
        std::vector<Bytes> answers;
        // Whether the image bytes were kept. A busy chip takes them in the end, a refusing or
        // silent one doesn't.
        bool taken;
    };
    const Case cases[] = {
        {"accept", {FlashAnswer::Accept}, {kAccepted}, true},
        {"busy twice", {.answer = FlashAnswer::Busy, .busyReports = 2}, {kBusy, kBusy, kAccepted}, true},
        {"refuse", {.answer = FlashAnswer::Refuse, .status = 5}, {{0x02, 0x00, 0x05}}, false},
        {"silence", {FlashAnswer::Silence}, {}, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Takes away the script of the round before, so it can't answer in this one.
        function_->ClearScripts();
        // Starts the download again, which also empties the image that an earlier round left. It
        // comes before the script is set and so gets the normal answer.
        Exchange(kStartDownload);
        function_->Script(each.script);
        EXPECT_EQ(Exchange(DataReport(Image(4), 4)), each.answers);
        EXPECT_EQ(function_->ReceivedImage().size(), each.taken ? 4u : 0u);
    }
}

TEST_F(HeadsetHidFunctionTest, ScriptsPickTheirReportsWithSkipAndTimes) {
    // Counts start reports alone: the first is skipped, the second and third are refused, and the
    // fourth finds the script used up. The reconfigure report in between doesn't count.
    function_->Script(
        {.answer = FlashAnswer::Refuse, .on = FlashReport::StartDownload, .skip = 1, .times = 2});
    const Bytes refused{0x02, 0x00, 0x02};
    EXPECT_EQ(Exchange(kReconfigure), std::vector<Bytes>{kAccepted}) << "another report";
    EXPECT_EQ(Exchange(kStartDownload), std::vector<Bytes>{kAccepted}) << "skipped";
    EXPECT_EQ(Exchange(kStartDownload), std::vector<Bytes>{refused});
    EXPECT_EQ(Exchange(kStartDownload), std::vector<Bytes>{refused});
    EXPECT_EQ(Exchange(kStartDownload), std::vector<Bytes>{kAccepted}) << "spent";
}

TEST_F(HeadsetHidFunctionTest, BusyAnswerComesLaterOnTheClock) {
    Exchange(kStartDownload);
    function_->Script({.answer = FlashAnswer::Busy, .busyFor = 300ms});
    // The acceptance is still outstanding; it becomes due when the test clock has moved on by 300
    // ms.
    EXPECT_EQ(Exchange(DataReport(Image(4), 4)), std::vector<Bytes>{kBusy});
    EXPECT_FALSE(headset_->ReadHidInputReport(0s));
    Clock().Advance(300ms);
    // Waits for the report instead of reading once, as it need not be queued the moment Advance
    // returns. An empty read compares unequal to kAccepted and the wait goes on.
    EXPECT_TRUE(testsupport::Eventually([&] { return headset_->ReadHidInputReport(0s) == kAccepted; }));
}

// The reset acknowledgement reaches the host before the chip restarts, or the restart drops it unread.
TEST_F(HeadsetHidFunctionTest, ResetAnswersThenTheHeadsetComesBackWithItsFlash) {
    // Writes down when a device joins (+) or leaves (-) the bus. The lock lets the callbacks run
    // on a thread other than the test's.
    struct Recorder final : platform::kernel::UsbBus::Observer {
        void OnUsbDeviceAttached(const std::shared_ptr<platform::kernel::UsbBusDevice>&) override {
            Add('+');
        }
        void OnUsbDeviceDetached(const std::shared_ptr<platform::kernel::UsbBusDevice>&) override {
            Add('-');
        }
        void Add(char event) {
            std::lock_guard guard(mutex);
            events += event;
        }
        std::mutex mutex;
        std::string events;
    } recorder;
    // The bus gets a plain pointer to a local object, so RemoveObserver has to run before the test
    // returns. The checks in between are EXPECTs, as a failed ASSERT would leave early and skip
    // it.
    bus_->AddObserver(&recorder);
    std::mutex mutex;
    std::vector<Bytes> answers;
    headset_->AddHidInputObserver([&](auto report) {
        std::lock_guard guard(mutex);
        // Copies the bytes, as the report is a view that need not outlive the call.
        answers.emplace_back(report.begin(), report.end());
    });
    const std::pair<FlashAnswer, std::vector<Bytes>> cases[] = {
        {FlashAnswer::Reset, {kResetting}},
        {FlashAnswer::ResetBeforeRead, {}},
    };
    for (const auto& [answer, heard] : cases) {
        SCOPED_TRACE(static_cast<int>(answer));
        function_->Script({.answer = answer, .on = FlashReport::Reconfigure});
        // Written directly and not through Exchange, which would read the queue empty and hide
        // what the reset leaves in it.
        EXPECT_TRUE(headset_->WriteHidOutputReport(kReconfigure));
        {
            // Held just for the check and released before the next call to the headset, whose
            // observer takes the same lock.
            std::lock_guard guard(mutex);
            EXPECT_EQ(answers, heard);
            answers.clear();
        }
        EXPECT_FALSE(headset_->ReadHidInputReport(0s)) << "nothing left queued after the reset";
        {
            std::lock_guard guard(recorder.mutex);
            EXPECT_EQ(recorder.events, "-+") << "left the bus and came back";
            recorder.events.clear();
        }
        // The phase survives the restart: the report took effect although the chip reset, in one
        // case without an acknowledgement.
        EXPECT_EQ(function_->CurrentPhase(), sim::HeadsetHidFunction::Phase::UpdateMode)
            << "taken before the reset";
        EXPECT_EQ(function_->Log().back().answer, answer);
    }
    bus_->RemoveObserver(&recorder);
}

TEST_F(HeadsetHidFunctionTest, CommandsAreAnsweredFromTheTable) {
    // The key is the two bytes after the report id; the answer is given whole, with its own id at
    // the front.
    function_->SetCommandAnswer({0x10, 0x01}, {0x02, 0x10, 0x01, 0x03, 0x07});
    // Longer than the key: the zeros after the first two payload bytes don't keep the entry from
    // matching.
    Bytes command(20, 0);
    command[0] = 0x02;
    command[1] = 0x10;
    command[2] = 0x01;
    EXPECT_EQ(Exchange(command), (std::vector<Bytes>{{0x02, 0x10, 0x01, 0x03, 0x07}}));
    command[2] = 0x02;
    EXPECT_TRUE(Exchange(command).empty()) << "unknown commands get no answer";
    command[0] = 0x03;
    command[2] = 0x01;
    EXPECT_TRUE(Exchange(command).empty()) << "another report id";
    // The known and the unknown command were both recorded; the report with id 3 was not.
    EXPECT_EQ(function_->Commands().size(), 2u);
}

}  // namespace
