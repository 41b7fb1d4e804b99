#pragma once

#include <optional>
#include <string>

#include "platform/log/LogFramework.h"

// Names the application's log files "Corvane yyyy-MM-dd HH-mm.log" after the GMT minute they start in.
class BaseLogFileManager final : public platform::log::LogFileManager {
  public:
    explicit BaseLogFileManager(std::string folder);

    std::string LogsDirectory() const override { return folder_; }
    std::string NewLogFileName() const override;
    // Only names of that form count, with the number the framework adds when a minute repeats.
    bool IsLogFile(const std::string& fileName) const override;
    std::optional<platform::WallTime> StartOf(const std::string& fileName) const override;

    static std::string logDateFormat(platform::WallTime time);

  private:
    std::string folder_;
};
