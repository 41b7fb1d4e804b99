#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/Clock.h"

namespace platform::log {

// Names the files of a rolling file output and recognises them among other files of its folder.
class LogFileManager {
  public:
    virtual ~LogFileManager() = default;
    virtual std::string LogsDirectory() const = 0;
    // The base name of a new file; the output makes it unique when a file of that name exists.
    virtual std::string NewLogFileName() const = 0;
    virtual bool IsLogFile(const std::string& fileName) const = 0;
    // When the file of that name was started, if the name tells.
    virtual std::optional<WallTime> StartOf(const std::string& fileName) const = 0;
};

struct RollingSettings {
    std::uint64_t maximumFileSize = 3 * 1024 * 1024;
    Duration rollingFrequency = std::chrono::hours(24);
    std::size_t maximumNumberOfLogFiles = 3;
};

enum class Flag { Error, Warning, Info, Debug, Verbose };

// The logging framework: lines go to the outputs on a writer thread, in the order they arrive.
// A line in a file reads "yyyy/MM/dd HH:mm:ss:SSS" (local time), two blanks, the text, a line feed.
class Framework {
  public:
    static void AddFileOutput(std::shared_ptr<LogFileManager> manager, RollingSettings settings);
    static bool HasOutput();
    // Hands a line to the writer; `synchronous` waits until it is written.
    static void Log(Flag flag, std::string_view text, bool synchronous);
    // Waits until every line handed over before the call is written.
    static void Flush();
    // The file being written now (empty without an output).
    static std::string CurrentLogFilePath();
    static void RemoveAllOutputs();
    // The program's end: writes out every line handed over, removes the outputs and ends the writer
    // thread. Lines that come later are dropped.
    static void End();
};

}  // namespace platform::log
