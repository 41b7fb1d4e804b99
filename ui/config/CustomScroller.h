#pragma once

#include <QScrollBar>

// The scroll bar of CustomScrollView: after the user has dragged its knob or pressed its arrows, the
// open configuration window reloads its tables.
class CustomScroller : public QScrollBar {
    Q_OBJECT

  public:
    explicit CustomScroller(Qt::Orientation orientation, QWidget* parent = nullptr);

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};
