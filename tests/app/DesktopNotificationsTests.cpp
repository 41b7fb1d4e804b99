/*
 * Checks DesktopNotifications against a private dbus-daemon, so no desktop session is needed or
 * disturbed. The fixture starts the daemon, reads its address, and lets the test join it under two
 * connection names, "service" for the fake notification service and "client" for the class under
 * test, so that calls and signals cross a real bus. The fake's slots run in the test's own thread,
 * which is why banners are presented from a second thread while this one serves events. The cases
 * cover a bus with the service, a bus without it and no bus at all; the last two must hand the
 * banner to the fallback.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/DesktopNotifications.h"
#include "platform/dispatch/RunLoop.h"
#include "tests/support/TestEnvironment.h"

namespace {

using testsupport::kPatience;
using testsupport::kPatienceMs;

// A notification service on a private bus, as a desktop runs one.
class FakeNotificationService final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

  public:
    struct Shown {
        QString appName;
        QString summary;
        QString body;
        QVariantMap hints;
    };
    std::vector<Shown> shown;

  public slots:
    // Naming "body-markup" tells a client that the body is read as markup, which is why the first
    // test expects an escaped body.
    QStringList GetCapabilities() { return {"body", "body-markup", "actions"}; }
    // Qt finds the slot by its name and argument types, so the unused parameters must stay for the
    // call to match.
    uint Notify(const QString& appName, uint /*replacesId*/, const QString& /*appIcon*/,
                const QString& summary, const QString& body, const QStringList& /*actions*/,
                const QVariantMap& hints, int /*timeout*/) {
        shown.push_back({appName, summary, body, hints});
        // The size is taken after the push, so the first banner gets id 1 + 40 = 41, the id the
        // click test sends back.
        return static_cast<uint>(shown.size() + 40);
    }
};

// Another receiver of the service's ActionInvoked signals on a client's connection: the signals reach
// it and the client's own receiver in the order they were sent.
class SignalProbe final : public QObject {
    Q_OBJECT

  public:
    std::vector<uint> ids;

  public slots:
    void ActionInvoked(uint id, const QString& /*action*/) { ids.push_back(id); }
};

// Each connection is dropped in TearDown, while service_, the object registered on one of them,
// still exists.
class DesktopNotificationsTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
        if (daemon.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";
        // The bus goes with the test, however the test ends.
        const pid_t test = ::getpid();
        // Runs in the child before the daemon is executed. The parent check covers a test process
        // that died before prctl took effect: no signal would come then, so the child leaves at
        // once.
        bus_.setChildProcessModifier([test] {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) ::_exit(127);
        });
        // With --nofork the daemon stays the direct child, so both the death signal and the kill
        // in TearDown reach it. The address goes to standard output, where the first line is read
        // below.
        bus_.start(daemon, {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        ASSERT_TRUE(bus_.waitForStarted(10000));
        ASSERT_TRUE(bus_.waitForReadyRead(10000));
        address_ = QString::fromUtf8(bus_.readLine()).trimmed();
        ASSERT_FALSE(address_.isEmpty());
    }
    void TearDown() override {
        QDBusConnection::disconnectFromBus("service");
        QDBusConnection::disconnectFromBus("client");
        // TearDown also runs after a skipped SetUp, when no daemon was started and there is
        // nothing to kill.
        if (bus_.state() != QProcess::NotRunning) {
            bus_.kill();
            bus_.waitForFinished(10000);
        }
        CorvaneTest::TearDown();
    }
    void RegisterService() {
        QDBusConnection service = QDBusConnection::connectToBus(address_, "service");
        ASSERT_TRUE(service.isConnected());
        ASSERT_TRUE(service.registerService("org.freedesktop.Notifications"));
        ASSERT_TRUE(service.registerObject("/org/freedesktop/Notifications", &service_,
                                           QDBusConnection::ExportAllSlots));
    }
    // Presents from a background thread, as the banner queue does, serving this thread meanwhile.
    void PresentFromTheQueue(DesktopNotifications& centre, const Banner& banner) {
        // The thread uses the flag, the centre and the banner by reference, so it has to be joined
        // before this method returns.
        std::atomic<bool> done{false};
        std::thread delivery([&] {
            centre.Present(banner);
            done = true;
        });
        // Processing events here is what lets service_ answer Notify; a plain join would leave the
        // call unanswered for as long as Present runs.
        EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, kPatienceMs));
        delivery.join();
    }

    QProcess bus_;
    QString address_;
    FakeNotificationService service_;
};

TEST_F(DesktopNotificationsTest, BannersGoToTheDesktopsNotificationServiceWithTheirTextAsItStands) {
    RegisterService();
    std::vector<Banner> fallback;
    int clicked = 0;
    DesktopNotifications centre(
        QDBusConnection::connectToBus(address_, "client"),
        [&](const Banner& banner) { fallback.push_back(banner); }, [&] { ++clicked; });
    PresentFromTheQueue(centre, {"Corvane Updater", "Firmware <2.1> & more"});
    ASSERT_EQ(service_.shown.size(), 1u);
    EXPECT_EQ(service_.shown[0].summary, "Corvane Updater");
    // The service reads markup, so the text is escaped to show as it stands.
    EXPECT_EQ(service_.shown[0].body, "Firmware &lt;2.1&gt; &amp; more");
    EXPECT_EQ(service_.shown[0].hints.value("desktop-entry").toString(), "corvane-updater");
    // A fallback waiting in the main run loop would run now, so the empty list below is not merely
    // a check made too early.
    platform::RunLoop::Main().RunPending();
    EXPECT_TRUE(fallback.empty());

    // The user activates another application's banner, then ours; the last signal only tells that
    // the two before it have been handled.
    SignalProbe probe;
    // The name "client" is already connected, so Qt returns that same connection and the probe
    // shares it with the centre.
    ASSERT_TRUE(QDBusConnection::connectToBus(address_, "client")
                    .connect("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", "ActionInvoked", &probe,
                             SLOT(ActionInvoked(uint, QString))));
    QDBusConnection service = QDBusConnection::connectToBus(address_, "service");
    // 999 was never handed out, 41 is our banner (1 + 40), and 7 comes last as the marker. The
    // probe takes all three ids, while the centre may count only 41.
    for (uint id : {999u, 41u, 7u}) {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                         "org.freedesktop.Notifications", "ActionInvoked");
        signal << id << QString(id == 7u ? "probe" : "default");
        service.send(signal);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return probe.ids.size() == 3; }, kPatienceMs));
    EXPECT_EQ(clicked, 1) << "our banner's click, and only that";
}

// The daemon runs but RegisterService is not called, so the test gives the bus no owner for the
// notification name.
TEST_F(DesktopNotificationsTest, WithoutANotificationServiceTheApplicationShowsTheBannerItself) {
    std::vector<Banner> fallback;
    DesktopNotifications centre(
        QDBusConnection::connectToBus(address_, "client"),
        [&](const Banner& banner) { fallback.push_back(banner); }, [] {});
    PresentFromTheQueue(centre, {"Corvane Updater", "No desktop service"});
    // The wait serves the main run loop, since the fallback may come only through it.
    ASSERT_TRUE(RunMainUntil([&] { return fallback.size() == 1; }, kPatience));
    EXPECT_EQ(fallback[0].informativeText, "No desktop service");
}

// Uses no fixture, so it runs even where dbus-daemon is not installed.
TEST(DesktopNotificationsWithoutBusTest, ABusThatCannotBeReachedFallsBackToo) {
    std::vector<Banner> fallback;
    {
        DesktopNotifications centre(
            QDBusConnection::connectToBus(QString("unix:path=/nonexistent/bus"), "nowhere"),
            [&](const Banner& banner) { fallback.push_back(banner); }, [] {});
        centre.Present({"Corvane Updater", "text"});
        // At most ten rounds, so a fallback that never comes fails the count below instead of
        // hanging the test.
        for (int i = 0; i < 10 && fallback.empty(); ++i)
            platform::RunLoop::Main().RunPending();
    }
    QDBusConnection::disconnectFromBus("nowhere");
    ASSERT_EQ(fallback.size(), 1u);
}

}  // namespace

#include "DesktopNotificationsTests.moc"
