#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// AES in CBC mode with PKCS#7 padding, the one cipher every enciphered text of the application uses:
// AES-128 with a 16-byte key, AES-256 with a 32-byte key, a 16-byte initialisation vector. None for any
// other key or vector length, a cipher text that is not whole blocks, or wrong padding.
namespace AesCbc {

std::optional<std::vector<std::uint8_t>> Encrypt(std::span<const std::uint8_t> plain,
                                                 std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> iv);
std::optional<std::vector<std::uint8_t>> Decrypt(std::span<const std::uint8_t> cipher,
                                                 std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> iv);

}  // namespace AesCbc
