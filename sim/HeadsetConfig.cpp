/*
 * Builds the USB descriptors a simulated headset shows in run-time and in DFU mode from a
 * HeadsetConfig, and supplies ready-made settings and text for request records. A configuration is
 * plain data: presets such as WithBlueCoreDfu() only set its fields, and RunTimeLayout() and
 * DfuModeLayout() read them afresh at each call, so a later change shows up only in a layout built
 * after it. Both layouts take their DFU functional descriptor from the same helper, and both run
 * the configuration's edit hook last, on the finished layout.
 */
#include "sim/HeadsetConfig.h"

#include <cstdio>

#include "platform/kernel/UsbDescriptors.h"
#include "sim/HidFunction.h"

namespace sim {

using namespace std::chrono_literals;
namespace usb = platform::kernel::StandardUSB;

// With these values a DFU block costs at least 1 ms for its control transfer and 4 ms of busy
// chip, so 100 blocks take half a second or more before the 400 ms of manifestation begin.
Latencies Latencies::Realistic() {
    Latencies latencies;
    latencies.control = 1ms;  // a 1023-byte data stage takes about a millisecond at full speed
    latencies.transfer = 1ms;
    latencies.hciAnswer = 2ms;
    latencies.blockProgramming = 4ms;
    latencies.manifestation = 400ms;
    latencies.reEnumeration = 800ms;
    return latencies;
}

// The address is stored as four words with the lowest part first: 0x3456 and 0x0012 hold the lower
// three bytes (12:34:56), 0x005B the next one and 0x0002 the top two. Changing the order of the
// words changes the address. Each HeadsetConfig starts with its own copy of these keys, since this
// is the default initializer of psKeys.
PsKeyStore HeadsetConfig::DefaultPsKeys() {
    PsKeyStore keys;
    keys[kPsKeyBdAddr] = {0x3456, 0x0012, 0x005B, 0x0002};  // 00:02:5B:12:34:56
    keys[kPsKeyDeviceName] = NameWords("Zyr Headset");
    return keys;
}

// An empty name gives no words. "Zyr" gives 0x795A ('Z' is 0x5A, 'y' is 0x79) and then 0x0072 for
// the lone 'r'.
std::vector<std::uint16_t> NameWords(const std::string& name) {
    std::vector<std::uint16_t> words;
    for (std::size_t i = 0; i < name.size(); i += 2) {
        // The cast to an unsigned byte matters for characters above 0x7F: where char is signed,
        // they would otherwise extend their sign into the high byte of the word.
        const auto low = static_cast<std::uint8_t>(name[i]);
        // A name of odd length has no partner for its last character, so the high byte is zero;
        // without the bounds test the loop would take a byte from past the last character.
        const auto high = i + 1 < name.size() ? static_cast<std::uint8_t>(name[i + 1]) : 0;
        words.push_back(static_cast<std::uint16_t>(low | (high << 8)));
    }
    return words;
}

namespace {

// The defaults give 0x01 (download only). With dfuCanUpload and manifestationTolerant both set, as
// WithBlueCoreDfu() does, the result is 0x01 | 0x02 | 0x04 = 0x07.
std::uint8_t DfuAttributes(const HeadsetConfig& config) {
    // Download; a chip that is not manifestation tolerant waits for a reset after the image. None
    // detaches on its own (bitWillDetach): the host resets it after DFU_DETACH.
    return static_cast<std::uint8_t>(0x01 | (config.dfuCanUpload ? 0x02 : 0x00) |
                                     (config.manifestationTolerant ? 0x04 : 0x00));
}

// Used by both layouts, so the host reads the same attributes, detach time-out and transfer size
// before and after the switch to DFU mode.
std::vector<std::uint8_t> DfuFunctional(const HeadsetConfig& config) {
    return DfuFunctionalDescriptor(DfuAttributes(config), config.detachTimeoutMs, config.dfuTransferSize,
                                   config.dfuFunctionalLength);
}

}  // namespace

// Overwrites only the run-time protocol and the functional descriptor's fields; dfuModeProtocol,
// the ids and the strings stay as they were. It returns the same object, not a copy, so that calls
// can be chained.
HeadsetConfig& HeadsetConfig::WithBlueCoreDfu() {
    dfuRunTimeProtocol = 0;
    dfuFunctionalLength = 7;
    dfuCanUpload = true;
    manifestationTolerant = true;
    detachTimeoutMs = 5000;
    dfuTransferSize = 1023;
    return *this;
}

// Starts from the defaults and describes the missing HID and the added SCO interface as an edit
// hook. The hook is a single slot: assigning editRunTimeLayout on the returned configuration drops
// both changes and brings the HID interface back.
HeadsetConfig HeadsetConfig::PlainAdapter() {
    HeadsetConfig config;
    config.runTimeProductId = 0x0001;
    config.manufacturer = "";
    config.product = "Bluetooth Adapter";
    config.serialNumber = "";
    config.WithBlueCoreDfu();
    // The hook receives the interfaces HCI (0), HID (1) and DFU (2). Erasing HID first leaves HCI
    // and DFU, so inserting at position 1 puts the new interface between them and the numbers run
    // 0, 1, 2 again. The insertion needs at least one interface left in the list.
    config.editRunTimeLayout = [](DeviceLayout& layout) {
        std::erase_if(layout.interfaces, [](const InterfaceLayout& interface) {
            return interface.function == InterfaceFunction::Hid;
        });
        // btusb's second interface: SCO over isochronous endpoints, idle (no bandwidth) in setting 0.
        layout.interfaces.insert(layout.interfaces.begin() + 1,
                                 InterfaceLayout{1,
                                                 0xE0,
                                                 0x01,
                                                 0x01,
                                                 InterfaceFunction::None,
                                                 {EndpointLayout{0x83, usb::kEndpointTypeIsochronous, 0, 1},
                                                  EndpointLayout{0x03, usb::kEndpointTypeIsochronous, 0, 1}},
                                                 {},
                                                 true});
    };
    return config;
}

// The product string is a parameter of its own because the chip may take it from its PS store;
// config.product is not read here, so the caller has to pass the string that applies.
DeviceLayout RunTimeLayout(const HeadsetConfig& config, const std::string& product) {
    DeviceLayout layout;
    layout.vendorId = config.vendorId;
    layout.productId = config.runTimeProductId;
    layout.bcdDevice = config.bcdDevice;
    layout.manufacturer = config.manufacturer;
    layout.product = product;
    layout.serialNumber = config.serialNumber;
    layout.interfaces = {
        InterfaceLayout{0,
                        0xE0,
                        0x01,
                        0x01,
                        InterfaceFunction::Hci,
                        {EndpointLayout{kHciEventEndpoint, usb::kEndpointTypeInterrupt, 16, 1},
                         EndpointLayout{kAclInEndpoint, usb::kEndpointTypeBulk, 64, 0},
                         EndpointLayout{kAclOutEndpoint, usb::kEndpointTypeBulk, 64, 0}},
                        {},
                        true},  // btusb
        InterfaceLayout{1,
                        0x03,
                        0x00,
                        0x00,
                        InterfaceFunction::Hid,
                        {EndpointLayout{kHidInEndpoint, usb::kEndpointTypeInterrupt, 64, 1},
                         EndpointLayout{kHidOutEndpoint, usb::kEndpointTypeInterrupt, 64, 1}},
                        HidClassDescriptor(),
                        true},  // usbhid
        InterfaceLayout{
            2, 0xFE, 0x01, config.dfuRunTimeProtocol, InterfaceFunction::Dfu, {}, DfuFunctional(config)},
    };
    // The hook comes last so that it sees the complete layout and can change ids and strings as
    // well as interfaces; nothing after it restores or checks them.
    if (config.editRunTimeLayout) config.editRunTimeLayout(layout);
    return layout;
}

// Uses the DFU product id and product string, while vendor id, device release, manufacturer and
// serial number are the same fields as in run-time mode, so they match across the switch unless a
// hook changes them.
DeviceLayout DfuModeLayout(const HeadsetConfig& config) {
    DeviceLayout layout;
    layout.vendorId = config.vendorId;
    layout.productId = config.dfuProductId;
    layout.bcdDevice = config.bcdDevice;
    layout.manufacturer = config.manufacturer;
    layout.product = config.dfuProduct;
    layout.serialNumber = config.serialNumber;
    layout.interfaces = {
        InterfaceLayout{
            0, 0xFE, 0x01, config.dfuModeProtocol, InterfaceFunction::Dfu, {}, DfuFunctional(config)},
    };
    if (config.editDfuLayout) config.editDfuLayout(layout);
    return layout;
}

// The replacement keeps the old interface number, so the numbering of the other interfaces still
// holds. A layout with no HID interface is left unchanged.
void AudioInsteadOfHid(DeviceLayout& layout) {
    for (auto& interface : layout.interfaces)
        if (interface.function == InterfaceFunction::Hid)
            interface =
                InterfaceLayout{interface.number, 0x01, 0x01, 0x00, InterfaceFunction::None, {}, {}, false};
}

// The answer of a HID function that does not override this: no report, whatever is asked.
// HeadsetHidFunction is one of those, as it handles output reports only.
std::optional<std::vector<std::uint8_t>> HidFunction::OnGetReport(SimulatedHeadset&, std::uint8_t,
                                                                  std::uint8_t) {
    return std::nullopt;
}

// The switch has no default case, so a compiler that warns about unhandled enumerators points out
// a new Operation without a name here. The "?" at the end is for a value outside the enumeration.
const char* OperationName(Operation operation) {
    switch (operation) {
        case Operation::Any:
            return "Any";
        case Operation::GetDescriptor:
            return "GetDescriptor";
        case Operation::GetStringDescriptor:
            return "GetStringDescriptor";
        case Operation::GetConfigurationDescriptor:
            return "GetConfigurationDescriptor";
        case Operation::SetConfiguration:
            return "SetConfiguration";
        case Operation::OtherStandardRequest:
            return "OtherStandardRequest";
        case Operation::DfuDetach:
            return "DfuDetach";
        case Operation::DfuDnload:
            return "DfuDnload";
        case Operation::DfuUpload:
            return "DfuUpload";
        case Operation::DfuGetStatus:
            return "DfuGetStatus";
        case Operation::DfuClrStatus:
            return "DfuClrStatus";
        case Operation::DfuGetState:
            return "DfuGetState";
        case Operation::DfuAbort:
            return "DfuAbort";
        case Operation::HciCommand:
            return "HciCommand";
        case Operation::HciEvent:
            return "HciEvent";
        case Operation::AclIn:
            return "AclIn";
        case Operation::AclOut:
            return "AclOut";
        case Operation::HidSetReport:
            return "HidSetReport";
        case Operation::HidGetReport:
            return "HidGetReport";
        case Operation::HidOtherRequest:
            return "HidOtherRequest";
        case Operation::HidInputReport:
            return "HidInputReport";
        case Operation::HidOutputReport:
            return "HidOutputReport";
        case Operation::ClaimInterface:
            return "ClaimInterface";
        case Operation::ReleaseInterface:
            return "ReleaseInterface";
        case Operation::ClearHalt:
            return "ClearHalt";
        case Operation::Reset:
            return "Reset";
        case Operation::Unknown:
            return "Unknown";
    }
    return "?";
}

// Gives one line per request: the operation, the setup packet and the outcome. The setup fields
// are in hex except wLength, which is decimal, so a DFU block 3 of 1023 bytes to interface 0
// begins "DfuDnload 21 01 0003 0000 1023 ->".
std::string RequestRecord::Describe() const {
    char text[96];
    // snprintf stops at the size of the buffer and ends the text with a zero, so a long line is
    // cut to 95 characters.
    std::snprintf(text, sizeof text, "%s %02x %02x %04x %04x %u -> %s", OperationName(operation),
                  setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength,
                  platform::kernel::UsbTransferStatusName(status));
    return text;
}

}  // namespace sim
