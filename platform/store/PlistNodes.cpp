#include "platform/store/PlistNodes.h"

#include <chrono>
#include <cstdlib>
#include <limits>

namespace platform::store::detail {

namespace {

// Property-list dates count seconds from 2001-01-01 00:00:00 GMT.
constexpr std::int64_t kPlistEpochOffset = 978307200;

}  // namespace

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
            auto since = std::chrono::seconds(static_cast<std::int64_t>(seconds) + kPlistEpochOffset) +
                         std::chrono::microseconds(micros);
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

PlistPtr ParsePlist(const std::string& content) {
    if (content.empty() || content.size() > std::numeric_limits<std::uint32_t>::max())
        return PlistPtr(nullptr);
    plist_t root = nullptr;
    plist_from_memory(content.data(), static_cast<std::uint32_t>(content.size()), &root);
    return PlistPtr(root);
}

std::optional<std::string> ToXml(plist_t node) {
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    if (xml == nullptr) return std::nullopt;
    std::string content(xml, length);
    std::free(xml);
    return content;
}

}  // namespace platform::store::detail
