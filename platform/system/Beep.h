#pragma once

#include <functional>

namespace platform::system {

// The desktop's alert sound, for input a control refuses. The application binds the desktop's beep;
// until then, and in tests that bind nothing, a beep makes no sound.
void Beep();

// Replaces the beeper for the process (tests bind a counting one); an empty function makes beeps silent.
void SetBeeper(std::function<void()> beeper);

}  // namespace platform::system
