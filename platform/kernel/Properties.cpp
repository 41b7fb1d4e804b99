/*
 * Looks up typed values in property tables and tests whether one table's entries all occur in
 * another.
 */
#include "platform/kernel/Properties.h"

namespace platform::kernel {

namespace {

// A missing key and a value of another type both give none; nothing is converted, so a number 1 is
// not read as true.
template <typename T>
std::optional<T> Get(const PropertyTable& table, std::string_view key) {
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    if (const T* value = std::get_if<T>(&it->second)) return *value;
    return std::nullopt;
}

}  // namespace

std::optional<bool> BooleanProperty(const PropertyTable& table, std::string_view key) {
    return Get<bool>(table, key);
}

std::optional<std::uint64_t> NumberProperty(const PropertyTable& table, std::string_view key) {
    return Get<std::uint64_t>(table, key);
}

std::optional<std::string> TextProperty(const PropertyTable& table, std::string_view key) {
    return Get<std::string>(table, key);
}

// Extra entries in `table` do not matter, and an empty `matching` matches.
bool PropertiesMatch(const PropertyTable& matching, const PropertyTable& table) {
    for (const auto& [key, value] : matching) {
        auto it = table.find(key);
        if (it == table.end() || it->second != value) return false;
    }
    return true;
}

}  // namespace platform::kernel
