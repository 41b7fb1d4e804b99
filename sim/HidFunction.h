#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim {

class SimulatedHeadset;

// The HID class requests on the control pipe.
inline constexpr std::uint8_t kHidGetReport = 0x01;
inline constexpr std::uint8_t kHidSetReport = 0x09;

// What the headset's HID interface does with the reports the host sends. The HID command set and
// the external-flash protocol plug in here; without a function the headset takes every report
// and answers nothing. Called without the headset's lock held: it may answer at once through
// SimulatedHeadset::SendHidInputReport.
class HidFunction {
  public:
    virtual ~HidFunction() = default;
    // An output report, its report id first, from SET_REPORT on the control pipe, the
    // interrupt-out endpoint or SimulatedHeadset::WriteHidOutputReport.
    virtual void OnOutputReport(SimulatedHeadset& headset, std::span<const std::uint8_t> report) = 0;
    // GET_REPORT (type 1 input, 2 output, 3 feature); none stalls the request.
    virtual std::optional<std::vector<std::uint8_t>> OnGetReport(SimulatedHeadset& headset, std::uint8_t type,
                                                                 std::uint8_t reportId);
};

}  // namespace sim
