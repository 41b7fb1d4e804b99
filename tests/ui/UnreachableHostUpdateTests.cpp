// An update through the main window whose step cannot reach the driver host: the window ends it as a
// failed update without blaming the headset, and says that the host cannot be reached.
#include <QLabel>

#include <algorithm>

#include "device/DeviceManager.h"
#include "device/UpdateSession.h"
#include "foundation/Message.h"
#include "native/DriverConnection.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "tests/ui/MainWindowTest.h"
#include "updates/VersionChecker.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

using UnreachableHostUpdateTest = MainWindowTest;

TEST_F(UnreachableHostUpdateTest, TheWindowSaysTheUpdateFailedAndThatTheHostCannotBeReached) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    // No newer application: Update offers the firmware at once.
    GlobalInfo::SharedInstance().SetProductVersion(Version::initWithVersion("104.2.0"));
    controller_->SetFirmwareChecks(
        std::shared_ptr<FirmwareChecks>(std::shared_ptr<void>(), &world_->Checks()));
    controller_->SetVersionChecker(VersionChecker::Create(world_->Service().shared_from_this()));
    const auto entry = Rows()[0]->Device;
    entry->SimpDevice()->SetCurrentFirmware(
        world_->LoadFirmware(3, HeadsetWorld::FirmwareImage(4 * 1023, 5)));
    controller_->SelectRow(0);
    controller_->FillFormDevice(Rows()[0]);
    Settle();
    const QString noHeadset = controller_->lbNoDevice()->text();

    // The host's socket goes once the headset is in its update mode, before the download looks for it.
    const auto working = DriverConnection::Transport();
    const auto gone = std::make_shared<platform::kernel::SocketUserClientTransport>(
        world_->Root() + "/gone/ZyrUSBDriver.sock");
    const auto session = DeviceManager::SharedInstance().UpdateSessionFor(entry);
    ASSERT_TRUE(session);
    session->AddObserver([&](const UpdateReport& report) {
        if (report.kind == UpdateReport::Kind::StateChanged && report.state == GlobalState::Downloading)
            DriverConnection::SetTransport(gone);
    });
    ASSERT_TRUE(controller_->btnUpdate()->isEnabled());
    controller_->btnUpdate()->click();
    ASSERT_TRUE(
        RunUntil([&] { return session->HasEnded() && controller_->UpdatingDevice() == nullptr; }, 300s));
    Settle();
    EXPECT_EQ(session->Outcome(), UpdateOutcome::Failed);
    EXPECT_EQ(Title(), MainOf(MessageType::Fail));
    EXPECT_TRUE(Rows().empty()) << "a failed update's headset is listed again when it next arrives";
    const std::string told = Message::Format(MainOf(MessageType::UnableToFindTheDriver),
                                             {GlobalInfo::SharedInstance().ProductName().value_or("")});
    const auto banners = world_->Banners();
    EXPECT_EQ(std::count(banners.begin(), banners.end(), told), 1);
    ASSERT_TRUE(RunUntil([&] { return controller_->lbNoDevice()->text() != noHeadset; }));
    EXPECT_TRUE(controller_->lbNoDevice()->text().contains("the driver host ZyrUSBDriver is not running"))
        << controller_->lbNoDevice()->text().toStdString();

    // The host is back: the window says "no headset" again.
    DriverConnection::SetTransport(working);
    EXPECT_TRUE(RunUntil([&] { return controller_->lbNoDevice()->text() == noHeadset; }));
}

}  // namespace
