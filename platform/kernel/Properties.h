#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::kernel {

// A registry property: a boolean, a number, a text or raw bytes (OSBoolean, OSNumber, OSString,
// OSData). Values are plain so that a transport can carry them across a process boundary.
using PropertyValue = std::variant<bool, std::uint64_t, std::string, std::vector<std::uint8_t>>;
using PropertyTable = std::map<std::string, PropertyValue, std::less<>>;

std::optional<bool> BooleanProperty(const PropertyTable& table, std::string_view key);
std::optional<std::uint64_t> NumberProperty(const PropertyTable& table, std::string_view key);
std::optional<std::string> TextProperty(const PropertyTable& table, std::string_view key);

// True when every entry of `matching` is in `table` with an equal value (IOKit property matching).
bool PropertiesMatch(const PropertyTable& matching, const PropertyTable& table);

}  // namespace platform::kernel
