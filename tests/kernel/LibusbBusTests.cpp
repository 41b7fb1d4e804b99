/*
 * Checks how the libusb bus turns results and time limits into the driver's own terms, how a
 * device that cannot be opened is reported once, and that a bus starts and stops with an observer.
 * The first three tests need no USB access. The last one starts libusb and is skipped where that
 * fails.
 */
#include <gtest/gtest.h>
#include <libusb.h>

#include "platform/kernel/LibusbBus.h"

namespace {

using platform::kernel::LibusbBus;
using platform::kernel::LibusbStatus;
using platform::kernel::LibusbTimeout;
using platform::kernel::UsbDeviceSummary;
using platform::kernel::UsbTransferStatus;

TEST(LibusbBusTest, LibusbResultsReadAsTransferStatuses) {
    // Zero and positive results both mean success, since a transfer may return the number of bytes
    // moved. Errors without a status of their own, such as IO and ACCESS, become Error.
    const std::pair<int, UsbTransferStatus> cases[] = {
        {LIBUSB_SUCCESS, UsbTransferStatus::Completed},
        {12, UsbTransferStatus::Completed},  // a byte count
        {LIBUSB_ERROR_TIMEOUT, UsbTransferStatus::Timeout},
        {LIBUSB_ERROR_PIPE, UsbTransferStatus::Stall},
        {LIBUSB_ERROR_NO_DEVICE, UsbTransferStatus::Disconnected},
        // A reset after which the device enumerated as another one.
        {LIBUSB_ERROR_NOT_FOUND, UsbTransferStatus::Disconnected},
        {LIBUSB_ERROR_OVERFLOW, UsbTransferStatus::Overflow},
        {LIBUSB_ERROR_INTERRUPTED, UsbTransferStatus::Cancelled},
        {LIBUSB_ERROR_IO, UsbTransferStatus::Error},
        {LIBUSB_ERROR_ACCESS, UsbTransferStatus::Error},
    };
    for (const auto& [result, status] : cases)
        EXPECT_EQ(LibusbStatus(result), status) << result;
}

TEST(LibusbBusTest, NoTimeOutBecomesWaitingForEver) {
    // libusb reads 0 as "no limit"; ours means "only what is ready", and nothing may wait for ever.
    EXPECT_EQ(LibusbTimeout(std::chrono::milliseconds(0)), 1u);
    EXPECT_EQ(LibusbTimeout(std::chrono::milliseconds(-5)), 1u);
    EXPECT_EQ(LibusbTimeout(std::chrono::milliseconds(5000)), 5000u);
    // Long limits are capped: a day is 86400000 ms and becomes 600000 ms, ten minutes.
    EXPECT_EQ(LibusbTimeout(std::chrono::hours(24)), 600000u);
}

TEST(LibusbBusTest, DeviceThatCannotBeOpenedIsNamedOnceWhileItStays) {
    platform::kernel::OncePerDevice log;
    const std::uint32_t first = 0x0105, second = 0x0107;  // bus 1, addresses 5 and 7
    EXPECT_TRUE(log.First(first));
    for (int look = 0; look < 3; ++look) {
        // Keeping `second` in the set does not count as naming it, so its first report below still
        // succeeds. KeepOnly forgets just the devices missing from its list.
        log.KeepOnly({first, second});
        EXPECT_FALSE(log.First(first)) << "look " << look;
    }
    EXPECT_TRUE(log.First(second));
    log.KeepOnly({second});  // the first left the bus
    EXPECT_TRUE(log.First(first)) << "back again: named again";
    EXPECT_FALSE(log.First(second));
}

class NoteObserver final : public platform::kernel::UsbBus::Observer {
  public:
    void OnUsbDeviceAttached(const std::shared_ptr<platform::kernel::UsbBusDevice>&) override { ++attached; }
    void OnUsbDeviceDetached(const std::shared_ptr<platform::kernel::UsbBusDevice>&) override { ++detached; }
    int attached = 0;
    int detached = 0;
};

TEST(LibusbBusTest, StartsAndStopsWithoutMatchingDevices) {
    // This machine has no headset: the bus runs, reports nothing and stops cleanly.
    auto bus = LibusbBus::Create([](const UsbDeviceSummary& device) { return device.vendorId == 0x0A12; });
    if (!bus) GTEST_SKIP() << "libusb cannot start here";
    NoteObserver observer;
    // AddObserver returns the devices already present, so an observer has to look there as well as
    // wait for calls; here the list is empty.
    EXPECT_TRUE(bus->AddObserver(&observer).empty());
    EXPECT_TRUE(bus->Devices().empty());
    // The observer is a local object that the bus calls through a plain pointer, so it is taken
    // off before either of them goes.
    bus->RemoveObserver(&observer);
    bus.reset();
    EXPECT_EQ(observer.attached, 0);
}

}  // namespace
