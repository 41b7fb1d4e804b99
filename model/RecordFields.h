#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/GlobalDefinitions.h"
#include "foundation/Version.h"
#include "platform/record/Record.h"

// The kinds of field the service records share, beyond what the record base maps by itself.

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// Byte data of a record (an icon, a document, a firmware image): absent or an immutable block of
// bytes. In JSON it is an array of integers 0 to 255; anything else keeps the field absent. The block
// is swapped in whole under a lock, because downloads store images into records that other threads
// are reading; a reader keeps the block it got for as long as it needs it.
class ByteData {
  public:
    ByteData() = default;
    ByteData(Bytes bytes) : bytes_(std::make_shared<const Bytes>(std::move(bytes))) {}
    ByteData(SharedBytes bytes) : bytes_(std::move(bytes)) {}
    ByteData(std::nullopt_t) {}
    ByteData(const ByteData& other) : bytes_(other.Get()) {}
    ByteData& operator=(const ByteData& other);
    ByteData(ByteData&& other) noexcept : bytes_(other.Take()) {}
    ByteData& operator=(ByteData&& other) noexcept;

    // Null when absent.
    SharedBytes Get() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    void Set(SharedBytes bytes) {
        std::lock_guard lock(mutex_);
        bytes_ = std::move(bytes);
    }
    void Set(Bytes bytes) { Set(std::make_shared<const Bytes>(std::move(bytes))); }
    void Clear() { Set(SharedBytes()); }

    bool IsPresent() const { return Get() != nullptr; }
    // The number of bytes; 0 when absent.
    std::int64_t Size() const;
    // A copy of the bytes; absent when the field is.
    std::optional<Bytes> Copy() const;
    // The bytes as the integers the service sends.
    std::optional<std::vector<std::int64_t>> Integers() const;
    // Integers outside 0 to 255 make the whole field absent.
    static ByteData FromIntegers(const std::optional<std::vector<std::int64_t>>& integers);

    friend bool operator==(const ByteData& a, const ByteData& b);

  private:
    SharedBytes Take() {
        std::lock_guard lock(mutex_);
        return std::move(bytes_);
    }

    mutable std::mutex mutex_;
    SharedBytes bytes_;
};

// A text that a record's own operations rewrite (a mask losing its blanks) while other threads may
// be reading it: every access takes the field's lock.
class GuardedText {
  public:
    GuardedText() = default;
    GuardedText(std::optional<std::string> text) : text_(std::move(text)) {}
    GuardedText(const char* text) : text_(std::string(text)) {}
    GuardedText(const GuardedText& other) : text_(other.Get()) {}
    GuardedText& operator=(const GuardedText& other);
    GuardedText& operator=(std::optional<std::string> text) {
        Set(std::move(text));
        return *this;
    }

    std::optional<std::string> Get() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void Set(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    // Changes the text in place under the lock and returns the result.
    template <typename Change>
    std::optional<std::string> Modify(Change change) {
        std::lock_guard lock(mutex_);
        change(text_);
        return text_;
    }

    friend bool operator==(const GuardedText& a, const GuardedText& b) { return a.Get() == b.Get(); }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
};

// A linked record list, filled by the link-up of a catalogue (see Catalogue.h): non-owning pointers to
// records of the same catalogue. Links live in memory only; they are not part of a record's JSON.
template <typename T>
using Links = std::optional<std::vector<T*>>;

namespace platform::record {

template <>
struct JsonValue<ByteData> {
    static bool Read(const Json& json, ByteData& value);
    static Json Write(const ByteData& value);
};

template <>
struct JsonValue<GuardedText> {
    static bool Read(const Json& json, GuardedText& value);
    static Json Write(const GuardedText& value);
};

// Enumerations stored by value (statistics records) travel as their integer raw value
// (RecordFieldsJson.h).
template <typename E>
struct JsonValue<E, std::enable_if_t<std::is_same_v<decltype(E::FromRawValue(0)), std::optional<E>>>> {
    static bool Read(const Json& json, E& value);
    static Json Write(const E& value);
};

}  // namespace platform::record

namespace RecordViews {

// The case of an enumeration whose raw value is stored in an `Int` field; `fallback` for an integer
// outside the enumeration's range.
template <typename E>
E Enumeration(std::int64_t raw, E fallback) {
    auto value = E::FromRawValue(raw);
    return value ? *value : fallback;
}

// A `VersionString` read as a version: absent when the text is absent or empty.
std::shared_ptr<Version> VersionFromText(const std::optional<std::string>& text);
// The text a version is stored as: its own text (absent when it has none); the empty text for none.
std::optional<std::string> VersionToText(const std::shared_ptr<Version>& version);

// A list of records carried as JSON text: absent for an absent or empty text, else the record base's
// reading (an empty list for text that is not an array of objects). New records on every read.
template <typename R>
std::optional<std::vector<std::shared_ptr<R>>> RecordList(const std::optional<std::string>& text) {
    if (GlobalDefinitions::IsNullOrEmpty(text)) return std::nullopt;
    return R::ListFromJsonText(text);
}

// The text a list of records is stored as; an absent list stores the empty text.
template <typename R>
std::optional<std::string> RecordListText(const std::optional<std::vector<std::shared_ptr<R>>>& list) {
    if (!list) return std::string();
    return platform::record::ListToJsonText(*list);
}

// Lists of texts, of lists of texts and of integers carried as JSON text. Writing an absent list
// stores the empty text, which reads back as absent, as the record lists do.
std::optional<std::string> StringListText(const std::optional<std::vector<std::string>>& list);
std::optional<std::string> StringListListText(
    const std::optional<std::vector<std::vector<std::string>>>& list);
std::optional<std::string> IntListText(const std::optional<std::vector<std::int64_t>>& list);

// An unsigned number read the way strtoul reads it: leading white space, an optional sign, for base 16
// an optional 0x or 0X, then digits of the base up to the first other character; no digit gives 0.
// Absent when the value does not fit a signed 64-bit integer (a minus sign before a value other than 0
// included).
std::optional<std::int64_t> ReadUnsigned(const std::string& text, int base);

}  // namespace RecordViews
