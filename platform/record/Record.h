#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/Clock.h"

// The JSON object mapper behind every record of the web service: a record's stored fields are JSON
// keys of exactly their names. Filling never throws and never aborts: a key that names no field is
// ignored, a null or a value of the wrong JSON type leaves the field at its default.
//
// This header names JSON without defining it: most code handles records, not their JSON. The mapper
// itself is in RecordJson.h, which a record's own source includes, with the record's instantiation
// of the mapper (`template class platform::record::Record<MyRecord>;`).
namespace platform::record {

using Json = nlohmann::json;

// The base every record derives from, for code that handles records of any kind.
class RecordBase {
  public:
    virtual ~RecordBase() = default;
    virtual void FillFrom(const Json& object) = 0;
    virtual Json ToJsonObject() const = 0;
    // Pretty-printed unless `pretty` is false.
    std::string ToJsonText(bool pretty = true) const;
};

// The deepest nesting of arrays and objects that JSON from outside may have; no record comes near it.
inline constexpr std::size_t kDeepestJson = 512;

// Parses JSON text without exceptions; a discarded value when it is not JSON or nests deeper than
// kDeepestJson, refused as soon as the parser gets there.
Json ParseJson(std::string_view text);

// Conversions between a field's C++ type and its JSON value. Read returns false (leaving the value
// alone) when the JSON value has another type or does not fit.
template <typename T, typename Enable = void>
struct JsonValue;

template <>
struct JsonValue<std::int64_t> {
    static bool Read(const Json& json, std::int64_t& value);
    static Json Write(std::int64_t value);
};

template <>
struct JsonValue<double> {
    static bool Read(const Json& json, double& value);
    static Json Write(double value);
};

template <>
struct JsonValue<bool> {
    static bool Read(const Json& json, bool& value);
    static Json Write(bool value);
};

template <>
struct JsonValue<std::string> {
    static bool Read(const Json& json, std::string& value);
    static Json Write(const std::string& value);
};

// A date travels as "yyyy-MM-dd'T'HH:mm:ssZ" in GMT, as in 2016-03-01T14:05:00+0000.
template <>
struct JsonValue<WallTime> {
    static bool Read(const Json& json, WallTime& value);
    static Json Write(const WallTime& value);
};
std::string FormatDate(const WallTime& value);
std::optional<WallTime> ParseDate(std::string_view text);

// The stored fields of a record type, in declaration order; built once per type (RecordJson.h).
template <typename R>
class FieldTable;

// A record type R derives from Record<R> and lists its stored fields in `static const
// FieldTable<R>& Fields()`.
template <typename R>
class Record : public RecordBase {
  public:
    void FillFrom(const Json& object) override;
    Json ToJsonObject() const override;

    // One record from the text of one JSON object; anything else gives a record with every default.
    static std::shared_ptr<R> FromJsonText(const std::optional<std::string>& text);
    // Records from the text of a JSON array of objects, in order; anything else gives an empty list.
    static std::vector<std::shared_ptr<R>> ListFromJsonText(const std::optional<std::string>& text);
    static std::vector<std::shared_ptr<R>> ListFromJson(const Json& array);
};

// "[\n", each record's text joined by ", \n", then "\n]".
std::string ListToJsonText(const std::vector<const RecordBase*>& records, bool pretty = true);

template <typename R>
std::string ListToJsonText(const std::vector<std::shared_ptr<R>>& records, bool pretty = true) {
    std::vector<const RecordBase*> bases;
    bases.reserve(records.size());
    for (const auto& record : records)
        bases.push_back(record.get());
    return ListToJsonText(bases, pretty);
}

}  // namespace platform::record
