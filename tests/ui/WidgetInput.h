#pragma once

// A user's input to widgets, sent through Qt: what a window connected to its widgets is what the
// tests reach, so a connection taken away fails a test.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QTest>

namespace testsupport {

// Picks the item of a pop-up as a user does: opens its list and clicks the item, so the pop-up
// emits what it emits for a user (activated, then currentIndexChanged if it changed).
inline void Choose(QComboBox* popUp, int index) {
    ASSERT_NE(popUp, nullptr);
    ASSERT_TRUE(popUp->isEnabled()) << popUp->objectName().toStdString() << " is disabled";
    ASSERT_TRUE(index >= 0 && index < popUp->count()) << popUp->objectName().toStdString();
    popUp->showPopup();
    QAbstractItemView* list = popUp->view();
    ASSERT_TRUE(list->isVisible()) << popUp->objectName().toStdString() << ": no list";
    const QPoint at = list->visualRect(list->model()->index(index, popUp->modelColumn())).center();
    QTest::mouseMove(list->viewport(), at);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    ASSERT_FALSE(list->isVisible()) << popUp->objectName().toStdString() << ": the list stayed open";
    ASSERT_EQ(popUp->currentIndex(), index) << popUp->objectName().toStdString();
}

// A click where a user clicks a button: its middle (a check or radio button's indicator, at its left).
inline void Click(QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible()) << button->objectName().toStdString() << " is not shown";
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
}

}  // namespace testsupport
