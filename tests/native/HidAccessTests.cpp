/*
 * Runs the HID calls (open, read, send, wait for an acknowledgement, list) against a simulated
 * headset, then against a fake USB host with hand-written paths. Time-outs and pauses run on the
 * test clock, so they pass only as a test moves it, by hand or with WhileClockRuns around a
 * blocking call. Input reports reach the connection's queue in their own time, so tests wait with
 * Eventually for a count or a state before they go on. Each fixture sets up its host or headset
 * before the first open and undoes that in reverse order.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "native/HidAccess.h"
#include "platform/kernel/UsbRegistryNames.h"
#include "platform/usb/FakeUsbHost.h"
#include "tests/native/NativeDeviceTest.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using platform::usb::HidReportType;

// HID access against a simulated headset.
class HidAccessTest : public nativetest::NativeDeviceTest {
  protected:
    // The connection is opened by the entry path of the headset just plugged, so a test that plugs
    // a second one still talks to this one. If the open fails, the assertion keeps the test body
    // from running.
    void SetUp() override {
        NativeDeviceTest::SetUp();
        headset_ = Plug(2, &function_);
        connection_ = HidOpenDeviceInterface(0x0A12, 0x0001, headset_->EntryPath());
        ASSERT_TRUE(connection_);
    }
    void TearDown() override {
        HidCloseConnection(connection_);
        NativeDeviceTest::TearDown();
    }

    // Sends input reports from the headset and waits until the reader has taken them all.
    void Send(const std::vector<Bytes>& reports) {
        // Taken before the first send, as a report may arrive while the loop still runs. The count
        // is of reports received, not of those still queued: 40 sent reports raise it by 40
        // although the queue keeps only 32.
        const auto before = connection_->ReceivedReports();
        for (const auto& report : reports)
            headset_->SendHidInputReport(report);
        ASSERT_TRUE(testsupport::Eventually(
            [&] { return connection_->ReceivedReports() == before + reports.size(); }));
    }

    // Measures on the test clock, so the work must run while something moves that clock; otherwise
    // the result is zero however long the machine takes.
    template <typename F>
    platform::Duration Timed(F work) {
        const auto started = Clock().Now();
        work();
        return Clock().Now() - started;
    }

    std::shared_ptr<sim::SimulatedHeadset> headset_;
    // Filled in by Plug together with the headset; the tests script the headset's answers to
    // commands through it.
    std::shared_ptr<sim::HeadsetHidFunction> function_;
    // The object outlives a reset of the headset: its Device() is then replaced by one for the new
    // enumeration.
    std::unique_ptr<HidConnection> connection_;
};

// Three time-outs are tried: 0 returns at once, 2000 waits that many milliseconds, -1 waits
// without limit. A result of 0 means that no report came, a positive one is the number of bytes
// read.
TEST_F(HidAccessTest, ReadWaitsAsItsTimeOutSays) {
    std::array<std::uint8_t, 8> buffer{};
    EXPECT_EQ(HidReadReport(*connection_, buffer, 0), 0) << "no wait at all";

    // Time moves only once the read waits on the clock, whenever the machine gets round to it.
    const auto started = Clock().Now();
    // The read blocks until the clock moves, and this thread is the one that moves it, so the read
    // needs a thread of its own.
    auto timed = std::async(std::launch::async, [&] { return HidReadReport(*connection_, buffer, 2000); });
    // Had the clock moved before the read began to wait, the read would count its 2000 ms from the
    // later time and still be waiting after both steps below.
    ASSERT_TRUE(testsupport::Eventually([&] { return Clock().HasWaiterUntil(started + 2000ms); }))
        << "the read waits its time-out on the clock";
    // One millisecond short of the deadline the read must still wait; the next millisecond ends
    // it. The wait_for(0ms) only looks at the future and takes no time.
    Clock().Advance(1999ms);
    EXPECT_EQ(timed.wait_for(0ms), std::future_status::timeout);
    Clock().Advance(1ms);
    EXPECT_EQ(timed.get(), 0);

    // An hour passes; the read gives the report sent after it, not the 0 of a time-out.
    auto forever = std::async(std::launch::async, [&] { return HidReadReport(*connection_, buffer, -1); });
    // It doesn't matter whether the read has begun by now: with no deadline the hour can't end it,
    // and a report that arrives first stays in the queue for it.
    Clock().Advance(1h);
    headset_->SendHidInputReport({0x02, 0x00, 0x00});
    ASSERT_EQ(forever.wait_for(testsupport::kPatience), std::future_status::ready);
    EXPECT_EQ(forever.get(), 3);
    EXPECT_EQ((Bytes{buffer[0], buffer[1], buffer[2]}), (Bytes{0x02, 0x00, 0x00}));
}

// Of 40 reports the queue drops the oldest 8 and keeps those numbered 8 to 39. The second byte
// carries the number, so both the loss and the order can be seen.
TEST_F(HidAccessTest, QueueKeepsTheNewest32AndCutsLongReports) {
    std::vector<Bytes> reports;
    for (std::uint8_t i = 0; i < 40; ++i)
        reports.push_back({0x02, i, 0xAA, 0xBB});
    Send(reports);
    EXPECT_EQ(connection_->QueuedReports(), kHidReportQueueLimit);
    std::array<std::uint8_t, 2> buffer{};
    // Starts at 40 - 32 = 8. Each four-byte report gives only its first two bytes, and the next
    // read goes on with the next report, so 32 reads empty the queue.
    for (std::uint8_t i = 8; i < 40; ++i) {
        ASSERT_EQ(HidReadReport(*connection_, buffer, 0), 2) << "cut to the buffer";
        EXPECT_EQ(buffer[1], i);
    }
    EXPECT_EQ(HidReadReport(*connection_, buffer, 0), 0) << "the rest of a cut report is gone";
}

// The id is put in front of the caller's bytes: 8 bytes go in and 9 go out, but the result counts
// the caller's 8.
TEST_F(HidAccessTest, EveryReportGoesOutWithId2AndAPauseOfASecond) {
    const Bytes command{0x01, 0x01, 0x03, 0, 0, 0, 0, 0};
    const auto sent = Timed([&] {
        // The send pauses on the test clock before it returns, so the clock has to run meanwhile
        // or the call would never end.
        EXPECT_EQ(WhileClockRuns([&] { return HidSetReport(*connection_, HidReportType::Output, command); }),
                  8);
    });
    EXPECT_GE(sent, 1000ms);
    const auto requests = headset_->Requests(sim::Operation::HidSetReport);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].dataOut, (Bytes{0x02, 0x01, 0x01, 0x03, 0, 0, 0, 0, 0}));

    headset_->InjectFault({.kind = sim::FaultKind::Stall, .on = sim::Operation::HidSetReport});
    const auto failed = Timed([&] {
        EXPECT_EQ(WhileClockRuns([&] { return HidSetReport(*connection_, HidReportType::Output, command); }),
                  -1);
    });
    EXPECT_GE(failed, 1000ms) << "the pause also follows a failure";

    // Only the bytes that went out matter here. The requests of the sends above may still be in
    // the record, so the check takes the newest.
    Bytes zeroFirst{0x00, 0x07};
    WhileClockRuns([&] { return HidWriteReport(*connection_, zeroFirst); });
    EXPECT_EQ(headset_->Requests(sim::Operation::HidSetReport).back().dataOut, (Bytes{0x02, 0x00, 0x07}))
        << "a first byte of 0 is data, not a report id";
}

TEST_F(HidAccessTest, DisconnectedConnectionFailsAtOnceAfterItsQueue) {
    // Queued before the headset goes, so that the reads at the end can show that a removal doesn't
    // empty the queue.
    Send({{0x02, 0x00, 0x00}});
    bus_->Unplug(headset_);
    // The removal is noticed in its own time; the checks below hold only once the connection knows
    // of it.
    ASSERT_TRUE(testsupport::Eventually([&] { return connection_->IsDisconnected(); }));
    // Nothing moves the clock in this test, so a send that paused for its second would not be
    // ready within the patience.
    auto sent = std::async(std::launch::async, [&] { return HidSendReport(*connection_, Bytes(8)); });
    ASSERT_EQ(sent.wait_for(testsupport::kPatience), std::future_status::ready)
        << "no pause without a device";
    EXPECT_FALSE(sent.get());
    std::array<std::uint8_t, 3> buffer{};
    // Both reads allow 2000 ms but return with the clock standing still. The first takes the
    // queued report; the second finds the queue empty and the device gone, which gives -1 and not
    // the 0 of a time-out.
    EXPECT_EQ(HidReadReport(*connection_, buffer, 2000), 3) << "what came before the removal is still there";
    EXPECT_EQ(HidReadReport(*connection_, buffer, 2000), -1);
}

// The third byte of a report is its status: 1 makes the wait read another report, 0 ends it with
// success, 2 with failure. A report without that byte, or none before the time-out, is a failure
// too.
TEST_F(HidAccessTest, AcknowledgementsAreReadUntilOneIsNotBusy) {
    struct Case {
        const char* name;
        std::vector<Bytes> answers;
        bool acknowledged;
    };
    const Case cases[] = {
        {"done", {{0x02, 0x00, 0x00}}, true},
        {"busy, busy, done", {{0x02, 0x00, 0x01}, {0x02, 0x00, 0x01}, {0x02, 0x00, 0x00}}, true},
        {"busy, then silence", {{0x02, 0x00, 0x01}}, false},
        {"refused", {{0x02, 0x00, 0x02}}, false},
        {"too short to carry a status", {{0x02, 0x00}}, false},
        {"silence", {}, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The answers are queued before the wait begins, so it needs the clock only when they run
        // out, as after a single busy.
        Send(each.answers);
        EXPECT_EQ(WhileClockRuns([&] { return HidWaitAcknowledge(*connection_); }), each.acknowledged);
        // Nothing may be left over, or it would be read as the answer of the next case. "busy,
        // busy, done" therefore takes three reads.
        EXPECT_EQ(connection_->QueuedReports(), 0u);
    }
}

TEST_F(HidAccessTest, CommandThatResetsTheHeadsetGoesOnWithTheNewEnumeration) {
    const Bytes reconfigure{0x01, 0x01, 0x03, 0, 0, 0, 0, 0};
    const Bytes startDownload{0x01, 0x02, 0x00, 0, 0, 0, 0, 0};
    // Only the reconfigure command is scripted to reset, so the download command sent later meets
    // a headset that stays on the bus.
    function_->Script({.answer = sim::FlashAnswer::Reset, .on = sim::FlashReport::Reconfigure});
    // Kept across the reset, so that the old device can be compared with the new one and asked
    // whether it was closed.
    const auto before = connection_->Device();
    const auto entry = headset_->EntryPath();
    const auto took = Timed([&] {
        EXPECT_TRUE(WhileClockRuns(
            [&] { return HidSendCommandWaitAcknowledge(*connection_, reconfigure, entry, 0x0A12, 0x0001); }));
    });
    EXPECT_GE(took, 1500ms) << "the report's pause and half a second before reopening";
    const auto after = connection_->Device();
    ASSERT_TRUE(after);
    EXPECT_NE(after->Interface(), before->Interface()) << "the headset's new enumeration";
    EXPECT_TRUE(after->IsAttached());
    EXPECT_FALSE(before->IsOpen()) << "the old connection is closed, not left behind";
    // The same connection object and the same entry path serve for the next command, with no new
    // open by the caller.
    EXPECT_TRUE(WhileClockRuns(
        [&] { return HidSendCommandWaitAcknowledge(*connection_, startDownload, entry, 0x0A12, 0x0001); }));
    EXPECT_EQ(function_->CurrentPhase(), sim::HeadsetHidFunction::Phase::Downloading);
}

// The headset leaves the bus as its report comes in and is back `away` later; its acknowledgement is read
// after the report's pause of a second, or was dropped unread by the reset, which leaves the departure
// alone to tell of it. It is waited for up to 16 s from then, and no longer. A headset that stays and
// answers nothing is no reset: the command fails after its read's 2 s.
TEST_F(HidAccessTest, AResetHeadsetIsWaitedForUntilItIsBackAndNoLonger) {
    struct Case {
        const char* name;
        sim::FlashAnswer answer;
        // How long the headset stays off the bus; zero brings it back at once.
        platform::Duration away;
        bool back;
        platform::Duration least;
        platform::Duration most;
    };
    // The bounds add up from the waits: a pause of 1 s and half a second before reopening give 1.5
    // s for a headset back at once. One away for 2.5 s is reopened when it returns, as those 1.5 s
    // have passed by then. Giving up takes 1 s + 16 s = 17 s, and silence 1 s + 2 s = 3 s.
    const Case cases[] = {
        {"acknowledged, back after 2.5 s", sim::FlashAnswer::Reset, 2500ms, true, 2500ms, 2800ms},
        {"acknowledged, back after 30 s", sim::FlashAnswer::Reset, 30s, false, 17s, 17100ms},
        {"acknowledgement dropped, back at once",
         sim::FlashAnswer::ResetBeforeRead,
         {},
         true,
         1500ms,
         1600ms},
        {"acknowledgement dropped, back after 2.5 s", sim::FlashAnswer::ResetBeforeRead, 2500ms, true, 2500ms,
         2800ms},
        {"acknowledgement dropped, back after 30 s", sim::FlashAnswer::ResetBeforeRead, 30s, false, 17s,
         17100ms},
        {"silent, never away", sim::FlashAnswer::Silence, {}, false, 3s, 3100ms},
    };
    const Bytes reconfigure{0x01, 0x01, 0x03, 0, 0, 0, 0, 0};
    const auto entry = headset_->EntryPath();
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // With the other latencies at zero, the measured time holds only the absence and the waits
        // of the call itself.
        auto latencies = sim::Latencies::Zero();
        latencies.reEnumeration = each.away;
        headset_->SetLatencies(latencies);
        // The connection and headset are shared by the cases, so the script of the case before is
        // removed first.
        function_->ClearScripts();
        function_->Script({.answer = each.answer, .on = sim::FlashReport::Reconfigure});
        const auto before = connection_->Device();
        // Timed on the thread that sends, from the moment it begins.
        platform::Duration took{};
        const bool reopened = WhileClockRuns(
            [&] {
                const auto started = Clock().Now();
                const bool result =
                    HidSendCommandWaitAcknowledge(*connection_, reconfigure, entry, 0x0A12, 0x0001);
                took = Clock().Now() - started;
                return result;
            },
            50ms);
        EXPECT_EQ(reopened, each.back);
        EXPECT_GE(took, each.least);
        EXPECT_LE(took, each.most);
        if (each.back) {
            ASSERT_TRUE(connection_->Device());
            EXPECT_NE(connection_->Device()->Interface(), before->Interface()) << "the new enumeration";
            EXPECT_TRUE(connection_->Device()->IsAttached());
            EXPECT_FALSE(before->IsOpen()) << "the old connection is closed, not left behind";
        } else if (each.answer == sim::FlashAnswer::Silence) {
            EXPECT_EQ(connection_->Device(), before) << "nothing reopened";
        }
        // The headset back (the cases that gave up on it come back later) with its HID interface open.
        MoveClockUntil([&] { return headset_->IsPlugged(); }, 50ms);
        // A reopened or silent case leaves a working connection, which the next case uses. After a
        // case that gave up, a new one is opened here, once the headset is plugged again.
        if (!connection_->Device() || !connection_->Device()->IsAttached()) {
            HidCloseConnection(connection_);
            connection_ = HidOpenDeviceInterface(0x0A12, 0x0001, entry);
            ASSERT_TRUE(connection_);
        }
    }
}

TEST_F(HidAccessTest, ListingGivesEachInterfaceWithItsProperties) {
    auto other = Plug(3);
    // A product of 0 matches any product, and further down a vendor of 0 any vendor, so both calls
    // find the two headsets.
    auto entries = HidListDevices(0x0A12, 0);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, platform::kernel::UsbInterfaceEntryPath(headset_->EntryPath(), 1));
    EXPECT_EQ(entries[1].path, platform::kernel::UsbInterfaceEntryPath(other->EntryPath(), 1));
    EXPECT_EQ(entries[0].productId, 0x0001);
    EXPECT_EQ(entries[0].manufacturer, L"ZyrCorp");
    EXPECT_EQ(entries[0].product, L"Zyr Headset");
    EXPECT_EQ(entries[0].serialNumber, L"000000000001");
    EXPECT_EQ(entries[0].releaseNumber, 0x0100);
    EXPECT_EQ(entries[0].primaryUsagePage, 0xFF00);
    // Stays at -1 although the path above names interface 1.
    EXPECT_EQ(entries[0].interfaceNumber, -1);
    EXPECT_TRUE(HidListDevices(0x0A12, 0x0002).empty());
    EXPECT_EQ(HidListDevices(0, 0).size(), 2u);

    // Both headsets have the same vendor and product, so only the entry path tells them apart. A
    // path that belongs to neither finds nothing.
    EXPECT_EQ(HidFindExternalFlashPath(0x0A12, 0x0001, other->EntryPath()), entries[1].path);
    EXPECT_FALSE(HidFindExternalFlashPath(0x0A12, 0x0001, "IOService:/UsbBus@1/Zyr Headset@1"));
}

// Four characters hold three of the text and the terminator, so "ZyrCorp" comes back as "Zyr". A
// cut text is still a success, and so is a buffer with no room at all.
TEST_F(HidAccessTest, TextsAreCutToTheBuffer) {
    std::array<wchar_t, 4> small{};
    EXPECT_EQ(HidGetManufacturerText(*connection_, small), 0);
    EXPECT_EQ(std::wstring(small.data()), L"Zyr");
    std::array<wchar_t, 64> large{};
    EXPECT_EQ(HidGetProductText(*connection_, large), 0);
    EXPECT_EQ(std::wstring(large.data()), L"Zyr Headset");
    EXPECT_EQ(HidGetSerialNumberText(*connection_, std::span<wchar_t>()), 0);
    EXPECT_FALSE(HidLastError(*connection_));
}

TEST_F(HidAccessTest, SecondOpenOfASeizedInterfaceFails) {
    // The fixture's connection still holds the interface here; once it is closed, the same open
    // succeeds.
    EXPECT_FALSE(HidOpenDeviceInterface(0x0A12, 0x0001, headset_->EntryPath()));
    HidCloseConnection(connection_);
    connection_ = HidOpenDeviceInterface(0x0A12, 0x0001, headset_->EntryPath());
    EXPECT_TRUE(connection_);
}

// Choosing a headset's interface among neighbours, on a fake host with made-up paths.
TEST(HidInterfaceChoiceTest, PathSegmentsCompareWhole) {
    const std::string entry = "IOService:/UsbBus@1/Zyr Headset@1100000";
    struct Case {
        std::string path;
        bool chosen;
    };
    // A bare prefix check would wrongly take the neighbour, as 11000000 begins with 1100000, and
    // interface @10, which begins with @1. A node deeper below interface 1 still belongs to it.
    const Case cases[] = {
        {entry + "/IOUSBHostInterface@1", true},
        {entry + "/IOUSBHostInterface@1/IOUSBHostHIDDevice@1100000,1", true},
        {entry + "/IOUSBHostInterface@10", false},  // interface 16
        {entry + "0/IOUSBHostInterface@1", false},  // a neighbour whose path begins like this one's
        {entry + "/IOUSBHostInterface@0", false},
        {"IOService:/UsbBus@1/Zyr Headset@11000000/IOUSBHostInterface@1", false},
        {"", false},
    };
    for (const auto& each : cases)
        EXPECT_EQ(IsHidInterfaceOf(each.path, entry), each.chosen) << each.path;
    // Joined to an empty entry, this path would fit the pattern exactly, so the empty entry has to
    // be turned down by itself.
    EXPECT_FALSE(IsHidInterfaceOf("/IOUSBHostInterface@1", ""));
}

// Puts a fake host in place of the process-wide USB host, so that a test can attach interfaces
// under any path it likes.
class HidInterfaceOpenTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        host_ = std::make_shared<platform::usb::FakeUsbHost>();
        platform::usb::SetUsbHost(host_);
    }
    void TearDown() override {
        // Runs while the fake host is still set; a connection local to a test is already gone by
        // then.
        HidAccessExit();
        platform::usb::SetUsbHost(nullptr);
        CorvaneTest::TearDown();
    }
    // The vendor is the same for each interface, so only the path and the product tell them apart.
    void Add(const std::string& path, std::uint64_t product = 0x0001) {
        host_->AttachHid(path, {{"VendorID", 0x0A12u}, {"ProductID", product}, {"MaxInputReportSize", 64u}});
    }
    std::shared_ptr<platform::usb::FakeUsbHost> host_;
};

TEST_F(HidInterfaceOpenTest, OpensTheHeadsetsOwnInterfaceAndNoNeighbour) {
    const std::string entry = "IOService:/UsbBus@1/Zyr Headset@1100000";
    // Each of these three is wrong in one way: another headset, another interface, another
    // product. The open must fail until the right one is added.
    Add("IOService:/UsbBus@1/Zyr Headset@11000000/IOUSBHostInterface@1");
    Add(entry + "/IOUSBHostInterface@10");
    Add(entry + "/IOUSBHostInterface@1", 0x0002);  // another product: not listed
    EXPECT_FALSE(HidOpenDeviceInterface(0x0A12, 0x0001, entry));
    Add(entry + "/IOUSBHostInterface@1");
    auto connection = HidOpenDeviceInterface(0x0A12, 0x0001, entry);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->Device()->Path(), entry + "/IOUSBHostInterface@1");
    // The path alone doesn't settle it, as the interface with product 0x0002 was attached under
    // the same one.
    EXPECT_EQ(connection->Device()->NumberProperty("ProductID"), 0x0001u);
}

TEST_F(HidInterfaceOpenTest, MissingTextsAndFeatureReports) {
    Add("hid");
    auto connection = HidOpenByPath("hid");
    ASSERT_TRUE(connection);
    std::array<wchar_t, 8> text{};
    // Add gives the interface no manufacturer, and a missing text is a failure, unlike one that is
    // merely cut.
    EXPECT_EQ(HidGetManufacturerText(*connection, text), -1);
    auto transport = host_->TransportOf(*host_->HidInterfaces()[0]);
    transport->SetGetReport(3, {0x03, 0x10, 0x20, 0x30});
    // The first byte names the report to ask for and is then overwritten by the answer. Four bytes
    // are on offer and the buffer holds three, so the last is cut and the result is 3.
    std::array<std::uint8_t, 3> feature{0x03};
    EXPECT_EQ(HidGetFeatureReport(*connection, feature), 3);
    EXPECT_EQ(feature, (std::array<std::uint8_t, 3>{0x03, 0x10, 0x20}));
    // No answer was set for report 4, so asking for it fails.
    feature[0] = 0x04;
    EXPECT_EQ(HidGetFeatureReport(*connection, feature), -1);
    EXPECT_FALSE(HidOpenByPath("elsewhere"));
}

TEST(ImageWordBytesTest, HighByteFirstWithTheLowOnePending) {
    std::istringstream text("@0 1234\n@1 ABCD\n@2 00FF\n");
    ImageWordFile file(text);
    std::array<std::uint8_t, 3> first{};
    // Three bytes take all of 1234 and half of ABCD. The other half, CD, waits in pending and
    // comes first in the next read, followed by 00 and FF.
    EXPECT_EQ(ReadImageWordBytes(file, first), 3u);
    EXPECT_EQ(first, (std::array<std::uint8_t, 3>{0x12, 0x34, 0xAB}));
    EXPECT_EQ(file.pending, 0xCD);
    std::array<std::uint8_t, 8> rest{};
    EXPECT_EQ(ReadImageWordBytes(file, rest), 3u) << "stops at the end of the file";
    EXPECT_EQ(rest[0], 0xCD);
    EXPECT_EQ(rest[1], 0x00);
    EXPECT_EQ(rest[2], 0xFF);
    EXPECT_EQ(ReadImageWordBytes(file, std::span<std::uint8_t>()), 0u);

    // The good line after the broken one isn't reached: only the two bytes of 1234 are counted.
    std::istringstream broken("@0 1234\nnot a line\n@2 5678\n");
    ImageWordFile other(broken);
    EXPECT_EQ(ReadImageWordBytes(other, rest), 2u) << "stops at a line it cannot read";
}

}  // namespace
