// The USB DFU 1.1 side of the driver: one small function per class request, and the state logic
// (switch to DFU mode, reach an idle state, download one block) above them.

#include <algorithm>
#include <utility>

#include "driver/ZyrCorp_ZyrUSBDriver.h"
#include "platform/kernel/IOSleep.h"
#include "platform/kernel/KernelLog.h"

namespace zyr {

using namespace platform::kernel;

namespace {

enum : std::uint8_t {
    DFU_DETACH = 0,
    DFU_DNLOAD = 1,
    DFU_GETSTATUS = 3,
    DFU_CLRSTATUS = 4,
    DFU_ABORT = 6,
};

enum : std::uint8_t {
    DFU_APP_IDLE = 0,
    DFU_APP_DETACH = 1,
    DFU_IDLE = 2,
    DFU_DNLOAD_SYNC = 3,
    DFU_DNBUSY = 4,
    DFU_DNLOAD_IDLE = 5,
    DFU_MANIFEST_SYNC = 6,
    DFU_MANIFEST = 7,
    DFU_MANIFEST_WAIT_RESET = 8,
    DFU_ERROR = 10,
};

constexpr std::uint8_t kStatusOk = 0x00;
constexpr std::uint8_t kLastStatus = 0x0F;  // errSTALLEDPKT
// The recorded state after a status request that got no answer: nothing is known of the chip.
constexpr std::uint8_t kStateUnknown = 0xFF;

constexpr std::uint8_t kClassOut = 0x21;  // class request to an interface, host to device
constexpr std::uint8_t kClassIn = 0xA1;   // class request to an interface, device to host
constexpr std::uint16_t kDetachTimeoutMs = 5000;

// No control request may block for ever; a headset that answers nothing costs this much.
constexpr std::uint32_t kRequestTimeoutMs = 5000;
constexpr int kDownloadTries = 3;
// How long the driver honours a busy chip: at most this many polls, each waiting what the chip
// asks for (bwPollTimeout), but never longer than kMaxPollWaitMs at a time.
constexpr int kMaxBusyPolls = 100;
constexpr std::uint32_t kMaxPollWaitMs = 5000;
// A manifestation takes seconds; a chip that asks for longer than this is not waited for.
constexpr std::uint32_t kMaxManifestationWaitMs = 60000;
// A status answer lost after a block (stalled or garbled) is asked for again at most this often.
constexpr int kLostStatusAnswers = 3;

bool IsIdle(std::uint8_t state) { return state == DFU_IDLE || state == DFU_DNLOAD_IDLE; }

// The chip is at work, or waits for a status request to move on: asking again, after the wait it
// asked for, is what brings it to an idle state. Clearing would abort what it is doing.
bool IsAtWork(std::uint8_t state) {
    return state == DFU_DNLOAD_SYNC || state == DFU_DNBUSY || state == DFU_MANIFEST_SYNC ||
           state == DFU_MANIFEST;
}

// Silence and a departed device: asking again would only wait out another time-out.
bool IsGone(IOReturn rc) { return rc == kIOUSBTransactionTimeout || rc == kIOReturnNoDevice; }

}  // namespace

IOReturn ZyrCorp_ZyrUSBDriver::SendRequestDevice(std::uint8_t bmRequestType, std::uint8_t bRequest,
                                                 std::uint16_t wValue, std::uint16_t wIndex,
                                                 std::uint16_t wLength, void* data, std::uint32_t, bool log,
                                                 std::uint32_t* bytesTransferred) {
    if (log) LogEntering("SendRequestDevice");
    if (bytesTransferred) *bytesTransferred = 0;
    if (!device) {
        IOLog("ZyrUSBDriver :: SendRequestDevice(): device is null.. return kIOReturnError(0x2bc)\n");
        return kIOReturnError;
    }
    if (!device->fpInterface) {
        IOLog("ZyrUSBDriver :: SendRequestDevice(): fpInterface is null.. return kIOReturnError(0x2bc)\n");
        return kIOReturnError;
    }
    StandardUSB::DeviceRequest request{bmRequestType, bRequest, wValue, wIndex, wLength};
    std::uint32_t transferred = 0;
    const IOReturn rc =
        device->fpInterface->deviceRequest(this, request, data, transferred, kRequestTimeoutMs);
    if (bytesTransferred) *bytesTransferred = transferred;
    if (rc != kIOReturnSuccess) {
        IOLog("ZyrUSBDriver :: SendRequestDevice(): Bad Request device.. Return = %4x\n", rc);
        return rc;
    }
    if (log) IOLog("ZyrUSBDriver :: SendRequestDevice(): Good Request device!\n");
    return kIOReturnSuccess;
}

IOReturn ZyrCorp_ZyrUSBDriver::DetachDevice() {
    LogEntering("DetachDevice");
    if (!device) return kIOReturnError;
    // The chip waits no longer than its wDetachTimeOut for the reset that follows.
    const std::uint16_t timeout =
        device->detachTimeoutMs != 0 ? std::min(kDetachTimeoutMs, device->detachTimeoutMs) : kDetachTimeoutMs;
    const IOReturn rc =
        SendRequestDevice(kClassOut, DFU_DETACH, timeout, device->dfuInterfaceNumber, 0, nullptr, 0, true);
    if (rc != kIOReturnSuccess)
        IOLog("ZyrUSBDriver :: DetachDevice(): Bad Request .. Return = %4x\n", rc);
    else
        IOLog("ZyrUSBDriver :: DetachDevice(): Good Request!\n");
    return rc;
}

IOReturn ZyrCorp_ZyrUSBDriver::GetDeviceStatus() {
    LogEntering("GetDeviceStatus");
    if (!device) return kIOReturnError;
    std::uint8_t answer[6] = {};
    std::uint32_t transferred = 0;
    IOReturn rc = SendRequestDevice(kClassIn, DFU_GETSTATUS, 0, device->dfuInterfaceNumber, sizeof answer,
                                    answer, 0, true, &transferred);
    // A short answer, or one that no DFU device gives, is no answer.
    if (rc == kIOReturnSuccess &&
        (transferred < sizeof answer || answer[0] > kLastStatus || answer[4] > DFU_ERROR))
        rc = kIOReturnUnderrun;
    if (rc != kIOReturnSuccess) {
        IOLog("ZyrUSBDriver :: GetDeviceStatus(): Bad Request .. Return = %4x\n", rc);
        // The state of an older answer must not pass for the chip's present one.
        device->state = kStateUnknown;
        return rc;
    }
    device->statusAt = UptimeNanoseconds();
    device->status = answer[0];
    std::copy_n(answer + 1, 3, device->bwPollTimeout);
    device->state = answer[4];
    device->iString = answer[5];
    IOLog("ZyrUSBDriver :: GetDeviceStatus(): Good Request! bStatus = %4x, bState = %4x, iString = %4x\n",
          device->status, device->state, device->iString);
    return kIOReturnSuccess;
}

IOReturn ZyrCorp_ZyrUSBDriver::DFUClear() {
    LogEntering("DFUClear");
    if (!device) return kIOReturnError;
    const IOReturn rc =
        SendRequestDevice(kClassOut, DFU_CLRSTATUS, 0, device->dfuInterfaceNumber, 0, nullptr, 0, true);
    if (rc != kIOReturnSuccess)
        IOLog("ZyrUSBDriver :: DFUClear(): Bad Request .. Return = %4x\n", rc);
    else
        IOLog("ZyrUSBDriver :: DFUClear(): Good Request!\n");
    return rc;
}

IOReturn ZyrCorp_ZyrUSBDriver::DFUAbort() {
    LogEntering("DFUAbort");
    if (!device) return kIOReturnError;
    const IOReturn rc =
        SendRequestDevice(kClassOut, DFU_ABORT, 0, device->dfuInterfaceNumber, 0, nullptr, 0, true);
    if (rc != kIOReturnSuccess)
        IOLog("ZyrUSBDriver :: DFUAbort(): Bad Request .. Return = %4x\n", rc);
    else
        IOLog("ZyrUSBDriver :: DFUAbort(): Good Request!\n");
    return rc;
}

IOReturn ZyrCorp_ZyrUSBDriver::SendDownloadChunk(const std::uint8_t* data, std::uint16_t size,
                                                 std::uint16_t block) {
    LogEntering("SendDownloadChunk");
    if (!device) return kIOReturnError;
    const IOReturn rc = SendRequestDevice(kClassOut, DFU_DNLOAD, block, device->dfuInterfaceNumber,
                                          data ? size : 0, const_cast<std::uint8_t*>(data), 0, true);
    if (rc != kIOReturnSuccess)
        IOLog("ZyrUSBDriver :: SendDownloadChunk(): Bad Request .. Return = %4x\n", rc);
    else
        IOLog("ZyrUSBDriver :: SendDownloadChunk(): Good Request!\n");
    return rc;
}

IOReturn ZyrCorp_ZyrUSBDriver::GoDFUIdle() {
    LogEntering("GoDFUIdle");
    if (!device) {
        IOLog("ZyrUSBDriver :: GoDFUIdle(): device is null, return kIOReturnError(0x2bc)\n");
        return kIOReturnError;
    }
    GetDeviceStatus();
    for (int retry = 0; retry < 3 && !IsIdle(device->state); ++retry) {
        IOLog("ZyrUSBDriver :: GoDFUIdle(): Waiting for chip idle state, retry %4x\n", retry);
        if (device->state == kStateUnknown)
            IOSleep(PollTimeoutMilliseconds(kMaxPollWaitMs));  // the wait of its last answer, from now
        else if (IsAtWork(device->state))
            WaitPollTimeout(kMaxPollWaitMs);  // never a clear into a busy chip
        else
            DFUClear();
        GetDeviceStatus();
    }
    IOReturn rc;
    if (IsIdle(device->state)) {
        IOLog("ZyrUSBDriver :: GoDFUIdle(): set rc to kIOReturnSuccess(0x0)\n");
        rc = kIOReturnSuccess;
    } else {
        IOLog("ZyrUSBDriver :: GoDFUIdle(): set rc to kIOReturnError(0x2bc)\n");
        rc = kIOReturnError;
    }
    IOLog("ZyrUSBDriver :: GoDFUIdle(): Return = %4x\n", rc);
    return rc;
}

IOReturn ZyrCorp_ZyrUSBDriver::SwitchDeviceToDFU() {
    LogEntering("SwitchDeviceToDFU");
    if (!device || !device->fpInterface) {
        IOLog("ZyrUSBDriver :: SwitchDeviceToDFU(): device is null, return kIOReturnError(0x2bc)\n");
        return kIOReturnError;
    }
    const StandardUSB::InterfaceDescriptor* descriptor = device->fpInterface->getInterfaceDescriptor();
    const bool dfuModeInterface = device->dfuMode;  // protocol 2, or DFU 1.0's 0 alone
    const bool bootLoader = descriptor && descriptor->bInterfaceClass == 0 && device->PID == 0xFFFF;
    IOReturn rc;
    if (dfuModeInterface || bootLoader) {
        if ((rc = DFUAbort()) != kIOReturnSuccess)
            IOLog("ZyrUSBDriver :: SwitchDeviceToDFU(): DFUAbort fail.. return rc = %4x\n", rc);
        if ((rc = DFUClear()) != kIOReturnSuccess)
            IOLog("ZyrUSBDriver :: SwitchDeviceToDFU(): DFUClear fail.. return rc = %4x\n", rc);
        if ((rc = GoDFUIdle()) != kIOReturnSuccess)
            IOLog("ZyrUSBDriver :: SwitchDeviceToDFU(): GoDFUIdle fail.. return rc = %4x\n", rc);
    }

    if ((rc = GetDeviceStatus()) != kIOReturnSuccess) {
        IOLog("ZyrUSBDriver :: SwitchDeviceToDFU(): GetDeviceStatus fail.. return rc = %4x\n", rc);
        return rc;
    }
    IOLog("ZyrUSBDriver :: SwitchDeviceToDFU(): retStat.status.bState = %4x\n", device->state);
    IOLog("ZyrUSBDriver :: SwitchDeviceToDFU(): DFU_APP_IDLE = %4x\n", DFU_APP_IDLE);

    if (device->state == DFU_IDLE) {
        IOLog("ZyrUSBDriver :: SwitchDeviceToDFU(): Device in DFU mode, return kIOReturnSuccess(0x0)\n");
        return kIOReturnSuccess;
    }
    if (device->state != DFU_APP_IDLE) {
        IOLog("ZyrUSBDriver :: SwitchDeviceToDFU(): Device in DFU mode but not idle.\n");
        if ((rc = GoDFUIdle()) != kIOReturnSuccess) {
            IOLog("ZyrUSBDriver :: SwitchDeviceToDFU(): GoDFUIdle fail.. return rc = %4x\n", rc);
            return rc;
        }
        if ((rc = GetDeviceStatus()) != kIOReturnSuccess) {
            IOLog("ZyrUSBDriver :: SwitchDeviceToDFU(): GetDeviceStatus fail.. return rc = %4x\n", rc);
            return rc;
        }
        return kIOReturnSuccess;
    }

    if ((rc = DetachDevice()) != kIOReturnSuccess) {
        IOLog("ZyrUSBDriver :: SwitchDeviceToDFU(): DetachDevice fail.. return rc = %4x\n", rc);
        return rc;
    }
    if ((rc = GetDeviceStatus()) != kIOReturnSuccess) {
        IOLog("ZyrUSBDriver :: SwitchDeviceToDFU(): GetDeviceStatus 2 fail.. return rc = %4x\n", rc);
        return rc;
    }
    if (device->state != DFU_APP_DETACH) {
        IOLog("ZyrUSBDriver :: SwitchDeviceToDFU(): bad detach! return kIOReturnError(0x2bc)\n");
        return kIOReturnError;
    }
    IOLog("ZyrUSBDriver :: SwitchDeviceToDFU(): good detach!\n");
    if (!device->fpDevice) {
        IOLog("ZyrUSBDriver :: SwitchDeviceToDFU(): fpDevice null, return kIOReturnError(0x2bc)\n");
        return kIOReturnError;
    }
    rc = device->fpDevice->reset();
    IOLog("ZyrUSBDriver :: SwitchDeviceToDFU(): reset - rc = %4x\n", rc);
    return rc;
}

std::uint32_t ZyrCorp_ZyrUSBDriver::PollTimeoutMilliseconds(std::uint32_t cap) const {
    const std::uint32_t ms = device->bwPollTimeout[0] | (device->bwPollTimeout[1] << 8) |
                             (static_cast<std::uint32_t>(device->bwPollTimeout[2]) << 16);
    return std::min(ms, cap);
}

void ZyrCorp_ZyrUSBDriver::WaitPollTimeout(std::uint32_t cap) {
    // Counted from the answer's arrival: what the driver did since (its log lines) is not added to
    // what the chip asked for.
    IOSleepUntil(device->statusAt + std::uint64_t{PollTimeoutMilliseconds(cap)} * 1000000u);
}

IOReturn ZyrCorp_ZyrUSBDriver::AwaitBlockWritten(std::uint16_t block) {
    // Only a status answer received for this block confirms it; the state recorded from an older
    // answer says nothing about it.
    int lost = 0;
    for (int poll = 0; poll < kMaxBusyPolls; ++poll) {
        const IOReturn rc = GetDeviceStatus();
        if (rc != kIOReturnSuccess) {
            if (IsGone(rc) || ++lost > kLostStatusAnswers) return rc;
            AwaitLostAnswer(block, kMaxPollWaitMs);
            continue;
        }
        if (device->state == DFU_DNLOAD_IDLE) return kIOReturnSuccess;
        // dfuERROR: the chip refused the block; dfuIDLE: it dropped the download.
        if (device->state != DFU_DNBUSY && device->state != DFU_DNLOAD_SYNC) return kIOReturnError;
        // Busy writing the block: asking sooner than it said, or clearing and resending, would lose
        // the blocks it already holds (DFU 1.1).
        IOLog(
            "ZyrUSBDriver :: DFUDownload(): Programming delay for block %4x, device->state = %4x, "
            "device->status = %4x\n",
            block, device->state, device->status);
        WaitPollTimeout(kMaxPollWaitMs);
    }
    return kIOReturnError;
}

void ZyrCorp_ZyrUSBDriver::AwaitLostAnswer(std::uint16_t block, std::uint32_t longestMs) {
    // The answer went astray, and with it the wait the chip asked for in it: the chip may be busy
    // (with a slower block than any before, or manifesting) for as long as the driver would have
    // honoured, counted from the answer, which left no later than now. A request sent into that time
    // would abort what the chip is doing.
    IOLog("ZyrUSBDriver :: DFUDownload(): Status for block %4x lost, asking again\n", block);
    IOSleep(longestMs);
}

IOReturn ZyrCorp_ZyrUSBDriver::DFUManifest(std::uint16_t block) {
    // Only the final request may answer kIOReturnError for success (a chip that manifests answers
    // no more); every failure here answers another code.
    if (!IsIdle(device->state) && GoDFUIdle() != kIOReturnSuccess) {
        IOLog(
            "ZyrUSBDriver :: DFUDownload(): chip not idle, no manifestation.. return "
            "kIOReturnIOError(0x2ca)\n");
        return kIOReturnIOError;
    }
    if (device->state == DFU_IDLE && block != 0) {
        IOLog("ZyrUSBDriver :: DFUDownload(): download lost before block %4x, no manifestation\n", block);
        return kIOReturnIOError;
    }
    // Sent once: a second zero-length download would meet a chip that is already manifesting.
    IOReturn rc = SendDownloadChunk(nullptr, 0, block);
    if (rc != kIOReturnSuccess) return rc == kIOReturnError ? kIOReturnIOError : rc;

    // A failure answers the chip's last status answer of this request, for the application to show;
    // nothing is cleared on the chip either.
    std::uint8_t last[6] = {0, 0, 0, 0, kStateUnknown, 0};
    const auto failed = [&](IOReturn code, const char* why) {
        if (device->shared) {
            device->shared->bStatus = last[0];
            std::copy_n(last + 1, 3, device->shared->bwPollTimeout);
            device->shared->bState = last[4];
            device->shared->iString = last[5];
        }
        IOLog("ZyrUSBDriver :: DFUDownload(): %s, device->state = %4x, device->status = %4x, rc = %4x\n", why,
              last[4], last[0], code);
        return code;
    };
    int lost = 0;
    for (int poll = 0; poll < kMaxBusyPolls; ++poll) {
        rc = GetDeviceStatus();
        if (rc == kIOReturnNoDevice) return rc;
        // A stall is the chip's answer: it takes no status request now. Nothing says it manifested.
        if (rc == kIOUSBPipeStalled)
            return failed(kManifestationNotConfirmed, "Manifestation not confirmed (stall)");
        if (rc != kIOReturnSuccess) {
            if (++lost > kLostStatusAnswers)
                return failed(kManifestationNotConfirmed, "Manifestation not confirmed (no answer)");
            AwaitLostAnswer(block, kMaxManifestationWaitMs);
            continue;
        }
        last[0] = device->status;
        std::copy_n(device->bwPollTimeout, 3, last + 1);
        last[4] = device->state;
        last[5] = device->iString;
        if (device->state == DFU_ERROR || device->status != kStatusOk) {
            // The chip refused the image (errVERIFY, errNOTDONE, errFIRMWARE...). Its error stays for
            // the application to read; a clear would erase it.
            return failed(kIOReturnIOError, "Manifestation failed");
        }
        if (device->state == DFU_IDLE) {
            IOLog("ZyrUSBDriver :: DFUDownload(): Successful! return kIOReturnSuccess(0x0)\n");
            return kIOReturnSuccess;
        }
        if (device->state == DFU_MANIFEST_WAIT_RESET) {
            IOLog("ZyrUSBDriver :: DFUDownload(): manifestation done, waiting for reset\n");
            return kIOReturnError;
        }
        if (!IsAtWork(device->state)) return failed(kManifestationNotConfirmed, "No manifestation");
        IOLog("ZyrUSBDriver :: DFUDownload(): Manifestation delay, device->state = %4x\n", device->state);
        WaitPollTimeout(kMaxManifestationWaitMs);
        if (device->state == DFU_MANIFEST && !device->manifestationTolerant) {
            // Its time is up; it answers nothing more until its reset.
            IOLog("ZyrUSBDriver :: DFUDownload(): manifestation done, waiting for reset\n");
            return kIOReturnError;
        }
    }
    return failed(kManifestationNotConfirmed, "Manifestation not confirmed (never ended)");
}

IOReturn ZyrCorp_ZyrUSBDriver::ReadyForNewImage() {
    // A chip left in the middle of another image (its client or its host went away) takes block 0 as
    // that image's next block, and one in dfuERROR takes none: the download under way is aborted and
    // the error cleared first, as dfu-util does.
    if (device->state == DFU_IDLE) return kIOReturnSuccess;
    if (GoDFUIdle() != kIOReturnSuccess) return kIOReturnError;
    if (device->state == DFU_DNLOAD_IDLE) {
        IOLog("ZyrUSBDriver :: DFUDownload(): a download is under way, aborted before block 0\n");
        if (DFUAbort() != kIOReturnSuccess || GetDeviceStatus() != kIOReturnSuccess) return kIOReturnError;
    }
    return device->state == DFU_IDLE ? kIOReturnSuccess : kIOReturnError;
}

IOReturn ZyrCorp_ZyrUSBDriver::DFUDownload(const std::uint8_t* data, std::uint16_t size,
                                           std::uint16_t block) {
    LogEntering("DFUDownload");
    if (!device) {
        IOLog("ZyrUSBDriver :: DFUDownload(): device is null, return kIOReturnError(0x2bc)\n");
        return kIOReturnError;
    }
    const std::optional<std::uint16_t> expected = std::exchange(device->nextBlock, std::nullopt);
    if (size == 0 || !data) {
        IOLog("ZyrUSBDriver :: DFUDownload(): Running manifestation...\n");
        return DFUManifest(block);
    }
    IOLog("ZyrUSBDriver :: DFUDownload(): Programming block %4x\n", block);
    const bool newImage = block == 0 && expected != 0;

    // The tries bring the chip to an idle state; the block itself goes out once. A copy sent again
    // after it was taken would be written as the next block's data.
    IOReturn rc = kIOReturnError;
    bool sent = false;
    for (int attempt = 0; attempt < kDownloadTries && !sent; ++attempt) {
        rc = kIOReturnSuccess;
        if (newImage ? ReadyForNewImage() != kIOReturnSuccess
                     : !IsIdle(device->state) && GoDFUIdle() != kIOReturnSuccess)
            rc = kIOReturnError;
        if (rc == kIOReturnSuccess && device->state == DFU_IDLE && block != 0) {
            // In dfuIDLE the chip has no download under way (it dropped it, or never had one): this
            // block sent now would begin a new image. Only a download from block 0 can be whole.
            IOLog("ZyrUSBDriver :: DFUDownload(): download lost at block %4x, not sent again\n", block);
            rc = kIOReturnError;
            break;
        }
        if (rc == kIOReturnSuccess) {
            rc = SendDownloadChunk(data, size, block);
            sent = rc == kIOReturnSuccess;
            if (sent && (rc = AwaitBlockWritten(block)) == kIOReturnSuccess) {
                IOLog("ZyrUSBDriver :: DFUDownload(): Successful! return kIOReturnSuccess(0x0)\n");
                device->nextBlock = static_cast<std::uint16_t>(block + 1);
                return kIOReturnSuccess;
            }
        }
        IOLog(
            "ZyrUSBDriver :: DFUDownload(): Retry %4x for block %4x, device->state = %4x, device->status = "
            "%4x, "
            "rc = %4x\n",
            attempt, block, device->state, device->status, rc);
        if (rc != kIOReturnError) break;  // a USB error: the bus, not the chip's state, is at fault
    }
    IOLog("ZyrUSBDriver :: DFUDownload(): Failure! return kIOReturnError(0x2bc)\n");
    if (!IsGone(rc)) GoDFUIdle();
    return kIOReturnError;
}

}  // namespace zyr
