#include "platform/store/PlistNodes.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace platform::store::detail {

namespace {

// Property-list dates count seconds from 2001-01-01 00:00:00 GMT.
constexpr std::int64_t kPlistEpochOffset = 978307200;

// How deep libplist nests the tree it builds of XML, found by reading the text as its reader does:
// tags, and the comments, processing instructions, document types, quoted attribute values and texts
// in which "</array>" closes nothing. Where that reader gives up it builds nothing further, so this one
// may give up there too (Malformed) or read on; once the root is closed, neither reads further.
class XmlShape {
  public:
    explicit XmlShape(std::string_view text) : text_(text) {}

    PlistShape Measure() {
        const PlistShape nesting = Nesting();
        if (nesting == PlistShape::TooDeep) return nesting;
        // Every node libplist makes of XML starts at a tag of its own.
        if (static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '<')) > kMostPlistNodes)
            return PlistShape::TooLarge;
        return nesting;
    }

  private:
    static constexpr auto npos = std::string_view::npos;

    bool At(std::size_t at, std::string_view what) const { return text_.compare(at, what.size(), what) == 0; }

    std::size_t SkipSpace(std::size_t at) const {
        while (at < text_.size() &&
               (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\r' || text_[at] == '\n'))
            ++at;
        return at;
    }

    // Where `what` first starts at or after `at`, with texts in double quotes passed over when `quoted`.
    std::size_t Find(std::size_t at, std::string_view what, bool quoted) const {
        for (; at < text_.size(); ++at) {
            if (At(at, what)) return at;
            if (quoted && text_[at] == '"' && (at = text_.find('"', at + 1)) == npos) return npos;
        }
        return npos;
    }

    // Where the first of `any` is at or after `at`, with texts in double quotes passed over when `quoted`.
    std::size_t FindAny(std::size_t at, std::string_view any, bool quoted) const {
        for (; at < text_.size(); ++at) {
            if (quoted && text_[at] == '"') {
                if ((at = text_.find('"', at + 1)) == npos) return npos;
            } else if (any.find(text_[at]) != npos) {
                return at;
            }
        }
        return npos;
    }

    // Past the text of a value's tag (`at` just after its opening tag) and its closing tag; none when
    // libplist would not read it.
    std::size_t PastText(std::size_t at, std::string_view tag) const {
        for (;;) {
            at = text_.find('<', at);
            if (at == npos || at + 1 >= text_.size()) return npos;
            if (text_[at + 1] == '/') break;
            if (text_[at + 1] != '!' || at + 3 >= text_.size()) return npos;
            if (At(at + 2, "--")) {
                at = Find(at + 4, "-->", false);
            } else if (At(at + 2, "[CDATA[")) {
                at = Find(at + 9, "]]>", false);
            } else {
                return npos;
            }
            if (at == npos) return npos;
            at += 3;
        }
        at += 2;
        if (!At(at, tag)) return npos;
        at = SkipSpace(at + tag.size());
        return at < text_.size() && text_[at] == '>' ? at + 1 : npos;
    }

    PlistShape Nesting() {
        std::vector<char> open;  // the open tags: 'p' for plist, 'd' for dict, 'a' for array
        std::size_t depth = 0;   // the dictionaries and arrays that hold what comes next
        bool rooted = false;
        std::size_t at = 0;
        for (;;) {
            at = SkipSpace(at);
            if (at == text_.size()) return PlistShape::Fits;
            if (text_[at] != '<' || ++at == text_.size()) return PlistShape::Malformed;
            if (text_[at] == '?') {
                at = Find(at, "?>", true);
                if (at == npos) return PlistShape::Malformed;
                at += 2;
                continue;
            }
            if (text_[at] == '!') {
                if (At(at, "!--") && at + 3 < text_.size()) {
                    at = Find(at + 3, "-->", false);
                    if (at == npos) return PlistShape::Malformed;
                    at += 3;
                } else if (At(at, "!DOCTYPE") && at + 8 < text_.size()) {
                    at = FindAny(at + 8, "[>", true);
                    if (at != npos && text_[at] == '[') at = Find(at, "]>", true);  // an internal subset
                    if (at == npos) return PlistShape::Malformed;
                    at += text_[at] == '>' ? 1 : 2;
                } else {
                    return PlistShape::Malformed;
                }
                continue;
            }
            const std::size_t name = at;
            std::size_t end = FindAny(at, " \r\n\t<>", false);
            if (end == npos) return PlistShape::Malformed;
            std::string_view tag = text_.substr(name, end - name);
            if (text_[end] != '>') end = FindAny(end, "<>", true);
            if (end == npos || text_[end] != '>') return PlistShape::Malformed;
            const bool empty = text_[end - 1] == '/';
            if (empty) tag = tag.substr(0, std::min(tag.size(), end - 1 - name));
            at = end + 1;

            if (tag == "plist") {
                if (rooted && open.empty()) return PlistShape::Fits;  // libplist stops at a second one
                if (empty) return PlistShape::Malformed;
                open.push_back('p');
            } else if (tag == "/plist") {
                if (open.empty() || open.back() != 'p') return PlistShape::Malformed;
                open.pop_back();
            } else if (tag == "dict" || tag == "array") {
                // An empty root holds what follows it, as an open one does.
                if (!empty || !rooted) ++depth;
                if (depth >= kDeepestPlist) return PlistShape::TooDeep;
                if (!empty) open.push_back(tag == "dict" ? 'd' : 'a');
                rooted = true;
            } else if (tag == "/dict" || tag == "/array") {
                if (open.empty() || open.back() != (tag == "/dict" ? 'd' : 'a')) return PlistShape::Malformed;
                open.pop_back();
                if (--depth == 0) return PlistShape::Fits;  // the root is closed
            } else if (tag == "key" || tag == "string" || tag == "integer" || tag == "real" ||
                       tag == "true" || tag == "false" || tag == "data" || tag == "date") {
                if (!empty) at = PastText(at, tag);
                if (at == npos) return PlistShape::Malformed;
                if (!rooted) return PlistShape::Fits;  // a root that holds nothing
            } else {
                return PlistShape::Malformed;
            }
        }
    }

    std::string_view text_;
};

// The tree libplist builds of a binary list ("bplist00"), measured on its object table: every
// reference to an object becomes a copy of that object's tree. Anything libplist would read
// differently from this walk counts as malformed.
class BinaryShape {
  public:
    explicit BinaryShape(std::string_view content) : bytes_(content) {}

    PlistShape Measure() {
        constexpr std::size_t kHeader = 8;
        constexpr std::size_t kTrailer = 32;
        if (bytes_.size() < kHeader + kTrailer) return PlistShape::Malformed;
        const std::size_t trailer = bytes_.size() - kTrailer;
        offsetSize_ = Byte(trailer + 6);
        refSize_ = Byte(trailer + 7);
        const std::uint64_t objects = Number(trailer + 8, 8);
        const std::uint64_t root = Number(trailer + 16, 8);
        table_ = Number(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || objects == 0 ||
            root >= objects || table_ < kHeader || table_ >= trailer)
            return PlistShape::Malformed;
        // A list of more objects than the tree may hold nodes is too large whatever refers to what.
        if (objects > kMostPlistNodes) return PlistShape::TooLarge;
        if ((trailer - table_) / offsetSize_ < objects) return PlistShape::Malformed;
        objects_ = objects;
        nodes_.assign(objects_, 0);
        depth_.assign(objects_, 0);
        return Walk(root);
    }

  private:
    static constexpr std::uint32_t kOpen = std::numeric_limits<std::uint32_t>::max();

    // One object on the path from the root, and how far its references have been followed.
    struct Frame {
        std::uint64_t index = 0;
        std::size_t refs = 0;  // where its references start
        std::uint64_t count = 0;
        std::uint64_t next = 0;
        std::uint64_t nodes = 1;
        std::size_t depth = 1;
    };

    std::uint8_t Byte(std::size_t at) const { return static_cast<std::uint8_t>(bytes_[at]); }
    std::uint64_t Number(std::size_t at, std::size_t size) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value = value << 8 | Byte(at + i);
        return value;
    }

    // The references of object `index`, or none when its record does not read as libplist reads it.
    std::optional<Frame> Open(std::uint64_t index) const {
        const std::uint64_t offset = Number(table_ + index * offsetSize_, offsetSize_);
        if (offset < 8 || offset >= table_) return std::nullopt;
        Frame frame;
        frame.index = index;
        const std::uint8_t marker = Byte(offset);
        const std::uint8_t type = marker & 0xF0;
        const bool holds = type == 0xA0 || type == 0xC0 || type == 0xD0;  // array, set, dictionary
        if (!holds) return frame;
        std::size_t at = offset + 1;
        std::uint64_t size = marker & 0x0F;
        if (size == 0x0F) {
            // The size follows as an integer object of 1, 2, 4 or 8 bytes.
            if (at >= table_) return std::nullopt;
            const std::uint8_t sizeMarker = Byte(at);
            const std::size_t width = std::size_t{1} << (sizeMarker & 0x0F);
            if ((sizeMarker & 0xF0) != 0x10 || width > 8 || table_ - at - 1 < width) return std::nullopt;
            size = Number(at + 1, width);
            at += 1 + width;
        }
        const std::uint64_t refs = type == 0xD0 ? 2 : 1;  // keys, then values
        if (size > (table_ - at) / refSize_ / refs) return std::nullopt;
        frame.refs = at;
        frame.count = size * refs;
        return frame;
    }

    PlistShape Walk(std::uint64_t root) {
        std::vector<Frame> path;
        auto first = Open(root);
        if (!first) return PlistShape::Malformed;
        nodes_[root] = kOpen;
        path.push_back(*first);
        while (!path.empty()) {
            Frame& frame = path.back();
            if (frame.next == frame.count) {
                const Frame done = frame;
                path.pop_back();
                if (done.nodes > kMostPlistNodes) return PlistShape::TooLarge;
                nodes_[done.index] = static_cast<std::uint32_t>(done.nodes);
                depth_[done.index] = static_cast<std::uint16_t>(done.depth);
                if (!path.empty()) Add(path.back(), done.nodes, done.depth);
                continue;
            }
            const std::uint64_t child = Number(frame.refs + frame.next * refSize_, refSize_);
            ++frame.next;
            if (child >= objects_ || nodes_[child] == kOpen) return PlistShape::Malformed;  // a loop
            if (nodes_[child] != 0) {
                // Met again, it is copied whole below this path: a shallow path can reach a deep tree.
                if (path.size() + depth_[child] > kDeepestPlist) return PlistShape::TooDeep;
                Add(frame, nodes_[child], depth_[child]);
                if (frame.nodes > kMostPlistNodes) return PlistShape::TooLarge;
                continue;
            }
            if (path.size() >= kDeepestPlist) return PlistShape::TooDeep;
            auto opened = Open(child);
            if (!opened) return PlistShape::Malformed;
            nodes_[child] = kOpen;
            path.push_back(*opened);
        }
        return PlistShape::Fits;
    }

    static void Add(Frame& parent, std::uint64_t nodes, std::size_t depth) {
        parent.nodes = std::min<std::uint64_t>(parent.nodes + nodes, kMostPlistNodes + 1);
        parent.depth = std::max(parent.depth, depth + 1);
    }

    std::string_view bytes_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::size_t table_ = 0;
    std::uint64_t objects_ = 0;
    std::vector<std::uint32_t> nodes_;  // 0 while not reached, kOpen while on the path
    std::vector<std::uint16_t> depth_;
};

}  // namespace

PlistShape ShapeOf(const std::string& content) {
    if (content.size() > kLargestPlist) return PlistShape::TooLarge;
    // libplist reads what starts as a binary list as one, and everything else as XML.
    if (content.compare(0, 8, "bplist00") == 0) return BinaryShape(content).Measure();
    return XmlShape(content).Measure();
}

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

PlistPtr ParsePlist(const std::string& content, PlistShape* shape) {
    const PlistShape measured = content.empty() ? PlistShape::Malformed : ShapeOf(content);
    if (shape != nullptr) *shape = measured;
    if (measured != PlistShape::Fits) return PlistPtr(nullptr);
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
