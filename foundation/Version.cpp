/*
 * Orders dotted version texts and answers comparisons on them. A text is walked component by
 * component, each reduced to a number and a list of letters, and the first pair that differs
 * decides. One IsVersionUpdated overload holds this walk. The four ordered comparisons put a
 * wildcard check before it and swap its operands, negate its result or both, and equality means
 * that neither side is greater. Overloads on shared pointers and on texts unwrap or wrap their
 * arguments and pass on to those on plain pointers.
 */
#include "foundation/Version.h"
#include "platform/NoDestructor.h"
#include "platform/record/RecordJson.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <limits>
#include <string_view>

namespace {

// Each test guards the next: the text may be read only once the pointer and the optional are known
// to be set.
bool IsEmpty(const Version* version) {
    return version == nullptr || !version->StringVersion || version->StringVersion->empty();
}

// Only the whole text counts, so "1.x" is no wildcard and its x is compared as an ordinary letter.
bool IsWildcardText(std::string_view text) { return text.size() == 1 && (text[0] == 'x' || text[0] == 'X'); }

// One component reduced to what the comparison looks at: the number its digits make (absent when it
// has none or they do not fit) and its letters, each as the code of its character's first scalar.
struct Component {
    // Absent is kept apart from 0, because CompareComponents ranks "b" below "0b".
    std::optional<std::int64_t> digits;
    std::u32string letters;
};

// Builds one decimal number from digits handed in from left to right. The digits need not be
// adjacent in the text: "1b2" yields 12. Once overflow_ is set nothing clears it, so later digits
// cannot bring a number back.
class DigitAccumulator {
  public:
    void Add(int digit) {
        any_ = true;
        if (overflow_) return;
        // Tested before the multiplication because signed overflow is undefined. With the value at
        // 922337203685477580 a digit 7 still fits and gives the 64-bit maximum, while a digit 8
        // lowers the limit to 922337203685477579 and is refused.
        if (value_ > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
            overflow_ = true;
            return;
        }
        value_ = value_ * 10 + digit;
    }
    // Shares the overflow flag, so one such digit takes the number from the whole component,
    // whatever plain digits stand around it.
    void Spoil() { overflow_ = true; }
    std::optional<std::int64_t> Value() const {
        if (!any_ || overflow_) return std::nullopt;
        return value_;
    }

  private:
    std::int64_t value_ = 0;
    bool any_ = false;
    bool overflow_ = false;
};

bool IsAscii(std::string_view text) {
    // Read as unsigned: where plain char is signed, bytes from 0x80 up would be negative and pass
    // for ASCII.
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// The iterator stays owned by its thread and must not be deleted. The result is null when it could
// not be made, and Analyse then splits by scalars.
icu::BreakIterator* CharacterBreaker() {
    // Making a break iterator is costly; one per thread is kept.
    thread_local std::unique_ptr<icu::BreakIterator> breaker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        // The initialiser runs once per thread, so a failure leaves null for the rest of that
        // thread's life and is not tried again.
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return breaker.get();
}

// Gathers digits and letters separately, so their order relative to each other is lost: "10b2"
// becomes 102 with the letter b. Other characters are dropped, which makes "1-0" read as 10. Pure
// ASCII takes a short path without ICU.
Component Analyse(std::string_view part) {
    Component component;
    DigitAccumulator digits;
    if (IsAscii(part)) {
        for (char c : part) {
            if (c >= '0' && c <= '9') {
                digits.Add(c - '0');
            } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                component.letters.push_back(static_cast<char32_t>(c));
            }
        }
        component.digits = digits.Value();
        return component;
    }
    // Characters are user-perceived ones: a letter with its combining marks is one letter, judged and
    // compared by its first scalar.
    std::vector<std::int32_t> starts;
    icu::BreakIterator* breaker = CharacterBreaker();
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, part.data(), static_cast<std::int64_t>(part.size()), &status);
    if (breaker != nullptr && U_SUCCESS(status)) {
        // The iterator still holds the text of an earlier call and must get the new one before
        // first(). Over UTF-8 text its boundaries are byte offsets, so they index `part` directly.
        breaker->setText(text, status);
        for (std::int32_t at = breaker->first(); at != icu::BreakIterator::DONE && U_SUCCESS(status);
             at = breaker->next()) {
            // The last boundary is the end of the text, where no character starts and nothing may
            // be read.
            if (static_cast<std::size_t>(at) < part.size()) starts.push_back(at);
        }
    }
    utext_close(text);
    if (starts.empty() || U_FAILURE(status)) {
        starts.clear();  // no break iterator: every scalar is a character
        for (std::int32_t at = 0; static_cast<std::size_t>(at) < part.size();) {
            starts.push_back(at);
            UChar32 ignored = 0;
            // The macro moves `at` past the scalar it reads, which is why the loop has no step of
            // its own.
            U8_NEXT(part.data(), at, static_cast<std::int32_t>(part.size()), ignored);
        }
    }
    for (std::int32_t at : starts) {
        UChar32 scalar = 0;
        // A copy, since the macro advances its index. Only the first scalar is read, so an e
        // followed by a combining accent adds just the e.
        std::int32_t cursor = at;
        U8_NEXT(part.data(), cursor, static_cast<std::int32_t>(part.size()), scalar);
        if (scalar < 0) continue;  // malformed bytes are neither digits nor letters
        if (u_isdigit(scalar)) {
            if (scalar >= '0' && scalar <= '9') {
                digits.Add(scalar - '0');
            } else {
                digits.Spoil();  // a digit of another script does not read as a number
            }
        } else if (u_hasBinaryProperty(scalar, UCHAR_ALPHABETIC)) {
            // Scalars beyond the 16-bit range compare by their full value, above every other.
            component.letters.push_back(static_cast<char32_t>(scalar));
        }
    }
    component.digits = digits.Value();
    return component;
}

// The next component of `text` from `cursor`; false once the text is used up.
bool NextComponent(std::string_view text, std::size_t& cursor, bool& done, std::string_view& part) {
    // The cursor alone cannot tell the end, because an empty last component is still to be
    // delivered: "1." gives "1", then "", then false. An empty text gives one empty component.
    if (done) return false;
    const std::size_t dot = text.find('.', cursor);
    if (dot == std::string_view::npos) {
        part = text.substr(cursor);
        done = true;
    } else {
        part = text.substr(cursor, dot - cursor);
        cursor = dot + 1;
    }
    return true;
}

// -1 when `mine` is lower, 1 when higher, 0 when the component leaves the decision to the next one.
int CompareComponents(const Component& mine, const Component& theirs) {
    // The number outranks the letters, so "2" is above "1b". Two absent numbers count as equal and
    // leave it to the letters.
    if (mine.digits != theirs.digits) {
        if (!mine.digits) return -1;
        if (!theirs.digits) return 1;
        return *mine.digits < *theirs.digits ? -1 : 1;
    }
    // With equal numbers, no letters rank below some letters: "1.0" is older than "1.0b".
    if (mine.letters.empty() || theirs.letters.empty()) {
        if (mine.letters.empty() && !theirs.letters.empty()) return -1;
        if (!mine.letters.empty() && theirs.letters.empty()) return 1;
        return 0;
    }
    const std::size_t shared = std::min(mine.letters.size(), theirs.letters.size());
    for (std::size_t i = 0; i < shared; ++i) {
        // Codes are compared as they are, so case matters: "1B" (66) is below "1a" (97).
        if (mine.letters[i] != theirs.letters[i]) return mine.letters[i] < theirs.letters[i] ? -1 : 1;
    }
    // One list is the start of the other, and the shorter is lower: "1ab" before "1abc".
    if (mine.letters.size() != theirs.letters.size())
        return mine.letters.size() < theirs.letters.size() ? -1 : 1;
    return 0;
}

// The decision of the ordered comparisons when the second operand is a wildcard and the first is not
// (true), or the other way round (false); none otherwise or when the second operand is empty.
std::optional<bool> WildcardDecision(const Version* first, const Version* second) {
    // Against an empty second operand even a wildcard goes on to the normal comparison, where any
    // non-empty version is the newer one.
    if (IsEmpty(second)) return std::nullopt;
    const bool secondWild = IsWildcardText(*second->StringVersion);
    const bool firstWild = !IsEmpty(first) && IsWildcardText(*first->StringVersion);
    if (secondWild && !firstWild) return true;
    if (firstWild && !secondWild) return false;
    return std::nullopt;
}

}  // namespace

const platform::record::FieldTable<Version>& Version::Fields() {
    // Built on the first call and shared by all later ones.
    static const platform::NoDestructor<platform::record::FieldTable<Version>> table(
        platform::record::F("StringVersion", &Version::StringVersion));
    return *table;
}

template class platform::record::Record<Version>;

// The result is never null. For an absent text it holds an object that IsNullOrEmpty accepts and
// IsNull does not.
std::shared_ptr<Version> Version::initWithVersion(std::optional<std::string> text) {
    return std::make_shared<Version>(std::move(text));
}

std::string Version::ToString() const { return IsNullOrEmpty() ? std::string() : *StringVersion; }

bool Version::IsNullOrEmpty() const { return IsEmpty(this); }

bool Version::IsNullOrEmpty(const std::shared_ptr<Version>& version) { return IsEmpty(version.get()); }

bool Version::IsNull(const std::shared_ptr<Version>& version) { return version == nullptr; }

bool Version::IsWildcard() const { return !IsEmpty(this) && IsWildcardText(*StringVersion); }

bool Version::IsVersionUpdated(const Version* current, const Version* published) {
    // Empty is older than any non-empty version, and two empty versions are not older than each
    // other.
    if (IsEmpty(current)) return !IsEmpty(published);
    if (IsEmpty(published)) return false;
    const std::string_view mine = *current->StringVersion;
    const std::string_view theirs = *published->StringVersion;
    if (mine == theirs) return false;
    std::size_t mineCursor = 0;
    std::size_t theirCursor = 0;
    bool mineDone = false;
    bool theirDone = false;
    std::string_view minePart;
    std::string_view theirPart;
    // The current version's components drive the loop. For "1.2" against "1.2.5" it ends after two
    // equal pairs and the answer is false.
    while (NextComponent(mine, mineCursor, mineDone, minePart)) {
        if (!NextComponent(theirs, theirCursor, theirDone, theirPart))
            return false;  // the current version runs on past the published one: not older
        // "2.1.5" against "2.10": 2 equals 2, then 1 is below 10 as a number, so the published one
        // is newer and the 5 is never read.
        const int order = CompareComponents(Analyse(minePart), Analyse(theirPart));
        if (order != 0) return order < 0;
    }
    return false;
}

bool Version::IsVersionUpdated(const std::shared_ptr<Version>& current,
                               const std::shared_ptr<Version>& published) {
    return IsVersionUpdated(current.get(), published.get());
}

bool Version::IsVersionUpdated(const std::optional<std::string>& current,
                               const std::optional<std::string>& published) {
    const Version mine(current);
    const Version theirs(published);
    return IsVersionUpdated(&mine, &theirs);
}

bool Version::IsLess(const Version* first, const Version* second) {
    // This asks whether there is a decision, not which one: a held false must return as well.
    if (auto decided = WildcardDecision(first, second)) return *decided;
    return IsVersionUpdated(first, second);
}

bool Version::IsLessOrEqual(const Version* first, const Version* second) {
    if (auto decided = WildcardDecision(first, second)) return *decided;
    // First is at most second exactly when it is not newer, hence the swapped operands and the
    // negation.
    return !IsVersionUpdated(second, first);
}

bool Version::IsGreater(const Version* first, const Version* second) {
    if (auto decided = WildcardDecision(first, second)) return *decided;
    return IsVersionUpdated(second, first);
}

bool Version::IsGreaterOrEqual(const Version* first, const Version* second) {
    // Because a wildcard answers first, IsGreaterOrEqual is not simply the opposite of IsLess: for
    // "1.0" and "x" both are true.
    if (auto decided = WildcardDecision(first, second)) return *decided;
    return !IsVersionUpdated(first, second);
}

bool Version::IsLess(const std::shared_ptr<Version>& first, const std::shared_ptr<Version>& second) {
    return IsLess(first.get(), second.get());
}

bool Version::IsLessOrEqual(const std::shared_ptr<Version>& first, const std::shared_ptr<Version>& second) {
    return IsLessOrEqual(first.get(), second.get());
}

bool Version::IsGreater(const std::shared_ptr<Version>& first, const std::shared_ptr<Version>& second) {
    return IsGreater(first.get(), second.get());
}

bool Version::IsGreaterOrEqual(const std::shared_ptr<Version>& first,
                               const std::shared_ptr<Version>& second) {
    return IsGreaterOrEqual(first.get(), second.get());
}

bool Version::IsVersionsEqual(const std::shared_ptr<Version>& first,
                              const std::shared_ptr<Version>& svPublished) {
    // Must come before the comparisons, which would take a null pointer for an empty version and
    // so make it equal to an empty object.
    if (first == nullptr || svPublished == nullptr) return first == nullptr && svPublished == nullptr;
    // Both directions are needed. "1.2" equals "1.2.5", as neither walk finds a difference, but
    // "1.0" does not equal "x", since it counts as greater.
    return !IsGreater(first.get(), svPublished.get()) && !IsGreater(svPublished.get(), first.get());
}

bool Version::IsVersionsEqual(const std::optional<std::string>& first,
                              const std::optional<std::string>& published) {
    const Version mine(first);
    const Version theirs(published);
    return !IsGreater(&mine, &theirs) && !IsGreater(&theirs, &mine);
}
