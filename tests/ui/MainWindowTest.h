#pragma once

#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "service/FWServerData.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/ui/RecordingMenu.h"
#include "ui/main/DeviceTableModel.h"
#include "ui/main/DeviceTableView.h"
#include "ui/main/HeadsetTableItem.h"
#include "ui/main/ViewController.h"
#include "updates/FWChecker.h"
#include "updates/VersionChecker.h"

// The window made as the application's composition root hands it over, its checkers bound to the world's
// service: the process's own would start the process's read cycle, which runs on into the next world.
inline std::shared_ptr<ViewController> MakeMainWindow(testsupport::HeadsetWorld& world) {
    auto controller = ViewController::Create();
    const auto service = world.Service().shared_from_this();
    controller->SetFirmwareChecks(FWChecker::Create(service));
    controller->SetVersionChecker(VersionChecker::Create(service));
    return controller;
}

// The main window on the headset test world: the real device core on simulated headsets, the window
// shown offscreen, the menu recorded, message boxes and banners answered by the world's presenter.
class MainWindowTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (controller_) controller_->window()->hide();
        controller_.reset();
        world_.reset();
        GlobalInfo::SharedInstance().SetIsUpdaterFormOpened(false);
    }

    // The world with `headsets` plugged, and the window made and shown before any of them is listed.
    void Make(int headsets, testsupport::WorldOptions options = testsupport::WorldOptions().NoMainWindow()) {
        GlobalInfo::SharedInstance().SetIsUpdaterFormOpened(false);
        world_ = std::make_unique<testsupport::HeadsetWorld>(headsets, options);
        controller_ = MakeMainWindow(*world_);
        controller_->SetMenu(&menu_);
        controller_->window()->show();
    }

    bool RunUntil(const std::function<bool()>& done, platform::Duration limit = std::chrono::seconds(60)) {
        return world_->RunUntil(done, limit);
    }
    // Lets the queued window work run without moving the clock.
    void Settle() {
        for (int i = 0; i < 8; ++i)
            platform::RunLoop::Main().RunPending();
    }
    // Runs until `count` rows are listed and the form of the selected one is filled.
    bool WaitRows(std::size_t count) {
        const bool listed =
            RunUntil([&] { return controller_->Devices().size() == count && world_->PassEnded(); });
        Settle();
        return listed;
    }

    std::vector<std::shared_ptr<HeadsetTableItem>> Rows() const { return controller_->Devices(); }
    // The simulated headset a row lists. Headsets plugged together are listed in whichever order
    // their arrivals were handled, so a row is never assumed to be the headset of the same index.
    std::shared_ptr<sim::SimulatedHeadset> HeadsetAt(std::size_t row) const {
        const auto entry = Rows().at(row)->Device;
        for (const auto& headset : world_->Headsets())
            if (world_->DeviceOf(*headset) == entry) return headset;
        return nullptr;
    }
    QString Cell(int row, int column) const {
        const auto& model = controller_->deviceArrayController();
        return model.data(model.index(row, column)).toString();
    }
    int SelectedIndex() const {
        const auto rows = controller_->tableView()->selectionModel()->selectedRows();
        return rows.isEmpty() ? -1 : rows.front().row();
    }
    std::string Title() const { return controller_->lbTitle()->text().toStdString(); }

    RecordingMenu menu_;
    std::unique_ptr<testsupport::HeadsetWorld> world_;
    std::shared_ptr<ViewController> controller_;
};
