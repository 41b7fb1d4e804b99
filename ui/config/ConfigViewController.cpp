// ConfigViewController: the window's spine: creation, the open window, loading and laying out the
// window, its timers and the shared helpers of the other parts.
#include "ui/config/ConfigViewController.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTableView>
#include <QWidget>

#include <algorithm>

#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/Adk.h"
#include "model/DeviceOption.h"
#include "model/DeviceOptionChinese.h"
#include "model/DeviceSettings.h"
#include "model/TalvoButton.h"
#include "model/TalvoButtonChinese.h"
#include "platform/NoDestructor.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "platform/store/Localization.h"
#include "ui/config/ConfigTableDelegates.h"
#include "ui/config/ConfigWindowHost.h"
#include "ui/config/ConfigWindowSupport.h"
#include "ui/config/DeviceOptionsTableModel.h"
#include "ui/config/OnlyIntegerValueFormatter.h"
#include "ui/config/TalvoButtonsTableModel.h"
#include "ui/config/TextButton.h"
#include "ui/dialogs/GuiThread.h"
#include "ui/main/ViewController.h"
#include "ui_ConfigureWindow.h"

using configwindow::Debug;
using configwindow::MainText;
using configwindow::WindowText;

namespace {

// Turned on as the last step of awakeFromNib and read through isFormOpened(). It is atomic, so a
// caller on another thread can ask without taking a lock.
std::atomic<bool> formOpened{false};

// The loaded windows, whose button rows a selection may belong to. Main thread only.
std::vector<std::weak_ptr<ConfigViewController>>& ShowingWindows() {
    // Built at first use. The entries are weak, so being listed here does not keep a closed window
    // alive; WindowShowing drops the expired ones as it searches.
    static platform::NoDestructor<std::vector<std::weak_ptr<ConfigViewController>>> windows;
    return *windows;
}

// The window one of whose rows is `button`; none for a record no window shows (the catalogue's).
std::shared_ptr<ConfigViewController> WindowShowing(const TalvoButton& button) {
    // Rows are matched by the address of the record, not by TalvoButtonId. Two windows open for
    // headsets of the same model hold separate copies with equal ids, and the address is what
    // tells them apart. The result is a strong reference, so the window lives at least as long as
    // the caller's use of it.
    auto& windows = ShowingWindows();
    std::erase_if(windows, [](const auto& each) { return each.expired(); });
    for (const auto& each : windows) {
        // The pruning above does not make this check needless: RunHeadsetWork holds a strong
        // reference on its own queue, so the last one may be let go on another thread between the
        // two steps.
        const auto window = each.lock();
        if (!window) continue;
        const auto& rows = window->TalvoButtons();
        if (std::find(rows.begin(), rows.end(), &button) != rows.end()) return window;
    }
    return nullptr;
}

// The main window as the window tells it that it has closed.
class OpeningMainWindow final : public ConfigWindowHost {
  public:
    // Held weakly, so an open configuration window does not prolong the main window's life. Once
    // the main window is gone, EnableConfig does nothing.
    explicit OpeningMainWindow(std::weak_ptr<ViewController> mainWindow)
        : mainWindow_(std::move(mainWindow)) {}
    void EnableConfig(const std::shared_ptr<ZyrDevice>& configured) override {
        if (const auto main = mainWindow_.lock()) main->EnableConfig(configured);
    }

  private:
    std::weak_ptr<ViewController> mainWindow_;
};

// A missing Adk counts as having no rules, so callers may pass the headset's Adk without testing
// it first.
bool HasRules(const std::shared_ptr<Adk>& adk, const std::string& key) {
    return adk && adk->IsConfigurationsContainKey(key, std::string(), std::string());
}

// An absent text and an empty one are treated alike: both make the caller go on to its fallback.
bool IsPresentText(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// --- Creation and the open window

std::shared_ptr<ConfigViewController> ConfigViewController::Create() {
    // The object has to belong to a shared_ptr from the start, because Self() and WeakSelf() rest
    // on shared_from_this(), which throws std::bad_weak_ptr for an object without such an owner.
    return std::shared_ptr<ConfigViewController>(new ConfigViewController());
}

// This makes just the holder of the widget pointers. The widgets themselves come with setupUi in
// LoadInterface, so nothing may reach through ui_ before that.
ConfigViewController::ConfigViewController() : ui_(std::make_unique<Ui::ConfigureWindow>()) {}

// Defaulted in this file because destroying the unique_ptr in ui_ needs the complete
// Ui::ConfigureWindow, which ui_ConfigureWindow.h provides here.
ConfigViewController::~ConfigViewController() = default;

void ConfigViewController::Register() {
    ConfigurationWindow::SetFactory([]() -> std::shared_ptr<ConfigurationWindow> { return Create(); });
}

// Null both when no window is set and when the one set is another kind of ConfigurationWindow, so
// callers must test the result.
std::shared_ptr<ConfigViewController> ConfigViewController::Instance() {
    return std::dynamic_pointer_cast<ConfigViewController>(ConfigurationWindow::Instance());
}

void ConfigViewController::SetInstance(std::shared_ptr<ConfigViewController> window) {
    ConfigurationWindow::SetInstance(std::move(window));
}

bool ConfigViewController::isFormOpened() { return formOpened.load(); }

std::shared_ptr<ConfigViewController> ConfigViewController::Self() {
    return std::static_pointer_cast<ConfigViewController>(shared_from_this());
}

std::weak_ptr<ConfigViewController> ConfigViewController::WeakSelf() { return Self(); }

// The caller has to keep the returned timer. The callback holds the window weakly: the window owns
// timers such as RefreshDataTimer_, and a strong reference would make a cycle in which neither is
// ever freed. A tick that comes after the window has gone does nothing.
std::unique_ptr<platform::Timer> ConfigViewController::StartTimer(double seconds, bool repeats,
                                                                  void (ConfigViewController::*elapsed)()) {
    auto timer = std::make_unique<platform::Timer>(platform::RunLoop::Main(), platform::Seconds(seconds),
                                                   repeats, [weak = WeakSelf(), elapsed] {
                                                       if (auto self = weak.lock()) ((*self).*elapsed)();
                                                   });
    timer->Start();
    return timer;
}

// Returns a copy of the pointer made under the lock. The caller can go on using that device after
// the lock is released, even if SetCurrentDevice puts another in its place meanwhile.
std::shared_ptr<ZyrDevice> ConfigViewController::CurrentDevice() const {
    std::lock_guard guard(deviceMutex_);
    return currentDevice_;
}

// Null when there is no device or the device has no headset. CurrentSettings passes the same null
// on, so one test at the end of the chain is enough.
std::shared_ptr<SimpleDevice> ConfigViewController::CurrentHeadset() const {
    const auto device = CurrentDevice();
    return device ? device->SimpDevice() : nullptr;
}

void ConfigViewController::SetCurrentDevice(std::shared_ptr<ZyrDevice> device) {
    std::lock_guard guard(deviceMutex_);
    currentDevice_ = std::move(device);
}

std::shared_ptr<DeviceSettings> ConfigViewController::CurrentSettings() const {
    const auto headset = CurrentHeadset();
    return headset ? headset->CurrentDeviceSettings() : nullptr;
}

QTableView* ConfigViewController::TalvoButtonsTableView() const { return ui_->TalvoButtonsTableView; }
QTableView* ConfigViewController::DeviceOptionsTableView() const { return ui_->DeviceOptionsTableView; }

bool ConfigViewController::IsRefreshDataTimerRunning() const {
    return RefreshDataTimer_ != nullptr && RefreshDataTimer_->IsActive();
}

// awakeFromNib and PrepareVisual ask this before the window is first shown. QWidget::isVisible()
// would be false for every grid at that time, and the layout would treat them all as collapsed.
bool ConfigViewController::IsGridVisible(const QWidget* grid) const {
    gui::AssertGuiThread("ConfigViewController::IsGridVisible");
    // Hidden by the window itself, whether or not the window is on the screen.
    return grid != nullptr && !grid->isHidden();
}

void ConfigViewController::ShowForm(std::shared_ptr<ZyrDevice> device,
                                    std::shared_ptr<ConfigWindowHost> viewController) {
    gui::AssertGuiThread("ConfigViewController::ShowForm");
    TraceScope trace("ConfigViewController", "ShowForm");
    // What the headset shows of its own, to know it from another one at its port later.
    if (const auto headset = device ? device->SimpDevice() : nullptr) {
        const auto seen = headset->AsSeen();
        // The serial number is kept just when the headset reports it as its own, and the address
        // just when it is not empty. Otherwise openedSerial_ and openedAddress_ stay as they were.
        if (seen.ownSerialNumber) openedSerial_ = seen.serialNumber;
        if (auto address = headset->DeviceIdString(); !address.empty()) openedAddress_ = std::move(address);
    }
    // Must come before window() below. Loading the interface runs LocalizeInterface and
    // awakeFromNib, which take the title, the button choices and the option groups from
    // CurrentHeadset().
    SetCurrentDevice(std::move(device));
    mainViewController_ = std::move(viewController);
    initializeCounter_ = INITIALIZE_COUNTER_MAX;
    // Loading the interface sets the window up; it is shown once PrepareVisual has sized it.
    window();
}

void ConfigViewController::ShowForm(const std::shared_ptr<ZyrDevice>& device, ViewController& mainWindow) {
    // weak_from_this() gives an empty reference if no shared_ptr owns the main window; the host
    // then ignores the closing message instead of failing.
    ShowForm(device, std::make_shared<OpeningMainWindow>(mainWindow.weak_from_this()));
}

// --- Loading

void ConfigViewController::LoadInterface(QWidget& window) {
    // The order matters. setupUi creates the widgets, the height constraints wrap them, and the
    // tables get their models and delegates. awakeFromNib comes last because it fills those models
    // and sets the constraints of collapsed groups to 0.
    gui::AssertGuiThread("ConfigViewController::LoadInterface");
    ui_->setupUi(&window);
    auto& ui = *ui_;
    MainScrollViewViewHeight = LayoutConstraint(ui.OptionsStackView);
    TalvoButtonsGridHeight = LayoutConstraint(ui.TalvoButtonsGrid);
    TalvoButtonsTableScrollViewHeight = LayoutConstraint(ui.TalvoButtonsTableScrollView);
    // The option group's title row stays above its table.
    DeviceOptionsGridHeight =
        LayoutConstraint(ui.DeviceOptionsGrid, ui.DeviceOptionsGrid->maximumHeight() -
                                                   ui.DeviceOptionsTableScrollView->maximumHeight());
    DeviceOptionsTableScrollViewHeight = LayoutConstraint(ui.DeviceOptionsTableScrollView);
    MainScrollViewHeight = LayoutConstraint(ui.MainScrollView);
    TopSpaceGridHeight = LayoutConstraint(ui.TopSpaceGrid);
    TalvoButtonsTitleGridHeight = LayoutConstraint(ui.TalvoButtonsTitleGrid);
    TalvoButtonsHeaderGridHeight = LayoutConstraint(ui.TalvoButtonsHeaderGrid);
    MultipointGridHeight = LayoutConstraint(ui.MultipointGrid);
    A2DPGridHeight = LayoutConstraint(ui.A2DPGrid);
    SeparatorGridHeight = LayoutConstraint(ui.SeparatorGrid);
    ClearPairingMemoryGridHeight = LayoutConstraint(ui.ClearPairingMemoryGrid);
    RestoreGridHeight = LayoutConstraint(ui.RestoreGrid);

    // The validator, and the models and delegates below, get the window as their parent. Qt's
    // setValidator, setModel and setItemDelegate do not take ownership, so the parent is what
    // deletes them in the end.
    integerValueFormatter_ = new OnlyIntegerValueFormatter(&window);
    ui.TalvoButtonTextField->setValidator(integerValueFormatter_);

    talvoButtonsModel_ = new TalvoButtonsTableModel(&window);
    ui.TalvoButtonsTableView->setModel(talvoButtonsModel_);
    // The first function receives the row chosen. The second drops the row and passes on the field
    // itself, which is how controlTextDidChanged tells a row's field from the window's own field,
    // reported as nullptr.
    ui.TalvoButtonsTableView->setItemDelegate(new TalvoButtonRowDelegate(
        [weak = WeakSelf()](int row) {
            if (auto self = weak.lock()) self->TalvoButtonChosen(row);
        },
        [weak = WeakSelf()](int, QLineEdit& field) {
            if (auto self = weak.lock()) self->controlTextDidChanged(&field);
        },
        &window));
    // The columns take the widths of the header labels above the table, so a changed header width
    // in the form moves the column with it.
    ui.TalvoButtonsTableView->setColumnWidth(TalvoButtonsTableModel::ChoiceColumn,
                                             ui.TalvoButtonsFunctionHeader->maximumWidth());
    ui.TalvoButtonsTableView->setColumnWidth(TalvoButtonsTableModel::TextColumn,
                                             ui.TalvoButtonsTextHeader->maximumWidth());
    // Persistent editors are created by the delegate for indexes of the model, so both must be set
    // before this call. The table has no rows yet; they arrive with SetRows in awakeFromNib.
    KeepEditorsOpen(*ui.TalvoButtonsTableView,
                    {TalvoButtonsTableModel::ChoiceColumn, TalvoButtonsTableModel::TextColumn});

    deviceOptionsModel_ = new DeviceOptionsTableModel(&window);
    ui.DeviceOptionsTableView->setModel(deviceOptionsModel_);
    ui.DeviceOptionsTableView->setItemDelegate(new DeviceOptionRowDelegate(
        [weak = WeakSelf()](int row, int column, int index) {
            if (auto self = weak.lock()) self->SubOptionPicked(row, column, index);
        },
        &window));
    // Uses the header of the button table, not one of its own, so that the first columns of both
    // tables are equally wide.
    ui.DeviceOptionsTableView->setColumnWidth(DeviceOptionsTableModel::NameColumn,
                                              ui.TalvoButtonsFunctionHeader->maximumWidth());
    ui.DeviceOptionsTableView->setColumnWidth(DeviceOptionsTableModel::StateColumn, 110);
    ui.DeviceOptionsTableView->setColumnWidth(DeviceOptionsTableModel::ValueColumn, 110);
    KeepEditorsOpen(*ui.DeviceOptionsTableView,
                    {DeviceOptionsTableModel::StateColumn, DeviceOptionsTableModel::ValueColumn});

    for (TextButton* button : window.findChildren<TextButton*>())
        button->awakeFromNib();
    LocalizeInterface();
    ConnectActions();
    awakeFromNib();
}

void ConfigViewController::LocalizeInterface() {
    gui::AssertGuiThread("ConfigViewController::LocalizeInterface");
    auto& ui = *ui_;
    const std::pair<QWidget*, const char*> texts[] = {
        {ui.TalvoButtonsTitle, "TalvoButtonsTitle"},
        {ui.TalvoButtonsFunctionHeader, "TalvoButtonsFunctionHeader"},
        {ui.TalvoButtonsTextHeader, "TalvoButtonsTextHeader"},
        {ui.TalvoButtonsDescriptionHeader, "TalvoButtonsDescriptionHeader"},
        {ui.DeviceOptionsTitle, "DeviceOptionsTitle"},
        {ui.A2DPTitle, "A2DPTitle"},
        {ui.MultipointTitle, "MultipointTitle"},
        {ui.ClearPairingMemoryButton, "ClearPairingMemoryButton"},
        {ui.RestoreButton, "RestoreButton"},
        {ui.DefaultButton, "DefaultButton"},
        {ui.CloseButton, "CloseButton"},
        {ui.SaveButton, "SaveButton"},
    };
    for (const auto& [widget, key] : texts) {
        // Labels and buttons share the table above, and qobject_cast gives null for the wrong
        // kind, so a widget takes just one of the two branches. A widget that is neither would
        // keep its text without notice. WindowText also receives the text the form already has.
        if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(WindowText(key, label->text()));
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            button->setText(WindowText(key, button->text()));
    }
    ui.TalvoButtonTextField->setPlaceholderText(
        WindowText("TalvoButtonTextField", ui.TalvoButtonTextField->placeholderText()));
    for (QComboBox* popUp : {ui.A2DPComboBox, ui.MultipointComboBox}) {
        // Relies on the form giving both pop-ups "on" as item 0 and "off" as item 1; setItemText
        // ignores an index that does not exist. The placeholder is what Qt displays while no item
        // is current, at index -1.
        popUp->setItemText(0, WindowText("ChoiceOn", popUp->itemText(0)));
        popUp->setItemText(1, WindowText("ChoiceOff", popUp->itemText(1)));
        popUp->setPlaceholderText(WindowText("ChoiceOther", popUp->placeholderText()));
    }
    const auto headset = CurrentHeadset();
    // The headset's name goes in for the placeholder: a headset called "Desk" turns "Settings of
    // %@" into "Settings of Desk". Without a headset an empty name is put in.
    const std::string title =
        WindowText("ConfigureWindowTitle", QStringLiteral("Settings of %@")).toStdString();
    window()->setWindowTitle(
        QString::fromStdString(Message::Format(title, {headset ? headset->Name() : ""})));
}

void ConfigViewController::ConnectActions() {
    gui::AssertGuiThread("ConfigViewController::ConnectActions");
    auto& ui = *ui_;
    // As the context of the connections below, the window widget ends them when it is destroyed.
    // The slots hold the controller weakly, so a connection does not keep it alive either.
    QWidget* context = window();
    const auto on = [this, context](QPushButton* button, void (ConfigViewController::*action)()) {
        QObject::connect(button, &QPushButton::clicked, context, [weak = WeakSelf(), action] {
            if (auto self = weak.lock()) ((*self).*action)();
        });
    };
    on(ui.SaveButton, &ConfigViewController::MainWindow_SaveEvent);
    on(ui.DefaultButton, &ConfigViewController::MainWindow_SetDefaultEvent);
    on(ui.CloseButton, &ConfigViewController::MainWindow_CloseEvent);
    on(ui.ClearPairingMemoryButton, &ConfigViewController::MainWindow_ClearPairingMemoryEvent);
    on(ui.RestoreButton, &ConfigViewController::MainWindow_RestoreEvent);
    // activated is sent for a choice made by the user, not when code sets the index, so showing
    // the headset's values in the pop-up does not count as an edit. It is also sent when the user
    // picks the same item again.
    QObject::connect(ui.A2DPComboBox, &QComboBox::activated, context, [weak = WeakSelf()](int) {
        if (auto self = weak.lock()) self->A2DPComboBox_SelectionChanged();
    });
    QObject::connect(ui.MultipointComboBox, &QComboBox::activated, context, [weak = WeakSelf()](int) {
        if (auto self = weak.lock()) self->MultipointComboBox_SelectionChanged();
    });
    // Every text change of the window's own fields counts, as the rows' do.
    QObject::connect(ui.TalvoButtonTextField, &QLineEdit::textEdited, context,
                     [weak = WeakSelf()](const QString&) {
                         // nullptr says that the edit came from the window's own field and not
                         // from a table row. textEdited, unlike textChanged, is not sent for
                         // setText.
                         if (auto self = weak.lock()) self->controlTextDidChanged(nullptr);
                     });
}

void ConfigViewController::awakeFromNib() {
    gui::AssertGuiThread("ConfigViewController::awakeFromNib");
    TraceScope trace("ConfigViewController", "awakeFromNib");
    auto& ui = *ui_;
    // All three may be null. The window still opens then: without settings or an Adk, the button
    // table and the four groups below are collapsed.
    const auto headset = CurrentHeadset();
    const auto settings = headset ? headset->CurrentDeviceSettings() : nullptr;
    const auto adk = headset ? headset->CurrentADK() : nullptr;
    settingsAnchor_ = settings;

    // 1. Button choices: the window's own copies of what the settings offer. The catalogue's choices
    // are shared by every headset of the model and every window open for one: a pick, a text or a
    // lock made here stays here.
    if (adk && settings && settings->TalvoButtons && !settings->TalvoButtons->empty()) {
        // ownButtons_ owns the copies, while talvoButtons_ and the table model hold raw pointers
        // to them. Replacing ownButtons_ therefore leaves the old pointers dangling until
        // talvoButtons_ is refilled and SetRows is called.
        ownButtons_ = settings->OfferedTalvoButtons();
        // May be null, in which case every choice starts without a text. With choices 1, 2 and 3
        // and a current choice 2, only the copy of 2 takes over the headset's text.
        const auto current = headset->CurrentTalvoButton();
        talvoButtons_.clear();
        for (const auto& choice : ownButtons_) {
            // The headset's text with its own choice; the other choices start without one.
            choice->TextField = current && current->TalvoButtonId == choice->TalvoButtonId
                                    ? current->TextField
                                    : std::nullopt;
            // The rules are looked up by Name, not by the localised text. A choice without rules
            // stays in the list but is disabled, and its visible texts are not filled in.
            if (HasRules(adk, choice->Name.value_or(""))) {
                choice->NameVisiable = GetLocalizedTalvoButtonName(choice.get());
                choice->DescriptionVisiable = GetLocalizedTalvoButtonDescription(choice.get());
            } else {
                choice->IsEnabled = false;
            }
            talvoButtons_.push_back(choice.get());
        }
        ui.TalvoButtonsGrid->setHidden(false);
        ui.TalvoButtonsTitleGrid->setHidden(false);
        ui.TalvoButtonsHeaderGrid->setHidden(false);
        talvoButtonsModel_->SetRows(talvoButtons_);
        Debug("ConfigViewController awakeFromNib(): Talvo Buttons list:");
        for (const TalvoButton* choice : talvoButtons_)
            Debug("ConfigViewController awakeFromNib(): item: " + choice->Name.value_or(""));
    } else {
        Debug("ConfigViewController awakeFromNib(): Talvo Buttons list is empty");
        ui.TalvoButtonsGrid->setHidden(true);
        ui.TalvoButtonsTitleGrid->setHidden(true);
        ui.TalvoButtonsHeaderGrid->setHidden(true);
        // Hiding and zeroing go together: the hidden state makes PrepareVisual pass over the grid,
        // and the constraint gives up its fixed height.
        TalvoButtonsGridHeight.setConstant(0);
        TalvoButtonsTitleGridHeight.setConstant(0);
        TalvoButtonsHeaderGridHeight.setConstant(0);
    }

    // 2. A2DP, multipoint, clear pairing memory and restore.
    struct Group {
        QWidget* grid;
        LayoutConstraint* height;
        QLabel* description;
        bool visible;
        // Null when there are no settings. A null pointer, an absent text and an empty text all
        // lead to the fallback message.
        const std::optional<std::string>* settingsText;
        MessageType fallback;
        const char* name;
    };
    // Tested first in each visibility condition below, so that short-circuiting keeps settings
    // from being dereferenced when it is null.
    const bool offered = adk && settings;
    const auto backupKeys = adk ? adk->PSKeysToBackup() : std::nullopt;
    // The order counts: the separator is decided at index 1, when both A2DP and multipoint have
    // been dealt with. These two need the rules for on and for off, as their pop-ups offer both;
    // with "A2DPOn" alone the A2DP group is collapsed. Restore needs at least one key to back up.
    const Group groups[] = {
        {ui.A2DPGrid, &A2DPGridHeight, ui.A2DPOptionDescription,
         offered && settings->HasA2DPCfg && HasRules(adk, "A2DPOn") && HasRules(adk, "A2DPOff"),
         settings ? &settings->A2DPOptionDescription : nullptr, MessageType::A2DPOptionDescription,
         "A2DPGrid"},
        {ui.MultipointGrid, &MultipointGridHeight, ui.MultipointOptionDescription,
         offered && settings->HasMultipointCfg && HasRules(adk, "MultipointOn") &&
             HasRules(adk, "MultipointOff"),
         settings ? &settings->MultipointOptionDescription : nullptr,
         MessageType::MultipointOptionDescription, "MultipointGrid"},
        {ui.ClearPairingMemoryGrid, &ClearPairingMemoryGridHeight, ui.ClearPairingMemoryOptionDescription,
         offered && settings->HasClearPairingMemory && HasRules(adk, "ClearPairingMemory"),
         settings ? &settings->ClearPairingMemoryOptionDescription : nullptr,
         MessageType::ClearPairingMemoryOptionDescription, "ClearPairingMemoryGrid"},
        {ui.RestoreGrid, &RestoreGridHeight, ui.RestoreOptionDescription,
         offered && settings->HasBackupRestore && backupKeys && !backupKeys->empty(),
         settings ? &settings->RestoreOptionDescription : nullptr, MessageType::RestoreOptionDescription,
         "RestoreGrid"},
    };
    for (std::size_t i = 0; i < std::size(groups); ++i) {
        const Group& group = groups[i];
        if (group.visible) {
            Debug(std::string("ConfigViewController awakeFromNib(): ") + group.name + " is visible");
            group.grid->setHidden(false);
            const bool own = group.settingsText != nullptr && IsPresentText(*group.settingsText);
            group.description->setText(
                QString::fromStdString(own ? **group.settingsText : MainText(group.fallback)));
        } else {
            Debug(std::string("ConfigViewController awakeFromNib(): ") + group.name + " is collapsed");
            group.grid->setHidden(true);
            group.height->setConstant(0);
        }
        // The separator closes the A2DP and multipoint groups.
        if (i == 1 && !IsGridVisible(ui.A2DPGrid) && !IsGridVisible(ui.MultipointGrid)) {
            ui.SeparatorGrid->setHidden(true);
            SeparatorGridHeight.setConstant(0);
        }
    }

    // 3 to 6: the prompt line, the headset's values, the layout and the editing state.
    SetPromptMessage(GlobalDefinitions::EmptyString());
    // Comes before PrepareVisual, whose queued block later reads the sizes of talvoButtons_ and
    // deviceOptions_ to work out the heights.
    SetDevice();
    PrepareVisual();
    // Queued after the block that PrepareVisual has just posted, so the editing state is set once
    // the layout has had its turn, not in the middle of the setup.
    platform::MainQueue().Async([weak = WeakSelf()] {
        if (auto self = weak.lock()) self->SetDeviceState(GlobalState::DeviceConfiguration);
    });

    // 7. Nothing to save yet.
    ui.SaveButton->setEnabled(false);
    ui.DefaultButton->setEnabled(true);

    // 8. Choosing a button row reaches, through the record, the window whose row it is.
    ShowingWindows().push_back(WeakSelf());
    // The observer belongs to the record type, not to one window, and captures nothing. Setting it
    // again for each window is harmless, since WindowShowing finds the right window from the
    // record at every call.
    TalvoButton::SetSelectionObserver([](const TalvoButton& button) {
        // ShowingWindows() may be used on the main thread only, so a selection made on another
        // thread is ignored here.
        if (!platform::RunLoop::IsMainThread()) return;
        if (const auto window = WindowShowing(button)) window->RadioIsSelected_Checked(button.TalvoButtonId);
    });

    // 9. The refresh tick follows the option pop-ups, which tell nobody when they change.
    if (headset && !headset->DeviceOptions().empty()) {
        RefreshDataTimer_ =
            StartTimer(kRefreshInterval, true, &ConfigViewController::RefreshDataTimer_Elapsed);
    }

    // Set last, so that whoever sees true finds the models, handlers and timer in place. The
    // window may not be on the screen yet, because PrepareVisual shows it from the main queue.
    formOpened.store(true);
}

void ConfigViewController::PrepareVisual() {
    // Deferred, so the sizes are taken after the caller has finished its setup. By then the window
    // may have gone or begun to close, and the block must not show it again.
    platform::MainQueue().Async([weak = WeakSelf()] {
        const auto self = weak.lock();
        if (!self || self->closing_) return;
        TraceScope trace("ConfigViewController", "PrepareVisual");
        auto& ui = *self->ui_;
        ui.ConfigProgressIndicator->setFixedHeight(4);
        // Starts from the height the whole stack asks for. Each visible table's old share is then
        // replaced by the height its rows really need.
        double height = ui.OptionsStackView->sizeHint().height();
        if (self->IsGridVisible(ui.TalvoButtonsGrid)) {
            const double rows = ui.TalvoButtonsTableView->verticalHeader()->defaultSectionSize() *
                                static_cast<double>(self->talvoButtons_.size());
            // Must be read before the constraint is overwritten, or the correction below would
            // cancel out. With a stack of 700, a grid of 200, 5 rows of 30 and a top space of 20,
            // the height becomes 700 - 200 + 150 - 20 = 630.
            const double grid = self->TalvoButtonsGridHeight.constant();
            self->TalvoButtonsGridHeight.setConstant(rows);
            self->TalvoButtonsTableScrollViewHeight.setConstant(rows);
            ui.TopSpaceGrid->setHidden(true);
            height = height - grid + rows - self->TopSpaceGridHeight.constant();
            self->TopSpaceGridHeight.setConstant(0);
        }
        if (self->IsGridVisible(ui.DeviceOptionsGrid)) {
            const double rows = ui.DeviceOptionsTableView->verticalHeader()->defaultSectionSize() *
                                static_cast<double>(self->deviceOptions_.size());
            const double grid = self->DeviceOptionsGridHeight.constant();
            // The rows alone are set here, since this constraint was created with the title row's
            // height given separately as its second argument.
            self->DeviceOptionsGridHeight.setConstant(rows);
            height = height - grid + rows;
            self->DeviceOptionsTableScrollViewHeight.setConstant(rows);
        }
        self->MainScrollViewViewHeight.setConstant(height);
        QWidget* window = self->window();
        // A content height equal to the scroll view's goes to the scrolling branch. With a height
        // of 400, a scroll view of 520, a prompt of 30 and buttons of 50, the scroll view becomes
        // 402 and the window 402 + 30 + 50 + 20 = 502 tall.
        if (height < self->MainScrollViewHeight.constant()) {
            // Everything fits: the window is as tall as its content.
            self->MainScrollViewHeight.setConstant(height + 2.0);
            const int prompt = ui.ConfigurationPromptGrid->maximumHeight();
            const int buttons = ui.ButtonsGrid->maximumHeight();
            window->resize(kWindowWidth,
                           static_cast<int>(self->MainScrollViewHeight.constant()) + prompt + buttons + 20);
        } else {
            window->resize(kWindowWidth, kScrollingWindowHeight);
        }
        self->ShowWindow();
    });
}

// --- Localised texts

namespace {

// The first Chinese text that is present and not empty, with a Chinese localisation.
template <typename Record, typename Field>
std::optional<std::string> ChineseText(const Links<Record>& chinese, Field field) {
    // Only the first preferred localisation decides: "zh-Hans" in front selects the Chinese texts,
    // while "en" followed by "zh-Hans" does not. No result means that the caller uses the record's
    // own text.
    const auto preferred = platform::store::PreferredLocalizations();
    if (preferred.empty() || preferred.front().find("zh") == std::string::npos || !chinese)
        return std::nullopt;
    // Null records and blank texts are passed over, so a later record can still supply the text.
    // The field is a pointer to member, which lets one template serve both the button and the
    // option records.
    for (const Record* record : *chinese)
        if (record != nullptr && IsPresentText(record->*field)) return *(record->*field);
    return std::nullopt;
}

}  // namespace

std::string ConfigViewController::GetLocalizedTalvoButtonName(const TalvoButton* button) {
    // Falls back in steps: the Chinese text, then the record's own, then an empty string. The
    // three functions below work the same way, so none of them fails on a null record or an absent
    // text.
    if (button == nullptr) return {};
    return ChineseText(button->TalvoButtonChineseData, &TalvoButtonChinese::Name)
        .value_or(button->Name.value_or(""));
}

std::string ConfigViewController::GetLocalizedTalvoButtonDescription(const TalvoButton* button) {
    if (button == nullptr) return {};
    return ChineseText(button->TalvoButtonChineseData, &TalvoButtonChinese::Description)
        .value_or(button->Description.value_or(""));
}

std::string ConfigViewController::GetLocalizedDeviceOptionName(const DeviceOption* option) {
    if (option == nullptr) return {};
    return ChineseText(option->DeviceOptionChineseData, &DeviceOptionChinese::NameChinese)
        .value_or(option->Name.value_or(""));
}

std::string ConfigViewController::GetLocalizedDeviceOptionDescription(const DeviceOption* option) {
    if (option == nullptr) return {};
    return ChineseText(option->DeviceOptionChineseData, &DeviceOptionChinese::DescriptionChinese)
        .value_or(option->Description.value_or(""));
}

// --- Timers

void ConfigViewController::PromptShowTimer_Elapsed() {
    // The timer is let go after its handler has returned.
    if (PromptShowTimer_)
        platform::MainQueue().Async(
            [timer = std::shared_ptr<platform::Timer>(std::move(PromptShowTimer_))] {});
}

void ConfigViewController::PreventRefreshScrollTimer_Elapsed() { isAllowRefreshScroll_ = true; }

// --- Headset work

void ConfigViewController::RunHeadsetWork(std::function<void()> work) {
    // Raised before the work is queued, so work still waiting counts as under way too: two calls
    // in a row make 2 until the first has finished.
    ++workUnderWay_;
    // Unlike the timers and slots, this holds the window strongly, so the work can use its members
    // even if the window is closed before its turn comes.
    workQueue_.Async([self = Self(), work = std::move(work)] {
        work();
        --self->workUnderWay_;
    });
}

void ConfigViewController::PostProgress(double value) {
    // Widgets may be touched on the main thread only, so the value is posted there, which lets
    // headset work call this from its own queue. The fraction is cut off: 33.7 is shown as 33.
    platform::MainQueue().Async([weak = WeakSelf(), value] {
        if (auto self = weak.lock()) self->ui_->ConfigProgressIndicator->setValue(static_cast<int>(value));
    });
}

void ConfigViewController::ProgressStep(double value) {
    // Blocks the calling thread for the interval, so it belongs in headset work; on the main
    // thread it would freeze the window.
    platform::SleepFor(platform::Seconds(MIN_SLEEP_INTERVAL));
    PostProgress(value);
}

void ConfigViewController::ShowBox(const std::string& messageText, const std::string& informativeText,
                                   std::vector<std::string> buttons) {
    GlobalInfo::SharedInstance().ShowMessageBox(messageText, informativeText, std::move(buttons));
}

bool ConfigViewController::AskYesNo(MessageType question, const std::string& headsetName) {
    // The question supplies the title, with the headset's name filled in, and Yes is the first
    // button in the list.
    const auto answer = GlobalInfo::SharedInstance().ShowMessageBox(
        configwindow::TitleText(question, {headsetName}), GlobalDefinitions::EmptyString(),
        std::vector<std::string>{MainText(MessageType::Yes), MainText(MessageType::No)});
    // Any answer other than 1000 counts as no, so the caller goes ahead on an explicit yes alone.
    return answer == 1000;
}
