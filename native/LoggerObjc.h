#pragma once

#include <string>

#include "foundation/Logger.h"

// The native layer's log front end. Native code posts its lines as "LogMessageNotification" through
// the *Objc entry points, so they pass the application's level filter and encryption; the plain
// entry points write prepared lines into the rolling log files.
class LoggerObjc {
  public:
    // Binds the rolling log files as the application logger's output.
    static void Install();

    static void AddLoger();

    static void Fatal(const std::string& text);
    static void Error(const std::string& text);
    static void Warn(const std::string& text);
    static void Info(const std::string& text);
    static void Debug(const std::string& text);
    static void Trace(const std::string& text);

    static void FatalObjc(const std::string& text);
    static void ErrorObjc(const std::string& text);
    static void WarnObjc(const std::string& text);
    static void InfoObjc(const std::string& text);
    static void DebugObjc(const std::string& text);
    static void TraceObjc(const std::string& text);

    static void LogMessage(const std::string& text, int level);
};
