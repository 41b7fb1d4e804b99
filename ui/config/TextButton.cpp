#include "ui/config/TextButton.h"

#include <QPalette>

TextButton::TextButton(QWidget* parent) : QPushButton(parent) {}

TextButton::TextButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

void TextButton::setTextColor(const QColor& color) {
    textColor_ = color;
    awakeFromNib();
}

void TextButton::awakeFromNib() {
    // A push button's title is centred already; the colour goes to the palette's title roles so the
    // style keeps drawing the button itself. Disabled titles keep the style's own dimmed colour.
    QPalette palette = this->palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::ButtonText, textColor_);
        palette.setColor(group, QPalette::WindowText, textColor_);
    }
    setPalette(palette);
}
