#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "sim/HidFunction.h"

namespace sim {

// The reports of the external-flash protocol, as the headset tells them apart (the payload after
// report id 2): 8-byte commands {1, 1, 3} reconfigure, {1, 2, 0} start download, {1, 5, 3} verify,
// {1, 1, 0} finish; 1023-byte data reports {1, 3, k high, k low, k image bytes ...}, k at most 1018.
enum class FlashReport { Any, Reconfigure, StartDownload, Verify, Finish, Data };
const char* FlashReportName(FlashReport report);

// How the headset acknowledges a report. An acknowledgement is the 3-byte input report
// {2, reset indicator, status}.
enum class FlashAnswer {
    Accept,           // status 0: taken
    Busy,             // status 1 (`busyReports` times), then, `busyFor` later, status 0: taken
    Refuse,           // status `status` (neither 0 nor 1): not taken
    Silence,          // no answer at all: not taken
    Reset,            // reset indicator 1 with status 1: taken, then the chip restarts (leaves the bus and
                      // comes back after its re-enumeration latency)
    ResetBeforeRead,  // as Reset, but the chip restarts before its host has read the acknowledgement
                      // it queued: the reset drops it, and the host hears nothing but the departure
};

// One scripted answer: it lets `skip` matching reports pass, then answers `times` of them (-1: every
// one from then on) its way. Reports no script picks are accepted.
struct FlashScript {
    FlashAnswer answer = FlashAnswer::Accept;
    FlashReport on = FlashReport::Any;
    int skip = 0;
    int times = 1;
    int busyReports = 1;
    platform::Duration busyFor{};
    std::uint8_t status = 2;
};

// The headset's HID interface: report id 2 commands answered from a table, and the external-flash
// update with its flash memory. Plug it in with SimulatedHeadset::SetHidFunction; the state lives in
// this object, so the flash survives the headset's resets. Safe to call from any thread.
class HeadsetHidFunction final : public HidFunction {
  public:
    static constexpr std::uint8_t kReportId = 2;
    static constexpr std::size_t kCommandLength = 8;
    static constexpr std::size_t kDataReportLength = 1023;
    static constexpr std::size_t kDataPayloadLimit = 1018;

    enum class Phase { Idle, UpdateMode, Downloading, Verified };

    struct Received {
        FlashReport report;
        FlashAnswer answer;
        std::size_t imageBytes = 0;  // data reports: k
    };

    // A report id 2 report whose payload begins with `command` (and is no external-flash report) is
    // answered with `answer`, an input report with its id first. A later entry for the same command
    // replaces the earlier one.
    void SetCommandAnswer(std::vector<std::uint8_t> command, std::vector<std::uint8_t> answer);
    // The HID commands received (payloads without the report id), in order.
    std::vector<std::vector<std::uint8_t>> Commands() const;

    void Script(FlashScript script);
    void ClearScripts();
    Phase CurrentPhase() const;
    // What the last finish command committed to the flash.
    std::vector<std::uint8_t> ExternalFlash() const;
    // The image bytes taken since the last start-download command.
    std::vector<std::uint8_t> ReceivedImage() const;
    // Every external-flash report, in order, with the answer it got.
    std::vector<Received> Log() const;

    void OnOutputReport(SimulatedHeadset& headset, std::span<const std::uint8_t> report) override;

  private:
    struct Armed {
        FlashScript script;
        int skip;
        int times;
    };

    std::optional<FlashReport> Classify(std::span<const std::uint8_t> payload) const;
    FlashScript Answer(FlashReport report);
    // Carries the report out; false when the headset refuses it in its present phase.
    bool Take(FlashReport report, std::span<const std::uint8_t> payload);
    void Acknowledge(SimulatedHeadset& headset, const FlashScript& script, bool taken);

    mutable std::mutex mutex_;
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> answers_;
    std::vector<std::vector<std::uint8_t>> commands_;
    std::vector<Armed> scripts_;
    Phase phase_ = Phase::Idle;
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> received_;
    std::vector<Received> log_;
};

}  // namespace sim
