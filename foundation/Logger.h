#pragma once

#include <string>
#include <string_view>

#include "foundation/Enumerations.h"

namespace platform {
struct Notification;
}

// The writer behind Logger: the native log front end, which owns the rolling log files.
class LogOutput {
  public:
    virtual ~LogOutput() = default;
    virtual void AddLoger() = 0;
    virtual void Write(LogLevels level, const std::string& prepared) = 0;
};

// The one logging front end. A line passes the level filter, gets its marker (" | " plain, " || "
// encrypted), and goes to the output, which adds the time.
class Logger {
  public:
    static Logger& SharedInstance();

    // Observes the native layer's "LogMessageNotification" and sets up the log files.
    void AddLoger();
    void ProcessLogMessageNotification(const platform::Notification& notification);

    static LogLevels LogLevel();
    static void setLogLevel(LogLevels level);
    static bool GetIsLogEncrypted();
    static void SetIsLogEncrypted(bool encrypted);

    static void Fatal(std::string_view message);
    static void Error(std::string_view message);
    static void Warn(std::string_view message);
    static void Info(std::string_view message);
    static void Debug(std::string_view message);
    static void Trace(std::string_view message);

    static std::string PrepareMessage(std::string_view message);
    // Whether a line of `level` would be written now; lets callers skip building its text.
    static bool IsEnabled(LogLevels level);

    // Binds the writer; the application does this once before AddLoger.
    static void SetOutput(LogOutput* output);

  private:
    Logger() = default;
    static void Write(LogLevels level, std::string_view message);
};

// Logs "<Class> <Method>(): Entering.." now and "<Class> <Method>(): Exiting." when it goes out of scope.
class TraceScope {
  public:
    TraceScope(std::string_view className, std::string_view method);
    ~TraceScope();
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

  private:
    std::string_view className_;
    std::string_view method_;
};
