#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/dispatch/Clock.h"

// The device side of USB DFU 1.1 as the headset's boot loader speaks it: run-time DETACH, the
// download with its busy and manifestation phases, status, clear, abort and state, and what a USB
// reset does in each state. Time comes in as arguments, so the machine is plain logic.
namespace sim {

enum DfuRequest : std::uint8_t {
    DFU_DETACH = 0,
    DFU_DNLOAD = 1,
    DFU_UPLOAD = 2,
    DFU_GETSTATUS = 3,
    DFU_CLRSTATUS = 4,
    DFU_GETSTATE = 5,
    DFU_ABORT = 6,
};

enum DfuState : std::uint8_t {
    appIDLE = 0,
    appDETACH = 1,
    dfuIDLE = 2,
    dfuDNLOAD_SYNC = 3,
    dfuDNBUSY = 4,
    dfuDNLOAD_IDLE = 5,
    dfuMANIFEST_SYNC = 6,
    dfuMANIFEST = 7,
    dfuMANIFEST_WAIT_RESET = 8,
    dfuUPLOAD_IDLE = 9,
    dfuERROR = 10,
};

enum DfuStatus : std::uint8_t {
    DFU_STATUS_OK = 0x00,
    errTARGET = 0x01,
    errFILE = 0x02,
    errWRITE = 0x03,
    errERASE = 0x04,
    errCHECK_ERASED = 0x05,
    errPROG = 0x06,
    errVERIFY = 0x07,
    errADDRESS = 0x08,
    errNOTDONE = 0x09,
    errFIRMWARE = 0x0A,
    errVENDOR = 0x0B,
    errUSBR = 0x0C,
    errPOR = 0x0D,
    errUNKNOWN = 0x0E,
    errSTALLEDPKT = 0x0F,
};

// How a chip that is not manifestation tolerant meets requests while it writes its image and then
// waits for the reset: it stalls them, or it does not answer at all.
enum class ManifestSilence { Stall, Silent };

class DfuStateMachine {
  public:
    struct Settings {
        std::uint16_t transferSize = 1023;
        std::uint16_t detachTimeoutMs = 5000;
        bool manifestationTolerant = false;
        platform::Duration blockProgramming{};  // busy time after each block
        platform::Duration manifestation{};
        ManifestSilence manifestSilence = ManifestSilence::Stall;
        // False: each block is checked and counted, then dropped; neither the received image nor the
        // flash keeps its bytes. For a benchmark of the host, which would otherwise measure the
        // copying and paging of a growing image.
        bool keepImage = true;
    };

    struct Reply {
        bool stall = false;
        bool silent = false;             // no answer at all: the host waits out its time-out
        std::vector<std::uint8_t> data;  // the data stage of an in request
        // The request came before the poll time-out of the last status answer had passed.
        bool early = false;
        // A status answer that asks the host for a new wait (not one repeated to an early request).
        platform::Duration pollAsked{};
    };

    explicit DfuStateMachine(Settings settings) : settings_(settings) {}

    void SetTiming(platform::Duration blockProgramming, platform::Duration manifestation) {
        settings_.blockProgramming = blockProgramming;
        settings_.manifestation = manifestation;
    }

    // Power-on or re-enumeration in either mode.
    void EnterRunTime();
    void EnterDfuMode();

    // One class request to the DFU interface.
    Reply Handle(std::uint8_t request, std::uint16_t wValue, std::uint16_t wLength,
                 std::span<const std::uint8_t> data, platform::TimePoint now);

    // Faults: the next block keeps the chip busy for `poll` (and reports dfuDNBUSY once, even when
    // `poll` is zero); the next status answer reports, and enters, `status` and `state`; the next
    // manifestation fails with `status` (a tolerant chip reports it when its manifestation ends, one
    // that is not at the status request that would start it).
    void ForceBusyAfterNextBlock(platform::Duration poll);
    void ForceStatus(std::uint8_t status, std::uint8_t state);
    void FailNextManifestation(std::uint8_t status);
    // The next final download is taken, but the chip stays in dfuMANIFEST-SYNC, asking for `poll` at
    // every status request, until a reset.
    void StickInNextManifestation(platform::Duration poll);
    // The chip took the final, empty download of the present download (and has not been reset or
    // begun another since).
    bool FinalDownloadTaken() const { return finalTaken_; }

    // Where a USB reset leads: true into DFU mode, false into run-time.
    bool ResetLeadsToDfuMode(bool inDfuMode, platform::TimePoint now);

    std::uint8_t State(platform::TimePoint now);
    std::uint8_t Status() const { return status_; }
    // The bytes of the present or last download, in the order received.
    const std::vector<std::uint8_t>& ReceivedImage() const { return image_; }
    // How many bytes the present or last download has brought, kept or not.
    std::size_t ReceivedImageSize() const { return received_; }
    // The image in the chip's flash: the last download that was manifested.
    const std::vector<std::uint8_t>& Firmware() const { return firmware_; }
    void SetFirmware(std::vector<std::uint8_t> firmware) { firmware_ = std::move(firmware); }
    // False once a download has started and until one is manifested: the flash holds no valid image.
    bool FirmwareValid() const { return firmwareValid_; }
    int ManifestedDownloads() const { return manifested_; }

  private:
    void Advance(platform::TimePoint now);
    Reply Error(std::uint8_t status = errSTALLEDPKT);
    Reply StatusReply(platform::Duration poll, platform::TimePoint now);
    Reply Unanswered() const;

    Settings settings_;
    std::uint8_t state_ = appIDLE;
    std::uint8_t status_ = DFU_STATUS_OK;
    platform::TimePoint detachUntil_{};
    platform::TimePoint busyUntil_{};
    platform::TimePoint manifestUntil_{};
    platform::TimePoint pollUntil_{};  // what the last status answer asked the host to wait for
    bool reportBusyOnce_ = false;
    std::optional<platform::Duration> forcedBusy_;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> forcedStatus_;
    std::optional<std::uint8_t> manifestationFailure_;
    std::optional<platform::Duration> stuck_;
    bool finalTaken_ = false;
    bool manifestDone_ = false;
    std::vector<std::uint8_t> image_;
    std::size_t received_ = 0;
    std::vector<std::uint8_t> firmware_;
    bool firmwareValid_ = true;
    int manifested_ = 0;
};

}  // namespace sim
