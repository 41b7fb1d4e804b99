/*
 * Judges a text either Acceptable or Invalid, never Intermediate, so a line edit using this
 * validator refuses a bad keystroke at once. Empty text passes, which lets a field be cleared.
 */
#include "ui/config/OnlyIntegerValueFormatter.h"

#include <algorithm>

#include "platform/system/Beep.h"

OnlyIntegerValueFormatter::OnlyIntegerValueFormatter(QObject* parent) : QValidator(parent) {}

bool OnlyIntegerValueFormatter::IsPartialStringValid(const QString& text) {
    if (text.isEmpty()) return true;
    return text.size() <= kMaxDigits &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
}

QValidator::State OnlyIntegerValueFormatter::validate(QString& input, int&) const {
    if (IsPartialStringValid(input)) return Acceptable;
    platform::system::Beep();
    return Invalid;
}
