// The device table: rows as headsets arrive and leave, the selection and the form it fills, painting.
#include <QBuffer>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <mutex>
#include <utility>

#include "model/DeviceModel.h"

#include "sim/SimulatedHeadset.h"
#include "tests/ui/MainWindowTest.h"
#include "ui/main/DeviceRowView.h"

namespace {

using namespace testsupport;

TEST(HeadsetTableItemTest, TheLatestVersionDecidesWhetherTheReleaseNoteCanBeViewed) {
    struct Case {
        std::optional<std::string> latest;
        bool canViewNote;
    };
    const Case cases[] = {
        {"N/A", false}, {"2.1.0", true}, {"", false}, {std::nullopt, false}, {"Custom", true},
    };
    HeadsetTableItem row;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.latest.value_or("(none)"));
        row.SetLatestVersion(c.latest);
        EXPECT_EQ(row.CanViewNote, c.canViewNote);
    }
    const auto made = HeadsetTableItem::initWithName("Kestrel", "1.0", "N/A", QImage(), "path", true, true,
                                                     true, true, true, false, false, nullptr);
    EXPECT_FALSE(made->CanViewNote) << "the value given for it does not last";
    EXPECT_FALSE(made->IsFake);
    EXPECT_TRUE(made->IsCheckLastVersionHidden);
    EXPECT_TRUE(HeadsetTableItem().IsFake);
}

using DeviceTableTest = MainWindowTest;

TEST_F(DeviceTableTest, AnArrivingHeadsetIsListedWithItsVersionsAndSelected) {
    Make(1);
    EXPECT_TRUE(controller_->lbNoDevice()->isVisible());
    ASSERT_TRUE(WaitRows(1));

    EXPECT_EQ(Cell(0, DeviceTableModel::NameColumn), world::kModelName);
    EXPECT_EQ(Cell(0, DeviceTableModel::VersionColumn), "1.1");
    // No firmware is known for it yet: the window looks again in 10 s.
    EXPECT_EQ(Cell(0, DeviceTableModel::LatestVersionColumn), "N/A");
    EXPECT_TRUE(controller_->IsLatestVersionTimerRunning());
    EXPECT_EQ(SelectedIndex(), 0);
    EXPECT_FALSE(controller_->lbNoDevice()->isVisible());
    EXPECT_FALSE(controller_->lbNoDeviceCurrentVersion()->isVisible());
    EXPECT_EQ(controller_->scrollViewHeight(), 99);
    EXPECT_EQ(Rows()[0]->Device, world_->DeviceOf(*world_->Headset(0)));
    EXPECT_EQ(Rows()[0]->Device->SimpDevice()->CurrentState(), GlobalState::Idle);
}

TEST_F(DeviceTableTest, SelectionFillsTheFormWithTheCommandsTheHeadsetOffers) {
    Make(2);
    ASSERT_TRUE(WaitRows(2));
    // Both idle: the second arrival took the selection.
    ASSERT_EQ(SelectedIndex(), 1);
    EXPECT_EQ(controller_->scrollViewHeight(), 196);

    controller_->SelectRow(0);
    Settle();
    const auto rows = Rows();
    // No newer firmware is known: no update. Its settings offer buttons and options: configure.
    EXPECT_FALSE(controller_->btnUpdate()->isEnabled());
    EXPECT_TRUE(controller_->btnConfigure()->isEnabled());
    EXPECT_TRUE(controller_->btnCheckCurrentVersion()->isEnabled());
    EXPECT_FALSE(controller_->btnReleaseNote()->isVisible());
    EXPECT_TRUE(rows[0]->CanCheckCurrentVersion);
    EXPECT_FALSE(rows[1]->CanCheckCurrentVersion) << "only the selected row offers its commands";
    EXPECT_EQ(menu_.Value("ConfigureButton"), true);
    EXPECT_EQ(menu_.Value("CheckCurrentVersion"), true);
    EXPECT_FALSE(controller_->lbTitle()->isVisible());
    EXPECT_TRUE(controller_->tableView()->isEnabled());
}

TEST_F(DeviceTableTest, TheWindowsOwnReloadNeverSwallowsTheNextClick) {
    Make(2);
    ASSERT_TRUE(WaitRows(2));
    controller_->ReloadTablePreserverFocus();
    Settle();
    ASSERT_EQ(SelectedIndex(), 1);

    auto* table = controller_->tableView();
    const QRect first = table->visualRect(controller_->deviceArrayController().index(0, 1));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, first.center());
    Settle();
    EXPECT_EQ(SelectedIndex(), 0);
    EXPECT_EQ(controller_->SelectedDevice(), Rows()[0]);
    EXPECT_TRUE(Rows()[0]->CanCheckCurrentVersion) << "the click filled the form";
    EXPECT_FALSE(Rows()[1]->CanCheckCurrentVersion);
}

TEST_F(DeviceTableTest, LeavingHeadsetsTakeTheirRowsAndTheSelectionFollows) {
    Make(2);
    ASSERT_TRUE(WaitRows(2));
    const auto first = Rows()[0]->Device;
    const auto second = Rows()[1]->Device;
    const auto firstHeadset = HeadsetAt(0);
    const auto secondHeadset = HeadsetAt(1);
    ASSERT_TRUE(firstHeadset && secondHeadset);

    // The unselected one leaves: the selection stays where it is.
    world_->Unplug(firstHeadset);
    ASSERT_TRUE(WaitRows(1));
    EXPECT_EQ(Rows()[0]->Device, second);
    EXPECT_EQ(SelectedIndex(), 0);
    EXPECT_EQ(controller_->scrollViewHeight(), 99);
    const auto listed = world_->Devices();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), first), 0) << "the device list lost it too";

    // The selected one leaves: the form is blank and the placeholder is back.
    world_->Unplug(secondHeadset);
    ASSERT_TRUE(WaitRows(0));
    EXPECT_EQ(SelectedIndex(), -1);
    EXPECT_TRUE(controller_->lbNoDevice()->isVisible());
    EXPECT_TRUE(controller_->lbNoDeviceLatestVersion()->isVisible());
    EXPECT_TRUE(world_->Devices().empty());
    EXPECT_FALSE(controller_->btnConfigure()->isEnabled());

    // Back again: listed anew.
    world_->Replug(firstHeadset);
    ASSERT_TRUE(WaitRows(1));
    EXPECT_NE(Rows()[0]->Device, first);
    EXPECT_EQ(SelectedIndex(), 0);
}

// The device core's calls to the main window held back, then told at once in their order when a call of
// `flushOn` comes, as a busy main queue meets them. The window's own callback is bound again at the end.
class HeldCalls {
  public:
    HeldCalls(DeviceManager& manager, ReturnCode flushOn)
        : manager_(manager), window_(manager.VCDeviceChangedFunc()) {
        manager_.SetVCDeviceChangedFunc(
            [this, flushOn](ReturnCode code, const std::shared_ptr<ZyrDevice>& entry) {
                std::lock_guard guard(mutex_);
                held_.emplace_back(code, entry);
                if (code != flushOn) return;
                for (const auto& [each, of] : std::exchange(held_, {}))
                    window_(each, of);
                told_ = true;
            });
    }
    ~HeldCalls() { manager_.SetVCDeviceChangedFunc(window_); }
    HeldCalls(const HeldCalls&) = delete;
    HeldCalls& operator=(const HeldCalls&) = delete;

    std::vector<ReturnCode> Codes() const {
        std::lock_guard guard(mutex_);
        std::vector<ReturnCode> codes;
        for (const auto& each : held_)
            codes.push_back(each.first);
        return codes;
    }
    std::shared_ptr<ZyrDevice> LastEntry() const {
        std::lock_guard guard(mutex_);
        return held_.empty() ? nullptr : held_.back().second;
    }
    bool Told() const {
        std::lock_guard guard(mutex_);
        return told_;
    }

  private:
    DeviceManager& manager_;
    const DeviceManager::DeviceChangedFunc window_;
    mutable std::mutex mutex_;
    std::vector<std::pair<ReturnCode, std::shared_ptr<ZyrDevice>>> held_;
    bool told_ = false;
};

// Plugged back in before the window took its row off: the window hears of the departure and of the new
// arrival back to back, before its own removal of the row has run. The headset that is there is listed.
TEST_F(DeviceTableTest, AHeadsetBackBeforeItsRowWentIsListedAgain) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    const auto first = Rows()[0]->Device;
    const auto headset = HeadsetAt(0);
    ASSERT_TRUE(headset);

    // The departure is held until the arrival that follows it.
    const HeldCalls held(world_->Manager(), ReturnCode::Connect);
    world_->Unplug(headset);
    ASSERT_TRUE(RunUntil([&] { return held.Codes().size() == 1 && world_->PassEnded(); }));
    world_->Replug(headset);
    ASSERT_TRUE(RunUntil([&] {
        const auto listed = world_->Devices();
        return listed.size() == 1 && listed.front() != first && Rows().size() == 1 &&
               Rows()[0]->Device == listed.front() && world_->PassEnded();
    })) << Rows().size()
        << " rows, " << world_->Devices().size() << " listed";
    Settle();
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(Rows()[0]->Device, world_->Devices().front());
    EXPECT_EQ(SelectedIndex(), 0);
}

// Plugged back in before the window took its row off, and back again at once (a restart, a cable pulled
// and pushed): the window meets the departure, the new arrival and its return back to back. The return is
// the new entry's and lands in its own row, not in the row of the entry that left, which still sits at the
// same port until its removal runs and then goes.
TEST_F(DeviceTableTest, AReturnOfAHeadsetPluggedBackInLandsInItsOwnRowNotInTheOneStillAtItsPort) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    const auto first = Rows()[0]->Device;
    const auto headset = HeadsetAt(0);
    ASSERT_TRUE(headset);

    // Held until the new entry's return.
    const HeldCalls held(world_->Manager(), ReturnCode::Reboot);
    world_->Unplug(headset);
    ASSERT_TRUE(RunUntil([&] { return held.Codes().size() == 1 && world_->PassEnded(); }));
    world_->Replug(headset);
    ASSERT_TRUE(RunUntil([&] { return held.Codes().size() == 2 && world_->PassEnded(); }));
    ASSERT_EQ(held.Codes(), (std::vector<ReturnCode>{ReturnCode::Disconnect, ReturnCode::Connect}));
    const auto second = held.LastEntry();
    ASSERT_NE(second, first);
    world_->ReEnumerate(headset);
    ASSERT_TRUE(RunUntil([&] { return held.Told() && world_->PassEnded(); }));
    Settle();
    ASSERT_EQ(world_->Devices(), std::vector<std::shared_ptr<ZyrDevice>>{second});
    ASSERT_EQ(Rows().size(), 1u) << "the return was taken for the row at its port, which then stayed";
    EXPECT_EQ(Rows()[0]->Device, second);
    EXPECT_EQ(SelectedIndex(), 0);
}

TEST_F(DeviceTableTest, ASecondArrivalOfAListedHeadsetAddsNoRow) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    const auto entry = Rows()[0]->Device;
    controller_->DeviceChanged(ReturnCode::Connect, entry);
    Settle();
    EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(DeviceTableTest, TheSelectedRowIsPaintedLightCyanWithAGrayLineBelow) {
    Make(2);
    ASSERT_TRUE(WaitRows(2));
    auto* table = controller_->tableView();
    table->resize(600, 200);
    const QImage image = table->viewport()->grab().toImage();
    const auto& model = controller_->deviceArrayController();
    const QRect selected = table->visualRect(model.index(1, DeviceTableModel::LatestVersionColumn));
    const QRect other = table->visualRect(model.index(0, DeviceTableModel::LatestVersionColumn));
    const int x = selected.right() - 3;
    ASSERT_LT(x, image.width());
    const auto at = [&](int y) { return image.pixelColor(x, y).rgb(); };
    EXPECT_EQ(at(selected.center().y()), DeviceRowView::SelectedColor().rgb());
    EXPECT_EQ(at(selected.bottom()), DeviceRowView::LineColor().rgb());
    EXPECT_NE(at(other.center().y()), DeviceRowView::SelectedColor().rgb());
    EXPECT_NE(at(other.bottom()), DeviceRowView::LineColor().rgb());
}

TEST_F(DeviceTableTest, TheModelsPictureIsScaledIntoItsCell) {
    Make(1);
    ASSERT_TRUE(WaitRows(1));
    // A wide picture on white, as the service sends device icons.
    QImage picture(200, 120, QImage::Format_ARGB32);
    picture.fill(Qt::white);
    {
        QPainter painter(&picture);
        painter.setBrush(Qt::red);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QRect(40, 10, 120, 100));
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    const auto model = Rows()[0]->Device->SimpDevice()->CurrentDeviceModel();
    ASSERT_TRUE(model);
    model->IconBytes.Set(std::make_shared<const Bytes>(png.begin(), png.end()));

    world_->Plug();
    ASSERT_TRUE(WaitRows(2));
    const QImage& icon = Rows()[1]->Image;
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0) << "the white background is transparent";
    EXPECT_EQ(qAlpha(icon.pixel(icon.width() / 2, icon.height() / 2)), 255);

    auto* table = controller_->tableView();
    table->resize(600, 200);
    const QImage image = table->viewport()->grab().toImage();
    const QRect cell =
        table->visualRect(controller_->deviceArrayController().index(1, DeviceTableModel::ImageColumn));
    EXPECT_EQ(image.pixelColor(cell.center()).rgb(), QColor(Qt::red).rgb()) << "the picture fills its cell";
    EXPECT_EQ(image.pixelColor(cell.left() + 1, cell.center().y()).rgb(),
              DeviceRowView::SelectedColor().rgb())
        << "the row shows through the transparent background";

    // Unselected, the cell holds the scaled picture alone: nothing of it at its own size beside.
    controller_->SelectRow(0);
    Settle();
    const QImage unselected = table->viewport()->grab().toImage();
    EXPECT_EQ(unselected.pixelColor(cell.center()).rgb(), QColor(Qt::red).rgb());
    const QColor base = table->palette().color(QPalette::Base);
    int strays = 0;
    for (int y = cell.top(); y <= cell.bottom(); ++y)
        for (const int x : {cell.left() + 1, cell.right() - 1})
            if (unselected.pixelColor(x, y).rgb() != base.rgb()) ++strays;
    EXPECT_EQ(strays, 0) << "the cell's sides show the table";
}

}  // namespace
