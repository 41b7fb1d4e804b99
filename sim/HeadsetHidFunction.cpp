/*
 * Plays the headset's side of the HID reports: a table of canned command answers and an
 * external-flash update that scripts can disturb. OnOutputReport() classifies each report, and for
 * a flash report picks a script with Answer(), changes the state with Take(), logs the result and
 * lastly sends the reply through Acknowledge(). An image reaches the flash by a start-download,
 * data reports and a finish. The state is guarded by mutex_, which Answer() and Take() expect the
 * caller to hold and which is released before the headset is called.
 */
#include "sim/HeadsetHidFunction.h"

#include <algorithm>

#include "platform/dispatch/Queue.h"
#include "sim/SimulatedHeadset.h"

namespace sim {

namespace {

constexpr std::uint8_t kStatusAccepted = 0;
constexpr std::uint8_t kStatusBusy = 1;

// A plain acceptance is {2, 0, 0}; the reply sent ahead of a restart is {2, 1, 1}.
std::vector<std::uint8_t> Acknowledgement(std::uint8_t reset, std::uint8_t status) {
    return {HeadsetHidFunction::kReportId, reset, status};
}

}  // namespace

const char* FlashReportName(FlashReport report) {
    switch (report) {
        case FlashReport::Any:
            return "Any";
        case FlashReport::Reconfigure:
            return "Reconfigure";
        case FlashReport::StartDownload:
            return "StartDownload";
        case FlashReport::Verify:
            return "Verify";
        case FlashReport::Finish:
            return "Finish";
        case FlashReport::Data:
            return "Data";
    }
    return "?";
}

void HeadsetHidFunction::SetCommandAnswer(std::vector<std::uint8_t> command,
                                          std::vector<std::uint8_t> answer) {
    std::lock_guard guard(mutex_);
    // Removing the old entry also moves the command to the end of the table. That matters when one
    // command is the beginning of another, because OnOutputReport() lets the last matching entry
    // win.
    std::erase_if(answers_, [&](const auto& entry) { return entry.first == command; });
    answers_.emplace_back(std::move(command), std::move(answer));
}

std::vector<std::vector<std::uint8_t>> HeadsetHidFunction::Commands() const {
    std::lock_guard guard(mutex_);
    return commands_;
}

// The counters are copied out of the script, so counting down leaves the script itself as it was
// written. Scripts are tried in the order they were added.
void HeadsetHidFunction::Script(FlashScript script) {
    std::lock_guard guard(mutex_);
    const int skip = script.skip;
    const int times = script.times;
    scripts_.push_back(Armed{script, skip, times});
}

// Affects later reports only: an acceptance that a Busy answer has already put on the queue is
// still sent.
void HeadsetHidFunction::ClearScripts() {
    std::lock_guard guard(mutex_);
    scripts_.clear();
}

HeadsetHidFunction::Phase HeadsetHidFunction::CurrentPhase() const {
    std::lock_guard guard(mutex_);
    return phase_;
}

std::vector<std::uint8_t> HeadsetHidFunction::ExternalFlash() const {
    std::lock_guard guard(mutex_);
    return flash_;
}

// A finish command does not empty this buffer, so the image can still be read after it, until the
// next start-download.
std::vector<std::uint8_t> HeadsetHidFunction::ReceivedImage() const {
    std::lock_guard guard(mutex_);
    return received_;
}

std::vector<HeadsetHidFunction::Received> HeadsetHidFunction::Log() const {
    std::lock_guard guard(mutex_);
    return log_;
}

// The length must fit exactly and is checked before any byte is read, so short and empty payloads
// are handled too. An 8-byte {1, 3, ...} is no data report and counts as an ordinary command, as
// does everything else that returns nullopt. Bytes 3 to 7 of a flash command are ignored.
std::optional<FlashReport> HeadsetHidFunction::Classify(std::span<const std::uint8_t> payload) const {
    if (payload.size() == kCommandLength && payload[0] == 1) {
        if (payload[1] == 1 && payload[2] == 3) return FlashReport::Reconfigure;
        if (payload[1] == 2 && payload[2] == 0) return FlashReport::StartDownload;
        if (payload[1] == 5 && payload[2] == 3) return FlashReport::Verify;
        if (payload[1] == 1 && payload[2] == 0) return FlashReport::Finish;
        return std::nullopt;
    }
    if (payload.size() == kDataReportLength && payload[0] == 1 && payload[1] == 3) return FlashReport::Data;
    return std::nullopt;
}

// Picks the first matching script that is due, but lets each matching script count down its skip,
// even after one is chosen. With A (skip 0, times 2) and B (skip 1, times 1) on the same report,
// the first report goes to A and uses up B's skip, the second goes to A again and the third to B.
FlashScript HeadsetHidFunction::Answer(FlashReport report) {
    std::optional<FlashScript> chosen;
    for (auto& armed : scripts_) {
        if (armed.script.on != FlashReport::Any && armed.script.on != report) continue;
        if (armed.skip > 0) {
            --armed.skip;
            continue;
        }
        if (chosen || armed.times == 0) continue;
        // A negative count is never reduced, so a script with times -1 stays armed until
        // ClearScripts().
        if (armed.times > 0) --armed.times;
        chosen = armed.script;
    }
    // Spent scripts are removed only after the loop, since erasing from the vector inside it would
    // invalidate the iteration.
    std::erase_if(scripts_, [](const Armed& armed) { return armed.times == 0; });
    return chosen.value_or(FlashScript{});
}

bool HeadsetHidFunction::Take(FlashReport report, std::span<const std::uint8_t> payload) {
    switch (report) {
        case FlashReport::Reconfigure:
            phase_ = Phase::UpdateMode;
            return true;
        // Accepted in every phase: a new start-download abandons a transfer under way and drops
        // its bytes, while the flash keeps its contents until a finish.
        case FlashReport::StartDownload:
            phase_ = Phase::Downloading;
            received_.clear();
            return true;
        case FlashReport::Data: {
            if (phase_ != Phase::Downloading) return false;
            // The count is big-endian: 0x03 0xFA is 1018, the largest allowed, and 4 + 1018 = 1022
            // still fits the 1023-byte payload. A count of 0 is accepted and adds nothing. Bytes
            // beyond the count are padding and are not stored.
            const std::size_t count = static_cast<std::size_t>(payload[2] << 8 | payload[3]);
            if (count > kDataPayloadLimit || 4 + count > payload.size()) return false;
            received_.insert(received_.end(), payload.begin() + 4,
                             payload.begin() + 4 + static_cast<std::ptrdiff_t>(count));
            return true;
        }
        // Leaving Downloading closes the image: data reports after this are refused until another
        // start-download. In other phases the command is accepted without changing anything.
        case FlashReport::Verify:
            if (phase_ == Phase::Downloading) phase_ = Phase::Verified;
            return true;
        case FlashReport::Finish:
            // Commits only when a download was begun, so a finish after a mere reconfigure, or a
            // second finish, leaves the flash alone. A verify beforehand is not required.
            if (phase_ == Phase::Downloading || phase_ == Phase::Verified) flash_ = received_;
            phase_ = Phase::Idle;
            return true;
        case FlashReport::Any:
            break;
    }
    return false;
}

void HeadsetHidFunction::OnOutputReport(SimulatedHeadset& headset, std::span<const std::uint8_t> report) {
    // Reports with another id, or with none, are dropped without an answer or a log entry.
    if (report.empty() || report[0] != kReportId) return;
    const auto payload = report.subspan(1);
    std::optional<std::vector<std::uint8_t>> commandAnswer;
    FlashScript script;
    bool taken = false;
    bool isCommand = false;
    {
        // The lock covers only this block. The mutex is not recursive, so holding it while calling
        // the headset would deadlock if that call came back into this object on the same thread.
        std::lock_guard guard(mutex_);
        const auto kind = Classify(payload);
        if (!kind) {
            isCommand = true;
            commands_.emplace_back(payload.begin(), payload.end());
            // Matches by prefix, so {1, 2} answers any command that starts with those two bytes.
            // The loop runs on after a match, which is why the entry set last wins.
            for (const auto& [command, answer] : answers_)
                if (payload.size() >= command.size() &&
                    std::equal(command.begin(), command.end(), payload.begin()))
                    commandAnswer = answer;
        } else {
            script = Answer(*kind);
            const bool refused =
                script.answer == FlashAnswer::Refuse || script.answer == FlashAnswer::Silence;
            // A scripted refusal or silence skips Take(), so the phase and the image stay as if
            // the report had never come and the host can send it again.
            taken = !refused && Take(*kind, payload);
            std::size_t imageBytes = 0;
            if (*kind == FlashReport::Data)
                imageBytes = static_cast<std::size_t>(payload[2] << 8 | payload[3]);
            // A report that Take() turns down is logged as Refuse, whatever its script said: a
            // data report in Idle under an Accept script is one. The byte count is the one the
            // report states, also when it was refused.
            log_.push_back(
                Received{*kind, taken || refused ? script.answer : FlashAnswer::Refuse, imageBytes});
        }
    }
    if (isCommand) {
        if (commandAnswer) headset.SendHidInputReport(*commandAnswer);
        return;
    }
    Acknowledge(headset, script, taken);
}

// Called without the lock and after Take(), so the phase and image have already moved on when a
// busy or reset reply goes out.
void HeadsetHidFunction::Acknowledge(SimulatedHeadset& headset, const FlashScript& script, bool taken) {
    switch (script.answer) {
        case FlashAnswer::Silence:
            return;
        case FlashAnswer::Refuse:
            headset.SendHidInputReport(Acknowledgement(0, script.status));
            return;
        case FlashAnswer::Accept:
        case FlashAnswer::Busy:
        case FlashAnswer::Reset:
        case FlashAnswer::ResetBeforeRead:
            break;
    }
    // A report the headset cannot take in its present phase is refused whatever the script says.
    if (!taken) {
        // Status 2 is fixed here: script.status applies only to refusals that the script itself
        // asked for.
        headset.SendHidInputReport(Acknowledgement(0, 2));
        return;
    }
    if (script.answer == FlashAnswer::Reset || script.answer == FlashAnswer::ResetBeforeRead) {
        // Reports the host has not taken in yet go with the reset.
        if (script.answer == FlashAnswer::Reset) headset.SendHidInputReport(Acknowledgement(1, kStatusBusy));
        headset.WarmReset();
        return;
    }
    // With busyReports 2 and no busyFor, the host gets {2, 0, 1} twice and {2, 0, 0} at once; with
    // a busyFor of 50 ms, the last one follows 50 ms later from the global queue.
    if (script.answer == FlashAnswer::Busy) {
        for (int i = 0; i < script.busyReports; ++i)
            headset.SendHidInputReport(Acknowledgement(0, kStatusBusy));
        if (script.busyFor > platform::Duration::zero()) {
            // A weak pointer keeps the pending answer from prolonging the headset's life; if the
            // headset is gone by then, nothing is sent. shared_from_this() requires that a
            // shared_ptr owns the headset, otherwise it throws.
            std::weak_ptr<SimulatedHeadset> weak = headset.shared_from_this();
            platform::GlobalQueue().AsyncAfter(script.busyFor, [weak] {
                if (auto alive = weak.lock()) alive->SendHidInputReport(Acknowledgement(0, kStatusAccepted));
            });
            return;
        }
    }
    headset.SendHidInputReport(Acknowledgement(0, kStatusAccepted));
}

}  // namespace sim
