/*
 * Turns a text into key bytes, and encrypts and decrypts texts with AES-CBC, carrying the cipher
 * bytes as base64. Callers make both key and vector with KeyBytes and pass them to DecryptText or
 * EncryptText; failures come back as an empty optional.
 */
#include "foundation/PackageCipher.h"

#include <unicode/ustring.h>

#include "foundation/AesCbc.h"
#include "foundation/Base64.h"

namespace PackageCipher {

namespace {

// Only measures the converted length, so the overflow status caused by the missing buffer counts
// as success; malformed input gives another error.
bool IsUtf8(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
           U_SUCCESS(status);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> KeyBytes(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // First pass, without a buffer, to learn the number of UTF-16 units.
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::u16string units(static_cast<std::size_t>(length), u'\0');
    // ICU functions return at once when the status already holds a failure, so the overflow from
    // the first pass must be cleared.
    status = U_ZERO_ERROR;
    u_strFromUTF8(units.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(units.size() * 2);
    for (const char16_t unit : units) {
        // Low byte first: "A" gives 0x41, 0x00.
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

std::optional<std::string> DecryptText(const std::string& base64Cipher, std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> iv) {
    const auto cipher = Base64::Decode(base64Cipher);
    if (!cipher || cipher->empty() || key.size() != 16) return std::nullopt;
    const auto plain = AesCbc::Decrypt(*cipher, key, iv);
    if (!plain) return std::nullopt;
    std::string text(plain->begin(), plain->end());
    // A wrong key can by chance leave valid padding; this check rejects most such results.
    if (!IsUtf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> EncryptText(const std::string& text, std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> iv) {
    if (key.size() != 16) return std::nullopt;
    const auto cipher =
        AesCbc::Encrypt(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), key, iv);
    if (!cipher) return std::nullopt;
    return Base64::Encode(*cipher);
}

}  // namespace PackageCipher
