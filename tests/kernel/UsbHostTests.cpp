/*
 * Exercises USB device, interface and pipe objects from publication to departure, without a driver
 * on top. Most tests plug a simulated headset into a bus that a registry watches, wait until the
 * registry is quiet, and then work on the entries it published. The naming and
 * malformed-descriptor tests skip the registry and build a device entry straight from a backend
 * device, which lets them set faults or bytes beforehand. Time-outs run on the test environment's
 * clock, so a test that waits for one has to advance that clock itself.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

#include "platform/kernel/KernelLog.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/UsbHostDevice.h"
#include "platform/kernel/UsbHostInterface.h"
#include "platform/kernel/UsbHostPipe.h"
#include "platform/kernel/UsbRegistryNames.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace platform::kernel;
using namespace std::chrono_literals;

// The kit's USB family over the simulated bus, without a driver.
class UsbHostTest : public testsupport::CorvaneTest {
  protected:
    // The bus is attached before the headset is plugged in, and the look-ups come after WaitQuiet,
    // so they see the finished set of entries. A fatal failure in SetUp keeps the test body from
    // running, which is why the tests don't repeat these checks.
    void SetUp() override {
        CorvaneTest::SetUp();
        bus_ = sim::SimulatedBus::Create(1);
        registry_ = std::make_unique<Registry>();
        registry_->AttachBus(bus_);
        // Port 4 on bus 1 is where the location 0x01400000 and the port path 1-4 in the tests come
        // from.
        headset_ = bus_->Plug(sim::HeadsetConfig{}, {4});
        ASSERT_TRUE(registry_->WaitQuiet(testsupport::kPatience));
        auto devices = registry_->GetMatchingServices("IOUSBHostDevice");
        ASSERT_EQ(devices.size(), 1u);
        device_ = std::dynamic_pointer_cast<UsbHostDevice>(devices[0]);
        for (const auto& entry : registry_->GetMatchingServices("IOUSBHostInterface"))
            interfaces_.push_back(std::dynamic_pointer_cast<UsbHostInterface>(entry));
    }
    // The references to entries are dropped before the registry that published them, and the base
    // class is torn down last.
    void TearDown() override {
        interfaces_.clear();
        device_.reset();
        registry_.reset();
        CorvaneTest::TearDown();
    }

    std::shared_ptr<sim::SimulatedBus> bus_;
    std::unique_ptr<Registry> registry_;
    std::shared_ptr<sim::SimulatedHeadset> headset_;
    std::shared_ptr<UsbHostDevice> device_;
    // Kept in the order the registry returned them. The tests index this by interface number,
    // which the first test verifies.
    std::vector<std::shared_ptr<UsbHostInterface>> interfaces_;
};

// Stands for the driver that opens things.
class Client final : public Service {
  public:
    // A client is passed by pointer to open, close and the requests, which is how a service tells
    // who holds it.
    Client() : Service({"Client"}) {}
};

TEST_F(UsbHostTest, DeviceIsPublishedConfiguredAndDescribed) {
    EXPECT_EQ(device_->getPath(), headset_->EntryPath());
    // The unit address is the location id in hex without its leading zero.
    EXPECT_EQ(device_->getPath(), "IOService:/UsbBus@1/Zyr Headset@1400000");
    const auto properties = device_->copyProperties();
    EXPECT_EQ(NumberProperty(properties, "idVendor"), 0x0A12u);
    EXPECT_EQ(NumberProperty(properties, "idProduct"), 0x0001u);
    EXPECT_EQ(NumberProperty(properties, "locationID"), 0x01400000u);
    EXPECT_EQ(TextProperty(properties, "PortPath"), "1-4");
    EXPECT_EQ(TextProperty(properties, "USB Product Name"), "Zyr Headset");
    EXPECT_EQ(TextProperty(properties, "USB Vendor Name"), "ZyrCorp");
    EXPECT_EQ(device_->getCurrentConfigurationDescriptor()->bConfigurationValue, 1);

    ASSERT_EQ(interfaces_.size(), 3u);
    for (std::uint8_t number = 0; number < 3; ++number) {
        EXPECT_EQ(interfaces_[number]->getInterfaceDescriptor()->bInterfaceNumber, number);
        EXPECT_EQ(interfaces_[number]->getPath(),
                  headset_->EntryPath() + "/IOUSBHostInterface@" + std::to_string(number));
        EXPECT_EQ(interfaces_[number]->getDevice(), device_.get());
    }
    // Publishing the device must configure it exactly once; a second request would show up in this
    // count.
    EXPECT_EQ(headset_->Requests(sim::Operation::SetConfiguration).size(), 1u);
}

TEST_F(UsbHostTest, RequestsNeedTheirServiceOpenAndOpeningClaims) {
    auto client = std::make_shared<Client>();
    // A class request to interface 2 that reads 6 bytes: the DFU status, whose fifth byte is the
    // state.
    StandardUSB::DeviceRequest getStatus{0xA1, 3, 0, 2, 6};
    std::uint8_t status[6];
    std::uint32_t transferred = 0;
    auto& dfu = *interfaces_[2];
    EXPECT_EQ(dfu.deviceRequest(client.get(), getStatus, status, transferred), kIOReturnNotOpen);
    EXPECT_EQ(device_->setConfiguration(client.get(), 1), kIOReturnNotOpen);
    // A pipe can be had while the interface is closed; the open state is checked when a transfer
    // is made. An endpoint address the interface lacks gives null.
    auto pipe = interfaces_[0]->copyPipe(0x81);
    ASSERT_TRUE(pipe);
    EXPECT_EQ(pipe, interfaces_[0]->copyPipe(0x81)) << "one pipe per endpoint";
    EXPECT_FALSE(interfaces_[0]->copyPipe(0x85));
    auto buffer = BufferMemoryDescriptor::withCapacity(128, kIODirectionIn);
    // The call names no client, so the refusal rests on whether the pipe's interface is open.
    EXPECT_EQ(pipe->io(buffer.get(), 128, transferred), kIOReturnNotOpen);

    // Opening the interface claims it on the device and closing releases it, so the set of claimed
    // interfaces goes from {2} back to empty.
    ASSERT_TRUE(dfu.open(client.get(), kIOServiceSeize));
    EXPECT_EQ(headset_->ClaimedInterfaces(), (std::set<std::uint8_t>{2}));
    EXPECT_EQ(dfu.deviceRequest(client.get(), getStatus, status, transferred), kIOReturnSuccess);
    EXPECT_EQ(transferred, 6u);
    EXPECT_EQ(status[4], 0) << "appIDLE";
    dfu.close(client.get());
    EXPECT_TRUE(headset_->ClaimedInterfaces().empty());

    ASSERT_TRUE(device_->open(client.get()));
    EXPECT_EQ(device_->setConfiguration(client.get(), 1), kIOReturnSuccess);
    // The device is open here, so the error is about the value 7 and not about access.
    EXPECT_EQ(device_->setConfiguration(client.get(), 7), kIOReturnBadArgument);
    device_->close(client.get());
}

TEST_F(UsbHostTest, PipeReadsAreBoundedByTheirTimeOut) {
    auto client = std::make_shared<Client>();
    ASSERT_TRUE(interfaces_[0]->open(client.get()));
    auto pipe = interfaces_[0]->copyPipe(0x81);
    auto buffer = BufferMemoryDescriptor::withCapacity(128, kIODirectionIn);
    std::uint32_t transferred = 0;
    // Nothing advances the clock before this call, so it has to return without waiting when no
    // data is there.
    EXPECT_EQ(pipe->readPending(buffer.get(), 128, transferred), kIOUSBTransactionTimeout);

    // "No time-out" from a driver still ends: after the default five seconds.
    const auto started = Clock().Now();
    // The read blocks until the clock moves, so it runs on a thread of its own while this one
    // advances time. It holds references to the buffer and the count, so neither may be used again
    // before get() returns.
    auto read = std::async(std::launch::async, [&] { return pipe->io(buffer.get(), 128, transferred, 0); });
    // Each pass gives the reader 200 microseconds of real time and then adds 10 ms to the test's
    // clock, so five seconds take about 500 passes, roughly a tenth of a second in reality.
    while (read.wait_for(200us) != std::future_status::ready)
        Clock().Advance(10ms);
    EXPECT_EQ(read.get(), kIOUSBTransactionTimeout);
    EXPECT_GE(Clock().Now() - started, 5s);
    EXPECT_EQ(pipe->io(buffer.get(), 129, transferred), kIOReturnBadArgument) << "longer than the buffer";
    interfaces_[0]->close(client.get());
}

// The first checks run without WaitQuiet on purpose: entries must turn inactive as part of the
// unplugging itself. Their removal from the registry may finish later, so the look-ups wait for
// it. The fixture's pointers keep the objects alive throughout.
TEST_F(UsbHostTest, DepartureMakesTheEntriesInactiveAtOnce) {
    bus_->Unplug(headset_);
    EXPECT_TRUE(device_->isInactive());
    EXPECT_TRUE(interfaces_[0]->isInactive());
    EXPECT_EQ(device_->reset(), kIOReturnNoDevice);
    auto client = std::make_shared<Client>();
    EXPECT_FALSE(interfaces_[0]->open(client.get()));
    ASSERT_TRUE(registry_->WaitQuiet(testsupport::kPatience));
    EXPECT_TRUE(registry_->GetMatchingServices("IOUSBHostDevice").empty());
    EXPECT_TRUE(registry_->GetMatchingServices("IOUSBHostInterface").empty());
}

// A holder of the old entry can't go on with it after a reset: it stays inactive and has no path,
// while a new object appears under the same path. Code that resets a device has to look it up
// again.
TEST_F(UsbHostTest, ResetPublishesTheDeviceAgainAsANewEntry) {
    EXPECT_EQ(device_->reset(), kIOReturnSuccess);
    ASSERT_TRUE(registry_->WaitQuiet(testsupport::kPatience));
    auto devices = registry_->GetMatchingServices("IOUSBHostDevice");
    ASSERT_EQ(devices.size(), 1u);
    // The old object is still held here, so the new one cannot share its address and the
    // comparison is meaningful.
    EXPECT_NE(devices[0], device_);
    EXPECT_TRUE(device_->isInactive());
    EXPECT_FALSE(device_->getPath()) << "the old entry has left the registry";
    EXPECT_EQ(devices[0]->getPath(), headset_->EntryPath());
}

// The registry name is the product string, read as a USB stack reads strings: a request the device
// did not answer is asked again, up to three times.
struct NamingCase {
    const char* name;
    sim::Fault fault;
    std::optional<std::string> systemName;  // what the backend says the system named the device
    std::string expected;
    // Counts the string requests that reach the device, stalled ones included.
    std::size_t stringReads;
};

// GoogleTest finds this by argument type and prints the case's name instead of its raw bytes.
void PrintTo(const NamingCase& value, std::ostream* out) { *out << value.name; }

class RegistryNameTest : public testsupport::CorvaneTest, public ::testing::WithParamInterface<NamingCase> {};

TEST_P(RegistryNameTest, TheProductStringNamesTheDevice) {
    // The log is shared by the whole process, so a message left by an earlier case would satisfy
    // the check at the end.
    KernelLog::Shared().Clear();
    auto bus = sim::SimulatedBus::Create(1);
    sim::HeadsetConfig config;
    config.registryName = GetParam().systemName;
    auto headset = bus->Plug(config, {4});
    auto devices = bus->Devices();
    ASSERT_EQ(devices.size(), 1u);
    // Plugging in may already have caused requests. Clearing them, and setting the fault only now,
    // makes the count cover withBusDevice alone.
    headset->ClearRequests();
    headset->InjectFault(GetParam().fault);

    const auto entry = UsbHostDevice::withBusDevice(devices[0]);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->getName(), GetParam().expected);
    std::size_t reads = 0;
    // Other descriptors are fetched by the same operation, so the type in the high byte of wValue
    // picks out the strings: 0x0302 would be type 3, index 2.
    for (const auto& request : headset->Requests(sim::Operation::GetDescriptor))
        if (request.setup.wValue >> 8 == StandardUSB::kDescriptorTypeString) ++reads;
    EXPECT_EQ(reads, GetParam().stringReads);
    // The message and the default name go together: the log must hold it when the fallback was
    // used and must not hold it otherwise.
    EXPECT_EQ(KernelLog::Shared().Contains("ZyrUSBDriver: USB device 1-4 gave no product string in 3 tries"),
              GetParam().expected == kUsbDeviceDefaultName);
}

// The device's string requests stalled `times` times (-1: every one).
sim::Fault StringFault(int times) {
    return {.kind = sim::FaultKind::Stall, .on = sim::Operation::GetStringDescriptor, .times = times};
}

// With two stalls the third try succeeds, so three reads still give the real name. When every try
// stalls, the count stops at three. A name from the system wins without a single read, which the
// permanent stall in that case confirms.
INSTANTIATE_TEST_SUITE_P(
    Reads, RegistryNameTest,
    ::testing::Values(NamingCase{"Answered", StringFault(0), std::nullopt, "Zyr Headset", 1},
                      NamingCase{"AskedAgain", StringFault(2), std::nullopt, "Zyr Headset", 3},
                      NamingCase{"NeverAnswered", StringFault(-1), std::nullopt, "IOUSBHostDevice", 3},
                      NamingCase{"NamedByTheSystem", StringFault(-1), "Named", "Named", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A backend device with hand-made descriptors.
class FakeBusDevice final : public UsbBusDevice {
  public:
    // The last byte announces two configurations, so indexes 0 and 1 are both in range.
    static constexpr std::uint8_t kDevice[] = {18,   1,    0,    2, 0, 0, 0, 64, 0x34,
                                               0x12, 0x78, 0x56, 0, 1, 0, 0, 0,  2};
    // A good configuration, and one with a descriptor of length 0 inside.
    static constexpr std::uint8_t kGood[] = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFE, 1, 2, 0};
    // Byte 9, the length of the interface descriptor, is 0, while the total of 18 still matches
    // the array.
    static constexpr std::uint8_t kBad[] = {9, 2, 18, 0, 1, 2, 0, 0x80, 50, 0, 4, 0, 0, 0, 0xFE, 1, 2, 0};
    // Copies held by each object, so a test can alter its own device's bytes without touching the
    // constants.
    std::vector<std::uint8_t> device{std::begin(kDevice), std::end(kDevice)};
    std::vector<std::uint8_t> good{std::begin(kGood), std::end(kGood)};
    std::vector<std::uint8_t> bad{std::begin(kBad), std::end(kBad)};

    std::uint8_t BusNumber() const override { return 3; }
    std::vector<std::uint8_t> PortNumbers() const override { return {1}; }
    std::optional<std::string> SystemProductName() const override { return std::nullopt; }
    std::vector<std::uint8_t> DeviceDescriptor() const override { return device; }
    std::optional<std::vector<std::uint8_t>> ConfigurationDescriptor(std::uint8_t index) const override {
        // The bad configuration comes first, so the test also shows that it does not hide the good
        // one behind it.
        return index == 0 ? bad : good;
    }
    // Every control request stalls, so strings cannot be read and the descriptors above are the
    // only source of data.
    UsbTransferResult ControlTransfer(const StandardUSB::DeviceRequest&, std::span<std::uint8_t>,
                                      platform::Duration) override {
        return {UsbTransferStatus::Stall, 0};
    }
    UsbTransferResult Transfer(std::uint8_t, std::span<std::uint8_t>, platform::Duration) override {
        return {UsbTransferStatus::Stall, 0};
    }
    UsbTransferStatus SetConfiguration(std::uint8_t, platform::Duration) override {
        return UsbTransferStatus::Completed;
    }
    UsbTransferStatus ClaimInterface(std::uint8_t) override { return UsbTransferStatus::Completed; }
    UsbTransferStatus ReleaseInterface(std::uint8_t) override { return UsbTransferStatus::Completed; }
    UsbTransferStatus ClearHalt(std::uint8_t) override { return UsbTransferStatus::Completed; }
    UsbTransferStatus Reset() override { return UsbTransferStatus::Completed; }
    bool IsAttached() const override { return true; }
};

// One malformed configuration costs only itself: the entry is still made and index 1 is offered. A
// device descriptor cut short is different, since no entry can be built from it.
TEST(UsbHostDevice, MalformedConfigurationIsNotOffered) {
    auto entry = UsbHostDevice::withBusDevice(std::make_shared<FakeBusDevice>());
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->getConfigurationDescriptor(0)) << "a descriptor of length 0 inside";
    ASSERT_TRUE(entry->getConfigurationDescriptor(1));
    EXPECT_EQ(entry->getName(), "IOUSBHostDevice");
    // Bus 3 and port 1 give 0x03100000, printed without the leading zero.
    EXPECT_EQ(entry->getLocation(), "3100000");
    EXPECT_FALSE(entry->getStringDescriptor(2)) << "a stalled string request gives none";

    auto truncated = std::make_shared<FakeBusDevice>();
    // Leaves 10 of the descriptor's 18 bytes, though its length byte still says 18.
    truncated->device.resize(10);
    EXPECT_FALSE(UsbHostDevice::withBusDevice(truncated));
}

}  // namespace
