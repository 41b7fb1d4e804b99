#include "native/DFULoader.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "native/DeviceManager_objc.h"
#include "native/DriverConnection.h"
#include "native/LoggerObjc.h"
#include "native/NativeTraceScope.h"
#include "platform/dispatch/Jobs.h"
#include "platform/notify/NotificationCenter.h"

using namespace platform::kernel;

namespace DFULoader {

namespace {

// Progress ticks between two percents of a download: one every this many bytes of payload.
constexpr std::size_t kBytesPerProgressTick = 102300;
// WaitForDFUIdle waits at most this long, whatever poll time-outs the chip asks for.
constexpr platform::Duration kMaxIdleWait = std::chrono::seconds(60);
// AwaitsReset asks a chip for its status at most this often.
constexpr int kMaxStatusAsks = 100;
// A headset reset between two images is looked for this often until it is back, for at most
// kReturnWait after each reset (as long as a download waits for the headset's DFU mode).
constexpr platform::Duration kReturnPoll = std::chrono::milliseconds(250);
constexpr platform::Duration kReturnWait = std::chrono::seconds(16);

std::mutex& PacingMutex() {
    static std::mutex mutex;
    return mutex;
}

Pacing& PacingSlot() {
    static auto* pacing = new Pacing();  // steps read it from their threads, also at the very end
    return *pacing;
}

std::string Text(bool value) { return value ? "true" : "false"; }

// A 0.05 s sleep followed by one progress notification.
void Tick(int state, int percent, const Pacing& pacing) {
    platform::SleepFor(pacing.tick);
    PostUpgradeStatus(state, kEventProgress, percent);
}

void PostFailure(int state, const Pacing& pacing, const char* reason = nullptr) {
    platform::SleepFor(pacing.failure);
    PostUpgradeStatus(state, kEventFailed, 0, reason);
}

// A step whose walk could not reach the host after its look-up, or whose host went during its work,
// fails as one whose look-up failed: the host, not the headset, is at fault.
const char* FailureReason(bool hostUnreachable) {
    return hostUnreachable ? kReasonDriverHostUnreachable : nullptr;
}

constexpr std::uint8_t kDnloadSync = 3, kDnBusy = 4, kDnloadIdle = 5, kManifestSync = 6, kManifest = 7;
constexpr std::uint8_t kIdle = 2, kManifestWaitReset = 8, kError = 10;

// Asks for the status until the chip is neither at work nor waiting to be asked, waiting between
// two requests what it asked for. The last answer; none when a request failed.
std::optional<std::array<std::uint8_t, 6>> AwaitSettled(UserConnection& connection) {
    const platform::TimePoint deadline = platform::Now() + kMaxIdleWait;
    auto status = GetDFUStatus(connection);
    auto atWork = [](std::uint8_t state) {
        return state == kDnloadSync || state == kDnBusy || state == kManifestSync || state == kManifest;
    };
    while (status && atWork((*status)[4]) && platform::Now() < deadline && !platform::IsShuttingDown()) {
        const std::uint32_t pollTimeout = (*status)[1] | ((*status)[2] << 8) | ((*status)[3] << 16);
        platform::SleepFor(
            std::min<platform::Duration>(std::chrono::milliseconds(pollTimeout), deadline - platform::Now()));
        status = GetDFUStatus(connection);
    }
    return status;
}

bool IsRefusal(const std::array<std::uint8_t, 6>& status) { return status[4] == kError || status[0] != 0; }

// "IOService:/UsbBus@1/Zyr Headset@1200000" -> "IOService:/UsbBus@1/" and "@1200000": where the device
// sits, whatever name its present mode gives it.
std::pair<std::string_view, std::string_view> PlaceOf(std::string_view entryPath) {
    const auto slash = entryPath.rfind('/');
    const auto at = entryPath.rfind('@');
    if (slash == std::string_view::npos || at == std::string_view::npos || at < slash) return {};
    return {entryPath.substr(0, slash + 1), entryPath.substr(at)};
}

struct Returned {
    std::string entryPath;
    bool inDfuMode = false;
};

// Waits for the headset at the place of `entryPath` to be served by a driver instance other than those
// of `before` (the ones it had before it left): its path and mode once one is, none when none is
// within kReturnWait.
std::optional<Returned> AwaitReturn(const std::string& entryPath, const std::vector<std::uint64_t>& before,
                                    bool* hostUnreachable) {
    const auto place = PlaceOf(entryPath);
    const platform::TimePoint deadline = platform::Now() + kReturnWait;
    for (;;) {
        std::vector<ServiceObject> services;
        *hostUnreachable = DriverConnection::LookUp(&services) != kIOReturnSuccess;
        const auto transport = DriverConnection::Transport();
        for (const ServiceObject& service : services) {
            if (service.className != zyr::kDriverClassName ||
                std::find(before.begin(), before.end(), service.entryId) != before.end())
                continue;
            const auto path = transport ? transport->GetPath(service) : std::nullopt;
            const auto slash = path ? path->rfind('/') : std::string::npos;
            if (slash == std::string::npos) continue;
            const std::string device = path->substr(0, slash);
            if (place.first.empty() || PlaceOf(device) != place) continue;
            std::optional<bool> inDfuMode;
            DriverConnection::Walk({service}, device, DriverConnection::Silent(),
                                   [&](UserConnection& connection) {
                                       inDfuMode = IsDeviceInDFUMode(connection);
                                       return true;
                                   });
            if (inDfuMode) return Returned{device, *inDfuMode};
        }
        if (platform::Now() >= deadline || platform::IsShuttingDown()) return std::nullopt;
        platform::SleepFor(std::min<platform::Duration>(kReturnPoll, deadline - platform::Now()));
    }
}

// Sends `request`, which makes the headset at `entryPath` leave the bus, and waits for its return.
std::optional<Returned> LeaveAndReturn(const std::string& entryPath, std::uint16_t request, const char* name,
                                       bool* hostUnreachable) {
    const std::string prefix = "DFULoader ResetForNextImage(): ";
    std::vector<ServiceObject> services;
    const IOReturn lookup = DriverConnection::LookUp(&services);
    if (lookup != kIOReturnSuccess) {
        LoggerObjc::DebugObjc(prefix +
                              "IOServiceGetMatchingServices failed, return = " + std::to_string(lookup));
        *hostUnreachable = true;
        return std::nullopt;
    }
    std::vector<std::uint64_t> before;
    for (const ServiceObject& service : services)
        if (DriverConnection::ServesEntryPath(service, entryPath)) before.push_back(service.entryId);
    std::int32_t rc = kNoDriverInstance;
    DriverConnection::Walk(
        services, entryPath, DriverConnection::Logged(prefix),
        [&](UserConnection& connection) {
            // The headset leaves the bus now; its return must count as an arrival.
            DeviceManager_objc::setIsForceConnect(true);
            const auto answer = DriverConnection::Request(connection, request);
            rc = answer.call != kIOReturnSuccess ? answer.call : answer.status;
            return true;
        },
        hostUnreachable);
    LoggerObjc::DebugObjc(prefix + name + " rc = " + std::to_string(rc));
    if (rc == kNoDriverInstance || !IsAcceptedResetResult(rc)) return std::nullopt;
    auto back = AwaitReturn(entryPath, before, hostUnreachable);
    if (!back) {
        LoggerObjc::DebugObjc(prefix + "the device did not come back after its " + name);
        return std::nullopt;
    }
    LoggerObjc::DebugObjc(prefix + "back at " + back->entryPath +
                          (back->inDfuMode ? ", in DFU mode" : ", running"));
    return back;
}

}  // namespace

void Ticks(int state, int from, int to, const Pacing& pacing) {
    for (int percent = from; percent <= to; ++percent)
        Tick(state, percent, pacing);
}

Pacing GetPacing() {
    std::lock_guard guard(PacingMutex());
    return PacingSlot();
}

void SetPacing(const Pacing& pacing) {
    std::lock_guard guard(PacingMutex());
    PacingSlot() = pacing;
}

void PostUpgradeStatus(int state, int event, int percent, const char* reason) {
    platform::UserInfo info{{"state", std::to_string(state)},
                            {"event", std::to_string(static_cast<std::uint16_t>(event))},
                            {"percent", std::to_string(static_cast<std::uint16_t>(percent))}};
    if (reason) info.emplace(kUpgradeReasonKey, std::string(reason));
    platform::NotificationCenter::Default().Post(kUpgradeStatusNotification, std::move(info));
}

// The platform takes the side of systems from 10.11 on, where a reset that made the headset leave
// the bus may also answer kIOReturnError or kIOReturnNoDevice.
bool IsAcceptedResetResult(std::int32_t rc) {
    switch (rc) {
        case 0:
        case 700:
        case 701:
        case 704:
        case 725:
            return true;
        default:
            return false;
    }
}

bool IsDeviceConnected(const std::string& entryPath) {
    LoggerObjc::TraceObjc("DFULoader IsDeviceConnected(): Entering..");
    LoggerObjc::DebugObjc("DFULoader IsDeviceConnected(): entryPath = " + entryPath);
    std::vector<ServiceObject> services;
    const IOReturn lookup = DriverConnection::LookUp(&services);
    if (lookup != kIOReturnSuccess) {
        LoggerObjc::DebugObjc(
            "DFULoader IsDeviceConnected(): IOServiceGetMatchingServices failed, return = " +
            std::to_string(lookup));
        return false;
    }
    bool connected = false;
    DriverConnection::Walk(services, entryPath, DriverConnection::Logged("DFULoader IsDeviceConnected(): "),
                           [&](UserConnection&) {
                               LoggerObjc::DebugObjc("DFULoader IsDeviceConnected(): rc = true");
                               connected = true;
                               return true;
                           });
    LoggerObjc::TraceObjc("DFULoader IsDeviceConnected(): Exiting.");
    return connected;
}

bool AwaitsReset(const std::string& entryPath) {
    NativeTraceScope trace("DFULoader", "AwaitsReset");
    std::vector<ServiceObject> services;
    if (DriverConnection::LookUp(&services) != kIOReturnSuccess) return false;
    bool awaits = false;
    DriverConnection::Walk(
        services, entryPath, DriverConnection::Logged("DFULoader AwaitsReset(): "),
        [&](UserConnection& connection) {
            if (!IsDeviceInDFUMode(connection)) return true;
            const platform::TimePoint deadline = platform::Now() + kMaxIdleWait;
            int stalls = 0;
            for (int asks = 0; asks < kMaxStatusAsks; ++asks) {
                std::array<std::uint8_t, 6> status{};
                const auto answer = DriverConnection::Request(
                    connection, zyr::kRequestGetDFUStatus, {}, [&](const zyr::ClientSharedBlock& block) {
                        std::memcpy(status.data(), &block.bStatus, status.size());
                    });
                if (answer.call != kIOReturnSuccess) break;
                LoggerObjc::DebugObjc("DFULoader AwaitsReset(): status = " + std::to_string(answer.status) +
                                      ", bState = " + std::to_string(status[4]));
                if (answer.status == StatusOf(kIOUSBPipeStalled)) {
                    // Any other chip answers the request after one it stalled (DFU 1.1: it goes to
                    // dfuERROR).
                    if (++stalls < 2) continue;
                    awaits = true;
                    break;
                }
                stalls = 0;
                if (answer.status != 0) break;
                if (status[4] == kManifestWaitReset) {
                    awaits = true;
                    break;
                }
                // Manifesting a whole image (the request itself begins it on a chip that took the final
                // download): what the chip does once done tells.
                if ((status[4] != kManifestSync && status[4] != kManifest) || platform::Now() >= deadline ||
                    platform::IsShuttingDown())
                    break;
                const std::uint32_t pollTimeout = status[1] | (status[2] << 8) | (status[3] << 16);
                platform::SleepFor(std::min<platform::Duration>(std::chrono::milliseconds(pollTimeout),
                                                                deadline - platform::Now()));
            }
            LoggerObjc::DebugObjc(std::string("DFULoader AwaitsReset(): awaits reset = ") + Text(awaits));
            return true;
        });
    return awaits;
}

bool IsDeviceInDFUMode(UserConnection& connection) {
    const auto answer = DriverConnection::Request(connection, zyr::kRequestIsInDFUMode);
    if (answer.call != kIOReturnSuccess) {
        LoggerObjc::DebugObjc("DFULoader IsDeviceInDFUMode(): MyStructureIStructureO bad, returned false");
        return false;
    }
    return answer.status == 0;
}

std::int32_t Write(UserConnection& connection, std::span<const std::uint8_t> bytes, std::uint16_t blockNumber,
                   std::array<std::uint8_t, 6>* status) {
    if (bytes.size() > kBlockSize) return -1;
    bool mapped = false;
    const auto answer = DriverConnection::Request(
        connection, zyr::kRequestDFUWrite,
        [&](zyr::ClientSharedBlock& block) {
            mapped = true;
            if (!bytes.empty()) std::memcpy(block.data, bytes.data(), bytes.size());
            block.size = static_cast<std::uint16_t>(bytes.size());
            block.block = blockNumber;
            // bState 0xFF: no status answer, unless the driver puts the chip's there.
            if (status) {
                block.bStatus = 0;
                std::memset(block.bwPollTimeout, 0, sizeof block.bwPollTimeout);
                block.bState = 0xFF;
                block.iString = 0;
            }
        },
        [&](const zyr::ClientSharedBlock& block) {
            if (status) std::memcpy(status->data(), &block.bStatus, status->size());
        });
    if (!mapped) {
        LoggerObjc::DebugObjc("DFULoader Write(): IOConnectMapMemory bad, returned -1");
        return -1;
    }
    if (answer.call != kIOReturnSuccess) {
        LoggerObjc::DebugObjc("DFULoader Write(): MyStructureIStructureO bad, returned -1");
        return -1;
    }
    return answer.status;
}

std::optional<std::array<std::uint8_t, 6>> GetDFUStatus(UserConnection& connection) {
    bool mapped = false;
    std::array<std::uint8_t, 6> status{};
    const auto answer = DriverConnection::Request(
        connection, zyr::kRequestGetDFUStatus, [&](zyr::ClientSharedBlock&) { mapped = true; },
        [&](const zyr::ClientSharedBlock& block) {
            std::memcpy(status.data(), &block.bStatus, status.size());
        });
    if (!mapped) {
        LoggerObjc::DebugObjc("DFULoader GetDFUStatus(): IOConnectMapMemory bad, returned NULL");
        return std::nullopt;
    }
    if (answer.call != kIOReturnSuccess) {
        LoggerObjc::DebugObjc("DFULoader GetDFUStatus(): MyStructureIStructureO bad, returned NULL");
        return std::nullopt;
    }
    // A failed request leaves the bytes of an older answer in the block.
    if (answer.status != 0) {
        LoggerObjc::DebugObjc("DFULoader GetDFUStatus(): request status " + std::to_string(answer.status) +
                              ", returned NULL");
        return std::nullopt;
    }
    return status;
}

std::int32_t WaitForDFUIdle(UserConnection& connection) {
    const auto status = AwaitSettled(connection);
    if (status && ((*status)[4] == kIdle || (*status)[4] == kDnloadIdle)) return 0;
    return kIOReturnError;
}

std::int32_t StartReconfiguringFunc(const std::string& entryPath, bool is2StepProcess) {
    NativeTraceScope trace("DFULoader", "StartReconfiguringFunc");
    const Pacing pacing = GetPacing();
    LoggerObjc::DebugObjc("DFULoader StartReconfiguringFunc(): entryPath = " + entryPath);
    LoggerObjc::DebugObjc("DFULoader StartReconfiguringFunc(): is2StepPocess = " + Text(is2StepProcess));
    const int completion = is2StepProcess ? 60 : 99;

    std::vector<ServiceObject> services;
    const IOReturn lookup = DriverConnection::LookUp(&services);
    if (lookup != kIOReturnSuccess) {
        LoggerObjc::DebugObjc(
            "DFULoader StartReconfiguringFunc(): IOServiceGetMatchingServices failed, return = " +
            std::to_string(lookup));
        // The update waits for this step's word: without it, it would wait for ever.
        PostFailure(kStateReconfigure, pacing, kReasonDriverHostUnreachable);
        return lookup;
    }
    PostUpgradeStatus(kStateReconfigure, kEventStarted, 0);
    Ticks(kStateReconfigure, 1, 29, pacing);

    std::int32_t rc = kNoDriverInstance;
    bool hostUnreachable = false;
    DriverConnection::Walk(
        services, entryPath, DriverConnection::Logged("DFULoader StartReconfiguringFunc(): "),
        [&](UserConnection& connection) {
            // The headset leaves the bus now; its return must count as an arrival.
            DeviceManager_objc::setIsForceConnect(true);
            const auto answer = DriverConnection::Request(connection, zyr::kRequestStartReconfiguring);
            if (answer.call != kIOReturnSuccess) {
                LoggerObjc::DebugObjc("DFULoader StartReconfiguring(): MyStructureIStructureO bad");
                rc = answer.call;
            } else {
                rc = answer.status;
            }
            platform::SleepFor(pacing.settle);
            LoggerObjc::DebugObjc("DFULoader StartReconfiguringFunc(): StartReconfiguring rc = " +
                                  std::to_string(rc));
            return true;
        },
        &hostUnreachable);

    if (rc != kNoDriverInstance && IsAcceptedResetResult(rc)) {
        Ticks(kStateReconfigure, 30, completion - 1, pacing);
        platform::SleepFor(pacing.settle);
        PostUpgradeStatus(kStateReconfigure, kEventCompleted, completion);
        LoggerObjc::DebugObjc("DFULoader StartReconfiguringFunc(): Reconfiguring completed");
    } else {
        DeviceManager_objc::setIsForceConnect(false);
        LoggerObjc::DebugObjc("DFULoader StartReconfiguringFunc(): bad rc, post error notification");
        PostFailure(kStateReconfigure, pacing, FailureReason(hostUnreachable));
    }
    LoggerObjc::DebugObjc("DFULoader StartReconfiguringFunc(): return rc = " + std::to_string(rc));
    return rc;
}

std::int32_t StartDownloadingFunc(const std::string& entryPath, std::span<const std::uint8_t> image,
                                  bool is2StepProcess, bool* awaitsReset) {
    NativeTraceScope trace("DFULoader", "DownloadDFU");
    if (awaitsReset) *awaitsReset = false;
    const Pacing pacing = GetPacing();
    LoggerObjc::DebugObjc("DFULoader StartDownloadingFunc(): entryPath = " + entryPath);
    LoggerObjc::DebugObjc("DFULoader StartDownloadingFunc(): is2StepPocess = " + Text(is2StepProcess));
    LoggerObjc::DebugObjc("DFULoader StartDownloadingFunc(): fileLen = " + std::to_string(image.size()));
    LoggerObjc::DebugObjc("DFULoader StartDownloadingFunc(): sizeof(dfu_suffix_t) = " +
                          std::to_string(kDfuSuffixSize));
    // The erase image's progress continues the reconfigure step's, from 60.
    const int state = is2StepProcess ? kStateReconfigure : kStateDownload;
    if (image.size() < kDfuSuffixSize) {
        LoggerObjc::DebugObjc(
            "DFULoader StartDownloadingFunc(): image shorter than its DFU suffix, return rc = " +
            std::to_string(kImageTooShort));
        PostFailure(state, pacing);
        return kImageTooShort;
    }
    const auto payload = image.first(image.size() - kDfuSuffixSize);
    LoggerObjc::DebugObjc("DFULoader StartDownloadingFunc(): size - sizeof(dfu_suffix_t) = " +
                          std::to_string(payload.size()));
    int percent = is2StepProcess ? 60 : 0;

    std::vector<ServiceObject> services;
    if (DriverConnection::LookUp(&services) != kIOReturnSuccess) {
        LoggerObjc::DebugObjc(
            "DFULoader StartDownloadingFunc(): IOServiceGetMatchingServices failed, return -1");
        PostFailure(state, pacing, kReasonDriverHostUnreachable);
        return kLookupFailed;
    }
    platform::SleepFor(pacing.settle);
    if (!is2StepProcess) PostUpgradeStatus(kStateDownload, kEventStarted, 0);

    std::int32_t rc = kNoDriverInstance;
    bool hostUnreachable = false;
    const std::size_t blocksPerTick = payload.size() / kBytesPerProgressTick;
    DriverConnection::Walk(
        services, entryPath, DriverConnection::Logged("DFULoader StartDownloadingFunc(): ", true),
        [&](UserConnection& connection) {
            if (!IsDeviceInDFUMode(connection)) {
                LoggerObjc::DebugObjc("DFULoader StartDownloadingFunc(): device is not in DFU mode");
                rc = kNotInDFUMode;
                return true;
            }
            LoggerObjc::DebugObjc("DFULoader StartDownloadingFunc(): blocksCount = " +
                                  std::to_string(blocksPerTick));
            rc = 0;
            std::uint16_t blockNumber = 0;
            std::size_t offset = 0;
            std::size_t sinceTick = 0;
            while (offset < payload.size()) {
                const std::size_t count = std::min(kBlockSize, payload.size() - offset);
                // The program's end leaves the image half-written, as an unplug would: the chip keeps its
                // update mode and takes the next update.
                if (platform::IsShuttingDown()) {
                    LoggerObjc::DebugObjc(
                        "DFULoader StartDownloadingFunc(): the program ends, nothing more is written");
                    rc = kWriteFailed;
                    return true;
                }
                const std::int32_t written = Write(connection, payload.subspan(offset, count), blockNumber);
                if (written != 0) {
                    LoggerObjc::DebugObjc("DFULoader StartDownloadingFunc(): Write error, rc = " +
                                          std::to_string(written));
                    rc = kWriteFailed;
                    return true;
                }
                offset += count;
                ++blockNumber;
                if (is2StepProcess) {
                    // An erase image of many blocks would pass 99; the bar stops short of done.
                    PostUpgradeStatus(kStateReconfigure, kEventProgress, std::min(percent, 98));
                    ++percent;
                } else if (sinceTick == blocksPerTick) {
                    ++percent;
                    if (percent <= 98) PostUpgradeStatus(kStateDownload, kEventProgress, percent);
                    sinceTick = 0;
                } else {
                    ++sinceTick;
                }
            }
            if (percent <= 97) Ticks(state, percent, 98, pacing);

            platform::SleepFor(pacing.settle);
            // Nor is the last request sent then: the chip keeps every block without running them, and the
            // next update writes them again from the first.
            if (platform::IsShuttingDown()) {
                LoggerObjc::DebugObjc(
                    "DFULoader StartDownloadingFunc(): the program ends, the last request is not sent");
                rc = kWriteFailed;
                return true;
            }
            std::array<std::uint8_t, 6> chip{};
            const std::int32_t last = Write(connection, {}, blockNumber, &chip);
            if (last < 0) {
                LoggerObjc::DebugObjc("DFULoader StartDownloadingFunc(): Write last NULL error, rc = " +
                                      std::to_string(last));
                rc = kWriteFailed;
            } else if (last == StatusOf(kIOReturnError)) {
                // The chip manifests and answers no more (700): one that is not manifestation tolerant
                // waits in dfuMANIFEST-WAIT-RESET for the reset of the verify step and takes no other
                // request, so none is sent; the image is judged when the chip comes back.
                rc = 0;
                if (awaitsReset) *awaitsReset = true;
            } else if (last == 0) {
                // The chip has manifested and is idle again. Only an answer that says it refused the
                // image makes this a failure.
                rc = 0;
                if (const auto settled = AwaitSettled(connection); settled && IsRefusal(*settled)) {
                    LoggerObjc::DebugObjc("DFULoader StartDownloadingFunc(): image refused, bStatus = " +
                                          std::to_string((*settled)[0]));
                    rc = StatusOf(kIOReturnIOError);
                }
            } else if (last == StatusOf(zyr::kManifestationNotConfirmed)) {
                // Nothing says the chip took the image: it may still run its old firmware, or none.
                LoggerObjc::DebugObjc("DFULoader StartDownloadingFunc(): manifestation not confirmed, rc = " +
                                      std::to_string(last) + ", bState = " + std::to_string(chip[4]) +
                                      ", bStatus = " + std::to_string(chip[0]));
                rc = last;
            } else {
                LoggerObjc::DebugObjc("DFULoader StartDownloadingFunc(): Write last NULL error 2, rc = " +
                                      std::to_string(last));
                rc = last;
            }
            LoggerObjc::DebugObjc("DFULoader StartDownloadingFunc(): Download completed!");
            // The firmware's image (not a two-step update's erase image) is the chip's now.
            if (rc == 0 && !is2StepProcess)
                PostUpgradeStatus(kStateDownload, kEventProgress, kPercentImageWritten);
            return true;
        },
        &hostUnreachable);

    if (rc != 0) {
        PostFailure(state, pacing, FailureReason(hostUnreachable));
    } else if (!is2StepProcess) {
        platform::SleepFor(pacing.settle);
        PostUpgradeStatus(kStateDownload, kEventCompleted, 99);
    }
    LoggerObjc::DebugObjc("DFULoader StartDownloadingFunc(): return rc = " + std::to_string(rc));
    return rc;
}

std::optional<std::string> ResetForNextImage(const std::string& entryPath) {
    NativeTraceScope trace("DFULoader", "ResetForNextImage");
    const Pacing pacing = GetPacing();
    LoggerObjc::DebugObjc("DFULoader ResetForNextImage(): entryPath = " + entryPath);
    // DFU 1.1: the chip ends its manifestation at a USB reset, and comes back running the image when it
    // holds a valid one; only in DFU mode does it take the next image.
    bool hostUnreachable = false;
    auto back = LeaveAndReturn(entryPath, zyr::kRequestStartVerifying, "reset", &hostUnreachable);
    if (back && !back->inDfuMode)
        back = LeaveAndReturn(back->entryPath, zyr::kRequestStartReconfiguring, "switch to DFU mode",
                              &hostUnreachable);
    if (back && back->inDfuMode) return back->entryPath;
    DeviceManager_objc::setIsForceConnect(false);
    LoggerObjc::DebugObjc("DFULoader ResetForNextImage(): not back in DFU mode, post error notification");
    PostFailure(kStateReconfigure, pacing, FailureReason(hostUnreachable));
    return std::nullopt;
}

std::int32_t StartVerifyingFunc(const std::string& entryPath) {
    NativeTraceScope trace("DFULoader", "StartVerifyingFunc");
    const Pacing pacing = GetPacing();
    LoggerObjc::DebugObjc("DFULoader StartVerifyingFunc(): entryPath = " + entryPath);
    std::vector<ServiceObject> services;
    const IOReturn lookup = DriverConnection::LookUp(&services);
    if (lookup != kIOReturnSuccess) {
        LoggerObjc::DebugObjc(
            "DFULoader StartVerifyingFunc(): IOServiceGetMatchingServices failed, return = " +
            std::to_string(lookup));
        PostFailure(kStateVerify, pacing, kReasonDriverHostUnreachable);
        return lookup;
    }
    PostUpgradeStatus(kStateVerify, kEventStarted, 0);
    Ticks(kStateVerify, 1, 29, pacing);

    std::int32_t rc = kNoDriverInstance;
    bool hostUnreachable = false;
    DriverConnection::Walk(
        services, entryPath, DriverConnection::Logged("DFULoader StartVerifyingFunc(): "),
        [&](UserConnection& connection) {
            if (!IsDeviceInDFUMode(connection)) {
                LoggerObjc::DebugObjc("DFULoader StartVerifyingFunc(): DFU mode error.");
                rc = kNotInDFUMode;
                return true;
            }
            DeviceManager_objc::setIsForceConnect(true);
            const auto answer = DriverConnection::Request(connection, zyr::kRequestStartVerifying);
            if (answer.call != kIOReturnSuccess) {
                LoggerObjc::DebugObjc(
                    "DFULoader StartVerifyingFunc(): MyStructureIStructureO bad, returned " +
                    std::to_string(answer.call));
                rc = answer.call;
            } else {
                rc = answer.status;
            }
            LoggerObjc::DebugObjc("DFULoader StartVerifyingFunc(): StartVerifying rc = " +
                                  std::to_string(rc));
            platform::SleepFor(pacing.verifyReset);
            return true;
        },
        &hostUnreachable);

    if (rc != kNoDriverInstance && rc != kNotInDFUMode && IsAcceptedResetResult(rc)) {
        Ticks(kStateVerify, 30, 98, pacing);
        platform::SleepFor(pacing.verifyReturn);
        PostUpgradeStatus(kStateVerify, kEventCompleted, 99);
        LoggerObjc::DebugObjc("DFULoader StartVerifyingFunc(): Verifying completed");
    } else {
        DeviceManager_objc::setIsForceConnect(false);
        LoggerObjc::DebugObjc("DFULoader StartVerifyingFunc(): bad rc, post error notification");
        PostFailure(kStateVerify, pacing, FailureReason(hostUnreachable));
    }
    LoggerObjc::DebugObjc("DFULoader StartVerifyingFunc(): return rc = " + std::to_string(rc));
    return rc;
}

}  // namespace DFULoader
