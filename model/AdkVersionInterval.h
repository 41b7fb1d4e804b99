#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/VersionInterval.h"
#include "model/RecordFields.h"

class Adk;
class CoreConfiguration;

// Ties one ADK to one core configuration for the firmware versions of one interval.
class AdkVersionInterval final : public platform::record::Record<AdkVersionInterval> {
  public:
    std::int64_t AdkVersionIntervalId = 0;
    std::optional<std::string> VersionIntervalString;
    std::int64_t CoreConfigurationId = 0;
    CoreConfiguration* CoreConfigurationData = nullptr;  // linked
    std::int64_t AdkId = 0;
    Adk* ADKData = nullptr;  // linked

    static const platform::record::FieldTable<AdkVersionInterval>& Fields();

    // Absent for an absent or empty text; a new interval on every read (all bounds absent when the text
    // is no JSON object).
    std::shared_ptr<VersionInterval> Interval() const;
    // Absent stores the empty text.
    void SetInterval(const std::shared_ptr<VersionInterval>& interval);
};
