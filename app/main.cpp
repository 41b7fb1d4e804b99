#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "native/LoggerObjc.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/log/LogFramework.h"

int main() {
    platform::RunLoop::BindMainThread();
    LoggerObjc::Install();
    GlobalDefinitions::CreateApplicationFolders();

    Logger::setLogLevel(GlobalInfo::SharedInstance().LogLevel());
    Logger::SharedInstance().AddLoger();

    Logger::Info("PROGRAM ACTION: Start Corvane Updater");
    Logger::Info("Log folder: " + GlobalDefinitions::LogFolderPath());
    platform::log::Framework::Flush();
    return 0;
}
