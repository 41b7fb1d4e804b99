/*
 * Shows a firmware's after-update document in a message window and records that a headset no
 * longer wants it. ShowForm checks its inputs, stores the device and the firmware and then asks
 * for the window; LoadInterface builds the widgets and runs the inherited awakeFromNib, which
 * reads that firmware back through Document and DocumentPath. The firmware must therefore be
 * stored before the interface loads. The shared reference behind Instance is cleared by
 * ReleaseReference.
 */
#include "ui/dialogs/FirmwareMessageAfterUpdateViewController.h"

#include <QWidget>

#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "model/Firmware.h"
#include "service/ServiceFileNames.h"
#include "ui/dialogs/GuiThread.h"
#include "ui_FirmwareMessageAfterUpdate.h"

namespace {

constexpr char kAfterUpdateClass[] = "FirmwareMessageAfterUpdateViewController";

// The reference is allocated once and not deleted, so no static destructor destroys a window at
// process exit, when the Qt objects it needs may already be gone.
std::shared_ptr<FirmwareMessageAfterUpdateViewController>& OpenWindow() {
    static auto* window = new std::shared_ptr<FirmwareMessageAfterUpdateViewController>();
    return *window;
}

}  // namespace

std::shared_ptr<FirmwareMessageAfterUpdateViewController> FirmwareMessageAfterUpdateViewController::Create() {
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<FirmwareMessageAfterUpdateViewController>(
        new FirmwareMessageAfterUpdateViewController());
}

std::shared_ptr<FirmwareMessageAfterUpdateViewController>
FirmwareMessageAfterUpdateViewController::Instance() {
    return OpenWindow();
}

void FirmwareMessageAfterUpdateViewController::SetInstance(
    std::shared_ptr<FirmwareMessageAfterUpdateViewController> controller) {
    OpenWindow() = std::move(controller);
}

FirmwareMessageAfterUpdateViewController::FirmwareMessageAfterUpdateViewController()
    : MessageWindowController(kAfterUpdateClass, "IsShowFirmwareMessageAfterUpdate"),
      ui_(std::make_unique<Ui::FirmwareMessageAfterUpdate>()) {}

FirmwareMessageAfterUpdateViewController::~FirmwareMessageAfterUpdateViewController() = default;

bool FirmwareMessageAfterUpdateViewController::ShowForm(std::shared_ptr<SimpleDevice> device,
                                                        std::shared_ptr<Firmware> firmware,
                                                        std::optional<bool> isDontShowPromptVisible) {
    gui::AssertGuiThread("FirmwareMessageAfterUpdateViewController::ShowForm");
    TraceScope trace(kAfterUpdateClass, "ShowForm");
    // The checks come before the first assignment, so a refused call leaves the stored device and
    // firmware as they were.
    if (!device || !firmware || !firmware->MessageHelpDocumentAfterUpdate.IsPresent()) {
        Logger::Debug("FirmwareMessageAfterUpdateViewController ShowForm(): return false");
        return false;
    }
    SetCurrentDevice(std::move(device));
    currentFirmware_ = std::move(firmware);
    // Has to precede the use of ui_, whose widget pointers are set only when LoadInterface runs
    // setupUi.
    QWidget* shown = window();
    // An absent option counts as false and hides the box.
    ui_->DontShowPrompt->setHidden(!isDontShowPromptVisible.value_or(false));
    shown->setWindowTitle(QString::fromStdString(GlobalInfo::SharedInstance().ProductName().value_or("")));
    ShowWindow();
    Logger::Debug("FirmwareMessageAfterUpdateViewController ShowForm(): return true");
    return true;
}

void FirmwareMessageAfterUpdateViewController::LoadInterface(QWidget& window) {
    gui::AssertGuiThread("FirmwareMessageAfterUpdateViewController::LoadInterface");
    ui_->setupUi(&window);
    awakeFromNib();
}

QTextEdit* FirmwareMessageAfterUpdateViewController::TextView() const { return ui_->FirmwareMessageTextView; }
QCheckBox* FirmwareMessageAfterUpdateViewController::DontShowBox() const { return ui_->DontShowPrompt; }
QPushButton* FirmwareMessageAfterUpdateViewController::OkButton() const { return ui_->OkButton; }

SharedBytes FirmwareMessageAfterUpdateViewController::Document() {
    // A null result makes awakeFromNib log a warning and leave both the text view and the file
    // alone.
    return currentFirmware_ ? currentFirmware_->MessageHelpDocumentAfterUpdateBytes() : nullptr;
}

std::optional<std::string> FirmwareMessageAfterUpdateViewController::DocumentPath() {
    if (!currentFirmware_) return std::nullopt;
    return ServiceFileNames::PathInFolder(GlobalDefinitions::MessagesFolderPath(),
                                          currentFirmware_->NameMessageHelpDocumentAfterUpdate);
}

void FirmwareMessageAfterUpdateViewController::StoreDontShow(const std::string& name) {
    const auto version = currentFirmware_ ? currentFirmware_->VersionString : std::nullopt;
    if (!version) {
        Logger::Warn("FirmwareMessageAfterUpdateViewController OKButtonClicked(): firmware has no version");
        return;
    }
    // Sets one entry and keeps the others: for version "2.1" and headset "A", prompts["2.1"]["A"]
    // becomes false, and the inner map is created if that version had none.
    GlobalInfo::SharedInstance().ModifyIsShowMessagePromptAfterUpdate(
        [&](GlobalInfo::PromptMap& prompts) { prompts[*version][name] = false; });
}

void FirmwareMessageAfterUpdateViewController::ReleaseReference() {
    // This runs a second after closing, when a newer window may already hold the reference; the
    // comparison keeps that one. The caller's own shared_ptr keeps this object alive while the
    // reference is reset.
    if (Instance().get() == this) SetInstance(nullptr);
}
