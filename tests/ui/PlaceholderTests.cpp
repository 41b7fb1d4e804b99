// The main window's placeholder while no headset can be listed: the device core cannot reach the driver
// host, or no catalogue of the update service has been read.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <QLabel>

#include <atomic>
#include <cstring>
#include <thread>

#include "device/DeviceManager.h"
#include "native/DriverConnection.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/kernel/SocketWire.h"
#include "tests/support/HostTransport.h"
#include "tests/ui/MainWindowTest.h"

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

}  // namespace
