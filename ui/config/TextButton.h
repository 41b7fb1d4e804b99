#pragma once

#include <QColor>
#include <QPushButton>

// A push button whose title is drawn centred in a colour of its own (red unless told otherwise), for
// the actions that change the headset at once.
class TextButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(QColor textColor READ textColor WRITE setTextColor)

  public:
    explicit TextButton(QWidget* parent = nullptr);
    explicit TextButton(const QString& text, QWidget* parent = nullptr);

    QColor textColor() const { return textColor_; }
    // Takes effect at once on a loaded button.
    void setTextColor(const QColor& color);

    // Gives the current title the colour and the centred alignment; the window calls it once its
    // interface file has set the title and font.
    void awakeFromNib();

  private:
    QColor textColor_ = QColor(Qt::red);
};
