// The configuration window's own controls: the formatter, the flat progress bar, the scroll classes,
// the centred text cell and the coloured button.
#include <gtest/gtest.h>

#include <QtTest/qtestspontaneevent.h>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "platform/system/Beep.h"
#include "ui/config/CustomScrollView.h"
#include "ui/config/DisabledScrollView.h"
#include "ui/config/MyProgress.h"
#include "ui/config/OnlyIntegerValueFormatter.h"
#include "ui/config/TextButton.h"
#include "ui/config/VerticallyAlignedTextFieldCell.h"

namespace {

TEST(OnlyIntegerValueFormatterTest, AdmitsUpToFifteenDigitsAndBeepsAtAnythingElse) {
    int beeps = 0;
    // The counter is a local captured by reference, so the beeper has to be taken out again before
    // the test returns. The checks in between are EXPECTs, which do not leave the test early; an
    // ASSERT could skip the reset.
    platform::system::SetBeeper([&beeps] { ++beeps; });
    struct Case {
        const char* text;
        bool valid;
    };
    // The limit from both sides: fifteen digits pass and sixteen do not. A sign, a space or a
    // decimal point is refused like a letter, and empty text is acceptable.
    const Case cases[] = {
        {"", true},     {"123456789012345", true}, {"1234567890123456", false},
        {"12a", false}, {"12 3", false},           {"-12", false},
        {"1.5", false},
    };
    OnlyIntegerValueFormatter formatter;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QString text = QString::fromUtf8(c.text);
        // validate takes the text by reference and could rewrite it, so a copy is kept to compare
        // with.
        const QString before = text;
        int position = static_cast<int>(text.size());
        const int beepsBefore = beeps;
        EXPECT_EQ(formatter.validate(text, position), c.valid ? QValidator::Acceptable : QValidator::Invalid);
        EXPECT_EQ(beeps - beepsBefore, c.valid ? 0 : 1) << "one beep per refusal";
        EXPECT_EQ(text, before) << "no replacement is proposed";
    }
    platform::system::SetBeeper(nullptr);
}

TEST(MyProgressTest, FillsItsShareOfTheWidthAndNothingWithoutARange) {
    struct Case {
        double value, maximum, width, filled;
    };
    // 25 of 100 over a width of 200 fills 200 * 25 / 100 = 50. A maximum of 0 gives 0 and no
    // division, and 150 of 100 stops at the full 200.
    const Case cases[] = {
        {0, 100, 200, 0}, {100, 100, 200, 200}, {25, 100, 200, 50}, {40, 0, 200, 0}, {150, 100, 200, 200},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(MyProgress::FilledWidth(c.value, c.maximum, c.width), c.filled)
            << c.value << " of " << c.maximum;

    // Painted: the done part in the flat green, the rest not.
    MyProgress bar;
    bar.resize(200, 4);
    // Without this a percentage could be drawn over the pixels sampled below.
    bar.setTextVisible(false);
    bar.setRange(0, 100);
    // Half of 200 pixels puts the edge at x = 100, so the samples at 20 and 180 lie well to either
    // side of it.
    bar.setValue(50);
    const QImage half = bar.grab().toImage();
    EXPECT_EQ(half.pixel(20, 2), MyProgress::FillColor().rgb());
    EXPECT_NE(half.pixel(180, 2), MyProgress::FillColor().rgb());
    bar.setRange(0, 0);  // busy: Qt's empty range
    const QImage empty = bar.grab().toImage();
    EXPECT_NE(empty.pixel(20, 2), MyProgress::FillColor().rgb()) << "an empty range fills nothing";
}

TEST(VerticallyAlignedTextFieldCellTest, CentresTheTextInTheRow) {
    // Half of the spare height goes above the text: (30 - 20) / 2 = 5, so y moves from 100 to 105.
    // Equal heights leave y alone, and a 40 high text in a 20 high row gives -10. Left edge and
    // width stay the row's.
    EXPECT_EQ(VerticallyAlignedTextFieldCell::titleRectForBounds(QRect(10, 100, 50, 30), 20),
              QRect(10, 105, 50, 20));
    EXPECT_EQ(VerticallyAlignedTextFieldCell::titleRectForBounds(QRect(0, 0, 50, 30), 30),
              QRect(0, 0, 50, 30));
    // A text taller than the row is centred over it.
    EXPECT_EQ(VerticallyAlignedTextFieldCell::titleRectForBounds(QRect(0, 10, 50, 20), 40),
              QRect(0, 0, 50, 40));
}

TEST(ScrollViewsTest, ATableInADisabledScrollViewLeavesTheWheelToTheWindowsScrollView) {
    CustomScrollView outer;
    outer.resize(200, 100);
    // Made with new because setWidget and the layout hand each widget to a parent; `outer` on the
    // stack deletes them all.
    auto* content = new QWidget;
    content->setFixedSize(180, 600);
    auto* layout = new QVBoxLayout(content);
    auto* inner = new DisabledScrollView;
    inner->setFixedSize(160, 80);
    auto* innerContent = new QLabel("rows");
    // Taller than the 80 of the inner view, so that view has somewhere to scroll and its staying
    // at 0 means something.
    innerContent->setFixedSize(150, 300);
    inner->setWidget(innerContent);
    layout->addWidget(inner);
    outer.setWidget(content);
    outer.show();
    // Lets the show and layout events run, so that the scroll bar's range is set before it is
    // read.
    QApplication::processEvents();
    ASSERT_GT(outer.verticalScrollBar()->maximum(), 0);

    // As the desktop delivers it: to the widget under the pointer, free to travel up.
    const QPointF at(10, 10);
    // An angle delta of -120 is one notch towards the user, which scrolls down and raises the
    // bar's value.
    QWheelEvent wheel(at, innerContent->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    // Given to notify directly, because sendEvent would clear the spontaneous mark just set.
    qApp->notify(innerContent, &wheel);
    EXPECT_EQ(inner->verticalScrollBar()->value(), 0) << "the inner view never scrolls";
    EXPECT_GT(outer.verticalScrollBar()->value(), 0) << "the window's scroll view did";
}

TEST(TextButtonTest, DrawsItsTitleInItsOwnColour) {
    TextButton button("Clear pairing memory");
    button.awakeFromNib();
    // Red is what the button has after awakeFromNib when no colour was set. setTextColor then
    // replaces it in the palette at once, without another awakeFromNib, and leaves the title as it
    // was.
    EXPECT_EQ(button.palette().color(QPalette::Active, QPalette::ButtonText), QColor(Qt::red));
    button.setTextColor(Qt::blue);
    EXPECT_EQ(button.palette().color(QPalette::Active, QPalette::ButtonText), QColor(Qt::blue));
    EXPECT_EQ(button.text(), "Clear pairing memory");
}

}  // namespace
