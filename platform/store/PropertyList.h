#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/store/UserDefaults.h"

namespace platform::store {

// A value of a property list as the program reads and writes it (dictionaries and arrays of other
// kinds are kept in files but not offered).
using PlistValue = UserDefaults::Value;
using PlistDictionary = std::map<std::string, PlistValue>;
// The values of a dictionary of kinds the program does not read, as they were (libplist's nodes, kept
// to be written back; platform/store's own).
using PlistUnread = std::map<std::string, std::shared_ptr<void>>;

// Why something that is there does not read as a property-list dictionary.
enum class PlistDamage {
    Unreadable,
    NotAFile,
    Empty,
    TooLarge,
    TooDeeplyNested,
    NotAPropertyList,
    NotADictionary
};
// The damage in a word fit for a file name ("not-a-property-list").
std::string DamageWord(PlistDamage damage);

// A property-list file as found: its dictionary, or why there is none although something is there;
// neither when nothing is there, nor when it could not be read for a passing reason, which says
// nothing about the file (`unavailable`: no file descriptor or memory was left, say). Only a regular
// file (or a link to one) is read.
struct PropertyListFile {
    std::optional<PlistDictionary> dictionary;
    PlistUnread unread;  // with `dictionary`: the values it does not hold
    std::optional<PlistDamage> damage;
    // With Unreadable: the file is a link to nothing (yet), which a write makes.
    bool linkToNothing = false;
    int unavailable = 0;  // why it could not be read now, as errno tells
};
PropertyListFile ReadPropertyListFile(const std::string& path);

// The top-level dictionary of a property list in XML or binary form; none when it is not one.
std::optional<PlistDictionary> ParsePropertyListDictionary(const std::string& content);
std::optional<PlistDictionary> ReadPropertyListDictionary(const std::string& path);

// Puts `value` under `key` in the dictionary of the file at `path`, leaving every other entry exactly
// as it is. Nothing is written when the file holds no dictionary or already holds that value. The
// file is replaced through a temporary file, so a crash leaves the old or the new dictionary, never a
// torn one.
bool SetPropertyListValue(const std::string& path, const std::string& key, const PlistValue& value);

// The XML form of a dictionary.
std::string PropertyListXml(const PlistDictionary& dictionary);

}  // namespace platform::store
