#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// PS keys the device core shares.
inline constexpr std::int64_t PSKeyFriendlyName = 264;
inline constexpr std::int64_t DefaultPSKeyManufacturer = 705;
inline constexpr std::int64_t DefaultPSKeyProduct = 706;
// The result of a successful PS-key read, write or clear.
inline constexpr std::int32_t PSResultSuccess = 0;
// The Bluetooth address; read as the headset's device id.
inline constexpr std::int64_t PSKeyBluetoothAddress = 1;
// Read before every PS-key read and after every successful write or clear.
inline constexpr std::int64_t PSKeyAccessCheck = 3;

// The USB manufacturer and product strings a headset keeps in two PS keys.
struct DeviceInfoData {
    std::optional<std::string> Manufacturer;
    std::optional<std::string> Product;
};

// Texts in PS-key words.
namespace PSKeyText {

// The words as bytes, low byte first, read as UTF-8 without its NUL characters; the empty text when
// the bytes are no UTF-8.
std::string Unpack(const std::vector<std::uint16_t>& words);
// One word per user-perceived character: its first UTF-16 code unit.
std::vector<std::uint16_t> Pack(const std::string& text);
// A button choice's free text: one word per UTF-16 code unit, no terminator, no padding; bytes that
// are no UTF-8 become U+FFFD; the empty text is the single word 0x0001.
std::vector<std::uint16_t> TextField(const std::string& text);
// The longest free text one PS-key write holds (a word per character).
inline constexpr std::size_t kMaxTextFieldCharacters = 119;
// Whether the headset can hold a free text: it reads back as written and one write takes it whole.
// A word keeps a character's UTF-16 unit and reads back as the UTF-8 of its low byte, so only the
// characters U+0001 to U+007F come back as they went.
bool IsHoldableTextField(const std::string& text);
// Whether the headset holds this character of a free text as it is (U+0001 to U+007F).
bool IsHoldableTextCharacter(char32_t character);

}  // namespace PSKeyText
