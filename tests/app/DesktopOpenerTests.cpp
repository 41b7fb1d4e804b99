/*
 * Checks which addresses OpenWebAddress passes to the desktop, and on which thread. The fixture
 * registers a recording object as Qt's handler for three schemes and then binds the application's
 * opener, so an accepted address ends in a list instead of a real browser.
 */
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QObject>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <future>
#include <vector>

#include "app/PlatformBindings.h"
#include "platform/system/WebAddress.h"
#include "tests/support/TestEnvironment.h"

namespace {

using testsupport::kPatienceMs;

// Stands in for the desktop's browser: what the desktop's handler of a scheme is handed.
class BrowserStandIn final : public QObject {
    Q_OBJECT

  public:
    std::vector<QUrl> opened;
    std::vector<bool> onGuiThread;

  public slots:
    void Open(const QUrl& url) {
        opened.push_back(url);
        onGuiThread.push_back(QThread::currentThread() == thread());
    }
};

class DesktopOpenerTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        // "file" is handled as well, so a file address let through by mistake would be recorded
        // and fail the test.
        for (const char* scheme : {"https", "http", "file"})
            QDesktopServices::setUrlHandler(scheme, &browser_, "Open");
        BindDesktopOpener();
    }
    void TearDown() override {
        // The opener goes first, so no address can be passed on while the handlers are being
        // removed.
        platform::system::SetUrlOpener(nullptr);
        for (const char* scheme : {"https", "http", "file"})
            QDesktopServices::unsetUrlHandler(scheme);
        CorvaneTest::TearDown();
    }

    BrowserStandIn browser_;
};

TEST_F(DesktopOpenerTest, WebAddressesReachTheDesktopsHandlerOnTheGuiThreadFromAnyThread) {
    EXPECT_TRUE(platform::system::OpenWebAddress("https://example.com/download?v=2&x=1"));

    auto fromWorker = std::async(std::launch::async,
                                 [] { return platform::system::OpenWebAddress("http://example.com/notes"); });
    // The wait keeps this thread's events running. Blocking in get() at once could hold up an open
    // that the worker hands over to this thread.
    QTRY_VERIFY_WITH_TIMEOUT(fromWorker.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                             kPatienceMs);
    EXPECT_TRUE(fromWorker.get());

    ASSERT_EQ(browser_.opened.size(), 2u);
    EXPECT_EQ(browser_.opened[0], QUrl("https://example.com/download?v=2&x=1"));
    EXPECT_EQ(browser_.opened[1], QUrl("http://example.com/notes"));
    EXPECT_EQ(browser_.onGuiThread, (std::vector<bool>{true, true}));
}

TEST_F(DesktopOpenerTest, OtherAddressesNeverReachTheDesktop) {
    for (const char* address : {"file:///etc/passwd", "javascript:alert(1)", "https://exa mple.com", ""})
        EXPECT_FALSE(platform::system::OpenWebAddress(address)) << address;
    EXPECT_TRUE(browser_.opened.empty());
}

}  // namespace

#include "DesktopOpenerTests.moc"
