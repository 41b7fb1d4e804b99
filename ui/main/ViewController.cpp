// ViewController: the controller itself, its outlets, the null tests and the selection, and the device
// table (its reload, selection changes and access).
#include "ui/main/ViewController.h"

#include <QEvent>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"
#include "service/FWServerData.h"
#include "ui/dialogs/ApplicationMenu.h"
#include "ui/dialogs/GuiThread.h"
#include "ui/main/DeviceTableModel.h"
#include "ui/main/DeviceTableView.h"
#include "ui/main/HeadsetTableItem.h"
#include "ui/main/MainWindowSupport.h"
#include "ui_Main.h"
#include "updates/VersionChecker.h"

using mainwindow::Debug;

// The window's own changes of the selection are not the user's: the selection change they cause is
// not handled as one. Scoped, so that a change the platform does not report never swallows the next
// click.
class ViewController::SelectionGuard {
  public:
    // Remembers the earlier value instead of assuming false, so guards can nest: an inner guard
    // puts back true, and only the outermost one lets selection changes be handled again.
    explicit SelectionGuard(ViewController& controller)
        : controller_(controller), previous_(controller.selectionInProgress_) {
        controller_.selectionInProgress_ = true;
    }
    ~SelectionGuard() { controller_.selectionInProgress_ = previous_; }
    SelectionGuard(const SelectionGuard&) = delete;
    SelectionGuard& operator=(const SelectionGuard&) = delete;

  private:
    ViewController& controller_;
    const bool previous_;
};

std::shared_ptr<ViewController> ViewController::Create(QMainWindow* window) {
    std::shared_ptr<ViewController> controller(new ViewController(window));
    // Load has to wait until the shared_ptr owns the controller: it registers callbacks through
    // weak_from_this(), which is still empty inside the constructor, and each of them would then
    // find no controller.
    controller->Load();
    return controller;
}

ViewController::ViewController(QMainWindow* window)
    : window_(window), ui_(std::make_unique<Ui::ViewController>()) {}

ViewController::~ViewController() {
    for (const auto token : observers_)
        platform::NotificationCenter::Default().RemoveObserver(token);
    // A window passed to Create must still exist here. One the controller made itself does,
    // because ownWindow_ is a member and is destroyed only after this body has run.
    if (window_) window_->removeEventFilter(this);
}

void ViewController::Load() {
    if (!window_) {
        ownWindow_ = std::make_unique<QMainWindow>();
        window_ = ownWindow_.get();
    }
    view_ = new QWidget(window_);
    ui_->setupUi(view_);
    if (QWidget* central = window_->centralWidget()) {
        // The application's window keeps its own central widget; the form fills it.
        auto* layout = central->layout() ? central->layout() : new QVBoxLayout(central);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view_);
    } else {
        window_->setCentralWidget(view_);
    }
    window_->installEventFilter(this);

    model_ = new DeviceTableModel(view_);
    // Setting the model gives the view a new selection model and the header its columns, so the
    // section sizing and the selectionChanged connection below must come after it.
    tableView()->setModel(model_);
    QHeaderView& header = *tableView()->horizontalHeader();
    header.setSectionResizeMode(DeviceTableModel::ImageColumn, QHeaderView::Fixed);
    header.resizeSection(DeviceTableModel::ImageColumn, DeviceTableModel::kIconSize);
    header.setSectionResizeMode(DeviceTableModel::NameColumn, QHeaderView::Stretch);
    header.setSectionResizeMode(DeviceTableModel::VersionColumn, QHeaderView::ResizeToContents);
    QObject::connect(tableView()->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                     [this] { tableViewSelectionDidChange(); });

    QObject::connect(btnUpdate(), &QPushButton::clicked, this, [this] { UpdateCommand(); });
    QObject::connect(btnConfigure(), &QPushButton::clicked, this, [this] { ConfigureButtonCommand(); });
    QObject::connect(btnCheckCurrentVersion(), &QPushButton::clicked, this,
                     [this] { CheckCurrentVersionCommand(); });
    QObject::connect(btnCheckLatestVersion(), &QPushButton::clicked, this,
                     [this] { CheckLatestVersionCommand(); });
    QObject::connect(btnReleaseNote(), &QPushButton::clicked, this, [this] { ReleaseNoteCommand(); });
    QObject::connect(btnImportantInfo(), &QPushButton::clicked, this, [this] { ImportantInfoButton(); });
    // Nothing is selected yet, so this starts the command buttons disabled and hides the ones that
    // depend on a row.
    ShowCommands();
    awakeFromNib();
}

// --- Outlets.

QLabel* ViewController::lbWarning() const { return ui_->lbWarning; }
QLabel* ViewController::lbTitle() const { return ui_->lbTitle; }
QLabel* ViewController::lbDfuStatusDescription() const { return ui_->lbDfuStatusDescription; }
QLabel* ViewController::lbBytes() const { return ui_->lbBytes; }
QProgressBar* ViewController::progressLevel() const { return ui_->progressLevel; }
QFrame* ViewController::progressLevelLine1() const { return ui_->progressLevelLine1; }
QFrame* ViewController::progressLevelLine2() const { return ui_->progressLevelLine2; }
QLabel* ViewController::lbNoDevice() const { return ui_->lbNoDevice; }
QLabel* ViewController::lbNoDeviceCurrentVersion() const { return ui_->lbNoDeviceCurrentVersion; }
QLabel* ViewController::lbNoDeviceLatestVersion() const { return ui_->lbNoDeviceLatestVersion; }
QFrame* ViewController::scrollView() const { return ui_->scrollView; }
DeviceTableView* ViewController::tableView() const { return ui_->tableView; }
// SizeScrollView sets minimum and maximum to the same value, so the maximum is the frame's height
// once it has run.
int ViewController::scrollViewHeight() const { return ui_->scrollView->maximumHeight(); }
QPushButton* ViewController::btnUpdate() const { return ui_->btnUpdate; }
QPushButton* ViewController::btnConfigure() const { return ui_->btnConfigure; }
QPushButton* ViewController::btnCheckCurrentVersion() const { return ui_->btnCheckCurrentVersion; }
QPushButton* ViewController::btnCheckLatestVersion() const { return ui_->btnCheckLatestVersion; }
QPushButton* ViewController::btnReleaseNote() const { return ui_->btnReleaseNote; }
QPushButton* ViewController::btnImportantInfo() const { return ui_->btnImportantInfo; }

// --- Services.

void ViewController::SetFirmwareChecks(std::shared_ptr<FirmwareChecks> checks) {
    // The services can be replaced while another thread reads them; the mutex covers the pointer
    // only, not what the service does.
    std::lock_guard guard(servicesMutex_);
    firmwareChecks_ = std::move(checks);
}

void ViewController::SetVersionChecker(std::shared_ptr<VersionChecker> checker) {
    std::lock_guard guard(servicesMutex_);
    versionChecker_ = std::move(checker);
}

std::shared_ptr<FirmwareChecks> ViewController::Checks() const {
    // Returns a copy of the shared_ptr, so a caller can go on using its service after a setter has
    // replaced it.
    std::lock_guard guard(servicesMutex_);
    return firmwareChecks_;
}

std::shared_ptr<VersionChecker> ViewController::Versions() const {
    std::lock_guard guard(servicesMutex_);
    return versionChecker_;
}

void ViewController::SetMenu(ApplicationMenu* menu) {
    menu_ = menu;
    // A separate flag is needed because null is a valid choice: after SetMenu(nullptr) there is no
    // menu, and the application delegate is no longer asked.
    menuSet_ = true;
}

ApplicationMenu* ViewController::appDelegate() const {
    if (menuSet_) return menu_;
    // Null when there is no delegate or when it is not an ApplicationMenu.
    return dynamic_cast<ApplicationMenu*>(GlobalInfo::SharedInstance().appDelegate().get());
}

// as_const selects the const overload; a plain call would call this function again without end.
ApplicationMenu* ViewController::appDelegate() { return std::as_const(*this).appDelegate(); }

// --- The controller.

void ViewController::Later(std::function<void(ViewController&)> work) {
    // The queued work holds only a weak pointer, so it does not prolong the controller's life and
    // is dropped if the controller has gone. While the work runs, `self` keeps the controller
    // alive.
    platform::MainQueue().Async([weak = weak_from_this(), work = std::move(work)] {
        gui::AssertGuiThread("ViewController::Later");
        if (const auto self = weak.lock()) work(*self);
    });
}

void ViewController::awakeFromNib() {
    Debug("ViewController awakeFromNib(): Set wnd reference to AppDelegate.");
    auto& center = platform::NotificationCenter::Default();
    // The tokens are kept because the destructor needs them to remove the observers.
    observers_.push_back(
        center.AddObserver("Instance_AnyFWVersionDetected",
                           [weak = weak_from_this()](const platform::Notification& notification) {
                               if (const auto self = weak.lock())
                                   self->Instance_AnyFWVersionDetected(notification);
                           }));
    auto& manager = DeviceManager::SharedInstance();
    manager.SetVCDeviceChangedFunc(
        [weak = weak_from_this()](ReturnCode event, const std::shared_ptr<ZyrDevice>& device) {
            if (const auto self = weak.lock()) self->DeviceChanged(event, device);
        });
    // The device core runs the updates; the window shows what they report.
    manager.SetUpdateReported(
        [weak = weak_from_this()](const std::shared_ptr<ZyrDevice>& device, const UpdateReport& report) {
            if (const auto self = weak.lock()) self->UpdateReported(device, report);
        });
    // Each change is shown as it stands when the main thread comes to it.
    for (const char* changed :
         {DriverHostStatus::kChangedNotification, FWServerData::kReachChangedNotification,
          DeviceManager::kIdentifyingChangedNotification}) {
        observers_.push_back(
            center.AddObserver(changed, [weak = weak_from_this()](const platform::Notification&) {
                // ShowWhyNoHeadset belongs to the main thread, so the handler only queues it,
                // whichever thread it is called on.
                platform::MainQueue().Async([weak] {
                    if (const auto self = weak.lock()) self->ShowWhyNoHeadset();
                });
            }));
    }
    // A headset the device core could not identify took a listed headset's port: its row offers less.
    observers_.push_back(center.AddObserver(
        DeviceManager::kUnidentifiedAtPortNotification,
        [weak = weak_from_this()](const platform::Notification& notification) {
            const auto* entry = notification.Get<std::shared_ptr<ZyrDevice>>("device");
            // A notification without a device, or with a null one, is ignored.
            if (!entry || !*entry) return;
            // The shared_ptr itself is captured, not the pointer into the notification, so the
            // device is still there when the main thread gets to the work.
            platform::MainQueue().Async([weak, entry = *entry] {
                const auto self = weak.lock();
                // The selection is tested when the work runs, not when the notification came,
                // since the user may have moved to another row in between. Only the selected
                // headset has a form to fill again.
                if (self && !self->IsSelectedDeviceRowNull() && self->SelectedDevice()->Device == entry)
                    self->FillFormDevice(self->SelectedDevice(), true, false);
            });
        },
        &manager));
    // Changes from before the observers were added are not announced again, so the present state
    // is shown once here.
    ShowWhyNoHeadset();
    if (!devices_.empty()) ReloadTablePreserverFocus();
}

void ViewController::windowDidBecomeKey() {
    gui::AssertGuiThread("ViewController::windowDidBecomeKey");
    auto& info = GlobalInfo::SharedInstance();
    // Showing a window usually brings both a Show and a WindowActivate event, and each later
    // activation brings another; the flag lets only the first one through.
    if (info.IsUpdaterFormOpened()) return;
    window_->setWindowTitle(QString::fromStdString(info.ProductName().value_or(std::string())));
    info.SetIsUpdaterFormOpened(true);
    Logger::Info("USER ACTION: Zyr Updater form opened");
    DeviceManager::SharedInstance().CheckDriverHost();
    // BlankForm, FillFormCommon and the FillFormDevice below only queue their work, in this order:
    // the form is emptied first, and the device's values come last. The states set in the loop are
    // in place before the queued device form is filled.
    BlankForm(false);
    FillFormCommon();
    for (const auto& row : devices_) {
        if (!row->Name || row->Name->empty()) continue;
        // A headset in the middle of an update keeps its state: the update goes on while the window
        // was closed, and its steps follow that state.
        if (IsUpdateProcess(row)) continue;
        SetDeviceState(GlobalState::Idle, row->Device);
    }
    // The row is picked now, not when the queued work runs; it is null when rows exist but none is
    // selected.
    if (!devices_.empty()) FillFormDevice(SelectedDevice(), true, false);
}

bool ViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_) {
        switch (event->type()) {
            case QEvent::Show:
            case QEvent::WindowActivate:
                windowDidBecomeKey();
                break;
            case QEvent::Close:
                // A refused close is both ignored and swallowed: returning true keeps the event
                // from the window, which therefore stays open. An accepted close runs
                // windowWillClose first and then reaches the window as usual.
                if (!windowShouldClose()) {
                    event->ignore();
                    return true;
                }
                windowWillClose();
                break;
            default:
                break;
        }
    }
    return QObject::eventFilter(watched, event);
}

const std::vector<std::shared_ptr<HeadsetTableItem>>& ViewController::Devices() const { return devices_; }

void ViewController::SetDevices(std::vector<std::shared_ptr<HeadsetTableItem>> rows) {
    // Giving the model new rows can change the selection, which must not count as a click.
    SelectionGuard guard(*this);
    // devices_ and the model must hold the same rows in the same order, because RowAt looks up a
    // table row number in devices_. Hence the copy here and the move into the model.
    devices_ = rows;
    model_->SetRows(std::move(rows));
    SizeScrollView();
}

void ViewController::SizeScrollView() {
    // Two fixed heights: 99 for no row or one, 196 for two or more; further rows do not make the
    // frame grow.
    const int height = devices_.size() >= 2 ? 196 : 99;
    scrollView()->setMinimumHeight(height);
    scrollView()->setMaximumHeight(height);
}

std::shared_ptr<HeadsetTableItem> ViewController::RowAt(int index) const {
    // Turns -1 (no selection) and a number past the end into null, so callers can pass a table row
    // without checking it.
    if (index < 0 || static_cast<std::size_t>(index) >= devices_.size()) return nullptr;
    return devices_[static_cast<std::size_t>(index)];
}

std::shared_ptr<HeadsetTableItem> ViewController::RowOf(const std::shared_ptr<ZyrDevice>& device) const {
    // Its own row first: the row at its port may still hold the entry it was before it was plugged in again.
    for (const auto& row : devices_)
        if (!IsDeviceRowNull(row) && row->Device == device) return row;
    const auto location = mainwindow::LocationOf(device);
    // Two empty optionals compare equal. Without this return, a headset with no location id would
    // be matched to the first row whose headset has none either.
    if (!location) return nullptr;
    for (const auto& row : devices_) {
        if (IsDeviceRowNull(row)) continue;
        if (mainwindow::LocationOf(row->Device) == location) return row;
    }
    return nullptr;
}

// Gives a row number only when the row, its device and the device's headset record are all there.
// A highlighted row whose headset record is gone therefore counts as no selection, here and in
// SelectedDevice.
int ViewController::GetSelectedRow() const {
    const auto selected = tableView()->selectionModel()->selectedRows();
    if (selected.isEmpty()) {
        Debug("ViewController GetSelectedRow(): return -1");
        return -1;
    }
    const int index = selected.front().row();
    const auto row = RowAt(index);
    if (devices_.empty() || !row || !row->Device) {
        Debug("ViewController GetSelectedRow(): return -1, Device is nil");
        return -1;
    }
    if (!row->Device->SimpDevice()) {
        Debug("ViewController GetSelectedRow(): return -1, SimpDevice is nil");
        return -1;
    }
    Debug("ViewController GetSelectedRow(): return " + std::to_string(index));
    return index;
}

std::shared_ptr<HeadsetTableItem> ViewController::SelectedDevice() const {
    const int index = GetSelectedRow();
    return index == -1 ? nullptr : RowAt(index);
}

bool ViewController::IsZyrDeviceNull(const std::shared_ptr<ZyrDevice>& device) const {
    const bool isNull = !device || !device->SimpDevice();
    Debug(isNull ? "ViewController IsZyrDeviceNull(): return true"
                 : "ViewController IsZyrDeviceNull(): return false");
    return isNull;
}

bool ViewController::IsDeviceRowNull(const std::shared_ptr<HeadsetTableItem>& row) const {
    const bool isNull = !row || !row->Device || !row->Device->SimpDevice();
    Debug(isNull ? "ViewController IsDeviceRowNull(): return true"
                 : "ViewController IsDeviceRowNull(): return false");
    return isNull;
}

bool ViewController::IsSelectedDeviceRowNull() const {
    const auto row = SelectedDevice();
    const bool isNull = !row || !row->Device || !row->Device->SimpDevice();
    Debug(isNull ? "ViewController IsSelectedDeviceRowNull(): return true"
                 : "ViewController IsSelectedDeviceRowNull(): return false");
    return isNull;
}

void ViewController::ShowTitle(const std::string& title) {
    Later([title](ViewController& self) { self.TitleChanged(title); });
}

void ViewController::TitleChanged(const std::string& title) {
    std::string text = title;
    static constexpr std::string_view kFrom = "Quintar";
    static constexpr std::string_view kTo = "Sorvik";
    // The search goes on behind the inserted text, so that text is never searched itself and the
    // loop is sure to end. With kFrom of 7 characters and kTo of 6, a title holding kFrom, " 5 and
    // " and kFrom again is matched at 0, then searched from 6 and matched at 13.
    for (std::size_t at = text.find(kFrom); at != std::string::npos; at = text.find(kFrom, at + kTo.size()))
        text.replace(at, kFrom.size(), kTo);
    lbTitle()->setText(QString::fromStdString(text));
    lbTitle()->setVisible(true);
    Debug("ViewController TitleChanged(): Title = " + lbTitle()->text().toStdString());
}

QWidget* ViewController::findViewInSubview(const std::vector<QWidget*>& subviews, const QWidget* ignoreView,
                                           const std::function<bool(QWidget*)>& test) {
    for (QWidget* view : subviews) {
        // The test comes before the comparison with `ignoreView`, so that view itself can still be
        // the result; only its children are left out.
        if (test(view)) return view;
        if (view == ignoreView) continue;
        std::vector<QWidget*> children;
        // children() also lists layouts and other objects that are not widgets; the cast filters
        // them out.
        for (QObject* child : view->children())
            if (auto* widget = qobject_cast<QWidget*>(child)) children.push_back(widget);
        if (QWidget* found = findViewInSubview(children, ignoreView, test)) return found;
    }
    return nullptr;
}

// --- The device table.

void ViewController::tableViewSelectionDidChange() {
    gui::AssertGuiThread("ViewController::tableViewSelectionDidChange");
    // Set while a SelectionGuard lives, so this change was made by the window itself.
    if (selectionInProgress_) return;
    if (addDeviceLock_) {
        // The change is dropped, but the flag applies to one selection change only and is cleared
        // here too, or it would wrongly affect the next one.
        isIgnoreBlankFormForSelection_ = false;
        return;
    }
    {
        // The guard covers the work below, so a selection change caused by it does not enter this
        // method again.
        SelectionGuard guard(*this);
        const auto selected = SelectedDevice();
        if (selected) {
            FillFormDevice(selected, true, isIgnoreBlankFormForSelection_);
            ReloadTablePreserverFocus();
        }
        // Hides the title left from the row before, unless the new row is being updated or the
        // caller asked to keep the form. FillFormDevice above has only queued its work, so the
        // form is filled after this line, not before.
        if (!IsUpdateProcess(selected) && !isIgnoreBlankFormForSelection_) lbTitle()->setVisible(false);
        ShowCommands();
    }
    isIgnoreBlankFormForSelection_ = false;
}

void ViewController::ReloadTablePreserverFocus() {
    Later([](ViewController& self) { self.ReloadTableNow(); });
}

void ViewController::ReloadTableNow() {
    SelectionGuard guard(*this);
    SizeScrollView();
    // Read before Reload, which may drop the selection. What is kept is the row number, not the
    // headset.
    const auto selected = tableView()->selectionModel()->selectedRows();
    model_->Reload();
    // Selects again only if the reload lost the row. If the table has become shorter and the row
    // no longer exists, SelectRow clears the selection instead.
    if (!selected.isEmpty() && !tableView()->selectionModel()->isRowSelected(selected.front().row()))
        SelectRow(selected.front().row());
    ShowCommands();
}

// Outside a SelectionGuard, a selection changed here goes through tableViewSelectionDidChange like
// a click and fills the form; inside one, it only moves the highlight.
void ViewController::SelectRow(int row) {
    gui::AssertGuiThread("ViewController::SelectRow");
    auto* selection = tableView()->selectionModel();
    // Covers -1 as well as a row the model no longer has.
    if (row < 0 || row >= model_->rowCount()) {
        selection->clearSelection();
        return;
    }
    const QModelIndex index = model_->index(row, 0);
    // The Rows flag matters: selectedRows(), which the rest of the class reads, reports only rows
    // selected across all their columns.
    selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void ViewController::SetTableAccess(bool value) {
    gui::AssertGuiThread("ViewController::SetTableAccess");
    Debug(std::string("ViewController SetTableAccess(): value = ") + (value ? "true" : "false"));
    if (tableView()->selectionModel()->selectedRows().isEmpty()) return;
    tableView()->setEnabled(value);
    // Giving access back enables the table only; the row flags cleared below are not restored
    // here.
    if (value) return;
    // Every row loses its commands, not just the selected one, so choosing another row does not
    // offer them again. ShowCommands then passes the selected row's flags to the buttons at once,
    // while the table is redrawn later.
    for (const auto& row : devices_) {
        row->CanCheckCurrentVersion = false;
        row->CanCheckLastVersion = false;
        row->CanStartConfig = false;
        row->CanStartUpgrade = false;
    }
    ShowCommands();
    ReloadTablePreserverFocus();
}

void ViewController::ShowCommands() {
    const auto selection = tableView()->selectionModel()->selectedRows();
    // Asks less than SelectedDevice: the row needs a device, but not a headset record.
    const auto row = selection.isEmpty() ? nullptr : RowAt(selection.front().row());
    // Tested first in each condition below, so `row` is not dereferenced when null. Without a row,
    // Update, Configure and the current version check stay visible but disabled, and the other
    // three buttons are hidden.
    const bool present = row && row->Device;
    btnUpdate()->setEnabled(present && row->CanStartUpgrade);
    btnConfigure()->setEnabled(present && row->CanStartConfig);
    btnCheckCurrentVersion()->setEnabled(present && row->CanCheckCurrentVersion);
    btnCheckLatestVersion()->setVisible(present && !row->IsCheckLastVersionHidden);
    btnCheckLatestVersion()->setEnabled(present && row->CanCheckLastVersion);
    btnReleaseNote()->setVisible(present && !row->IsHiddenViewNote);
    btnReleaseNote()->setEnabled(present && row->CanViewNote);
    btnImportantInfo()->setVisible(present && row->IsShowMessage);
    // No flag of its own: whenever the row makes this button visible, it can be pressed.
    btnImportantInfo()->setEnabled(present);
}

void ViewController::LogRows(const char* heading, const char* prefix) const {
    // Checked once up front, so no row text is built when Debug lines are off.
    if (!Logger::IsEnabled(LogLevels::Debug)) return;
    const std::string stars(45, '*');
    Logger::Debug(heading);
    Logger::Debug(stars);
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        const auto& row = *devices_[i];
        // The closing bracket is added here, so `prefix` must end with the opening one: "Devices("
        // gives "Devices(0): Name = " for the first row. A missing name or version is logged as
        // empty text.
        Logger::Debug(std::string(prefix) + std::to_string(i) + "): Name = " + row.Name.value_or("") +
                      ", Current Version = " + row.Version.value_or("") +
                      ", Latest Version = " + row.LatestVersion().value_or(""));
    }
    Logger::Debug(stars);
}
