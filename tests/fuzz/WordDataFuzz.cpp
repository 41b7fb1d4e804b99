// Fuzzes the PS-key word and mask arithmetic: the first byte chooses the base, the rest is a word
// text and a mask text separated by a zero byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/WordData.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool IsDigitOf(char c, bool binary) {
    if (binary) return c == '0' || c == '1';
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool binary = (data[0] & 1) != 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t split = rest.find('\0');
    const std::string word = rest.substr(0, split);
    const std::string maskText = split == std::string::npos ? std::string() : rest.substr(split + 1);

    auto mask = WordData::initWithWord(maskText, binary);
    const bool matches = WordData::CheckMask(word, mask);
    const std::int64_t applied = WordData::ApplyMaskInt(word, mask);
    (void)mask->ToInt();
    Check(applied >= -1);

    // Once stripped, the mask keeps no blank, and a second pass gives the same answers.
    if (auto stripped = mask->Word.Get()) Check(stripped->find(' ') == std::string::npos || word.empty());
    if (!word.empty()) {
        Check(WordData::CheckMask(word, mask) == matches);
        Check(WordData::ApplyMaskInt(word, mask) == applied);
    }

    // A plain word of its base matches itself as a mask and reads as its own value.
    bool plain = !word.empty() && word.size() <= 15;
    for (char c : word)
        plain = plain && IsDigitOf(c, binary);
    if (plain) {
        auto self = WordData::initWithWord(word, binary);
        Check(WordData::CheckMask(word, self));
        Check(WordData::ApplyMaskInt(word, self) == self->ToInt());
        Check(WordData::ApplyMaskInt(std::string(word.size(), binary ? '0' : '0'), self) == self->ToInt());
    }

    // Numbers round-trip through their text form.
    std::int64_t number = 0;
    std::memcpy(&number, data, std::min(size, sizeof number));
    auto fromNumber = WordData::initWithNumber(number, binary);
    if (number >= 0) Check(fromNumber->ToInt() == number);
    (void)WordData::CheckMask(number, mask);
    (void)WordData::ApplyMaskInt(number, mask);
    return 0;
}
