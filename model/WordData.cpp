/*
 * Tests words against text masks and lays masks over words, working on digit characters rather
 * than on bits. The integer overloads turn the number into text in the mask's base and hand it to
 * the string overloads. Those strip the mask's blanks, split it at semicolons and compare or
 * overlay the alternatives from the leftmost digit. Both operations can therefore change the mask
 * object they are given.
 */
#include "model/WordData.h"

#include <vector>

#include "model/ModelLog.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

namespace {

constexpr std::string_view kCheckString = "WordData CheckMask(String)";
constexpr std::string_view kCheckInt = "WordData CheckMask(Int)";
constexpr std::string_view kApplyString = "WordData ApplyMaskInt(String)";
constexpr std::string_view kApplyInt = "WordData ApplyMaskInt(Int)";

// Folds ASCII letters only, so the result does not depend on the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Keeps empty pieces: "12xx;34xx" gives two alternatives, "12xx;" gives "12xx" and an empty one,
// and an empty text gives a single empty one.
std::vector<std::string> Alternatives(const std::string& word) {
    std::vector<std::string> alternatives;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = word.find(';', start);
        alternatives.push_back(
            word.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return alternatives;
        start = end + 1;
    }
}

// The mask's word without blanks, stored back into the mask.
std::string NormalisedWord(WordData& mask) {
    // The search and the erase run inside one Modify call; a text without blanks is not altered.
    auto word = mask.Word.Modify([](std::optional<std::string>& text) {
        if (text && text->find(' ') != std::string::npos) std::erase(*text, ' ');
    });
    return word.value_or(std::string());
}

// Compares only as many digits as the alternative has, so "1X" matches "12ab". An empty
// alternative, as a trailing semicolon leaves, matches nothing; without the first test it would
// match every word.
bool Matches(const std::string& alternative, const std::string& word) {
    if (alternative.empty() || alternative.size() > word.size()) return false;
    for (std::size_t i = 0; i < alternative.size(); ++i) {
        const char a = Lower(alternative[i]);
        if (a != 'x' && Lower(word[i]) != a) return false;
    }
    return true;
}

std::string OrEmpty(const std::optional<std::string>& text) { return text.value_or(std::string()); }

std::string_view BoolText(bool value) { return value ? "true" : "false"; }

}  // namespace

const FieldTable<WordData>& WordData::Fields() {
    static const platform::NoDestructor<FieldTable<WordData>> table{F("Word", &WordData::Word),
                                                                    F("IsBitValue", &WordData::IsBitValue)};
    return *table;
}

template class platform::record::Record<WordData>;

std::shared_ptr<WordData> WordData::initWithWord(std::optional<std::string> word, bool isBitValue) {
    auto data = std::make_shared<WordData>();
    data->Word.Set(std::move(word));
    data->IsBitValue = isBitValue;
    return data;
}

std::shared_ptr<WordData> WordData::initWithNumber(std::int64_t number, bool isBitValue) {
    return initWithWord(TextForm(number, isBitValue), isBitValue);
}

// For example, 10 becomes "0000000000001010" in binary and "000a" in hexadecimal.
std::string WordData::TextForm(std::int64_t number, bool isBitValue) {
    return isBitValue ? Int::ToBinaryString(number, true) : Int::ToHexString(number, true, false);
}

std::int64_t WordData::ToInt() const {
    // Word is read once, so the test and the parse see the same text. "000a" in hexadecimal and
    // "1010" in binary both give 10.
    auto word = Word.Get();
    if (!word || word->empty()) return -1;
    return RecordViews::ReadUnsigned(*word, IsBitValue ? 2 : 16).value_or(-1);
}

bool WordData::CheckMask(const std::optional<std::string>& currentByteStr,
                         const std::shared_ptr<WordData>& mask) {
    ModelLog::Line(LogLevels::Trace, kCheckString, "Entering..");
    // The level is checked first so that the message is not built when debug logging is off.
    if (mask && Logger::IsEnabled(LogLevels::Debug)) {
        ModelLog::Line(LogLevels::Debug, kCheckString,
                       "current byte = " + OrEmpty(currentByteStr) + ", mask = " + OrEmpty(mask->Word.Get()));
    }
    if (!currentByteStr || currentByteStr->empty()) {
        ModelLog::Line(LogLevels::Debug, kCheckString, "currentByteStr is null or empty");
        ModelLog::Line(LogLevels::Debug, kCheckString, "return false");
        ModelLog::Line(LogLevels::Trace, kCheckString, "Exiting, return false");
        return false;
    }
    const std::string& word = *currentByteStr;
    bool result = false;
    // A null mask, or one whose word is absent or empty, leaves the result false.
    auto maskWord = mask ? mask->Word.Get() : std::nullopt;
    if (maskWord && !maskWord->empty()) {
        const auto alternatives = Alternatives(NormalisedWord(*mask));
        // A lone alternative longer than the word ends the check with its own log line. Among
        // several, Matches rejects just the long one and the others still count.
        if (alternatives.size() == 1 && alternatives.front().size() > word.size()) {
            ModelLog::Line(LogLevels::Debug, kCheckString, "mask length > current byte length");
            ModelLog::Line(LogLevels::Debug, kCheckString, "return false");
            ModelLog::Line(LogLevels::Trace, kCheckString, "Exiting.");
            return false;
        }
        for (const auto& alternative : alternatives)
            result = Matches(alternative, word) || result;
    }
    ModelLog::Line(LogLevels::Debug, kCheckString, std::string("return ").append(BoolText(result)));
    ModelLog::Line(LogLevels::Trace, kCheckString, "Exiting.");
    return result;
}

bool WordData::CheckMask(std::int64_t currentByte, const std::shared_ptr<WordData>& maskData) {
    ModelLog::Scope scope(kCheckInt);
    // A null mask selects hexadecimal here, which then matters only for the log, as the string
    // overload returns false.
    const std::string text = TextForm(currentByte, maskData && maskData->IsBitValue);
    if (Logger::IsEnabled(LogLevels::Debug)) {
        scope.Debug("current byte = " + text + ", mask = " + (maskData ? OrEmpty(maskData->Word.Get()) : ""));
    }
    const bool result = CheckMask(text, maskData);
    scope.Debug(std::string("return ").append(BoolText(result)));
    return result;
}

std::int64_t WordData::ApplyMaskInt(const std::optional<std::string>& currentByte,
                                    const std::shared_ptr<WordData>& mask) {
    ModelLog::Scope scope(kApplyString);
    std::string word = OrEmpty(currentByte);
    auto maskWord = mask ? mask->Word.Get() : std::nullopt;
    // This only warns. With a null mask the word goes on unchanged and is read as hexadecimal
    // below.
    if (word.empty() || !maskWord || maskWord->empty()) scope.Warn("currentByte or mask is null");
    if (!word.empty() && maskWord && !maskWord->empty()) {
        // The alternatives are laid over the same word in turn, so a later one wins where both set
        // a digit. "1xxx;x2xx" over "0000" gives "1200", which is 4608 in hexadecimal.
        for (const auto& alternative : Alternatives(NormalisedWord(*mask))) {
            // Mask digits past the word's end are dropped, and word digits past the mask's end
            // stay.
            const std::size_t overlap = std::min(alternative.size(), word.size());
            for (std::size_t i = 0; i < overlap; ++i) {
                if (Lower(alternative[i]) != 'x') word[i] = alternative[i];
            }
        }
    }
    const std::int64_t result =
        RecordViews::ReadUnsigned(word, mask && mask->IsBitValue ? 2 : 16).value_or(-1);
    scope.Debug("return " + std::to_string(result));
    return result;
}

std::int64_t WordData::ApplyMaskInt(std::int64_t currentByte, const std::shared_ptr<WordData>& maskData) {
    ModelLog::Scope scope(kApplyInt);
    // For example, 0x1234 with the hexadecimal mask "xxff" becomes "1234", then "12ff", and
    // returns 4863.
    const std::int64_t result =
        ApplyMaskInt(TextForm(currentByte, maskData && maskData->IsBitValue), maskData);
    scope.Debug("return " + std::to_string(result));
    return result;
}
