// The bridge itself, seen through the stacks a real program uses: libusb over usbfs, raw usbfs ioctls
// and hidapi over hidraw.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/LibusbBus.h"
#include "sim/HeadsetHidFunction.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/UmockdevBridge.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::UmockdevBridge;

// The emulated device answers through the simulator, which on a loaded machine takes far longer than a
// real device; how long a transfer may take is not what these tests ask.
constexpr unsigned kAnswerMs = testsupport::kPatienceMs;

class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here skips the test's body but not TearDown, which is why TearDown
        // checks the context for null before it releases it.
        ASSERT_TRUE(UmockdevBridge::PreloadActive()) << "run under umockdev-wrapper";
        // The argument is the bus number that libusb later reports for the devices on it.
        bus_ = sim::SimulatedBus::Create(1);
        bridge_ = std::make_unique<UmockdevBridge>(bus_);
        ASSERT_EQ(libusb_init(&context_), 0);
    }
    void TearDown() override {
        // Taken down in the reverse order of SetUp: libusb lets go of its devices before the
        // bridge that emulates them goes, and the bridge before the simulated bus it was built on.
        if (context_) libusb_exit(context_);
        bridge_.reset();
        bus_.reset();
    }

    // Plugs the headset in at port 2 and waits for the bridge to settle, so that a test can look
    // for the device at once. A bridge that does not settle is reported, but the headset is still
    // returned.
    std::shared_ptr<sim::SimulatedHeadset> Plug(sim::HeadsetConfig config = {}) {
        auto headset = bus_->Plug(std::move(config), {2});
        EXPECT_TRUE(bridge_->Settle());
        return headset;
    }

    // The first device libusb lists with these ids, referenced; nullptr when none.
    libusb_device* Find(std::uint16_t vendor, std::uint16_t product) {
        libusb_device** list = nullptr;
        // A negative count is an error: the loop then does not run, the list stays null, which
        // libusb accepts when freeing, and the result is nullptr.
        const ssize_t count = libusb_get_device_list(context_, &list);
        libusb_device* found = nullptr;
        for (ssize_t i = 0; i < count && !found; ++i) {
            libusb_device_descriptor descriptor{};
            libusb_get_device_descriptor(list[i], &descriptor);
            if (descriptor.idVendor == vendor && descriptor.idProduct == product)
                found = libusb_ref_device(list[i]);
        }
        libusb_free_device_list(list, 1);
        return found;
    }

    // Returns nullptr both when no device has the ids and when opening fails. An open handle keeps
    // its own reference to the device, so the one from Find is dropped here; the caller closes the
    // handle.
    libusb_device_handle* Open(std::uint16_t product = 0x0001) {
        libusb_device* device = Find(0x0A12, product);
        if (!device) return nullptr;
        libusb_device_handle* handle = nullptr;
        libusb_open(device, &handle);
        libusb_unref_device(device);
        return handle;
    }

    std::shared_ptr<sim::SimulatedBus> bus_;
    std::unique_ptr<UmockdevBridge> bridge_;
    libusb_context* context_ = nullptr;
};

TEST_F(BridgeTest, LibusbFindsTheHeadsetWhereTheSimulatorPutItAndReadsItsStrings) {
    auto headset = Plug();
    libusb_device* device = Find(0x0A12, 0x0001);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(libusb_get_bus_number(device), 1);
    std::uint8_t ports[8] = {};
    // The return value is the depth of the port path: 1 means plugged straight into the root hub,
    // and the single entry is the port, 2, that Plug asked for.
    ASSERT_EQ(libusb_get_port_numbers(device, ports, sizeof ports), 1);
    EXPECT_EQ(ports[0], 2);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(device, &config), 0);
    EXPECT_EQ(config->bNumInterfaces, 3);
    libusb_free_config_descriptor(config);

    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(libusb_open(device, &handle), 0);
    libusb_unref_device(device);
    // The languages, then the string in the first: as libusb's own reader asks, without its 1 s bound.
    unsigned char languages[4] = {};
    // String descriptor 0 lists the languages: a length byte, a type byte, then 16-bit language
    // ids. Four bytes therefore mean exactly one language.
    ASSERT_EQ(libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                      LIBUSB_DT_STRING << 8, 0, languages, sizeof languages, kAnswerMs),
              4);
    unsigned char descriptor[128] = {};
    // The descriptor type goes in the high byte of wValue and the index in the low byte, so string
    // 2 is 0x0302. The language id arrives low byte first and is put together from bytes 2 and 3
    // of the answer above.
    const int length = libusb_control_transfer(
        handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, (LIBUSB_DT_STRING << 8) | 2,
        languages[2] | (languages[3] << 8), descriptor, sizeof descriptor, kAnswerMs);
    ASSERT_GT(length, 2);
    ASSERT_EQ(descriptor[1], LIBUSB_DT_STRING);
    std::string text;
    // The text is UTF-16, low byte first, after a two-byte header. The loop stops at the smaller
    // of the bytes received and the length the descriptor claims, so neither can lead it past
    // valid data. The 11 characters expected take 2 + 22 = 24 bytes; a character with a non-zero
    // high byte becomes a question mark and fails the comparison.
    for (int at = 2; at + 1 < std::min<int>(length, descriptor[0]); at += 2)
        text.push_back(descriptor[at + 1] == 0 ? static_cast<char>(descriptor[at]) : '?');
    EXPECT_EQ(text, "Zyr Headset");
    EXPECT_EQ(headset->CountRequests(sim::Operation::GetDescriptor), 2u) << "languages, then the string";
    libusb_close(handle);
}

TEST_F(BridgeTest, ClaimsFollowTheKernelsRules) {
    auto headset = Plug();
    libusb_device_handle* handle = Open();
    ASSERT_NE(handle, nullptr);
    // The HCI interface is bound to the Bluetooth driver, the HID interface to usbhid, DFU to none.
    EXPECT_EQ(libusb_kernel_driver_active(handle, 0), 1);
    EXPECT_EQ(libusb_kernel_driver_active(handle, 1), 1);
    EXPECT_EQ(libusb_kernel_driver_active(handle, 2), 0);
    // Automatic detaching is still off at this point, so a claim cannot push the kernel's driver
    // aside.
    EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_set_configuration(handle, 1), LIBUSB_ERROR_BUSY) << "interfaces are bound";

    // A class request to an interface nobody holds claims it on the way; one a driver holds fails.
    unsigned char status[6] = {};
    // 0xA1 is a class request to an interface, device to host, and the interface is named by
    // wIndex, here 2. No claim was made beforehand, so the claim seen next comes from the transfer
    // itself.
    EXPECT_EQ(libusb_control_transfer(handle, 0xA1, 3, 0, 2, status, sizeof status, kAnswerMs), 6);
    EXPECT_EQ(headset->ClaimedInterfaces(), (std::set<std::uint8_t>{2}));
    unsigned char command[4] = {0x00, 0xFC, 0x00, 0x00};
    // 0x21 is the same kind of request in the other direction, with wIndex 0: the interface its
    // driver still holds. The simulator must not be reached through it.
    EXPECT_EQ(libusb_control_transfer(handle, 0x21, 0, 0, 0, command, sizeof command, kAnswerMs),
              LIBUSB_ERROR_IO);

    // From here on libusb detaches the kernel's driver when an interface is claimed and attaches
    // it again on release, so the claim that was busy above now succeeds.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    EXPECT_EQ(libusb_claim_interface(handle, 0), 0);
    // Interface 2 is still in the set because the claim made implicitly by the class request lasts
    // until it is released or the file is closed.
    EXPECT_EQ(headset->ClaimedInterfaces(), (std::set<std::uint8_t>{0, 2}));
    EXPECT_EQ(libusb_release_interface(handle, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(handle, 0), 1) << "given back to the kernel";
    libusb_close(handle);
    // Interface 2 was never released explicitly, so only the close can have freed it. The
    // simulator's view is waited for and not read once.
    EXPECT_TRUE(testsupport::Eventually([&] { return headset->ClaimedInterfaces().empty(); }))
        << "a closed file gives up its claims";
}

TEST_F(BridgeTest, SynchronousControlAndBulkIoctlsReachTheSimulator) {
    auto headset = Plug();
    const std::string node = bridge_->UsbNode(*headset);
    ASSERT_FALSE(node.empty());
    const int fd = ::open(node.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    Bytes descriptor(18);
    // A standard GET_DESCRIPTOR for the device descriptor: type 1 in the high byte of wValue,
    // index 0, and the 18 bytes that descriptor always has.
    usbdevfs_ctrltransfer control{0x80, 0x06, 0x0100, 0, 18, kAnswerMs, descriptor.data()};
    EXPECT_EQ(::ioctl(fd, USBDEVFS_CONTROL, &control), 18);
    EXPECT_EQ(descriptor, headset->Layout().DeviceDescriptor());

    Bytes acl = {0x01, 0x20, 0x00, 0x00};
    // Endpoint 0x02 is an OUT endpoint, its direction bit being clear. The four bytes are an ACL
    // header whose length field is zero, so no payload follows.
    usbdevfs_bulktransfer bulk{0x02, 4, kAnswerMs, acl.data()};
    EXPECT_EQ(::ioctl(fd, USBDEVFS_BULK, &bulk), -1) << "the HCI interface is the Bluetooth driver's";
    EXPECT_EQ(errno, EBUSY);
    // Detaches the bound driver and claims interface 0 in one step, so nothing can take the
    // interface in between. The flag makes the call fail if the driver named, usbfs, is the one
    // that holds it.
    usbdevfs_disconnect_claim claim{0, USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER, "usbfs"};
    ASSERT_EQ(::ioctl(fd, USBDEVFS_DISCONNECT_CLAIM, &claim), 0);
    EXPECT_EQ(::ioctl(fd, USBDEVFS_BULK, &bulk), 4);
    // The same transfer was issued twice, but only one request is recorded: the refused one never
    // got as far as the device.
    const auto out = headset->Requests(sim::Operation::AclOut);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dataOut, acl);
    ::close(fd);
}

TEST_F(BridgeTest, ReEnumerationIsARemovalAndAnArrivalAtANewAddress) {
    auto headset = Plug();
    libusb_device_handle* handle = Open();
    ASSERT_NE(handle, nullptr);
    // Read before the reset, as the comparison below needs the address the device had in its first
    // life.
    const int address = libusb_get_device_address(libusb_get_device(handle));
    headset->WarmReset();
    ASSERT_TRUE(bridge_->Settle());
    unsigned char text[64] = {};
    // The handle belongs to the device that was removed. It does not follow the headset to its new
    // address, so it must be closed and the device looked up again.
    EXPECT_EQ(libusb_get_string_descriptor_ascii(handle, 2, text, sizeof text), LIBUSB_ERROR_NO_DEVICE);
    libusb_close(handle);
    libusb_device* again = Find(0x0A12, 0x0001);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(libusb_get_device_address(again), address);
    libusb_unref_device(again);
    // One for the plug and one for the reset.
    EXPECT_EQ(bridge_->Enumerations(), 2);
}

// Answers GET_REPORT with a fixed feature report, and every output report with an input report.
class EchoFunction final : public sim::HidFunction {
  public:
    void OnOutputReport(sim::SimulatedHeadset& headset, std::span<const std::uint8_t> report) override {
        Bytes answer(report.begin(), report.end());
        // The added byte sets the answer apart from the report sent, so a read that returned the
        // written data unchanged would fail: 4 bytes go out and 5 come back.
        answer.push_back(0xEE);
        headset.SendHidInputReport(answer);
    }
    // Type 1 is an input report and type 3 a feature report, as in the HID standard. The two
    // answers differ in content and length, so a mix-up of types shows, and the id comes first in
    // each. Any other type gets no answer.
    std::optional<Bytes> OnGetReport(sim::SimulatedHeadset&, std::uint8_t type, std::uint8_t id) override {
        if (type == 1) return Bytes{id, 0x33};
        if (type == 3) return Bytes{id, 0x11, 0x22};
        return std::nullopt;
    }
};

TEST_F(BridgeTest, HidrawCarriesOutputInputAndFeatureReports) {
    auto headset = Plug();
    // Set before the node is opened and written to, since the echo to the first output report
    // comes from this function.
    headset->SetHidFunction(std::make_shared<EchoFunction>());
    const std::string node = bridge_->HidrawNode(*headset);
    ASSERT_TRUE(node.starts_with("/dev/hidraw")) << node;
    hid_device* device = hid_open_path(node.c_str());
    ASSERT_NE(device, nullptr);

    // The first byte is the report's id, 2, and hidapi counts it, so the write returns 4 for three
    // bytes of data.
    const Bytes report = {2, 1, 2, 3};
    EXPECT_EQ(hid_write(device, report.data(), report.size()), 4);
    const auto writes = headset->Requests(sim::Operation::HidOutputReport);
    ASSERT_EQ(writes.size(), 1u) << "on the interrupt-out endpoint";
    EXPECT_EQ(writes[0].dataOut, report);
    Bytes input(64);
    ASSERT_EQ(hid_read_timeout(device, input.data(), input.size(), 5000), 5);
    EXPECT_EQ(Bytes(input.begin(), input.begin() + 5), (Bytes{2, 1, 2, 3, 0xEE}));
    // With a timeout of 0 the read returns at once, and 0 means that no report is waiting.
    EXPECT_EQ(hid_read_timeout(device, input.data(), input.size(), 0), 0) << "one report, read once";

    Bytes feature(8, 0);
    // hidapi takes the wanted report's id from the first byte of the buffer. The buffer is larger
    // than the answer, so the returned length of 3 is the device's own and not the buffer's size.
    feature[0] = 5;
    ASSERT_EQ(hid_get_feature_report(device, feature.data(), feature.size()), 3);
    EXPECT_EQ(Bytes(feature.begin(), feature.begin() + 3), (Bytes{5, 0x11, 0x22}));
    Bytes inputReport(8, 0);
    inputReport[0] = 2;
    ASSERT_EQ(hid_get_input_report(device, inputReport.data(), inputReport.size()), 2);
    EXPECT_EQ(Bytes(inputReport.begin(), inputReport.begin() + 2), (Bytes{2, 0x33}));
    const auto gets = headset->Requests(sim::Operation::HidGetReport);
    ASSERT_EQ(gets.size(), 2u);
    // wValue holds the report type in its high byte and the id in its low byte: type 3 with id 5
    // gives 0x0305, and type 1 with id 2 gives 0x0102 for the input report.
    EXPECT_EQ(gets[0].setup.wValue, 0x0305) << "feature report 5";
    EXPECT_EQ(gets[0].setup.wIndex, 1) << "the HID interface";
    EXPECT_EQ(gets[1].setup.wValue, 0x0102) << "input report 2";

    const Bytes setting = {7, 0x44, 0x55};
    EXPECT_EQ(hid_send_feature_report(device, setting.data(), setting.size()), 3);
    // Output reports are recorded as a different operation, so this list holds just the feature
    // report sent above.
    const auto sets = headset->Requests(sim::Operation::HidSetReport);
    ASSERT_EQ(sets.size(), 1u) << "on the control pipe";
    EXPECT_EQ(sets[0].setup.wValue, 0x0307) << "feature report 7";
    EXPECT_EQ(sets[0].dataOut, setting) << "its id first in the data stage";
    hid_close(device);
}

// The driver host's bus keeps an idle headset open without touching it: an emulated node polls
// ready all the time, and a loop that handled libusb's events between transfers would reap it in vain
// hundreds of times a second.
TEST_F(BridgeTest, TheHostsBusLeavesAnIdleHeadsetAlone) {
    auto headset = Plug();
    auto passing = bus_->Plug(sim::HeadsetConfig{}, std::vector<std::uint8_t>{3});
    ASSERT_TRUE(bridge_->Settle());
    class Watched final : public platform::kernel::UsbBus::Observer {
      public:
        void OnUsbDeviceAttached(const std::shared_ptr<platform::kernel::UsbBusDevice>&) override {
            ++attached;
        }
        void OnUsbDeviceDetached(const std::shared_ptr<platform::kernel::UsbBusDevice>&) override {
            ++detached;
        }
        // Atomic so that the bus may call the observer from another thread while the test polls
        // the counts.
        std::atomic<int> attached{0};
        std::atomic<int> detached{0};
    } watched;
    auto bus = platform::kernel::LibusbBus::Create(
        [](const platform::kernel::UsbDeviceSummary& device) { return device.vendorId == 0x0A12; });
    ASSERT_TRUE(bus);
    // Devices already known are returned and later ones are announced to the observer, so the two
    // have to be added: one present and one attached also make the 2 expected.
    const auto present = bus->AddObserver(&watched);
    ASSERT_TRUE(present.size() == 2 || testsupport::Eventually([&] {
                    return present.size() + static_cast<std::size_t>(watched.attached) == 2;
                }));
    // Both opened: from now on nothing is asked of the first, while the bus goes on looking at the
    // list until it finds the other gone.
    const std::size_t before = bridge_->EmptyReaps(*headset);
    // The second headset serves as a clock: once its removal has been noticed, the bus has
    // demonstrably been at work since the count was taken, so an unchanged count for the first
    // headset means something.
    bus_->Unplug(passing);
    ASSERT_TRUE(bridge_->Settle());
    ASSERT_TRUE(testsupport::Eventually([&] { return watched.detached > 0; }, testsupport::kPatience));
    EXPECT_EQ(bridge_->EmptyReaps(*headset), before);
    // The bus was given a plain pointer to a local object, so the observer is taken off before
    // that object goes out of scope.
    bus->RemoveObserver(&watched);
}

}  // namespace
