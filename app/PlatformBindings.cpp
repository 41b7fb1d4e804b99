#include "app/PlatformBindings.h"

#include <memory>

#include "native/DriverConnection.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/usb/LinuxUsbHost.h"
#include "platform/usb/UsbHost.h"

void BindPlatform() {
    DriverConnection::SetTransport(std::make_shared<platform::kernel::SocketUserClientTransport>(
        platform::kernel::DefaultDriverSocketPath()));
    if (auto host = platform::usb::LinuxUsbHost::Create()) platform::usb::SetUsbHost(host);
}
