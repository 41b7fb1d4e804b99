/*
 * Creates log file names from the current time and reads the start time back out of them.
 * logDateFormat() and the pattern in LogFileName() describe the same layout, so a change to one
 * needs the same change in the other.
 */
#include "native/BaseLogFileManager.h"

#include <cstdio>
#include <ctime>
#include <regex>

#include "platform/NoDestructor.h"

namespace {

// Groups 1 to 5 are year, month, day, hour and minute; group 6 is the optional repeat number,
// which StartOf() ignores.
const std::regex& LogFileName() {
    static const platform::NoDestructor<std::regex> pattern(
        R"(^Corvane (\d{4})-(\d{2})-(\d{2}) (\d{2})-(\d{2})( \d+)?\.log$)");
    return *pattern;
}

}  // namespace

BaseLogFileManager::BaseLogFileManager(std::string folder) : folder_(std::move(folder)) {}

std::string BaseLogFileManager::logDateFormat(platform::WallTime time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm gmt{};
    gmtime_r(&seconds, &gmt);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H-%M", &gmt);
    return text;
}

std::string BaseLogFileManager::NewLogFileName() const {
    return "Corvane " + logDateFormat(platform::WallNow()) + ".log";
}

bool BaseLogFileManager::IsLogFile(const std::string& fileName) const {
    return std::regex_match(fileName, LogFileName());
}

std::optional<platform::WallTime> BaseLogFileManager::StartOf(const std::string& fileName) const {
    std::smatch match;
    if (!std::regex_match(fileName, match, LogFileName())) return std::nullopt;
    std::tm gmt{};
    // Years count from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    gmt.tm_year = std::stoi(match[1]) - 1900;
    gmt.tm_mon = std::stoi(match[2]) - 1;
    gmt.tm_mday = std::stoi(match[3]);
    gmt.tm_hour = std::stoi(match[4]);
    gmt.tm_min = std::stoi(match[5]);
    // timegm reads the fields as GMT, matching gmtime_r above; mktime would shift the result by
    // the local zone.
    return std::chrono::system_clock::from_time_t(timegm(&gmt));
}
