#include "platform/store/UserDefaults.h"

#include <plist/plist.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/store/Places.h"

namespace platform::store {

namespace {

// Property-list dates count seconds from 2001-01-01 00:00:00 GMT.
constexpr std::int64_t kPlistEpochOffset = 978307200;

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

std::string StandardPath() { return ConfigurationFolder() + "/Corvane/Corvane Updater.plist"; }

std::optional<UserDefaults::Value> FromNode(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return UserDefaults::Value(value != 0);
        }
        case PLIST_UINT: {
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return UserDefaults::Value(static_cast<std::int64_t>(value));
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return UserDefaults::Value(value);
        }
        case PLIST_STRING: {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            std::string value = text != nullptr ? text : "";
            std::free(text);
            return UserDefaults::Value(std::move(value));
        }
        case PLIST_DATE: {
            std::int32_t seconds = 0;
            std::int32_t micros = 0;
            plist_get_date_val(node, &seconds, &micros);
            auto since =
                std::chrono::seconds(seconds + kPlistEpochOffset) + std::chrono::microseconds(micros);
            return UserDefaults::Value(WallTime(std::chrono::duration_cast<WallTime::duration>(since)));
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            std::uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            std::vector<std::uint8_t> value(bytes, bytes + length);
            std::free(bytes);
            return UserDefaults::Value(std::move(value));
        }
        case PLIST_ARRAY: {
            std::vector<std::string> texts;
            const std::uint32_t count = plist_array_get_size(node);
            for (std::uint32_t i = 0; i < count; ++i) {
                plist_t item = plist_array_get_item(node, i);
                if (plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
                char* text = nullptr;
                plist_get_string_val(item, &text);
                texts.emplace_back(text != nullptr ? text : "");
                std::free(text);
            }
            return UserDefaults::Value(std::move(texts));
        }
        default:
            return std::nullopt;
    }
}

plist_t ToNode(const UserDefaults::Value& value) {
    struct Visitor {
        plist_t operator()(bool v) const { return plist_new_bool(v ? 1 : 0); }
        plist_t operator()(std::int64_t v) const { return plist_new_uint(static_cast<std::uint64_t>(v)); }
        plist_t operator()(double v) const { return plist_new_real(v); }
        plist_t operator()(const std::string& v) const { return plist_new_string(v.c_str()); }
        plist_t operator()(const WallTime& v) const {
            const auto micros =
                std::chrono::duration_cast<std::chrono::microseconds>(v.time_since_epoch()).count();
            std::int64_t seconds = micros / 1000000;
            std::int64_t rest = micros % 1000000;
            if (rest < 0) {
                rest += 1000000;
                --seconds;
            }
            return plist_new_date(static_cast<std::int32_t>(seconds - kPlistEpochOffset),
                                  static_cast<std::int32_t>(rest));
        }
        plist_t operator()(const std::vector<std::string>& v) const {
            plist_t array = plist_new_array();
            for (const auto& text : v)
                plist_array_append_item(array, plist_new_string(text.c_str()));
            return array;
        }
        plist_t operator()(const std::vector<std::uint8_t>& v) const {
            return plist_new_data(reinterpret_cast<const char*>(v.data()), v.size());
        }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace

UserDefaults& UserDefaults::Standard() {
    static auto* defaults = new UserDefaults(StandardPath());
    return *defaults;
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
    std::lock_guard guard(mutex_);
    LoadLocked();
}

void UserDefaults::Reopen() {
    std::lock_guard guard(mutex_);
    path_ = StandardPath();
    LoadLocked();
}

void UserDefaults::LoadLocked() {
    values_.clear();
    auto content = ReadFile(path_);
    if (!content || content->empty()) return;
    plist_t root = nullptr;
    plist_from_memory(content->data(), static_cast<std::uint32_t>(content->size()), &root);
    PlistPtr owner(root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(root, &iter);
    for (;;) {
        char* key = nullptr;
        plist_t node = nullptr;
        plist_dict_next_item(root, iter, &key, &node);
        if (key == nullptr) break;
        if (auto value = FromNode(node)) values_.emplace(key, std::move(*value));
        std::free(key);
    }
    std::free(iter);
}

bool UserDefaults::SaveLocked() const {
    PlistPtr root(plist_new_dict());
    for (const auto& [key, value] : values_)
        plist_dict_set_item(root.get(), key.c_str(), ToNode(value));
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (xml == nullptr) return false;
    std::string content(xml, length);
    std::free(xml);
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
    return WriteFileAtomically(path_, content, 0600);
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
    values_[key] = std::move(value);
    return SaveLocked();
}

bool UserDefaults::Remove(const std::string& key) {
    std::lock_guard guard(mutex_);
    if (values_.erase(key) == 0) return true;
    return SaveLocked();
}

bool UserDefaults::RemoveAll() {
    std::lock_guard guard(mutex_);
    values_.clear();
    return SaveLocked();
}

std::vector<std::string> UserDefaults::Keys() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> keys;
    for (const auto& [key, value] : values_)
        keys.push_back(key);
    return keys;
}

}  // namespace platform::store
