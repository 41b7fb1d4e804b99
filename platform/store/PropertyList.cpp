/*
 * Turns property-list bytes into a dictionary of the program's values and back into XML. Reading
 * goes from a size-limited file read through the shape check and libplist's parser to a walk over
 * the root's entries, which sorts each into a readable value or a kept copy of its node. Changing
 * a single value skips that dictionary and edits the parsed tree itself, so entries of other kinds
 * survive the rewrite.
 */
#include "platform/store/PropertyList.h"

#include <cerrno>
#include <cstdlib>

#include "platform/store/Places.h"
#include "platform/store/PlistNodes.h"

namespace platform::store {

namespace {

// `unread`, when given, takes the values of kinds the program does not read.
std::optional<PlistDictionary> DictionaryOf(const std::string& content, std::optional<PlistDamage>* damage,
                                            PlistUnread* unread = nullptr) {
    // Tested before parsing, because ParsePlist calls empty content Malformed and it would end up
    // as NotAPropertyList.
    if (content.empty()) {
        *damage = PlistDamage::Empty;
        return std::nullopt;
    }
    detail::PlistShape shape = detail::PlistShape::Fits;
    auto root = detail::ParsePlist(content, &shape);
    if (shape == detail::PlistShape::TooLarge) *damage = PlistDamage::TooLarge;
    if (shape == detail::PlistShape::TooDeep) *damage = PlistDamage::TooDeeplyNested;
    if (root == nullptr) {
        // Keeps a size or depth verdict set above; what remains is malformed bytes, or bytes of a
        // fitting shape that libplist still rejects.
        if (!*damage) *damage = PlistDamage::NotAPropertyList;
        return std::nullopt;
    }
    if (plist_get_node_type(root.get()) != PLIST_DICT) {
        *damage = PlistDamage::NotADictionary;
        return std::nullopt;
    }
    PlistDictionary dictionary;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(root.get(), &iter);
    for (;;) {
        char* key = nullptr;
        plist_t node = nullptr;
        plist_dict_next_item(root.get(), iter, &key, &node);
        // A null key marks the end of the entries. Otherwise the key is the caller's to free,
        // while the node still belongs to `root`.
        if (key == nullptr) break;
        if (auto value = detail::FromNode(node)) {
            dictionary.emplace(key, std::move(*value));
        } else if (unread != nullptr) {
            // Copied because `root` frees its own nodes on return, while these must outlive it.
            unread->emplace(key, std::shared_ptr<void>(plist_copy(node), &plist_free));
        }
        std::free(key);
    }
    std::free(iter);
    return dictionary;
}

}  // namespace

std::string DamageWord(PlistDamage damage) {
    switch (damage) {
        case PlistDamage::Unreadable:
            return "unreadable";
        case PlistDamage::NotAFile:
            return "not-a-file";
        case PlistDamage::Empty:
            return "empty";
        case PlistDamage::TooLarge:
            return "too-large";
        case PlistDamage::TooDeeplyNested:
            return "too-deeply-nested";
        case PlistDamage::NotAPropertyList:
            return "not-a-property-list";
        case PlistDamage::NotADictionary:
            return "not-a-dictionary";
    }
    return "damaged";
}

PropertyListFile ReadPropertyListFile(const std::string& path) {
    PropertyListFile file;
    const FileRead read = ReadRegularFile(path, detail::kLargestPlist);
    switch (read.outcome) {
        case FileRead::Outcome::Missing:
            break;
        case FileRead::Outcome::NotAFile:
            file.damage = PlistDamage::NotAFile;
            break;
        case FileRead::Outcome::Unreadable:
            // A missing path has its own outcome, so ENOENT here means a link whose target is
            // absent.
            file.damage = PlistDamage::Unreadable;
            // Nothing at the end of the links, where a file would be.
            file.linkToNothing = read.error == ENOENT;
            break;
        case FileRead::Outcome::Unavailable:
            // Sets no damage, so a passing failure isn't mistaken for a broken file.
            file.unavailable = read.error;
            break;
        case FileRead::Outcome::TooLarge:
            file.damage = PlistDamage::TooLarge;
            break;
        case FileRead::Outcome::Read:
            file.dictionary = DictionaryOf(read.content, &file.damage, &file.unread);
            break;
    }
    return file;
}

// Entries of kinds the program does not read are dropped without a sign.
std::optional<PlistDictionary> ParsePropertyListDictionary(const std::string& content) {
    std::optional<PlistDamage> ignored;
    return DictionaryOf(content, &ignored);
}

std::optional<PlistDictionary> ReadPropertyListDictionary(const std::string& path) {
    return ReadPropertyListFile(path).dictionary;
}

bool SetPropertyListValue(const std::string& path, const std::string& key, const PlistValue& value) {
    const FileRead read = ReadRegularFile(path, detail::kLargestPlist);
    if (read.outcome != FileRead::Outcome::Read) return false;
    auto root = detail::ParsePlist(read.content);
    if (root == nullptr || plist_get_node_type(root.get()) != PLIST_DICT) return false;
    if (plist_t current = plist_dict_get_item(root.get(), key.c_str())) {
        // The kind counts too: a stored integer 1 differs from true and is replaced. A nested
        // dictionary converts to none, so it never matches.
        if (detail::FromNode(current) == value) return true;  // nothing to change, nothing written
    }
    // The dictionary takes ownership of the new node and frees the one it replaces.
    plist_dict_set_item(root.get(), key.c_str(), detail::ToNode(value));
    auto xml = detail::ToXml(root.get());
    // A binary list comes back as XML.
    return xml && WriteFileAtomically(path, *xml);
}

std::string PropertyListXml(const PlistDictionary& dictionary) {
    detail::PlistPtr root(plist_new_dict());
    for (const auto& [key, value] : dictionary)
        plist_dict_set_item(root.get(), key.c_str(), detail::ToNode(value));
    // Empty text means that libplist could not write the tree.
    return detail::ToXml(root.get()).value_or(std::string());
}

}  // namespace platform::store
