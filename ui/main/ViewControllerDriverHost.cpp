// ViewController: what the placeholder of an empty table says when the driver host cannot be reached.
#include <QCoreApplication>
#include <QLabel>

#include "device/DeviceManager.h"
#include "ui/dialogs/GuiThread.h"
#include "ui/main/ViewController.h"

namespace {

QString Text(const char* text) { return QCoreApplication::translate("ViewController", text); }

}  // namespace

void ViewController::ShowDriverHostState() {
    gui::AssertGuiThread("ViewController::ShowDriverHostState");
    if (noDeviceText_.isEmpty()) noDeviceText_ = lbNoDevice()->text();
    switch (DeviceManager::SharedInstance().DriverHost()) {
        case DriverHostState::NotRunning:
            lbNoDevice()->setText(
                Text("No headset can be reached: the driver host ZyrUSBDriver is not running. Start it with "
                     "\"sudo systemctl start ZyrUSBDriver.service\"."));
            break;
        case DriverHostState::AccessRefused:
            lbNoDevice()->setText(
                Text("No headset can be reached: the driver host ZyrUSBDriver does not let you in. Your user "
                     "must be a member of the plugdev group (\"sudo adduser $USER plugdev\", then log in "
                     "again)."));
            break;
        case DriverHostState::Busy:
            lbNoDevice()->setText(
                Text("No headset can be reached: the driver host ZyrUSBDriver is busy with other clients. "
                     "It is asked again in a few seconds."));
            break;
        case DriverHostState::TooManySessions:
            lbNoDevice()->setText(
                Text("No headset can be reached: the driver host ZyrUSBDriver turned you away, as your other "
                     "connections to it hold every place one user may have. Close the other programs that "
                     "use it; it is asked again in a few seconds."));
            break;
        case DriverHostState::Reachable:
            lbNoDevice()->setText(noDeviceText_);
            break;
    }
}
