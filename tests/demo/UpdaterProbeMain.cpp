// corvane-updater with one addition, for the test of its end: once the first listed headset is offered
// firmware, its Update button is clicked and the question it asks is answered yes; when the update is
// downloading the line "update under way <pid>" is printed. The test then sends SIGTERM to that process.
#include <QApplication>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <unistd.h>

#include <cstdio>

#include "app/ApplicationMain.h"
#include "app/MainWindowShell.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "ui/main/ViewController.h"

int main(int argc, char** argv) {
    return RunApplication(argc, argv, [](MainWindowShell& shell) {
        auto* poll = new QTimer(QApplication::instance());
        QObject::connect(poll, &QTimer::timeout, [&shell, poll, clicked = false]() mutable {
            ViewController& controller = shell.Controller();
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                if (box->defaultButton() != nullptr) box->defaultButton()->click();
                return;
            }
            if (!clicked) {
                if (controller.Devices().empty()) return;
                controller.SelectRow(0);
                if (!controller.btnUpdate()->isEnabled()) return;
                controller.btnUpdate()->click();
                clicked = true;
                return;
            }
            // In the middle of the download: blocks are being written to the headset.
            const auto updating = controller.UpdatingDevice();
            const auto headset = updating ? updating->SimpDevice() : nullptr;
            if (headset && headset->CurrentState() == GlobalState::Downloading &&
                controller.progressLevel()->value() >= 10) {
                std::printf("update under way %d\n", static_cast<int>(::getpid()));
                std::fflush(stdout);
                poll->stop();
            }
        });
        poll->start(50);
    });
}
