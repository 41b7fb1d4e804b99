/*
 * Sets up a table without editing, grid or word wrap, whose row height and least column width both
 * come from the delegate's row height.
 */
#include "ui/main/DeviceTableView.h"

#include <QHeaderView>

#include "ui/main/DeviceRowView.h"
#include "ui/main/DeviceTableModel.h"

DeviceTableView::DeviceTableView(QWidget* parent) : QTableView(parent) {
    // A view does not own its delegate; the parent deletes it.
    setItemDelegate(new DeviceRowView(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(false);
    setWordWrap(false);
    setAlternatingRowColors(false);
    verticalHeader()->hide();
    // Fixed sections keep the default size set next, whatever their contents.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(DeviceRowView::kRowHeight);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setMinimumSectionSize(DeviceRowView::kRowHeight);
}
