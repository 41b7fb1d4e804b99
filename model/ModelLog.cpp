/*
 * Joins a prefix and a text into one line and hands it to the Logger method of the given level;
 * the messages of Scope all pass through here.
 */
#include "model/ModelLog.h"

namespace ModelLog {

void Line(LogLevels level, std::string_view prefix, std::string_view text) {
    if (!Logger::IsEnabled(level)) return;
    std::string line;
    // The 2 is for the ": " between them, so the appends need no further allocation.
    line.reserve(prefix.size() + text.size() + 2);
    line.append(prefix).append(": ").append(text);
    switch (level) {
        case LogLevels::Fatal:
            Logger::Fatal(line);
            break;
        case LogLevels::Error:
            Logger::Error(line);
            break;
        case LogLevels::Warn:
            Logger::Warn(line);
            break;
        case LogLevels::Info:
            Logger::Info(line);
            break;
        case LogLevels::Debug:
            Logger::Debug(line);
            break;
        case LogLevels::Trace:
            Logger::Trace(line);
            break;
    }
}

}  // namespace ModelLog
