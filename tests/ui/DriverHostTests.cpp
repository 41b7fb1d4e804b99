// The main window's placeholder when the device core cannot reach the driver host.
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
#include "tests/ui/MainWindowTest.h"

namespace {

using DriverHostTest = MainWindowTest;

TEST_F(DriverHostTest, ThePlaceholderSaysThatTheHostIsNotRunningUntilItCanBeReached) {
    Make(0);
    // Kept as the reference for both directions: the text must first differ from it and later be
    // equal to it again.
    const QString noHeadset = controller_->lbNoDevice()->text();
    ASSERT_TRUE(noHeadset.startsWith("No headset connected"));

    // The host's socket is gone: no host runs there.
    const auto working = DriverConnection::Transport();
    DriverConnection::SetTransport(std::make_shared<platform::kernel::SocketUserClientTransport>(
        world_->Root() + "/gone/ZyrUSBDriver.sock"));
    DeviceManager::SharedInstance().CheckDriverHost();
    // Waits for a change of any kind and checks the wording afterwards, so a wrong text is printed
    // by the failure instead of only running out the wait.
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
    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once, even if the thread has not reached its first accept.
    TurningAwayHost(const std::string& path, platform::kernel::wire::TurnedAway why) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and at most its size less one is copied, so the path stays
        // terminated. A longer path would be cut short.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        // Started last, because the thread uses listener_ from its first step.
        thread_ = std::thread([this, why] {
            while (true) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                // Any failed accept ends the thread; the destructor relies on this to stop it.
                if (client < 0) return;
                // The reason goes out without reading anything from the client, and the connection
                // is closed right after it.
                platform::kernel::wire::SendMessage(client, platform::kernel::wire::TurnedAwayMessage(why));
                ::close(client);
            }
        });
    }
    // The order matters: the shutdown wakes the thread, the join waits for it, and only then is
    // the descriptor closed. Closed earlier, its number could be given to another file while the
    // thread still accepts on it.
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
    // Gives each host its own path, busy0.sock and then busy1.sock. The host's destructor leaves
    // the socket file in place, and binding to an existing path fails.
    int round = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.says);
        const std::string path = world_->Root() + "/busy" + std::to_string(round++) + ".sock";
        // Must be listening before the transport points to its path. It lives until the end of the
        // round, after the working transport is back.
        TurningAwayHost host(path, each.why);
        DriverConnection::SetTransport(std::make_shared<platform::kernel::SocketUserClientTransport>(path));
        DeviceManager::SharedInstance().CheckDriverHost();
        // An expectation, not an assertion: on failure the round still goes on to put the working
        // transport back.
        EXPECT_TRUE(RunUntil([&] { return controller_->lbNoDevice()->text().contains(each.says); }))
            << controller_->lbNoDevice()->text().toStdString();
        DriverConnection::SetTransport(working);
        // Waiting for the usual text gives the next round the same start, so a reason left over
        // from this one cannot be taken for its result.
        ASSERT_TRUE(RunUntil([&] { return controller_->lbNoDevice()->text() == noHeadset; }));
    }
}

}  // namespace
