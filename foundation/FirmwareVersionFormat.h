#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Version.h"
#include "platform/record/Record.h"

// A rule of the service's application settings that finds the version in the free text a headset
// reports ("FW VER1_2_3 build 45"). Texts match regardless of case.
class FirmwareVersionFormat : public platform::record::Record<FirmwareVersionFormat> {
  public:
    // What stands right before the version; empty: the text must start with the version.
    std::optional<std::string> BeforeVersionString;
    // What the headset writes between components; each one becomes ".".
    std::optional<std::string> Separator;
    // What follows the version; the version ends where it begins.
    std::optional<std::string> AfterVersionString;
    // What the reported text must contain for the rule to apply.
    std::optional<std::string> ContainsString;
    // Where one "." goes into a version that has none; 0 or less: nowhere.
    std::int64_t SeparatorInsertIndex = 0;

    static const platform::record::FieldTable<FirmwareVersionFormat>& Fields();

    FirmwareVersionFormat() = default;
    static std::shared_ptr<FirmwareVersionFormat> initBeforeVersionString(
        std::optional<std::string> beforeVersionString, std::optional<std::string> separator,
        std::optional<std::string> afterVersionString, std::optional<std::string> containsString,
        std::int64_t separatorInsertIndex);

    // The version the rule finds in `text` (lower-cased), or none. The rule itself is not changed.
    static std::shared_ptr<Version> GetVersion(const std::optional<std::string>& text,
                                               const std::shared_ptr<FirmwareVersionFormat>& format);
    // The version of the first rule that finds one.
    static std::shared_ptr<Version> GetVersion(
        const std::optional<std::string>& text,
        const std::vector<std::shared_ptr<FirmwareVersionFormat>>& formats);

    // "ver - _ - _ - _ - 1": the four texts ("_" when empty), then the index.
    std::string ToString() const;
};
