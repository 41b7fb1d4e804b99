/*
 * Sends log lines along two routes. The *Objc functions only post a notification carrying the text
 * and a level number, while the plain functions hand a line straight to the log framework. Install
 * ties the second route to the application's Logger: it sets an output whose Write picks the plain
 * function by level, and whose AddLoger adds the rolling file output those lines end up in.
 */
#include "native/LoggerObjc.h"

#include <memory>

#include "native/BaseLogFileManager.h"
#include "platform/log/LogFramework.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/store/Places.h"

namespace {

using platform::log::Flag;
using platform::log::Framework;

class RollingFileOutput final : public LogOutput {
  public:
    void AddLoger() override { LoggerObjc::AddLoger(); }
    void Write(LogLevels level, const std::string& prepared) override {
        switch (level) {
            // Fatal goes out under the same framework flag as Error, so past this point only the
            // prepared text can tell the two apart.
            case LogLevels::Fatal:
                LoggerObjc::Fatal(prepared);
                break;
            case LogLevels::Error:
                LoggerObjc::Error(prepared);
                break;
            case LogLevels::Warn:
                LoggerObjc::Warn(prepared);
                break;
            case LogLevels::Info:
                LoggerObjc::Info(prepared);
                break;
            case LogLevels::Debug:
                LoggerObjc::Debug(prepared);
                break;
            case LogLevels::Trace:
                LoggerObjc::Trace(prepared);
                break;
        }
    }
};

}  // namespace

void LoggerObjc::Install() {
    // Created on the first call and never deleted, so it stays valid during static destruction; a
    // second Install hands over the same object.
    static auto* output = new RollingFileOutput();  // lines may come from any thread, to the very end
    Logger::SetOutput(output);
}

void LoggerObjc::AddLoger() {
    const std::string folder = platform::store::LibraryFolder() + "/Corvane/Corvane Updater/log";
    platform::log::RollingSettings settings;
    // 3145728 is 3 * 1024 * 1024, and the 86400 seconds below are one day.
    settings.maximumFileSize = 3145728;
    settings.rollingFrequency = std::chrono::seconds(86400);
    settings.maximumNumberOfLogFiles = 3;
    Framework::AddFileOutput(std::make_shared<BaseLogFileManager>(folder), settings);
}

// Fatal and error lines are written before the call returns; the others follow on the writer thread.
void LoggerObjc::Fatal(const std::string& text) { Framework::Log(Flag::Error, text, true); }
void LoggerObjc::Error(const std::string& text) { Framework::Log(Flag::Error, text, true); }
void LoggerObjc::Warn(const std::string& text) { Framework::Log(Flag::Warning, text, false); }
void LoggerObjc::Info(const std::string& text) { Framework::Log(Flag::Info, text, false); }
void LoggerObjc::Debug(const std::string& text) { Framework::Log(Flag::Debug, text, false); }
void LoggerObjc::Trace(const std::string& text) { Framework::Log(Flag::Verbose, text, false); }

// The numbers run from 0 for fatal to 5 for trace, so a smaller number is the more severe line.
void LoggerObjc::FatalObjc(const std::string& text) { LogMessage(text, 0); }
void LoggerObjc::ErrorObjc(const std::string& text) { LogMessage(text, 1); }
void LoggerObjc::WarnObjc(const std::string& text) { LogMessage(text, 2); }
void LoggerObjc::InfoObjc(const std::string& text) { LogMessage(text, 3); }
void LoggerObjc::DebugObjc(const std::string& text) { LogMessage(text, 4); }
void LoggerObjc::TraceObjc(const std::string& text) { LogMessage(text, 5); }

// Both values travel as strings: a warning "x" is posted as message "x" and logLevel "2", so an
// observer has to turn the level back into a number.
void LoggerObjc::LogMessage(const std::string& text, int level) {
    platform::NotificationCenter::Default().Post("LogMessageNotification",
                                                 {{"message", text}, {"logLevel", std::to_string(level)}});
}
