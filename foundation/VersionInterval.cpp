/*
 * Builds version ranges and tests whether a version lies in one of them. The factories that take
 * texts wrap each in a Version and hand over to those that take objects. The membership tests rest
 * on Contains, which puts both bounds to the comparisons of Version and does not read VersionData.
 * They differ in how they treat a null version or interval, and each logs its result inside a
 * trace scope.
 */
#include "foundation/VersionInterval.h"

#include "foundation/Logger.h"
#include "platform/NoDestructor.h"
#include "platform/record/RecordJson.h"

namespace {

void LogResult(const char* prefix, bool result) {
    // The level is asked first so that no text is put together when debug lines are off.
    if (Logger::IsEnabled(LogLevels::Debug))
        Logger::Debug(std::string(prefix) + (result ? "return true" : "return false"));
}

}  // namespace

const platform::record::FieldTable<VersionInterval>& VersionInterval::Fields() {
    using platform::record::F;
    static const platform::NoDestructor<platform::record::FieldTable<VersionInterval>> table(
        F("VersionData", &VersionInterval::VersionData), F("MinInterval", &VersionInterval::MinInterval),
        F("MaxInterval", &VersionInterval::MaxInterval));
    return *table;
}

template class platform::record::Record<VersionInterval>;

std::shared_ptr<VersionInterval> VersionInterval::initWithMinInterval(
    const std::optional<std::string>& minInterval, const std::optional<std::string>& maxInterval) {
    return initWithMinIntervalVersion(Version::initWithVersion(minInterval),
                                      Version::initWithVersion(maxInterval));
}

// The interval shares the given Version objects instead of copying them, and a null bound stays
// null. VersionData is left null.
std::shared_ptr<VersionInterval> VersionInterval::initWithMinIntervalVersion(
    std::shared_ptr<Version> minIntervalVersion, std::shared_ptr<Version> maxIntervalVersion) {
    auto interval = std::make_shared<VersionInterval>();
    interval->MinInterval = std::move(minIntervalVersion);
    interval->MaxInterval = std::move(maxIntervalVersion);
    return interval;
}

std::shared_ptr<VersionInterval> VersionInterval::initWithVersion(
    const std::optional<std::string>& version, const std::optional<std::string>& minInterval,
    const std::optional<std::string>& maxInterval) {
    return initWithVersion(Version::initWithVersion(version), Version::initWithVersion(minInterval),
                           Version::initWithVersion(maxInterval));
}

std::shared_ptr<VersionInterval> VersionInterval::initWithVersion(
    std::shared_ptr<Version> version, std::shared_ptr<Version> minIntervalVersion,
    std::shared_ptr<Version> maxIntervalVersion) {
    auto interval = std::make_shared<VersionInterval>();
    interval->VersionData = std::move(version);
    interval->MinInterval = std::move(minIntervalVersion);
    interval->MaxInterval = std::move(maxIntervalVersion);
    return interval;
}

// A null version is allowed and compares as an empty one. Bounds match by shared components: with
// "1.0" to "2.0", the version "2.0.3" is inside, because its comparison with "2.0" ends after two
// equal pairs. A wildcard version fails at a plain bound.
bool VersionInterval::Contains(const std::shared_ptr<Version>& version) const {
    // The upper bound is looked at only once the lower one has passed.
    if (!Version::IsGreaterOrEqual(version, MinInterval)) return false;
    return Version::IsLessOrEqual(version, MaxInterval);
}

bool VersionInterval::IsVersionInInterval(const std::shared_ptr<Version>& version,
                                          const std::shared_ptr<VersionInterval>& interval) {
    TraceScope trace("Version", "IsVersionInInterval");
    // Only the interval is checked for null. A null version goes through, and lies inside when the
    // lower bound is empty or "x".
    const bool result = interval != nullptr && interval->Contains(version);
    LogResult("Version IsVersionInInterval(): ", result);
    return result;
}

bool VersionInterval::IsVersionInInterval(const std::shared_ptr<Version>& version) const {
    TraceScope trace("Version", "IsVersionInInterval");
    // Unlike the static form, this one turns a null version down before the bounds are asked.
    const bool result = version != nullptr && Contains(version);
    LogResult("Version IsVersionInInterval(): ", result);
    return result;
}

bool VersionInterval::IsVersionInIntervals(const std::shared_ptr<Version>& version,
                                           const std::vector<std::shared_ptr<VersionInterval>>& intervals) {
    TraceScope trace("Version Interval", "IsVersionInIntervals");
    bool result = false;
    for (const auto& interval : intervals) {
        // Null entries are skipped, and the first interval that fits ends the search. An empty
        // list gives false, while a null version is tested as an empty one.
        if (interval != nullptr && interval->Contains(version)) {
            result = true;
            break;
        }
    }
    LogResult("Version Interval IsVersionInIntervals(): ", result);
    return result;
}

bool VersionInterval::IsVersionInIntervals(
    const std::shared_ptr<Version>& version,
    const std::optional<std::vector<std::shared_ptr<VersionInterval>>>& intervals) {
    // Handled apart because there is no list to pass on. It writes the trace and result line
    // itself, while a present list gets them from the other overload, so each call is traced once.
    if (!intervals) {
        TraceScope trace("Version Interval", "IsVersionInIntervals");
        LogResult("Version Interval IsVersionInIntervals(): ", false);
        return false;
    }
    return IsVersionInIntervals(version, *intervals);
}

std::string VersionInterval::ToString() const {
    auto bound = [](const std::shared_ptr<Version>& version) {
        // The emptiness test also guards the dereference, covering a null object and an absent
        // text. A wildcard bound shows as its own text, as in "1.0 - x".
        return Version::IsNullOrEmpty(version) ? std::string("_") : *version->StringVersion;
    };
    return bound(MinInterval) + " - " + bound(MaxInterval);
}
