#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/kernel/UserClientTransport.h"

// The three steps of a firmware update through the driver: reconfigure (switch the headset into DFU
// mode), download (the image block by block) and verify (reset the headset into its new firmware).
// Each is one long blocking call, run on a step thread of DFUEngineAgent; progress travels only as
// "UpgradeStatusNotification" (PostUpgradeStatus), the result is the step's code.
namespace DFULoader {

// Step results beside 0 (success) and the platform's or the driver's codes.
inline constexpr std::int32_t kNoDriverInstance = 6;
inline constexpr std::int32_t kWriteFailed = 7;
inline constexpr std::int32_t kNotInDFUMode = 8;
// The image is shorter than its DFU suffix: nothing was sent.
inline constexpr std::int32_t kImageTooShort = 9;
inline constexpr std::int32_t kLookupFailed = -1;  // the download's service lookup

// "state" of the notification.
enum UpgradeState : int {
    kStateReconfigure = 0,
    kStateDownload = 1,
    kStateVerify = 2,
    kStateReconfigureEF = 3,
    kStateDownloadEF = 4,
    kStateVerifyEF = 5,
};
// "event" of the notification.
enum UpgradeEvent : int { kEventStarted = 0, kEventProgress = 1, kEventCompleted = 2, kEventFailed = 3 };

inline constexpr const char* kUpgradeStatusNotification = "UpgradeStatusNotification";
// "reason" of a failure, beside the three texts, when the step knows why it failed.
inline constexpr const char* kUpgradeReasonKey = "reason";
// The driver host could not be reached: the step's look-up of the driver instances failed, or the
// host went away after it, turned this client away at the open, did not answer or was replaced by one
// that does not serve the headset (nothing was sent to the headset then); or the host went away or
// stopped answering while the step worked on the headset.
inline constexpr const char* kReasonDriverHostUnreachable = "driverHostUnreachable";
// The percent of a download's progress that says the chip took the whole image (its last request): it
// runs the image once restarted. Posted before the step's completion, which follows its settle time.
inline constexpr int kPercentImageWritten = 99;
inline constexpr std::size_t kDfuSuffixSize = 16;  // sizeof(dfu_suffix_t)
inline constexpr std::size_t kBlockSize = 1023;    // DFU_XFER_SIZE

// Posts "UpgradeStatusNotification" on this thread, without an object; "state", "event" and
// "percent" are decimal texts, event and percent taken as unsigned 16-bit numbers; "reason" only
// when one is given.
void PostUpgradeStatus(int state, int event, int percent, const char* reason = nullptr);

std::int32_t StartReconfiguringFunc(const std::string& entryPath, bool is2StepProcess);
// `image` is the whole DFU file; its 16-byte suffix is not sent. `awaitsReset`, when given, tells
// whether the chip took the image and now waits for a reset (it is not manifestation tolerant) before
// it takes any other request.
std::int32_t StartDownloadingFunc(const std::string& entryPath, std::span<const std::uint8_t> image,
                                  bool is2StepProcess, bool* awaitsReset = nullptr);
// Between the erase image and the firmware of a two-step update, for a chip that waits for its reset:
// resets it, waits for its return and, when it comes back running, switches it to DFU mode again. The
// entry path it has in DFU mode then; none after a failure, which is posted under the reconfigure state
// (the erase image's).
std::optional<std::string> ResetForNextImage(const std::string& entryPath);
std::int32_t StartVerifyingFunc(const std::string& entryPath);

// Whether a driver instance holds `entryPath`.
bool IsDeviceConnected(const std::string& entryPath);

// Whether the headset at `entryPath`, in its DFU mode, waits for the reset that ends its manifestation
// (dfuMANIFEST-WAIT-RESET): it took a whole image and takes no request but a reset. A chip that is not
// manifestation tolerant says so by stalling its status request, or by answering it with that state.
bool AwaitsReset(const std::string& entryPath);

// The codes a request that makes the headset leave the bus may answer and still have worked
// (the reset's own error codes among them).
bool IsAcceptedResetResult(std::int32_t rc);

// Requests on an open connection.
bool IsDeviceInDFUMode(platform::kernel::UserConnection& connection);
// One block (at most 1023 bytes; none for the final request): -1 when the block could not be
// mapped or the call failed, else the request's status. `answer`, when given, receives bStatus to
// iString of the block as the request left them (the chip's last status answer of a final request
// that failed).
std::int32_t Write(platform::kernel::UserConnection& connection, std::span<const std::uint8_t> bytes,
                   std::uint16_t blockNumber, std::array<std::uint8_t, 6>* answer = nullptr);
// bStatus, bwPollTimeout (3 bytes), bState, iString of the driver's last DFU_GETSTATUS.
std::optional<std::array<std::uint8_t, 6>> GetDFUStatus(platform::kernel::UserConnection& connection);
// Waits out dfuDNBUSY and dfuMANIFEST: 0 when the chip is then idle, kIOReturnError otherwise.
std::int32_t WaitForDFUIdle(platform::kernel::UserConnection& connection);

// The fixed waits of the steps. The defaults are the steps' own; the benchmark sets them to zero to
// see the cost of the protocol alone.
struct Pacing {
    platform::Duration tick = std::chrono::milliseconds(50);  // before each progress tick
    platform::Duration settle = std::chrono::seconds(5);      // reconfigure and download waits
    platform::Duration verifyReset = std::chrono::seconds(3);
    platform::Duration verifyReturn = std::chrono::seconds(10);
    platform::Duration failure = std::chrono::seconds(1);  // before a failure is posted
};
Pacing GetPacing();
void SetPacing(const Pacing& pacing);

// One progress notification per percent from `from` to `to`, each after the pacing's tick.
void Ticks(int state, int from, int to, const Pacing& pacing);

}  // namespace DFULoader
