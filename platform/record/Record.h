#pragma once

#include <nlohmann/json.hpp>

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

// Parses JSON text without exceptions; a discarded value when it is not JSON.
Json ParseJson(std::string_view text);

// Conversions between a field's C++ type and its JSON value. Read returns false (leaving the value
// alone) when the JSON value has another type or does not fit.
template <typename T, typename Enable = void>
struct JsonValue;

template <>
struct JsonValue<std::int64_t> {
    static bool Read(const Json& json, std::int64_t& value);
    static Json Write(std::int64_t value) { return value; }
};

template <>
struct JsonValue<double> {
    static bool Read(const Json& json, double& value);
    static Json Write(double value) { return value; }
};

template <>
struct JsonValue<bool> {
    static bool Read(const Json& json, bool& value);
    static Json Write(bool value) { return value; }
};

template <>
struct JsonValue<std::string> {
    static bool Read(const Json& json, std::string& value);
    static Json Write(const std::string& value) { return value; }
};

// A date travels as "yyyy-MM-dd'T'HH:mm:ssZ" in GMT, as in 2016-03-01T14:05:00+0000.
template <>
struct JsonValue<WallTime> {
    static bool Read(const Json& json, WallTime& value);
    static Json Write(const WallTime& value);
};
std::string FormatDate(const WallTime& value);
std::optional<WallTime> ParseDate(std::string_view text);

template <typename T>
struct JsonValue<std::optional<T>> {
    static bool Read(const Json& json, std::optional<T>& value) {
        T read{};
        if (!JsonValue<T>::Read(json, read)) return false;
        value = std::move(read);
        return true;
    }
    static Json Write(const std::optional<T>& value) {
        return value ? JsonValue<T>::Write(*value) : Json(nullptr);
    }
};

template <typename T>
struct JsonValue<std::vector<T>> {
    static bool Read(const Json& json, std::vector<T>& value) {
        if (!json.is_array()) return false;
        std::vector<T> read;
        read.reserve(json.size());
        for (const auto& element : json) {
            T item{};
            if (!JsonValue<T>::Read(element, item)) return false;  // one bad element spoils the list
            read.push_back(std::move(item));
        }
        value = std::move(read);
        return true;
    }
    static Json Write(const std::vector<T>& value) {
        Json array = Json::array();
        for (const auto& item : value)
            array.push_back(JsonValue<T>::Write(item));
        return array;
    }
};

// A record held inside another travels as a nested JSON object.
template <typename T>
struct JsonValue<std::shared_ptr<T>, std::enable_if_t<std::is_base_of_v<RecordBase, T>>> {
    static bool Read(const Json& json, std::shared_ptr<T>& value) {
        if (!json.is_object()) return false;
        auto record = std::make_shared<T>();
        record->FillFrom(json);
        value = std::move(record);
        return true;
    }
    static Json Write(const std::shared_ptr<T>& value) {
        return value ? value->ToJsonObject() : Json(nullptr);
    }
};

// One stored field of a record of type R.
template <typename R>
class Field {
  public:
    virtual ~Field() = default;
    explicit Field(std::string name) : name_(std::move(name)) {}
    const std::string& Name() const { return name_; }
    virtual void Read(R& record, const Json& value) const = 0;
    virtual Json Write(const R& record) const = 0;

  private:
    std::string name_;
};

template <typename R, typename T>
class MemberField final : public Field<R> {
  public:
    MemberField(std::string name, T R::*member) : Field<R>(std::move(name)), member_(member) {}
    void Read(R& record, const Json& value) const override {
        if (value.is_null()) return;  // null keeps the default
        JsonValue<T>::Read(value, record.*member_);
    }
    Json Write(const R& record) const override { return JsonValue<T>::Write(record.*member_); }

  private:
    T R::*member_;
};

// The stored fields of a record type, in declaration order; built once per type.
template <typename R>
class FieldTable {
  public:
    template <typename... Members>
    explicit FieldTable(std::pair<const char*, Members>... fields) {
        (Add(fields.first, fields.second), ...);
    }

    const Field<R>* Find(const std::string& name) const {
        auto it = index_.find(name);
        return it == index_.end() ? nullptr : fields_[it->second].get();
    }
    const std::vector<std::unique_ptr<Field<R>>>& All() const { return fields_; }

  private:
    template <typename T>
    void Add(const char* name, T R::*member) {
        index_.emplace(name, fields_.size());
        fields_.push_back(std::make_unique<MemberField<R, T>>(name, member));
    }

    std::vector<std::unique_ptr<Field<R>>> fields_;
    std::unordered_map<std::string, std::size_t> index_;
};

// Declares a field of a table: F("DriverId", &Driver::DriverId).
template <typename R, typename T>
std::pair<const char*, T R::*> F(const char* name, T R::*member) {
    return {name, member};
}

// A record type R derives from Record<R> and lists its stored fields in `static const
// FieldTable<R>& Fields()`.
template <typename R>
class Record : public RecordBase {
  public:
    void FillFrom(const Json& object) override {
        if (!object.is_object()) return;
        const auto& table = R::Fields();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (const Field<R>* field = table.Find(it.key())) field->Read(static_cast<R&>(*this), it.value());
        }
    }

    Json ToJsonObject() const override {
        Json object = Json::object();
        for (const auto& field : R::Fields().All())
            object[field->Name()] = field->Write(static_cast<const R&>(*this));
        return object;
    }

    // One record from the text of one JSON object; anything else gives a record with every default.
    static std::shared_ptr<R> FromJsonText(const std::optional<std::string>& text) {
        auto record = std::make_shared<R>();
        if (text) record->FillFrom(ParseJson(*text));
        return record;
    }

    // Records from the text of a JSON array of objects, in order; anything else gives an empty list.
    static std::vector<std::shared_ptr<R>> ListFromJsonText(const std::optional<std::string>& text) {
        std::vector<std::shared_ptr<R>> list;
        if (!text) return list;
        return ListFromJson(ParseJson(*text));
    }

    static std::vector<std::shared_ptr<R>> ListFromJson(const Json& array) {
        std::vector<std::shared_ptr<R>> list;
        if (!array.is_array()) return list;
        for (const auto& element : array) {
            if (!element.is_object()) return {};
        }
        list.reserve(array.size());
        for (const auto& element : array) {
            auto record = std::make_shared<R>();
            record->FillFrom(element);
            list.push_back(std::move(record));
        }
        return list;
    }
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
