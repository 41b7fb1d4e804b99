#pragma once

#include <algorithm>
#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/dispatch/Clock.h"

// Folder layout, file names and the helpers the whole application shares. Paths are the user's
// Library folder (see platform::store::LibraryFolder) followed by a fixed literal.
class GlobalDefinitions {
  public:
    static const std::string& EmptyString();

    static std::string BrandFolderPath();
    static std::string ProductFolderPath();
    static std::string LogFolderPath();
    static std::string NewFirmwareFolderPath();
    static std::string DocFolderPath();
    static std::string DFUHelpFolderPath();
    static std::string MessagesFolderPath();
    static std::string DriversFolderPath();
    static std::string DriversFolderDisplayPath();
    static std::string DownloadedDriverUpdatesFolderPath();
    static std::string ScriptsFolderPath();
    static std::string ConfigFolderPath();
    static std::string ConfigFilePath();
    static std::string GlobalConfigFolderPath();
    static std::string GlobalConfigFilePath();
    static std::string ReadmeFilePath();
    static std::string TroubleshootingFilePath();
    static std::string ReadmeCNFilePath();
    static std::string TroubleshootingCNFilePath();

    static constexpr const char* InstallDriverScriptName = "InstallDriverScript.sh";
    static constexpr const char* ReInstallDriverScriptName = "ReInstallDriverScript.sh";
    static constexpr const char* DriverNameYosemiteAndEarlier = "Zyr Generic driver for Yosemite and earlier";
    static constexpr const char* DriverNameElCapitanAndLater = "Zyr Generic driver for El Capitan and later";

    // Creates the six main folders, each only when missing and in order (each lies inside the one
    // before). True when all exist afterwards.
    static bool CreateApplicationFolders();

    // Runs `work` on the global default queue, then `completion` on the main queue `delay` seconds
    // after the work has returned. Returns at once.
    static void RunInBackground(double delay = 0.0, std::function<void()> work = nullptr,
                                std::function<void()> completion = nullptr);

    static bool IsNullOrEmpty(const std::optional<std::string>& text);
    // A date as the log shows it, in UTC: "2024-05-01 09:30:00 +0000"; "(null)" for none.
    static std::string DateText(const std::optional<platform::WallTime>& date);
    static std::int64_t IndexOf(const std::optional<std::string>& what, const std::string& text);
    static std::vector<std::int64_t> IndexesOf(const std::optional<std::string>& what,
                                               const std::string& text);
    static bool IsDigitAt(const std::optional<std::string>& text, std::int64_t position);
    static std::string BytesToString(const std::vector<std::uint8_t>& bytes);
    // Uniform in [lower, upper) from the system's strong random source; equal bounds give `lower`.
    static std::int64_t RandomInRange(std::int64_t lower, std::int64_t upper);
    static bool IsVersionUpdated(const std::string& current, const std::string& published);

    // JSON list texts: lists kept as text in the service records. The writers give "" when the list
    // cannot be written (a text that is not UTF-8); the readers give nothing for anything but a JSON
    // array whose elements are all of their kind.
    static std::string StringArrayToJson(const std::vector<std::string>& list);
    static std::optional<std::vector<std::string>> JsonToStringArray(const std::optional<std::string>& text);
    static std::string StringArrayArrayToJson(const std::vector<std::vector<std::string>>& list);
    static std::optional<std::vector<std::vector<std::string>>> JsonToStringArrayArray(
        const std::optional<std::string>& text);
    static std::string IntArrayToJson(const std::vector<std::int64_t>& list);
    static std::optional<std::vector<std::int64_t>> JsonToIntArray(const std::optional<std::string>& text);

    // The bytes of the list as they lie in the headset's memory: each element little-endian.
    template <typename T>
    static std::vector<std::uint8_t> ArrayToByteArray(const std::vector<T>& list) {
        static_assert(std::is_integral_v<T>, "byte images are made of integers");
        std::vector<std::uint8_t> bytes;
        bytes.reserve(list.size() * sizeof(T));
        for (T element : list) {
            auto value = static_cast<std::make_unsigned_t<T>>(element);
            for (std::size_t i = 0; i < sizeof(T); ++i) {
                bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
                value = static_cast<std::make_unsigned_t<T>>(value >> 4 >> 4);
            }
        }
        return bytes;
    }

    // The value whose little-endian bytes are the first bytes of the list; nothing when the list is
    // shorter than the value.
    template <typename T>
    static std::optional<T> FromByteArray(const std::vector<std::uint8_t>& bytes) {
        static_assert(std::is_integral_v<T>, "values are read as integers");
        if (bytes.size() < sizeof(T)) return std::nullopt;
        std::make_unsigned_t<T> value = 0;
        for (std::size_t i = sizeof(T); i-- > 0;)
            value = static_cast<std::make_unsigned_t<T>>((value << 4 << 4) | bytes[i]);
        return static_cast<T>(value);
    }

    // Removes the first element that holds a T equal to `object`.
    template <typename T>
    static bool RemoveObjectFromArray(const T& object, std::vector<std::any>& list) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (const T* value = std::any_cast<T>(&*it); value != nullptr && *value == object) {
                list.erase(it);
                return true;
            }
        }
        return false;
    }
};

// Text operations by user-perceived character (extended grapheme cluster). Positions outside the
// text are clamped: no call reads outside its text.
namespace String {
std::int64_t Length(const std::string& text);
std::string CharacterAt(const std::string& text, std::int64_t position);
std::string SubstringFrom(const std::string& text, std::int64_t position);
std::string Substring(const std::string& text, std::int64_t start, std::int64_t count);
std::string SubstringRange(const std::string& text, std::int64_t from, std::int64_t to);
std::string Insert(const std::string& text, std::int64_t position, const std::string& insertion);
bool Contains(const std::string& text, const std::string& what);
std::vector<std::string> Split(const std::string& text, const std::string& separator);
std::vector<std::string> Split(const std::string& text, char separator);
std::string ToUpper(const std::string& text);
// The text without any occurrence of `what` (an empty `what` changes nothing).
std::string RemoveAll(const std::string& text, std::string_view what);
std::string ToLower(const std::string& text);
// Hexadecimal word lists: tokens split at single blanks, each an optional "+" and hexadecimal digits,
// at most 4 characters for words and 2 for bytes. Any token that is too long, empty or not such a
// number spoils the whole list: nothing.
std::optional<std::vector<std::uint16_t>> ToUInt16Array(const std::string& text);
std::optional<std::vector<std::uint8_t>> ToUInt8Array(const std::string& text);
// 1 to 9 decimal digits give their value; anything else gives 0.
std::int64_t ToInt(const std::string& text);
}  // namespace String

namespace Bool {
std::string ToString(bool value);
}

namespace Character {
std::uint16_t ToUInt16(const std::string& character);
}

namespace Int {
std::string ToHexString(std::int64_t value, bool padded = true, bool upperCase = false);
std::string ToBinaryString(std::int64_t value, bool padded = true);
}  // namespace Int

namespace Array {
template <typename T>
bool Contains(const std::vector<T>& list, const T& element) {
    return std::find(list.begin(), list.end(), element) != list.end();
}
template <typename T>
void RemoveObject(std::vector<T>& list, const T& element) {
    auto it = std::find(list.begin(), list.end(), element);
    if (it != list.end()) list.erase(it);
}
template <typename T>
void RemoveObjects(std::vector<T>& list, const std::vector<T>& elements) {
    for (const auto& element : elements)
        RemoveObject(list, element);
}
}  // namespace Array
