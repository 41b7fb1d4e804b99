#include "device/DeviceInfoData.h"

#include "foundation/GlobalDefinitions.h"

namespace {

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing above
// U+10FFFF, no sequence cut short.
bool IsUtf8(const std::vector<std::uint8_t>& bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            point = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            point = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = lead & 0x07u;
        } else {
            return false;
        }
        if (i + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            point = (point << 6) | (bytes[i + k] & 0x3Fu);
        }
        if ((length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) ||
            (length == 4 && (point < 0x10000 || point > 0x10FFFF)))
            return false;
        i += length;
    }
    return true;
}

}  // namespace

namespace PSKeyText {

std::string Unpack(const std::vector<std::uint16_t>& words) {
    const auto bytes = GlobalDefinitions::ArrayToByteArray(words);
    if (!IsUtf8(bytes)) return std::string();
    std::string text;
    text.reserve(bytes.size());
    for (std::uint8_t byte : bytes)
        if (byte != 0) text.push_back(static_cast<char>(byte));
    return text;
}

std::vector<std::uint16_t> Pack(const std::string& text) {
    std::vector<std::uint16_t> words;
    const std::int64_t length = String::Length(text);
    words.reserve(static_cast<std::size_t>(length));
    for (std::int64_t i = 0; i < length; ++i)
        words.push_back(Character::ToUInt16(String::CharacterAt(text, i)));
    return words;
}

}  // namespace PSKeyText
