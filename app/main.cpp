#include "foundation/GlobalDefinitions.h"
#include "foundation/Logger.h"
#include "native/LoggerObjc.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/log/LogFramework.h"
#include "platform/store/UserDefaults.h"

int main() {
    platform::RunLoop::BindMainThread();
    LoggerObjc::Install();
    GlobalDefinitions::CreateApplicationFolders();

    auto& defaults = platform::store::UserDefaults::Standard();
    const auto level = LogLevels::FromRawValue(defaults.Integer("LogLevel").value_or(LogLevels::Info));
    Logger::setLogLevel(level.value_or(LogLevels::Info));
    Logger::SharedInstance().AddLoger();

    Logger::Info("PROGRAM ACTION: Start Corvane Updater");
    Logger::Info("Log folder: " + GlobalDefinitions::LogFolderPath());
    platform::log::Framework::Flush();
    return 0;
}
