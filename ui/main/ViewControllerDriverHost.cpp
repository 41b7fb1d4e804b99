// ViewController: what the placeholder of an empty table says when the driver host cannot be reached.
#include <QLabel>

#include "device/DeviceManager.h"
#include "device/DriverHostStatus.h"
#include "ui/dialogs/GuiThread.h"
#include "ui/main/ViewController.h"

void ViewController::ShowDriverHostState() {
    gui::AssertGuiThread("ViewController::ShowDriverHostState");
    if (noDeviceText_.isEmpty()) noDeviceText_ = lbNoDevice()->text();
    // The same words as the notice of a headset that arrives meanwhile, in the user's language.
    const std::string why = DriverHostStatus::Why(DeviceManager::SharedInstance().DriverHost());
    lbNoDevice()->setText(why.empty() ? noDeviceText_ : QString::fromStdString(why));
}
