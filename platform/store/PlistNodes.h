#pragma once

// Conversions between libplist nodes and the store's values; private to platform/store.

#include <plist/plist.h>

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
// The parsed root of XML or binary property-list bytes; null when they are not a property list.
PlistPtr ParsePlist(const std::string& content);
// The XML text of a node; none when libplist cannot write it.
std::optional<std::string> ToXml(plist_t node);

}  // namespace platform::store::detail
