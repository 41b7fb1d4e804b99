#include "ui/config/DisabledScrollView.h"

#include <QWheelEvent>

DisabledScrollView::DisabledScrollView(QWidget* parent) : QScrollArea(parent) {}

void DisabledScrollView::wheelEvent(QWheelEvent* event) {
    // Ignored events travel to the parent widget; at the window they end.
    event->ignore();
}
