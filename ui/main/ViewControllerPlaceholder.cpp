// ViewController: what the placeholder of an empty table says while no headset is listed: the driver host
// cannot be reached, no catalogue of the update service has been read (and why), or a plugged headset is
// still being identified.
#include <QLabel>

#include "device/DeviceManager.h"
#include "device/DriverHostStatus.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Message.h"
#include "service/FWServerData.h"
#include "ui/dialogs/GuiThread.h"
#include "ui/main/ViewController.h"

namespace {

std::string Text(MessageType type, const std::vector<std::string>& arguments) {
    return Message::Format(Language::Instance().GetMessage(type).Main, arguments);
}

// Headsets are looked for only once a catalogue is read: until then, why none is listed.
std::string WhyNoCatalogue(const FWServerData* service) {
    if (!service) return {};
    const std::string product = GlobalInfo::SharedInstance().ProductName().value_or("");
    const CatalogueReach reach = service->Reach();
    if (reach == CatalogueReach::Read) return {};
    // The service is asked with the default settings: the user's are in the copy.
    if (const auto copy = GlobalInfo::SharedInstance().ConfigKeptAside())
        return Text(MessageType::ConfigFileSetAside, {product, *copy});
    switch (reach) {
        case CatalogueReach::Loading:
            return Text(MessageType::DatabaseReadDelay, {product});
        case CatalogueReach::Unreachable: {
            const auto& message = Language::Instance().GetMessage(MessageType::NoInternetConnection);
            return Message::Format(message.Main, {product}) + " " + message.MainPart;
        }
        case CatalogueReach::Untrusted:
            return Text(MessageType::ServiceNotTrusted, {product});
        case CatalogueReach::SentElsewhere:
            return Text(MessageType::ServiceSentElsewhere, {product});
        case CatalogueReach::Read:
            break;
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
    // A catalogue is read and the scan is about to look: what it finds is told in a moment.
    if (why.empty() && !manager.HasLookedForHeadsets()) return;
    if (why.empty() && manager.IsIdentifying())
        why =
            Text(MessageType::IdentifyingHeadset, {GlobalInfo::SharedInstance().ProductName().value_or("")});
    lbNoDevice()->setText(why.empty() ? noDeviceText_ : QString::fromStdString(why));
}
