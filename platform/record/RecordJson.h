/*
 * Maps records to and from JSON through a table of fields that each record type supplies as
 * `R::Fields()`. Reading starts from the JSON: `FillFrom` looks up each key in the table, and the
 * field found passes the value to `JsonValue` for its member's type. Writing starts from the
 * table: `ToJsonObject` visits its fields in order and asks each for its JSON. The `JsonValue`
 * forms for optionals, lists and held records call the form of their inner type, so nesting is
 * handled by recursion. These three assign only once the whole value has been read, so a refused
 * value leaves the target as it was.
 */
#pragma once

// The JSON mapper of the records: what a record's own source needs to list its fields and to
// instantiate the mapper for its type, and what code needs that reads or writes JSON itself.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/record/Record.h"

namespace platform::record {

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
        // Collected apart from `value`, so a good list replaces the old elements instead of adding
        // to them, and a refused one changes nothing.
        std::vector<T> read;
        read.reserve(json.size());
        for (const auto& element : json) {
            T item{};
            // Null elements get here too, since MemberField skips only a null that stands for the
            // whole member. In a list of held records a null is not an object, so it refuses the
            // list.
            if (!JsonValue<T>::Read(element, item)) return false;  // one bad element spoils the list
            read.push_back(std::move(item));
        }
        value = std::move(read);
        return true;
    }
    static Json Write(const std::vector<T>& value) {
        // Made an array explicitly: a default Json is null, and an empty list must be written as
        // [].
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
        // A new record instead of filling the one already held: other owners of the old pointer
        // see no change, and keys absent from the JSON get the defaults, not the old values.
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
    // Virtual because FieldTable destroys its fields through pointers to this base.
    virtual ~Field() = default;
    explicit Field(std::string name) : name_(std::move(name)) {}
    const std::string& Name() const { return name_; }
    virtual void Read(R& record, const Json& value) const = 0;
    virtual Json Write(const R& record) const = 0;

  private:
    std::string name_;
};

// Ties a name to a pointer to member, not to an object, so a single instance serves all records of
// type R.
template <typename R, typename T>
class MemberField final : public Field<R> {
  public:
    MemberField(std::string name, T R::*member) : Field<R>(std::move(name)), member_(member) {}
    void Read(R& record, const Json& value) const override {
        if (value.is_null()) return;  // null keeps the default
        // The answer is not passed on: a refused value does not stop the fields after it from
        // being read.
        JsonValue<T>::Read(value, record.*member_);
    }
    Json Write(const R& record) const override { return JsonValue<T>::Write(record.*member_); }

  private:
    T R::*member_;
};

template <typename R>
class FieldTable {
  public:
    // The fold adds the fields from left to right, so `fields_` keeps the order of declaration.
    // Each pair may have its own member type.
    template <typename... Members>
    explicit FieldTable(std::pair<const char*, Members>... fields) {
        (Add(fields.first, fields.second), ...);
    }

    // The field answered still belongs to the table; null means that the name is not listed.
    const Field<R>* Find(const std::string& name) const {
        auto it = index_.find(name);
        return it == index_.end() ? nullptr : fields_[it->second].get();
    }
    const std::vector<std::unique_ptr<Field<R>>>& All() const { return fields_; }

  private:
    template <typename T>
    void Add(const char* name, T R::*member) {
        // Must come before the push: the size is then the position the new field will take, 0 for
        // the first and 1 for the second. Names must differ, because emplace keeps the first entry
        // of a repeated name while `fields_` would hold both.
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

// Merges into what the record holds: unknown keys are passed over, and members whose key is
// missing or null keep their value. The cast needs R to derive from `Record<R>`.
template <typename R>
void Record<R>::FillFrom(const Json& object) {
    if (!object.is_object()) return;
    const auto& table = R::Fields();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (const Field<R>* field = table.Find(it.key())) field->Read(static_cast<R&>(*this), it.value());
    }
}

template <typename R>
Json Record<R>::ToJsonObject() const {
    Json object = Json::object();
    // `R::Fields()` has to return a reference to a lasting table, since `All()` refers into it for
    // the whole loop.
    for (const auto& field : R::Fields().All())
        object[field->Name()] = field->Write(static_cast<const R&>(*this));
    return object;
}

// The pointer answered is not null even without text or when the JSON is no object; the record
// then has its defaults.
template <typename R>
std::shared_ptr<R> Record<R>::FromJsonText(const std::optional<std::string>& text) {
    auto record = std::make_shared<R>();
    if (text) record->FillFrom(ParseJson(*text));
    return record;
}

template <typename R>
std::vector<std::shared_ptr<R>> Record<R>::ListFromJsonText(const std::optional<std::string>& text) {
    std::vector<std::shared_ptr<R>> list;
    if (!text) return list;
    return ListFromJson(ParseJson(*text));
}

template <typename R>
std::vector<std::shared_ptr<R>> Record<R>::ListFromJson(const Json& array) {
    std::vector<std::shared_ptr<R>> list;
    if (!array.is_array()) return list;
    // All elements are checked before a record is made, so the list is complete or empty: [{}, {}]
    // gives two records, [{}, 3] gives none.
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

}  // namespace platform::record
