/*
 * Supplies shared helpers for folder paths, background work, version comparison, JSON lists, and
 * text and number conversion. Text positions count characters as a reader sees them, not bytes:
 * Boundaries finds where each character starts, and the length, index, substring and insertion
 * helpers translate through its offsets. Such calls scan the text anew, so loops over positions
 * are costly. Split, Contains and RemoveAll work on bytes instead. The JSON readers return no
 * value when an element has the wrong type, rather than a partial list. Folder paths are composed
 * on each call, and CreateApplicationFolders creates the basic ones.
 */
#include "foundation/GlobalDefinitions.h"

#include <sys/random.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include "foundation/Logger.h"
#include "platform/NoDestructor.h"
#include "platform/dispatch/Jobs.h"
#include "platform/dispatch/Queue.h"
#include "platform/record/RecordJson.h"
#include "platform/store/Places.h"

namespace {

std::string Library() { return platform::store::LibraryFolder(); }

// Byte offsets of the character boundaries of a UTF-8 text, from 0 to its size.
std::vector<std::size_t> Boundaries(const std::string& text) {
    std::vector<std::size_t> bounds;
    bounds.reserve(text.size() + 1);
    bool simple = true;  // ASCII without CR: every byte is a character
    for (unsigned char c : text) {
        // CR is singled out because CR followed by LF forms one character of two bytes, which
        // needs the iterator below.
        if (c >= 0x80 || c == '\r') {
            simple = false;
            break;
        }
    }
    if (simple) {
        for (std::size_t i = 0; i <= text.size(); ++i)
            bounds.push_back(i);
        return bounds;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // If ICU cannot supply an iterator, each byte counts as a character, so callers still get
    // offsets from 0 to the size.
    if (U_FAILURE(status) || !iterator) {
        utext_close(utext);
        for (std::size_t i = 0; i <= text.size(); ++i)
            bounds.push_back(i);
        return bounds;
    }
    iterator->setText(utext, status);
    // Positions in a UTF-8 UText are byte offsets, so they can index the string directly. For "é1"
    // they are 0, 2 and 3.
    for (int32_t at = iterator->first(); at != icu::BreakIterator::DONE; at = iterator->next()) {
        bounds.push_back(static_cast<std::size_t>(at));
    }
    utext_close(utext);
    // Callers rely on the first entry being 0 and the last being the size: the length is the entry
    // count minus one, and an empty text has the single entry 0.
    if (bounds.empty() || bounds.front() != 0) bounds.insert(bounds.begin(), 0);
    if (bounds.back() != text.size()) bounds.push_back(text.size());
    return bounds;
}

std::int64_t Clamp(std::int64_t value, std::int64_t low, std::int64_t high) {
    return value < low ? low : (value > high ? high : value);
}

// Character position of the boundary at or before byte `offset`.
std::int64_t CharacterIndexOf(const std::vector<std::size_t>& bounds, std::size_t offset) {
    // upper_bound finds the first boundary past the offset, and the one before it starts the
    // character. With boundaries 0, 1, 3 and 4, offset 2 finds the entry at index 2 and gives
    // character 1.
    auto it = std::upper_bound(bounds.begin(), bounds.end(), offset);
    return static_cast<std::int64_t>(it - bounds.begin()) - 1;
}

// Collects digits from the lowest up and reverses them at the end: 26 in base 16 gives "a", then
// "1", and so "1a". The digit table limits the base to 16.
std::string Digits(std::uint64_t magnitude, unsigned base) {
    if (magnitude == 0) return "0";
    std::string digits;
    while (magnitude > 0) {
        digits.push_back("0123456789abcdef"[magnitude % base]);
        magnitude /= base;
    }
    return {digits.rbegin(), digits.rend()};
}

using platform::record::Json;

// Pretty-printed, as the lists have always been written; a text that is not UTF-8 cannot be written.
std::string WriteJson(const Json& value) {
    try {
        return value.dump(2);
    } catch (const Json::exception&) {
        return GlobalDefinitions::EmptyString();
    }
}

std::optional<Json> ReadJsonArray(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    Json parsed = platform::record::ParseJson(*text);
    // A JSON value of another kind, such as an object or a number, is refused like missing text.
    if (!parsed.is_array()) return std::nullopt;
    return parsed;
}

std::optional<std::vector<std::string>> StringsOf(const Json& array) {
    if (!array.is_array()) return std::nullopt;
    std::vector<std::string> list;
    list.reserve(array.size());
    for (const auto& element : array) {
        // One element of another type rejects the whole list, so the caller does not work with a
        // shortened one.
        if (!element.is_string()) return std::nullopt;
        list.push_back(element.get<std::string>());
    }
    return list;
}

// Reads space-separated hexadecimal numbers: "0A ff" gives 10 and 255. Width bounds the characters
// of a token, a leading plus sign included, which keeps the value within Word as used below: four
// digits reach at most 0xFFFF, two at most 0xFF. One bad token rejects the whole list.
template <typename Word, std::size_t Width>
std::optional<std::vector<Word>> HexList(const std::string& text) {
    const auto tokens = String::Split(text, " ");
    for (const auto& token : tokens) {
        if (token.size() > Width) return std::nullopt;
    }
    std::vector<Word> words;
    words.reserve(tokens.size());
    for (const auto& token : tokens) {
        std::size_t at = !token.empty() && token[0] == '+' ? 1 : 0;
        // Refuses an empty token or a lone plus sign. Split keeps empty pieces, so an empty text,
        // doubled spaces and a space at either end are refused as well.
        if (at == token.size()) return std::nullopt;
        unsigned value = 0;
        for (; at < token.size(); ++at) {
            const char c = token[at];
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
            value = value * 16 + digit;
        }
        words.push_back(static_cast<Word>(value));
    }
    return words;
}

std::string Signed(std::int64_t value, unsigned base, std::size_t width, bool padded) {
    const bool negative = value < 0;
    // Negating the smallest 64-bit value directly would overflow, so one is added before the sign
    // change and given back in unsigned arithmetic: its magnitude becomes 9223372036854775807 + 1.
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
    std::string text = (negative ? "-" : "") + Digits(magnitude, base);
    // Width is a minimum: 26 in base 16 with width 4 becomes "001a", and longer numbers are not
    // cut.
    if (padded && text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
}

}  // namespace

const std::string& GlobalDefinitions::EmptyString() {
    // One object serves all callers, so the returned reference does not point at a temporary.
    static const platform::NoDestructor<std::string> empty;
    return *empty;
}

std::string GlobalDefinitions::BrandFolderPath() { return Library() + "/Corvane"; }
std::string GlobalDefinitions::ProductFolderPath() { return Library() + "/Corvane/Corvane Updater"; }
std::string GlobalDefinitions::LogFolderPath() { return Library() + "/Corvane/Corvane Updater/log"; }
std::string GlobalDefinitions::NewFirmwareFolderPath() { return Library() + "/Corvane/Corvane Updater/new"; }
// Ends in a slash, unlike the log folder above, because the readme and troubleshooting paths
// append a bare file name to it.
std::string GlobalDefinitions::DocFolderPath() { return Library() + "/Corvane/Corvane Updater/doc/"; }
std::string GlobalDefinitions::DFUHelpFolderPath() {
    return Library() + "/Corvane/Corvane Updater/doc/dfu_help";
}
std::string GlobalDefinitions::MessagesFolderPath() {
    return Library() + "/Corvane/Corvane Updater/doc/messages";
}
std::string GlobalDefinitions::DriversFolderPath() { return Library() + "/Corvane/Corvane Updater/drivers"; }

std::string GlobalDefinitions::DriversFolderDisplayPath() {
    // Shown to the user: the home folder reads as "~" wherever it is.
    const std::string path = DriversFolderPath();
    const std::string home = platform::store::HomeFolder();
    // Comparing with the slash appended keeps home "/home/u" from matching "/home/user2/x". The
    // remainder keeps its own slash, so "/home/u/x" reads "~/x".
    if (!home.empty() && home != "/" && path.rfind(home + "/", 0) == 0) return "~" + path.substr(home.size());
    return path;
}

std::string GlobalDefinitions::DownloadedDriverUpdatesFolderPath() {
    return Library() + "/Corvane/Corvane Updater/drivers/downloaded_driver_updates/";
}
std::string GlobalDefinitions::ScriptsFolderPath() { return Library() + "/Corvane/Corvane Updater/scripts/"; }
// ConfigFilePath needs the trailing slash, as it adds only the file name.
std::string GlobalDefinitions::ConfigFolderPath() { return Library() + "/Corvane/Corvane Updater/config/"; }
std::string GlobalDefinitions::ConfigFilePath() { return ConfigFolderPath() + "Config.plist"; }
std::string GlobalDefinitions::GlobalConfigFolderPath() {
    return Library() + "/Corvane/Corvane Updater/Configuration/";
}
std::string GlobalDefinitions::GlobalConfigFilePath() {
    return GlobalConfigFolderPath() + "GlobalConfig.plist";
}
std::string GlobalDefinitions::ReadmeFilePath() { return DocFolderPath() + "Readme.rtf"; }
std::string GlobalDefinitions::TroubleshootingFilePath() { return DocFolderPath() + "Troubleshooting.rtf"; }
std::string GlobalDefinitions::ReadmeCNFilePath() { return DocFolderPath() + "ReadmeCN.rtf"; }
std::string GlobalDefinitions::TroubleshootingCNFilePath() {
    return DocFolderPath() + "TroubleshootingCN.rtf";
}

bool GlobalDefinitions::CreateApplicationFolders() {
    // The data folder itself may be missing on a fresh account (unlike the Library folder it stands for).
    platform::store::CreateFolderPath(Library());
    bool all = true;
    // The list runs from parent to child, so a folder's parent has been attempted before the
    // folder itself.
    for (const std::string& folder : {BrandFolderPath(), ProductFolderPath(), LogFolderPath(),
                                      ConfigFolderPath(), DocFolderPath(), GlobalConfigFolderPath()}) {
        // The call stands left of && so that it still runs after an earlier failure; swapped, the
        // first failure would skip the remaining folders.
        all = platform::store::CreateFolderIfMissing(folder) && all;
    }
    return all;
}

platform::Jobs& GlobalDefinitions::BackgroundJobs() {
    static auto* jobs = new platform::Jobs("background");  // stopped at the program's end, never destroyed
    return *jobs;
}

// Work runs on the background jobs, and the completion goes to the main queue once the work has
// returned. The delay therefore starts after the work, not at the call: two seconds of work with a
// delay of 3 put the completion about five seconds after the work began.
void GlobalDefinitions::RunInBackground(double delay, std::function<void()> work,
                                        std::function<void()> completion) {
    if (!work && !completion) return;
    // The lambda is mutable so that the completion can be moved out of it; in a const one,
    // std::move would only copy.
    BackgroundJobs().Run([delay, work = std::move(work), completion = std::move(completion)]() mutable {
        if (work) work();
        if (!completion) return;
        // A delay that is no number or too long to count in nanoseconds runs the completion at once.
        const bool usable = delay > 0 && delay < 9.2e9;
        // NaN fails the comparisons above. Their upper bound keeps the nanosecond count within 64
        // bits: 9.2e9 seconds are 9.2e18 nanoseconds, and the limit is about 9.22e18.
        if (usable) {
            platform::MainQueue().AsyncAfter(platform::Seconds(delay), std::move(completion));
        } else {
            platform::MainQueue().Async(std::move(completion));
        }
    });
}

std::string GlobalDefinitions::DateText(const std::optional<platform::WallTime>& date) {
    if (!date) return "(null)";
    const std::time_t seconds = std::chrono::system_clock::to_time_t(*date);
    std::tm utc{};
    // gmtime_r fills a local struct, where gmtime would share a static one between threads. Time
    // zero prints as "1970-01-01 00:00:00 +0000".
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
}

bool GlobalDefinitions::IsNullOrEmpty(const std::optional<std::string>& text) {
    return !text || text->empty();
}

// Searches bytes, then converts the hit to a character position: "1" in "é1" is found at byte 2
// and reported as 1. An empty search text counts as not found.
std::int64_t GlobalDefinitions::IndexOf(const std::optional<std::string>& what, const std::string& text) {
    if (IsNullOrEmpty(what)) return -1;
    const std::size_t found = text.find(*what);
    if (found == std::string::npos) return -1;
    return CharacterIndexOf(Boundaries(text), found);
}

std::vector<std::int64_t> GlobalDefinitions::IndexesOf(const std::optional<std::string>& what,
                                                       const std::string& text) {
    std::vector<std::int64_t> positions;
    if (IsNullOrEmpty(what)) return positions;
    const auto bounds = Boundaries(text);
    std::size_t from = 0;
    for (;;) {
        const std::size_t found = text.find(*what, from);
        if (found == std::string::npos) break;
        const std::int64_t index = CharacterIndexOf(bounds, found);
        // A non-empty match starts before the end of the text, so the boundary after its
        // character, read below, exists. "aa" in "aaa" is found at 0 and 1; matches that start
        // within the same character yield one position.
        positions.push_back(index);
        // Occurrences may overlap: search again from the next character.
        from = bounds[static_cast<std::size_t>(index) + 1];
        if (from <= found) from = found + 1;
    }
    return positions;
}

bool GlobalDefinitions::IsDigitAt(const std::optional<std::string>& text, std::int64_t position) {
    // Positions outside the text give false here, so CharacterAt is asked only for an existing
    // character.
    if (IsNullOrEmpty(text) || position < 0 || position >= String::Length(*text)) return false;
    const std::string character = String::CharacterAt(*text, position);
    return character >= "0" && character <= "9";
}

// Treats each byte as the code point of the same number and encodes it as UTF-8, so the result is
// valid UTF-8 for any input. 0xE9 becomes 0xC3 0xA9: its top two bits go into the first byte, its
// low six into the second.
std::string GlobalDefinitions::BytesToString(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        if (byte < 0x80) {
            text.push_back(static_cast<char>(byte));
        } else {
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

// The lower end is included and the upper end is not; an empty or reversed range gives lower.
std::int64_t GlobalDefinitions::RandomInRange(std::int64_t lower, std::int64_t upper) {
    if (upper <= lower) return lower;
    // Unsigned subtraction gives the right span even when the signed difference would overflow.
    const std::uint64_t span = static_cast<std::uint64_t>(upper) - static_cast<std::uint64_t>(lower);
    // Rejection sampling keeps every value equally likely.
    const std::uint64_t limit =
        std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % span;
    // Draws at or above the limit, a multiple of the span, are thrown away. For a span of 10 these
    // are the top six values, which would otherwise make the remainders 0 to 5 slightly more
    // frequent.
    for (;;) {
        std::uint64_t draw = 0;
        if (getrandom(&draw, sizeof draw, 0) != static_cast<ssize_t>(sizeof draw)) {
            // A signal can interrupt the call, which is then repeated; other failures return
            // lower, still a member of the range.
            if (errno == EINTR) continue;
            return lower;
        }
        // The sum is formed in unsigned numbers, so a negative lower end works: lower -5 and
        // remainder 3 give -2.
        if (draw < limit) return static_cast<std::int64_t>(static_cast<std::uint64_t>(lower) + draw % span);
    }
}

// Compares parts as numbers, so published "1.10" is newer than current "1.9", where a text
// comparison would say otherwise. The first compared part whose numbers differ decides. With an
// empty current version, any non-empty published one counts as newer.
bool GlobalDefinitions::IsVersionUpdated(const std::string& current, const std::string& published) {
    Logger::Info("GlobalDefinitions IsVersionUpdated(): Entering..");
    if (Logger::IsEnabled(LogLevels::Debug)) {
        Logger::Debug("GlobalDefinitions IsVersionUpdated(): vsCurrent = " + current +
                      ", vsPublished = " + published);
    }
    if (current.empty()) return !published.empty();
    if (published.empty()) return false;
    const auto currentParts = String::Split(current, ".");
    const auto publishedParts = String::Split(published, ".");
    auto number = [](const std::vector<std::string>& parts, std::size_t i) -> std::optional<std::int64_t> {
        // A part that is missing, empty or not all digits has no number. The cap of 18 digits
        // keeps the value below 10^18, within 64 bits.
        if (i >= parts.size() || parts[i].empty() || parts[i].size() > 18) return std::nullopt;
        std::int64_t value = 0;
        for (char c : parts[i]) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return value;
    };
    for (std::size_t i = 0; i < currentParts.size(); ++i) {
        auto mine = number(currentParts, i);
        auto theirs = number(publishedParts, i);
        // A part with a number outranks one without: current "1.x" against published "1.0" returns
        // true. When neither side has a number, the loop moves on.
        if (theirs && (!mine || *mine < *theirs)) return true;
        if (mine && (!theirs || *theirs < *mine)) return false;
    }
    return false;
}

std::string GlobalDefinitions::StringArrayToJson(const std::vector<std::string>& list) {
    return WriteJson(Json(list));
}

std::optional<std::vector<std::string>> GlobalDefinitions::JsonToStringArray(
    const std::optional<std::string>& text) {
    auto array = ReadJsonArray(text);
    if (!array) return std::nullopt;
    return StringsOf(*array);
}

std::string GlobalDefinitions::StringArrayArrayToJson(const std::vector<std::vector<std::string>>& list) {
    return WriteJson(Json(list));
}

std::optional<std::vector<std::vector<std::string>>> GlobalDefinitions::JsonToStringArrayArray(
    const std::optional<std::string>& text) {
    auto array = ReadJsonArray(text);
    if (!array) return std::nullopt;
    std::vector<std::vector<std::string>> lists;
    lists.reserve(array->size());
    for (const auto& element : *array) {
        auto inner = StringsOf(element);
        // One bad inner list rejects the outer one as well.
        if (!inner) return std::nullopt;
        lists.push_back(std::move(*inner));
    }
    return lists;
}

std::string GlobalDefinitions::IntArrayToJson(const std::vector<std::int64_t>& list) {
    return WriteJson(Json(list));
}

std::optional<std::vector<std::int64_t>> GlobalDefinitions::JsonToIntArray(
    const std::optional<std::string>& text) {
    auto array = ReadJsonArray(text);
    if (!array) return std::nullopt;
    std::vector<std::int64_t> list;
    list.reserve(array->size());
    for (const auto& element : *array) {
        std::int64_t value = 0;
        // Read decides what passes as an integer; its first refusal discards the numbers already
        // collected.
        if (!platform::record::JsonValue<std::int64_t>::Read(element, value)) return std::nullopt;
        list.push_back(value);
    }
    return list;
}

namespace String {

std::int64_t Length(const std::string& text) {
    return static_cast<std::int64_t>(Boundaries(text).size()) - 1;
}

std::string SubstringRange(const std::string& text, std::int64_t from, std::int64_t to) {
    const auto bounds = Boundaries(text);
    const std::int64_t length = static_cast<std::int64_t>(bounds.size()) - 1;
    // Out-of-range ends are pulled in instead of failing: "abc" from 2 to 9 gives "c". Clamping
    // the end against the adjusted start makes a reversed range empty and keeps the byte count
    // from wrapping.
    from = Clamp(from, 0, length);
    to = Clamp(to, from, length);
    const std::size_t begin = bounds[static_cast<std::size_t>(from)];
    const std::size_t end = bounds[static_cast<std::size_t>(to)];
    return text.substr(begin, end - begin);
}

std::string CharacterAt(const std::string& text, std::int64_t position) {
    if (position < 0) return {};
    // Past the end, both bounds clamp to the length and the result is empty.
    return SubstringRange(text, position, position + 1);
}

std::string SubstringFrom(const std::string& text, std::int64_t position) {
    // The largest integer stands for the end, since SubstringRange lowers it to the length.
    return SubstringRange(text, position, std::numeric_limits<std::int64_t>::max());
}

std::string Substring(const std::string& text, std::int64_t start, std::int64_t count) {
    if (count <= 0) return {};
    // A negative start is raised before the count is added, so the count is not shortened: "abcd"
    // from -2 with count 3 gives "abc".
    start = std::max<std::int64_t>(start, 0);
    // The start is no longer negative here, so the subtraction cannot overflow, and the sum is
    // capped instead of wrapping.
    const std::int64_t end = count > std::numeric_limits<std::int64_t>::max() - start
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : start + count;
    return SubstringRange(text, start, end);
}

std::string Insert(const std::string& text, std::int64_t position, const std::string& insertion) {
    const auto bounds = Boundaries(text);
    const std::int64_t length = static_cast<std::int64_t>(bounds.size()) - 1;
    // Inserting at a boundary keeps the existing characters whole; a position outside the text
    // becomes its start or end.
    const std::size_t at = bounds[static_cast<std::size_t>(Clamp(position, 0, length))];
    std::string result = text;
    result.insert(at, insertion);
    return result;
}

bool Contains(const std::string& text, const std::string& what) {
    // An empty search text counts as not contained, although find would report it at 0.
    return !what.empty() && text.find(what) != std::string::npos;
}

std::vector<std::string> Split(const std::string& text, const std::string& separator) {
    // find would return an empty separator at the same position again and again, so the loop would
    // not end.
    if (separator.empty()) return {text};
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (;;) {
        const std::size_t found = text.find(separator, from);
        if (found == std::string::npos) break;
        pieces.push_back(text.substr(from, found - from));
        from = found + separator.size();
    }
    // The rest is added even when empty, so n separators give n + 1 pieces: "a..b" split at "."
    // gives "a", "" and "b", and an empty text gives one empty piece.
    pieces.push_back(text.substr(from));
    return pieces;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    return Split(text, std::string(1, separator));
}

std::string ToUpper(const std::string& text) {
    std::string upper;
    // The root locale makes the result independent of the user's language. Case mapping can
    // lengthen the text: "ß" becomes "SS".
    icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
    return upper;
}

std::string ToLower(const std::string& text) {
    bool ascii = true;
    for (unsigned char c : text) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    // For pure ASCII this gives the same result as the root-locale mapping and spares the trip
    // through UTF-16.
    if (ascii) {
        std::string lower = text;
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return lower;
    }
    std::string lower;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lower);
    return lower;
}

std::optional<std::vector<std::uint16_t>> ToUInt16Array(const std::string& text) {
    return HexList<std::uint16_t, 4>(text);
}

std::optional<std::vector<std::uint8_t>> ToUInt8Array(const std::string& text) {
    return HexList<std::uint8_t, 2>(text);
}

std::string RemoveAll(const std::string& text, std::string_view what) {
    // With an empty search text the position would not advance in the loop below.
    if (what.empty()) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    // A single pass from left to right: text that joins up through a removal stays, so removing
    // "ab" from "aabb" leaves "ab".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
        out.append(text, from, at - from);
        from = at + what.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::int64_t ToInt(const std::string& text) {
    // Nothing but one to nine ASCII digits is converted, so "-5" and "1234567890" give 0, and a
    // caller cannot tell them from "0". Nine digits also fit a 32-bit integer.
    if (text.empty() || text.size() > 9) return 0;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace String

namespace Bool {
std::string ToString(bool value) { return value ? "true" : "false"; }
}  // namespace Bool

namespace Character {
std::uint16_t ToUInt16(const std::string& character) {
    icu::UnicodeString units = icu::UnicodeString::fromUTF8(character);
    // A character outside the basic plane yields only its first surrogate: U+1F600 gives 0xD83D.
    // Empty text gives 0xFFFD, the Unicode replacement character.
    return units.length() > 0 ? static_cast<std::uint16_t>(units.charAt(0)) : 0xFFFD;
}
}  // namespace Character

namespace Int {

// Negative values keep a minus sign and are not shown in two's complement: -26 without padding is
// "-1a". With padding, 26 becomes "001a", or "001A" in upper case.
std::string ToHexString(std::int64_t value, bool padded, bool upperCase) {
    std::string text = Signed(value, 16, 4, padded);
    if (upperCase) {
        for (char& c : text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Padding fills to 16 characters: 5 becomes "0000000000000101".
std::string ToBinaryString(std::int64_t value, bool padded) { return Signed(value, 2, 16, padded); }

}  // namespace Int
