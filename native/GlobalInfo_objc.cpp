/*
 * Encrypts text with AES-256 into a form that is itself valid UTF-8, decrypts it again, and joins
 * optional texts. Encryption hands the text's raw bytes to the cipher and widens the result byte
 * by byte into characters; decryption narrows the characters back to bytes and accepts the plain
 * result only if it is UTF-8. Both read the pass phrase from GlobalInfo at the time of the call,
 * so a text must be read back under the phrase it was written with.
 */
#include "native/GlobalInfo_objc.h"

#include <cstdint>

#include "foundation/GlobalInfo.h"
#include "native/AES256.h"

namespace {

// Decodes UTF-8 into code points; none for anything that is not well-formed UTF-8.
std::optional<std::vector<char32_t>> CodePoints(const std::string& text) {
    std::vector<char32_t> points;
    points.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        char32_t point;
        if (lead < 0x80) {
            length = 1;
            point = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = lead & 0x07;
        } else {
            return std::nullopt;
        }
        // Checked before the continuation bytes are read, so a sequence cut off by the end of the
        // text is refused without reading past it.
        if (text.size() - i < length) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if ((byte & 0xC0) != 0x80) return std::nullopt;
            point = (point << 6) | (byte & 0x3F);
        }
        // The minimum refuses overlong forms: E0 80 80 decodes to 0, which is below 0x800. The
        // surrogate range is no character in UTF-8 either.
        const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : length == 4 ? 0x10000 : 0;
        if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
        points.push_back(point);
        i += length;
    }
    return points;
}

// Each byte as the character of that code.
std::string TextForm(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        if (byte < 0x80) {
            text.push_back(static_cast<char>(byte));
        } else {
            // The top two bits go into the first byte and the low six into the second: 0xE9
            // becomes C3 A9.
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

}  // namespace

std::string GlobalInfo_objc::EncryptMessage(const std::string& text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto cipher =
        AES256EncryptWithKey({bytes, text.size()}, GlobalInfo::SharedInstance().StringCipherPassPhrase());
    // A failed encryption shows only as an empty text.
    return cipher ? TextForm(*cipher) : std::string();
}

std::optional<std::string> GlobalInfo_objc::DecryptMessage(const std::string& text) {
    const auto points = CodePoints(text);
    if (!points) return std::nullopt;
    std::vector<std::uint8_t> cipher(points->size());
    for (std::size_t i = 0; i < points->size(); ++i)
        cipher[i] = static_cast<std::uint8_t>((*points)[i] & 0xFF);
    const auto plain = AES256DecryptWithKey(cipher, GlobalInfo::SharedInstance().StringCipherPassPhrase());
    if (!plain) return std::nullopt;
    std::string result(plain->begin(), plain->end());
    // Decryption may succeed and still give bytes that are no text; those are turned into none
    // here.
    if (!CodePoints(result)) return std::nullopt;
    return result;
}

std::string GlobalInfo_objc::append(const std::optional<std::string>& first,
                                    const std::vector<std::optional<std::string>>& more) {
    if (!first) return {};
    std::string result = *first;
    for (const auto& text : more) {
        // "a" followed by "b", none, "c" gives "ab": what comes after the gap is left out.
        if (!text) break;
        result += *text;
    }
    return result;
}
