#pragma once

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "model/DeviceOption.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/store/Localization.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/ui/WidgetInput.h"
#include "ui/config/ConfigViewController.h"
#include "ui/config/ConfigWindowHost.h"
#include "ui/config/DeviceOptionsTableModel.h"
#include "ui/config/TalvoButtonsTableModel.h"
#include "ui_ConfigureWindow.h"

// The main window as the configuration window sees it: it counts EnableConfig.
class RecordingConfigHost final : public ConfigWindowHost {
  public:
    void EnableConfig(const std::shared_ptr<ZyrDevice>&) override {
        if (onEnable) onEnable();
        ++enabled;
    }
    std::atomic<int> enabled{0};
    // Runs in EnableConfig, on the thread that calls it.
    std::function<void()> onEnable;
};

// An edit of a row's text field: `typed` inserted at `caret` into `start` as one edit (a paste when
// longer than one), and what the field shows then.
struct TextEdit {
    const char* name;
    QString start;
    int caret;
    QString typed;
    QString text;
    int caretAfter;
};

// Makes the edit as typing and pasting do (insert emits textEdited), and checks what the field shows
// and that the row's record follows it.
inline void CheckTextEdit(QLineEdit* field, const TextEdit& edit, const std::optional<std::string>& record) {
    field->setText(edit.start);
    field->setCursorPosition(edit.caret);
    field->insert(edit.typed);
    EXPECT_EQ(field->text(), edit.text);
    EXPECT_EQ(field->cursorPosition(), edit.caretAfter);
    EXPECT_EQ(record, edit.text.toStdString()) << "the record follows the field";
}

// The configuration window on the headset test world: the real device core on a simulated headset,
// the window shown offscreen, message boxes answered by the world's presenter.
class ConfigWindowTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (window_ && window_->IsWindowLoaded()) window_->window()->hide();
        ConfigViewController::SetInstance(nullptr);
        ConfigViewController::SetIsForceClose(false);
        window_.reset();
        Settle();
        world_.reset();
        platform::store::SetPreferredLanguagesForTesting(std::nullopt);
    }

    // One headset of the world listed.
    void Make(testsupport::HeadsetSpec spec = {}) {
        world_ = std::make_unique<testsupport::HeadsetWorld>(0);
        headset_ = world_->Plug(std::move(spec));
        ASSERT_TRUE(world_->WaitListed(1));
        entry_ = world_->DeviceOf(*headset_);
        ASSERT_NE(entry_, nullptr);
    }

    // The window opened for the headset as the main window opens it, and laid out.
    void Open() {
        // The main window's preparation offers the headset's options from its settings; the fixture's
        // settings name no offers, so they are offered here.
        for (const auto& option : Device()->DeviceOptions())
            option->IsEnabled = true;
        host_ = std::make_shared<RecordingConfigHost>();
        window_ = ConfigViewController::Create();
        ConfigViewController::SetInstance(window_);
        window_->ShowForm(entry_, host_);
        entry_->setIsConfigFormOpened(true);
        Settle();
    }

    // Plays the main window's part when the configured headset comes back after the window reset it:
    // its options offered again, then the open window told.
    void FollowReturns() {
        world_->MainWindow().SetListener([](ReturnCode code, const std::shared_ptr<ZyrDevice>& entry) {
            if (code != ReturnCode::Reboot || !entry || !entry->isConfigFormOpened()) return;
            platform::MainQueue().Async([entry] {
                if (const auto device = entry->SimpDevice())
                    for (const auto& option : device->DeviceOptions())
                        option->IsEnabled = true;
                if (const auto open = ConfigViewController::Instance()) open->ResetSuccessful(entry);
            });
        });
    }

    // Lets the queued window work run without moving the clock.
    void Settle() {
        for (int i = 0; i < 8; ++i)
            platform::RunLoop::Main().RunPending();
    }
    bool RunUntil(const std::function<bool()>& done, platform::Duration limit = std::chrono::seconds(60)) {
        return world_->RunUntil(done, limit);
    }
    // Simulated time passes, the window's timers with it.
    void RunFor(platform::Duration duration) {
        world_->RunFor(duration);
        Settle();
    }

    std::shared_ptr<SimpleDevice> Device() const { return entry_->SimpDevice(); }
    Ui::ConfigureWindow& Ui() const { return window_->Outlets(); }
    QRadioButton* Choice(int row) const {
        auto* table = window_->TalvoButtonsTableView();
        return qobject_cast<QRadioButton*>(
            table->indexWidget(table->model()->index(row, TalvoButtonsTableModel::ChoiceColumn)));
    }
    // A click on the radio button of the row, where a radio button takes clicks: its indicator.
    void ClickChoice(int row) {
        QRadioButton* radio = Choice(row);
        ASSERT_NE(radio, nullptr);
        QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(6, radio->height() / 2));
        Settle();
    }
    QLineEdit* ChoiceText(int row) const {
        auto* table = window_->TalvoButtonsTableView();
        return qobject_cast<QLineEdit*>(
            table->indexWidget(table->model()->index(row, TalvoButtonsTableModel::TextColumn)));
    }
    QComboBox* StatePopUp(int row) const {
        auto* table = window_->DeviceOptionsTableView();
        return qobject_cast<QComboBox*>(
            table->indexWidget(table->model()->index(row, DeviceOptionsTableModel::StateColumn)));
    }
    QComboBox* ValuePopUp(int row) const {
        auto* table = window_->DeviceOptionsTableView();
        return qobject_cast<QComboBox*>(
            table->indexWidget(table->model()->index(row, DeviceOptionsTableModel::ValueColumn)));
    }
    // The row of the button choice with this name, or -1.
    int RowOf(const std::string& name) const {
        const auto& rows = window_->TalvoButtons();
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i]->Name == name) return static_cast<int>(i);
        return -1;
    }
    std::string Prompt() const { return Ui().ConfigurationPrompt->text().toStdString(); }
    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> texts;
        for (const auto& box : world_->Presenter().Boxes())
            texts.push_back(box.messageText);
        return texts;
    }

    std::unique_ptr<testsupport::HeadsetWorld> world_;
    std::shared_ptr<sim::SimulatedHeadset> headset_;
    std::shared_ptr<ZyrDevice> entry_;
    std::shared_ptr<RecordingConfigHost> host_;
    std::shared_ptr<ConfigViewController> window_;
};
