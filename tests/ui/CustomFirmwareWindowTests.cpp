/*
 * Drives the custom-firmware window through its own widgets, with stubs for the menu and the main
 * window. A test fills in the two paths and presses a button; the controller loads the package,
 * and the test reads the result from the active package, the menu items, the window title and a
 * refresh counter. Closing works in two steps: the window hides at once, while the static instance
 * is released later by the main run loop, so tests have to run that loop before they expect the
 * instance to be gone.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "foundation/GlobalInfo.h"
#include "foundation/Message.h"
#include "model/CustomFirmwareModel.h"
#include "platform/dispatch/RunLoop.h"
#include "tests/foundation/ScriptedAnnouncer.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/CustomFirmwarePackageTest.h"
#include "ui/dialogs/ApplicationMenu.h"
#include "ui/dialogs/CustomFirmwareController.h"
#include "ui/dialogs/MainWindowHost.h"
#include "ui_CustomFirmware.h"

namespace {

using testsupport::kPatience;

// The menu as far as the custom-firmware window uses it.
class MenuStub final : public ApplicationMenu {
  public:
    // The state outside custom-firmware mode: Add and Modify can be seen and Exit cannot. A
    // successful load has to reverse all three.
    MenuStub() {
        exit_.setVisible(false);
        modify_.setVisible(true);
        add_.setVisible(true);
    }
    void SetEnabledMenuItemOpenZyrUpdater(bool) override {}
    void SetEnabledMenuItemHelp(bool) override {}
    void SetEnabledCheckCurrentVersion(bool) override {}
    void SetEnabledCheckLatestVersion(bool) override {}
    void SetCheckLatestVersionVisibility(bool) override {}
    void SetEnabledConfigureButton(bool) override {}
    void SetEnabledFirmwareUpdateOption(bool) override {}
    void SetEnabledBackupOption(bool) override {}
    void SetEnabledCustomFirmwareOptionVisability(bool) override {}
    void SetEnabledCustomFirmwareOption(bool) override {}
    void SetCheckUpdateVisibility(bool) override {}
    void SetDownloadUpdateVisibility(bool) override {}
    void SetDownloadDriverUpdateVisibility(bool) override {}
    void SetEnabledButtons(bool) override {}
    void SetEnabledOptionsMenu(bool) override {}
    void SetFirmwareUpdateCheckOption(std::int64_t) override {}
    void SetSoftwareUpdateCheckOption(std::int64_t) override {}
    void SetBackupOption(UserYesNoChoice) override {}
    void SetRunOnStartupOption(bool) override {}
    // The interface hands out a changeable action from a const method, which is why the actions
    // below are mutable.
    QAction* MenuItemCustomFirmwareAdd() const override { return &add_; }
    QAction* MenuItemCustomFirmwareModify() const override { return &modify_; }
    QAction* MenuItemCustomFirmwareExit() const override { return &exit_; }

  private:
    mutable QAction add_{"Add"};
    mutable QAction modify_{"Modify"};
    mutable QAction exit_{"Exit"};
};

// Stands in for the main window with a real widget, whose title can be read back, and a count of
// the refreshes asked for.
class MainWindowStub final : public MainWindowHost {
  public:
    MainWindowStub() { window_.setWindowTitle("Corvane Updater"); }
    ApplicationMenu* appDelegate() override { return &menu; }
    QWidget* window() override { return &window_; }
    void FillFormDeviceFromLastRow() override { ++refreshes; }

    MenuStub menu;
    int refreshes = 0;

  private:
    QWidget window_;
};

class CustomFirmwareWindowTest : public CustomFirmwarePackageTest {
  protected:
    // The window and the file panel are static and can refer to this test: the controller was
    // given main_, and a panel may capture a test's locals. Both are cleared while main_ is still
    // alive.
    void TearDown() override {
        CustomFirmwareController::SetInstance(nullptr);
        CustomFirmwareController::SetOpenPanel(nullptr);
        CustomFirmwarePackageTest::TearDown();
    }

    // Writes a valid package; returns its key file and data file paths.
    std::pair<std::string, std::string> WritePackage() {
        // A device name and a DFU image are enough for a load; the other fields may be left out.
        const nlohmann::json package = {{"DeviceName", "Zyr Voice 8670"},
                                        {"DFUFile", testsupport::MakeDfuImage(64, 0x0a12, 0x1004, 5)}};
        return {Write("package.key", Encrypted("d4t4K3y!", "vrTmaWeb")),
                Write("package.dat", Encrypted(package.dump(), "d4t4K3y!"))};
    }
    // Registers the controller before showing it, as a test can then watch Instance() become null
    // when the window is released. The returned pointer keeps the controller alive after that, so
    // its widgets can still be read.
    std::shared_ptr<CustomFirmwareController> OpenWindow() {
        auto controller = CustomFirmwareController::Create();
        CustomFirmwareController::SetInstance(controller);
        controller->ShowForm(&main_);
        return controller;
    }

    MainWindowStub main_;
};

TEST_F(CustomFirmwareWindowTest, ASuccessfulLoadEntersTheModeClosesTheWindowAndRefreshesTheMainWindow) {
    const auto [key, data] = WritePackage();
    auto controller = OpenWindow();
    // With no package active there are no earlier paths to show, so the field starts empty.
    EXPECT_TRUE(controller->Outlets().FirmwareKeyField->text().isEmpty());
    controller->Outlets().FirmwareKeyField->setText(QString::fromStdString(key));
    controller->Outlets().FirmwareFild->setText(QString::fromStdString(data));
    // The load runs within the click, so the results can be checked straight away without running
    // the loop.
    controller->Outlets().OK->click();

    ASSERT_NE(CustomFirmwareModel::Instance(), nullptr);
    EXPECT_TRUE(main_.menu.MenuItemCustomFirmwareExit()->isVisible());
    EXPECT_FALSE(main_.menu.MenuItemCustomFirmwareModify()->isVisible());
    EXPECT_FALSE(main_.menu.MenuItemCustomFirmwareAdd()->isVisible());
    EXPECT_EQ(main_.window()->windowTitle().toStdString(),
              Language::Instance().GetMessage(MessageType::CFMode).Main);
    EXPECT_EQ(main_.refreshes, 1);
    // Hidden already, though still registered until the main loop has run, which the next line
    // waits for.
    EXPECT_FALSE(controller->IsWindowVisible());
    ASSERT_TRUE(RunMainUntil([] { return CustomFirmwareController::Instance() == nullptr; }, kPatience));

    // Opened again while the package is active, the window shows the paths that loaded it.
    auto again = OpenWindow();
    EXPECT_EQ(again->Outlets().FirmwareKeyField->text().toStdString(), key);
    EXPECT_EQ(again->Outlets().FirmwareFild->text().toStdString(), data);
}

TEST_F(CustomFirmwareWindowTest, AFailedLoadKeepsTheWindowOpenAndChangesNeitherMenuNorTitle) {
    auto controller = OpenWindow();
    // The data path is left empty; the missing key file is enough to stop the load.
    controller->Outlets().FirmwareKeyField->setText(QString::fromStdString(folder_ + "/missing.key"));
    controller->Outlets().OK->click();
    // A single box: the window adds no message of its own to the loader's.
    EXPECT_EQ(announcer_->Boxes().size(), 1u);
    EXPECT_TRUE(controller->IsWindowVisible());
    EXPECT_FALSE(main_.menu.MenuItemCustomFirmwareExit()->isVisible());
    EXPECT_TRUE(main_.menu.MenuItemCustomFirmwareAdd()->isVisible());
    EXPECT_EQ(main_.window()->windowTitle(), "Corvane Updater");
    EXPECT_EQ(main_.refreshes, 0);
    EXPECT_EQ(controller->Outlets().FirmwareKeyField->text().toStdString(), folder_ + "/missing.key");
    // The window stays registered as well as visible, so the user can correct the path and try
    // again.
    EXPECT_EQ(CustomFirmwareController::Instance(), controller);
}

TEST_F(CustomFirmwareWindowTest, CancelAndTheCloseButtonLeaveTheActivePackageAndReleaseOnlyTheirOwnWindow) {
    const auto [key, data] = WritePackage();
    CustomFirmwareLoader loader;
    // Loaded without the window, so that there is an active package which Cancel could wrongly
    // drop.
    ASSERT_TRUE(loader.Load(key, data));
    const auto active = CustomFirmwareModel::Instance();

    auto cancelled = OpenWindow();
    // Cancel hides the window now and leaves its release waiting in the main loop.
    cancelled->Outlets().Cancel->click();
    EXPECT_FALSE(cancelled->IsWindowVisible());
    // A new window registered before the first one's release ran stays registered.
    auto second = OpenWindow();
    // Runs the first window's waiting release while the second is registered. A release that
    // cleared the instance without checking whose it is would drop the second window here.
    platform::RunLoop::Main().RunPending();
    EXPECT_EQ(CustomFirmwareController::Instance(), second);

    second->window()->close();  // the title bar's close button
    ASSERT_TRUE(RunMainUntil([] { return CustomFirmwareController::Instance() == nullptr; }, kPatience));
    // The same object as before, so neither way of closing replaced or cleared the package.
    EXPECT_EQ(CustomFirmwareModel::Instance(), active);
    EXPECT_EQ(main_.refreshes, 0);
}

TEST_F(CustomFirmwareWindowTest, BrowseFillsTheFieldWithTheChosenPathAndACancelledPanelKeepsIt) {
    // Captured by reference below, so changing this variable changes what the next Browse click
    // gets.
    std::optional<QString> answer = QString("/media/package/key.bin");
    // Takes the place of the file dialog, which would otherwise wait for a user.
    CustomFirmwareController::SetOpenPanel([&](QWidget*) { return answer; });
    auto controller = OpenWindow();
    controller->Outlets().BrowseKey->click();
    EXPECT_EQ(controller->Outlets().FirmwareKeyField->text(), "/media/package/key.bin");
    answer = QString("/media/package/data.bin");
    controller->Outlets().BrowseFile->click();
    EXPECT_EQ(controller->Outlets().FirmwareFild->text(), "/media/package/data.bin");
    // No value means that the panel was cancelled, as opposed to an empty path. The field must
    // then keep the path chosen before.
    answer.reset();
    controller->Outlets().BrowseFile->click();
    EXPECT_EQ(controller->Outlets().FirmwareFild->text(), "/media/package/data.bin");
}

}  // namespace
