/*
 * Plays the device end of a firmware download: each request is judged against the current state
 * and yields data, a stall or silence. No timer runs; deadlines are stored as time points, and
 * Advance catches up with them whenever a request, a state query or a reset question brings the
 * present time. A block is taken first, and status requests then lead the machine through busy
 * back to idle; an empty block ends the download, and the next status request starts
 * manifestation. Faults set beforehand wait in optional members until the step they concern.
 */
#include "sim/DfuStateMachine.h"

#include <algorithm>

namespace sim {

namespace {

// Rounds up, so a host that waits as told never returns too soon: 1.2 ms becomes 2. The upper
// limit is what the three-byte poll field can carry, and a negative time becomes 0.
std::uint32_t Milliseconds(platform::Duration duration) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return static_cast<std::uint32_t>(std::clamp<long long>(ms, 0, 0xFFFFFF));
}

DfuStateMachine::Reply Stalled() {
    DfuStateMachine::Reply reply;
    reply.stall = true;
    return reply;
}

DfuStateMachine::Reply Answer(std::uint8_t byte) {
    DfuStateMachine::Reply reply;
    reply.data = {byte};
    return reply;
}

}  // namespace

// Drops pending faults and the state of the transfer, but leaves the received image, the flash
// contents, their validity and the manifestation count, which outlive a reset.
void DfuStateMachine::EnterRunTime() {
    state_ = appIDLE;
    status_ = DFU_STATUS_OK;
    reportBusyOnce_ = manifestDone_ = false;
    forcedBusy_.reset();
    forcedStatus_.reset();
    manifestationFailure_.reset();
    stuck_.reset();
    finalTaken_ = false;
    pollUntil_ = {};
}

void DfuStateMachine::EnterDfuMode() {
    // Clears the pending faults too, so a fault meant for this DFU session has to be set after
    // this call.
    EnterRunTime();
    state_ = dfuIDLE;
}

void DfuStateMachine::ForceBusyAfterNextBlock(platform::Duration poll) { forcedBusy_ = poll; }

// Held until the next status request in any state, where Handle deals with it ahead of all state
// rules.
void DfuStateMachine::ForceStatus(std::uint8_t status, std::uint8_t state) {
    forcedStatus_ = std::make_pair(status, state);
}

void DfuStateMachine::FailNextManifestation(std::uint8_t status) { manifestationFailure_ = status; }

void DfuStateMachine::StickInNextManifestation(platform::Duration poll) { stuck_ = poll; }

std::uint8_t DfuStateMachine::State(platform::TimePoint now) {
    Advance(now);
    return state_;
}

// Makes the transitions that time alone causes. Whatever depends on the state must call this
// first, or it would act on a phase that is already over.
void DfuStateMachine::Advance(platform::TimePoint now) {
    if (state_ == appDETACH && now >= detachUntil_) state_ = appIDLE;  // no reset came in time
    // Back to sync rather than idle: the host learns that the block is done from its next status
    // request, which moves on to dfuDNLOAD_IDLE.
    if (state_ == dfuDNBUSY && !reportBusyOnce_ && now >= busyUntil_) state_ = dfuDNLOAD_SYNC;
    if (state_ == dfuMANIFEST && now >= manifestUntil_) {
        if (manifestationFailure_) {
            // The image was written but does not check out: the flash holds nothing to start.
            status_ = *manifestationFailure_;
            manifestationFailure_.reset();
        } else {
            firmware_ = image_;
            firmwareValid_ = true;
            ++manifested_;
        }
        // Tells the status request in dfuMANIFEST_SYNC that the work is over, so that it does not
        // start a second manifestation.
        manifestDone_ = true;
        state_ = settings_.manifestationTolerant ? dfuMANIFEST_SYNC : dfuMANIFEST_WAIT_RESET;
    }
}

// The request stalls and the machine stays in dfuERROR, where further requests other than status,
// state and clear end up here again.
DfuStateMachine::Reply DfuStateMachine::Error(std::uint8_t status) {
    state_ = dfuERROR;
    status_ = status;
    return Stalled();
}

DfuStateMachine::Reply DfuStateMachine::Unanswered() const {
    Reply reply;
    reply.silent = settings_.manifestSilence == ManifestSilence::Silent;
    reply.stall = !reply.silent;
    return reply;
}

// Writes the six status bytes from the current members, so callers set state_ and status_ first.
// The poll time goes low byte first: 300 ms is 0x2C, 0x01, 0x00.
DfuStateMachine::Reply DfuStateMachine::StatusReply(platform::Duration poll, platform::TimePoint now) {
    const std::uint32_t ms = Milliseconds(poll);
    pollUntil_ = now + std::chrono::milliseconds(ms);
    Reply reply;
    reply.data = {status_,
                  static_cast<std::uint8_t>(ms & 0xFF),
                  static_cast<std::uint8_t>((ms >> 8) & 0xFF),
                  static_cast<std::uint8_t>((ms >> 16) & 0xFF),
                  state_,
                  0};
    reply.pollAsked = std::chrono::milliseconds(ms);
    return reply;
}

DfuStateMachine::Reply DfuStateMachine::Handle(std::uint8_t request, std::uint16_t wValue,
                                               std::uint16_t wLength, std::span<const std::uint8_t> data,
                                               platform::TimePoint now) {
    Advance(now);
    // Must be read before a status answer below moves pollUntil_ forward.
    const bool early = now < pollUntil_;
    auto reply = [early](Reply answer) {
        answer.early = early;
        return answer;
    };

    if (request == DFU_GETSTATUS && forcedStatus_) {
        status_ = forcedStatus_->first;
        state_ = forcedStatus_->second;
        forcedStatus_.reset();
        // Advance does not leave dfuDNBUSY while this flag is set, so a leftover one would hold a
        // forced busy state for good.
        reportBusyOnce_ = false;
        return reply(StatusReply(platform::Duration::zero(), now));
    }

    switch (state_) {
        case appIDLE:
            if (request == DFU_DETACH) {
                state_ = appDETACH;
                // The host's wish is capped by the device's own limit: with a limit of 5000,
                // asking for 1000 gives 1000 and asking for 9000 gives 5000.
                detachUntil_ = now + std::chrono::milliseconds(std::min(wValue, settings_.detachTimeoutMs));
                return reply({});
            }
            if (request == DFU_GETSTATUS) return reply(StatusReply(platform::Duration::zero(), now));
            if (request == DFU_GETSTATE) return reply(Answer(state_));
            return reply(Stalled());  // run-time mode: stall, state unchanged

        case appDETACH:
            if (request == DFU_GETSTATUS) return reply(StatusReply(platform::Duration::zero(), now));
            if (request == DFU_GETSTATE) return reply(Answer(state_));
            // Any other request cancels the detach, even a second DETACH, and a later reset then
            // stays in run-time.
            state_ = appIDLE;
            return reply(Stalled());

        case dfuDNBUSY:
        case dfuMANIFEST: {
            // Still at work (Advance would have moved on otherwise). A status request is answered
            // with the time that is left; anything else during a download's busy time aborts it.
            const bool manifesting = state_ == dfuMANIFEST;
            if (manifesting && !settings_.manifestationTolerant) return reply(Unanswered());
            if (request == DFU_GETSTATUS) {
                // With a block time of 100 ms, a request 30 ms in is told 70.
                Reply busy = StatusReply((manifesting ? manifestUntil_ : busyUntil_) - now, now);
                busy.pollAsked = {};  // the wait asked for before, not a new one
                return reply(std::move(busy));
            }
            if (request == DFU_GETSTATE) return reply(Answer(state_));
            // Unlike in a download's busy time, a stray request here leaves the manifestation
            // running.
            if (manifesting) return reply(Stalled());
            return reply(Error());
        }

        case dfuMANIFEST_WAIT_RESET:
            // Apart from a forced status, no request leads out of this state; EnterRunTime or
            // EnterDfuMode does.
            return reply(Unanswered());

        default:
            break;
    }

    switch (request) {
        case DFU_GETSTATUS:
            if (state_ == dfuDNLOAD_SYNC) {
                // A forced busy is reported even when no time is left. Without it, a block whose
                // time has already passed goes straight to dfuDNLOAD_IDLE.
                if (reportBusyOnce_ || now < busyUntil_) {
                    const auto poll = now < busyUntil_ ? busyUntil_ - now : platform::Duration::zero();
                    reportBusyOnce_ = false;
                    state_ = dfuDNBUSY;
                    return reply(StatusReply(poll, now));
                }
                state_ = dfuDNLOAD_IDLE;
                return reply(StatusReply(platform::Duration::zero(), now));
            }
            if (state_ == dfuMANIFEST_SYNC) {
                // The fault is read but not cleared, so each status request gets the same answer
                // and manifestation never begins.
                if (stuck_ && !manifestDone_) return reply(StatusReply(*stuck_, now));
                if (manifestDone_) {
                    // A tolerant chip after its manifestation: idle again, or in error when the image
                    // did not check out.
                    manifestDone_ = false;
                    state_ = status_ == DFU_STATUS_OK ? dfuIDLE : dfuERROR;
                    return reply(StatusReply(platform::Duration::zero(), now));
                }
                // Once in dfuMANIFEST such a chip gives no more status, so this is the last chance
                // to report the failure. firmwareValid_ stays false, and a reset leads back into
                // DFU mode.
                if (manifestationFailure_ && !settings_.manifestationTolerant) {
                    // A chip that cannot answer after manifesting refuses the image before it starts.
                    status_ = *manifestationFailure_;
                    manifestationFailure_.reset();
                    state_ = dfuERROR;
                    return reply(StatusReply(platform::Duration::zero(), now));
                }
                state_ = dfuMANIFEST;
                manifestUntil_ = now + settings_.manifestation;
                // Built before Advance, so the host sees dfuMANIFEST even when the manifestation
                // takes no time.
                Reply answer = StatusReply(settings_.manifestation, now);
                Advance(now);  // an instant manifestation is over before the next request
                return reply(std::move(answer));
            }
            return reply(StatusReply(platform::Duration::zero(), now));

        case DFU_GETSTATE:
            return reply(Answer(state_));

        case DFU_CLRSTATUS:
            if (state_ != dfuERROR) return reply(Error());
            state_ = dfuIDLE;
            status_ = DFU_STATUS_OK;
            return reply({});

        case DFU_ABORT:
            if (state_ != dfuIDLE && state_ != dfuDNLOAD_SYNC && state_ != dfuDNLOAD_IDLE &&
                state_ != dfuMANIFEST_SYNC && state_ != dfuUPLOAD_IDLE)
                return reply(Error());
            // Aborting does not make the old firmware valid again: after a first block, only a
            // completed manifestation does.
            state_ = dfuIDLE;
            manifestDone_ = false;
            return reply({});

        case DFU_DNLOAD: {
            // A block leaves dfuDNLOAD_SYNC behind, so a second one without a status request in
            // between is an error.
            if (state_ != dfuIDLE && state_ != dfuDNLOAD_IDLE) return reply(Error());
            if (wLength > settings_.transferSize || data.size() < wLength) return reply(Error());
            if (wLength == 0) {
                // An empty block ends a download, so it cannot be the first one.
                if (state_ == dfuIDLE) return reply(Error());
                state_ = dfuMANIFEST_SYNC;
                manifestDone_ = false;
                finalTaken_ = true;
                return reply({});
            }
            if (state_ == dfuIDLE) {
                // A download begins: the loader erases the flash before the first block lands.
                image_.clear();
                received_ = 0;
                firmwareValid_ = false;
                finalTaken_ = false;
            }
            if (settings_.keepImage) image_.insert(image_.end(), data.begin(), data.begin() + wLength);
            received_ += wLength;
            busyUntil_ = now + (forcedBusy_ ? *forcedBusy_ : settings_.blockProgramming);
            // Keyed on the fault being set, not on its length, so a zero poll still counts. It has
            // to be read before the reset on the next line.
            reportBusyOnce_ = forcedBusy_.has_value();
            forcedBusy_.reset();
            state_ = dfuDNLOAD_SYNC;
            return reply({});
        }

        default:  // DETACH in DFU mode, UPLOAD (not offered) and unknown requests
            return reply(Error());
    }
}

// Only answers where the reset leads; the change of mode is left to the Enter methods. Advance
// comes first because the reset may arrive after a deadline: with a detach time of 1000 ms, a
// reset at 1200 finds appIDLE and stays in run-time. In DFU mode, a manifestation whose time is up
// counts as finished, while an incomplete download keeps the chip in the loader.
bool DfuStateMachine::ResetLeadsToDfuMode(bool inDfuMode, platform::TimePoint now) {
    Advance(now);
    if (!inDfuMode) return state_ == appDETACH;
    return !firmwareValid_;
}

}  // namespace sim
