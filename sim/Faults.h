#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"

namespace sim {

// What a request to the headset is, as the record shows it and as faults pick their victims.
enum class Operation {
    Any,  // only for faults: every operation
    GetDescriptor,
    GetStringDescriptor,  // only for faults: a GetDescriptor of a string (the record says GetDescriptor)
    // Only for faults: a GetDescriptor of the configuration (the record says GetDescriptor), and the
    // host's read of the configuration as it enumerates the headset, which no other fault reaches.
    GetConfigurationDescriptor,
    SetConfiguration,
    OtherStandardRequest,
    DfuDetach,
    DfuDnload,
    DfuUpload,
    DfuGetStatus,
    DfuClrStatus,
    DfuGetState,
    DfuAbort,
    HciCommand,  // an HCI command in a control transfer
    HciEvent,    // a read of the event endpoint
    AclIn,
    AclOut,
    HidSetReport,
    HidGetReport,
    HidOtherRequest,
    HidInputReport,   // a read of the HID interrupt-in endpoint
    HidOutputReport,  // a write to the HID interrupt-out endpoint
    ClaimInterface,
    ReleaseInterface,
    ClearHalt,
    Reset,
    Unknown,
};

const char* OperationName(Operation operation);

enum class FaultKind {
    Stall,               // the device stalls the request; nothing else happens
    Timeout,             // the device never answers: the request waits out its time-out
    Error,               // a transfer error on the bus
    Unplug,              // the headset leaves the bus as the request arrives
    WrongStatus,         // DfuGetStatus: the answer reports, and the chip enters, `dfuStatus` and `dfuState`
    Busy,                // DfuDnload: the chip stays busy for `pollTimeout` after the block (reported once
                         // as dfuDNBUSY even when zero)
    CorruptAnswer,       // the bytes the device sends back are changed by `corrupt` (HciCommand: the
                         // events the command produces)
    ManifestationError,  // the manifestation after this request fails with `dfuStatus` (errVERIFY ...):
                         // a tolerant chip reports it when it is done, one that is not at once
    ManifestationStuck,  // the chip takes the next final download but never manifests: every status
                         // request finds it in dfuMANIFEST-SYNC, asking for `pollTimeout`
};

// One injected fault: it lets `skip` matching requests pass, then strikes `times` of them
// (-1: every one from then on). "Unplug at block N" is {Unplug, DfuDnload, skip N}.
struct Fault {
    FaultKind kind = FaultKind::Stall;
    Operation on = Operation::Any;
    int skip = 0;
    int times = 1;
    std::uint8_t dfuStatus = 0;
    std::uint8_t dfuState = 0;
    platform::Duration pollTimeout{};
    // Only requests after the chip took the final, empty download (until it leaves that download's
    // end, by a reset or a new download) count, for `skip` and `times`.
    bool afterFinalDownload = false;
    // Only requests after the download of this block (one with data) count, for `skip` and `times`:
    // the status requests that follow the block, whatever was asked before it.
    std::optional<std::uint16_t> afterBlock = std::nullopt;
    // Changes the answer; without one, every byte is inverted (an HCI event keeps its 3-byte header,
    // so that its length still reads right).
    std::function<void(std::vector<std::uint8_t>&)> corrupt = nullptr;
};

}  // namespace sim
