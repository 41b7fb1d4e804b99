#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The cipher of a custom-firmware package's files: AES-CBC with PKCS#7 padding whose key and
// initialisation vector are the key bytes of a text (its UTF-16LE code units, no byte-order mark; the
// package key's 8 letters make 16 bytes, AES-128). Cipher texts travel as base64.
namespace PackageCipher {

// None when the text is not UTF-8.
std::optional<std::vector<std::uint8_t>> KeyBytes(const std::string& text);
// The UTF-8 text the base64 cipher text holds; none on any failure (nothing to decrypt, a wrong key or
// padding, a key or vector the cipher refuses, a result that is not UTF-8).
std::optional<std::string> DecryptText(const std::string& base64Cipher, std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> iv);
// The inverse, as base64 text: how packages are made.
std::optional<std::string> EncryptText(const std::string& text, std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> iv);

}  // namespace PackageCipher
