/*
 * Holds one replaceable function for the process and calls it for each beep.
 */
#include "platform/system/Beep.h"

#include <mutex>
#include <utility>

namespace platform::system {
namespace {

std::mutex mutex;
std::function<void()>& Beeper() {
    static auto* beeper = new std::function<void()>();
    return *beeper;
}

}  // namespace

void Beep() {
    // Copied under the lock and called after it, so a beeper may itself call SetBeeper without
    // deadlock.
    std::function<void()> beeper;
    {
        std::lock_guard guard(mutex);
        beeper = Beeper();
    }
    if (beeper) beeper();
}

void SetBeeper(std::function<void()> beeper) {
    std::lock_guard guard(mutex);
    Beeper() = std::move(beeper);
}

}  // namespace platform::system
