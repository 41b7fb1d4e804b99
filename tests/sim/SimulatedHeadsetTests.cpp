#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "platform/kernel/UsbDescriptors.h"
#include "sim/HeadsetSession.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace platform::kernel;
using namespace std::chrono_literals;
using sim::Operation;

class Recorder final : public UsbBus::Observer {
  public:
    void OnUsbDeviceAttached(const std::shared_ptr<UsbBusDevice>& device) override {
        const bool plugged = watched && watched->IsPlugged();
        std::lock_guard guard(mutex);
        events.emplace_back('+', device);
        pluggedWhileTold = pluggedWhileTold || plugged;
    }
    void OnUsbDeviceDetached(const std::shared_ptr<UsbBusDevice>& device) override {
        std::lock_guard guard(mutex);
        events.emplace_back('-', device);
    }
    std::mutex mutex;
    std::vector<std::pair<char, std::shared_ptr<UsbBusDevice>>> events;
    std::shared_ptr<sim::SimulatedHeadset> watched;
    bool pluggedWhileTold = false;  // the watched headset said it was back before an observer knew
};

class SimulatedHeadsetTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        bus_ = sim::SimulatedBus::Create(2);
    }
    void TearDown() override {
        bus_->RemoveObserver(&recorder_);
        CorvaneTest::TearDown();
    }

    std::shared_ptr<UsbBusDevice> DeviceOf(const sim::SimulatedHeadset& headset) const {
        for (const auto& device : bus_->Devices())
            if (bus_->HeadsetOf(*device).get() == &headset) return device;
        return nullptr;
    }

    static UsbTransferResult Control(UsbBusDevice& device, StandardUSB::DeviceRequest setup,
                                     std::vector<std::uint8_t>& data) {
        data.resize(std::max<std::size_t>(data.size(), setup.wLength));
        return device.ControlTransfer(setup, data, 1s);
    }

    // A configured headset with its HCI interface claimed from btusb, as the driver host holds it.
    std::shared_ptr<UsbBusDevice> ClaimedHci(const sim::SimulatedHeadset& headset) const {
        auto device = DeviceOf(headset);
        EXPECT_EQ(device->SetConfiguration(1, 1s), UsbTransferStatus::Completed);
        EXPECT_EQ(device->ClaimInterface(0), UsbTransferStatus::Completed);
        return device;
    }

    static UsbTransferStatus SendHci(UsbBusDevice& device, std::vector<std::uint8_t> command) {
        return device
            .ControlTransfer({0x21, 0, 0, 0, static_cast<std::uint16_t>(command.size())}, command, 1s)
            .status;
    }

    std::shared_ptr<sim::SimulatedBus> bus_;
    Recorder recorder_;
};

TEST_F(SimulatedHeadsetTest, RunTimeDescriptorsOfferHciHidAndDfuRunTime) {
    auto headset = bus_->Plug();
    auto device = DeviceOf(*headset);
    ASSERT_TRUE(device);
    const auto descriptor = device->DeviceDescriptor();
    const std::vector<std::uint8_t> kDevice = {
        18,   1,        // length, device
        0x00, 0x02,     // USB 2.0
        0,    0,    0,  // class per interface
        64,             // max packet size 0
        0x12, 0x0A,     // vendor 0x0A12
        0x01, 0x00,     // product 0x0001
        0x00, 0x01,     // release 1.00
        1,    2,    3,  // manufacturer, product, serial number strings
        1,              // one configuration
    };
    EXPECT_EQ(descriptor, kDevice);

    const std::vector<std::uint8_t> kConfiguration = {
        9, 2,    89,   0,    3,    1,    0,    0x80, 50,    // configuration: 89 bytes, 3 interfaces
        9, 4,    0,    0,    3,    0xE0, 1,    1,    0,     // interface 0: Bluetooth HCI, 3 endpoints
        7, 5,    0x81, 3,    16,   0,    1,                 // interrupt in, 16 bytes
        7, 5,    0x82, 2,    64,   0,    0,                 // bulk in
        7, 5,    0x02, 2,    64,   0,    0,                 // bulk out
        9, 4,    1,    0,    2,    3,    0,    0,    0,     // interface 1: HID, 2 endpoints
        9, 0x21, 0x11, 0x01, 0,    1,    0x22, 30,   0,     // HID descriptor: report descriptor of 30 bytes
        7, 5,    0x83, 3,    64,   0,    1,                 // interrupt in
        7, 5,    0x04, 3,    64,   0,    1,                 // interrupt out
        9, 4,    2,    0,    0,    0xFE, 1,    1,    0,     // interface 2: DFU run-time
        9, 0x21, 0x01, 0x88, 0x13, 0xFF, 0x03, 0x10, 0x01,  // DFU: download, detach 5000 ms, 1023, 1.1
    };
    EXPECT_EQ(device->ConfigurationDescriptor(0), kConfiguration);
    EXPECT_TRUE(StandardUSB::IsWellFormedConfiguration(kConfiguration.data(), kConfiguration.size()));

    std::vector<std::uint8_t> text;
    ASSERT_EQ(Control(*device, {0x80, 6, 0x0302, 0x0409, 255}, text).status, UsbTransferStatus::Completed);
    EXPECT_EQ(StringDescriptorText(text.data(), text.size()), "Zyr Headset");
}

// A plain BlueCore adapter as a public dump of one shows it: HCI, SCO and a DFU interface of DFU 1.0's
// numbering, no HID.
TEST_F(SimulatedHeadsetTest, PlainAdapterShowsHciScoAndABlueCoreDfuInterface) {
    auto adapter = bus_->Plug(sim::HeadsetConfig::PlainAdapter());
    auto device = DeviceOf(*adapter);
    ASSERT_TRUE(device);
    const std::vector<std::uint8_t> kConfiguration = {
        9, 2,    78,   0,    3,    1,    0,    0x80, 50,  // configuration: 78 bytes, 3 interfaces
        9, 4,    0,    0,    3,    0xE0, 1,    1,    0,   // interface 0: Bluetooth HCI, 3 endpoints
        7, 5,    0x81, 3,    16,   0,    1,               // interrupt in, 16 bytes
        7, 5,    0x82, 2,    64,   0,    0,               // bulk in
        7, 5,    0x02, 2,    64,   0,    0,               // bulk out
        9, 4,    1,    0,    2,    0xE0, 1,    1,    0,   // interface 1: SCO, 2 endpoints
        7, 5,    0x83, 1,    0,    0,    1,               // isochronous in, no bandwidth
        7, 5,    0x03, 1,    0,    0,    1,               // isochronous out, no bandwidth
        9, 4,    2,    0,    0,    0xFE, 1,    0,    0,   // interface 2: DFU run-time, protocol 0
        7, 0x21, 0x07, 0x88, 0x13, 0xFF, 0x03,            // DFU: download, upload, tolerant; 5000 ms; 1023
    };
    EXPECT_EQ(device->ConfigurationDescriptor(0), kConfiguration);
    EXPECT_TRUE(StandardUSB::IsWellFormedConfiguration(kConfiguration.data(), kConfiguration.size()));
    EXPECT_EQ(adapter->ProductId(), 0x0001);
    EXPECT_FALSE(adapter->HidInterface());
    // btusb holds the SCO interface too.
    EXPECT_EQ(device->SetConfiguration(1, 1s), UsbTransferStatus::Completed);
    EXPECT_EQ(device->Transfer(0x83, {}, 10ms).status, UsbTransferStatus::Error);
}

TEST_F(SimulatedHeadsetTest, DfuModeShowsTheDfuInterfaceAloneUnderItsOwnProductId) {
    sim::HeadsetConfig config;
    config.mode = sim::HeadsetMode::Dfu;
    auto headset = bus_->Plug(config);
    const auto layout = headset->Layout();
    EXPECT_EQ(layout.productId, 0xFFFF);
    EXPECT_EQ(layout.product, "Zyr Headset DFU");
    ASSERT_EQ(layout.interfaces.size(), 1u);
    EXPECT_EQ(layout.interfaces[0].interfaceClass, 0xFE);
    EXPECT_EQ(layout.interfaces[0].subClass, 1);
    EXPECT_EQ(layout.interfaces[0].protocol, 2);
    EXPECT_FALSE(headset->HidInterface());
}

TEST_F(SimulatedHeadsetTest, HeadsetsOnOnePortEachHaveTheirOwnLocationAndPath) {
    auto first = bus_->Plug();
    auto second = bus_->Plug(sim::HeadsetConfig{}, {3, 1});
    EXPECT_EQ(first->Ports(), (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(first->LocationId(), 0x02100000u);
    EXPECT_EQ(second->LocationId(), 0x02310000u);
    EXPECT_EQ(second->PortPath(), "2-3.1");
    EXPECT_EQ(first->EntryPath(), "IOService:/UsbBus@2/Zyr Headset@2100000");
    EXPECT_EQ(second->EntryPath(), "IOService:/UsbBus@2/Zyr Headset@2310000");
    auto hid = second->HidInterface();
    ASSERT_TRUE(hid);
    EXPECT_EQ(hid->path, second->EntryPath() + "/IOUSBHostInterface@1");
    EXPECT_EQ(hid->locationId, 0x02310000u);
}

TEST_F(SimulatedHeadsetTest, ObserversHearOfArrivalsResetsAndDepartures) {
    auto present = bus_->Plug();
    const auto initial = bus_->AddObserver(&recorder_);
    ASSERT_EQ(initial.size(), 1u);
    auto before = initial[0];

    // A reset leaves the bus and comes back as a new enumeration; the old one is dead.
    EXPECT_EQ(before->Reset(), UsbTransferStatus::Completed);
    ASSERT_EQ(recorder_.events.size(), 2u);
    EXPECT_EQ(recorder_.events[0], std::make_pair('-', before));
    EXPECT_EQ(recorder_.events[1].first, '+');
    auto after = recorder_.events[1].second;
    EXPECT_NE(after, before);
    EXPECT_FALSE(before->IsAttached());
    std::vector<std::uint8_t> data;
    EXPECT_EQ(Control(*before, {0x80, 6, 0x0100, 0, 18}, data).status, UsbTransferStatus::Disconnected);
    EXPECT_EQ(Control(*after, {0x80, 6, 0x0100, 0, 18}, data).status, UsbTransferStatus::Completed);

    bus_->Unplug(present);
    ASSERT_EQ(recorder_.events.size(), 3u);
    EXPECT_EQ(recorder_.events[2], std::make_pair('-', after));
    EXPECT_FALSE(present->IsPlugged());
    EXPECT_TRUE(present->EntryPath().empty());
}

TEST_F(SimulatedHeadsetTest, ResetAfterDetachComesBackInDfuModeAsAnotherDevice) {
    auto headset = bus_->Plug();
    bus_->AddObserver(&recorder_);
    auto device = DeviceOf(*headset);
    std::vector<std::uint8_t> none;
    EXPECT_EQ(Control(*device, {0x21, sim::DFU_DETACH, 1000, 2, 0}, none).status,
              UsbTransferStatus::Completed);
    EXPECT_EQ(device->Reset(), UsbTransferStatus::Disconnected);
    EXPECT_EQ(headset->Mode(), sim::HeadsetMode::Dfu);
    auto dfu = DeviceOf(*headset);
    ASSERT_TRUE(dfu);
    EXPECT_EQ(dfu->DeviceDescriptor()[10], 0xFF) << "product id 0xFFFF";
    const auto session = std::dynamic_pointer_cast<sim::HeadsetSession>(dfu);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->SystemName(), "Zyr Headset DFU");
}

TEST_F(SimulatedHeadsetTest, ReturnAfterResetWaitsForTheReEnumerationTime) {
    sim::HeadsetConfig config;
    config.latencies.reEnumeration = 500ms;
    auto headset = bus_->Plug(config);
    recorder_.watched = headset;
    bus_->AddObserver(&recorder_);
    DeviceOf(*headset)->Reset();
    EXPECT_FALSE(headset->IsPlugged());
    Clock().Advance(499ms);
    EXPECT_FALSE(headset->IsPlugged());
    Clock().Advance(1ms);
    ASSERT_TRUE(testsupport::Eventually([&] { return headset->IsPlugged(); }));
    // Plugged means announced: whoever sees it back finds every observer told.
    std::lock_guard guard(recorder_.mutex);
    EXPECT_EQ(recorder_.events.size(), 2u);
    EXPECT_FALSE(recorder_.pluggedWhileTold);
    EXPECT_EQ(headset->DeviceWaits(), 500ms) << "its absence is a wait of the headset's";
}

TEST_F(SimulatedHeadsetTest, LongEventIsReadInPiecesAndNothingWaitsForEver) {
    auto headset = bus_->Plug();
    headset->SetPsKey(0x0100, std::vector<std::uint16_t>(100, 0x5A5A));
    auto device = ClaimedHci(*headset);
    // PS read of 100 words: the answer is 3 + 216 bytes.
    std::vector<std::uint8_t> command(4 + 216, 0);
    const std::uint8_t header[] = {0x00, 0xFC, 217, 0xC2, 0,    0,    108, 0, 1, 0,
                                   0x03, 0x70, 0,   0,    0x00, 0x01, 100, 0, 1, 0};
    std::copy(std::begin(header), std::end(header), command.begin());
    ASSERT_EQ(SendHci(*device, command), UsbTransferStatus::Completed);
    std::vector<std::uint8_t> buffer(128);
    auto first = device->Transfer(0x81, buffer, 1s);
    ASSERT_EQ(first.status, UsbTransferStatus::Completed);
    EXPECT_EQ(first.length, 128u);
    EXPECT_EQ(buffer[1], 217);
    // The rest in packets of 16 bytes, up to the short one that ends the event.
    auto second = device->Transfer(0x81, buffer, 1s);
    EXPECT_EQ(second.length, 2u + 217u - 128u);

    // Nothing more: a zero time-out answers at once, a real one after the time-out.
    EXPECT_EQ(device->Transfer(0x81, buffer, 0s).status, UsbTransferStatus::Timeout);
    auto waiting = std::async(std::launch::async, [&] { return device->Transfer(0x81, buffer, 2s).status; });
    while (waiting.wait_for(200us) != std::future_status::ready)
        Clock().Advance(10ms);
    EXPECT_EQ(waiting.get(), UsbTransferStatus::Timeout);
}

// usbfs's rule: a request to an interface that a system driver holds fails until the host claims
// it (detaching that driver); a free interface is claimed by its first request; a release hands an
// interface back to its driver.
TEST_F(SimulatedHeadsetTest, InterfacesOfSystemDriversServeOnlyTheHostThatClaimedThem) {
    auto headset = bus_->Plug();
    auto device = DeviceOf(*headset);
    ASSERT_EQ(device->SetConfiguration(1, 1s), UsbTransferStatus::Completed);
    const std::vector<std::uint8_t> kHciReset = {0x03, 0x0C, 0x00};
    std::vector<std::uint8_t> buffer(16);

    EXPECT_EQ(SendHci(*device, kHciReset), UsbTransferStatus::Error) << "btusb holds the HCI interface";
    EXPECT_EQ(device->Transfer(0x81, buffer, 0s).status, UsbTransferStatus::Error);
    EXPECT_EQ(headset->CountRequests(Operation::HciCommand), 0u) << "refused before the bus";
    std::vector<std::uint8_t> status(6);
    EXPECT_EQ(Control(*device, {0xA1, sim::DFU_GETSTATUS, 0, 2, 6}, status).status,
              UsbTransferStatus::Completed);
    EXPECT_EQ(headset->ClaimedInterfaces(), (std::set<std::uint8_t>{2})) << "no driver: claimed on first use";

    ASSERT_EQ(device->ClaimInterface(0), UsbTransferStatus::Completed);
    EXPECT_EQ(SendHci(*device, kHciReset), UsbTransferStatus::Completed);
    EXPECT_EQ(device->Transfer(0x81, buffer, 1s).length, 6u) << "Command Complete";
    ASSERT_EQ(device->ReleaseInterface(0), UsbTransferStatus::Completed);
    EXPECT_EQ(SendHci(*device, kHciReset), UsbTransferStatus::Error) << "back with btusb";

    // The HID driver's own requests (hidraw) go through until a host takes the interface from it.
    auto session = std::dynamic_pointer_cast<sim::HeadsetSession>(device);
    ASSERT_TRUE(session);
    std::vector<std::uint8_t> report = {0x02, 0, 0, 0, 0, 0, 0, 0, 0};
    const StandardUSB::DeviceRequest setReport{0x21, 0x09, 0x0202, 1, 9};
    EXPECT_EQ(session->SystemDriverControlTransfer(setReport, report, 1s).status,
              UsbTransferStatus::Completed);
    EXPECT_EQ(Control(*device, setReport, report).status, UsbTransferStatus::Error);
    ASSERT_EQ(device->ClaimInterface(1), UsbTransferStatus::Completed);
    EXPECT_EQ(session->SystemDriverControlTransfer(setReport, report, 1s).status, UsbTransferStatus::Error);
}

// The event endpoint sends its events in packets of 16 bytes: an event whose length is a multiple of
// that ends on a full packet, and the read goes on into the next one.
TEST_F(SimulatedHeadsetTest, OneReadMayHoldTheEndOfOneEventAndTheNextEvent) {
    auto headset = bus_->Plug();
    auto device = ClaimedHci(*headset);
    std::vector<std::uint8_t> sixteen = {0x13, 14, 1, 0x01, 0x00, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    headset->SendHciEvent(sixteen);
    ASSERT_EQ(SendHci(*device, {0x03, 0x0C, 0x00}), UsbTransferStatus::Completed);
    std::vector<std::uint8_t> buffer(128);
    const auto read = device->Transfer(0x81, buffer, 1s);
    ASSERT_EQ(read.status, UsbTransferStatus::Completed);
    ASSERT_EQ(read.length, 16u + 6u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 16), sixteen);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 16, buffer.begin() + 22),
              (std::vector<std::uint8_t>{0x0E, 4, 1, 0x03, 0x0C, 0x00}));

    // A buffer shorter than a packet cannot take it.
    headset->SendHciEvent(sixteen);
    std::vector<std::uint8_t> small(8);
    EXPECT_EQ(device->Transfer(0x81, small, 1s).status, UsbTransferStatus::Overflow);
}

TEST_F(SimulatedHeadsetTest, DeviceWaitsCountEachPollTimeoutOnce) {
    sim::HeadsetConfig config;
    config.mode = sim::HeadsetMode::Dfu;
    config.latencies.blockProgramming = 4ms;
    auto headset = bus_->Plug(config);
    auto device = DeviceOf(*headset);
    std::vector<std::uint8_t> block(64, 7);
    std::vector<std::uint8_t> status(6);
    Control(*device, {0x21, sim::DFU_DNLOAD, 0, 0, 64}, block);
    Control(*device, {0xA1, sim::DFU_GETSTATUS, 0, 0, 6}, status);  // asks for 4 ms
    EXPECT_EQ(status[4], sim::dfuDNBUSY);
    Clock().Advance(1ms);
    Control(*device, {0xA1, sim::DFU_GETSTATUS, 0, 0, 6}, status);  // early: the same wait, not a new one
    EXPECT_EQ(status[1], 3);
    Clock().Advance(3ms);
    Control(*device, {0xA1, sim::DFU_GETSTATUS, 0, 0, 6}, status);
    EXPECT_EQ(status[4], sim::dfuDNLOAD_IDLE);
    EXPECT_EQ(headset->DeviceWaits(), 4ms);
    EXPECT_EQ(headset->SleptDeviceWaits(), 4ms) << "the host sleeps a poll time-out: it counts as asked";
    const auto early = headset->Requests(Operation::DfuGetStatus);
    ASSERT_EQ(early.size(), 3u);
    EXPECT_EQ((std::vector<bool>{early[0].early, early[1].early, early[2].early}),
              (std::vector<bool>{false, true, false}));
    headset->ClearDeviceWaits();
    EXPECT_EQ(headset->DeviceWaits(), 0ms);
}

// Each of the headset's own waits ends late here (the clock moves past it), as a busy machine wakes
// it late: the device waits stay what the latencies asked, the slept ones grow by the lateness.
TEST_F(SimulatedHeadsetTest, DeviceWaitsSumWhatWasAskedHoweverLateTheSleepsEnd) {
    sim::HeadsetConfig config;
    config.latencies.reEnumeration = 500ms;
    auto headset = bus_->Plug(config);
    auto device = ClaimedHci(*headset);
    auto lateBy = [&](platform::Duration asked, platform::Duration late, auto operation) {
        const auto deadline = Clock().Now() + asked;
        auto waiting = std::async(std::launch::async, operation);
        EXPECT_TRUE(testsupport::Eventually([&] { return Clock().HasWaiterUntil(deadline); }));
        Clock().Advance(asked + late);
        return waiting.get();
    };

    sim::Latencies control;
    control.control = 1ms;
    headset->SetLatencies(control);
    std::vector<std::uint8_t> descriptor(18);
    EXPECT_EQ(lateBy(1ms, 2ms,
                     [&] {
                         return Control(*device, {0x80, 6, 0x0100, 0, 18}, descriptor);
                     })
                  .status,
              UsbTransferStatus::Completed);
    EXPECT_EQ(headset->DeviceWaits(), 1ms);
    EXPECT_EQ(headset->SleptDeviceWaits(), 3ms);

    sim::Latencies answer;
    answer.hciAnswer = 2ms;
    answer.reEnumeration = 500ms;
    headset->SetLatencies(answer);
    ASSERT_EQ(SendHci(*device, {0x03, 0x0C, 0x00}), UsbTransferStatus::Completed);
    std::vector<std::uint8_t> buffer(16);
    EXPECT_EQ(lateBy(2ms, 5ms, [&] { return device->Transfer(0x81, buffer, 1s); }).length, 6u);
    EXPECT_EQ(headset->DeviceWaits(), 3ms);
    EXPECT_EQ(headset->SleptDeviceWaits(), 10ms);

    device->Reset();
    ASSERT_FALSE(headset->IsPlugged());
    Clock().Advance(800ms);
    ASSERT_TRUE(testsupport::Eventually([&] { return headset->IsPlugged(); }));
    EXPECT_EQ(headset->DeviceWaits(), 503ms);
    EXPECT_EQ(headset->SleptDeviceWaits(), 810ms);

    headset->ClearDeviceWaits();
    EXPECT_EQ(headset->DeviceWaits(), 0ms);
    EXPECT_EQ(headset->SleptDeviceWaits(), 0ms);
}

// The host's settle time after the reset it sent is its own wait: an absence within it is counted
// there, and the headset counts only what lasts beyond it, as asked and as slept.
TEST_F(SimulatedHeadsetTest, AnAbsenceIsCountedOnlyBeyondTheHostsSettleTime) {
    struct Case {
        platform::Duration settle;
        platform::Duration late;  // the return comes this much after the re-enumeration time
        platform::Duration waits;
        platform::Duration slept;
    };
    const Case cases[] = {
        {0ms, 0ms, 500ms, 500ms},      // no settle: the host waits for the whole absence
        {2s, 0ms, 0ms, 0ms},           // the absence ends within the settle time
        {2s, 1s, 0ms, 0ms},            // also when the machine wakes the headset late
        {300ms, 0ms, 200ms, 200ms},    // it outlasts the settle time by 200 ms
        {300ms, 100ms, 200ms, 300ms},  // ... and comes back 100 ms late
        {500ms, 100ms, 0ms, 100ms},    // a late return beyond the settle time is slept
    };
    sim::HeadsetConfig config;
    config.latencies.reEnumeration = 500ms;
    auto headset = bus_->Plug(config);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "settle " << c.settle / 1ms << " ms, late " << c.late / 1ms << " ms");
        headset->SetHostSettle(c.settle);
        headset->ClearDeviceWaits();
        auto device = DeviceOf(*headset);
        ASSERT_TRUE(device);
        device->Reset();
        ASSERT_FALSE(headset->IsPlugged());
        Clock().Advance(500ms + c.late);
        ASSERT_TRUE(testsupport::Eventually([&] { return headset->IsPlugged(); }));
        EXPECT_EQ(headset->DeviceWaits(), c.waits);
        EXPECT_EQ(headset->SleptDeviceWaits(), c.slept);
    }
}

TEST_F(SimulatedHeadsetTest, FaultsSkipThenStrikeAsManyTimesAsAsked) {
    auto headset = bus_->Plug();
    auto device = DeviceOf(*headset);
    headset->InjectFault(
        {.kind = sim::FaultKind::Stall, .on = Operation::DfuGetStatus, .skip = 1, .times = 2});
    std::vector<std::uint8_t> status(6);
    std::vector<UsbTransferStatus> results;
    for (int i = 0; i < 4; ++i)
        results.push_back(Control(*device, {0xA1, sim::DFU_GETSTATUS, 0, 2, 6}, status).status);
    EXPECT_EQ(results,
              (std::vector<UsbTransferStatus>{UsbTransferStatus::Completed, UsbTransferStatus::Stall,
                                              UsbTransferStatus::Stall, UsbTransferStatus::Completed}));
    const auto records = headset->Requests(Operation::DfuGetStatus);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_FALSE(records[0].faulted);
    EXPECT_TRUE(records[1].faulted);
    EXPECT_EQ(records[0].dataIn, (std::vector<std::uint8_t>{0, 0, 0, 0, sim::appIDLE, 0}));
}

// The host reads the product string from the headset, where a fault on string reads reaches it; the
// system's name is the application side's alone, unless the configuration names the registry.
TEST_F(SimulatedHeadsetTest, AStringReadFaultStrikesStringsOnlyAndTheHostReadsTheName) {
    auto headset = bus_->Plug();
    auto device = DeviceOf(*headset);
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->SystemProductName()) << "the host reads the string itself";
    headset->InjectFault({.kind = sim::FaultKind::Stall, .on = Operation::GetStringDescriptor});
    std::vector<std::uint8_t> data;
    EXPECT_EQ(Control(*device, {0x80, 6, 0x0100, 0, 18}, data).status, UsbTransferStatus::Completed)
        << "the device descriptor is no string";
    EXPECT_EQ(Control(*device, {0x80, 6, 0x0302, 0x0409, 255}, data).status, UsbTransferStatus::Stall);
    data.clear();
    ASSERT_EQ(Control(*device, {0x80, 6, 0x0302, 0x0409, 255}, data).status, UsbTransferStatus::Completed);
    EXPECT_EQ(StringDescriptorText(data.data(), data.size()), "Zyr Headset");
    const auto records = headset->Requests(Operation::GetDescriptor);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ((std::vector<bool>{records[0].faulted, records[1].faulted, records[2].faulted}),
              (std::vector<bool>{false, true, false}));

    sim::HeadsetConfig config;
    config.registryName = "Named";
    auto named = bus_->Plug(config, {3});
    EXPECT_EQ(DeviceOf(*named)->SystemProductName(), "Named");
}

// The host's reads of the configuration, as it enumerates the headset and as libusb asks for it through
// the control pipe, are what a configuration read fault strikes; the system's copy stays whole.
TEST_F(SimulatedHeadsetTest, AConfigurationReadFaultStrikesTheHostsReadsOfTheConfiguration) {
    auto headset = bus_->Plug();
    auto device = std::dynamic_pointer_cast<sim::HeadsetSession>(DeviceOf(*headset));
    ASSERT_TRUE(device);
    const auto configuration = device->SystemConfigurationDescriptor();
    headset->InjectFault(
        {.kind = sim::FaultKind::Stall, .on = Operation::GetConfigurationDescriptor, .times = 2});
    EXPECT_FALSE(device->ConfigurationDescriptor(0));
    std::vector<std::uint8_t> data;
    EXPECT_EQ(Control(*device, {0x80, 6, 0x0200, 0, 9}, data).status, UsbTransferStatus::Stall);
    EXPECT_EQ(Control(*device, {0x80, 6, 0x0100, 0, 18}, data).status, UsbTransferStatus::Completed)
        << "the device descriptor is no configuration";
    EXPECT_EQ(device->ConfigurationDescriptor(0), configuration);
    EXPECT_EQ(device->SystemConfigurationDescriptor(), configuration);
    const auto records = headset->Requests(Operation::GetDescriptor);
    ASSERT_EQ(records.size(), 3u) << "the reads that failed, and the device descriptor's";
    EXPECT_TRUE(records[0].faulted && records[1].faulted);

    // A read that times out waits the time-out out, on the clock.
    headset->InjectFault({.kind = sim::FaultKind::Timeout, .on = Operation::GetConfigurationDescriptor});
    auto slow = std::async(std::launch::async, [&] { return device->ConfigurationDescriptor(0); });
    while (slow.wait_for(200us) != std::future_status::ready)
        Clock().Advance(100ms);
    EXPECT_FALSE(slow.get());
    EXPECT_EQ(headset->Requests(Operation::GetDescriptor).back().status, UsbTransferStatus::Timeout);
}

TEST_F(SimulatedHeadsetTest, UnplugFaultTakesTheHeadsetOffTheBus) {
    auto headset = bus_->Plug();
    bus_->AddObserver(&recorder_);
    headset->InjectFault({.kind = sim::FaultKind::Unplug, .on = Operation::GetDescriptor});
    std::vector<std::uint8_t> data;
    EXPECT_EQ(Control(*DeviceOf(*headset), {0x80, 6, 0x0100, 0, 18}, data).status,
              UsbTransferStatus::Disconnected);
    EXPECT_FALSE(headset->IsPlugged());
    EXPECT_TRUE(bus_->Headsets().empty());
    ASSERT_EQ(recorder_.events.size(), 1u);
    EXPECT_EQ(recorder_.events[0].first, '-');
}

TEST_F(SimulatedHeadsetTest, ControlLatencyIsSpentOnTheClockAndBoundedByTheTimeOut) {
    sim::HeadsetConfig config;
    config.latencies.control = 20ms;
    auto headset = bus_->Plug(config);
    auto device = DeviceOf(*headset);
    std::vector<std::uint8_t> data(18);
    auto slow = std::async(std::launch::async, [&] {
        return device->ControlTransfer({0x80, 6, 0x0100, 0, 18}, data, 10ms).status;
    });
    while (slow.wait_for(200us) != std::future_status::ready)
        Clock().Advance(1ms);
    EXPECT_EQ(slow.get(), UsbTransferStatus::Timeout);
    const auto started = Clock().Now();
    auto fine = std::async(std::launch::async, [&] {
        return device->ControlTransfer({0x80, 6, 0x0100, 0, 18}, data, 1s).status;
    });
    while (fine.wait_for(200us) != std::future_status::ready)
        Clock().Advance(1ms);
    EXPECT_EQ(fine.get(), UsbTransferStatus::Completed);
    EXPECT_GE(Clock().Now() - started, 20ms);
}

class EchoHid final : public sim::HidFunction {
  public:
    void OnOutputReport(sim::SimulatedHeadset& headset, std::span<const std::uint8_t> report) override {
        reports.emplace_back(report.begin(), report.end());
        headset.SendHidInputReport({0x02, 0x00, 0x00});  // report id 2, accepted
    }
    std::vector<std::vector<std::uint8_t>> reports;
};

TEST_F(SimulatedHeadsetTest, HidReportsReachTheFunctionAndItsAnswersTheHost) {
    auto headset = bus_->Plug();
    auto hid = std::make_shared<EchoHid>();
    headset->SetHidFunction(hid);
    std::vector<std::vector<std::uint8_t>> observed;
    headset->AddHidInputObserver([&](auto report) { observed.emplace_back(report.begin(), report.end()); });

    // Through USB: SET_REPORT (output, report id 2) on the control pipe, the answer on interrupt-in;
    // the interface taken from usbhid first.
    auto device = DeviceOf(*headset);
    ASSERT_EQ(device->SetConfiguration(1, 1s), UsbTransferStatus::Completed);
    ASSERT_EQ(device->ClaimInterface(1), UsbTransferStatus::Completed);
    std::vector<std::uint8_t> command = {0x02, 0x01, 0x01, 0x03, 0, 0, 0, 0, 0};
    EXPECT_EQ(device->ControlTransfer({0x21, 0x09, 0x0202, 1, 9}, command, 1s).status,
              UsbTransferStatus::Completed);
    std::vector<std::uint8_t> input(64);
    const auto read = device->Transfer(sim::kHidInEndpoint, input, 1s);
    ASSERT_EQ(read.status, UsbTransferStatus::Completed);
    EXPECT_EQ(std::vector<std::uint8_t>(input.begin(), input.begin() + read.length),
              (std::vector<std::uint8_t>{0x02, 0x00, 0x00}));

    // Through the user-side path, as a HID layer over hidraw would.
    EXPECT_TRUE(headset->WriteHidOutputReport(command));
    EXPECT_EQ(headset->ReadHidInputReport(1s), (std::vector<std::uint8_t>{0x02, 0x00, 0x00}));
    EXPECT_EQ(hid->reports, (std::vector<std::vector<std::uint8_t>>{command, command}));
    EXPECT_EQ(observed.size(), 2u);
}

TEST_F(SimulatedHeadsetTest, HidInputQueueKeepsTheNewest32) {
    auto headset = bus_->Plug();
    for (std::uint8_t i = 0; i < 40; ++i)
        headset->SendHidInputReport({0x02, i});
    for (std::uint8_t i = 8; i < 40; ++i)
        EXPECT_EQ(headset->ReadHidInputReport(0s), (std::vector<std::uint8_t>{0x02, i}));
    EXPECT_FALSE(headset->ReadHidInputReport(0s));
}

TEST_F(SimulatedHeadsetTest, RecordKeepsNoMoreThanItsLimit) {
    sim::HeadsetConfig config;
    config.recordLimit = 3;
    auto headset = bus_->Plug(config);
    auto device = DeviceOf(*headset);
    std::vector<std::uint8_t> data;
    for (std::uint16_t index = 0; index < 5; ++index)
        Control(*device, {0x80, 6, static_cast<std::uint16_t>(0x0300 | index), 0x0409, 255}, data);
    const auto records = headset->Requests();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records.front().setup.wValue, 0x0302);
}

}  // namespace
