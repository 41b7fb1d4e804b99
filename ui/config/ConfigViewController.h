#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Enumerations.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "ui/config/LayoutConstraint.h"
#include "ui/dialogs/WindowController.h"
#include "ui/main/ConfigurationWindow.h"

class DeviceOption;
class DeviceOptionsTableModel;
class DeviceSettings;
class DeviceSubOption;
class OnlyIntegerValueFormatter;
class QLineEdit;
class QString;
class QTableView;
class QWidget;
class SimpleDevice;
class TalvoButton;
class TalvoButtonsTableModel;
class ZyrDevice;
class ConfigWindowHost;
enum class MessageType : std::uint8_t;
namespace platform {
class Timer;
}
namespace Ui {
class ConfigureWindow;
}

// The configuration window ("ConfigureWindow") of one attached headset: its programmable-button
// choice with its text, its device options with their state and value sub-options, A2DP and
// multipoint, clearing the pairing memory and restoring the PS-key backup of the last update.
//
// The window shows what the device core read from the headset and asks the core to act: Save writes
// the changed settings through the headset's configuration rules on a background queue and resets
// the headset; when the headset is back, the main window hands it to ResetSuccessful, which reloads
// the window and reports the outcome. Work that writes to the headset (save, clear, restore, the
// return to HID mode) runs one piece at a time on the window's own queue, and closing the window
// waits for it before the headset is handed back to the main window.
//
// Window work runs on the main thread; SetDeviceState and SetPromptMessage may be called from any
// thread and post their work there. The button-choice rows are the window's own copies of the choices
// its headset's settings offer: the catalogue's choices are shared by every headset of a model and by
// every window open for one, so a pick, a text or a lock stays in the window that made it. The option
// rows are the headset's own records.
class ConfigViewController final : public WindowController, public ConfigurationWindow {
  public:
    static constexpr double MIN_SLEEP_INTERVAL = 0.04;
    static constexpr std::int64_t INITIALIZE_COUNTER_MAX = 1;
    static constexpr double kRefreshInterval = 0.5;
    static constexpr double kPromptMinimumSeconds = 1.0;
    static constexpr double kPreventRefreshScrollSeconds = 1.0;
    // How long the window waits for its headset to come back from the reset of a save or a restore,
    // or from its restart back to HID mode (as an update waits for its headset's return).
    static constexpr double kResetReturnSeconds = 29.0;
    // How often the window that waits for its headset's restart back to HID mode looks whether the
    // headset has left the bus and stayed away (unplugged) instead.
    static constexpr double kDepartureWatchInterval = 0.5;
    // Leaving the bus is part of that restart. The headset is taken for unplugged only once it has stayed
    // away this long after the device core saw it leave, itself 2 to 3 s after it left (the listener
    // settles a removal first). A headset's restart, the chip's reboot and its enumeration, takes 0.8 s on
    // an idle machine and 2.5 s or more on a busy one; its return is seen 2 to 3 s after it is back. So a
    // headset back within 9 s of leaving is the restart's return, one away longer is told 12 to 13 s after
    // it left: well before the 20 s the device core keeps a restarting headset listed, so the user hears
    // why the window went.
    static constexpr double kRestartAwaySeconds = 10.0;
    static constexpr int kWindowWidth = 680;
    static constexpr int kScrollingWindowHeight = 436;

    // A new controller of the interface file "ConfigureWindow".
    static std::shared_ptr<ConfigViewController> Create();
    // Makes the main window's Configure command open this window.
    static void Register();
    ~ConfigViewController() override;

    // --- The open window, the one the main window keeps, for the rest of the program. Main thread.
    // isForceClose (close without any question: the headset left, or it came back from its HID
    // reboot) is the main window's.
    static std::shared_ptr<ConfigViewController> Instance();
    static void SetInstance(std::shared_ptr<ConfigViewController> window);
    // True once a configuration window has finished its set-up in this run.
    static bool isFormOpened();

    // Binds the headset and the main window, loads the window and lets it lay itself out and show.
    void ShowForm(std::shared_ptr<ZyrDevice> device, std::shared_ptr<ConfigWindowHost> viewController);
    // As the main window opens it: the main window is told through its EnableConfig.
    void ShowForm(const std::shared_ptr<ZyrDevice>& device, ViewController& mainWindow) override;

    // --- Texts of the records, Chinese when the first preferred localisation is Chinese.
    static std::string GetLocalizedTalvoButtonName(const TalvoButton* button);
    static std::string GetLocalizedTalvoButtonDescription(const TalvoButton* button);
    static std::string GetLocalizedDeviceOptionName(const DeviceOption* option);
    static std::string GetLocalizedDeviceOptionDescription(const DeviceOption* option);

    // --- Button choices and device options.
    void SetDevice();
    void SelectTalvoButton(const TalvoButton* button);
    // Keeps the rows exclusive after the row of `talvoButtonId` was selected; queued on the main queue.
    void RadioIsSelected_Checked(std::int64_t talvoButtonId);
    void A2DPComboBox_SelectionChanged();
    void MultipointComboBox_SelectionChanged();
    void ComboBox_SelectionChanged();
    bool IsDeviceOptionsStateValueComboBoxSelectionChange();
    void ShowStateValueUserPrompt();
    // A text of a row (or any field of the window) changed; `field` is the row's text field or none.
    void controlTextDidChanged(QLineEdit* field);
    static bool IsPhoneNumber(const std::string& text);
    static std::int64_t GetIndexFromYesNoChoice(UserYesNoChoice choice);
    static UserYesNoChoice GetYesNoChoiceFromIndex(std::int64_t index);
    void ReloadTablesData();
    void MainViewScrolled();

    // --- Saving.
    bool IsSaveButtonEnabled();
    void MainWindow_SaveEvent();

    // --- Defaults, pairing memory, restore, and the headset's return.
    void MainWindow_SetDefaultEvent();
    void MainWindow_ClearPairingMemoryEvent();
    void MainWindow_RestoreEvent();
    bool IsRestoreAvailable(const std::shared_ptr<ZyrDevice>& device) const;
    // The headset being configured is back after the window reset it. Main thread.
    void ResetSuccessful(const std::shared_ptr<ZyrDevice>& device) override;
    // The headset came back without PS-key access and is switched once more.
    void UpdaterProgressIndicator() override;

    // --- State, prompt line, refresh and closing.
    void SetDeviceState(GlobalState state);
    void SetPromptMessage(const std::optional<std::string>& text);
    void MainWindow_CloseEvent();
    void MainWindow_CloseEvent(ViewController& sender) override;
    bool windowShouldClose() override;
    void RefreshDataTimer_Elapsed();
    void PromptShowTimer_Elapsed();
    void StartPreventRefreshScrollTimer();
    void PreventRefreshScrollTimer_Elapsed();
    void RefreshScrollTimer_Elapsed();
    // The headset did not come back in time from the reset of a save or a restore, or from its restart
    // back to HID mode as the window closes.
    void ResetReturnTimer_Elapsed();
    // Whether the headset the window was opened for is gone: its removal is known to the device core
    // (handled or not), or its entry holds another headset now. Another headset shows another serial
    // number of its own than the one the window was opened with, one where it was opened without, or
    // another Bluetooth address; the port is never what tells. A device at its port that the device core
    // could not identify is not one the window can tell is its own: another one. Any thread.
    bool IsHeadsetGone() const;
    // Whether the entry holds another headset than the window was opened for (above). Any thread.
    bool IsAnotherHeadset() const;
    // Whether the device core has settled the headset's comings and goings, and the window has taken what
    // they left it: no removal of it known, and the entry holds another headset, or its own, which the
    // window shows. Any thread.
    bool IsSettled() const;
    // Whether the entry is off the list or its departure was told: no return of it is on its way. Any thread.
    bool IsGoneForGood() const;
    // Whether a command may act now on what the headset's comings and goings left: they are settled, or
    // it is gone for good. `left` is the headset seen leaving, once its removal was known: what comes back
    // is then a device of its own, which the entry holds. Any thread.
    bool IsSettledSince(std::shared_ptr<SimpleDevice>& left) const;
    // How a wait for the headset's comings and goings ended.
    enum class Settling {
        Settled,
        NotSettled,  // not within kSettleSeconds
        GivenUp,     // the user closed the window meanwhile: the command does nothing
    };
    // Waits (off the main thread) until IsSettledSince holds or kSettleSeconds have passed, and while a
    // question of the window is open; the window shows it waits meanwhile.
    Settling AwaitSettled();
    // Save, once the headset's comings and goings are settled (MainWindow_SaveEvent); the window shows it
    // locked while it waits. Not settled within kSettleSeconds, or settled with another headset (or one the
    // device core could not identify) at its port: nothing is written, and the window goes and says the
    // headset was disconnected. Main thread.
    void SaveOnceSettled();
    // A Save, a Clear or a Restore given while the headset's leaving or return is on its way waits for the
    // device core's word this long at most: as long as it gives a headset that left to come back.
    static constexpr double kSettleSeconds = 20.0;
    static constexpr double kSettleInterval = 0.25;
    // The headset the window waits for in HID mode has left the bus (the device core saw it stay away):
    // unplugged, not restarting. The window goes at once and says so.
    void DepartureWatchTimer_Elapsed();
    bool IsGridVisible(const QWidget* grid) const;
    void PrepareVisual();

    // Runs `function` holding `lock` (a monitor: the same thread may take it again).
    template <typename Function>
    static void synced(std::recursive_mutex& lock, Function&& function) {
        std::lock_guard guard(lock);
        std::forward<Function>(function)();
    }

    // --- What tests and the other windows read.
    Ui::ConfigureWindow& Outlets() { return *ui_; }
    std::shared_ptr<ZyrDevice> CurrentDevice() const override;
    std::shared_ptr<SimpleDevice> CurrentHeadset() const;
    const std::vector<TalvoButton*>& TalvoButtons() const { return talvoButtons_; }
    const std::vector<std::shared_ptr<DeviceOption>>& DeviceOptions() const { return deviceOptions_; }
    QTableView* TalvoButtonsTableView() const;
    QTableView* DeviceOptionsTableView() const;
    OnlyIntegerValueFormatter* IntegerValueFormatter() const { return integerValueFormatter_; }
    std::int64_t initializeCounter() const { return initializeCounter_; }
    bool isErrorHappened() const { return isErrorHappened_.load(); }
    bool isAllowRefreshScroll() const { return isAllowRefreshScroll_; }
    bool IsRefreshDataTimerRunning() const;
    bool IsPromptShowTimerRunning() const { return PromptShowTimer_ != nullptr; }
    // Waiting for the headset's return from a reset the window sent.
    bool IsAwaitingReturn() const { return ResetReturnTimer_ != nullptr; }
    const std::map<std::int64_t, std::vector<std::string>>& StatesUserPrompts() const {
        return StatesUserPrompts_;
    }
    const std::map<std::int64_t, std::vector<std::string>>& ValuesUserPrompts() const {
        return ValuesUserPrompts_;
    }
    // How many pieces of headset work (save, clear, restore, reboot) are queued or running.
    int HeadsetWorkUnderWay() const { return workUnderWay_.load(); }

    // The sizing rules' heights.
    LayoutConstraint MainScrollViewViewHeight;
    LayoutConstraint TalvoButtonsGridHeight;
    LayoutConstraint TalvoButtonsTableScrollViewHeight;
    LayoutConstraint DeviceOptionsGridHeight;
    LayoutConstraint DeviceOptionsTableScrollViewHeight;
    LayoutConstraint MainScrollViewHeight;
    LayoutConstraint TopSpaceGridHeight;
    LayoutConstraint TalvoButtonsTitleGridHeight;
    LayoutConstraint TalvoButtonsHeaderGridHeight;
    LayoutConstraint MultipointGridHeight;
    LayoutConstraint A2DPGridHeight;
    LayoutConstraint SeparatorGridHeight;
    LayoutConstraint ClearPairingMemoryGridHeight;
    LayoutConstraint RestoreGridHeight;

  protected:
    void LoadInterface(QWidget& window) override;
    void windowWillClose() override;

  private:
    // A setting the save writes: ApplyConfiguration's arguments.
    struct SettingWrite {
        std::string key;
        std::optional<std::string> textField;
        std::string subKey;
        std::string subType;
        enum class Kind { TalvoButton, StateSubOption, ValueSubOption, A2DP, Multipoint } kind;
    };
    struct SaveWork {
        std::vector<SettingWrite> writes;
        std::string alreadyConfigured;  // the button choice that needs no write, for the log
    };

    ConfigViewController();
    std::shared_ptr<ConfigViewController> Self();
    std::weak_ptr<ConfigViewController> WeakSelf();
    // A started timer of the main run loop that calls `elapsed` while the window lives.
    std::unique_ptr<platform::Timer> StartTimer(double seconds, bool repeats,
                                                void (ConfigViewController::*elapsed)());

    void awakeFromNib();
    void ConnectActions();
    void LocalizeInterface();
    std::shared_ptr<DeviceSettings> CurrentSettings() const;
    void SetCurrentDevice(std::shared_ptr<ZyrDevice> device);
    // The choices of the window that differ from the headset, taken on the main thread before the
    // state changes; disabled choices are not written.
    SaveWork CollectSaveWork();
    void WriteDataThread(const SaveWork& work);
    // A save whose reset failed: the window shows what the headset holds, or, closed meanwhile, the
    // user hears how far the save came.
    void SaveEndedWithoutReset(const std::vector<SettingWrite>& failed, bool anyWritten);
    // A banner: only part of the last save reached the headset.
    void TellPartlySaved();
    // The controls of the writes the headset did not take show the headset's values again.
    void ShowHeadsetValuesFor(const std::vector<SettingWrite>& failed);
    // Reads what the headset's PS store holds now (on the window's queue) and shows it.
    void ShowStoredSettings();
    // After the reset of a save or a restore, or the restart back to HID mode of a closing window: the
    // headset is expected back within kResetReturnSeconds.
    enum class Awaiting { Nothing, Save, Restore, HidMode };
    void AwaitReturn(Awaiting what, std::vector<SettingWrite> failed = {});
    void StopAwaitingReturn();
    // Keeps a free text of a button row to what the headset holds; true when something was refused.
    static bool KeepHoldableText(QString& text, int& caret);
    // A command that waits for the headset acts, keeps waiting or does nothing: it may act (`mayAct`: the
    // headset's comings and goings are settled, or its wait ran out) only while no question of the window
    // is open, and does nothing once the user closed the window as it waited. Decided under waitMutex_, so
    // that a close question asked later knows whether the command waits or is at work. Any thread.
    enum class Turn { Wait, Act, GiveUp };
    Turn TakeTurn(bool mayAct);
    // The window shows that a command waits for its headset: locked, the prompt line saying so. Main thread.
    void ShowWaiting(bool waiting);
    void PostWaiting(bool waiting);
    // The headset left: the window writes nothing more, goes, and says so; once, and also after the main
    // window closed it as its headset left. Main thread.
    void HeadsetLeft();
    // The same from the window's queue.
    void PostHeadsetLeft();
    // The headset is back by itself (unplugged and plugged in again before the listener settled), not from
    // a restart the window asked for: the window shows its values again, keeping the user's picks.
    void KeepPicksForReturnedHeadset();
    void RestoreWork(const std::shared_ptr<SimpleDevice>& headset);
    void ClearPairingMemoryWork(const std::shared_ptr<SimpleDevice>& headset);
    void RebootToHIDMode(bool isLastStateReset);
    // The window is closing: its timers stop, and its headset goes back to the main window once the
    // work on it has ended.
    void EndWindow();
    void FinishWindowClose();
    void StopTimers();
    // Runs headset work on the window's queue, one piece after the other.
    void RunHeadsetWork(std::function<void()> work);
    // Pauses one step, then shows `value` on the progress indicator.
    void ProgressStep(double value);
    void PostProgress(double value);
    void Ramp(double start, double limit);
    void ApplyDeviceState(GlobalState state);
    void ApplyPrompt(const std::optional<std::string>& text);
    // Save and Default follow the choices only while the window is in its editing state.
    bool IsEditing() const;
    void RefreshSaveAndDefault();
    void QueuePromptClear();
    void QueueReload();
    void ReloadTablesNow();
    void TalvoButtonChosen(int row);
    void SubOptionPicked(int row, int column, int index);
    void ShowBox(const std::string& messageText, const std::string& informativeText,
                 std::vector<std::string> buttons);
    bool AskYesNo(MessageType question, const std::string& headsetName);

    std::unique_ptr<Ui::ConfigureWindow> ui_;
    OnlyIntegerValueFormatter* integerValueFormatter_ = nullptr;
    TalvoButtonsTableModel* talvoButtonsModel_ = nullptr;
    DeviceOptionsTableModel* deviceOptionsModel_ = nullptr;

    mutable std::mutex deviceMutex_;
    std::shared_ptr<ZyrDevice> currentDevice_;
    // The serial number the headset showed of its own when the window was opened; none without one.
    std::optional<std::string> openedSerial_;
    // The Bluetooth address it was read with then; none when it was not read.
    std::optional<std::string> openedAddress_;
    // The headset whose values the window shows (its entry holds a new one after each return). Main thread.
    std::shared_ptr<SimpleDevice> shownHeadset_;
    // The same, for other threads (under deviceMutex_).
    std::weak_ptr<SimpleDevice> shownForWork_;
    // When a Save began to wait for the headset's comings and goings to settle, and the headset it saw
    // leave. The window is locked meanwhile. Main thread.
    std::optional<platform::TimePoint> saveWaitsSince_;
    std::shared_ptr<SimpleDevice> saveSawLeave_;
    // A command waits for the headset; a question of the window holds it until answered; the user closed
    // the window as it waited. Under waitMutex_.
    std::mutex waitMutex_;
    bool commandWaits_ = false;
    bool questionOpen_ = false;
    bool waitGivenUp_ = false;
    // The window shows that a command waits for its headset. Main thread.
    bool waitShown_ = false;
    // The window was closed as its headset left (a forced close): a command that waited for the headset is
    // still told why nothing was written. Main thread.
    bool closedAsGone_ = false;
    // That the headset was disconnected was told. Main thread.
    bool leftTold_ = false;
    std::shared_ptr<ConfigWindowHost> mainViewController_;
    // Keeps the catalogue snapshot alive while the rows link into it (their Chinese texts).
    std::shared_ptr<DeviceSettings> settingsAnchor_;
    // The rows' records, this window's own; talvoButtons_ shows them in order.
    std::vector<std::shared_ptr<TalvoButton>> ownButtons_;
    std::vector<TalvoButton*> talvoButtons_;
    std::vector<std::shared_ptr<DeviceOption>> deviceOptions_;
    // The rows' own IsEnabled while a state that locks the window has them disabled.
    std::map<const TalvoButton*, bool> lockedButtons_;
    std::map<const DeviceOption*, bool> lockedOptions_;

    std::unique_ptr<platform::Timer> PromptShowTimer_;
    std::unique_ptr<platform::Timer> RefreshDataTimer_;
    std::unique_ptr<platform::Timer> PreventRefreshScrollTimer_;
    std::unique_ptr<platform::Timer> ResetReturnTimer_;
    std::unique_ptr<platform::Timer> DepartureWatchTimer_;
    Awaiting awaiting_ = Awaiting::Nothing;
    // The writes of the save that waits for the headset's return which the headset did not take.
    std::vector<SettingWrite> notTaken_;
    // The last save ended with some of its settings written and others not, and no reset: told again
    // should the window be closed because the headset left.
    bool partlySaved_ = false;
    bool isAllowRefreshScroll_ = true;
    std::int64_t initializeCounter_ = 0;
    std::atomic<bool> isErrorHappened_{false};
    std::map<std::int64_t, std::vector<std::string>> StatesUserPrompts_;
    std::map<std::int64_t, std::vector<std::string>> ValuesUserPrompts_;
    std::recursive_mutex LockObj;

    platform::SerialQueue workQueue_{"ConfigViewController headset work"};
    std::atomic<int> workUnderWay_{0};
    bool closing_ = false;
};
