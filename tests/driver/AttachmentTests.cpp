/*
 * Plugs simulated headsets, adapters and odd devices into a simulated USB bus and checks what the
 * driver makes of each: an instance with its record, a refusal, or a probe tried again later. The
 * fixture tests describe a device in a HeadsetConfig, plug it, then read the result from the
 * driver's instance, from the requests the device recorded and from the shared kernel log. Tests
 * that need a fault create the headset themselves, since the fault must be set before the bus
 * enumerates it. Retries wait on the test's clock, so those tests advance it and then poll for the
 * outcome. The HeadsetRuleTest cases call the rule's functions directly, with summaries,
 * descriptor bytes and list files in place of a bus.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "driver/HeadsetRule.h"
#include "platform/dispatch/Queue.h"
#include "platform/kernel/UsbDescriptors.h"
#include "tests/driver/DriverTestSupport.h"
#include "tests/support/TestEnvironment.h"

namespace drivertest {
namespace {

using namespace platform::kernel;

class AttachmentTest : public DriverTest {
  protected:
    // Joins the kernel log's lines into one text, so that a failed assertion prints the steps the
    // driver took up to that point.
    static std::string Log() {
        std::string text;
        for (const auto& line : KernelLog::Shared().Lines())
            text += line + "\n";
        return text;
    }
};

TEST_F(AttachmentTest, RunTimeHeadsetGetsItsPipesAndInputBufferAndItsInterfacesStayWithTheSystem) {
    auto headset = Plug();
    auto instance = InstanceFor(*headset);
    ASSERT_TRUE(instance) << Log();
    const zyr::DeviceRecord* record = instance->Record();
    // An ASSERT and not an EXPECT, because the lines below dereference both interfaces; the pipes
    // and the input buffer are guarded in the same way before they are used.
    ASSERT_TRUE(record->fpInterface && record->fpInterface0);
    // Protocol 1 is a DFU interface in run-time mode (2 would be DFU mode), so fpInterface is the
    // DFU interface and fpInterface0 the wireless controller one, class 0xE0, that carries HCI.
    EXPECT_EQ(record->fpInterface->getInterfaceDescriptor()->bInterfaceProtocol, 1);
    EXPECT_EQ(record->dfuInterfaceNumber, 2);
    EXPECT_EQ(record->fpInterface0->getInterfaceDescriptor()->bInterfaceClass, 0xE0);
    ASSERT_TRUE(record->intInPipe && record->bulkInPipe && record->bulkOutPipe);
    // Bit 7 of an endpoint address is its direction: 0x81 is endpoint 1 towards the host, 0x82
    // endpoint 2 towards the host, and 0x02 endpoint 2 away from it.
    EXPECT_EQ(record->intInPipe->getEndpointAddress(), 0x81);
    EXPECT_EQ(record->bulkInPipe->getEndpointAddress(), 0x82);
    EXPECT_EQ(record->bulkOutPipe->getEndpointAddress(), 0x02);
    ASSERT_TRUE(record->inBuffer);
    EXPECT_EQ(record->inBuffer->getLength(), 128u);
    EXPECT_EQ(record->VID, 0x0A12);
    EXPECT_EQ(record->PID, 0x0001);
    EXPECT_EQ(std::string(record->path.get()), headset->EntryPath());
    ASSERT_TRUE(record->shared);
    EXPECT_FALSE(record->fClientShared) << "a client's block is made when it opens the driver";

    EXPECT_EQ(instance->getProvider()->getProperty("ClassicMustNotSeize"), PropertyValue(true));
    EXPECT_FALSE(instance->getProvider()->isOpen());
    // Attaching claims nothing: btusb keeps the HCI interface until a client asks for a request.
    EXPECT_TRUE(headset->ClaimedInterfaces().empty());
    // ClaimedInterfaces tells what is held now; the count of requests also rules out a claim that
    // was made and given back during the probe.
    EXPECT_EQ(headset->CountRequests(sim::Operation::ClaimInterface), 0u);

    // The log's wording is checked too. The ids are printed in hexadecimal without leading zeros,
    // so 0x0A12 reads a12, and the endpoint with direction 1 and type 3 is the interrupt input at
    // 0x81.
    for (const char* line :
         {"ZyrUSBDriver 2.9.2.1011 :: init(): Entering..", "ZyrUSBDriver :: probe(): open device good!",
          "ZyrUSBDriver :: probe(): VID =  a12, PID = 1",
          "ZyrUSBDriver :: probe(): Interface found... fpInterface =        2",
          "ZyrUSBDriver :: probe(): found intInPipe!", "ZyrUSBDriver :: probe(): found bulkOutPipe!",
          "ZyrUSBDriver :: probe(): input buffer allocated!",
          "ZyrUSBDriver :: probe(): Close all after ReadPSKeys!",
          "ZyrUSBDriver :: FindPipe(): endpoint found: epDirection = 1, epType = 3"})
        EXPECT_TRUE(KernelLog::Shared().Contains(line)) << line;
}

// A chip in DFU mode shows no HCI interface, so everything that hangs on it must stay empty while
// the instance is still made.
TEST_F(AttachmentTest, DfuModeHeadsetAttachesWithoutHciPipesOrInputBuffer) {
    sim::HeadsetConfig config;
    config.mode = sim::HeadsetMode::Dfu;
    auto headset = Plug(config);
    auto instance = InstanceFor(*headset);
    ASSERT_TRUE(instance) << Log();
    const zyr::DeviceRecord* record = instance->Record();
    EXPECT_EQ(record->fpInterface->getInterfaceDescriptor()->bInterfaceProtocol, 2);
    EXPECT_EQ(record->PID, 0xFFFF);
    EXPECT_FALSE(record->fpInterface0);
    // With the three joined by ||, a single pipe that was set is enough to fail this.
    EXPECT_FALSE(record->intInPipe || record->bulkInPipe || record->bulkOutPipe);
    EXPECT_FALSE(record->inBuffer);
    EXPECT_FALSE(instance->getProvider()->isOpen());
    EXPECT_TRUE(headset->ClaimedInterfaces().empty());
}

TEST_F(AttachmentTest, ProtocolTwoInterfaceIsTakenEvenAfterARunTimeOne) {
    sim::HeadsetConfig config;
    // Two DFU interfaces replace the whole layout: number 0 with protocol 1, then number 1 with
    // protocol 2. A search that stopped at the first DFU interface would record number 0; the test
    // wants 1.
    config.editRunTimeLayout = [](sim::DeviceLayout& layout) {
        layout.interfaces = {sim::InterfaceLayout{0, 0xFE, 1, 1, sim::InterfaceFunction::Dfu, {}, {}},
                             sim::InterfaceLayout{1, 0xFE, 1, 2, sim::InterfaceFunction::Dfu, {}, {}}};
    };
    auto headset = Plug(config);
    auto instance = InstanceFor(*headset);
    ASSERT_TRUE(instance) << Log();
    EXPECT_EQ(instance->Record()->fpInterface->getInterfaceDescriptor()->bInterfaceNumber, 1);
    EXPECT_EQ(instance->Record()->dfuInterfaceNumber, 1);
}

TEST_F(AttachmentTest, FailedSetConfigurationDoesNotStopAttachment) {
    auto headset = sim::SimulatedHeadset::Create();
    // The first SET_CONFIGURATION is the enumeration's; the driver's own one fails.
    headset->InjectFault({.kind = sim::FaultKind::Stall, .on = sim::Operation::SetConfiguration, .skip = 1});
    // Enumeration starts here and its SET_CONFIGURATION is the one that skip lets through, so the
    // fault has to be in place already.
    bus_->Plug(headset);
    Quiet();
    EXPECT_TRUE(KernelLog::Shared().Contains("ZyrUSBDriver :: probe(): unable to set configuration"));
    auto instance = InstanceFor(*headset);
    ASSERT_TRUE(instance) << Log();
    // The pipes are found although the driver's own request stalled, since the enumeration's
    // request had gone through before it.
    EXPECT_TRUE(instance->Record()->intInPipe);
}

// A headset that answers its host's first requests late, as USB hosts now and then do: the configuration
// descriptor it does not give, or the configuration it does not take, at its enumeration and at the
// driver's first probe.
struct LateAnswer {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    // Set on the headset before it is plugged in; it has to last for two requests, the
    // enumeration's and the first probe's, and be over by the second probe.
    sim::Fault fault;
};

// GoogleTest finds this overload by the argument's type and prints the name in place of the
// struct's raw bytes.
void PrintTo(const LateAnswer& value, std::ostream* out) { *out << value.name; }

class ProbeRetryTest : public AttachmentTest {
  protected:
    // Counts the probes of every device in the log, not of one headset, so a test that plugs a
    // second device has to add that one's probe to the number it expects.
    static std::size_t Probes() { return KernelLog::Shared().Count(":: probe(): Entering.."); }
    // The text stops before the length of the wait, so that a retry is counted whatever its wait
    // is. The message of the last try has other words and is not counted.
    static std::size_t Retries() { return KernelLog::Shared().Count("failed, trying again in "); }
};

class LateAnswerTest : public ProbeRetryTest, public ::testing::WithParamInterface<LateAnswer> {};

TEST_P(LateAnswerTest, AHeadsetThatAnswersLateIsServedOnceItsProbeIsTriedAgain) {
    auto late = sim::SimulatedHeadset::Create();
    // The fault is used up by the enumeration and the first probe, so the probe tried again is the
    // first to get a proper answer.
    late->InjectFault(GetParam().fault);
    bus_->Plug(late, {2});
    Quiet();
    // The first probe has failed and the next one waits for the clock, which has not been moved
    // yet.
    EXPECT_FALSE(InstanceFor(*late));
    EXPECT_TRUE(KernelLog::Shared().Contains(
        "ZyrUSBDriver :: probe(): try 1 of 4 failed, trying again in 250 ms: " + late->EntryPath()))
        << Log();
    // The wait holds up no other headset.
    auto other = Plug({}, {3});
    EXPECT_TRUE(InstanceFor(*other)) << Log();
    // Plugging in and serving the other headset must not bring the late one's retry forward.
    EXPECT_FALSE(InstanceFor(*late));

    // Exactly the wait named in the log, so a retry set for any later time would not come.
    Clock().Advance(std::chrono::milliseconds(250));
    // The retry need not have run by the time Advance returns, so the test polls for the instance.
    ASSERT_TRUE(testsupport::Eventually([&] { return InstanceFor(*late) != nullptr; })) << Log();
    EXPECT_TRUE(InstanceFor(*late)->Record()->intInPipe);
    EXPECT_EQ(Retries(), 1u);
    EXPECT_EQ(Probes(), 3u) << "the late headset's two and the other's one";
}

// Each fault has times = 2: one failure at enumeration, one at the first probe, then the second
// probe succeeds. That is why the test expects a single retry whichever request fails.
INSTANTIATE_TEST_SUITE_P(
    Faults, LateAnswerTest,
    ::testing::Values(
        LateAnswer{
            "ConfigurationDescriptorStalled",
            {.kind = sim::FaultKind::Stall, .on = sim::Operation::GetConfigurationDescriptor, .times = 2}},
        LateAnswer{
            "ConfigurationDescriptorLostOnTheBus",
            {.kind = sim::FaultKind::Error, .on = sim::Operation::GetConfigurationDescriptor, .times = 2}},
        LateAnswer{"ConfigurationNotTaken",
                   {.kind = sim::FaultKind::Error, .on = sim::Operation::SetConfiguration, .times = 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// One that never gives its configuration descriptor has four tries, then none until it comes again.
TEST_F(ProbeRetryTest, AHeadsetThatNeverAnswersIsGivenUpAfterFourTries) {
    auto headset = sim::SimulatedHeadset::Create();
    // With times = -1 the fault does not wear off: all five reads counted at the end of the test
    // fail.
    headset->InjectFault(
        {.kind = sim::FaultKind::Stall, .on = sim::Operation::GetConfigurationDescriptor, .times = -1});
    bus_->Plug(headset);
    Quiet();
    // Each turn waits until the failed try has announced the next one, and only then moves the
    // clock; moved earlier, the clock would pass before the next try was set. The turns end tries
    // 1, 2 and 3, and the third advance sets off try 4. The comparison is exact, so a retry that
    // came too soon fails the test too.
    for (std::size_t retried = 1; retried < 4; ++retried) {
        ASSERT_TRUE(testsupport::Eventually([&] { return Retries() == retried; })) << Log();
        Quiet();                                   // the next try is due from now on
        Clock().Advance(std::chrono::seconds(1));  // beyond the longest wait
    }
    ASSERT_TRUE(testsupport::Eventually([&] {
        return KernelLog::Shared().Contains(
            "ZyrUSBDriver :: probe(): try 4 of 4 failed, the device is given up until it is plugged in "
            "again: " +
            headset->EntryPath());
    })) << Log();
    Quiet();
    EXPECT_FALSE(InstanceFor(*headset));
    EXPECT_EQ(Probes(), 4u);
    // One fewer than the probes, as the fourth failure announces no further try.
    EXPECT_EQ(Retries(), 3u);
    EXPECT_EQ(KernelLog::Shared().Count("ZyrUSBDriver :: probe(): couldn't get configuration descriptor"),
              4u);
    // The headset records reads of all its descriptors under GetDescriptor. The high byte of
    // wValue is the descriptor's type and the low byte its index, so the shift leaves the type,
    // and only configuration reads are counted: 1 at enumeration and 4 in the probes.
    std::size_t configurationReads = 0;
    for (const auto& request : headset->Requests(sim::Operation::GetDescriptor))
        if (request.setup.wValue >> 8 == StandardUSB::kDescriptorTypeConfiguration) ++configurationReads;
    EXPECT_EQ(configurationReads, 5u) << "the enumeration's read and one a probe";
}

// Nothing is tried again for a headset that left, nor once the host stopped; a device that is not a
// headset is not tried again either.
enum class TryEnd { HeadsetLeft, HostStopped };

// The suite builds its test names from this text through PrintToString, so it too must stay free
// of spaces and punctuation.
void PrintTo(TryEnd value, std::ostream* out) {
    *out << (value == TryEnd::HeadsetLeft ? "HeadsetLeft" : "HostStopped");
}

class ProbeRetryEndTest : public ProbeRetryTest, public ::testing::WithParamInterface<TryEnd> {};

TEST_P(ProbeRetryEndTest, NoProbeIsTriedAgainOnceTheHeadsetLeftOrTheHostStopped) {
    auto headset = sim::SimulatedHeadset::Create();
    headset->InjectFault(
        {.kind = sim::FaultKind::Stall, .on = sim::Operation::GetConfigurationDescriptor, .times = -1});
    bus_->Plug(headset);
    // The adapter is refused for its interfaces, not for a request that failed. The retry count
    // below covers both devices, so 1 shows that only the headset is waiting for another try.
    auto adapter = Plug(sim::HeadsetConfig::PlainAdapter(), {3});
    ASSERT_EQ(Retries(), 1u) << Log();
    if (GetParam() == TryEnd::HeadsetLeft) {
        bus_->Unplug(headset);
        Quiet();
    } else {
        // The host goes away while a retry is still pending, so the retry has to cope with a
        // registry that no longer exists when it comes due.
        transport_.reset();
        registry_.reset();
    }
    // Due with the retry and handed over after it: once it has come, so has the retry.
    std::atomic<bool> due{false};
    // The clock has not moved since the probe failed, so this block and the retry fall due at the
    // same moment.
    platform::GlobalQueue().AsyncAfter(std::chrono::milliseconds(250), [&due] { due = true; });
    Clock().Advance(std::chrono::seconds(1));
    ASSERT_TRUE(testsupport::Eventually([&] { return due.load(); }));
    // Only the case in which the headset left still has a registry.
    if (registry_) Quiet();
    EXPECT_EQ(Probes(), 2u) << "the headset's and the adapter's first";
    EXPECT_EQ(Retries(), 1u);
    // A retry that is dropped because its headset or host is gone ends without a word; the
    // given-up message belongs to the fourth failed try.
    EXPECT_FALSE(KernelLog::Shared().Contains("is given up"));
}

INSTANTIATE_TEST_SUITE_P(Ends, ProbeRetryEndTest, ::testing::Values(TryEnd::HeadsetLeft, TryEnd::HostStopped),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

struct RefusedLayout {
    const char* name;
    // Changes the run-time layout the headset would otherwise show, each time by taking something
    // away that the driver needs.
    std::function<void(sim::DeviceLayout&)> edit;
    // The reason the probe must log, which tells the intended refusal from one that came about for
    // something else.
    const char* logLine;
};

class RefusedAttachmentTest : public AttachmentTest, public ::testing::WithParamInterface<RefusedLayout> {};

TEST_P(RefusedAttachmentTest, HeadsetIsRefusedAndLeftClosed) {
    sim::HeadsetConfig config;
    config.editRunTimeLayout = GetParam().edit;
    auto headset = Plug(config);
    EXPECT_TRUE(Instances().empty());
    EXPECT_TRUE(KernelLog::Shared().Contains(GetParam().logLine)) << Log();
    // The instance made for the probe must also be taken down again, which its stop and free lines
    // show.
    EXPECT_TRUE(KernelLog::Shared().Contains("ZyrUSBDriver 2.9.2.1011 :: stop(): Entering.."));
    EXPECT_TRUE(KernelLog::Shared().Contains("ZyrUSBDriver 2.9.2.1011 :: free(): Entering.."));
    EXPECT_TRUE(headset->ClaimedInterfaces().empty());
    // The device itself stays registered and closed, so that another driver can still open it.
    auto devices = registry_->GetMatchingServices("IOUSBHostDevice");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_FALSE(devices[0]->isOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RefusedAttachmentTest,
    ::testing::Values(
        RefusedLayout{"RunTimeDfuWithoutHci",
                      [](sim::DeviceLayout& layout) {
                          // Without HCI the run-time DFU interface is not enough, and the layout
                          // alone gets the device refused.
                          std::erase_if(layout.interfaces, [](const sim::InterfaceLayout& interface) {
                              return interface.function == sim::InterfaceFunction::Hci;
                          });
                      },
                      "ZyrUSBDriver :: probe(): 0a12:0001 is not a headset, left to its drivers"},
        RefusedLayout{"HciWithoutInterruptIn",
                      [](sim::DeviceLayout& layout) {
                          // Only the interrupt endpoint goes. The HCI interface is still there, so
                          // the layout passes for a headset's and the refusal comes later, when
                          // the pipes are looked for.
                          std::erase_if(layout.interfaces[0].endpoints,
                                        [](const sim::EndpointLayout& endpoint) {
                                            return endpoint.type == StandardUSB::kEndpointTypeInterrupt;
                                        });
                      },
                      "ZyrUSBDriver :: probe(): unable to find intInPipe"},
        RefusedLayout{"NoDfuInterface", [](sim::DeviceLayout& layout) { layout.interfaces.pop_back(); },
                      "ZyrUSBDriver :: probe(): 0a12:0001 is not a headset, left to its drivers"}),
    [](const auto& info) { return std::string(info.param.name); });

// The driver serves what its interfaces say, at whatever ids the catalogue names.
TEST_F(AttachmentTest, AHeadsetOfAnotherMakerAtItsOwnIdsIsAttached) {
    // Only the ids differ from the default headset's; its interfaces are unchanged, so attachment
    // has to rest on them.
    sim::HeadsetConfig config;
    config.vendorId = 0x05AC;
    config.runTimeProductId = 0x4A10;
    auto headset = Plug(config);
    auto instance = InstanceFor(*headset);
    ASSERT_TRUE(instance) << Log();
    EXPECT_EQ(instance->Record()->VID, 0x05AC);
    EXPECT_EQ(instance->Record()->PID, 0x4A10);
}

// A BlueCore in run-time mode: its DFU interface keeps DFU 1.0's numbering (protocol 0) and a 7-byte
// functional descriptor.
TEST_F(AttachmentTest, RunTimeDfuInterfaceOfProtocolZeroWithA7ByteDescriptorIsAttached) {
    auto headset = Plug(sim::HeadsetConfig{}.WithBlueCoreDfu());
    auto instance = InstanceFor(*headset);
    ASSERT_TRUE(instance) << Log();
    const zyr::DeviceRecord* record = instance->Record();
    EXPECT_EQ(record->fpInterface->getInterfaceDescriptor()->bInterfaceProtocol, 0);
    EXPECT_EQ(record->dfuInterfaceNumber, 2);
    EXPECT_TRUE(record->intInPipe);
    // The attributes are bits: 1 for download, 2 for upload and 4 for manifestation tolerant make
    // 0x07; bit 8, for a device that detaches by itself, is clear.
    EXPECT_EQ(record->dfuAttributes, 0x07) << "download, upload, manifestation tolerant, no detach";
    EXPECT_TRUE(record->manifestationTolerant);
    EXPECT_EQ(record->detachTimeoutMs, 5000);
    EXPECT_EQ(record->transferSize, 1023);
    // Protocol 0 beside HCI means run-time mode, so the request answers with an error; the same
    // protocol on a lone interface answers 0, as a later test shows.
    EXPECT_EQ(RequestTo(*headset, zyr::kRequestIsInDFUMode).status, StatusOf(kIOReturnInvalid));
}

// What the driver host takes for a headset, judged before it opens any device: the HCI and run-time
// DFU interfaces beside a headset's own HID or audio interface, or a DFU interface alone; the
// administrator's named ids stand in for the headset's own interface. The same at any ids.
TEST(HeadsetRuleTest, AHeadsetHasItsOwnFunctionBesideHciAndDfuOrIsInDfuMode) {
    using Interface = UsbDeviceSummary::Interface;
    using zyr::HeadsetLayout;
    // The values are the interface's number, class, subclass and protocol. DFU is class 0xFE with
    // subclass 1; its protocol is 1 at run time and 2 in DFU mode, or 0 for either in DFU 1.0.
    const Interface kHci{0, 0xE0, 1, 1}, kSco{1, 0xE0, 1, 1}, kHid{1, 0x03, 0, 0}, kAudio{3, 0x01, 1, 0};
    const Interface kRunTime{2, 0xFE, 1, 1}, kRunTime10{2, 0xFE, 1, 0}, kDfuMode{0, 0xFE, 1, 2};
    const Interface kDfu10{0, 0xFE, 1, 0}, kDfu11RunTimeAlone{0, 0xFE, 1, 1};
    // These share DFU's class 0xFE and differ in the subclass only, so a rule that looked at the
    // class alone would take them for DFU.
    const Interface kIrdaBridge{2, 0xFE, 2, 0}, kTestAndMeasurement{2, 0xFE, 3, 1};
    // Naming the ids changes the answer in just two rows, the adapters with HCI and run-time DFU
    // but no HID or audio interface. It never makes up for a missing HCI or DFU interface.
    const struct {
        const char* name;
        std::vector<Interface> interfaces;
        HeadsetLayout plain;  // with no named ids
        HeadsetLayout named;  // with the device's ids named
    } kCases[] = {
        {"headset as a HID device", {kHci, kHid, kRunTime}, HeadsetLayout::RunTime, HeadsetLayout::RunTime},
        {"headset as a normal USB headset",
         {kHci, kAudio, kRunTime10},
         HeadsetLayout::RunTime,
         HeadsetLayout::RunTime},
        {"headset with both",
         {kHci, kHid, kRunTime10, kAudio},
         HeadsetLayout::RunTime,
         HeadsetLayout::RunTime},
        {"plain Bluetooth adapter",
         {kHci, kSco, kRunTime10},
         HeadsetLayout::NotAHeadset,
         HeadsetLayout::RunTime},
        {"adapter without SCO", {kHci, kRunTime}, HeadsetLayout::NotAHeadset, HeadsetLayout::RunTime},
        {"chip in DFU mode", {kDfuMode}, HeadsetLayout::DfuMode, HeadsetLayout::DfuMode},
        {"chip in DFU mode, DFU 1.0 numbering", {kDfu10}, HeadsetLayout::DfuMode, HeadsetLayout::DfuMode},
        {"DFU mode after a run-time DFU interface",
         {kRunTime, kDfuMode},
         HeadsetLayout::DfuMode,
         HeadsetLayout::DfuMode},
        {"run-time DFU of DFU 1.1 alone",
         {kDfu11RunTimeAlone},
         HeadsetLayout::NotAHeadset,
         HeadsetLayout::NotAHeadset},
        {"two DFU 1.0 interfaces",
         {kDfu10, {1, 0xFE, 1, 0}},
         HeadsetLayout::NotAHeadset,
         HeadsetLayout::NotAHeadset},
        {"DFU mode beside a HID interface",
         {kHid, kDfuMode},
         HeadsetLayout::NotAHeadset,
         HeadsetLayout::NotAHeadset},
        {"run-time DFU without HCI",
         {kHid, kRunTime},
         HeadsetLayout::NotAHeadset,
         HeadsetLayout::NotAHeadset},
        {"Bluetooth adapter without DFU",
         {kHci, kSco, kHid},
         HeadsetLayout::NotAHeadset,
         HeadsetLayout::NotAHeadset},
        {"HID device", {kHid}, HeadsetLayout::NotAHeadset, HeadsetLayout::NotAHeadset},
        {"other application-specific classes",
         {kHci, kHid, kIrdaBridge, kTestAndMeasurement},
         HeadsetLayout::NotAHeadset,
         HeadsetLayout::NotAHeadset},
        {"nothing", {}, HeadsetLayout::NotAHeadset, HeadsetLayout::NotAHeadset},
    };
    // Each layout is judged at two vendors, to show that the ids count only through the named
    // list. The middle list holds two near misses, the right product with another vendor and the
    // right vendor with another product: only a full pair names a device.
    for (const auto& each : kCases)
        for (const std::uint16_t vendor : {0x0A12, 0x05AC}) {
            const UsbDeviceSummary device{vendor, 0x4A10, each.interfaces};
            EXPECT_EQ(zyr::LayoutOfHeadset(device, {}), each.plain) << each.name;
            EXPECT_EQ(zyr::LayoutOfHeadset(device, {{0x1234, 0x4A10}, {vendor, 0x4A11}}), each.plain)
                << each.name << ": other ids named";
            EXPECT_EQ(zyr::LayoutOfHeadset(device, {{vendor, 0x4A10}}), each.named) << each.name;
        }
}

// The descriptors as sysfs keeps them, as the udev rules' program reads them: the first
// configuration's interfaces in setting 0.
TEST(HeadsetRuleTest, SysfsDescriptorsGiveTheIdsAndTheFirstConfigurationsInterfaces) {
    const sim::HeadsetConfig adapterConfig = sim::HeadsetConfig::PlainAdapter();
    const sim::DeviceLayout adapter = sim::RunTimeLayout(adapterConfig, adapterConfig.product);
    // The bytes are laid out as in sysfs: the 18-byte device descriptor first, then each
    // configuration with its interfaces directly behind it.
    std::vector<std::uint8_t> bytes = adapter.DeviceDescriptor();
    const auto configuration = adapter.ConfigurationDescriptor();
    bytes.insert(bytes.end(), configuration.begin(), configuration.end());
    const auto summary = zyr::SummaryFromDescriptors(bytes);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->vendorId, 0x0A12);
    EXPECT_EQ(summary->productId, 0x0001);
    ASSERT_EQ(summary->interfaces.size(), 3u);
    EXPECT_EQ(summary->interfaces[1].interfaceClass, 0xE0) << "SCO";
    EXPECT_EQ(summary->interfaces[2].protocol, 0) << "DFU run-time of DFU 1.0";
    EXPECT_EQ(zyr::LayoutOfHeadset(*summary, {}), zyr::HeadsetLayout::NotAHeadset);

    // A second configuration with a HID interface changes nothing.
    sim::DeviceLayout other = adapter;
    other.configurationValue = 2;
    // Were this HID interface counted, there would be 4 interfaces in place of 3, and HCI, DFU and
    // HID together would turn the plain adapter into a headset.
    other.interfaces = {sim::InterfaceLayout{0, 0x03, 0, 0, sim::InterfaceFunction::None, {}, {}}};
    const auto second = other.ConfigurationDescriptor();
    bytes.insert(bytes.end(), second.begin(), second.end());
    ASSERT_TRUE(zyr::SummaryFromDescriptors(bytes));
    EXPECT_EQ(zyr::SummaryFromDescriptors(bytes)->interfaces.size(), 3u);

    // 17 bytes are one short of a whole device descriptor.
    EXPECT_FALSE(zyr::SummaryFromDescriptors(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 17)));
    // 18 bytes of device descriptor and 9 of configuration header put the next descriptor's length
    // byte at index 27. A walk that steps by that length would stand still at 0, so the bytes have
    // to be refused.
    bytes[18 + 9] = 0;  // a descriptor of length 0 inside the configuration
    EXPECT_FALSE(zyr::SummaryFromDescriptors(bytes));
}

TEST(HeadsetRuleTest, TheAdministratorsListIsReadStrictly) {
    // An empty list and no list are different answers: text without entries names nobody, while
    // nullopt means the text was refused. One bad line refuses the whole list, even after a good
    // one, as in the last row.
    const struct {
        const char* text;
        std::optional<std::vector<zyr::UsbIdentity>> named;
    } kCases[] = {
        {"", std::vector<zyr::UsbIdentity>{}},
        {"# none yet\n\n   \n", std::vector<zyr::UsbIdentity>{}},
        {"0a12:0001\n", std::vector<zyr::UsbIdentity>{{0x0A12, 0x0001}}},
        {"  05AC:4a10  # the office's headsets\r\n0a12:ffff",
         std::vector<zyr::UsbIdentity>{{0x05AC, 0x4A10}, {0x0A12, 0xFFFF}}},
        {"0a12 0001\n", std::nullopt},
        {"0a12:001\n", std::nullopt},
        {"0x0a12:0x0001\n", std::nullopt},
        {"0a12:0001:0002\n", std::nullopt},
        {"0a12:00g1\n", std::nullopt},
        {"0a12:0001\nall\n", std::nullopt},
    };
    for (const auto& each : kCases) {
        std::string error;
        const auto named = zyr::ParseNamedHeadsets(each.text, &error);
        EXPECT_EQ(named, each.named) << each.text;
        // The error text is filled exactly when the list is refused.
        EXPECT_EQ(error.empty(), each.named.has_value()) << each.text << ": " << error;
    }
}

// Only root may name headsets: a list another user owns or may change is not taken.
TEST(HeadsetRuleTest, OnlyAListThatOnlyRootMayChangeIsTaken) {
    const struct {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool trusted;
    } kCases[] = {
        {"root's, 0644", 0, S_IFREG | 0644, true},
        {"root's, 0600", 0, S_IFREG | 0600, true},
        {"root's, group-writable", 0, S_IFREG | 0664, false},
        {"root's, world-writable", 0, S_IFREG | 0646, false},
        {"a user's, 0644", 1000, S_IFREG | 0644, false},
        {"a folder", 0, S_IFDIR | 0755, false},
        {"a pipe", 0, S_IFIFO | 0644, false},
    };
    for (const auto& each : kCases) {
        // Only the owner and the mode are filled in, so root's files can be judged without being
        // root or having such files. Mode 0664 adds the group's write bit and 0646 everyone
        // else's; either one is enough to refuse the file.
        struct stat status {};
        status.st_uid = each.owner;
        status.st_mode = each.mode;
        EXPECT_EQ(zyr::IsTrustedSettingFile(status), each.trusted) << each.name;
    }

    // The stream is a temporary: it is flushed and closed at the end of the statement, so the text
    // is in the file before the next line reads it.
    auto Write = [](const std::string& file, const char* text) { std::ofstream(file) << text; };
    testsupport::TemporaryFolder folder;
    const std::string path = folder.Path() + "/headsets";
    std::string error;
    // A missing file gives an empty list and not a refusal, so a machine without the file works
    // with no names.
    EXPECT_EQ(zyr::LoadNamedHeadsets(path, &error), std::vector<zyr::UsbIdentity>{}) << "no file, no names";
    Write(path, "0a12:0001\n");
    ::chmod(path.c_str(), 0666);
    // Mode 0666 lets group and others write, so the list is refused whether or not the test runs
    // as root.
    EXPECT_FALSE(zyr::LoadNamedHeadsets(path, &error));
    EXPECT_NE(error.find("only root may change"), std::string::npos) << error;
}

// A list of root's is read, and read strictly; its folder must be root's alone too.
TEST(HeadsetRuleTest, RootsListIsTakenFromAFolderOnlyRootMayChange) {
    // A new file belongs to the user who runs the test, so the case in which the list is accepted
    // can be reached by root alone.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can make a list of root's; this test does not run as root";
    auto Write = [](const std::string& file, const char* text) { std::ofstream(file) << text; };
    testsupport::TemporaryFolder folder;
    const std::string path = folder.Path() + "/headsets";
    std::string error;
    Write(path, "0a12:0001\n");
    ::chmod(path.c_str(), 0644);
    ::chmod(folder.Path().c_str(), 0755);
    EXPECT_EQ(zyr::LoadNamedHeadsets(path, &error), (std::vector<zyr::UsbIdentity>{{0x0A12, 0x0001}}))
        << error;
    ::chmod(folder.Path().c_str(), 0777);
    // The file is still root's with mode 0644; only the folder has changed, so the refusal must
    // come from there.
    EXPECT_FALSE(zyr::LoadNamedHeadsets(path, &error)) << "anyone may put another file in its place";
    ::chmod(folder.Path().c_str(), 0755);
    // The folder is back at 0755 and rewriting the file keeps its mode, so what is refused now is
    // the text; the line number in the error confirms it.
    Write(path, "every headset\n");
    EXPECT_FALSE(zyr::LoadNamedHeadsets(path, &error));
    EXPECT_NE(error.find("line 1"), std::string::npos) << error;
}

// A device whose interfaces are not a headset's is probed and left as it was: no instance, no claim.
TEST_F(AttachmentTest, ADeviceWithoutTheHeadsetsInterfacesIsLeftAlone) {
    sim::HeadsetConfig config;
    config.editRunTimeLayout = [](sim::DeviceLayout& layout) {
        // Leaves the HID interface alone, without HCI or DFU.
        std::erase_if(layout.interfaces, [](const sim::InterfaceLayout& interface) {
            return interface.function != sim::InterfaceFunction::Hid;
        });
    };
    auto device = Plug(config);
    EXPECT_TRUE(Instances().empty());
    EXPECT_TRUE(device->ClaimedInterfaces().empty());
    EXPECT_EQ(device->CountRequests(sim::Operation::ClaimInterface), 0u);
}

// The PC's own Bluetooth adapter: refused before the driver sends it anything, also when a personality
// names its ids; taken only when the administrator names them.
TEST_F(AttachmentTest, APlainAdapterIsNeverTakenUnlessTheAdministratorNamesIt) {
    // A personality with these ids gets the adapter offered to the driver, but its interfaces
    // still decide, and they are not a headset's.
    zyr::RegisterZyrUSBDriver(*registry_, {{0x0A12, 0x0001}});
    auto adapter = Plug(sim::HeadsetConfig::PlainAdapter());
    EXPECT_TRUE(Instances().empty());
    EXPECT_TRUE(KernelLog::Shared().Contains("ZyrUSBDriver :: probe(): 0a12:0001 is not a headset")) << Log();
    // What reaches it is the enumeration's: its configuration and its strings.
    for (const auto& request : adapter->Requests())
        EXPECT_TRUE(request.operation == sim::Operation::GetDescriptor ||
                    request.operation == sim::Operation::SetConfiguration)
            << request.Describe();
    // The enumeration's own request is the one counted; the refusal has to come before the driver
    // would set a configuration itself.
    EXPECT_EQ(adapter->CountRequests(sim::Operation::SetConfiguration), 1u) << "the driver set none";

    zyr::SetNamedHeadsets({{0x0A12, 0x0001}});
    auto named = Plug(sim::HeadsetConfig::PlainAdapter(), {3});
    // The list lies outside the fixture, so it is emptied again or it would still name the adapter
    // in later tests. The instance made while it was set stays.
    zyr::SetNamedHeadsets({});
    EXPECT_TRUE(InstanceFor(*named)) << Log();
}

// DFU 1.0 numbers the DFU interface 0 in both modes: shown alone, it is the boot loader.
TEST_F(AttachmentTest, ADfuInterfaceOfProtocolZeroAloneIsDfuMode) {
    sim::HeadsetConfig config;
    config.WithBlueCoreDfu();
    config.dfuModeProtocol = 0;
    config.mode = sim::HeadsetMode::Dfu;
    auto headset = Plug(config);
    auto instance = InstanceFor(*headset);
    ASSERT_TRUE(instance) << Log();
    EXPECT_TRUE(instance->Record()->dfuMode);
    EXPECT_FALSE(instance->Record()->fpInterface0);
    EXPECT_FALSE(instance->Record()->intInPipe);
    EXPECT_EQ(RequestTo(*headset, zyr::kRequestIsInDFUMode).status, 0);

    // An update left there is taken up as in DFU 1.1's numbering: abort first, no reset.
    headset->ClearRequests();
    EXPECT_EQ(RequestTo(*headset, zyr::kRequestStartReconfiguring).status, 0);
    std::vector<sim::Operation> dfu;
    // Bits 5 and 6 of bmRequestType hold the kind of request, and 0x20 is a class request: 0x21
    // passes, while a standard 0x80 gives 0 and is left out. With DFU as the only interface, what
    // remains is DFU's.
    for (const auto& record : headset->Requests())
        if ((record.setup.bmRequestType & 0x60) == 0x20) dfu.push_back(record.operation);
    ASSERT_FALSE(dfu.empty());
    EXPECT_EQ(dfu[0], sim::Operation::DfuAbort);
    // The chip is already in DFU mode, so a reset is not needed to get there and could take it out
    // again.
    EXPECT_EQ(headset->CountRequests(sim::Operation::Reset), 0u);
    EXPECT_EQ(headset->Mode(), sim::HeadsetMode::Dfu);
}

TEST_F(AttachmentTest, EachHeadsetOnTheBusGetsItsOwnInstanceAndPath) {
    auto first = Plug(sim::HeadsetConfig{}, {1});
    // The second headset sits on port 3 of a hub on port 2. Its location in the path has the bus
    // first and then a digit for each port: bus 1, ports 2 and 3 give 1230000.
    auto second = Plug(sim::HeadsetConfig{}, {2, 3});
    ASSERT_EQ(Instances().size(), 2u);
    EXPECT_NE(first->EntryPath(), second->EntryPath());
    EXPECT_EQ(std::string(InstanceFor(*first)->Record()->path.get()), first->EntryPath());
    EXPECT_EQ(std::string(InstanceFor(*second)->Record()->path.get()), second->EntryPath());
    EXPECT_EQ(second->EntryPath(), "IOService:/UsbBus@1/Zyr Headset@1230000");
}

TEST_F(AttachmentTest, PathLongerThanTheRecordIsKeptAsNoPath) {
    sim::HeadsetConfig config;
    // The name alone makes the entry path longer than the record can hold.
    config.registryName = std::string(600, 'n');
    auto headset = Plug(config);
    auto instance = InstanceFor(*headset);
    ASSERT_TRUE(instance) << Log();
    // A path that does not fit is stored as empty and not cut short, since a cut path could be
    // taken for another headset's.
    EXPECT_EQ(instance->Record()->path_len, 0);
    EXPECT_EQ(instance->Record()->path[0], '\0');

    // Neither the whole path nor its first 499 bytes names this headset.
    std::vector<ServiceObject> services;
    transport_->GetMatchingServices(zyr::kDriverClassName, &services);
    ASSERT_EQ(services.size(), 1u);
    // The second text is what a record that had cut the path would hold, so it would match if the
    // driver had kept the first part.
    for (const std::string& wanted : {headset->EntryPath(), headset->EntryPath().substr(0, 499)}) {
        std::unique_ptr<UserConnection> connection;
        ASSERT_EQ(transport_->Open(services[0], 0, &connection), kIOReturnSuccess);
        // The client's block is made by this call, so the memory can be mapped only after it.
        ASSERT_EQ(connection->CallScalarMethod(zyr::kSelectorOpenUserClient), kIOReturnSuccess);
        std::unique_ptr<MappedMemory> memory;
        ASSERT_EQ(connection->MapMemory(zyr::kClientSharedMemoryType, &memory), kIOReturnSuccess);
        auto* block = reinterpret_cast<zyr::ClientSharedBlock*>(memory->Address());
        // strncpy fills the rest of the 2999 bytes with zeros, so the shorter text ends properly
        // and nothing older is left behind it.
        std::strncpy(block->string, wanted.c_str(), 2999);
        // Connection takes over both the connection and the mapping; block points into that
        // mapping and is good only as long as it is held.
        Connection held{std::move(connection), std::move(memory), block};
        // The error status is the answer for a path that is not this headset's.
        EXPECT_EQ(Request(held, zyr::kRequestIsEntryPathEquals).status, StatusOf(kIOReturnError));
        Close(held);
    }
}

}  // namespace
}  // namespace drivertest
