// The main window's placeholder when the device core cannot reach the driver host.
#include <QLabel>

#include "device/DeviceManager.h"
#include "native/DriverConnection.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "tests/ui/MainWindowTest.h"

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

}  // namespace
