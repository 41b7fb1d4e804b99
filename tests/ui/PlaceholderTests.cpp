// The main window's placeholder while no headset can be listed: the device core cannot reach the driver
// host, or no catalogue of the update service has been read.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <QLabel>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "device/DeviceManager.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/Message.h"
#include "native/DriverConnection.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/kernel/SocketWire.h"
#include "sim/BccmdResponder.h"
#include "sim/HeadsetConfig.h"
#include "tests/support/HostTransport.h"
#include "tests/support/HttpsFixtureServer.h"
#include "tests/support/SilentListener.h"
#include "tests/ui/MainWindowTest.h"

using testsupport::HeadsetWorld;
using testsupport::WorldOptions;
namespace world = testsupport::world;

namespace {

using DriverHostTest = MainWindowTest;

TEST_F(DriverHostTest, ThePlaceholderSaysThatTheHostIsNotRunningUntilItCanBeReached) {
    Make(0);
    const QString noHeadset = controller_->lbNoDevice()->text();
    ASSERT_TRUE(noHeadset.startsWith("No headset connected"));

    // The host's socket is gone: no host runs there.
    const auto working = DriverConnection::Transport();
    DriverConnection::SetTransport(std::make_shared<platform::kernel::SocketUserClientTransport>(
        world_->Root() + "/gone/ZyrUSBDriver.sock"));
    DeviceManager::SharedInstance().CheckDriverHost();
    ASSERT_TRUE(RunUntil([&] { return controller_->lbNoDevice()->text() != noHeadset; }));
    EXPECT_TRUE(controller_->lbNoDevice()->text().contains("the driver host ZyrUSBDriver is not running"))
        << controller_->lbNoDevice()->text().toStdString();
    EXPECT_TRUE(controller_->lbNoDevice()->isVisible());

    // The host is back: the core finds it on its next look, and the window says "no headset" again.
    DriverConnection::SetTransport(working);
    ASSERT_TRUE(RunUntil([&] { return controller_->lbNoDevice()->text() == noHeadset; }));
}

// A host that turns every client away, saying why.
class TurningAwayHost {
  public:
    TurningAwayHost(const std::string& path, platform::kernel::wire::TurnedAway why) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        thread_ = std::thread([this, why] {
            while (true) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                platform::kernel::wire::SendMessage(client, platform::kernel::wire::TurnedAwayMessage(why));
                ::close(client);
            }
        });
    }
    ~TurningAwayHost() {
        ::shutdown(listener_, SHUT_RDWR);  // the accept returns
        thread_.join();
        ::close(listener_);
    }

  private:
    int listener_ = -1;
    std::thread thread_;
};

TEST_F(DriverHostTest, ThePlaceholderSaysWhyTheHostTurnedTheUserAway) {
    Make(0);
    const QString noHeadset = controller_->lbNoDevice()->text();
    const auto working = DriverConnection::Transport();
    const struct {
        platform::kernel::wire::TurnedAway why;
        const char* says;
    } cases[] = {
        {platform::kernel::wire::TurnedAway::Busy, "the driver host ZyrUSBDriver is busy with other clients"},
        {platform::kernel::wire::TurnedAway::TooManySessions,
         "your other connections to it hold every place one user may have"},
    };
    int round = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.says);
        const std::string path = world_->Root() + "/busy" + std::to_string(round++) + ".sock";
        TurningAwayHost host(path, each.why);
        DriverConnection::SetTransport(testsupport::AnsweringHostTransport(path));
        DeviceManager::SharedInstance().CheckDriverHost();
        EXPECT_TRUE(RunUntil([&] { return controller_->lbNoDevice()->text().contains(each.says); }))
            << controller_->lbNoDevice()->text().toStdString();
        DriverConnection::SetTransport(working);
        ASSERT_TRUE(RunUntil([&] { return controller_->lbNoDevice()->text() == noHeadset; }));
    }
}

using UnreadCatalogueTest = MainWindowTest;

// No headset is looked for before a catalogue is read. Until the first read ends the placeholder says the
// catalogue is loading; once one failed, that the service cannot be reached, for as long as the reads
// fail; once a read comes through, the headset plugged in all along is listed and the placeholder has its
// own words again.
TEST_F(UnreadCatalogueTest, ThePlaceholderSaysTheServiceIsLoadingOrCannotBeReachedUntilACatalogueIsRead) {
    Make(1, WorldOptions().CatalogueLater().NoMainWindow());
    const auto says = [&] { return controller_->lbNoDevice()->text().toStdString(); };
    const std::string loading = "Corvane Updater is still loading data from its update service.";
    const std::string unreachable =
        "Corvane Updater cannot reach its update service. Check the internet connection.";
    EXPECT_EQ(says(), loading);
    EXPECT_TRUE(controller_->lbNoDevice()->isVisible());

    // The machine is offline.
    world_->Server().Stop();
    EXPECT_FALSE(world_->ReadCatalogue());
    ASSERT_TRUE(world_->ServeUntil([&] { return says() == unreachable; })) << says();
    // The reads go on failing, every 20 s: nothing is listed, and the words stay.
    world_->RunFor(std::chrono::seconds(70));
    Settle();
    EXPECT_EQ(says(), unreachable);
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(controller_->lbNoDevice()->isVisible());

    // Back online: the next read lists the headset.
    world_->Server().Start();
    ASSERT_TRUE(WaitRows(1));
    EXPECT_EQ(Cell(0, DeviceTableModel::NameColumn), world::kModelName);
    EXPECT_FALSE(controller_->lbNoDevice()->isVisible());
    world_->Unplug(world_->Headset(0));
    ASSERT_TRUE(WaitRows(0));
    EXPECT_TRUE(controller_->lbNoDevice()->isVisible());
    EXPECT_EQ(says(), "No headset connected. Connect a headset with its USB cable.");
}

// A service the client does not trust is refused as before, and nothing reaches the server it was sent
// to; the placeholder says why, not that the internet connection is down: another authority's certificate
// (as a network that inspects secure connections presents), one for another name, a redirect to plain
// http, a redirect to a server of another authority. Once the service is trusted again, the headset is
// listed.
TEST_F(UnreadCatalogueTest, AServiceThatIsNotTrustedIsToldAsSuchAndNothingReachesWhereItSendsTheRequests) {
    Make(1, WorldOptions().CatalogueLater().NoMainWindow());
    const auto says = [&] { return controller_->lbNoDevice()->text().toStdString(); };
    const std::string notTrusted =
        "Corvane Updater does not connect to its update service: the service\u2019s certificate is not "
        "trusted. "
        "A network that inspects secure connections can cause this.";
    const std::string sentElsewhere =
        "Corvane Updater does not connect to its update service: the service sends it on to another address, "
        "which Corvane Updater does not follow.";

    // Where the redirects point: a plain listener, and servers of another authority.
    const testsupport::SilentListener plain;
    ASSERT_TRUE(plain.Listens());
    const std::string plainAddress = plain.Address();
    testsupport::HttpsFixtureServer otherAuthority({.certificate = testsupport::ServerCertificate::OtherCa});
    testsupport::HttpsFixtureServer otherName({.certificate = testsupport::ServerCertificate::OtherName});
    testsupport::HttpsFixtureServer toPlain;
    testsupport::HttpsFixtureServer toOtherAuthority;
    for (auto* server : {&otherAuthority, &otherName})
        server->Route("/", {200, "{}"});
    toPlain.Route("/", {.status = 302, .location = plainAddress + "/catalogue"});
    toOtherAuthority.Route("/", {.status = 302, .location = otherAuthority.BaseAddress() + "/catalogue"});

    const struct {
        const char* name;
        std::string service;
        std::string says;
    } cases[] = {
        {"another authority's certificate", otherAuthority.BaseAddress(), notTrusted},
        {"a certificate for another name", otherName.BaseAddress(), notTrusted},
        {"a redirect to plain http", toPlain.BaseAddress(), sentElsewhere},
        {"a redirect to a server of another authority", toOtherAuthority.BaseAddress(), sentElsewhere},
    };
    auto& info = GlobalInfo::SharedInstance();
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        info.SetServerAddress(each.service);
        EXPECT_FALSE(world_->ReadCatalogue());
        ASSERT_TRUE(world_->ServeUntil([&] { return says() == each.says; })) << says();
        EXPECT_TRUE(Rows().empty());
    }
    // The first read's failure was told as it is in a banner too.
    const auto banners = world_->Banners();
    EXPECT_EQ(banners, std::vector<std::string>{notTrusted});
    EXPECT_TRUE(otherAuthority.Requests().empty()) << "a request reached a server of another authority";
    EXPECT_TRUE(otherName.Requests().empty());
    EXPECT_FALSE(plain.WasReached()) << "a connection to the plain address was made";

    // The service itself again: the headset plugged in all along is listed.
    info.SetServerAddress(world_->Server().BaseAddress());
    ASSERT_TRUE(WaitRows(1));
    EXPECT_EQ(Cell(0, DeviceTableModel::NameColumn), world::kModelName);
}

// A Config.plist that does not read (a byte-order mark an editor put, a raw "&", cut short) is set aside at
// the start and a fresh copy of the template holds the defaults: while no catalogue is read, the
// placeholder says that the file could not be read and names the copy, not the internet connection.
TEST_F(UnreadCatalogueTest, ThePlaceholderNamesTheCopyOfAConfigurationFileThatDidNotRead) {
    const std::string whole =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "\t<key>ServerAddress</key>\n\t<string>https://service.example/?a=1&amp;b=2</string>\n</dict>\n</"
        "plist>\n";
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"a byte-order mark", "\xEF\xBB\xBF" + whole},
        {"a raw ampersand", std::string(whole).replace(whole.find("&amp;"), 5, "&")},
        {"cut short", whole.substr(0, whole.size() / 2)},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        TearDown();
        world_ =
            std::make_unique<testsupport::HeadsetWorld>(1, WorldOptions().CatalogueLater().NoMainWindow());
        const std::string config = GlobalDefinitions::ConfigFilePath();
        std::ofstream(config, std::ios::binary | std::ios::trunc) << each.content;
        // As the application's start does, before its window is made.
        GlobalInfo::SharedInstance().SetIsFirstLaunch();
        const auto copy = GlobalInfo::SharedInstance().ConfigKeptAside();
        ASSERT_TRUE(copy.has_value());
        std::ifstream kept(*copy, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()),
                  each.content)
            << "the user's file is kept as it was";
        controller_ = MakeMainWindow(*world_);
        controller_->SetMenu(&menu_);
        controller_->window()->show();
        const auto says = [&] { return controller_->lbNoDevice()->text().toStdString(); };
        const std::string setAside =
            "Corvane Updater could not read its configuration file. The file was set "
            "aside as " +
            *copy +
            ", and Corvane Updater uses its default settings: mend that copy and "
            "rename it back to Config.plist while Corvane Updater is not running.";
        EXPECT_EQ(says(), setAside);

        // The defaults reach no service either.
        world_->Server().Stop();
        GlobalInfo::SharedInstance().SetServerAddress(world_->Server().BaseAddress());
        EXPECT_FALSE(world_->ReadCatalogue());
        ASSERT_TRUE(
            world_->ServeUntil([&] { return world_->Service().Reach() == CatalogueReach::Unreachable; }));
        Settle();
        EXPECT_EQ(says(), setAside);
        EXPECT_TRUE(Rows().empty());
        EXPECT_EQ(world_->Banners(), std::vector<std::string>{setAside}) << "the first read's failure";
    }
}

using IdentifyingTest = MainWindowTest;

// From the first catalogue read until its row is listed, a plugged headset is on its way: the listener
// settles its arrival (held here as on a busy bus), the event waits, its reads take their time. Meanwhile
// the placeholder says it is being identified, never that no headset is connected; a headset that cannot
// be identified leaves it saying that none is.
TEST_F(IdentifyingTest, ThePlaceholderSaysAPluggedHeadsetIsIdentifiedUntilItIsListed) {
    const std::string none = "No headset connected. Connect a headset with its USB cable.";
    const std::string identifying = "Corvane Updater is identifying the connected headset.";
    sim::Latencies slow;
    slow.hciAnswer = std::chrono::milliseconds(300);
    const struct {
        const char* name;
        testsupport::HeadsetSpec spec;
        bool held;    // its port settles until the test announces it
        bool listed;  // it can be identified
    } cases[] = {
        {"read at a real headset's pace",
         testsupport::HeadsetSpec().Edit([&](sim::HeadsetConfig& config) { config.latencies = slow; }), false,
         true},
        {"its arrival settling on a busy bus", testsupport::HeadsetSpec(), true, true},
        {"a headset that cannot be identified", testsupport::HeadsetSpec().Named("Mystery Headset"), false,
         false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        TearDown();
        Make(0, WorldOptions().CatalogueLater().NoMainWindow());
        const auto headset = world_->Plug(each.spec);
        if (each.held) world_->HoldThePort(*headset);
        const auto says = [&] { return controller_->lbNoDevice()->text().toStdString(); };
        ASSERT_TRUE(world_->ReadCatalogue());
        bool saidNone = false;
        bool saidIdentifying = false;
        // What the placeholder shows: its text while it is visible.
        const auto watch = [&] {
            if (!controller_->lbNoDevice()->isVisible()) return;
            saidNone = saidNone || says() == none;
            saidIdentifying = saidIdentifying || says() == identifying;
        };
        if (each.held) {
            world_->RunUntil(
                [&] {
                    watch();
                    return false;
                },
                std::chrono::seconds(6));
            EXPECT_EQ(says(), identifying);
            ASSERT_TRUE(world_->AnnounceTheHeldPort(*headset));
        }
        if (each.listed) {
            ASSERT_TRUE(RunUntil([&] {
                watch();
                return Rows().size() == 1 && world_->PassEnded();
            }));
            EXPECT_TRUE(saidIdentifying);
            EXPECT_FALSE(saidNone) << "said no headset is connected while one was identified";
            EXPECT_FALSE(controller_->lbNoDevice()->isVisible());
            world_->Unplug(headset);
            ASSERT_TRUE(WaitRows(0));
        } else {
            const std::string failed = Message::Format(
                Language::Instance().GetMessage(MessageType::DetectFailed).Main, {"Corvane Updater"});
            ASSERT_TRUE(RunUntil([&] {
                watch();
                const auto banners = world_->Banners();
                return std::find(banners.begin(), banners.end(), failed) != banners.end() &&
                       world_->PassEnded();
            }));
            Settle();
            EXPECT_TRUE(saidIdentifying);
        }
        EXPECT_EQ(says(), none);
        EXPECT_TRUE(controller_->lbNoDevice()->isVisible());
    }
}

}  // namespace
