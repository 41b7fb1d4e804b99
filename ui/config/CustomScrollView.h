#pragma once

#include <QScrollArea>

// The configuration window's scroll view: after each wheel scroll the open configuration window
// reloads its tables, so rows that come into view show their current controls.
class CustomScrollView : public QScrollArea {
    Q_OBJECT

  public:
    explicit CustomScrollView(QWidget* parent = nullptr);

  protected:
    void wheelEvent(QWheelEvent* event) override;
};
