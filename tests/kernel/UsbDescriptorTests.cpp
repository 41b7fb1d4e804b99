/*
 * Checks the helpers beneath the USB classes: walking and validating descriptors, turning string
 * descriptors into UTF-8, building registry paths and location ids, and reducing IOReturn codes to
 * statuses. No bus or device takes part; literal bytes and numbers go in and the results are
 * compared. Two tests share one hand-made configuration, and the second damages copies of it at
 * fixed byte offsets, so a change to its layout has to be carried over to those offsets.
 */
#include <gtest/gtest.h>

#include "platform/kernel/IOReturn.h"
#include "platform/kernel/UsbDescriptors.h"
#include "platform/kernel/UsbRegistryNames.h"

namespace {

using namespace platform::kernel;

// The interfaces start at offsets 9 and 32, the endpoints at 18 and 25, and the class descriptor
// at 41. It ends at 41 + 7 = 48, the little-endian total in bytes 2 and 3.
const std::uint8_t kConfiguration[] = {
    9, 2,    48,   0, 2,  1,    0, 0x80, 50,  // configuration, 48 bytes, 2 interfaces
    9, 4,    0,    0, 2,  0xE0, 1, 1,    0,   // interface 0: 2 endpoints
    7, 5,    0x81, 3, 16, 0,    1,            //   interrupt in
    7, 5,    0x02, 2, 64, 0,    0,            //   bulk out
    9, 4,    1,    0, 0,  0xFE, 1, 1,    0,   // interface 1: no endpoints
    7, 0x21, 1,    2, 3,  4,    5,            //   a class descriptor
};

TEST(UsbDescriptors, EndpointWalkStaysInsideItsInterface) {
    const auto* configuration = reinterpret_cast<const StandardUSB::ConfigurationDescriptor*>(kConfiguration);
    const auto* first = StandardUSB::getNextInterfaceDescriptor(configuration, nullptr);
    ASSERT_TRUE(first);
    std::vector<std::uint8_t> addresses;
    // The previous result is the cursor for the next call, and null starts the walk over. After
    // the endpoint at offset 25 comes interface 1 at 32, which has to end the walk.
    for (const auto* endpoint = StandardUSB::getNextEndpointDescriptor(configuration, first, nullptr);
         endpoint; endpoint = StandardUSB::getNextEndpointDescriptor(configuration, first, endpoint))
        addresses.push_back(StandardUSB::getEndpointAddress(endpoint));
    EXPECT_EQ(addresses, (std::vector<std::uint8_t>{0x81, 0x02}));
    const auto* endpoint = StandardUSB::getNextEndpointDescriptor(configuration, first, nullptr);
    EXPECT_EQ(StandardUSB::getEndpointDirection(endpoint), StandardUSB::kEndpointDirectionIn);
    EXPECT_EQ(StandardUSB::getEndpointType(endpoint), StandardUSB::kEndpointTypeInterrupt);

    const auto* second = StandardUSB::getNextInterfaceDescriptor(configuration, first);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->bInterfaceNumber, 1);
    EXPECT_FALSE(StandardUSB::getNextEndpointDescriptor(configuration, second, nullptr));
    // Uses the same cursor scheme, filtered by type: starting behind interface 1, it finds the
    // 0x21 descriptor in the last 7 bytes.
    const auto* functional =
        StandardUSB::getNextAssociatedDescriptorWithType(configuration, second, nullptr, 0x21);
    ASSERT_TRUE(functional);
    EXPECT_EQ(functional->bLength, 7);
    EXPECT_FALSE(StandardUSB::getNextInterfaceDescriptor(configuration, second));
}

TEST(UsbDescriptors, MalformedConfigurationsAreRecognised) {
    std::vector<std::uint8_t> good(std::begin(kConfiguration), std::end(kConfiguration));
    EXPECT_TRUE(StandardUSB::IsWellFormedConfiguration(good.data(), good.size()));

    auto zeroLength = good;
    // Byte 9 is the length of interface 0, the first descriptor after the header.
    zeroLength[9] = 0;  // a descriptor of length 0 would walk on the spot
    auto overrun = good;
    // Byte 41 is that descriptor's length: 41 + 40 = 81, while the total is 48.
    overrun[41] = 40;  // the last descriptor claims more than wTotalLength
    auto longerThanData = good;
    // This is the low byte of wTotalLength: 200 bytes claimed, 48 held.
    longerThanData[2] = 200;
    for (const auto& bytes : {zeroLength, overrun, longerThanData})
        EXPECT_FALSE(StandardUSB::IsWellFormedConfiguration(bytes.data(), bytes.size()));

    // Even over such bytes the walk ends inside wTotalLength.
    const auto* configuration =
        reinterpret_cast<const StandardUSB::ConfigurationDescriptor*>(zeroLength.data());
    EXPECT_FALSE(StandardUSB::getNextDescriptor(configuration, nullptr));
}

struct TextCase {
    const char* name;
    std::vector<std::uint8_t> descriptor;
    std::string text;
};

class StringDescriptorTextTest : public ::testing::TestWithParam<TextCase> {};

// The real size goes in beside the bytes because the length byte cannot be relied on: 40 claimed
// over 4 bytes must still read just one character.
TEST_P(StringDescriptorTextTest, Utf16BecomesUtf8) {
    EXPECT_EQ(StringDescriptorText(GetParam().descriptor.data(), GetParam().descriptor.size()),
              GetParam().text);
}

// The units 0xD83C and 0xDFA7 join into the code point 0x1F3A7, four bytes in UTF-8; the first
// half alone becomes the replacement character. In OddLength, 5 - 2 leaves three bytes: one unit,
// and a stray byte that is dropped.
INSTANTIATE_TEST_SUITE_P(
    Texts, StringDescriptorTextTest,
    ::testing::Values(TextCase{"Ascii", {8, 3, 'Z', 0, 'y', 0, 'r', 0}, "Zyr"},
                      TextCase{"TwoBytes", {4, 3, 0xF6, 0x00}, "\xC3\xB6"},
                      TextCase{"SurrogatePair", {6, 3, 0x3C, 0xD8, 0xA7, 0xDF}, "\xF0\x9F\x8E\xA7"},
                      TextCase{"LoneSurrogate", {4, 3, 0x3C, 0xD8}, "\xEF\xBF\xBD"},
                      TextCase{"OddLength", {5, 3, 'A', 0, 'B'}, "A"},
                      TextCase{"LengthBeyondTheData", {40, 3, 'A', 0}, "A"},
                      TextCase{"HeaderOnly", {2, 3}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsbRegistryNames, PathsAndLocationsFollowTheBusAndPorts) {
    const std::uint8_t ports[] = {2, 3};
    // The bus fills the top byte and each port takes one hex digit after it, so bus 1 with ports 2
    // and 3 gives 0x01, 2, 3. Zero digits after the last port mean no further hub level.
    EXPECT_EQ(UsbLocationId(1, ports), 0x01230000u);
    EXPECT_EQ(UsbPortPath(1, ports), "1-2.3");
    EXPECT_EQ(UsbPortPathOfLocationId(0x01230000u), "1-2.3");
    // All six port digits are in use here, and the digit F reads as port 15.
    EXPECT_EQ(UsbPortPathOfLocationId(0x03F12345u), "3-15.1.2.3.4.5");
    EXPECT_EQ(UsbPortPathOfLocationId(0x02000000u), "2") << "the root hub itself";
    EXPECT_EQ(UsbDeviceEntryPath(1, "Zyr Headset", 0x01230000u), "IOService:/UsbBus@1/Zyr Headset@1230000");
    // An empty product name falls back to the class name, so the entry still has a usable path.
    EXPECT_EQ(UsbDeviceEntryPath(1, "", 0x01200000u), "IOService:/UsbBus@1/IOUSBHostDevice@1200000");
    // Both characters are separators in an entry path, so a name may not carry them.
    EXPECT_EQ(UsbRegistryEntryName("A/B@C"), "A_B_C");
    EXPECT_EQ(UsbInterfaceEntryPath("IOService:/UsbBus@1/X@1200000", 1),
              "IOService:/UsbBus@1/X@1200000/IOUSBHostInterface@1");
}

TEST(IOReturn, StatusesAreTheLow16Bits) {
    const std::pair<IOReturn, std::uint16_t> kCases[] = {
        {kIOReturnSuccess, 0},    {kIOReturnInvalid, 1},       {kIOReturnError, 700},
        {kIOReturnNoMemory, 701}, {kIOReturnNoDevice, 704},    {kIOReturnBadArgument, 706},
        {kIOReturnBusy, 725},     {kIOUSBPipeStalled, 0x404F},
    };
    // For example, 0xe00002bc keeps 0x02bc, which is 700.
    for (const auto& [code, status] : kCases)
        EXPECT_EQ(StatusOf(code), status) << IOReturnText(code);
    EXPECT_EQ(IOReturnText(kIOReturnError), "kIOReturnError (0xe00002bc)");
}

}  // namespace
