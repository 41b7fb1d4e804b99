#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// AES-256 in CBC mode with PKCS#7 padding and an all-zero initialisation vector. The key is the key
// text's UTF-8 bytes (at most 32) padded with zero bytes to 32. None when the cipher fails (for
// instance a cipher text that is not whole blocks, or whose padding is wrong).
std::optional<std::vector<std::uint8_t>> AES256EncryptWithKey(std::span<const std::uint8_t> bytes,
                                                              const std::string& key);
std::optional<std::vector<std::uint8_t>> AES256DecryptWithKey(std::span<const std::uint8_t> bytes,
                                                              const std::string& key);
