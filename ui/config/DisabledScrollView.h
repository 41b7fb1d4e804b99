#pragma once

#include <QScrollArea>

// A scroll view that never scrolls by the wheel: the event goes on to the view it lies in (the
// window's own scroll view), so a table sized to its rows does not swallow the window's scrolling.
class DisabledScrollView : public QScrollArea {
    Q_OBJECT

  public:
    explicit DisabledScrollView(QWidget* parent = nullptr);

  protected:
    void wheelEvent(QWheelEvent* event) override;
};
