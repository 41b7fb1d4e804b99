/*
 * Shows a headset model's DFU help document in a message window and records the user's wish not to
 * see it again. ShowForm refuses early when there is no document, then stores the device, sets the
 * title and shows the window. The overrides give the base class its widgets, the document in the
 * user's language, its path and the way to store the choice; Model() looks the model up afresh
 * from the current device each time. ReleaseReference takes the window out of the device manager.
 */
#include "ui/dialogs/DFUPromptViewController.h"

#include <QWidget>

#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/DeviceModel.h"
#include "service/ServiceFileNames.h"
#include "ui/dialogs/DocumentView.h"
#include "ui/dialogs/GuiThread.h"
#include "ui_DFUPromptWindow.h"

namespace {
constexpr char kDfuPromptClass[] = "DFUPromptViewController";
}

std::shared_ptr<DFUPromptViewController> DFUPromptViewController::Create() {
    return std::shared_ptr<DFUPromptViewController>(new DFUPromptViewController());
}

DFUPromptViewController::DFUPromptViewController()
    : MessageWindowController(kDfuPromptClass, "IsShowDFUPrompt"),
      ui_(std::make_unique<Ui::DFUPromptWindow>()) {}

// Defined here, where Ui::DFUPromptWindow is a complete type that unique_ptr can delete.
DFUPromptViewController::~DFUPromptViewController() = default;

bool DFUPromptViewController::ShowForm(std::shared_ptr<SimpleDevice> device) {
    gui::AssertGuiThread("DFUPromptViewController::ShowForm");
    TraceScope trace(kDfuPromptClass, "ShowForm");
    const auto model = device ? device->CurrentDeviceModel() : nullptr;
    if (!model || !model->DFUHelpDocument.IsPresent()) {
        Logger::Debug("DFUPromptViewController ShowForm(): return false");
        return false;
    }
    // Comes before the window is used, because Model(), and through it Document() and
    // DocumentPath(), start from the stored device. The argument is moved from here, so the lines
    // below must not read it.
    SetCurrentDevice(std::move(device));
    window()->setWindowTitle(QString::fromStdString(GlobalInfo::SharedInstance().ProductName().value_or("")));
    ShowWindow();
    Logger::Debug("DFUPromptViewController ShowForm(): return true");
    return true;
}

SharedBytes DFUPromptViewController::GetLocalizedDFUHelpDocument(const std::shared_ptr<DeviceModel>& model) {
    if (!model || !model->DFUHelpDocument.IsPresent()) return nullptr;
    // Null entries and entries without a document are passed over: in a list of null, an absent
    // document and a present one, the third is returned. If none is present, the model's own
    // document is used below.
    if (DocumentView::PrefersChinese() && model->DFUHelpDocumentChineseData) {
        for (const DFUHelpDocumentChinese* chinese : *model->DFUHelpDocumentChineseData)
            if (chinese != nullptr && chinese->DFUHelpChineseDocument.IsPresent())
                return chinese->DFUHelpChineseDocument.Get();
    }
    return model->DFUHelpDocumentBytes();
}

void DFUPromptViewController::LoadInterface(QWidget& window) {
    gui::AssertGuiThread("DFUPromptViewController::LoadInterface");
    ui_->setupUi(&window);
    awakeFromNib();
}

QTextEdit* DFUPromptViewController::TextView() const { return ui_->DFUHelpTextView; }
QCheckBox* DFUPromptViewController::DontShowBox() const { return ui_->DontShowCheckBox; }
QPushButton* DFUPromptViewController::OkButton() const { return ui_->OkButton; }

std::shared_ptr<DeviceModel> DFUPromptViewController::Model() const {
    const auto device = CurrentDevice();
    return device ? device->CurrentDeviceModel() : nullptr;
}

SharedBytes DFUPromptViewController::Document() {
    const auto model = Model();
    if (!model) return nullptr;
    // The chosen document is stored in the model and read back from there, so each call replaces
    // the previous choice.
    model->DFUHelpDocumentLocalization.Set(GetLocalizedDFUHelpDocument(model));
    return model->DFUHelpDocumentLocalizationBytes();
}

std::optional<std::string> DFUPromptViewController::DocumentPath() {
    const auto model = Model();
    if (!model) return std::nullopt;
    return ServiceFileNames::PathInFolder(GlobalDefinitions::DFUHelpFolderPath(), model->DFUHelpDocumentName);
}

void DFUPromptViewController::StoreDontShow(const std::string& name) {
    GlobalInfo& info = GlobalInfo::SharedInstance();
    // Writes false whether or not the name already has an entry; the other names in the map keep
    // their values.
    info.ModifyIsShowDFUPrompt([&](std::map<std::string, bool>& prompts) { prompts[name] = false; });
    const Language& language = Language::Instance();
    const Message& prompt = language.GetMessage(MessageType::DFUHelpDocumentPrompt);
    info.ShowMessageBox(Message::Format(prompt.Title, {info.ProductName().value_or("")}),
                        Message::Format(prompt.Main, {GlobalDefinitions::DFUHelpFolderPath()}),
                        std::vector<std::string>{language.GetMessage(MessageType::Yes).Main});
}

void DFUPromptViewController::ReleaseReference() {
    DeviceManager& manager = DeviceManager::SharedInstance();
    // Cleared only while the manager still points at this window, so a prompt registered later is
    // kept. The manager knows it as a DeviceWindow, the second base, hence the cast before
    // comparing. Clearing may drop the last reference, so nothing after it touches a member.
    if (manager.DFUPromptController().get() == static_cast<DeviceWindow*>(this))
        manager.SetDFUPromptController(nullptr);
}
