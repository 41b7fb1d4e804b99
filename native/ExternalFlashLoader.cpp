/*
 * Updates a headset's external flash over HID in three blocking steps: reconfigure, download,
 * verify. Each step opens its own connection from the vendor id, product id and entry path, sends
 * 8-byte commands that must be acknowledged, and posts a started event first and then a failed or
 * completed one that matches the code it returns. No state is kept here between the steps.
 * Download and verify, when they succeed, also drop the shared HID manager with HidAccessExit
 * after closing their connection.
 */
#include "native/ExternalFlashLoader.h"

#include <algorithm>
#include <array>

#include "native/DFULoader.h"
#include "native/HidAccess.h"
#include "native/LoggerObjc.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Jobs.h"

namespace {

// The 8-byte commands; bytes 3 to 7 mean nothing to the headset and go out as 0.
constexpr std::array<std::uint8_t, 8> kReconfigureCommand{1, 1, 3, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 8> kStartDownloadCommand{1, 2, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 8> kVerifyCommand{1, 5, 3, 0, 0, 0, 0, 0};
// Differs from the reconfigure command only in its third byte, 0 in place of 3.
constexpr std::array<std::uint8_t, 8> kFinishCommand{1, 1, 0, 0, 0, 0, 0, 0};
// The start and verify commands get this many tries; reconfigure and finish go out once.
constexpr int kCommandAttempts = 3;

using DFULoader::kEventCompleted;
using DFULoader::kEventFailed;
using DFULoader::kEventProgress;
using DFULoader::kEventStarted;
using DFULoader::PostUpgradeStatus;

void Settle() { platform::SleepFor(DFULoader::GetPacing().settle); }

// Stops at the first acknowledged try. HidSendCommandWaitAcknowledge also counts a headset that
// restarted and was reopened as a success; `connection` then already holds the new channel, so the
// caller goes on with the same object. Once the connection is disconnected, a further try fails at
// once without sending.
bool SendCommand(HidConnection& connection, std::span<const std::uint8_t> command,
                 const std::string& entryPath, std::uint16_t vendorId, std::uint16_t productId,
                 int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt)
        if (HidSendCommandWaitAcknowledge(connection, command, entryPath, vendorId, productId)) return true;
    return false;
}

}  // namespace

namespace DFULoader {

// Makes one try and posts no status events; StartReconfiguringExternalFlashFunc turns the result
// into them. The settle pause comes before the close, so it passes while the interface is still
// open.
int SendExternalFlashReconfigureCommand(const std::string& entryPath, std::uint16_t vendorId,
                                        std::uint16_t productId) {
    auto connection = HidOpenDeviceInterface(vendorId, productId, entryPath);
    if (!connection) return kExternalFlashNoInterface;
    if (!HidSendCommandWaitAcknowledge(*connection, kReconfigureCommand, entryPath, vendorId, productId)) {
        connection->Close();
        return kExternalFlashCommandRefused;
    }
    Settle();
    connection->Close();
    return kExternalFlashSuccess;
}

int StartReconfiguringExternalFlashFunc(const std::string& entryPath, std::uint16_t vendorId,
                                        std::uint16_t productId) {
    LoggerObjc::TraceObjc("DFULoader StartReconfiguringExternalFlashFunc(): Entering..");
    LoggerObjc::DebugObjc("DFULoader StartReconfiguringExternalFlashFunc(): entryPath = " + entryPath);
    PostUpgradeStatus(kStateReconfigureEF, kEventStarted, 0);
    Ticks(kStateReconfigureEF, 1, 29, GetPacing());
    const int rc = SendExternalFlashReconfigureCommand(entryPath, vendorId, productId);
    // Runs before the result is looked at, so a failure is followed by this wait and then the
    // failure pause before its event goes out.
    Settle();
    if (rc != kExternalFlashSuccess) {
        LoggerObjc::DebugObjc(
            "DFULoader StartReconfiguringExternalFlashFunc(): bad rc, post error notification");
        platform::SleepFor(DFULoader::GetPacing().failure);
        PostUpgradeStatus(kStateReconfigureEF, kEventFailed, 0);
        return rc;
    }
    Ticks(kStateReconfigureEF, 30, 98, GetPacing());
    Settle();
    PostUpgradeStatus(kStateReconfigureEF, kEventCompleted, 99);
    LoggerObjc::DebugObjc("DFULoader StartReconfiguringFunc(): Reconfiguring completed");
    return rc;
}

// Works on a view into `image`, so the caller must keep those bytes alive and unchanged until the
// call returns. An image of exactly 16 bytes passes the length check with an empty payload: the
// start command goes out, the loop sends nothing and the step completes.
int StartDownloadingExternalFlashFunc(const std::string& entryPath, std::span<const std::uint8_t> image,
                                      std::uint16_t vendorId, std::uint16_t productId) {
    const char* const prefix = "DFULoader StartDownloadingExternalFlashFunc(): ";
    LoggerObjc::TraceObjc(std::string(prefix) + "Entering..");
    PostUpgradeStatus(kStateDownloadEF, kEventStarted, 0);
    // An image without its whole trailer has no payload to speak of: nothing is sent.
    if (image.size() < kExternalFlashTrailerLength) {
        LoggerObjc::DebugObjc(std::string(prefix) + "image shorter than its trailer, return = " +
                              std::to_string(kExternalFlashTransferFailed));
        PostUpgradeStatus(kStateDownloadEF, kEventFailed, 0);
        return kExternalFlashTransferFailed;
    }
    const auto payload = image.first(image.size() - kExternalFlashTrailerLength);
    // Rounds down, so a shorter last report is not counted. A payload of 2036 bytes gives 2
    // reports and a step of 50. One of 2000 bytes gives 1 and a step of 100 although two reports
    // go out, so the posted value has to be capped at 98.
    const std::size_t reports = payload.size() / kExternalFlashReportPayload;
    // Fewer than 100 reports: progress per report, `step` percent each (a payload under one report
    // counts as one); otherwise one percent per group of reports.
    const bool perReport = reports < 100;
    const std::size_t step = perReport ? 100 / std::max<std::size_t>(reports, 1) : 0;
    const std::size_t group = reports / 100;

    auto connection = HidOpenDeviceInterface(vendorId, productId, entryPath);
    if (!connection) {
        LoggerObjc::DebugObjc(std::string(prefix) +
                              "Hid handle == nil, return = " + std::to_string(kExternalFlashNoInterface));
        PostUpgradeStatus(kStateDownloadEF, kEventFailed, 0);
        return kExternalFlashNoInterface;
    }
    if (!SendCommand(*connection, kStartDownloadCommand, entryPath, vendorId, productId, kCommandAttempts)) {
        LoggerObjc::DebugObjc(std::string(prefix) + "Hid isExecuteCommandSucsess error, return = " +
                              std::to_string(kExternalFlashStartRefused));
        PostUpgradeStatus(kStateDownloadEF, kEventFailed, 0);
        return kExternalFlashStartRefused;
    }

    // Counts reports when there are fewer than 100, to be multiplied by `step` for posting;
    // otherwise it is the percentage itself.
    int progress = 0;
    std::size_t inGroup = 0;
    // The first report raises this to 1 and waits for nothing. Each later one raises it to 2, and
    // one acknowledgement is awaited to bring it back to 1. The loop after the transfer collects
    // the last, so in the end there is one acknowledgement per report.
    int unacknowledged = 0;
    // Returning through this also closes the connection, by the destructor of `connection`.
    auto failed = [&](const std::string& what) {
        LoggerObjc::DebugObjc(std::string(prefix) + what +
                              ", return = " + std::to_string(kExternalFlashTransferFailed));
        PostUpgradeStatus(kStateDownloadEF, kEventFailed, progress);
        return kExternalFlashTransferFailed;
    };
    std::array<std::uint8_t, kExternalFlashDataReportLength> report{};
    for (std::size_t offset = 0; offset < payload.size();) {
        const std::size_t count = std::min(kExternalFlashReportPayload, payload.size() - offset);
        // Clears what the previous report left, so a short last report ends in zeros and not in
        // old image bytes.
        report.fill(0);
        report[0] = 1;
        report[1] = 3;
        // The length goes high byte first: 1018 is 0x03FA, so bytes 2 and 3 become 0x03 and 0xFA.
        // The image bytes start at byte 4.
        report[2] = static_cast<std::uint8_t>(count >> 8);
        report[3] = static_cast<std::uint8_t>(count & 0xFF);
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(offset), count, report.begin() + 4);
        // The program's end stops the transfer as an unplug would.
        if (platform::IsShuttingDown()) return failed("the program ends");
        if (!HidSendReport(*connection, report)) return failed("Hid hid_write_command error");
        // One report stays unacknowledged ahead of the next.
        for (++unacknowledged; unacknowledged >= 2; --unacknowledged)
            if (!HidWaitAcknowledge(*connection)) return failed("Hid acknowledge error");
        offset += count;
        if (perReport) {
            ++progress;
            if (progress <= 98)
                PostUpgradeStatus(kStateDownloadEF, kEventProgress,
                                  static_cast<int>(std::min<std::size_t>(progress * step, 98)));
        } else if (inGroup == group) {
            // `inGroup` runs from 0 to `group`, so a percent is posted on every report number
            // divisible by `group` + 1. With 250 full reports `group` is 2, every third report
            // posts, and the loop ends at 83; the 99 after the loop closes the gap.
            inGroup = 0;
            ++progress;
            if (progress <= 98) PostUpgradeStatus(kStateDownloadEF, kEventProgress, progress);
        } else {
            ++inGroup;
        }
    }
    // The last report is acknowledged too: an image the headset did not take is no success.
    for (; unacknowledged > 0; --unacknowledged)
        if (!HidWaitAcknowledge(*connection)) return failed("Hid acknowledge error");

    // When the completed event goes out, this step holds neither the connection nor the manager
    // any more.
    connection->Close();
    PostUpgradeStatus(kStateDownloadEF, kEventProgress, 99);
    HidAccessExit();
    PostUpgradeStatus(kStateDownloadEF, kEventCompleted, 99);
    LoggerObjc::InfoObjc(std::string(prefix) + "Exit..");
    LoggerObjc::DebugObjc(std::string(prefix) + "entryPath = " + entryPath);
    return kExternalFlashSuccess;
}

// Verification takes two commands on one connection, and the result tells which one failed:
// kExternalFlashTransferFailed for verify, kExternalFlashCommandRefused for finish. The code for a
// missing interface is the same as in the other steps.
int StartVerifyingExternalFlashFunc(const std::string& entryPath, std::uint16_t vendorId,
                                    std::uint16_t productId) {
    const char* const prefix = "DFULoader StartVerifyingExternalFlashFunc(): ";
    LoggerObjc::TraceObjc(std::string(prefix) + "Entering..");
    PostUpgradeStatus(kStateVerifyEF, kEventStarted, 0);
    Ticks(kStateVerifyEF, 1, 29, GetPacing());
    Settle();
    auto connection = HidOpenDeviceInterface(vendorId, productId, entryPath);
    if (!connection) {
        PostUpgradeStatus(kStateVerifyEF, kEventFailed, 0);
        return kExternalFlashNoInterface;
    }
    if (!SendCommand(*connection, kVerifyCommand, entryPath, vendorId, productId, kCommandAttempts)) {
        LoggerObjc::DebugObjc(std::string(prefix) + "ExecuteCommand error, return = " +
                              std::to_string(kExternalFlashTransferFailed));
        PostUpgradeStatus(kStateVerifyEF, kEventFailed, 0);
        return kExternalFlashTransferFailed;
    }
    // Sent only after verify was acknowledged. If the headset restarted during verify,
    // `connection` has been reopened by now and the finish command goes to the new channel.
    if (!SendCommand(*connection, kFinishCommand, entryPath, vendorId, productId, 1)) {
        LoggerObjc::DebugObjc(std::string(prefix) +
                              "ExecuteCommand, return = " + std::to_string(kExternalFlashCommandRefused));
        PostUpgradeStatus(kStateVerifyEF, kEventFailed, 0);
        return kExternalFlashCommandRefused;
    }
    Ticks(kStateVerifyEF, 30, 98, GetPacing());
    connection->Close();
    PostUpgradeStatus(kStateVerifyEF, kEventProgress, 99);
    HidAccessExit();
    PostUpgradeStatus(kStateVerifyEF, kEventCompleted, 99);
    LoggerObjc::InfoObjc(std::string(prefix) + "Exit..");
    LoggerObjc::DebugObjc(std::string(prefix) + "entryPath = " + entryPath);
    return kExternalFlashSuccess;
}

}  // namespace DFULoader
