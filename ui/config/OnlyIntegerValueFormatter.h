#pragma once

#include <QValidator>

// Admits only short digit strings while the user types: the empty text, or up to 15 decimal digits.
// Anything else is refused with the desktop's beep; no text is ever proposed in its place.
class OnlyIntegerValueFormatter : public QValidator {
    Q_OBJECT

  public:
    static constexpr int kMaxDigits = 15;

    explicit OnlyIntegerValueFormatter(QObject* parent = nullptr);

    // The check alone, without the beep.
    static bool IsPartialStringValid(const QString& text);

    State validate(QString& input, int& position) const override;
};
