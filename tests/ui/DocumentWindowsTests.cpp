/*
 * Checks the splash screen and the help and about windows, on a clock that the tests move by hand.
 * The fixture creates the application folders and fixes the language before each test, and
 * afterwards takes back the splash instance and the language, which are shared by the whole
 * process. A document test first chooses the language or puts something at the document's path,
 * then creates the controller and calls window(), and only then looks at the text view and at the
 * file on disk. That order matters: the document's text is expected in the view as soon as
 * window() has returned.
 */
#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>

#include <filesystem>
#include <fstream>

#include "foundation/GlobalDefinitions.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/store/Localization.h"
#include "platform/store/Places.h"
#include "tests/support/TestEnvironment.h"
#include "ui/dialogs/AboutViewController.h"
#include "ui/dialogs/HelpViewController.h"
#include "ui/dialogs/SplashScreen.h"

using namespace std::chrono_literals;

namespace {

class DocumentWindowsTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        GlobalDefinitions::CreateApplicationFolders();
        platform::store::SetPreferredLanguagesForTesting(std::vector<std::string>{"en_GB"});
    }
    // Both values are set through static calls, so without this a splash or a language chosen by
    // one test would carry over into the next one in the same process.
    void TearDown() override {
        SplashScreen::SetInstance(nullptr);
        platform::store::SetPreferredLanguagesForTesting(std::nullopt);
        CorvaneTest::TearDown();
    }
    // The stream is a temporary, closed at the end of the statement, so the text is on disk when
    // this returns. Text already in the file is replaced.
    static void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    // A file that cannot be opened reads as an empty string, not as an error.
    static std::string ReadFile(const std::string& path) {
        std::ifstream file(path);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // Reads the document from the source tree, which gives the tests a reference that the windows
    // under test do not write to.
    static std::string BundleText(const std::string& name) {
        return ReadFile(std::string(CORVANE_SOURCE_DIR) + "/resources/documents/" + name);
    }
};

TEST_F(DocumentWindowsTest, SplashStaysOnTopForFiveSecondsThenClosesAndClearsItsInstance) {
    SplashScreen::SetInstance(SplashScreen::Create());
    // Held here because the splash is still asked about its window and its timer after the
    // instance has been cleared.
    auto splash = SplashScreen::Instance();
    splash->ShowSplashScreen();
    EXPECT_TRUE(splash->IsWindowVisible());
    EXPECT_TRUE(splash->window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    // This stops 100 ms short of the five seconds. The main loop's pending work is run after the
    // step, so a timer due too early would close the splash here.
    Clock().Advance(4900ms);
    platform::RunLoop::Main().RunPending();
    EXPECT_TRUE(splash->IsWindowVisible());
    EXPECT_EQ(SplashScreen::Instance(), splash);

    // 4900 ms + 100 ms = 5000 ms: the close is due exactly now, not only after the fifth second
    // has passed.
    Clock().Advance(100ms);
    platform::RunLoop::Main().RunPending();
    EXPECT_FALSE(splash->IsWindowVisible());
    EXPECT_EQ(SplashScreen::Instance(), nullptr);
    EXPECT_FALSE(splash->IsCloseTimerArmed());
}

TEST_F(DocumentWindowsTest, HelpAndAboutCopyTheBundleDocumentOfTheLanguageAndShowItAtThirteenPoints) {
    struct Case {
        std::vector<std::string> languages;
        bool help;
        std::string document;
        std::string path;
        const char16_t* phrase;
    };
    // Each case has a path of its own, so no case finds a copy that an earlier one left behind.
    const Case cases[] = {
        {{"en_GB"},
         true,
         "Troubleshooting.rtf",
         GlobalDefinitions::TroubleshootingFilePath(),
         u"The headset does not appear"},
        {{"en_GB"}, false, "Readme.rtf", GlobalDefinitions::ReadmeFilePath(), u"What you need"},
        {{"zh_CN"},
         true,
         "TroubleshootingCN.rtf",
         GlobalDefinitions::TroubleshootingCNFilePath(),
         u"找不到耳机"},
        {{"zh_CN"}, false, "ReadmeCN.rtf", GlobalDefinitions::ReadmeCNFilePath(), u"使用前准备"},
    };
    for (const Case& c : cases) {
        // The language has to be set before the controller is created, as it decides which
        // document is taken.
        platform::store::SetPreferredLanguagesForTesting(c.languages);
        // Were the file there already, the comparison below would not show that this window had
        // copied it.
        ASSERT_FALSE(platform::store::FileExists(c.path)) << c.document;
        // Declared outside the branches so that the controller, and with it the text view,
        // outlives the branch that creates it.
        std::shared_ptr<WindowController> controller;
        QTextEdit* view = nullptr;
        if (c.help) {
            auto help = HelpViewController::Create();
            help->window();
            view = help->textView();
            controller = help;
        } else {
            auto about = AboutViewController::Create();
            about->window();
            view = about->aboutTxtView();
            controller = about;
        }
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(view->document()->toPlainText().contains(QString::fromUtf16(c.phrase))) << c.document;
        EXPECT_EQ(ReadFile(c.path), BundleText(c.document)) << "the bundle's document was copied";
        // The English documents' face is installed, so its runs take 13 points.
        if (c.languages.front() == "en_GB") {
            // The first run of the first block stands for the whole document.
            const QTextBlock first = view->document()->firstBlock();
            EXPECT_EQ(first.begin().fragment().charFormat().fontPointSize(), 13.0) << c.document;
        }
    }
}

TEST_F(DocumentWindowsTest, ADocumentAlreadyInTheDocFolderIsShownAndNeverReplaced) {
    // The text differs from the bundle's, so a replacement would show both in the view and in the
    // file.
    const std::string local = "{\\rtf1 The service's own troubleshooting text.}";
    WriteFile(GlobalDefinitions::TroubleshootingFilePath(), local);
    auto help = HelpViewController::Create();
    help->window();
    EXPECT_EQ(help->textView()->document()->toPlainText(), "The service's own troubleshooting text.");
    EXPECT_EQ(ReadFile(GlobalDefinitions::TroubleshootingFilePath()), local);

    // A document that is no RTF leaves the window's text view as the interface file made it.
    WriteFile(GlobalDefinitions::ReadmeFilePath(), "plain text, no RTF");
    auto about = AboutViewController::Create();
    about->window();
    // Empty means that the file's text was not shown as plain text either, and that the bundle's
    // document did not step in for it.
    EXPECT_TRUE(about->aboutTxtView()->document()->isEmpty());
}

TEST_F(DocumentWindowsTest, APipeOrAFolderInADocumentsPlaceIsNoDocumentAndHoldsUpNoWindow) {
    std::filesystem::create_directory(GlobalDefinitions::ReadmeFilePath());
    // Declared outside the lambda so that the windows are still there when their text views are
    // checked below.
    std::shared_ptr<HelpViewController> help;
    std::shared_ptr<AboutViewController> about;
    // A plain open of a named pipe for reading waits until someone opens it for writing. With no
    // writer, a window that opened it that way would never come back.
    EXPECT_TRUE(testsupport::ReturnsWithoutAWriter({GlobalDefinitions::TroubleshootingFilePath()}, [&] {
        help = HelpViewController::Create();
        help->window();
        about = AboutViewController::Create();
        about->window();
    }));
    EXPECT_TRUE(help->textView()->document()->isEmpty());
    EXPECT_TRUE(about->aboutTxtView()->document()->isEmpty());
    // symlink_status looks at the path itself and follows no link, so a link to a pipe would not
    // pass for the pipe.
    EXPECT_EQ(std::filesystem::symlink_status(GlobalDefinitions::TroubleshootingFilePath()).type(),
              std::filesystem::file_type::fifo)
        << "what is there is never replaced";
    EXPECT_TRUE(std::filesystem::is_directory(GlobalDefinitions::ReadmeFilePath()));
}

}  // namespace
