/*
 * Converts texts between the program's UTF-8 strings and the 16-bit words a headset stores.
 * Reading a key turns its words into bytes and accepts them only if a strict UTF-8 check passes.
 * Writing has two forms: one word per visible character, or one word per UTF-16 unit for a
 * button's free text. The same code point decoder serves the check on reading and the free text
 * encoder, so both agree on what malformed means. The last two functions tell beforehand whether a
 * free text would survive the round trip. Nothing here keeps state.
 */
#include "device/DeviceInfoData.h"

#include <algorithm>
#include <span>
#include <utility>

#include "foundation/GlobalDefinitions.h"
#include "native/BCCMD_PDU.h"

static_assert(PSKeyText::kMaxTextFieldCharacters == kMaxPSWriteWords, "a free text is written whole");

namespace {

// One code point of well-formed UTF-8 at `i` (no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF, no sequence cut short): its value and its length in bytes; none
// when the bytes at `i` are no such sequence.
std::optional<std::pair<std::uint32_t, std::size_t>> CodePointAt(std::span<const std::uint8_t> bytes,
                                                                 std::size_t i) {
    const std::uint8_t lead = bytes[i];
    std::size_t length = 0;
    std::uint32_t point = 0;
    // ASCII stands for itself, and so does NUL, which therefore passes the check and is dropped
    // later by Unpack.
    if (lead < 0x80) {
        return std::make_pair(std::uint32_t{lead}, std::size_t{1});
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // Leads 0xC0 and 0xC1 could only start overlong forms, so the two-byte range begins at
        // 0xC2.
        length = 2;
        point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07u;
    } else {
        return std::nullopt;
    }
    if (i + length > bytes.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        if ((bytes[i + k] & 0xC0) != 0x80) return std::nullopt;
        point = (point << 6) | (bytes[i + k] & 0x3Fu);
    }
    // The shape of the bytes is not enough: E0 80 80 has valid continuation bytes but decodes to
    // 0, below 0x800, and is refused as overlong.
    if ((length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) ||
        (length == 4 && (point < 0x10000 || point > 0x10FFFF)))
        return std::nullopt;
    return std::make_pair(point, length);
}

bool IsUtf8(const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto point = CodePointAt(bytes, i);
        if (!point) return false;
        i += point->second;
    }
    return true;
}

}  // namespace

namespace PSKeyText {

std::string Unpack(const std::vector<std::uint16_t>& words) {
    const auto bytes = GlobalDefinitions::ArrayToByteArray(words);
    // Checked with the NULs still in place: the words 0x00C3 0x00A9 give C3 00 A9 00, where the
    // zero byte breaks the sequence, so the result is empty.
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

std::vector<std::uint16_t> TextField(const std::string& text) {
    if (text.empty()) return {0x0001};
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    std::vector<std::uint16_t> words;
    words.reserve(text.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto point = CodePointAt(bytes, i);
        if (!point) {
            // Only one byte is skipped, so a cut-off sequence such as E2 82 at the end yields two
            // replacement words.
            words.push_back(0xFFFD);
            ++i;
            continue;
        }
        const std::uint32_t value = point->first;
        if (value >= 0x10000) {
            // A surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits give 0xD83D and
            // whose low ten bits give 0xDE00.
            words.push_back(static_cast<std::uint16_t>(0xD800 + ((value - 0x10000) >> 10)));
            words.push_back(static_cast<std::uint16_t>(0xDC00 + ((value - 0x10000) & 0x3FF)));
        } else {
            words.push_back(static_cast<std::uint16_t>(value));
        }
        i += point->second;
    }
    return words;
}

bool IsHoldableTextCharacter(char32_t character) { return character >= 0x01 && character <= 0x7F; }

bool IsHoldableTextField(const std::string& text) {
    // The size counts bytes, which equals characters here because a byte of a multi-byte character
    // is above 0x7F and fails the test. An empty text passes.
    return text.size() <= kMaxTextFieldCharacters && std::all_of(text.begin(), text.end(), [](char c) {
               return IsHoldableTextCharacter(static_cast<unsigned char>(c));
           });
}

}  // namespace PSKeyText
