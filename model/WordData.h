#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/RecordFields.h"

// One 16-bit PS-key word, or a mask for one, as text: 16 binary digits (IsBitValue) or 4 hexadecimal
// digits. In a mask "x" (either case) stands for any digit, ";" separates alternatives and blanks are
// ignored; the mask operations strip the blanks from `Word` the first time they meet them.
class WordData final : public platform::record::Record<WordData> {
  public:
    GuardedText Word;
    bool IsBitValue = false;

    static const platform::record::FieldTable<WordData>& Fields();

    WordData() = default;
    static std::shared_ptr<WordData> initWithWord(std::optional<std::string> word, bool isBitValue);
    // The number's text form: binary padded to 16 digits, or lowercase hexadecimal padded to 4; a
    // number that needs more digits keeps them all.
    static std::shared_ptr<WordData> initWithNumber(std::int64_t number, bool isBitValue);

    // -1 for an absent or empty word; otherwise the word read as a number of its base, as ApplyMaskInt
    // reads (up to the first character that is no digit); -1 when that does not fit 64 bits.
    std::int64_t ToInt() const;

    // Whether a word satisfies a mask: some alternative equals the word's leading digits, ignoring
    // case, x matching any digit.
    static bool CheckMask(const std::optional<std::string>& currentByteStr,
                          const std::shared_ptr<WordData>& mask);
    static bool CheckMask(std::int64_t currentByte, const std::shared_ptr<WordData>& maskData);

    // The word after every alternative of the mask is laid over it (digits other than x replace the
    // word's), read as a number of the mask's base. -1 when the text read does not fit 64 bits.
    static std::int64_t ApplyMaskInt(const std::optional<std::string>& currentByte,
                                     const std::shared_ptr<WordData>& mask);
    static std::int64_t ApplyMaskInt(std::int64_t currentByte, const std::shared_ptr<WordData>& maskData);

    // The text form of a number in a mask's base.
    static std::string TextForm(std::int64_t number, bool isBitValue);
};
