#pragma once

#include <chrono>
#include <cstddef>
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
// The writer and its outputs belong to the process that added them: in a child made by fork(), which
// has no writer, lines are dropped and nothing waits.
// A writer that cannot write (a file system that does not answer) costs lines, never a wait without
// end: once kLongestQueue lines wait for it, a line waits kLongestWait at most (on the program's clock)
// for the writer to take one, and while it has taken none since, later lines are dropped at once. The
// file says how many were dropped ("N lines dropped: the log's writer could not write") right after the
// last line written before them.
class Framework {
  public:
    // How long a wait for the writer lasts at most: a file system that does not answer holds nothing
    // else up.
    static constexpr std::chrono::milliseconds kLongestWait{2000};
    // How many messages (lines, and the waits of Flush and End) wait for the writer at most.
    static constexpr std::size_t kLongestQueue = 8191;

    static void AddFileOutput(std::shared_ptr<LogFileManager> manager, RollingSettings settings);
    static bool HasOutput();
    // Hands a line to the writer, or drops it (above); `synchronous` waits until it is written
    // (kLongestWait at most).
    static void Log(Flag flag, std::string_view text, bool synchronous);
    // Waits until every line handed over before the call is written, `longest` at most; whether it was.
    static bool Flush(std::chrono::milliseconds longest = kLongestWait);
    // The file being written now (empty without an output).
    static std::string CurrentLogFilePath();
    static void RemoveAllOutputs();
    // The program's end: removes the outputs, writes out every line handed over before that and ends
    // the writer thread. Lines that come later, also from threads that still log, and lines still
    // waiting for a place in the queue, are dropped. False when the writer did not write the lines out
    // within `longest` (real time), a full queue included: its thread is then left running.
    static bool End(std::chrono::milliseconds longest = kLongestWait);
    // How many lines were dropped since the program started, whatever the reason: no output, a writer
    // that could not write, the end.
    static std::uint64_t DroppedLines();
};

}  // namespace platform::log
