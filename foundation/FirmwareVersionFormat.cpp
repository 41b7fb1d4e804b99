/*
 * Finds a version in the text a headset reports by applying one rule, or a list of rules in turn.
 * The list form calls the single-rule form for each entry and stops at the first result that
 * carries a version string. The single-rule form lower-cases both sides, rejects the text unless
 * each non-empty rule text occurs in it, then tries the places where a version may start. At each
 * place it turns separators into dots, may insert one dot and cuts the tail, in that order.
 */
#include "foundation/FirmwareVersionFormat.h"

#include <algorithm>

#include "foundation/GlobalDefinitions.h"
#include "foundation/Logger.h"
#include "platform/NoDestructor.h"
#include "platform/record/RecordJson.h"

namespace {

void Debug(const std::string& line) {
    if (Logger::IsEnabled(LogLevels::Debug)) Logger::Debug(line);
}

// "<prefix>Entering.." now and "<prefix>Exiting." at the end of the scope, for names TraceScope cannot
// spell ("GetVersion(format)").
class TraceLines {
  public:
    explicit TraceLines(std::string prefix) : prefix_(std::move(prefix)) {
        if (Logger::IsEnabled(LogLevels::Trace)) Logger::Trace(prefix_ + "Entering..");
    }
    // Writing the closing line in the destructor covers early returns and exceptions too. The
    // level is checked again here, so a change of level during the scope can leave one line
    // without the other.
    ~TraceLines() {
        if (Logger::IsEnabled(LogLevels::Trace)) Logger::Trace(prefix_ + "Exiting.");
    }
    // A copy would write a second closing line for the same scope.
    TraceLines(const TraceLines&) = delete;
    TraceLines& operator=(const TraceLines&) = delete;

  private:
    std::string prefix_;
};

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
    // An empty search text matches at every position, so the loop below would never end.
    if (what.empty()) return text;
    std::size_t at = 0;
    while ((at = text.find(what, at)) != std::string::npos) {
        text.replace(at, what.size(), with);
        // Moves past the inserted text, so a replacement that contains the search text is not
        // replaced again.
        at += with.size();
    }
    return text;
}

}  // namespace

const platform::record::FieldTable<FirmwareVersionFormat>& FirmwareVersionFormat::Fields() {
    using platform::record::F;
    // Built on the first call; the language makes that initialisation thread-safe, and later calls
    // return the same table.
    static const platform::NoDestructor<platform::record::FieldTable<FirmwareVersionFormat>> table(
        F("BeforeVersionString", &FirmwareVersionFormat::BeforeVersionString),
        F("Separator", &FirmwareVersionFormat::Separator),
        F("AfterVersionString", &FirmwareVersionFormat::AfterVersionString),
        F("ContainsString", &FirmwareVersionFormat::ContainsString),
        F("SeparatorInsertIndex", &FirmwareVersionFormat::SeparatorInsertIndex));
    return *table;
}

// Instantiates the record's member functions in this source file, where RecordJson.h is included.
template class platform::record::Record<FirmwareVersionFormat>;

std::shared_ptr<FirmwareVersionFormat> FirmwareVersionFormat::initBeforeVersionString(
    std::optional<std::string> beforeVersionString, std::optional<std::string> separator,
    std::optional<std::string> afterVersionString, std::optional<std::string> containsString,
    std::int64_t separatorInsertIndex) {
    auto format = std::make_shared<FirmwareVersionFormat>();
    format->BeforeVersionString = std::move(beforeVersionString);
    format->Separator = std::move(separator);
    format->AfterVersionString = std::move(afterVersionString);
    format->ContainsString = std::move(containsString);
    format->SeparatorInsertIndex = separatorInsertIndex;
    return format;
}

std::shared_ptr<Version> FirmwareVersionFormat::GetVersion(
    const std::optional<std::string>& text, const std::shared_ptr<FirmwareVersionFormat>& format) {
    const char* const prefix = "FirmwareVersionFormat GetVersion(format): ";
    TraceLines trace(prefix);
    if (format == nullptr || GlobalDefinitions::IsNullOrEmpty(text)) {
        Debug(std::string(prefix) + "return null");
        return nullptr;
    }
    Debug(std::string(prefix) + "str = " + *text + ", format = " + format->ToString());

    // Rules are shared by every thread that reads a headset's version: they are normalised in a copy.
    const std::string before = String::ToLower(format->BeforeVersionString.value_or(""));
    const std::string separator = String::ToLower(format->Separator.value_or(""));
    const std::string after = String::ToLower(format->AfterVersionString.value_or(""));
    const std::string contains = String::ToLower(format->ContainsString.value_or(""));

    std::string work = String::ToLower(*text);
    work.erase(std::remove(work.begin(), work.end(), '\0'), work.end());

    // The four texts are looked for independently and in the whole text, so this proves presence
    // but not order. A missing one ends the attempt before a candidate is built.
    for (const std::string* required : {&before, &separator, &after, &contains}) {
        if (!required->empty() && work.find(*required) == std::string::npos) {
            Debug(std::string(prefix) + "return null");
            return nullptr;
        }
    }

    std::vector<std::size_t> starts;
    if (before.empty()) {
        starts.push_back(0);
    } else {
        // Steps by one byte, so overlapping occurrences are found too. Later occurrences matter:
        // with before text "ver", "version ver2.0" first yields "sion ver2.0", which the digit
        // test drops, and then "2.0".
        for (std::size_t at = work.find(before); at != std::string::npos; at = work.find(before, at + 1))
            starts.push_back(at);
    }
    for (std::size_t start : starts) {
        std::string candidate = work.substr(start + before.size());
        if (candidate.empty() || candidate[0] < '0' || candidate[0] > '9') continue;
        // With separator "_" and after text " build", "1_2_3 build 45" becomes "1.2.3 build 45"
        // here and "1.2.3" after the cut.
        if (!separator.empty()) candidate = ReplaceAll(std::move(candidate), separator, ".");
        // The dot lands strictly inside the candidate: "123" with index 1 becomes "1.23", while
        // index 3 equals the length and changes nothing. The index counts characters, not bytes.
        if (candidate.find('.') == std::string::npos && format->SeparatorInsertIndex >= 1 &&
            format->SeparatorInsertIndex < String::Length(candidate)) {
            candidate = String::Insert(candidate, format->SeparatorInsertIndex, ".");
        }
        if (!after.empty()) {
            // An after-text that stands only before the version leaves the version running to the end.
            const std::size_t cut = candidate.find(after);
            if (cut != std::string::npos) candidate.erase(cut);
        }
        // An after text that begins with a digit can cut away everything; the next start is then
        // tried.
        if (!candidate.empty()) {
            Debug(std::string(prefix) + "return " + candidate);
            return Version::initWithVersion(candidate);
        }
    }
    Debug(std::string(prefix) + "return null");
    return nullptr;
}

std::shared_ptr<Version> FirmwareVersionFormat::GetVersion(
    const std::optional<std::string>& text,
    const std::vector<std::shared_ptr<FirmwareVersionFormat>>& formats) {
    TraceScope trace("FirmwareVersionFormat", "GetVersion");
    Debug("FirmwareVersionFormat GetVersion(): formats count = " + std::to_string(formats.size()));
    for (const auto& format : formats) {
        auto version = GetVersion(text, format);
        // A null rule in the list gives null here and is passed over, as is a version object
        // without a string.
        if (version != nullptr && version->StringVersion) {
            Debug("FirmwareVersionFormat GetVersion(): return " + *version->StringVersion);
            return version;
        }
    }
    Debug("FirmwareVersionFormat GetVersion(): return null");
    return nullptr;
}

std::string FirmwareVersionFormat::ToString() const {
    auto text = [](const std::optional<std::string>& value) {
        return GlobalDefinitions::IsNullOrEmpty(value) ? std::string("_") : *value;
    };
    return text(BeforeVersionString) + " - " + text(Separator) + " - " + text(AfterVersionString) + " - " +
           text(ContainsString) + " - " + std::to_string(SeparatorInsertIndex);
}
