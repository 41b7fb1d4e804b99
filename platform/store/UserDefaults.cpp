/*
 * Keeps typed values in memory and mirrors them to a property list file. Loading splits the file's
 * entries between `values_`, which the getters read, and `unread_`, which is only carried into the
 * next write. A change goes into the maps first, then SaveLocked rewrites the whole file.
 * LoadLocked and SaveLocked need `mutex_` held by the caller; it is not recursive, so a method
 * holding it must not call one that takes it.
 */
#include "platform/store/UserDefaults.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/store/KeptAside.h"
#include "platform/store/Places.h"
#include "platform/store/PlistNodes.h"
#include "platform/store/PropertyList.h"

namespace platform::store {

namespace {

std::string StandardPath() { return ConfigurationFolder() + "/Corvane/Corvane Updater.plist"; }

using detail::PlistPtr;
using detail::ToNode;

}  // namespace

UserDefaults& UserDefaults::Standard() {
    // Never deleted, so code running during static destruction can still use it.
    static auto* defaults = new UserDefaults(StandardPath());
    // Outside the construction: telling the log reads the settings.
    ReportKeptAside();
    return *defaults;
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
    std::lock_guard guard(mutex_);
    LoadLocked();
}

void UserDefaults::Reopen() {
    {
        std::lock_guard guard(mutex_);
        path_ = StandardPath();
        LoadLocked();
    }
    // After `mutex_` is released: reporting reads the settings, and their getters take the same
    // lock.
    ReportKeptAside();
}

void UserDefaults::LoadLocked() {
    values_.clear();
    unread_.clear();
    unsaved_ = false;
    heldInPlace_ = false;
    auto file = ReadPropertyListFile(path_);
    if (file.unavailable != 0) {
        // Nothing is wrong with the file; only this run goes without it.
        heldInPlace_ = true;
        TellLeftInPlace(path_, file.unavailable);
        return;
    }
    // Nothing there yet: the first write makes the link's target.
    if (file.linkToNothing) return;
    if (file.damage) {
        // Once the damaged file is moved away its path is free and saving works; only a failed
        // move keeps values in memory.
        heldInPlace_ = !KeepAside(path_, DamageWord(*file.damage));
        return;
    }
    if (file.dictionary) values_ = std::move(*file.dictionary);
    unread_ = std::move(file.unread);
}

bool UserDefaults::SaveLocked() {
    if (heldInPlace_) {
        // Remembered so that repeating the same Set reports failure again instead of success.
        unsaved_ = true;
        return false;
    }
    // In the order of their keys, whichever kind they are.
    std::map<std::string, plist_t> nodes;
    // Copies, because plist_dict_set_item hands its node to the dictionary, while `unread_` needs
    // its own for later saves.
    for (const auto& [key, node] : unread_)
        nodes.emplace(key, plist_copy(node.get()));
    for (const auto& [key, value] : values_) {
        // A new key gives a null slot; a key in both maps gives the copied node, which is freed
        // before the typed value replaces it.
        plist_t& slot = nodes[key];
        if (slot != nullptr) plist_free(slot);
        slot = ToNode(value);
    }
    PlistPtr root(plist_new_dict());
    for (const auto& [key, node] : nodes)
        plist_dict_set_item(root.get(), key.c_str(), node);
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    // Set before the result is known, so a failed conversion counts as unsaved too.
    unsaved_ = true;
    if (xml == nullptr) return false;
    std::string content(xml, length);
    std::free(xml);
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
    unsaved_ = !WriteFileAtomically(path_, content, 0600);
    return !unsaved_;
}

std::optional<UserDefaults::Value> UserDefaults::Object(const std::string& key) const {
    std::lock_guard guard(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

template <typename T>
static std::optional<T> As(const std::optional<UserDefaults::Value>& value) {
    if (!value) return std::nullopt;
    if (const T* typed = std::get_if<T>(&*value)) return *typed;
    return std::nullopt;
}

std::optional<std::string> UserDefaults::String(const std::string& key) const {
    return As<std::string>(Object(key));
}

std::optional<bool> UserDefaults::Bool(const std::string& key) const {
    auto value = Object(key);
    if (auto flag = As<bool>(value)) return flag;
    if (auto number = As<std::int64_t>(value)) return *number != 0;  // numbers stand for flags as well
    return std::nullopt;
}

std::optional<std::int64_t> UserDefaults::Integer(const std::string& key) const {
    auto value = Object(key);
    if (auto number = As<std::int64_t>(value)) return number;
    if (auto flag = As<bool>(value)) return *flag ? 1 : 0;
    if (auto real = As<double>(value)) {
        // Casting a double outside the 64-bit range is undefined, so 1e19 gives no value, nor does
        // NaN, which fails both comparisons; 3.9 is cut to 3.
        if (*real >= -9.2e18 && *real <= 9.2e18) return static_cast<std::int64_t>(*real);
    }
    return std::nullopt;
}

std::optional<double> UserDefaults::Double(const std::string& key) const {
    auto value = Object(key);
    if (auto real = As<double>(value)) return real;
    if (auto number = As<std::int64_t>(value)) return static_cast<double>(*number);
    return std::nullopt;
}

std::optional<WallTime> UserDefaults::Date(const std::string& key) const { return As<WallTime>(Object(key)); }

std::optional<std::vector<std::string>> UserDefaults::StringArray(const std::string& key) const {
    return As<std::vector<std::string>>(Object(key));
}

bool UserDefaults::Set(const std::string& key, Value value) {
    std::lock_guard guard(mutex_);
    auto entry = values_.find(key);
    if (entry == values_.end()) {
        values_.emplace(key, std::move(value));
        unread_.erase(key);
    } else {
        // Equality includes the type: the integer 1 over a stored true is a change. After a failed
        // write even an equal value is saved again.
        if (entry->second == value && !unsaved_) return true;
        entry->second = std::move(value);
    }
    return SaveLocked();
}

bool UserDefaults::Remove(const std::string& key) {
    std::lock_guard guard(mutex_);
    // Added rather than joined with ||, so that both erasures run.
    const bool removed = values_.erase(key) + unread_.erase(key) > 0;
    if (!removed && !unsaved_) return true;
    return SaveLocked();
}

bool UserDefaults::RemoveAll() {
    std::lock_guard guard(mutex_);
    values_.clear();
    unread_.clear();
    return SaveLocked();
}

std::vector<std::string> UserDefaults::Keys() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> keys;
    // Keys held in `unread_` are left out, as Object finds no value for them.
    for (const auto& [key, value] : values_)
        keys.push_back(key);
    return keys;
}

}  // namespace platform::store
