// ViewController: what the placeholder of an empty table says while no headset can be listed whatever is
// plugged in: the driver host cannot be reached, or no catalogue of the update service has been read.
#include <QLabel>

#include "device/DeviceManager.h"
#include "device/DriverHostStatus.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Message.h"
#include "service/FWServerData.h"
#include "ui/dialogs/GuiThread.h"
#include "ui/main/ViewController.h"

namespace {

// Headsets are looked for only once a catalogue is read: until then, why none is listed.
std::string WhyNoCatalogue(const FWServerData* service) {
    if (!service) return {};
    const std::string product = GlobalInfo::SharedInstance().ProductName().value_or("");
    switch (service->Reach()) {
        case CatalogueReach::Loading:
            return Message::Format(Language::Instance().GetMessage(MessageType::DatabaseReadDelay).Main,
                                   {product});
        case CatalogueReach::Unreachable: {
            const auto& message = Language::Instance().GetMessage(MessageType::NoInternetConnection);
            return Message::Format(message.Main, {product}) + " " + message.MainPart;
        }
        case CatalogueReach::Read:
            return {};
    }
    return {};
}

}  // namespace

void ViewController::ShowWhyNoHeadset() {
    gui::AssertGuiThread("ViewController::ShowWhyNoHeadset");
    if (noDeviceText_.isEmpty()) noDeviceText_ = lbNoDevice()->text();
    const auto& manager = DeviceManager::SharedInstance();
    // The same words as the notice of a headset that arrives meanwhile, in the user's language.
    std::string why = DriverHostStatus::Why(manager.DriverHost());
    if (why.empty()) why = WhyNoCatalogue(manager.ServiceClient().get());
    lbNoDevice()->setText(why.empty() ? noDeviceText_ : QString::fromStdString(why));
}
