#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Version.h"
#include "platform/record/Record.h"

// A closed range of versions. "x" makes a bound open; a bound with an empty text is open below but
// admits only empty versions above. An absent bound object counts as a bound with an empty text.
class VersionInterval : public platform::record::Record<VersionInterval> {
  public:
    std::shared_ptr<Version> VersionData;
    std::shared_ptr<Version> MinInterval;
    std::shared_ptr<Version> MaxInterval;

    static const platform::record::FieldTable<VersionInterval>& Fields();

    VersionInterval() = default;

    // Each bound is a new `Version` of its text, present also when the text is absent.
    static std::shared_ptr<VersionInterval> initWithMinInterval(
        const std::optional<std::string>& minInterval, const std::optional<std::string>& maxInterval);
    static std::shared_ptr<VersionInterval> initWithMinIntervalVersion(
        std::shared_ptr<Version> minIntervalVersion, std::shared_ptr<Version> maxIntervalVersion);
    static std::shared_ptr<VersionInterval> initWithVersion(const std::optional<std::string>& version,
                                                            const std::optional<std::string>& minInterval,
                                                            const std::optional<std::string>& maxInterval);
    static std::shared_ptr<VersionInterval> initWithVersion(std::shared_ptr<Version> version,
                                                            std::shared_ptr<Version> minIntervalVersion,
                                                            std::shared_ptr<Version> maxIntervalVersion);

    // An absent version is tested as an empty one; an absent interval contains nothing.
    static bool IsVersionInInterval(const std::shared_ptr<Version>& version,
                                    const std::shared_ptr<VersionInterval>& interval);
    // An absent version is in no interval.
    bool IsVersionInInterval(const std::shared_ptr<Version>& version) const;
    // Whether the version lies in at least one interval of the list.
    static bool IsVersionInIntervals(const std::shared_ptr<Version>& version,
                                     const std::vector<std::shared_ptr<VersionInterval>>& intervals);
    static bool IsVersionInIntervals(
        const std::shared_ptr<Version>& version,
        const std::optional<std::vector<std::shared_ptr<VersionInterval>>>& intervals);

    // "1.0 - 2.0"; an empty bound reads "_".
    std::string ToString() const;

  private:
    bool Contains(const std::shared_ptr<Version>& version) const;
};
