/*
 * Sends messages through the logger and the LoggerObjc entry points and checks what comes out as
 * notifications and as lines of the log file, plain or enciphered. The level, the encryption flag
 * and the outputs are shared by the whole process, so the fixture sets them anew for each test.
 * One test has bash run the recipe from the read-me on a log file just written. The last one needs
 * no fixture and checks how log files are named and recognised.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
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
        // One test may leave encryption on, and TearDown puts back only the level, so the flag is
        // set here.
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
    // Flushes first, so that lines still on their way are in the file. A missing file reads as
    // empty text, so a check that something is absent needs another beside it that something is
    // present.
    static std::string LogText() {
        platform::log::Framework::Flush();
        return platform::store::ReadFile(platform::log::Framework::CurrentLogFilePath()).value_or("");
    }
};

// The notification goes out whatever the level: "x" is posted as Debug, level 4, while the file,
// kept at Info, leaves it out.
TEST_F(LoggerObjcTest, NativeEntryPointsPostTheLevelAsText) {
    std::vector<std::pair<std::string, std::string>> posts;
    auto token = platform::NotificationCenter::Default().AddObserver(
        "LogMessageNotification", [&](const platform::Notification& n) {
            posts.emplace_back(n.Text("message").value_or("?"), n.Text("logLevel").value_or("?"));
        });
    LoggerObjc::DebugObjc("x");
    LoggerObjc::TraceObjc("y");
    LoggerObjc::FatalObjc("z");
    // The observer writes to a local of this test, so it must be gone before the test ends.
    platform::NotificationCenter::Default().RemoveObserver(token);
    EXPECT_EQ(posts, (std::vector<std::pair<std::string, std::string>>{{"x", "4"}, {"y", "5"}, {"z", "0"}}));
    const std::string text = LogText();
    EXPECT_EQ(text.find(" | x"), std::string::npos) << "Debug is filtered at Info";
    EXPECT_NE(text.find(" | z\n"), std::string::npos);
}

TEST_F(LoggerObjcTest, LogFileLinesHaveTheExactFormatInTheLogFolder) {
    // At the fixture's Info level the Trace line would be missing from the file.
    Logger::setLogLevel(LogLevels::Trace);
    Logger::Info("PROGRAM ACTION: Update database");
    LoggerObjc::TraceObjc("DFULoader StartDownloadingFunc(): service found");
    const std::string text = LogText();
    const std::string path = platform::log::Framework::CurrentLogFilePath();
    EXPECT_EQ(fs::path(path).parent_path().string(), GlobalDefinitions::LogFolderPath());
    const std::regex expected(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3}   \| PROGRAM ACTION: Update database\n)"
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3}   \| DFULoader StartDownloadingFunc\(\): service found\n)");
    // The whole text has to match, so an extra line, a missing one or another order fails too.
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LoggerObjcTest, EncryptedLinesUseTheDoubleBar) {
    Logger::SetIsLogEncrypted(true);
    Logger::Error("hidden");
    const std::string text = LogText();
    // The double bar marks a line as enciphered; plain lines have a single one.
    EXPECT_NE(text.find("   || "), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos);
}

// The read-me's recipe for reading an enciphered log, as the read-me writes it.
std::string ReadMesDecipherRecipe() {
    const std::string readMe = platform::store::ReadFile(CORVANE_SOURCE_DIR "/README.md").value_or("");
    const std::size_t begin = readMe.find("```sh\nexport PHRASE=");
    if (begin == std::string::npos) return {};
    // Skips the six characters of the opening fence and its line break, so the script begins at
    // the export.
    const std::size_t body = begin + 6;
    return readMe.substr(body, readMe.find("```", body) - body);
}

TEST_F(LoggerObjcTest, TheReadMesRecipeReadsALogFileAndStopsAtAWrongPassPhrase) {
    // The space, the ampersand and the angle bracket would each mean something to the shell if the
    // recipe left the phrase unquoted.
    const std::string phrase = "salt & pepper <3";
    GlobalInfo::SharedInstance().SetStringCipherPassPhrase(phrase);
    // Written before encryption is turned on, so the log begins with one plain line, which the
    // recipe must pass on unchanged.
    Logger::Info("a plain line of the start");
    Logger::SetIsLogEncrypted(true);
    const std::string texts[] = {"PROGRAM ACTION: Update database", "", "n\xC3\xA4me | with || bars",
                                 std::string(300, 'x')};
    for (const std::string& text : texts)
        Logger::Info(text);
    const std::string log = LogText();

    std::string script = ReadMesDecipherRecipe();
    const std::string phraseLine = "export PHRASE='the pass phrase'\n";
    const std::string fileLine = "decipher <\"Corvane 2024-12-13 09-30.log\"\n";
    // Both lines must stand in the read-me word for word. They are replaced by the script's
    // arguments, and replace would throw if one were not found.
    ASSERT_NE(script.find(phraseLine), std::string::npos) << script;
    ASSERT_NE(script.find(fileLine), std::string::npos) << script;
    script.replace(script.find(phraseLine), phraseLine.size(), "export PHRASE=\"$1\"\n");
    script.replace(script.find(fileLine), fileLine.size(), "decipher <\"$2\"\n");
    const fs::path folder = Root();
    // The stream is a temporary and closes at the end of this statement, so the script is complete
    // before bash reads it.
    std::ofstream(folder / "recipe.sh") << script;

    // Single quotes pass the phrase and the paths to bash unchanged, as long as none of them holds
    // a single quote itself.
    const auto run = [&](const std::string& given, std::string& out, std::string& errors) {
        const std::string command = "bash '" + (folder / "recipe.sh").string() + "' '" + given + "' '" +
                                    platform::log::Framework::CurrentLogFilePath() + "' >'" +
                                    (folder / "out").string() + "' 2>'" + (folder / "err").string() + "'";
        const int status = std::system(command.c_str());
        out = platform::store::ReadFile((folder / "out").string()).value_or("?");
        errors = platform::store::ReadFile((folder / "err").string()).value_or("?");
        // A shell ended by a signal gives -1, which can't be taken for the exit codes 0 and 1
        // expected below.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string out, errors;
    ASSERT_EQ(run(phrase, out, errors), 0) << errors;
    EXPECT_EQ(errors, "");
    // Each line as the log has it, the enciphered ones with their text and a single bar.
    std::string expected;
    std::size_t at = 0;
    for (const std::string& text : texts) {
        at = log.find("   || ", at);
        ASSERT_NE(at, std::string::npos) << log;
        if (expected.empty()) expected = log.substr(0, log.find('\n') + 1);
        // Takes the time stamp, from after the last line break up to the marker: with the break at
        // 50 and the marker at 74, the 23 characters from 51 on.
        expected += log.substr(log.rfind('\n', at) + 1, at - log.rfind('\n', at) - 1) + "   | " + text + "\n";
        // Moves past the marker just found, so that the next search finds the following line.
        ++at;
    }
    EXPECT_EQ(out, expected);

    // The first of these is the right phrase cut short, so a partial match must fail as well.
    for (const std::string wrong : {"salt & pepper", "qomatel", "another phrase"}) {
        EXPECT_EQ(run(wrong, out, errors), 1) << wrong;
        EXPECT_EQ(out, log.substr(0, log.find('\n') + 1))
            << "only the plain line before the first enciphered one";
        // A wrong phrase now and then deciphers a line to bytes that hold a NUL, which bash warns of before
        // the recipe's own words.
        const auto said = errors.find("not deciphered, the pass phrase is wrong: ");
        EXPECT_TRUE(said == 0 || (said != std::string::npos && errors[said - 1] == '\n')) << errors;
    }
}

TEST(BaseLogFileManagerTest, NamesFilesAfterTheGmtMinute) {
    const auto start = std::chrono::system_clock::from_time_t(1456841100);  // 2016-03-01 14:05 GMT
    EXPECT_EQ(BaseLogFileManager::logDateFormat(start), "2016-03-01 14-05");
    BaseLogFileManager manager("/tmp");
    EXPECT_TRUE(manager.IsLogFile("Corvane 2016-03-01 14-05.log"));
    EXPECT_TRUE(manager.IsLogFile("Corvane 2016-03-01 14-05 2.log"));
    EXPECT_FALSE(manager.IsLogFile("console.log"));
    EXPECT_FALSE(manager.IsLogFile("Corvane 2016-03-01 14-05.log.bak"));
    // The name keeps only the minute, and this start falls on a full one, so it comes back
    // exactly. The number after the time doesn't change it.
    EXPECT_EQ(manager.StartOf("Corvane 2016-03-01 14-05 2.log"), start);
}

}  // namespace
