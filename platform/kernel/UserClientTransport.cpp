/*
 * Both convenience calls funnel into the virtual CallMethod, with the unused kind passed as empty
 * or null, and HoldPort supplies a default hold.
 */
#include "platform/kernel/UserClientTransport.h"

namespace platform::kernel {

IOReturn UserConnection::CallScalarMethod(std::uint32_t selector, std::span<const std::uint64_t> input,
                                          std::uint64_t* output, std::uint32_t* outputCount) {
    return CallMethod(selector, input, {}, output, outputCount, nullptr, nullptr);
}

IOReturn UserConnection::CallStructMethod(std::uint32_t selector, const void* input, std::size_t inputSize,
                                          void* output, std::size_t* outputSize) {
    // A null input gives an empty span whatever inputSize says, so CallMethod never gets a length
    // without bytes behind it.
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(input), input ? inputSize : 0);
    return CallMethod(selector, {}, bytes, nullptr, nullptr, output, outputSize);
}

std::unique_ptr<PortHold> UserClientTransport::HoldPort(std::uint32_t, HoldAnswer* answer) {
    if (answer) *answer = HoldAnswer::Held;
    return std::make_unique<PortHold>();
}

}  // namespace platform::kernel
