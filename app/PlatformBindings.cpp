#include "app/PlatformBindings.h"

#include <QApplication>

#include <memory>

#include "native/DriverConnection.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/system/Beep.h"
#include "platform/usb/LinuxUsbHost.h"
#include "platform/usb/UsbHost.h"

void BindPlatform() {
    DriverConnection::SetTransport(std::make_shared<platform::kernel::SocketUserClientTransport>(
        platform::kernel::DefaultDriverSocketPath()));
    if (auto host = platform::usb::LinuxUsbHost::Create()) platform::usb::SetUsbHost(host);
    platform::system::SetBeeper([] { QApplication::beep(); });
}
