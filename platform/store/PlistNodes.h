#pragma once

// Conversions between libplist nodes and the store's values; private to platform/store.

#include <plist/plist.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/store/UserDefaults.h"

namespace platform::store::detail {

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// None for kinds the store does not hold (nested dictionaries, arrays of other than texts).
std::optional<UserDefaults::Value> FromNode(plist_t node);
plist_t ToNode(const UserDefaults::Value& value);
// Far beyond anything the program keeps in a property list, and small enough for libplist, which
// builds and frees nested nodes recursively: a deeper or larger tree would end the program.
inline constexpr std::size_t kLargestPlist = 8 * 1024 * 1024;
inline constexpr std::size_t kMostPlistNodes = 1 << 18;
inline constexpr std::size_t kDeepestPlist = 512;

// Whether libplist may be handed bytes, judged without handing them over: the most nodes and the
// deepest nesting of the tree it would build from them. A binary list can name one node from many
// places, so a file of a few hundred bytes can stand for a tree of billions of nodes.
enum class PlistShape { Fits, TooLarge, TooDeep, Malformed };
PlistShape ShapeOf(const std::string& content);

// The parsed root of XML or binary property-list bytes; null when they are not a property list or
// do not fit the bounds above (`shape`, when given, tells which).
PlistPtr ParsePlist(const std::string& content, PlistShape* shape = nullptr);
// The XML text of a node; none when libplist cannot write it.
std::optional<std::string> ToXml(plist_t node);

}  // namespace platform::store::detail
