/*
 * Encrypts and decrypts byte blocks with a key given as text; both public functions go through
 * Run(), so key and initialisation vector are prepared identically in either direction.
 */
#include "native/AES256.h"

#include <algorithm>
#include <array>

#include "foundation/AesCbc.h"

namespace {

std::optional<std::vector<std::uint8_t>> Run(std::span<const std::uint8_t> bytes, const std::string& keyText,
                                             bool encrypt) {
    std::array<std::uint8_t, 32> key{};
    // The smaller size bounds the copy: a 5-byte text leaves 27 zero bytes behind it, and of a
    // 40-byte text the first 32 count.
    std::copy_n(keyText.begin(), std::min(keyText.size(), key.size()), key.begin());
    const std::array<std::uint8_t, 16> iv{};
    return encrypt ? AesCbc::Encrypt(bytes, key, iv) : AesCbc::Decrypt(bytes, key, iv);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> AES256EncryptWithKey(std::span<const std::uint8_t> bytes,
                                                              const std::string& key) {
    return Run(bytes, key, true);
}

std::optional<std::vector<std::uint8_t>> AES256DecryptWithKey(std::span<const std::uint8_t> bytes,
                                                              const std::string& key) {
    return Run(bytes, key, false);
}
