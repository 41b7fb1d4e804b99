/*
 * Implements the field types whose values threads share, their JSON forms, and the conversions
 * behind the record views. ByteData and GuardedText work alike: a value is taken out under the
 * field's lock and put back under it, and the field code here goes through those accessors instead
 * of touching the members. The JSON readers store a value only once all of it has been accepted.
 * The helpers at the end turn absent lists into the empty text and parse numbers by hand.
 */
#include "model/RecordFields.h"
#include "platform/record/RecordJson.h"

#include <limits>

ByteData& ByteData::operator=(const ByteData& other) {
    // Get has released the other field's lock before Set takes this one's, so two fields assigned
    // to each other on different threads cannot deadlock.
    if (this != &other) Set(other.Get());
    return *this;
}

ByteData& ByteData::operator=(ByteData&& other) noexcept {
    if (this != &other) Set(other.Take());
    return *this;
}

std::int64_t ByteData::Size() const {
    // One Get serves both the test and the size, so a swap by another thread in between cannot mix
    // two blocks.
    auto bytes = Get();
    return bytes ? static_cast<std::int64_t>(bytes->size()) : 0;
}

std::optional<Bytes> ByteData::Copy() const {
    auto bytes = Get();
    if (!bytes) return std::nullopt;
    return *bytes;
}

std::optional<std::vector<std::int64_t>> ByteData::Integers() const {
    auto bytes = Get();
    if (!bytes) return std::nullopt;
    return std::vector<std::int64_t>(bytes->begin(), bytes->end());
}

ByteData ByteData::FromIntegers(const std::optional<std::vector<std::int64_t>>& integers) {
    if (!integers) return ByteData();
    Bytes bytes;
    bytes.reserve(integers->size());
    for (std::int64_t value : *integers) {
        if (value < 0 || value > 255) return ByteData();
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return ByteData(std::move(bytes));
}

bool operator==(const ByteData& a, const ByteData& b) {
    auto left = a.Get();
    auto right = b.Get();
    // Two absent fields are equal, but an absent one differs from a present block of no bytes.
    if (!left || !right) return !left && !right;
    return *left == *right;
}

GuardedText& GuardedText::operator=(const GuardedText& other) {
    if (this != &other) Set(other.Get());
    return *this;
}

namespace platform::record {

bool JsonValue<GuardedText>::Read(const Json& json, GuardedText& value) {
    if (!json.is_string()) return false;
    value.Set(json.get<std::string>());
    return true;
}

Json JsonValue<GuardedText>::Write(const GuardedText& value) {
    auto text = value.Get();
    return text ? Json(*text) : Json(nullptr);
}

bool JsonValue<ByteData>::Read(const Json& json, ByteData& value) {
    if (!json.is_array()) return false;
    Bytes bytes;
    bytes.reserve(json.size());
    for (const auto& element : json) {
        std::int64_t number = 0;
        // Returning before Set leaves the field as it was: [1, 300] stores nothing, not even the
        // 1.
        if (!JsonValue<std::int64_t>::Read(element, number) || number < 0 || number > 255) return false;
        bytes.push_back(static_cast<std::uint8_t>(number));
    }
    value.Set(std::move(bytes));
    return true;
}

Json JsonValue<ByteData>::Write(const ByteData& value) {
    auto bytes = value.Get();
    if (!bytes) return nullptr;
    Json array = Json::array();
    // Reaches the underlying array to reserve its space once, instead of growing it repeatedly
    // while a large image is written.
    auto& elements = array.get_ref<Json::array_t&>();
    elements.reserve(bytes->size());
    for (std::uint8_t byte : *bytes)
        elements.emplace_back(static_cast<std::int64_t>(byte));
    return array;
}

}  // namespace platform::record

namespace RecordViews {

std::shared_ptr<Version> VersionFromText(const std::optional<std::string>& text) {
    if (GlobalDefinitions::IsNullOrEmpty(text)) return nullptr;
    return Version::initWithVersion(text);
}

std::optional<std::string> VersionToText(const std::shared_ptr<Version>& version) {
    if (!version) return std::string();
    return version->StringVersion;
}

std::optional<std::string> StringListText(const std::optional<std::vector<std::string>>& list) {
    return list ? GlobalDefinitions::StringArrayToJson(*list) : std::string();
}

std::optional<std::string> StringListListText(
    const std::optional<std::vector<std::vector<std::string>>>& list) {
    return list ? GlobalDefinitions::StringArrayArrayToJson(*list) : std::string();
}

std::optional<std::string> IntListText(const std::optional<std::vector<std::int64_t>>& list) {
    return list ? GlobalDefinitions::IntArrayToJson(*list) : std::string();
}

std::optional<std::int64_t> ReadUnsigned(const std::string& text, int base) {
    std::size_t at = 0;
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (at < text.size() && isSpace(text[at]))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    auto digitValue = [base](char c) -> int {
        // 99 lies above the highest digit, z with 35, so characters that are no digits end up as
        // -1. In base 10 the letter a has the value 10 and gives -1 as well.
        int value = 99;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z')
            value = c - 'A' + 10;
        return value < base ? value : -1;
    };
    // As strtoul: "0x" counts as a prefix only when a hexadecimal digit follows it.
    if (base == 16 && at + 2 < text.size() && text[at] == '0' &&
        (text[at + 1] == 'x' || text[at + 1] == 'X') && digitValue(text[at + 2]) >= 0) {
        at += 2;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (; at < text.size(); ++at) {
        const int digit = digitValue(text[at]);
        if (digit < 0) break;
        // Tested before multiplying, so the product cannot pass the limit. In base 10 with
        // 922337203685477580 read so far, a digit 7 gives exactly the limit and is accepted, while
        // an 8 sets overflow, which then stays set.
        if (value > (kLimit - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base))
            overflow = true;
        else
            value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    // "-0" gives 0, while "-5" gives no value.
    if (overflow || (negative && value != 0)) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace RecordViews
