#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "sim/BccmdResponder.h"
#include "sim/DeviceLayout.h"
#include "sim/DfuStateMachine.h"
#include "sim/RequestRecord.h"

namespace sim {

// How long the headset takes. Zero everywhere in tests; the realistic set is what a full-speed
// headset shows, for the demo and the benchmarks. Waits run on platform::GetClock().
struct Latencies {
    platform::Duration control{};           // each control transfer
    platform::Duration transfer{};          // each bulk or interrupt transfer
    platform::Duration hciAnswer{};         // from an HCI command to its event
    platform::Duration blockProgramming{};  // the chip is busy (dfuDNBUSY) this long after a block
    platform::Duration manifestation{};     // writing the image after the last block
    platform::Duration reEnumeration{};     // from leaving the bus to coming back after a reset

    static Latencies Zero() { return {}; }
    static Latencies Realistic();
};

struct HeadsetConfig {
    std::uint16_t vendorId = 0x0A12;
    std::uint16_t runTimeProductId = 0x0001;
    std::uint16_t dfuProductId = 0xFFFF;
    std::uint16_t bcdDevice = 0x0100;
    std::string manufacturer = "ZyrCorp";
    // The run-time product string; the chip takes it from PS key 0x02C2 instead when that key is set.
    std::string product = "Zyr Headset";
    std::string dfuProduct = "Zyr Headset DFU";
    std::string serialNumber = "000000000001";
    // The name in the registry path as the system gave it (the host then reads no string); by default
    // the product string of the present mode, which the host reads from the headset.
    std::optional<std::string> registryName;

    PsKeyStore psKeys = DefaultPsKeys();
    std::vector<std::uint8_t> firmware;  // the image in the chip's flash
    HeadsetMode mode = HeadsetMode::RunTime;
    Latencies latencies;

    std::uint16_t dfuTransferSize = 1023;
    std::uint16_t detachTimeoutMs = 5000;
    bool manifestationTolerant = false;
    // The run-time DFU interface as DFU 1.1 numbers it (protocol 1, a 9-byte functional descriptor)
    // or as chips that keep DFU 1.0's numbering show it (protocol 0, 7 bytes without bcdDFUVersion).
    std::uint8_t dfuRunTimeProtocol = 1;
    std::uint8_t dfuFunctionalLength = 9;
    // The DFU-mode interface as DFU 1.1 numbers it (protocol 2) or as DFU 1.0 does (0, as in run-time).
    std::uint8_t dfuModeProtocol = 2;
    // What bitCanUpload says; the chip stalls an upload all the same (no host here asks for one).
    bool dfuCanUpload = false;
    // How a chip that is not tolerant meets requests from its manifestation until its reset.
    ManifestSilence manifestSilence = ManifestSilence::Stall;

    // Changes to the descriptors of either mode, for devices the driver must refuse or handle.
    std::function<void(DeviceLayout&)> editRunTimeLayout;
    std::function<void(DeviceLayout&)> editDfuLayout;

    // How many requests the record keeps (the oldest go first); 0 keeps none.
    std::size_t recordLimit = 100000;
    // False: DFU blocks are checked, counted and dropped (ReceivedImage() and Firmware() stay empty;
    // ReceivedImageSize() counts them), for a benchmark that measures the host alone.
    bool keepImage = true;

    static PsKeyStore DefaultPsKeys();

    // The DFU interface a BlueCore shows in run-time mode: protocol 0 with a 7-byte functional
    // descriptor, bmAttributes 7 (download, upload, manifestation tolerant, no detach of its own),
    // wDetachTimeout 5000 ms, wTransferSize 1023.
    HeadsetConfig& WithBlueCoreDfu();
    // A plain BlueCore Bluetooth adapter, as a PC may have one built in: the generic run-time ids
    // 0x0A12:0x0001, HCI (0), SCO (1, isochronous) and DFU (2) interfaces, no HID; btusb holds the
    // first two.
    static HeadsetConfig PlainAdapter();
};

// The descriptors of each mode for a configuration: run-time with HCI (interface 0), HID (1) and
// DFU run-time (2); DFU mode with the DFU interface alone, under its own product id.
DeviceLayout RunTimeLayout(const HeadsetConfig& config, const std::string& product);
DeviceLayout DfuModeLayout(const HeadsetConfig& config);

// A headset without its HID interface, shown as a normal USB headset: an audio control interface
// (class 1, no endpoints) takes the HID interface's place. For HeadsetConfig::editRunTimeLayout.
void AudioInsteadOfHid(DeviceLayout& layout);

// A friendly name as the chip keeps it in its PS store: two characters to a word, low byte first.
std::vector<std::uint16_t> NameWords(const std::string& name);

}  // namespace sim
