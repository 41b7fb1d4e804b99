/*
 * Encrypts and decrypts short texts under a pass phrase. Encrypt draws a random salt, derives key
 * and vector from it and stores the salt in front of the cipher bytes, where Decrypt reads it back
 * to derive the same pair.
 */
#include "foundation/StringCipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <vector>

#include "foundation/AesCbc.h"
#include "foundation/Base64.h"

namespace StringCipher {

namespace {

constexpr char kMagic[] = "Salted__";
// Leaves out the literal's closing zero, which is not part of the format.
constexpr std::size_t kMagicSize = 8;
constexpr std::size_t kSaltSize = 8;
constexpr std::size_t kBlock = 16;

// Fills 32 bytes at key and 16 at iv, so both buffers must have that room. Success is the returned
// key length, 32 for AES-256.
bool DeriveKey(const std::string& passPhrase, const unsigned char* salt, unsigned char* key,
               unsigned char* iv) {
    return EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), salt,
                          reinterpret_cast<const unsigned char*>(passPhrase.data()),
                          static_cast<int>(passPhrase.size()), 1, key, iv) == 32;
}

}  // namespace

std::string Encrypt(const std::string& plain, const std::string& passPhrase) {
    std::array<unsigned char, kSaltSize> salt{};
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 16> iv{};
    // The new salt makes equal inputs give different texts.
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return {};
    if (!DeriveKey(passPhrase, salt.data(), key.data(), iv.data())) return {};
    const auto body = AesCbc::Encrypt(
        std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), key, iv);
    if (!body) return {};
    std::vector<std::uint8_t> out(kMagicSize + kSaltSize);
    std::memcpy(out.data(), kMagic, kMagicSize);
    std::memcpy(out.data() + kMagicSize, salt.data(), kSaltSize);
    out.insert(out.end(), body->begin(), body->end());
    return Base64::Encode(out);
}

std::string Decrypt(const std::string& cipher, const std::string& passPhrase) {
    const auto bytes = Base64::Decode(cipher);
    // At least 8 + 8 + 16 = 32 bytes in whole blocks: 40 bytes leave 24 after the header and are
    // refused.
    if (!bytes || bytes->size() < kMagicSize + kSaltSize + kBlock ||
        (bytes->size() - kMagicSize - kSaltSize) % kBlock != 0 ||
        std::memcmp(bytes->data(), kMagic, kMagicSize) != 0) {
        return {};
    }
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 16> iv{};
    if (!DeriveKey(passPhrase, bytes->data() + kMagicSize, key.data(), iv.data())) return {};
    const auto plain = AesCbc::Decrypt(std::span(*bytes).subspan(kMagicSize + kSaltSize), key, iv);
    if (!plain) return {};
    return std::string(plain->begin(), plain->end());
}

}  // namespace StringCipher
