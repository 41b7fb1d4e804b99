#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Enumerations.h"
#include "model/RecordFields.h"
#include "model/WordData.h"

// One PS-key rule of an ADK: which key, how it is applied, which word and mask, which alternative
// group, and for whole-key writes and HID commands the data as blank-separated hexadecimal numbers.
class Configuration final : public platform::record::Record<Configuration> {
  public:
    std::int64_t PSKey = 0;
    std::int64_t Method = 0;
    std::int64_t WordShift = 0;
    std::shared_ptr<WordData> WordValue;
    std::int64_t GroupIndex = 0;
    std::optional<std::string> PSKeyDataString;

    static const platform::record::FieldTable<Configuration>& Fields();

    Configuration() = default;
    static std::shared_ptr<Configuration> initWithPSKey(std::int64_t psKey, ConfigurationMethod method,
                                                        std::int64_t wordShift,
                                                        std::shared_ptr<WordData> wordValue,
                                                        std::optional<std::string> psKeyDataString,
                                                        std::int64_t groupIndex);

    // Unknown for a `Method` outside the enumeration, so such a rule is applied by no method.
    ConfigurationMethod MethodValue() const;
    void SetMethodValue(ConfigurationMethod method) { Method = method.rawValue(); }

    // The data as 16-bit words or as bytes; absent for an absent or empty text and for any piece that
    // is longer than a word (byte) or is no hexadecimal number.
    std::optional<std::vector<std::uint16_t>> PSKeyData() const;
    std::optional<std::vector<std::uint8_t>> PSKeyDataBytes() const;
};
