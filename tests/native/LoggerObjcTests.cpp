#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "foundation/GlobalDefinitions.h"
#include "foundation/Logger.h"
#include "native/BaseLogFileManager.h"
#include "native/LoggerObjc.h"
#include "platform/log/LogFramework.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/store/Places.h"
#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;

namespace {

class LoggerObjcTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        LoggerObjc::Install();
        Logger::setLogLevel(LogLevels::Info);
        Logger::SetIsLogEncrypted(false);
        Logger::SharedInstance().AddLoger();
        LoggerObjc::AddLoger();  // outputs are removed after each test; add this test's own
    }
    void TearDown() override {
        platform::log::Framework::RemoveAllOutputs();
        Logger::SetOutput(nullptr);
        Logger::setLogLevel(LogLevels::Info);
        CorvaneTest::TearDown();
    }
    static std::string LogText() {
        platform::log::Framework::Flush();
        return platform::store::ReadFile(platform::log::Framework::CurrentLogFilePath()).value_or("");
    }
};

TEST_F(LoggerObjcTest, NativeEntryPointsPostTheLevelAsText) {
    std::vector<std::pair<std::string, std::string>> posts;
    auto token = platform::NotificationCenter::Default().AddObserver(
        "LogMessageNotification", [&](const platform::Notification& n) {
            posts.emplace_back(n.Text("message").value_or("?"), n.Text("logLevel").value_or("?"));
        });
    LoggerObjc::DebugObjc("x");
    LoggerObjc::TraceObjc("y");
    LoggerObjc::FatalObjc("z");
    platform::NotificationCenter::Default().RemoveObserver(token);
    EXPECT_EQ(posts, (std::vector<std::pair<std::string, std::string>>{{"x", "4"}, {"y", "5"}, {"z", "0"}}));
    const std::string text = LogText();
    EXPECT_EQ(text.find(" | x"), std::string::npos) << "Debug is filtered at Info";
    EXPECT_NE(text.find(" | z\n"), std::string::npos);
}

TEST_F(LoggerObjcTest, LogFileLinesHaveTheExactFormatInTheLogFolder) {
    Logger::setLogLevel(LogLevels::Trace);
    Logger::Info("PROGRAM ACTION: Update database");
    LoggerObjc::TraceObjc("DFULoader StartDownloadingFunc(): service found");
    const std::string text = LogText();
    const std::string path = platform::log::Framework::CurrentLogFilePath();
    EXPECT_EQ(fs::path(path).parent_path().string(), GlobalDefinitions::LogFolderPath());
    const std::regex expected(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3}   \| PROGRAM ACTION: Update database\n)"
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3}   \| DFULoader StartDownloadingFunc\(\): service found\n)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LoggerObjcTest, EncryptedLinesUseTheDoubleBar) {
    Logger::SetIsLogEncrypted(true);
    Logger::Error("hidden");
    const std::string text = LogText();
    EXPECT_NE(text.find("   || "), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST(BaseLogFileManagerTest, NamesFilesAfterTheGmtMinute) {
    const auto start = std::chrono::system_clock::from_time_t(1456841100);  // 2016-03-01 14:05 GMT
    EXPECT_EQ(BaseLogFileManager::logDateFormat(start), "2016-03-01 14-05");
    BaseLogFileManager manager("/tmp");
    EXPECT_TRUE(manager.IsLogFile("Corvane 2016-03-01 14-05.log"));
    EXPECT_TRUE(manager.IsLogFile("Corvane 2016-03-01 14-05 2.log"));
    EXPECT_FALSE(manager.IsLogFile("console.log"));
    EXPECT_FALSE(manager.IsLogFile("Corvane 2016-03-01 14-05.log.bak"));
    EXPECT_EQ(manager.StartOf("Corvane 2016-03-01 14-05 2.log"), start);
}

}  // namespace
