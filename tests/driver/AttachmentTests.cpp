#include <gtest/gtest.h>

#include <cstring>

#include "platform/kernel/UsbDescriptors.h"
#include "tests/driver/DriverTestSupport.h"

namespace drivertest {
namespace {

using namespace platform::kernel;

class AttachmentTest : public DriverTest {
  protected:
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
    ASSERT_TRUE(record->fpInterface && record->fpInterface0);
    EXPECT_EQ(record->fpInterface->getInterfaceDescriptor()->bInterfaceProtocol, 1);
    EXPECT_EQ(record->dfuInterfaceNumber, 2);
    EXPECT_EQ(record->fpInterface0->getInterfaceDescriptor()->bInterfaceClass, 0xE0);
    ASSERT_TRUE(record->intInPipe && record->bulkInPipe && record->bulkOutPipe);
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
    EXPECT_EQ(headset->CountRequests(sim::Operation::ClaimInterface), 0u);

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
    EXPECT_FALSE(record->intInPipe || record->bulkInPipe || record->bulkOutPipe);
    EXPECT_FALSE(record->inBuffer);
    EXPECT_FALSE(instance->getProvider()->isOpen());
    EXPECT_TRUE(headset->ClaimedInterfaces().empty());
}

TEST_F(AttachmentTest, ProtocolTwoInterfaceIsTakenEvenAfterARunTimeOne) {
    sim::HeadsetConfig config;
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
    bus_->Plug(headset);
    Quiet();
    EXPECT_TRUE(KernelLog::Shared().Contains("ZyrUSBDriver :: probe(): unable to set configuration"));
    auto instance = InstanceFor(*headset);
    ASSERT_TRUE(instance) << Log();
    EXPECT_TRUE(instance->Record()->intInPipe);
}

struct RefusedLayout {
    const char* name;
    std::function<void(sim::DeviceLayout&)> edit;
    const char* logLine;
};

class RefusedAttachmentTest : public AttachmentTest, public ::testing::WithParamInterface<RefusedLayout> {};

TEST_P(RefusedAttachmentTest, HeadsetIsRefusedAndLeftClosed) {
    sim::HeadsetConfig config;
    config.editRunTimeLayout = GetParam().edit;
    auto headset = Plug(config);
    EXPECT_TRUE(Instances().empty());
    EXPECT_TRUE(KernelLog::Shared().Contains(GetParam().logLine)) << Log();
    EXPECT_TRUE(KernelLog::Shared().Contains("ZyrUSBDriver 2.9.2.1011 :: stop(): Entering.."));
    EXPECT_TRUE(KernelLog::Shared().Contains("ZyrUSBDriver 2.9.2.1011 :: free(): Entering.."));
    EXPECT_TRUE(headset->ClaimedInterfaces().empty());
    auto devices = registry_->GetMatchingServices("IOUSBHostDevice");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_FALSE(devices[0]->isOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RefusedAttachmentTest,
    ::testing::Values(
        RefusedLayout{"RunTimeDfuWithoutHci",
                      [](sim::DeviceLayout& layout) {
                          std::erase_if(layout.interfaces, [](const sim::InterfaceLayout& interface) {
                              return interface.function == sim::InterfaceFunction::Hci;
                          });
                      },
                      "ZyrUSBDriver :: probe(): Interfaces not found..."},
        RefusedLayout{"HciWithoutInterruptIn",
                      [](sim::DeviceLayout& layout) {
                          std::erase_if(layout.interfaces[0].endpoints,
                                        [](const sim::EndpointLayout& endpoint) {
                                            return endpoint.type == StandardUSB::kEndpointTypeInterrupt;
                                        });
                      },
                      "ZyrUSBDriver :: probe(): unable to find intInPipe"},
        RefusedLayout{"NoDfuInterface", [](sim::DeviceLayout& layout) { layout.interfaces.pop_back(); },
                      "ZyrUSBDriver :: probe(): Interfaces not found..."}),
    [](const auto& info) { return std::string(info.param.name); });

// The driver serves what its interfaces say, at whatever ids the catalogue names.
TEST_F(AttachmentTest, AHeadsetOfAnotherMakerAtItsOwnIdsIsAttached) {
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
    EXPECT_EQ(record->dfuAttributes, 0x07) << "download, upload, manifestation tolerant, no detach";
    EXPECT_TRUE(record->manifestationTolerant);
    EXPECT_EQ(record->detachTimeoutMs, 5000);
    EXPECT_EQ(record->transferSize, 1023);
    EXPECT_EQ(RequestTo(*headset, zyr::kRequestIsInDFUMode).status, StatusOf(kIOReturnInvalid));
}

// What the driver host opens of a machine's devices, judged before it opens any: the layouts the
// probe takes, whatever the ids.
TEST(ServedDeviceTest, TheHostOpensWhatTheProbeTakesAndNothingElse) {
    using Interface = UsbDeviceSummary::Interface;
    const Interface kHci{0, 0xE0, 1, 1}, kSco{1, 0xE0, 1, 1}, kHid{1, 0x03, 0, 0};
    const Interface kRunTime{2, 0xFE, 1, 1}, kRunTime10{2, 0xFE, 1, 0}, kDfuMode{0, 0xFE, 1, 2};
    const Interface kIrdaBridge{2, 0xFE, 2, 0}, kTestAndMeasurement{2, 0xFE, 3, 1};
    const struct {
        const char* name;
        std::vector<Interface> interfaces;
        bool served;
    } kCases[] = {
        {"headset in run-time mode", {kHci, kHid, kRunTime}, true},
        {"BlueCore in run-time mode", {kHci, kSco, kRunTime10}, true},
        {"chip in DFU mode", {kDfuMode}, true},
        {"run-time DFU without HCI", {kHid, kRunTime}, false},
        {"Bluetooth adapter without DFU", {kHci, kSco}, false},
        {"HID device", {kHid}, false},
        {"other application-specific classes", {kHci, kIrdaBridge, kTestAndMeasurement}, false},
        {"nothing", {}, false},
    };
    for (const auto& each : kCases)
        for (const std::uint16_t vendor : {0x0A12, 0x05AC})
            EXPECT_EQ(zyr::IsServedDevice({vendor, 0x4A10, each.interfaces}), each.served) << each.name;
}

// A device whose interfaces are not a headset's is probed and left as it was: no instance, no claim.
TEST_F(AttachmentTest, ADeviceWithoutTheHeadsetsInterfacesIsLeftAlone) {
    sim::HeadsetConfig config;
    config.editRunTimeLayout = [](sim::DeviceLayout& layout) {
        std::erase_if(layout.interfaces, [](const sim::InterfaceLayout& interface) {
            return interface.function != sim::InterfaceFunction::Hid;
        });
    };
    auto device = Plug(config);
    EXPECT_TRUE(Instances().empty());
    EXPECT_TRUE(device->ClaimedInterfaces().empty());
    EXPECT_EQ(device->CountRequests(sim::Operation::ClaimInterface), 0u);
}

TEST_F(AttachmentTest, EachHeadsetOnTheBusGetsItsOwnInstanceAndPath) {
    auto first = Plug(sim::HeadsetConfig{}, {1});
    auto second = Plug(sim::HeadsetConfig{}, {2, 3});
    ASSERT_EQ(Instances().size(), 2u);
    EXPECT_NE(first->EntryPath(), second->EntryPath());
    EXPECT_EQ(std::string(InstanceFor(*first)->Record()->path.get()), first->EntryPath());
    EXPECT_EQ(std::string(InstanceFor(*second)->Record()->path.get()), second->EntryPath());
    EXPECT_EQ(second->EntryPath(), "IOService:/UsbBus@1/Zyr Headset@1230000");
}

TEST_F(AttachmentTest, PathLongerThanTheRecordIsKeptAsNoPath) {
    sim::HeadsetConfig config;
    config.registryName = std::string(600, 'n');
    auto headset = Plug(config);
    auto instance = InstanceFor(*headset);
    ASSERT_TRUE(instance) << Log();
    EXPECT_EQ(instance->Record()->path_len, 0);
    EXPECT_EQ(instance->Record()->path[0], '\0');

    // Neither the whole path nor its first 499 bytes names this headset.
    std::vector<ServiceObject> services;
    transport_->GetMatchingServices(zyr::kDriverClassName, &services);
    ASSERT_EQ(services.size(), 1u);
    for (const std::string& wanted : {headset->EntryPath(), headset->EntryPath().substr(0, 499)}) {
        std::unique_ptr<UserConnection> connection;
        ASSERT_EQ(transport_->Open(services[0], 0, &connection), kIOReturnSuccess);
        ASSERT_EQ(connection->CallScalarMethod(zyr::kSelectorOpenUserClient), kIOReturnSuccess);
        std::unique_ptr<MappedMemory> memory;
        ASSERT_EQ(connection->MapMemory(zyr::kClientSharedMemoryType, &memory), kIOReturnSuccess);
        auto* block = reinterpret_cast<zyr::ClientSharedBlock*>(memory->Address());
        std::strncpy(block->string, wanted.c_str(), 2999);
        Connection held{std::move(connection), std::move(memory), block};
        EXPECT_EQ(Request(held, zyr::kRequestIsEntryPathEquals).status, StatusOf(kIOReturnError));
        Close(held);
    }
}

}  // namespace
}  // namespace drivertest
