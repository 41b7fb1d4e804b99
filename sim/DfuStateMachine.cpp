#include "sim/DfuStateMachine.h"

#include <algorithm>

namespace sim {

namespace {

std::uint32_t Milliseconds(platform::Duration duration) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return static_cast<std::uint32_t>(std::clamp<long long>(ms, 0, 0xFFFFFF));
}

}  // namespace

void DfuStateMachine::EnterRunTime() {
    state_ = appIDLE;
    status_ = DFU_STATUS_OK;
    reportBusyOnce_ = manifestDone_ = false;
    forcedBusy_.reset();
    forcedStatus_.reset();
}

void DfuStateMachine::EnterDfuMode() {
    EnterRunTime();
    state_ = dfuIDLE;
}

void DfuStateMachine::ForceBusyAfterNextBlock(platform::Duration poll) { forcedBusy_ = poll; }

void DfuStateMachine::ForceStatus(std::uint8_t status, std::uint8_t state) {
    forcedStatus_ = std::make_pair(status, state);
}

std::uint8_t DfuStateMachine::State(platform::TimePoint now) {
    Advance(now);
    return state_;
}

void DfuStateMachine::Advance(platform::TimePoint now) {
    if (state_ == appDETACH && now >= detachUntil_) state_ = appIDLE;  // no reset came in time
    if (state_ == dfuDNBUSY && !reportBusyOnce_ && now >= busyUntil_) state_ = dfuDNLOAD_SYNC;
    if (state_ == dfuMANIFEST && now >= manifestUntil_) {
        firmware_ = image_;
        firmwareValid_ = true;
        ++manifested_;
        manifestDone_ = true;
        state_ = settings_.manifestationTolerant ? dfuMANIFEST_SYNC : dfuMANIFEST_WAIT_RESET;
    }
}

DfuStateMachine::Reply DfuStateMachine::Error(std::uint8_t status) {
    state_ = dfuERROR;
    status_ = status;
    return Reply{true, {}};
}

DfuStateMachine::Reply DfuStateMachine::StatusReply(platform::Duration poll) const {
    const std::uint32_t ms = Milliseconds(poll);
    return Reply{false,
                 {status_, static_cast<std::uint8_t>(ms & 0xFF), static_cast<std::uint8_t>((ms >> 8) & 0xFF),
                  static_cast<std::uint8_t>((ms >> 16) & 0xFF), state_, 0}};
}

DfuStateMachine::Reply DfuStateMachine::Handle(std::uint8_t request, std::uint16_t wValue,
                                               std::uint16_t wLength, std::span<const std::uint8_t> data,
                                               platform::TimePoint now) {
    Advance(now);

    if (request == DFU_GETSTATUS && forcedStatus_) {
        status_ = forcedStatus_->first;
        state_ = forcedStatus_->second;
        forcedStatus_.reset();
        reportBusyOnce_ = false;
        return StatusReply(platform::Duration::zero());
    }

    switch (state_) {
        case appIDLE:
            if (request == DFU_DETACH) {
                state_ = appDETACH;
                detachUntil_ = now + std::chrono::milliseconds(std::min(wValue, settings_.detachTimeoutMs));
                return {};
            }
            if (request == DFU_GETSTATUS) return StatusReply(platform::Duration::zero());
            if (request == DFU_GETSTATE) return Reply{false, {state_}};
            return Reply{true, {}};  // run-time mode: stall, state unchanged

        case appDETACH:
            if (request == DFU_GETSTATUS) return StatusReply(platform::Duration::zero());
            if (request == DFU_GETSTATE) return Reply{false, {state_}};
            state_ = appIDLE;
            return Reply{true, {}};

        case dfuDNBUSY:
            // The host must wait bwPollTimeout before asking again; asking early is an error.
            return Error();

        case dfuMANIFEST:
        case dfuMANIFEST_WAIT_RESET:
            // Busy writing the image, then waiting for the reset: the chip answers nothing.
            return Reply{true, {}};

        default:
            break;
    }

    switch (request) {
        case DFU_GETSTATUS:
            if (state_ == dfuDNLOAD_SYNC) {
                if (reportBusyOnce_ || now < busyUntil_) {
                    const auto poll =
                        reportBusyOnce_ && now >= busyUntil_ ? platform::Duration::zero() : busyUntil_ - now;
                    reportBusyOnce_ = false;
                    state_ = dfuDNBUSY;
                    return StatusReply(poll);
                }
                state_ = dfuDNLOAD_IDLE;
                return StatusReply(platform::Duration::zero());
            }
            if (state_ == dfuMANIFEST_SYNC) {
                if (manifestDone_) {
                    manifestDone_ = false;
                    state_ = dfuIDLE;
                    return StatusReply(platform::Duration::zero());
                }
                state_ = dfuMANIFEST;
                manifestUntil_ = now + settings_.manifestation;
                Reply reply = StatusReply(settings_.manifestation);
                Advance(now);  // an instant manifestation is over before the next request
                return reply;
            }
            return StatusReply(platform::Duration::zero());

        case DFU_GETSTATE:
            return Reply{false, {state_}};

        case DFU_CLRSTATUS:
            if (state_ != dfuERROR) return Error();
            state_ = dfuIDLE;
            status_ = DFU_STATUS_OK;
            return {};

        case DFU_ABORT:
            if (state_ != dfuIDLE && state_ != dfuDNLOAD_IDLE && state_ != dfuUPLOAD_IDLE) return Error();
            state_ = dfuIDLE;
            return {};

        case DFU_DNLOAD: {
            if (state_ != dfuIDLE && state_ != dfuDNLOAD_IDLE) return Error();
            if (wLength > settings_.transferSize || data.size() < wLength) return Error();
            if (wLength == 0) {
                if (state_ == dfuIDLE) return Error();
                state_ = dfuMANIFEST_SYNC;
                manifestDone_ = false;
                return {};
            }
            if (state_ == dfuIDLE) {
                // A download begins: the loader erases the flash before the first block lands.
                image_.clear();
                firmwareValid_ = false;
            }
            image_.insert(image_.end(), data.begin(), data.begin() + wLength);
            busyUntil_ = now + (forcedBusy_ ? *forcedBusy_ : settings_.blockProgramming);
            reportBusyOnce_ = forcedBusy_.has_value();
            forcedBusy_.reset();
            state_ = dfuDNLOAD_SYNC;
            return {};
        }

        default:  // DETACH in DFU mode, UPLOAD (not offered) and unknown requests
            return Error();
    }
}

bool DfuStateMachine::ResetLeadsToDfuMode(bool inDfuMode, platform::TimePoint now) {
    Advance(now);
    if (!inDfuMode) return state_ == appDETACH;
    return !firmwareValid_;
}

}  // namespace sim
