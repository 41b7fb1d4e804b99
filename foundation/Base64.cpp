/*
 * Converts between bytes and base64 text with OpenSSL's block functions, adding the strict input
 * checks and the length correction that these leave to the caller.
 */
#include "foundation/Base64.h"

#include <openssl/evp.h>

namespace Base64 {

std::string Encode(std::span<const std::uint8_t> bytes) {
    // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8. The
    // zero byte EVP_EncodeBlock appends lands on the string's own terminator.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return text;
}

std::optional<std::vector<std::uint8_t>> Decode(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // EVP_DecodeBlock would skip white space around the text; this check refuses it instead.
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/' || c == '=';
        if (!ok) return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = 0;
    // For "TQ==" the decoder reports 3 bytes, two of them padding, so one is kept.
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    bytes.resize(static_cast<std::size_t>(decoded) - padding);
    return bytes;
}

}  // namespace Base64
