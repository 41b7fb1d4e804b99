/*
 * Takes byte arrays out of an answer by removing known pieces of text rather than by reading JSON.
 * White space goes first, so that those pieces match exactly. A firmware text is then cut at its
 * colons, and the brackets and the key of the following array are removed from each wanted part.
 * The numbers and commas that remain go through Values and ByteValue; a driver archive takes the
 * same way without the cut. Nothing is kept between calls.
 */
#include "service/ContentAnswers.h"

#include "foundation/GlobalDefinitions.h"

#include <string_view>
#include <vector>

namespace ContentAnswers {

namespace {

std::string WithoutWhiteSpace(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out += c;
    }
    return out;
}

// A decimal number with an optional sign ("+" or "-") that is a byte value; "-0" is 0.
std::optional<std::uint8_t> ByteValue(std::string_view entry) {
    bool negative = false;
    if (!entry.empty() && (entry.front() == '+' || entry.front() == '-')) {
        negative = entry.front() == '-';
        entry.remove_prefix(1);
    }
    // A lone sign leaves nothing and is refused. The limit of three digits keeps the sum far from
    // overflow, but it also refuses "0012".
    if (entry.empty() || entry.size() > 3) return std::nullopt;
    unsigned value = 0;
    for (char c : entry) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255 || (negative && value != 0)) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// The values of the entries between commas, nulls skipped; none when no value came or an entry is no
// byte value.
std::optional<Bytes> Values(std::string_view rest) {
    Bytes bytes;
    // A one-digit entry and its comma take two characters, so half the length is about the most
    // values that can come.
    bytes.reserve(rest.size() / 2);
    bool any = false;
    std::size_t from = 0;
    while (true) {
        const std::size_t comma = rest.find(',', from);
        const std::string_view entry =
            rest.substr(from, comma == std::string_view::npos ? rest.npos : comma - from);
        if (entry.find("null") == std::string_view::npos) {
            // The one empty entry of an empty array brings nothing.
            if (!(entry.empty() && comma == std::string_view::npos && from == 0)) {
                // A comma at the end leaves an empty entry with `from` above 0, so "1,2," fails
                // here as a whole.
                const auto value = ByteValue(entry);
                if (!value) return std::nullopt;
                bytes.push_back(*value);
                any = true;
            }
        }
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    if (!any) return std::nullopt;
    return bytes;
}

std::vector<std::string> SplitAtColons(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (true) {
        const std::size_t colon = text.find(':', from);
        parts.push_back(text.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    return parts;
}

}  // namespace

FirmwareImages ParseFirmwareContent(const std::string& text, const FirmwareParts& wanted) {
    FirmwareImages images;
    auto parts = SplitAtColons(WithoutWhiteSpace(text));
    // {"A":[1,2],"EF":[3],"Erase":[4]} gives four parts. The second is [1,2],"EF" and becomes 1,2
    // once the bracket and the following key are removed. The first part is not looked at.
    if (parts.size() != 4) return images;
    if (wanted.dfu) {
        parts[1] = String::RemoveAll(parts[1], "[");
        parts[1] = String::RemoveAll(parts[1], "],\"EF\"");
        images.dfu = Values(parts[1]);
    }
    if (wanted.ef) {
        parts[2] = String::RemoveAll(parts[2], "[");
        parts[2] = String::RemoveAll(parts[2], "],\"Erase\"");
        images.ef = Values(parts[2]);
    }
    if (wanted.erase) {
        parts[3] = String::RemoveAll(parts[3], "[");
        parts[3] = String::RemoveAll(parts[3], "]}");
        images.erase = Values(parts[3]);
    }
    return images;
}

std::optional<Bytes> ParseDriverArchive(const std::string& text) {
    std::string rest = WithoutWhiteSpace(text);
    rest = String::RemoveAll(rest, "[");
    rest = String::RemoveAll(rest, "]");
    return Values(rest);
}

}  // namespace ContentAnswers
