/*
 * Describes one PS-key rule as a record and converts between its stored form and typed values. The
 * record keeps the method as a plain integer and the data as text; MethodValue, PSKeyData and
 * PSKeyDataBytes derive their results on the spot, so a changed field shows in the next call.
 */
#include "model/Configuration.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

const FieldTable<Configuration>& Configuration::Fields() {
    static const platform::NoDestructor<FieldTable<Configuration>> table{
        F("PSKey", &Configuration::PSKey),           F("Method", &Configuration::Method),
        F("WordShift", &Configuration::WordShift),   F("WordValue", &Configuration::WordValue),
        F("GroupIndex", &Configuration::GroupIndex), F("PSKeyDataString", &Configuration::PSKeyDataString),
    };
    return *table;
}

// Instantiates the record base for this type here, where RecordFieldsJson.h is included.
template class platform::record::Record<Configuration>;

std::shared_ptr<Configuration> Configuration::initWithPSKey(std::int64_t psKey, ConfigurationMethod method,
                                                            std::int64_t wordShift,
                                                            std::shared_ptr<WordData> wordValue,
                                                            std::optional<std::string> psKeyDataString,
                                                            std::int64_t groupIndex) {
    auto rule = std::make_shared<Configuration>();
    rule->PSKey = psKey;
    rule->SetMethodValue(method);
    rule->WordShift = wordShift;
    rule->WordValue = std::move(wordValue);
    rule->PSKeyDataString = std::move(psKeyDataString);
    rule->GroupIndex = groupIndex;
    return rule;
}

ConfigurationMethod Configuration::MethodValue() const {
    return RecordViews::Enumeration(Method, ConfigurationMethod(ConfigurationMethod::Unknown));
}

std::optional<std::vector<std::uint16_t>> Configuration::PSKeyData() const {
    // An absent text must not be dereferenced, and an empty one yields no value instead of an
    // empty list.
    if (GlobalDefinitions::IsNullOrEmpty(PSKeyDataString)) return std::nullopt;
    return String::ToUInt16Array(*PSKeyDataString);
}

// Reads the same text in narrower units: the piece "0102" fits a word (258) but is too long for a
// byte, so PSKeyData can succeed where this returns nothing.
std::optional<std::vector<std::uint8_t>> Configuration::PSKeyDataBytes() const {
    if (GlobalDefinitions::IsNullOrEmpty(PSKeyDataString)) return std::nullopt;
    return String::ToUInt8Array(*PSKeyDataString);
}
