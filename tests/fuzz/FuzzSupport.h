#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// What the fuzz entry points check with.
namespace fuzz {

// Stops the run when `condition` does not hold, saying which check it was.
inline void Check(bool condition, const char* what = nullptr) {
    if (condition) return;
    if (what) std::fprintf(stderr, "check failed: %s (errno %d)\n", what, errno);
    std::abort();
}

// Whether `text` is well-formed UTF-8 (lead and continuation bytes; every character whole).
inline bool IsUtf8(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[at]);
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xE  ? 3
                                   : (lead >> 3) == 0x1E ? 4
                                                         : 0;
        if (length == 0 || at + length > text.size()) return false;
        for (std::size_t i = 1; i < length; ++i)
            if ((static_cast<std::uint8_t>(text[at + i]) & 0xC0) != 0x80) return false;
        at += length;
    }
    return true;
}

}  // namespace fuzz
