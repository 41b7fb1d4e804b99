/*
 * Shows a firmware's connect document for one headset, with a box to stop showing it. ShowForm
 * stores the device and the firmware, the loading of the window pulls the document through
 * Document and DocumentPath, and the OK button leads through the base class to StoreDontShow. The
 * device manager holds the reference that ReleaseReference gives up after the window has closed.
 */
#include "ui/dialogs/FirmwareMessageViewController.h"

#include <QWidget>

#include "device/DeviceManager.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "model/Firmware.h"
#include "service/ServiceFileNames.h"
#include "ui/dialogs/GuiThread.h"
#include "ui_FirmwareMessage.h"

namespace {
constexpr char kFirmwareMessageClass[] = "FirmwareMessageViewController";
}

std::shared_ptr<FirmwareMessageViewController> FirmwareMessageViewController::Create() {
    // A private constructor rules out std::make_shared; the shared_ptr is also what weak_from_this
    // in the base class depends on.
    return std::shared_ptr<FirmwareMessageViewController>(new FirmwareMessageViewController());
}

FirmwareMessageViewController::FirmwareMessageViewController()
    : MessageWindowController(kFirmwareMessageClass, "IsShowFirmwareMessage"),
      ui_(std::make_unique<Ui::FirmwareMessage>()) {}

// Defined here because the unique_ptr needs the complete Ui::FirmwareMessage to delete it, and the
// header only declares that type.
FirmwareMessageViewController::~FirmwareMessageViewController() = default;

bool FirmwareMessageViewController::ShowForm(std::shared_ptr<SimpleDevice> device,
                                             std::shared_ptr<Firmware> firmware) {
    gui::AssertGuiThread("FirmwareMessageViewController::ShowForm");
    TraceScope trace(kFirmwareMessageClass, "ShowForm");
    // Tested before anything is stored, so a refusal changes no state and opens no window.
    if (!device || !firmware || !firmware->MessageHelpDocumentConnect.IsPresent()) {
        Logger::Debug("FirmwareMessageViewController ShowForm(): return false");
        return false;
    }
    // Before the interface file loads: loading it shows the document of these two.
    SetCurrentDevice(std::move(device));
    currentFirmware_ = std::move(firmware);
    window()->setWindowTitle(QString::fromStdString(GlobalInfo::SharedInstance().ProductName().value_or("")));
    ShowWindow();
    Logger::Debug("FirmwareMessageViewController ShowForm(): return true");
    return true;
}

std::shared_ptr<Firmware> FirmwareMessageViewController::currentFirmware() const { return currentFirmware_; }

void FirmwareMessageViewController::LoadInterface(QWidget& window) {
    gui::AssertGuiThread("FirmwareMessageViewController::LoadInterface");
    ui_->setupUi(&window);
    // Must follow setupUi: awakeFromNib connects the OK button and fills the text view, and both
    // exist only from then on.
    awakeFromNib();
}

QTextEdit* FirmwareMessageViewController::TextView() const { return ui_->FirmwareMessageText; }
QCheckBox* FirmwareMessageViewController::DontShowBox() const { return ui_->DontShow; }
QPushButton* FirmwareMessageViewController::OkButton() const { return ui_->OkButton; }

SharedBytes FirmwareMessageViewController::Document() {
    return currentFirmware_ ? currentFirmware_->MessageHelpDocumentConnectBytes() : nullptr;
}

std::optional<std::string> FirmwareMessageViewController::DocumentPath() {
    if (!currentFirmware_) return std::nullopt;
    return ServiceFileNames::PathInFolder(GlobalDefinitions::MessagesFolderPath(),
                                          currentFirmware_->NameMessageHelpDocumentConnect);
}

void FirmwareMessageViewController::StoreDontShow(const std::string& name) {
    // The optional is copied, so the version used in the lambda stays the same even if the
    // firmware record changes meanwhile.
    const auto version = currentFirmware_ ? currentFirmware_->VersionString : std::nullopt;
    if (!version) {
        Logger::Warn("FirmwareMessageViewController OKButtonClicked(): firmware has no version");
        return;
    }
    // The choice of this version and headset joins the others.
    GlobalInfo::SharedInstance().ModifyIsShowMessagePromptConnect(
        [&](GlobalInfo::PromptMap& prompts) { prompts[*version][name] = false; });
}

void FirmwareMessageViewController::ReleaseReference() {
    DeviceManager& manager = DeviceManager::SharedInstance();
    // The manager keeps a pointer to the FirmwareMessageWindow base, so this object is converted
    // to the same base before the addresses are compared. A different window set during the
    // one-second delay does not match and stays.
    if (manager.FirmwareMessageController().get() == static_cast<FirmwareMessageWindow*>(this))
        manager.SetFirmwareMessageController(nullptr);
}
