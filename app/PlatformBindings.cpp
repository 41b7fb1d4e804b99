/*
 * Installs the process-wide services the program reaches hardware and desktop through, and clears
 * them again at its end. BindPlatform sets the driver transport, USB host, beeper and address
 * opener; UnbindPlatform replaces each with null after the HID layer has let go.
 */
#include "app/PlatformBindings.h"

#include <QApplication>
#include <QDesktopServices>
#include <QThread>
#include <QUrl>

#include <memory>

#include "native/DriverConnection.h"
#include "native/HidAccess.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/system/Beep.h"
#include "platform/system/WebAddress.h"
#include "platform/usb/LinuxUsbHost.h"
#include "platform/usb/UsbHost.h"

namespace {

class DesktopUrlOpener final : public platform::system::UrlOpener {
  public:
    bool Open(const std::string& address) override {
        // Strict parsing makes a malformed address invalid instead of repairing it, so it is
        // refused below.
        const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
        auto* application = QCoreApplication::instance();
        if (!url.isValid() || application == nullptr) return false;
        // A blocking queued call made from the GUI thread to itself would deadlock, so that thread
        // opens the address directly.
        if (QThread::currentThread() == application->thread()) return QDesktopServices::openUrl(url);
        bool opened = false;
        // The caller waits until the GUI thread has run the lambda, which is why it may write to a
        // local by reference.
        QMetaObject::invokeMethod(
            application, [&] { opened = QDesktopServices::openUrl(url); }, Qt::BlockingQueuedConnection);
        return opened;
    }
};

}  // namespace

void BindDesktopOpener() { platform::system::SetUrlOpener(std::make_shared<DesktopUrlOpener>()); }

void UnbindPlatform() {
    // The last holds on each: the USB host's monitor thread is joined here, the host's socket closed. The
    // HID layer keeps the host between the external-flash steps, whichever of them came last.
    HidAccessExit();
    platform::usb::SetUsbHost(nullptr);
    DriverConnection::SetTransport(nullptr);
    platform::system::SetBeeper(nullptr);
    platform::system::SetUrlOpener(nullptr);
}

void BindPlatform() {
    DriverConnection::SetTransport(std::make_shared<platform::kernel::SocketUserClientTransport>(
        platform::kernel::DefaultDriverSocketPath()));
    // When no host can be created, the USB binding is left as it was and the remaining services
    // are still bound.
    if (auto host = platform::usb::LinuxUsbHost::Create()) platform::usb::SetUsbHost(host);
    platform::system::SetBeeper([] { QApplication::beep(); });
    BindDesktopOpener();
}
