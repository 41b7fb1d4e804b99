#include "platform/store/PropertyList.h"

#include <cstdlib>

#include "platform/store/Places.h"
#include "platform/store/PlistNodes.h"

namespace platform::store {

std::optional<PlistDictionary> ParsePropertyListDictionary(const std::string& content) {
    auto root = detail::ParsePlist(content);
    if (root == nullptr || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    PlistDictionary dictionary;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(root.get(), &iter);
    for (;;) {
        char* key = nullptr;
        plist_t node = nullptr;
        plist_dict_next_item(root.get(), iter, &key, &node);
        if (key == nullptr) break;
        if (auto value = detail::FromNode(node)) dictionary.emplace(key, std::move(*value));
        std::free(key);
    }
    std::free(iter);
    return dictionary;
}

std::optional<PlistDictionary> ReadPropertyListDictionary(const std::string& path) {
    auto content = ReadFile(path);
    if (!content) return std::nullopt;
    return ParsePropertyListDictionary(*content);
}

bool SetPropertyListValue(const std::string& path, const std::string& key, const PlistValue& value) {
    auto content = ReadFile(path);
    if (!content) return false;
    auto root = detail::ParsePlist(*content);
    if (root == nullptr || plist_get_node_type(root.get()) != PLIST_DICT) return false;
    if (plist_t current = plist_dict_get_item(root.get(), key.c_str())) {
        if (detail::FromNode(current) == value) return true;  // nothing to change, nothing written
    }
    plist_dict_set_item(root.get(), key.c_str(), detail::ToNode(value));
    auto xml = detail::ToXml(root.get());
    return xml && WriteFileAtomically(path, *xml);
}

std::string PropertyListXml(const PlistDictionary& dictionary) {
    detail::PlistPtr root(plist_new_dict());
    for (const auto& [key, value] : dictionary)
        plist_dict_set_item(root.get(), key.c_str(), detail::ToNode(value));
    return detail::ToXml(root.get()).value_or(std::string());
}

}  // namespace platform::store
