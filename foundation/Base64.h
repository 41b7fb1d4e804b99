#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Base64 in the standard alphabet with padding, on one line.
namespace Base64 {

std::string Encode(std::span<const std::uint8_t> bytes);
// None for text that is not base64 (a length that is not a multiple of 4, a character outside the
// alphabet); the empty text gives no bytes.
std::optional<std::vector<std::uint8_t>> Decode(const std::string& text);

}  // namespace Base64
